# Sourced by the other scripts: installs what a fresh machine lacks and
# prepares the project's virtual environment in .venv.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
VENV="$ROOT/.venv"
DEBIAN_PACKAGES=(pkg-config libpcre2-dev libicu-dev libgtest-dev libbenchmark-dev clang libclang-rt-14-dev)
PYTHON_TOOLS=(scikit-build-core cmake ninja pytest hypothesis mypy)

as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

# pip, without the warnings about this machine's optional local package folders.
pip_install() {
  local python="$1"
  shift
  "$python" -m pip install -q --disable-pip-version-check "$@" 2> >(grep -v "^WARNING: Location 'file:" >&2)
}

ensure_debian_packages() {
  local missing=()
  for pkg in "${DEBIAN_PACKAGES[@]}"; do
    dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || missing+=("$pkg")
  done
  if [ ${#missing[@]} -gt 0 ]; then
    echo "== installing Debian packages: ${missing[*]}"
    as_root apt-get update -qq
    as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null
  fi
}

ensure_venv() {
  if [ ! -x "$VENV/bin/python" ]; then
    echo "== creating $VENV"
    python3 -m venv "$VENV"
  fi
  pip_install "$VENV/bin/python" "${PYTHON_TOOLS[@]}"
  export PATH="$VENV/bin:$PATH"
}

# Builds the abi3 wheel into dist/ and installs it into the given interpreter's environment.
build_wheel() {
  rm -rf "$ROOT/dist"
  "$VENV/bin/python" -m pip wheel -q --no-build-isolation --no-deps -w "$ROOT/dist" "$ROOT" \
    2> >(grep -v "^WARNING: Location 'file:" >&2)
}

install_wheel() {
  local python="$1"
  pip_install "$python" --force-reinstall --no-deps "$ROOT"/dist/velt-*.whl
}

ensure_debian_packages
ensure_venv

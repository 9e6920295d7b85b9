# Sourced by scripts/test: the published wheel as a user on an older system gets it.
# A Debian bullseye root (glibc 2.31, CPython 3.9) made with debootstrap from Debian's
# packages, with no libicu and no libpcre2 in it; pip installs the wheel there and the
# Python tests run on that root's CPython. The root is kept between runs on this machine.

OLDER_DEBIAN_ROOT="${VELT_OLDER_DEBIAN_ROOT:-/var/cache/velt/bullseye}"
# Written into the root once it is complete; a root made by another recipe is made again.
OLDER_DEBIAN_RECIPE="bullseye minbase + python3 python3-venv; /opt/velt venv with pytest hypothesis mypy numpy; libpcre2 removed (1)"

# The Debian mirror this machine's apt reads.
debian_mirror() {
  {
    sed -n 's/^URIs: *//p' /etc/apt/sources.list.d/*.sources 2>/dev/null
    sed -n -E 's/^deb +(\[[^]]*\] +)?([^ ]+) .*/\2/p' /etc/apt/sources.list 2>/dev/null
  } | grep -v -e security -e '^$' | head -n 1
}

# Runs a command inside the root, with its own /proc and this machine's /dev (mounted only while it runs) and an
# environment of its own: nothing of this machine's Python reaches it but the certificates pip needs.
in_older_debian() {
  as_root unshare --fork --pid --mount-proc="$OLDER_DEBIAN_ROOT/proc" \
    sh -c 'mount --rbind /dev "$0/dev" && exec chroot "$0" "$@"' "$OLDER_DEBIAN_ROOT" \
    env -i HOME=/root LANG=C.UTF-8 PATH=/opt/velt/bin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin PIP_DISABLE_PIP_VERSION_CHECK=1 \
    PIP_CERT=/etc/ssl/certs/velt-host-ca.crt "$@"
}

make_older_debian_root() {
  command -v debootstrap >/dev/null || {
    echo "== installing debootstrap"
    as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq debootstrap >/dev/null
  }
  local mirror
  mirror="$(debian_mirror)"
  [ -n "$mirror" ] || { echo "no Debian mirror in this machine's apt sources"; return 1; }
  local log="$ROOT/build/older-debian-root.log"
  echo "making the bullseye root in $OLDER_DEBIAN_ROOT with debootstrap (about 3 minutes, once per machine)"
  as_root rm -rf "$OLDER_DEBIAN_ROOT"
  as_root mkdir -p "$OLDER_DEBIAN_ROOT"
  as_root debootstrap --variant=minbase --include=python3,python3-venv,ca-certificates bullseye \
    "$OLDER_DEBIAN_ROOT" "$mirror" >"$log" 2>&1 || { tail -n 20 "$log"; return 1; }
  as_root cp /etc/ssl/certs/ca-certificates.crt "$OLDER_DEBIAN_ROOT/etc/ssl/certs/velt-host-ca.crt"
  echo "installing pytest, hypothesis, mypy and numpy into the root's CPython $(in_older_debian python3 -V | cut -d' ' -f2)"
  in_older_debian python3 -m venv /opt/velt >>"$log" 2>&1 &&
    in_older_debian pip install -q pytest hypothesis mypy numpy >>"$log" 2>&1 || { tail -n 20 "$log"; return 1; }
  # libselinux1 pulls PCRE2 into every Debian root; Python needs neither, so both go.
  in_older_debian dpkg --purge --force-depends libpcre2-8-0 >>"$log" 2>&1 || { tail -n 20 "$log"; return 1; }
  as_root find "$OLDER_DEBIAN_ROOT/var/cache/apt/archives" -name '*.deb' -delete
  echo "$OLDER_DEBIAN_RECIPE" | as_root tee "$OLDER_DEBIAN_ROOT/etc/velt-recipe" >/dev/null
}

older_debian_tests() {
  if [ "$(cat "$OLDER_DEBIAN_ROOT/etc/velt-recipe" 2>/dev/null)" != "$OLDER_DEBIAN_RECIPE" ]; then
    make_older_debian_root || return 1
  else
    echo "reusing the bullseye root in $OLDER_DEBIAN_ROOT"
  fi
  local libraries
  libraries="$(as_root find "$OLDER_DEBIAN_ROOT" \( -name 'libicu*.so*' -o -name 'libpcre2*.so*' \) -print)"
  [ -z "$libraries" ] || { echo "the root must hold no ICU or PCRE2, but has: $libraries"; return 1; }
  # The project's files as in the tree (tests, their data, examples, stubs), without builds;
  # the tests import velt and veltkit from the installed wheel.
  as_root rm -rf "$OLDER_DEBIAN_ROOT/velt"
  as_root mkdir -p "$OLDER_DEBIAN_ROOT/velt"
  tar -C "$ROOT" --exclude=./build --exclude='./.venv*' --exclude=./.git --exclude=./src --exclude=./veltkit \
    --exclude=__pycache__ -cf - . | as_root tar -C "$OLDER_DEBIAN_ROOT/velt" -xf -
  local log="$ROOT/build/older-debian-tests.log"
  echo "pip $(in_older_debian pip -V | cut -d' ' -f2) installs $(basename "$ROOT"/dist/velt-*.whl)"
  in_older_debian sh -c 'pip install -q --force-reinstall --no-deps /velt/dist/velt-*.whl' >"$log" 2>&1 ||
    { tail -n 20 "$log"; return 1; }
  in_older_debian python -c 'import velt; print("velt", velt.__version__, "imports on glibc", __import__("platform").libc_ver()[1])'
  in_older_debian ldd /opt/velt/lib/python3.9/site-packages/velt.abi3.so | sed 's/ (0x.*//; s/^\s*/  needs: /'
  local rc=0
  tested_pythons+=("$(in_older_debian python -c 'import platform; print(platform.python_version())') (bullseye)")
  in_older_debian sh -c 'cd /velt/tests/python && python -m pytest -q -p no:cacheprovider .' >"$log" 2>&1 || rc=1
  if [ "$rc" -eq 0 ]; then tail -n 3 "$log"; else tail -n 80 "$log"; fi
  # veltkit where its test dependencies install on this older system. Its store tests stay with
  # the stages above, where they run against real servers (here, without the CI variable, the
  # servers' tests would skip and only SQLite's would run).
  echo "veltkit tests without test_store.py (run against real servers above)"
  if in_older_debian pip install -q -r /velt/tests/veltkit/requirements.txt >"$log.veltkit" 2>&1; then
    if in_older_debian sh -c 'cd /velt/tests/veltkit && python -m pytest -q -p no:cacheprovider --ignore=test_store.py .' \
      >>"$log.veltkit" 2>&1; then
      tail -n 3 "$log.veltkit"
    else
      tail -n 60 "$log.veltkit"
      rc=1
    fi
  else
    echo "veltkit tests not run: their dependencies do not install here:"; tail -n 5 "$log.veltkit"
  fi
  return "$rc"
}

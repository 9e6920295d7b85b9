# Sourced by scripts/test: the headless browser that opens the replay's HTML report in the veltkit tests.
# Debian's chromium, installed once; it runs with --no-sandbox since CI runs as root.

ensure_report_browser() {
  if command -v chromium >/dev/null 2>&1; then return 0; fi
  echo "== installing Debian packages: chromium"
  as_root apt-get update -qq
  as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq chromium >/dev/null
}

#!/usr/bin/env bash
# Installs the Debian packages that building and testing rudozori need, then the npm packages
# of the web interface (package-lock.json) into node_modules.
# Idempotent: runs `apt-get update` (once) only when something is missing,
# and prints nothing when everything is already present.
#   scripts/setup.sh --bench   also installs what the benchmarks compare with
#                              (dump1090-mutability, run as a black box by bench/side_by_side.py)
set -euo pipefail

bench=0
[ "${1:-}" = "--bench" ] && bench=1

PACKAGES=(
  g++ cmake ninja-build pkg-config
  zlib1g-dev libmbedtls-dev
  libprotobuf-c-dev protobuf-c-compiler
  libhttp-parser-dev liburiparser-dev libiniparser-dev nlohmann-json3-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  python3 python3-pytest python3-protobuf protobuf-compiler
  openssl ca-certificates iproute2 procps
  # the Debian package: dpkg-shlibdeps (it needs file) computes its dependencies; the package
  # test installs it (its postinst needs adduser) and checks its unit (systemd-analyze)
  dpkg-dev file adduser systemd
  clang
  nodejs npm chromium
)

missing=()
for p in "${PACKAGES[@]}"; do
  # A Node.js build from outside Debian may bundle npm (and conflict with Debian's npm):
  # the commands are what matters for these two.
  if [ "$p" = nodejs ] && command -v node >/dev/null 2>&1; then continue; fi
  if [ "$p" = npm ] && command -v npm >/dev/null 2>&1; then continue; fi
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ $bench = 1 ] && ! dpkg-query -W -f='${Status}' dump1090-mutability 2>/dev/null \
    | grep -q "install ok installed"; then
  missing+=(dump1090-mutability)
fi

if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# The desktop tray program and its test on a virtual display: wanted, not required. The headless
# client builds without them; the tray test then says it was skipped and why.
DESKTOP_PACKAGES=(libgtk-3-dev libayatana-appindicator3-dev librsvg2-common
  xvfb trayer xdotool imagemagick x11-utils)
desktop_missing=()
for p in "${DESKTOP_PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    desktop_missing+=("$p")
  fi
done
if [ ${#desktop_missing[@]} -gt 0 ]; then
  echo "setup: installing ${desktop_missing[*]} (desktop tray, optional)"
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  export DEBIAN_FRONTEND=noninteractive
  if ! { $SUDO apt-get update -qq \
         && $SUDO apt-get install -y -qq --no-install-recommends "${desktop_missing[@]}" >/dev/null; }; then
    echo "setup: the desktop packages could not be installed: rudozori-tray is not built and its test is skipped"
  fi
fi

# Third-party web files (embedded into the binary at build time) and the browser test driver.
root=$(cd "$(dirname "$0")/.." && pwd)
if [ ! -f "$root/node_modules/.package-lock.json" ] \
    || [ "$root/package-lock.json" -nt "$root/node_modules/.package-lock.json" ]; then
  echo "setup: installing npm packages (package-lock.json)"
  (cd "$root" && npm ci --no-audit --no-fund --loglevel=error >/dev/null)
fi

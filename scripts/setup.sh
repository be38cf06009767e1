#!/usr/bin/env bash
# Installs the Debian packages that building and testing rudozori need.
# Idempotent: runs `apt-get update` (once) only when something is missing,
# and prints nothing when everything is already present.
set -euo pipefail

PACKAGES=(
  g++ cmake ninja-build pkg-config
  zlib1g-dev libmbedtls-dev
  libprotobuf-c-dev protobuf-c-compiler
  libhttp-parser-dev liburiparser-dev libiniparser-dev nlohmann-json3-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  python3 python3-pytest python3-protobuf protobuf-compiler
  openssl ca-certificates iproute2 procps
  clang
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

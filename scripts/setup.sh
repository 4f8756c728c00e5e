#!/usr/bin/env bash
# Installs everything the build and the tests need on Debian 12. Safe to run again.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
  g++ cmake ninja-build pkg-config clang libclang-rt-14-dev
  libboost1.81-dev libevdev-dev libtomlplusplus-dev libcli11-dev libkainjow-mustache-dev libssl-dev
  libgtest-dev libgmock-dev
  libfuse3-dev fuse3 python3 python3-pytest
  chromium wrk nginx-light procps iproute2
  g++-arm-linux-gnueabi qemu-user
)
# Node.js may come from elsewhere with its own npm; Debian's packages only when it is missing.
command -v npm >/dev/null || packages+=(nodejs npm)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' && continue
  # Some nodejs packages bring their own npm and conflict with Debian's.
  [ "$p" = npm ] && command -v npm >/dev/null && continue
  missing+=("$p")
done
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
$sudo apt-get update -qq
if ((${#missing[@]})); then
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

if [ -f package-lock.json ]; then
  if ! npm ls --silent >/dev/null 2>&1; then
    npm ci --no-audit --no-fund --loglevel=error
  fi
fi

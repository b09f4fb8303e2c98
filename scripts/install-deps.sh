#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need; runs apt-get only when one is missing.
set -euo pipefail
packages=(cmake ninja-build g++ pkg-config libmodbus-dev libtinyxml2-dev libgtest-dev libgmock-dev
          libbenchmark-dev libspdlog-dev python3-pymodbus socat mbpoll)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo=""; [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}"
fi

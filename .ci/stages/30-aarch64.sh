#!/usr/bin/env bash
# CI stage: the gateway build (aarch64 cross build, both suites under qemu-user, packages), then
# the packages' control fields: each .deb for its architecture, with the runtime dependencies.
set -euo pipefail
cd "$(dirname "$0")/../.."
start=$(date +%s)
scripts/cross-aarch64.sh
packages_dir=${CROSS_BUILD_DIR:-build-aarch64}/packages

failures=0
check_deb() {
  local arch=$1 deb
  deb=$(ls "$packages_dir"/modbus-master-driver_*_"$arch".deb 2>/dev/null | head -n 1 || true)
  if [ -z "$deb" ]; then
    echo "aarch64 stage: no $arch package in $packages_dir"; failures=$((failures + 1)); return
  fi
  dpkg-deb --info "$deb"
  local got depends
  got=$(dpkg-deb -f "$deb" Architecture)
  if [ "$got" != "$arch" ]; then
    echo "aarch64 stage: $deb has Architecture '$got', expected '$arch'"; failures=$((failures + 1))
  fi
  depends=$(dpkg-deb -f "$deb" Depends)
  for runtime in libmodbus5 libtinyxml2-9; do
    if ! grep -qE "(^|, )$runtime( |,|$)" <<<"$depends"; then
      echo "aarch64 stage: $deb does not depend on $runtime: $depends"; failures=$((failures + 1))
    fi
  done
  # The plug-in inside must be built for the architecture on the label.
  local unpacked
  unpacked=$(mktemp -d)
  dpkg -x "$deb" "$unpacked"
  local machine
  machine=$(find "$unpacked" -name libModbusMasterDriver.so -exec readelf -h {} \; |
            sed -n 's/^ *Machine: *//p' | head -n 1)
  case "$arch:$machine" in
    arm64:AArch64 | amd64:*X86-64) ;;
    *) echo "aarch64 stage: plug-in in $deb is '$machine'"; failures=$((failures + 1)) ;;
  esac
  rm -rf "$unpacked"
}
check_deb arm64
check_deb amd64

tarball=$(ls "$packages_dir"/modbus-master-driver-*-linux-aarch64.tar.gz 2>/dev/null | head -n 1 || true)
listing=""
[ -z "$tarball" ] || listing=$(tar -tzf "$tarball")
if ! grep -q '/libModbusMasterDriver\.so$' <<<"$listing"; then
  echo "aarch64 stage: no aarch64 plug-in tarball in $packages_dir"; failures=$((failures + 1))
fi

echo "aarch64 stage: $(( $(date +%s) - start )) s"
[ "$failures" -eq 0 ]

#!/usr/bin/env bash
# CI stage: the packages as a gateway gets them. Makes the native .debs from the build folder,
# takes the arm64 ones the cross stage left in build-aarch64/packages, runs lintian on every one
# (any error fails), validates the shipped examples against the shipped XML Schema, then installs
# each architecture's packages with dpkg into a fresh root (its own package database; the
# libraries they depend on are the machine's), runs the installed mbm-host from there (--version:
# it must find the plug-in installed beside it; check on every installed example), and removes
# them again, which must leave no file behind.
set -euo pipefail
cd "$(dirname "$0")/../.."
start=$(date +%s)
native_dir=${BUILD_DIR:-build}
cross_packages=${CROSS_BUILD_DIR:-build-aarch64}/packages
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

scripts/install-deps.sh lintian libxml2-utils logrotate
[ -f "$native_dir/CPackConfig.cmake" ] || scripts/build.sh
cmake --build "$native_dir" -j "$(nproc)" --target ModbusMasterDriver mbm-host >/dev/null
cpack -G DEB --config "$native_dir/CPackConfig.cmake" -B "$work/amd64" >/dev/null

failures=0
fail() { echo "packages stage: $*"; failures=$((failures + 1)); }

debs=("$work"/amd64/*.deb)
if compgen -G "$cross_packages/*_arm64.deb" >/dev/null; then
  debs+=("$cross_packages"/*_arm64.deb)
else
  fail "no arm64 packages in $cross_packages (the cross stage makes them)"
fi

# lintian exits non-zero on errors only; warnings are shown.
for deb in "${debs[@]}"; do
  echo "--- lintian $(basename "$deb")"
  lintian --fail-on error "$deb" || fail "lintian reports errors for $(basename "$deb")"
done

for example in examples/*.xml; do
  xmllint --noout --schema docs/modbus-master.xsd "$example" || fail "$example breaks the schema"
done
logrotate -d -s "$work/logrotate.state" examples/logrotate-modbus-master.conf >/dev/null 2>&1 ||
  fail "logrotate rejects examples/logrotate-modbus-master.conf"

# try_root ARCH RUNNER...: installs that architecture's packages into a fresh root, runs the
# installed tool, removes the packages.
try_root() {
  local arch=$1; shift
  local root="$work/root-$arch" deb mine=()
  for deb in "${debs[@]}"; do
    [[ $deb == *_"$arch".deb ]] && mine+=("$deb")
  done
  mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates"
  touch "$root/var/lib/dpkg/status"
  local dpkg_root=(dpkg --root="$root" --force-depends --force-architecture
                   --force-script-chrootless)
  "${dpkg_root[@]}" -i "${mine[@]}" >"$work/dpkg.log" 2>&1 ||
    { cat "$work/dpkg.log"; fail "$arch: dpkg cannot install the packages"; return; }
  [ -x "$root/usr/bin/mbm-host" ] || { fail "no usr/bin/mbm-host in the $arch packages"; return; }
  local version
  version=$("$@" "$root/usr/bin/mbm-host" --version) || { fail "$arch: --version failed"; return; }
  echo "$arch: $version" | tr '\n' ' '; echo
  grep -qx "plug-in: $root/usr/bin/../lib/libModbusMasterDriver.so" <<<"$version" ||
    fail "$arch: the installed tool does not take the installed plug-in"
  for example in "$root"/usr/share/doc/modbus-master-driver/examples/*.xml; do
    "$@" "$root/usr/bin/mbm-host" check "$example" >"$work/check.txt" ||
      { cat "$work/check.txt"; fail "$arch: check fails on the installed $(basename "$example")"; }
  done
  [ -f "$root/usr/include/ModbusMasterDriver/IDDriver.h" ] || fail "$arch: no IDDriver.h"
  [ -f "$root/usr/share/pkgconfig/modbus-master-driver.pc" ] || fail "$arch: no pkg-config file"
  "${dpkg_root[@]}" -r modbus-master-driver-dev modbus-master-driver >"$work/dpkg.log" 2>&1 ||
    { cat "$work/dpkg.log"; fail "$arch: dpkg cannot remove the packages"; return; }
  local left
  left=$(find "$root/usr" -type f 2>/dev/null | head -n 5 || true)
  [ -z "$left" ] || fail "$arch: removal leaves files: $left"
}
try_root amd64 env
if command -v qemu-aarch64 >/dev/null && compgen -G "$cross_packages/*_arm64.deb" >/dev/null; then
  try_root arm64 env QEMU_LD_PREFIX=/ qemu-aarch64
fi

echo "packages stage: $(( $(date +%s) - start )) s"
[ "$failures" -eq 0 ]

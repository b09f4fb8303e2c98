#!/usr/bin/env bash
# The gateway build in one command: installs what the arm64 cross build lacks, builds into
# build-aarch64, runs the unit and end-to-end suites under qemu-user, then makes the packages
# (arm64 .deb and plug-in tarball from build-aarch64, amd64 .deb from the native build folder)
# in build-aarch64/packages. Extra arguments go to ctest (say -R PollCycle).
set -euo pipefail
cd "$(dirname "$0")/.."
cross_dir=${CROSS_BUILD_DIR:-build-aarch64}
native_dir=${BUILD_DIR:-build}
packages_dir=$cross_dir/packages

# Native tools and the test helpers (socat, pymodbus) the suites start; they run natively beside
# the emulated tests and talk to them over loopback and ptys.
scripts/install-deps.sh
# The cross compiler, the emulator and the arm64 builds of the libraries.
scripts/install-deps.sh g++-aarch64-linux-gnu qemu-user libmodbus-dev:arm64 libtinyxml2-dev:arm64 \
  libgtest-dev:arm64 libgmock-dev:arm64

# The aarch64 preset: the cross toolchain, warnings as errors, no benchmarks (Google Benchmark has
# no arm64 use on the gateway); the tools are built for aarch64 too.
cmake --preset aarch64 -B "$cross_dir" ${BUILD_TYPE:+-DCMAKE_BUILD_TYPE=$BUILD_TYPE} >/dev/null
cmake --build "$cross_dir" -j "$(nproc)"

# Every test binary runs through the toolchain's CMAKE_CROSSCOMPILING_EMULATOR (qemu-aarch64 with
# QEMU_LD_PREFIX set), the test listing at build time included; the host tool's tests start the
# tool through a script that hands it to the same emulator.
ctest --test-dir "$cross_dir" --output-on-failure --timeout 300 -j "$(nproc)" "$@"

rm -rf "$packages_dir"
cpack --config "$cross_dir/CPackConfig.cmake" -B "$packages_dir" >/dev/null
BUILD_DIR=$native_dir scripts/build.sh
cpack -G DEB --config "$native_dir/CPackConfig.cmake" -B "$packages_dir" >/dev/null
rm -rf "$packages_dir/_CPack_Packages"
ls -1 "$packages_dir"

#!/usr/bin/env bash
# Configures the dev preset into build/ (or $BUILD_DIR) and builds it, with extra CMake arguments
# passed on; BUILD_TYPE overrides the preset's build type.
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${BUILD_DIR:-build}
cmake --preset dev -B "$build_dir" ${BUILD_TYPE:+-DCMAKE_BUILD_TYPE=$BUILD_TYPE} "$@" >/dev/null
cmake --build "$build_dir" -j "$(nproc)"

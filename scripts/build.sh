#!/usr/bin/env bash
# Configures and builds the project into build/ (or $BUILD_DIR), with extra CMake arguments passed on.
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${BUILD_DIR:-build}
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=${BUILD_TYPE:-RelWithDebInfo} -DMBM_WERROR=ON "$@" >/dev/null
cmake --build "$build_dir" -j "$(nproc)"

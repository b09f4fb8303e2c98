#!/usr/bin/env bash
# Fresh machine to green tests: installs what is missing, builds, runs every test with CTest.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh "$@"
# The preset's test options; --test-dir after --preset follows $BUILD_DIR.
ctest --preset dev --test-dir "${BUILD_DIR:-build}" -j "$(nproc)"

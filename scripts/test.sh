#!/usr/bin/env bash
# Fresh machine to green tests: installs what is missing, builds, runs every test with CTest.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh "$@"
# The dev test preset's options, spelled out: a test preset always runs in its own folder, and
# $BUILD_DIR may name another.
ctest --test-dir "${BUILD_DIR:-build}" --output-on-failure --timeout 300 -j "$(scripts/test-jobs.sh)"

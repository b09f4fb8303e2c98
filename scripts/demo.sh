#!/usr/bin/env bash
# Fresh machine to the demo: installs what is missing, builds, runs the host tool's demo, saying at
# each step what it is doing (the first build takes a minute or more).
set -euo pipefail
cd "$(dirname "$0")/.."
echo "demo: checking the Debian packages the build needs (apt-get only for missing ones)..."
scripts/install-deps.sh
build_dir=${BUILD_DIR:-build}
echo "demo: building into $build_dir/ (the first build takes a minute or more)..."
# Ninja's "[n/N] ..." lines become one counter; anything else (a compiler error) shows as it is.
scripts/build.sh | awk '
  /^\[[0-9]+\/[0-9]+\]/ { printf "\rdemo: building, step %s", $1; fflush(); shown = 1; next }
  { if (shown) { print ""; shown = 0 } print; fflush() }
  END { if (shown) print "" }'
echo "demo: starting $build_dir/tools/mbm-host demo (Ctrl-C stops it)"
exec "$build_dir/tools/mbm-host" "$@"

#!/usr/bin/env bash
# Fresh machine to the demo: installs what is missing, builds, runs the host tool's demo.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh >/dev/null
exec build/tools/mbm-host "$@"

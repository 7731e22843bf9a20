#!/usr/bin/env bash
# Builds everything and runs every test suite; ctest runs last so its closing line is the summary.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build="$here/build"
"$here/scripts/setup.sh" "$build"
cd "$build"
ctest --output-on-failure -j"$(nproc)" --timeout 300

#!/usr/bin/env bash
# Builds the application and starts it.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build="$here/build"
"$here/scripts/setup.sh" "$build"
exec "$build/app/drovane" "$@"

#!/usr/bin/env bash
# Builds everything and runs every test suite: first the unit suites again under AddressSanitizer and
# UndefinedBehaviorSanitizer, then the whole suite, so ctest's closing line is the summary of all tests.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build="$here/build"
sanitized="$here/build-sanitize"
jobs=$(nproc)

"$here/scripts/setup.sh" "$build"

cmake -S "$here" -B "$sanitized" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DDROVANE_SANITIZE=ON >/dev/null
cmake --build "$sanitized" -j"$jobs"
sanitizer_status=0
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir "$sanitized" --output-on-failure -j"$jobs" --timeout 300 -LE 'window|web|stress' \
  || sanitizer_status=$?

status=0
ctest --test-dir "$build" --output-on-failure -j"$jobs" --timeout 300 || status=$?
if [ "$sanitizer_status" -ne 0 ]; then
  echo "The suites under the sanitizers failed (see above)."
  exit "$sanitizer_status"
fi
exit "$status"

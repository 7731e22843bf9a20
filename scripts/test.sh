#!/usr/bin/env bash
# Builds everything and runs every test suite: first the unit and window suites again under AddressSanitizer
# and UndefinedBehaviorSanitizer, then the suites where threads meet (the window's among them) under
# ThreadSanitizer, then the whole suite, so ctest's closing line is the summary of all tests.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build="$here/build"
sanitized="$here/build-sanitize"
threads="$here/build-threads"
jobs=$(nproc)

"$here/scripts/setup.sh" "$build"

# -O1 with line tables: what the sanitizers need for their reports, at under half the compile time of -O2
# with full debug information.
cmake -S "$here" -B "$sanitized" -DCMAKE_BUILD_TYPE=None "-DCMAKE_C_FLAGS=-O1 -g1" "-DCMAKE_CXX_FLAGS=-O1 -g1" \
  -DDROVANE_SANITIZE=ON >/dev/null
cmake --build "$sanitized" -j"$jobs"
sanitizer_status=0
# Each suite as one whole process: every case still runs under the sanitizers, without paying a sanitized
# start-up per case; the plain tree below runs each case alone as well.
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir "$sanitized" --output-on-failure -j"$jobs" --timeout 300 -L whole -LE 'window|web|stress' \
  || sanitizer_status=$?
# The window suites case by case, with every frame of our code kept apart after its function returned: the
# steps of a window case run from the main loop after the function that wrote them has returned, so a step
# that still reaches into that function's frame is reported as a use after return, not left to the luck of
# the stack. The status-bar library faults under the sanitizer, so that tree's window has a status icon
# of its own, registered with the session's watcher and driven by the tests. GTK and WebKit keep what they
# allocate for the life of the process, which the leak check would report at every exit. The script value
# watch is preloaded into the apps the suites start, ahead of the sanitizer's runtime, which would otherwise
# refuse to start there.
ASAN_OPTIONS=detect_stack_use_after_return=1:detect_leaks=0:verify_asan_link_order=0 \
  UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir "$sanitized" --output-on-failure -j"$jobs" --timeout 300 -L window -LE whole \
  || sanitizer_status=$?

# Only the suites where threads meet (dispatch, task pool, main-loop hand-over, window) and what they need:
# the whole tree a third time would not fit the test command's time. The suites not built there stand in
# ctest's list as *_NOT_BUILT.
cmake -S "$here" -B "$threads" -DCMAKE_BUILD_TYPE=None "-DCMAKE_C_FLAGS=-O1 -g1" "-DCMAKE_CXX_FLAGS=-O1 -g1" \
  -DDROVANE_THREAD_SANITIZE=ON >/dev/null
cmake --build "$threads" -j"$jobs" --target shell_dispatch_test platform_test platform_main_loop_test shell_window_test
# GLib, GTK and WebKit are not built with ThreadSanitizer: their own accesses cannot be told apart from
# races, so only accesses made by our code are checked. The two window cases that fill the page with the
# 10,000-event feed are left to the plain tree: JavaScriptCore's collector stops threads with a signal, which
# ThreadSanitizer holds back until the thread reaches a point of its own, and with a heap that large the
# collector then waits for ever; their hand-over between threads is the one the other window cases check.
TSAN_OPTIONS="ignore_noninstrumented_modules=1 second_deadlock_stack=1 suppressions=$here/tests/tsan.supp" \
  ctest --test-dir "$threads" --output-on-failure -j"$jobs" --timeout 300 -LE 'web|whole' \
  -E '_NOT_BUILT$|ARepeatedLargeAnswer|AFeedChangedAtTheCap' \
  || sanitizer_status=$?

status=0
ctest --test-dir "$build" --output-on-failure -j"$jobs" --timeout 300 || status=$?
if [ "$sanitizer_status" -ne 0 ]; then
  echo "The suites under the sanitizers failed (see above)."
  exit "$sanitizer_status"
fi
exit "$status"

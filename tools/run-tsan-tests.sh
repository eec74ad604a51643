#!/bin/sh
# Builds everything with ThreadSanitizer and runs the whole test suite. The end-to-end tests spawn
# audio-router and audio-router-sim from the same build directory, so both executables run under it
# too. A child's standard error belongs to the test that spawned it, so every process writes its
# reports to a file of its own under BUILD/tsan-reports instead; any report fails the run.
#
#   tools/run-tsan-tests.sh [BUILD_DIR]      (CMAKE_ARGS and JOBS from the environment)
set -eu
cd "$(dirname "$0")/.."
build=${1:-build-tsan}
jobs=${JOBS:-2}

# shellcheck disable=SC2086  # CMAKE_ARGS is a list of arguments
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DAUDIO_ROUTER_TSAN=ON -DAUDIO_ROUTER_BENCH=OFF ${CMAKE_ARGS:-}
cmake --build "$build" -j "$jobs"

reports="$(cd "$build" && pwd)/tsan-reports"
rm -rf "$reports"
mkdir -p "$reports"
status=0
suppressions="$(pwd)/tools/tsan-suppressions.txt"  # reports outside our code, each with its reason
(cd "$build" && TSAN_OPTIONS="log_path=$reports/report suppressions=$suppressions ${TSAN_OPTIONS:-}" ctest --output-on-failure -j "$jobs") || status=$?

found=$(find "$reports" -type f | sort)
if [ -n "$found" ]; then
    for report in $found; do
        echo "=== ThreadSanitizer: $report"
        cat "$report"
    done
    echo "ThreadSanitizer reported on $(echo "$found" | wc -l) process(es); reports in $reports"
    status=1
fi
exit "$status"

#!/bin/sh
# The flake hunt: runs the tests of a build RUNS times over while another load keeps every core busy,
# and counts each test's failures. A test that fails once in twenty runs under load is a fault to find
# and fix, never a timeout to lengthen. `make flake-hunt` runs it on the ASan+UBSan and TSan builds.
#
#   tools/flake-hunt.sh BUILD [RUNS] [REGEX]
#
# RUNS defaults to 20; REGEX (a CTest -R pattern) to every test of the build, the end-to-end tests
# through the router, the simulator, the console, the example controller and PipeWire among them. From the
# environment: JOBS (CTest's parallelism, 2), LOAD (the command that loads the machine, by default
# `stress-ng --cpu N` with one worker per core, or a busy shell per core without stress-ng; "none" for no load). In a ThreadSanitizer build every
# process writes its reports to BUILD/tsan-reports/, and a run with a report counts as failed for the
# tests it ran. The log of every run is kept in BUILD/flake-hunt/.
set -eu
cd "$(dirname "$0")/.."
build=${1:?usage: tools/flake-hunt.sh BUILD [RUNS] [REGEX]}
runs=${2:-20}
regex=${3:-.}
jobs=${JOBS:-2}
cores=$(nproc 2>/dev/null || sysctl -n hw.ncpu)
if command -v stress-ng >/dev/null; then
    load=${LOAD:-"stress-ng --cpu $cores --quiet"}
else  # a busy shell per core does as well
    load=${LOAD:-"sh -c 'i=0; while [ \$i -lt $cores ]; do (while :; do :; done) & i=\$((i+1)); done; wait'"}
fi

out="$build/flake-hunt"
rm -rf "$out"
mkdir -p "$out"
: >"$out/failures"
reports="$(cd "$build" && pwd)/tsan-reports"
suppressions="$(pwd)/tools/tsan-suppressions.txt"

loader=""
if [ "$load" != none ]; then
    # The load in a session of its own, so that stopping its process group stops every worker it started.
    setsid sh -c "$load" >/dev/null 2>&1 &
    loader=$!
fi
trap '[ -n "$loader" ] && kill -TERM -"$loader" 2>/dev/null; wait 2>/dev/null || true' EXIT INT TERM

run=1
while [ "$run" -le "$runs" ]; do
    log="$out/run-$run.log"
    rm -rf "$reports"
    mkdir -p "$reports"
    (cd "$build" && TSAN_OPTIONS="log_path=$reports/report suppressions=$suppressions ${TSAN_OPTIONS:-}" \
        ctest -j "$jobs" -R "$regex" --output-on-failure) >"$log" 2>&1 || true
    # CTest's list of failures: "<tab>12 - Suite.name (Failed)".
    sed -n '/(Skipped)$/d; s/^[[:space:]]*[0-9]* - \([^ ]*\) (.*)$/\1/p' "$log" >>"$out/failures"
    if [ -n "$(find "$reports" -type f 2>/dev/null)" ]; then
        echo "ThreadSanitizer report in run $run" >>"$out/failures"
        cat "$reports"/* >>"$log"
    fi
    tests=$(sed -n 's/.* tests\{0,1\} failed out of \([0-9]*\)$/\1/p' "$log" | tail -n 1)
    echo "flake hunt: $build: run $run of $runs: ${tests:-?} tests, $(cat "$out/failures" 2>/dev/null | grep -c .) failures so far"
    run=$((run + 1))
done

echo "flake hunt: $build: $runs runs of ${tests:-?} tests under load (${load}):"
if [ -s "$out/failures" ]; then
    sort "$out/failures" | uniq -c | sort -rn
    exit 1
fi
echo "  no failure"

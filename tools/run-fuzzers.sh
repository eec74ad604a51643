#!/bin/sh
# Builds the libFuzzer targets under fuzz/ with clang (AddressSanitizer and UndefinedBehaviorSanitizer
# on) and runs each for SECONDS from a fresh copy of its seeds in fuzz/corpus/<name>/, so the
# repository's seeds stay as they are. A finding fails the run and prints the sanitizer's report,
# where the reproducer was written and the command that reruns it.
#
#   tools/run-fuzzers.sh [BUILD_DIR] [SECONDS_PER_TARGET] [TARGET...]
#   (CMAKE_ARGS, JOBS and FUZZ_FLAGS, extra libFuzzer flags, from the environment)
set -eu
cd "$(dirname "$0")/.."
build=${1:-build-fuzz}
seconds=${2:-20}
if [ $# -gt 2 ]; then shift 2; else set --; fi
jobs=${JOBS:-2}

if [ "$(uname -s)" = Darwin ]; then
    # Apple's clang has no libFuzzer; Homebrew's llvm has.
    cxx="$(brew --prefix llvm 2>/dev/null || true)/bin/clang++"
    if [ ! -x "$cxx" ]; then
        echo "fuzz: skipped: Apple clang has no libFuzzer (brew install llvm to run the fuzz targets)"
        exit 0
    fi
else
    cxx=$(command -v clang++-14 || command -v clang++ || true)
    if [ -z "$cxx" ]; then
        echo "fuzz: no clang++ (tools/install-deps.sh installs clang-14)" >&2
        exit 1
    fi
fi

targets="$*"
[ -n "$targets" ] || targets=$(for source in fuzz/*_fuzz.cpp; do basename "$source" .cpp; done)

# shellcheck disable=SC2086  # CMAKE_ARGS and the target list are lists of words
cmake -S . -B "$build" -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DAUDIO_ROUTER_FUZZ=ON \
    -DAUDIO_ROUTER_BENCH=OFF ${CMAKE_ARGS:-} >/dev/null
# shellcheck disable=SC2086
cmake --build "$build" -j "$jobs" --target $targets

status=0
for target in $targets; do
    name=${target%_fuzz}
    # --version and --help answer before libFuzzer starts, as every program of ours does.
    version=$("$build/fuzz/$target" --version 2>&1) && help=$("$build/fuzz/$target" --help 2>&1) || true
    case "$version" in "$target "[0-9]*) ;; *) version="" ;; esac
    case "$help" in "usage: $target "*) ;; *) help="" ;; esac
    if [ -z "$version" ] || [ -z "$help" ]; then
        echo "fuzz: $target: --version or --help did not answer with its first line and status 0"
        status=1
        continue
    fi
    run="$build/fuzz-runs/$name"
    rm -rf "$run"
    mkdir -p "$run/corpus" "$run/findings"
    cp fuzz/corpus/"$name"/* "$run/corpus/"
    # shellcheck disable=SC2086  # FUZZ_FLAGS is a list of flags
    if "$build/fuzz/$target" -max_total_time="$seconds" -timeout=10 -print_final_stats=1 \
        -artifact_prefix="$run/findings/" ${FUZZ_FLAGS:-} "$run/corpus" >"$run/log" 2>&1; then
        runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$run/log")
        echo "fuzz: $target: no finding in ${seconds} s ($runs inputs, corpus $(find "$run/corpus" -type f | wc -l) files)"
        continue
    fi
    status=1
    echo "fuzz: $target: FINDING; the end of its log ($run/log):"
    tail -n 80 "$run/log"
    for finding in "$run"/findings/*; do
        [ -f "$finding" ] || continue
        echo "fuzz: $target: reproducer $finding"
        echo "fuzz:   rerun it: $build/fuzz/$target $finding"
        if [ "$(wc -c <"$finding")" -le 4096 ]; then
            echo "fuzz:   or recreate it elsewhere: echo $(base64 <"$finding" | tr -d '\n') | base64 -d > $(basename "$finding")"
        fi
    done
done
exit "$status"

#!/bin/sh
# `make test`: every phase of the gate in turn, each with its time and its result, whatever the phases
# before it gave; at the end one line per phase and a count of the tests of all of them. Exits 1 if any
# phase failed. Each phase is a make target of its own (make test-plain, test-asan, …), and its whole
# output is kept in build-logs/<phase>.log.
#
#   tools/test-phases.sh [PHASE...]      (default: every phase; MAKE, and the Makefile's variables, from
#                                         the environment)
set -u
cd "$(dirname "$0")/.."
make=${MAKE:-make}
logs=build-logs
mkdir -p "$logs"
phases=${*:-"packages plain asan tsan fuzz macos-check arm64"}

# The tests a phase's log counts, as "passed failed"; a phase that failed before any test ran counts
# as one failed test, so a broken build never reads as nothing failed.
count() {  # $1 phase, $2 log, $3 exit status
    case $1 in
        packages)
            passed=0; failed=0 ;;
        plain|asan|tsan)  # CTest's summary: "97% tests passed, 3 tests failed out of 92"
            line=$(grep -E '^[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+' "$2" | tail -n 1)
            total=$(echo "$line" | sed -n 's/.* out of \([0-9]*\).*/\1/p')
            failed=$(echo "$line" | sed -n 's/.*passed, \([0-9]*\) tests\{0,1\} failed.*/\1/p')
            passed=$(( ${total:-0} - ${failed:-0} )); failed=${failed:-0} ;;
        fuzz)  # one line per target
            passed=$(grep -c '^fuzz: [a-z_]*: no finding' "$2")
            failed=$(grep -cE '^fuzz: [a-z_]*: (FINDING|--version or --help did not answer)' "$2") ;;
        macos-check)  # one line per compiler that compiled every source
            passed=$(grep -c '^macos-check: [0-9]* sources compile' "$2"); failed=0 ;;
        arm64)  # GoogleTest's summary under qemu
            passed=$(sed -n 's/^\[  PASSED  \] \([0-9]*\) tests\{0,1\}\..*/\1/p' "$2" | tail -n 1)
            failed=$(sed -n 's/^\[  FAILED  \] \([0-9]*\) tests\{0,1\}, listed below.*/\1/p' "$2" | tail -n 1)
            passed=${passed:-0}; failed=${failed:-0} ;;
    esac
    if [ "$3" -ne 0 ] && [ "$failed" -eq 0 ]; then failed=1; fi
}

minutes() { printf '%d:%02d' $(( $1 / 60 )) $(( $1 % 60 )); }

summary=""
all_passed=0
all_failed=0
status=0
begin=$(date +%s)
for phase in $phases; do
    case $phase in
        packages) target=deps ;;
        *) target=test-$phase ;;
    esac
    log=$logs/$phase.log
    echo "==== make test: $phase"
    start=$(date +%s)
    # The phase's output goes to the terminal and to its log; its status survives the pipe.
    { "$make" --no-print-directory "$target" 2>&1; echo $? >"$log.status"; } | tee "$log"
    code=$(cat "$log.status"); rm -f "$log.status"
    seconds=$(( $(date +%s) - start ))
    count "$phase" "$log" "$code"
    all_passed=$(( all_passed + passed )); all_failed=$(( all_failed + failed ))
    if [ "$code" -eq 0 ]; then result=ok; else result=FAILED; status=1; fi
    case $phase in
        packages) tests="" ;;
        *) tests="$passed passed, $failed failed" ;;
    esac
    note=$(grep -E '^(test-arm64|fuzz): SKIPPED|^fuzz: skipped|^test-arm64: (not needed|this machine)|^macos-check: on macOS' "$log" | head -n 1)
    summary="$summary$(printf '  %-12s %6s  %-6s  %s' "$phase" "$(minutes "$seconds")" "$result" "$tests${note:+ ($note)}")
"
done
echo
echo "make test: phase         time  result  tests"
printf '%s' "$summary"
printf '  %-12s %6s\n' total "$(minutes $(( $(date +%s) - begin )))"
echo "make test: $all_passed passed, $all_failed failed"
exit "$status"

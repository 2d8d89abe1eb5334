#!/usr/bin/env bash
# Sets everything up, runs every test, and stops what it started, also on failure. Passes:
#   1. the optimised build (build/): unit, API and API description tests through CTest, on a
#      throwaway MariaDB with the server's own defaults; the "timed" tests (deadlines of a
#      fraction of a second, comparisons of durations) run here alone;
#   2. the cluster test (scripts/cluster_test.sh) on the optimised build;
#   3. the build with AddressSanitizer and UndefinedBehaviorSanitizer (build-sanitize/): the
#      unit and API tests but the timed ones, and each fuzz target over its seed corpus, on a
#      second throwaway MariaDB whose default collation differs (utf8mb4_general_ci): the
#      service must not depend on the database's defaults, and this run shows it;
#   4. the build with ThreadSanitizer (build-tsan/, scripts/tsan.sh): the tests of the server's
#      threads, event loops and work pools, of stopping and deadlines and of the per-loop
#      database pools, on a third throwaway MariaDB.
# A failing pass fails the command, and the passes after it still run. The output ends
# with CTest's closing lines summed over all passes.
#   SANITIZED=0 scripts/test.sh   leaves out the sanitized pass (quicker, for local use)
#   FUZZ=0 scripts/test.sh        leaves out the fuzz targets
#   CLUSTER=0 scripts/test.sh     leaves out the cluster test
#   TSAN=0 scripts/test.sh        leaves out the ThreadSanitizer pass
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
root=$(pwd)
jobs=$(nproc)

# Compiler caches are shared between checkouts: paths are hashed relative to the checkout.
export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1
scripts/setup.sh

source scripts/test_db.sh

work=$(mktemp -d /tmp/pawlert-test.XXXXXX)
cleanup() {
    "$root/scripts/mariadb.sh" stop "$work/mariadb" || true
    "$root/scripts/mariadb.sh" stop "$work/mariadb-general" || true
    rm -rf "$work"
}
trap cleanup EXIT

# Results of every pass, for the closing summary.
status=0
pass_rc=0  # the exit status of the last pass that counted_pass ran
total=0
failed=0
passes=()
failures=()

# end_db DATADIR: stops a pass's database once the pass is over and removes its files (the
# later passes need neither its memory nor its disk), after showing the end of its log if
# the pass failed.
end_db() {
    ((pass_rc == 0)) || db_log_tail "$1"
    "$root/scripts/mariadb.sh" stop "$1" || true
    rm -rf "$1"
}

# counted_pass NAME COMMAND...: runs a command that ends with CTest's closing lines and adds
# its counts and failed tests.
counted_pass() {
    local name=$1 log="$work/ctest-$1.log" rc=0 line
    shift
    "$@" 2>&1 | tee "$log" || rc=$?
    pass_rc=$rc
    ((rc == 0)) || status=1
    line=$(grep -E '^[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+' "$log" | tail -n 1 || true)
    if [[ -z $line ]]; then
        passes+=("$name: no CTest results (exit status $rc)")
        failures+=("$name: no CTest results")
        failed=$((failed + 1)) total=$((total + 1))
        return
    fi
    [[ $line =~ ([0-9]+)\ tests?\ failed\ out\ of\ ([0-9]+) ]]
    failed=$((failed + BASH_REMATCH[1])) total=$((total + BASH_REMATCH[2]))
    passes+=("$name: $line")
    while IFS= read -r line; do failures+=("$name: ${line#"${line%%[![:space:]]*}"}"); done \
        < <(sed -n '/^The following tests FAILED:/,/^[^[:space:]]/{/^[[:space:]]/p}' "$log")
}

# ctest_pass NAME CTEST-ARGUMENT...: runs CTest and adds its counts and failed tests.
ctest_pass() {
    local name=$1
    shift
    counted_pass "$name" ctest --output-on-failure "$@"
}

# step_result NAME STATUS: a step outside CTest (the cluster test, a build), counted as one test.
step_result() {
    total=$((total + 1))
    if (($2 == 0)); then
        passes+=("$1: passed")
        return
    fi
    status=1 failed=$((failed + 1))
    passes+=("$1: FAILED")
    failures+=("$1 (Failed)")
}

echo "== optimised build: unit, API and API description tests"
db_port=$(free_port)
start_db "$work/mariadb" "$db_port"
use_db "$db_port"
ctest_pass "optimised build" --test-dir build -j"$jobs" --timeout 600
end_db "$work/mariadb"

if [[ ${CLUSTER:-1} != 0 ]]; then
    echo "== cluster test on the optimised build"
    rc=0
    scripts/cluster_test.sh || rc=$?
    step_result "cluster test" "$rc"
fi

if [[ ${SANITIZED:-1} != 0 ]]; then
    echo "== unit and API tests and the fuzz seeds built with the sanitizers; the API tests on a database whose default collation is utf8mb4_general_ci"
    fuzz_seeds=ON
    [[ ${FUZZ:-1} != 0 ]] || fuzz_seeds=OFF
    # Line tables only (-g1): sanitizer reports keep their file and line, and the build is
    # about a fifth quicker than with full debug information.
    sanitize_build() {
        cmake -S . -B build-sanitize -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-g1 \
            -DPAWLERT_SANITIZE=address -DPAWLERT_WERROR=ON -DPAWLERT_FUZZ_SEEDS=$fuzz_seeds >/dev/null &&
            cmake --build build-sanitize -j"$jobs"
    }
    rc=0
    sanitize_build || rc=$?
    if ((rc != 0)); then
        step_result "sanitizer build (compiling)" "$rc"
    else
        general_port=$(free_port)
        start_db "$work/mariadb-general" "$general_port" \
            --character-set-server=utf8mb4 --collation-server=utf8mb4_general_ci
        use_db "$general_port"
        export ASAN_OPTIONS=abort_on_error=1:detect_leaks=0 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
        # The timed tests are left out: the slower build would decide them.
        ctest_pass "sanitizer build" --test-dir build-sanitize -L '^(unit|api|fuzz)$' -LE '^timed$' \
            -j"$jobs" --timeout 900
        end_db "$work/mariadb-general"
    fi
fi

if [[ ${TSAN:-1} != 0 ]]; then
    echo "== the tests of the server's threads, stopping, deadlines and the per-loop pools built with ThreadSanitizer"
    counted_pass "thread sanitizer build" scripts/tsan.sh
fi

echo "== all passes"
printf '%s\n' "${passes[@]}"
echo
if ((failed == 0 && status != 0)); then
    failures+=("a step outside the tests (see above)")
    failed=1 total=$((total + 1))
fi
# The closing lines in CTest's own form, over every pass.
percent=100
if ((total > 0)); then percent=$(((100 * (total - failed) + total / 2) / total)); fi
if ((failed > 0 && percent > 99)); then percent=99; fi
echo "$percent% tests passed, $failed tests failed out of $total"
if ((${#failures[@]})); then
    echo
    echo "The following tests FAILED:"
    printf '\t%s\n' "${failures[@]}"
fi
exit "$status"

#!/usr/bin/env bash
# The tests of the server's threads built with ThreadSanitizer (build-tsan/): the HTTP server
# and its event loops, tasks, descriptor waits and the work pools (unit tests), and the API
# tests of the per-loop database pools, start-up and stopping, a database outage, the core
# routes, and every test whose name speaks of stopping, shutting down, deadlines, time-outs,
# draining, overload or a busy pool. They run on a throwaway MariaDB with the server's own
# defaults; any report fails its test (halt_on_error; the API tests' harness also fails a
# test whose server's stderr holds one). Run after scripts/setup.sh has installed the
# packages; scripts/test.sh runs it as one of its passes. Ends with CTest's closing lines.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
root=$(pwd)
jobs=$(nproc)
export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1
source scripts/test_db.sh

# Only the targets the selection runs; line tables only (-g1) keep the reports' file and line.
cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-g1 \
    -DPAWLERT_SANITIZE=thread -DPAWLERT_WERROR=ON -DPAWLERT_TESTS=ON -DPAWLERT_FUZZ=OFF \
    -DPAWLERT_FUZZ_SEEDS=OFF >/dev/null
cmake --build build-tsan -j"$jobs" --target unit_tests api_tests

work=$(mktemp -d /tmp/pawlert-tsan.XXXXXX)
cleanup() {
    local rc=$?
    ((rc == 0)) || db_log_tail "$work/mariadb"
    "$root/scripts/mariadb.sh" stop "$work/mariadb" || true
    rm -rf "$work"
}
trap cleanup EXIT
db_port=$(free_port)
start_db "$work/mariadb" "$db_port"
use_db "$db_port"

# second_deadlock_stack: a lock-order report shows where both locks were taken.
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
selection='^(ServerTest|LoopsTest|LimitsTest|AdminListenerTest|BodyBudgetTest|Serve|TaskTest|FdWait[A-Za-z]*|WorkPoolTest|OffloadTest)\.'
selection+='|^(AsyncSqlTest|LoopPoolTest|StartupTest|DatabaseRestartTest|CoreTest|StaticFilesTest|BodyLimitTest)\.'
selection+='|[Ss]top|[Ss]hut[Dd]own|[Dd]eadline|[Tt]ime[Oo]ut|[Dd]rain|[Oo]verload|[Bb]usy'
# ThreadSanitizer maps its shadow memory at fixed addresses, which some kernels' address
# randomisation collides with ("unexpected memory mapping"): run without it where possible.
norandom=()
if setarch "$(uname -m)" -R true 2>/dev/null; then norandom=(setarch "$(uname -m)" -R); fi
"${norandom[@]}" ctest --test-dir build-tsan --output-on-failure -L '^(unit|api)$' -R "$selection" \
    -j"$jobs" --timeout 900

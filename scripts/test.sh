#!/usr/bin/env bash
# Sets everything up, runs every test through CTest, and stops what it started, also on
# failure. Two throwaway MariaDB servers on free loopback ports:
#   - one with the server's own defaults, for the whole suite on the optimised build;
#   - one whose default collation differs (utf8mb4_general_ci), for the API tests once more
#     against a server and tests built with AddressSanitizer and UndefinedBehaviorSanitizer
#     (the unit tests, but for the "timed" ones, run in that build too).
# The service must not depend on the database's defaults, and the second run shows it.
# Then each fuzz target runs once over its seed corpus (clang, ASan and UBSan).
#   SANITIZED=0 scripts/test.sh   leaves out the sanitized run (quicker, for local use)
#   FUZZ=0 scripts/test.sh        leaves out the fuzz targets
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
root=$(pwd)

# Compiler caches are shared between checkouts: paths are hashed relative to the checkout.
export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1
scripts/setup.sh

free_port() {
    python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

work=$(mktemp -d /tmp/pawlert-test.XXXXXX)
cleanup() {
    "$root/scripts/mariadb.sh" stop "$work/mariadb" || true
    "$root/scripts/mariadb.sh" stop "$work/mariadb-general" || true
    rm -rf "$work"
}
trap cleanup EXIT

use_db() {
    export PAWLERT_TEST_DB_HOST=127.0.0.1 PAWLERT_TEST_DB_PORT=$1
    export PAWLERT_TEST_DB_USER=root PAWLERT_TEST_DB_PASSWORD=
}

db_port=$(free_port)
scripts/mariadb.sh start "$work/mariadb" "$db_port"
use_db "$db_port"
status=0
ctest --test-dir build --output-on-failure -j"$(nproc)" --timeout 600 || status=$?

if [[ ${FUZZ:-1} != 0 ]]; then
    echo "== fuzz targets over their seed corpora"
    scripts/fuzz.sh smoke || status=$?
fi

if [[ ${SANITIZED:-1} != 0 ]]; then
    echo "== unit and API tests built with the sanitizers; the API tests on a database whose default collation is utf8mb4_general_ci"
    cmake -S . -B build-sanitize -G Ninja -DCMAKE_BUILD_TYPE=Debug -DPAWLERT_SANITIZE=address \
        -DPAWLERT_WERROR=ON >/dev/null
    cmake --build build-sanitize -j"$(nproc)" --target pawlert-server api_tests unit_tests
    general_port=$(free_port)
    scripts/mariadb.sh start "$work/mariadb-general" "$general_port" \
        --character-set-server=utf8mb4 --collation-server=utf8mb4_general_ci
    use_db "$general_port"
    export ASAN_OPTIONS=abort_on_error=1:detect_leaks=0 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
    # Deadlines of a fraction of a second are left out: the slower build would decide them.
    ctest --test-dir build-sanitize -L unit -LE timed --output-on-failure -j"$(nproc)" --timeout 900 || status=$?
    ctest --test-dir build-sanitize -L api --output-on-failure -j"$(nproc)" --timeout 900 || status=$?
fi
exit "$status"

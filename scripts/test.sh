#!/usr/bin/env bash
# Sets everything up, starts a throwaway MariaDB on a free loopback port, runs every
# test through CTest, and stops what it started, also on failure.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
root=$(pwd)

scripts/setup.sh

free_port() {
    python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

work=$(mktemp -d /tmp/pawlert-test.XXXXXX)
cleanup() {
    "$root/scripts/mariadb.sh" stop "$work/mariadb" || true
    rm -rf "$work"
}
trap cleanup EXIT

db_port=$(free_port)
scripts/mariadb.sh start "$work/mariadb" "$db_port"
export PAWLERT_TEST_DB_HOST=127.0.0.1 PAWLERT_TEST_DB_PORT=$db_port
export PAWLERT_TEST_DB_USER=root PAWLERT_TEST_DB_PASSWORD=

ctest --test-dir build --output-on-failure -j"$(nproc)" --timeout 600

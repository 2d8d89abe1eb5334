# Sourced by scripts/test.sh and scripts/tsan.sh: a throwaway MariaDB for the tests.

free_port() {
    python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# The test servers are thrown away afterwards, so nothing is flushed to disk at each commit.
# Character set, collation and SQL mode stay the server's own (or the ones asked for).
start_db() {
    scripts/mariadb.sh start "$@" --innodb-flush-log-at-trx-commit=0 --innodb-doublewrite=0 --sync-binlog=0
}

# Points the API tests (PAWLERT_TEST_DB_*) at the server on port $1.
use_db() {
    export PAWLERT_TEST_DB_HOST=127.0.0.1 PAWLERT_TEST_DB_PORT=$1
    export PAWLERT_TEST_DB_USER=root PAWLERT_TEST_DB_PASSWORD=
}

# After a failed pass: the end of the log of the server on datadir $1, so a crash or an
# unexpected shutdown of the test database shows in the output.
db_log_tail() {
    [[ -s $1/error.log ]] || return 0
    echo "== the end of the test database's log ($1):"
    tail -n 30 "$1/error.log"
}

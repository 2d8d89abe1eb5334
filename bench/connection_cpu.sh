#!/usr/bin/env bash
# The client's CPU time per statement of the awaitable database connection against the
# blocking one, side by side in one run (the profile SELECT by primary key, one statement
# after another on one connection each).
#
#   bench/connection_cpu.sh
#
# Builds bench/connection_cpu (Release, under $BUILD_DIR/connection_cpu), starts a private
# MariaDB, loads the schema and one user, and runs ROUNDS alternating rounds of COUNT
# statements. Settings: COUNT=20000 ROUNDS=3 BUILD_DIR=bench/build SKIP_BUILD=1 KEEP_TMP=1
set -euo pipefail

# shellcheck source=bench/lib.sh
. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

COUNT=${COUNT:-20000}
ROUNDS=${ROUNDS:-3}
require_positive COUNT ROUNDS
tool=$BUILD_DIR/connection_cpu/connection_cpu
if ((!SKIP_BUILD)); then
    note "building connection_cpu (Release) in $BUILD_DIR/connection_cpu"
    cmake -S "$bench/connection_cpu" -B "$BUILD_DIR/connection_cpu" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
    cmake --build "$BUILD_DIR/connection_cpu" -j2 --target connection_cpu >"$BUILD_DIR/connection_cpu-build.log" 2>&1 ||
        { tail -n 30 "$BUILD_DIR/connection_cpu-build.log" >&2; die "building connection_cpu failed"; }
fi
[[ -x $tool ]] || die "no executable $tool (run without SKIP_BUILD)"

make_tmp pawlert-connection-cpu
start_database
sql -e "INSERT INTO users (username, password_hash, full_name, email, phone, role)
        VALUES ('bench', 'x', 'Bench User', 'bench@example.com', '0800000000', 'user')"
id=$(sql -e "SELECT user_id FROM users WHERE username = 'bench'")
timeout 600 "$tool" --port "$db_port" --db pawlert --id "$id" --count "$COUNT" --rounds "$ROUNDS"

#!/usr/bin/env bash
# Figures for the administrators' read routes on a large database (bench/seed_admin.sql:
# 100,000 emergency reports, 20,000 deceased reports, 5,000 volunteers, 200,000
# notifications and what goes with them). For each route of ROUTES:
#
#  1. statements per request: the statements one request runs, read from the database's
#     general log (every Execute the service sends, the administrator gate's role lookup
#     included);
#  2. time per request, one at a time: wrk with one connection against the service, and
#     db_select with one connection running the same statements (as logged, with their
#     values) — the database's own time for them;
#  3. requests/s under load: the same two with CONNECTIONS connections, in alternating
#     pairs (bench/lib.sh).
#
# The routes are measured one after another on the same seeded database (with COMPARE_BIN,
# each route with both builds before the next route). Everything runs on
# 127.0.0.1 and every load run is bounded by `timeout`; the temp dir, the private MariaDB
# and the service are removed on exit, also on errors and Ctrl-C.
#
#   bench/admin.sh
#   ROUTES="/api/admin/dashboard-overview" DURATION=5 PAIRS=1 bench/admin.sh
#   SERVER_BIN=/path/to/pawlert-server SKIP_BUILD=1 bench/admin.sh    # another build of the server
#   COMPARE_BIN=/path/to/other/pawlert-server bench/admin.sh            # two builds, route by route
#   KEEP_TMP=1 bench/admin.sh                                           # keeps the logged statements
set -euo pipefail

# shellcheck source=bench/lib.sh
. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

DURATION=${DURATION:-20}
PAIRS=${PAIRS:-2}
WARMUP=${WARMUP:-10}
CONNECTIONS=${CONNECTIONS:-2}
WRK_THREADS=${WRK_THREADS:-2}
ROUTES=${ROUTES:-"/api/admin/dashboard-overview /api/admin/dashboard-stats /api/admin/sos-cases /api/admin/sos-cases?status=pending"}

require_positive DURATION PAIRS WARMUP CONNECTIONS WRK_THREADS
((DURATION <= 120)) || die "DURATION is limited to 120 seconds"
((PAIRS <= 10)) || die "PAIRS is limited to 10"
for r in $ROUTES; do [[ $r =~ ^/api/admin/[a-z/-]+(\?[A-Za-z0-9_=\&-]*)?$ ]] || die "bad route \"$r\""; done

require_tools
build_binaries
make_tmp pawlert-admin
start_database
prepare_service
note "starting the service on 127.0.0.1:$svc_port (it creates its tables)"
start_service

note "creating the administrator"
echo bench-admin-password |
    env DB_ADDR="127.0.0.1:$db_port" DB_NAME=pawlert DB_USER=root DB_PASSWORD= \
        "$server_bin" create-admin --username bench_admin --email bench_admin@example.test >/dev/null ||
    die "create-admin failed"
reply=$(curl -sS --max-time 30 -H 'Content-Type: application/json' -X POST "$base/api/login" \
    -d '{"username":"bench_admin","password":"bench-admin-password"}')
token=$(sed -n 's/.*"token":"\([0-9a-f]\{64\}\)".*/\1/p' <<<"$reply")
[[ -n $token ]] || die "login of the administrator failed: $reply"

note "seeding (bench/seed_admin.sql)"
seed_start=$SECONDS
sql <"$bench/seed_admin.sql" >/dev/null
note "seeded in $((SECONDS - seed_start)) s: $(sql -e "SELECT CONCAT((SELECT COUNT(*) FROM users), ' users, ', (SELECT COUNT(*) FROM volunteers), ' volunteers, ', (SELECT COUNT(*) FROM emergency_reports), ' emergency reports, ', (SELECT COUNT(*) FROM deceased_reports), ' deceased reports, ', (SELECT COUNT(*) FROM case_tracking), ' tracking entries, ', (SELECT COUNT(*) FROM notifications), ' notifications')")"

# logged_statements PATH FILE: runs one request and writes the statements it executed,
# one a line, to FILE. The service is restarted first: the log shows a statement's values
# only when the statement was prepared while the log was on.
logged_statements() {
    local path=$1 file=$2 log=$tmp/general.log code
    rm -f "$log"
    stop_service
    start_service
    sql -e "SET GLOBAL general_log_file = '$log'; SET GLOBAL general_log = 1"
    code=$(curl -sS -o "$tmp/reply.json" -w '%{http_code}' --max-time 60 -H "Authorization: Bearer $token" "$base$path")
    sql -e "SET GLOBAL general_log = 0"
    [[ $code == 200 ]] || die "GET $path answered $code: $(head -c 300 "$tmp/reply.json")"
    # Lines look like "<time>\t    12 Execute\tSELECT ..." or "\t\t    12 Execute\tSELECT ...".
    awk -F'\t' '{ for (i = 1; i < NF; i++) if ($i ~ /^ *[0-9]+ Execute$/) { s = $(i + 1); for (j = i + 2; j <= NF; j++) s = s "\t" $j; print s; break } }' \
        "$log" >"$file"
    [[ -s $file ]] || die "no statements logged for $path"
    ! grep -q '?' "$file" || die "a logged statement of $path lacks its values: $(grep -m1 '?' "$file")"
}

route_service() { wrk_measure "$1" "$CONNECTIONS" "$base$route_path" "$bench/admin.lua" "$token"; }
route_database() { select_measure "$1" "${route_stmts[@]}"; }

# The builds to measure: the one under test, then COMPARE_BIN when given, route by route.
builds=("$server_bin")
[[ -n ${COMPARE_BIN:-} ]] && builds+=("$COMPARE_BIN")
for b in "${builds[@]}"; do [[ -x $b ]] || die "no executable $b"; done

echo "machine: $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg); wrk -t$WRK_THREADS -c$CONNECTIONS -d${DURATION}s vs db_select --threads $CONNECTIONS --duration $DURATION"
summary=()
n=0
for route_path in $ROUTES; do
    for server_bin in "${builds[@]}"; do
        n=$((n + 1))
        stmt_file=$tmp/statements.$n.sql
        logged_statements "$route_path" "$stmt_file"
        route_stmts=()
        while IFS= read -r s; do route_stmts+=(--stmt "-:$s"); done <"$stmt_file"
        count=$(wc -l <"$stmt_file")
        bytes=$(wc -c <"$tmp/reply.json")
        label="$route_path [$server_bin]"
        note "$label: $count statements, reply $bytes bytes"

        # One request at a time.
        saved_connections=$CONNECTIONS saved_threads=$WRK_THREADS
        CONNECTIONS=1 WRK_THREADS=1
        route_service "$WARMUP" >/dev/null
        svc1=$(route_service "$DURATION")
        db1=$(route_database "$DURATION")
        CONNECTIONS=$saved_connections WRK_THREADS=$saved_threads
        ms_svc=$(awk -v r="$(field rps "$svc1")" 'BEGIN { printf "%.1f", 1000 / r }')
        ms_db=$(awk -v r="$(field rps "$db1")" 'BEGIN { printf "%.1f", 1000 / r }')
        line="$label: $count statements/request; one at a time: service $ms_svc ms/request, database $ms_db ms for the same statements"
        echo "$line"

        run_pairs "  c$CONNECTIONS pair %d" 1 route_service route_database
        line+="; $(pairs_summary "c$CONNECTIONS")"
        summary+=("$line")
    done
done

echo
echo "summary"
printf '  %s\n' "${summary[@]}"

#!/usr/bin/env bash
# Figures for the administrators' oversight routes on a seeded installation
# (bench/seed_admin_oversight.sql: 20,000 users, 5,000 volunteers, 100,000 emergency and
# 20,000 deceased reports, 200,000 notifications):
#
#   users        GET /api/admin/users                (the 500 newest accounts)
#   users_role   GET /api/admin/users?role=volunteer
#   history      GET /api/admin/users/history?user_id=N   (reporters round-robin)
#   reports      GET /api/admin/reports
#   performance  GET /api/admin/performance           (all 5,000 volunteers)
#
# For each route:
#  1. statements per request: the growth of the database's Com_stmt_execute over
#     SEQUENTIAL requests sent one after another, divided by their number (the
#     administrator gate's role lookup included);
#  2. time per request: the mean, smallest and largest time of those sequential requests
#     (one client, nothing else running);
#  3. PAIRS alternating runs of wrk on the route (CONNECTIONS connections) and of db_select
#     running the same statements (read from the handlers' source, the gate's role lookup
#     first) on as many connections.
#
# Everything runs on 127.0.0.1 and every load run is bounded by `timeout`. The temp dir,
# the private MariaDB and the service are removed on exit, also on errors and Ctrl-C.
#
#   bench/admin_oversight.sh
#   ROUTES="reports" DURATION=5 PAIRS=1 bench/admin_oversight.sh
#   SERVER_BIN=/path/to/pawlert-server SKIP_BUILD=1 bench/admin_oversight.sh
set -euo pipefail

# shellcheck source=bench/lib.sh
. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

DURATION=${DURATION:-10}
PAIRS=${PAIRS:-2}
WARMUP=${WARMUP:-2}
CONNECTIONS=${CONNECTIONS:-8}
# The report page takes long: fewer connections and a longer warm-up there.
REPORTS_CONNECTIONS=${REPORTS_CONNECTIONS:-2}
REPORTS_WARMUP=${REPORTS_WARMUP:-10}
WRK_THREADS=${WRK_THREADS:-2}
SEQUENTIAL=${SEQUENTIAL:-20}
ROUTES=${ROUTES:-"users users_role history reports performance"}
unset REQUEST_THREADS DB_POOL_SIZE
SERVICE_STDOUT="file"

require_positive DURATION PAIRS WARMUP CONNECTIONS REPORTS_CONNECTIONS REPORTS_WARMUP WRK_THREADS SEQUENTIAL
((DURATION <= 120)) || die "DURATION is limited to 120 seconds"
((PAIRS <= 10)) || die "PAIRS is limited to 10"
((SEQUENTIAL <= 1000)) || die "SEQUENTIAL is limited to 1000"
for r in $ROUTES; do
    [[ $r =~ ^(users|users_role|history|reports|performance)$ ]] || die "unknown route \"$r\" in ROUTES"
done
require_tools
build_binaries

make_tmp pawlert-admin-bench
wrk_request_timeout=30
start_database
prepare_service
note "starting the service on 127.0.0.1:$svc_port (it creates its own tables)"
start_service

note "seeding (bench/seed_admin_oversight.sql)"
seed_start=$SECONDS
sql <"$bench/seed_admin_oversight.sql" >/dev/null
note "seeded in $((SECONDS - seed_start)) s: $(sql -e "SELECT CONCAT((SELECT COUNT(*) FROM users), ' users, ',
    (SELECT COUNT(*) FROM volunteers), ' volunteers, ', (SELECT COUNT(*) FROM emergency_reports), ' emergency and ',
    (SELECT COUNT(*) FROM deceased_reports), ' deceased reports, ', (SELECT COUNT(*) FROM case_assignments),
    ' assignments, ', (SELECT COUNT(*) FROM volunteer_reviews), ' reviews, ', (SELECT COUNT(*) FROM notifications),
    ' notifications')")"

token=$(printf %s bench-admin-token | sha256sum | cut -d' ' -f1)
admin_id=$(sql -e "SELECT user_id FROM users WHERE username = 'bench_adm_20000'")
[[ -n $admin_id ]] || die "the seed made no administrator"
# Reporters with at least one listed report, for the history route.
reporters_file=$tmp/reporters.txt
sql -e "SELECT user_id FROM emergency_reports WHERE case_code IS NOT NULL GROUP BY user_id ORDER BY user_id" >"$reporters_file"
(($(wc -l <"$reporters_file") >= 1000)) || die "expected at least 1,000 reporters"

# source_sql FILE NAME: the text of the string constant NAME in a source file (the
# concatenated literals from "NAME =" to the closing semicolon).
source_sql() {
    local text
    text=$(awk -v name="$2" '
        !on && index($0, name " =") { on = 1 }
        on {
            line = $0
            while (match(line, /"([^"\\]|\\.)*"/)) { s = s substr(line, RSTART + 1, RLENGTH - 2); line = substr(line, RSTART + RLENGTH) }
            if ($0 ~ /;[ \t]*$/) { print s; found = 1; exit }
        }
        END { if (!found) exit 1 }' "$root/$1") || die "no constant $2 in $1"
    [[ $text == SELECT* ]] || die "constant $2 in $1 is not a SELECT: $text"
    echo "$text"
}
gate_sql=$(grep -o '"SELECT COALESCE(role, '"'"'user'"'"') FROM users WHERE user_id = ?"' "$root/src/store/identity.cpp" | tr -d '"')
[[ -n $gate_sql ]] || die "could not read the role lookup of the administrator gate"

# ---- the routes -----------------------------------------------------------------------
# route_setup NAME: sets path (a path, or a prefix completed by the ids of ids_file),
# ids_file, params_file and stmts (db_select --stmt values, the gate's first).
route_setup() {
    ids_file=""
    stmts=("1:$gate_sql")
    params_file=$tmp/params.$1.txt
    case $1 in
    users)
        path=/api/admin/users
        echo "$admin_id" >"$params_file"
        stmts+=("-:$(source_sql src/handlers/admin_users.cpp kSelectUsers)")
        ;;
    users_role)
        path='/api/admin/users?role=volunteer'
        echo "$admin_id volunteer" >"$params_file"
        stmts+=("2:$(source_sql src/handlers/admin_users.cpp kSelectUsersByRole)")
        ;;
    history)
        path='/api/admin/users/history?user_id='
        ids_file=$reporters_file
        awk -v a="$admin_id" '{ print a, $1 }' "$reporters_file" >"$params_file"
        stmts+=("2:$(source_sql src/handlers/admin_users.cpp kSelectUserReports)")
        ;;
    reports)
        path=/api/admin/reports
        echo "$admin_id" >"$params_file"
        local name
        for name in $(grep -o 'store.execute(k[A-Za-z]*' "$root/src/handlers/admin_reports.cpp" | sed 's/.*(//'); do
            stmts+=("-:$(source_sql src/handlers/admin_reports.cpp "$name")")
        done
        ;;
    performance)
        path=/api/admin/performance
        echo "$admin_id" >"$params_file"
        local name
        for name in $(grep -o 'execute(k[A-Za-z]*' "$root/src/handlers/admin_performance.cpp" | sed 's/.*(//'); do
            stmts+=("-:$(source_sql src/handlers/admin_performance.cpp "$name")")
        done
        ;;
    esac
}

stmt_executes() { sql -e "SHOW GLOBAL STATUS LIKE 'Com_stmt_execute'" | cut -f2; }

# sequential NAME: SEQUENTIAL requests one after another; prints statements per request
# and the mean, smallest and largest time per request. One request before them fills the
# service's token cache, so that the count is that of a request with a known token.
sequential() {
    local before after i url times=$tmp/times.$1.txt out code
    : >"$times"
    curl -sS --max-time 60 -o /dev/null -H "Authorization: Bearer $token" "$base$path${ids_file:+1}" ||
        die "$1: curl failed"
    before=$(stmt_executes)
    for ((i = 1; i <= SEQUENTIAL; i++)); do
        url=$base$path
        [[ -n $ids_file ]] && url+=$(sed -n "$(((i * 37) % $(wc -l <"$ids_file") + 1))p" "$ids_file")
        out=$(curl -sS --max-time 60 -o "$tmp/reply.$1.json" -w '%{http_code} %{time_total}' \
            -H "Authorization: Bearer $token" "$url") || die "$1: curl failed"
        code=${out%% *}
        [[ $code == 200 ]] || die "$1: $url answered $code: $(head -c 300 "$tmp/reply.$1.json")"
        echo "${out#* }" >>"$times"
    done
    after=$(stmt_executes)
    awk -v n="$SEQUENTIAL" -v d="$((after - before))" -v name="$1" -v bytes="$(wc -c <"$tmp/reply.$1.json")" '
        { t = $1 * 1000; s += t; if (NR == 1 || t < lo) lo = t; if (t > hi) hi = t }
        END { printf "%s: %.2f statements per request; time per request (one client, %d in sequence) mean %.2f ms, min %.2f ms, max %.2f ms; reply %d bytes\n", name, d / n, n, s / n, lo, hi, bytes }' "$times"
}

route_service() {
    if [[ -n $ids_file ]]; then
        wrk_measure "$1" "$CONNECTIONS" "$base/" "$bench/admin_oversight.lua" "$token" "$path" "$ids_file"
    else
        wrk_measure "$1" "$CONNECTIONS" "$base/" "$bench/admin_oversight.lua" "$token" "$path"
    fi
}
route_database() {
    local args=() s
    for s in "${stmts[@]}"; do args+=(--stmt "$s"); done
    select_measure "$1" --params-file "$params_file" "${args[@]}"
}

echo "machine: $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg); wrk -t$WRK_THREADS -c$CONNECTIONS -d${DURATION}s vs db_select --threads $CONNECTIONS --duration $DURATION (reports: $REPORTS_CONNECTIONS connections, ${REPORTS_WARMUP}s warm-up)"
summary=()
all_connections=$CONNECTIONS all_warmup=$WARMUP
for route in $ROUTES; do
    route_setup "$route"
    CONNECTIONS=$all_connections WARMUP=$all_warmup
    [[ $route == reports ]] && CONNECTIONS=$REPORTS_CONNECTIONS WARMUP=$REPORTS_WARMUP
    note "$route: $SEQUENTIAL sequential requests, then $PAIRS pairs on $CONNECTIONS connections"
    line=$(sequential "$route")
    echo "$line"
    summary+=("$line")
    echo "        database side: ${#stmts[@]} statements a request (the gate's role lookup and the route's)"
    run_pairs "$route pair %d" 1 route_service route_database
    line=$(awk -v s="$pairs_svc_sum" -v d="$pairs_db_sum" -v n="$PAIRS" -v c="$CONNECTIONS" -v l="$route" -v r="$pairs_ratios" \
        'BEGIN { printf "%s: %d connections: service %.2f req/s, database %.2f req/s, service/database %.3f (per pair: %s)", l, c, s / n, d / n, s / d, r }')
    echo "$line"
    summary+=("$line")
done

echo
echo "summary (load average now $(cut -d' ' -f1-3 /proc/loadavg)):"
printf '  %s\n' "${summary[@]}"

#!/usr/bin/env bash
# The case-reporting routes against the database's own rate for their statements.
#
#   bench/cases.sh
#
# Builds pawlert-server and db_select (Release, under bench/build/), starts a private
# MariaDB on a free loopback port in a temp dir, loads the schema, starts the service,
# registers and logs in one user and files one report through the API (which creates the
# tables the service makes on first use), then seeds with bench/seed_cases.sql: 1,000
# users with tokens, 20 approved volunteers, 10,000 assigned emergency reports with 2-4
# timeline entries each and 100,000 notifications. Then, each a series of pairs:
#   1. GET /api/tracking     (wrk, reports round-robin)  vs  db_select running the route's
#      four statements per request (current entry, timeline, assigned volunteer id,
#      volunteer join) with the same parameters
#   2. GET /api/notifications (wrk, users round-robin with their tokens)  vs  db_select
#      on the notifications SELECT
#   3. POST /api/report/emergency with a $PHOTO_KIB KiB photo, at each of
#      $POST_CONNECTIONS_LIST connections  vs  db_select running the report INSERT alone,
#      and db_select running all the intake's statements in order
# and prints rates, p99, ratios, CPU per request, and the service's peak memory (VmHWM)
# after each part. Everything it started is stopped on exit.
#
# Settings (environment):
#   REQUEST_THREADS, DB_POOL_SIZE  passed to the service when set (else its defaults)
#   CONNECTIONS=64 WRK_THREADS=2 DURATION=10 PAIRS=2 WARMUP=2
#   POST_CONNECTIONS_LIST="8 64"   POST_DURATION=10  PHOTO_KIB=200  POST_USERS=50
#   PARTS="tracking notifications report"
#   SERVICE_STDOUT=file|null  BUILD_DIR=bench/build  SKIP_BUILD=1  KEEP_TMP=1
#   SERVER_BIN=PATH                use this pawlert-server instead of building one
set -euo pipefail

bench=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$bench/.." && pwd)

CONNECTIONS=${CONNECTIONS:-64}
WRK_THREADS=${WRK_THREADS:-2}
DURATION=${DURATION:-10}
PAIRS=${PAIRS:-2}
WARMUP=${WARMUP:-2}
POST_CONNECTIONS_LIST=${POST_CONNECTIONS_LIST:-"8 64"}
POST_DURATION=${POST_DURATION:-10}
PHOTO_KIB=${PHOTO_KIB:-200}
POST_USERS=${POST_USERS:-50}
PARTS=${PARTS:-"tracking notifications report"}
SERVICE_STDOUT=${SERVICE_STDOUT:-file}
BUILD_DIR=${BUILD_DIR:-$bench/build}
SKIP_BUILD=${SKIP_BUILD:-0}
KEEP_TMP=${KEEP_TMP:-0}

die() { echo "cases.sh: $*" >&2; exit 1; }
note() { echo "== $*" >&2; }

for v in CONNECTIONS WRK_THREADS DURATION PAIRS WARMUP POST_DURATION PHOTO_KIB POST_USERS; do
    [[ ${!v} =~ ^[0-9]+$ ]] && ((${!v} > 0)) || die "$v must be a positive integer"
done
((DURATION <= 120 && POST_DURATION <= 120)) || die "durations are limited to 120 seconds"
((PAIRS <= 10)) || die "PAIRS is limited to 10"
((PHOTO_KIB <= 4096)) || die "PHOTO_KIB is limited to 4096 (the form limit is 5 MiB)"
for c in $POST_CONNECTIONS_LIST; do [[ $c =~ ^[1-9][0-9]*$ ]] || die "bad POST_CONNECTIONS_LIST value \"$c\""; done

# ---- tools ----------------------------------------------------------------------------
command -v wrk >/dev/null || die "wrk is missing (apt-get install wrk)"
for tool in curl mariadbd mariadb cmake ninja awk ss; do
    command -v "$tool" >/dev/null || die "$tool is missing (scripts/setup.sh installs the project's packages)"
done

# ---- build ----------------------------------------------------------------------------
server_bin=${SERVER_BIN:-$BUILD_DIR/server/pawlert-server}
select_bin=$BUILD_DIR/tools/db_select
if ((!SKIP_BUILD)); then
    if [[ -z ${SERVER_BIN:-} ]]; then
        note "building pawlert-server (Release) in $BUILD_DIR/server"
        cmake -S "$root" -B "$BUILD_DIR/server" -G Ninja -DCMAKE_BUILD_TYPE=Release -DPAWLERT_TESTS=OFF >/dev/null
        cmake --build "$BUILD_DIR/server" -j2 --target pawlert-server >"$BUILD_DIR/server-build.log" 2>&1 ||
            { tail -n 30 "$BUILD_DIR/server-build.log" >&2; die "building pawlert-server failed"; }
    fi
    note "building db_select (Release) in $BUILD_DIR/tools"
    cmake -S "$bench" -B "$BUILD_DIR/tools" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
    cmake --build "$BUILD_DIR/tools" -j2 >"$BUILD_DIR/tools-build.log" 2>&1 ||
        { tail -n 30 "$BUILD_DIR/tools-build.log" >&2; die "building db_select failed"; }
fi
[[ -x $server_bin ]] || die "no executable $server_bin"
[[ -x $select_bin ]] || die "no executable $select_bin (run without SKIP_BUILD)"

# ---- temp dir and cleanup -------------------------------------------------------------
tmp=$(mktemp -d /tmp/pawlert-cases.XXXXXX)
datadir=$tmp/mariadb
service_pid=
stop_service() {
    [[ -n $service_pid ]] || return 0
    kill -TERM "$service_pid" 2>/dev/null || true
    local i
    for ((i = 0; i < 50; i++)); do
        kill -0 "$service_pid" 2>/dev/null || break
        sleep 0.1
    done
    kill -KILL "$service_pid" 2>/dev/null || true
    wait "$service_pid" 2>/dev/null || true
    service_pid=
}
cleanup() {
    local rc=$?
    set +e
    stop_service
    "$root/scripts/mariadb.sh" stop "$datadir" 2>/dev/null
    if ((KEEP_TMP)); then echo "cases.sh: kept $tmp" >&2; else rm -rf "$tmp"; fi
    exit "$rc"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

free_port() {
    local p i
    for ((i = 0; i < 200; i++)); do
        p=$((20000 + RANDOM % 40000))
        [[ " $* " == *" $p "* ]] && continue
        [[ -z $(ss -Htln "sport = :$p" 2>/dev/null) ]] && { echo "$p"; return 0; }
    done
    die "no free port found"
}

ticks_per_sec=$(getconf CLK_TCK)
proc_ticks() {
    local stat
    stat=$(<"/proc/$1/stat") || { echo 0; return; }
    stat=${stat##*) }
    awk '{ print $12 + $13 }' <<<"$stat"
}
children_cpu_into() {
    local file=$tmp/times.$BASHPID line
    times >"$file"
    line=$(tail -n 1 "$file")
    printf -v "$1" '%s' "$(awk '{ t = 0; for (i = 1; i <= 2; i++) { split($i, a, /[ms]/); t += a[1] * 60 + a[2] } printf "%.3f", t }' <<<"$line")"
}
# The service's peak resident memory so far and its current one.
service_memory() {
    awk '/^VmHWM/ { h = $2 } /^VmRSS/ { r = $2 } END { printf "VmHWM %.1f MiB, VmRSS %.1f MiB", h / 1024, r / 1024 }' \
        "/proc/$service_pid/status"
}

# ---- database -------------------------------------------------------------------------
db_port=$(free_port)
note "starting MariaDB on 127.0.0.1:$db_port ($datadir)"
"$root/scripts/mariadb.sh" start "$datadir" "$db_port"
"$root/scripts/mariadb.sh" load "$db_port" pawlert
mariadbd_pid=$(<"$datadir/mariadbd.pid")
sql() { mariadb --no-defaults -h127.0.0.1 -P"$db_port" -uroot --batch --skip-column-names pawlert "$@"; }

# ---- service --------------------------------------------------------------------------
svc_port=$(free_port "$db_port")
svc_dir=$tmp/service
mkdir -p "$svc_dir"
base=http://127.0.0.1:$svc_port
start_service() {
    local out=/dev/null
    [[ $SERVICE_STDOUT == file ]] && out=$svc_dir/stdout.log
    local env_args=(-u REQUEST_THREADS -u DB_POOL_SIZE
        PORT="$svc_port" DB_ADDR="127.0.0.1:$db_port" DB_NAME=pawlert DB_USER=root DB_PASSWORD=)
    [[ -n ${REQUEST_THREADS:-} ]] && env_args+=(REQUEST_THREADS="$REQUEST_THREADS")
    [[ -n ${DB_POOL_SIZE:-} ]] && env_args+=(DB_POOL_SIZE="$DB_POOL_SIZE")
    (cd "$svc_dir" && exec env "${env_args[@]}" "$server_bin" >>"$out" 2>>"$svc_dir/stderr.log" </dev/null) &
    service_pid=$!
    local deadline=$((SECONDS + 30)) code
    until code=$(curl -s -o /dev/null -w '%{http_code}' --max-time 2 "$base/api/no-such-route") && [[ $code != 000 ]]; do
        if ! kill -0 "$service_pid" 2>/dev/null || ((SECONDS >= deadline)); then
            tail -n 20 "$svc_dir/stderr.log" >&2
            die "the service did not start on port $svc_port"
        fi
        sleep 0.2
    done
}
note "starting the service on 127.0.0.1:$svc_port"
start_service

# ---- first user and report through the API, then the seed -----------------------------
note "registering one user and filing one report through the API"
reply=$(curl -sS --max-time 30 -H 'Content-Type: application/json' -X POST "$base/api/register" \
    -d '{"username":"bench_reporter","full_name":"Bench Reporter","email":"bench_reporter@example.test","phone":"0810000000","password":"bench-password-0"}')
[[ $reply == *'"success":true'* ]] || die "register: $reply"
reply=$(curl -sS --max-time 30 -H 'Content-Type: application/json' -X POST "$base/api/login" \
    -d '{"username":"bench_reporter","password":"bench-password-0"}')
token0=$(sed -n 's/.*"token":"\([0-9a-f]\{64\}\)".*/\1/p' <<<"$reply")
id0=$(sed -n 's/.*"user_id":\([0-9][0-9]*\).*/\1/p' <<<"$reply")
[[ -n $token0 && -n $id0 ]] || die "login: $reply"
head -c 2048 /dev/urandom >"$tmp/photo.jpg"
reply=$(curl -sS --max-time 30 -H "Authorization: Bearer $token0" -F "user_id=$id0" -F animal_type=dog \
    -F injury_type=hit -F location_lat=13.75 -F location_lng=100.5 -F province=Bangkok \
    -F "image=@$tmp/photo.jpg;type=image/jpeg" "$base/api/report/emergency")
[[ $reply == *'"success":true'* ]] || die "the first report failed: $reply"

note "seeding (bench/seed_cases.sql)"
seed_start=$SECONDS
sql <"$bench/seed_cases.sql" >/dev/null
note "seeded in $((SECONDS - seed_start)) s: $(sql -e "SELECT CONCAT((SELECT COUNT(*) FROM users), ' users, ', (SELECT COUNT(*) FROM volunteers WHERE is_approved = 1), ' approved volunteers, ', (SELECT COUNT(*) FROM emergency_reports), ' reports, ', (SELECT COUNT(*) FROM case_tracking), ' tracking entries, ', (SELECT COUNT(*) FROM notifications), ' notifications')")"

reports_file=$tmp/reports.txt   # report_id report_type volunteer_id
users_file=$tmp/users.txt       # user_id token
sql -e "SELECT report_id, 'emergency', assigned_volunteer_id FROM emergency_reports WHERE assigned_volunteer_id IS NOT NULL ORDER BY report_id" >"$reports_file"
sql -e "SELECT user_id, SHA2(CONCAT('bench-token-', user_id), 256) FROM users WHERE username LIKE 'bench\\_case\\_%' ORDER BY user_id" >"$users_file"
(($(wc -l <"$reports_file") >= 10000)) || die "expected 10,000 seeded reports"
(($(wc -l <"$users_file") >= 1000)) || die "expected 1,000 seeded users"

# Checks by hand before measuring.
read -r rid _ <"$reports_file"
reply=$(curl -sS --max-time 10 -w '\n%{http_code}' "$base/api/tracking?report_id=$rid&type=emergency")
[[ ${reply##*$'\n'} == 200 && $reply == *'"history":[{'* && $reply == *'"volunteer_id":'[1-9]* ]] ||
    die "GET /api/tracking does not answer as expected: $reply"
read -r uid utok <"$users_file"
reply=$(curl -sS --max-time 10 -H "Authorization: Bearer $utok" -w '\n%{http_code}' "$base/api/notifications?user_id=$uid")
[[ ${reply##*$'\n'} == 200 && $reply == '[{'* ]] || die "GET /api/notifications does not answer as expected: ${reply:0:300}"
(($(grep -o '"notification_id"' <<<"$reply" | wc -l) == 50)) || die "GET /api/notifications did not list 50"

# ---- load runs ------------------------------------------------------------------------
# run_wrk PATH SECONDS LUA CONNS [LUA ARGS...]
run_wrk() {
    local path=$1 secs=$2 lua=$3 conns=$4 out c0 d0 s0 c1 d1 s1
    shift 4
    children_cpu_into c0; d0=$(proc_ticks "$mariadbd_pid"); s0=$(proc_ticks "$service_pid")
    out=$(timeout $((secs + 60)) wrk -t"$WRK_THREADS" -c"$conns" -d"${secs}s" --latency --timeout 10s \
        -s "$lua" "$base$path" -- "$@") || die "wrk failed: $out"
    children_cpu_into c1; d1=$(proc_ticks "$mariadbd_pid"); s1=$(proc_ticks "$service_pid")
    echo "$out" >>"$tmp/wrk.log"
    awk -v c0="$c0" -v c1="$c1" -v d0="$d0" -v d1="$d1" -v s0="$s0" -v s1="$s1" -v hz="$ticks_per_sec" '
        function ms(v) {
            if (v ~ /us$/) return substr(v, 1, length(v) - 2) / 1000
            if (v ~ /ms$/) return substr(v, 1, length(v) - 2) + 0
            if (v ~ /s$/) return substr(v, 1, length(v) - 1) * 1000
            return v + 0
        }
        /^Requests\/sec:/ { rps = $2 }
        /^ +99%/ { p99 = ms($2) }
        / requests in / { n = $1 }
        /Non-2xx or 3xx responses:/ { bad = $NF }
        /Socket errors:/ { sub(/.*Socket errors: /, ""); gsub(/,? /, "_"); sockerr = $0 }
        END {
            if (n == 0) n = 1
            printf "rps=%.1f p99_ms=%.2f requests=%d non2xx=%d sockerr=%s cpu_db_us=%.1f cpu_svc_us=%.1f cpu_client_us=%.1f\n",
                rps, p99, n, bad + 0, (sockerr == "" ? "none" : sockerr),
                (d1 - d0) / hz * 1e6 / n, (s1 - s0) / hz * 1e6 / n, (c1 - c0) * 1e6 / n
        }' <<<"$out"
}

# run_select SECONDS PARAMS_FILE STMT... : db_select with --stmt statements.
run_select() {
    local secs=$1 params=$2 out c0 d0 c1 d1 args=()
    shift 2
    local s
    for s in "$@"; do args+=(--stmt "$s"); done
    children_cpu_into c0; d0=$(proc_ticks "$mariadbd_pid")
    out=$(timeout $((secs + 60)) "$select_bin" --port "$db_port" --db pawlert --user root \
        --threads "$CONNECTIONS" --duration "$secs" --params-file "$params" "${args[@]}") || die "db_select failed: $out"
    children_cpu_into c1; d1=$(proc_ticks "$mariadbd_pid")
    echo "$out" >>"$tmp/select.log"
    awk -v c0="$c0" -v c1="$c1" -v d0="$d0" -v d1="$d1" -v hz="$ticks_per_sec" '
        /^RESULT/ {
            for (i = 2; i <= NF; i++) { split($i, kv, "="); r[kv[1]] = kv[2] }
            n = r["requests"] > 0 ? r["requests"] : 1
            printf "rps=%s p99_ms=%s requests=%d cpu_db_us=%.1f cpu_client_us=%.1f\n",
                r["requests_per_sec"], r["p99_ms"], r["requests"], (d1 - d0) / hz * 1e6 / n, (c1 - c0) * 1e6 / n
        }' <<<"$out"
}

field() { sed -n "s/.*\\b$1=\\([^ ]*\\).*/\\1/p" <<<"$2"; }
summary=()

# series NAME PATH LUA LUA_ARG PARAMS_FILE STMT...: warm-up, then the alternating pairs.
series() {
    local name=$1 path=$2 lua=$3 luaarg=$4 params=$5 i svc db ratio ratios=() svc_sum=0 db_sum=0 bad
    shift 5
    note "$name: $PAIRS pairs of ${DURATION}s, $CONNECTIONS connections"
    run_wrk "$path" "$WARMUP" "$lua" "$CONNECTIONS" "$luaarg" >/dev/null
    run_select "$WARMUP" "$params" "$@" >/dev/null
    for ((i = 1; i <= PAIRS; i++)); do
        svc=$(run_wrk "$path" "$DURATION" "$lua" "$CONNECTIONS" "$luaarg")
        bad=$(field non2xx "$svc")
        ((bad == 0)) || die "the service answered $bad requests with a non-2xx status (see $svc_dir/stderr.log)"
        db=$(run_select "$DURATION" "$params" "$@")
        ratio=$(awk -v a="$(field rps "$svc")" -v b="$(field rps "$db")" 'BEGIN { printf "%.3f", a / b }')
        ratios+=("$ratio")
        svc_sum=$(awk -v s="$svc_sum" -v a="$(field rps "$svc")" 'BEGIN { print s + a }')
        db_sum=$(awk -v s="$db_sum" -v a="$(field rps "$db")" 'BEGIN { print s + a }')
        printf '%s pair %d  service %9s req/s  p99 %7s ms  | database %9s req/s  p99 %7s ms  | ratio %s\n' \
            "$name" "$i" "$(field rps "$svc")" "$(field p99_ms "$svc")" "$(field rps "$db")" "$(field p99_ms "$db")" "$ratio"
        printf '        CPU us/request  service run: mariadbd %s, pawlert-server %s, wrk %s | database run: mariadbd %s, db_select %s\n' \
            "$(field cpu_db_us "$svc")" "$(field cpu_svc_us "$svc")" "$(field cpu_client_us "$svc")" \
            "$(field cpu_db_us "$db")" "$(field cpu_client_us "$db")"
        [[ $(field sockerr "$svc") == none ]] || echo "        wrk socket errors: $(field sockerr "$svc")"
    done
    local line
    line=$(awk -v s="$svc_sum" -v d="$db_sum" -v n="$PAIRS" -v l="$name" -v r="${ratios[*]}" \
        'BEGIN { printf "%s: service %.0f req/s, database %.0f req/s, service/database %.3f (per pair: %s)", l, s / n, d / n, s / d, r }')
    line="$line; service after it: $(service_memory)"
    echo "$line"
    summary+=("$line")
}

# The statements, as the handlers run them.
sel_current="1,2:SELECT status, status_description, created_at, created_by FROM case_tracking WHERE report_id = ? AND report_type = ? AND is_current = TRUE ORDER BY tracking_id DESC LIMIT 1"
sel_timeline="1,2:SELECT status, status_description, created_at, created_by FROM case_tracking WHERE report_id = ? AND report_type = ? ORDER BY status_order ASC, tracking_id ASC"
sel_assigned="1:SELECT assigned_volunteer_id FROM emergency_reports WHERE report_id = ?"
sel_volunteer="3:SELECT v.volunteer_id, v.user_id, COALESCE(u.full_name, 'อาสาสมัคร'), COALESCE(u.phone, '') FROM volunteers v JOIN users u ON u.user_id = v.user_id WHERE v.volunteer_id = ?"
sel_notifications="1:SELECT notification_id, title, message, is_read, notification_type, created_at FROM notifications WHERE user_id = ? ORDER BY created_at DESC LIMIT 50"
count_today="-:SELECT COUNT(*) FROM emergency_reports WHERE created_at >= CURDATE() AND created_at < CURDATE() + INTERVAL 1 DAY"
insert_report="1,2,3,4,5,6,7,8,9,10,11,12:INSERT INTO emergency_reports (user_id, case_code, animal_type, injury_type, injury_description, severity_level, location_lat, location_lng, location_address, province, image_url, is_anonymous, status) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 'pending')"
create_tracking="-:$(sed -n '/kCreateTrackingTable =/,/;$/p' "$root/src/handlers/case_records.hpp" | sed -n 's/^ *"\(.*\)"[;]*$/\1/p' | tr -d '\n')"
add_entry="13,14,15,16,17,18:INSERT INTO case_tracking (report_id, report_type, status, status_description, status_order, is_current, created_by, created_at) VALUES (?, ?, ?, ?, ?, TRUE, ?, NOW())"
create_notifications="-:$(sed -n '/kCreateNotificationsTable =/,/;$/p' "$root/src/handlers/case_records.hpp" | sed -n 's/^ *"\(.*\)"[;]*$/\1/p' | tr -d '\n')"
notify="19,20,13:INSERT INTO notifications (user_id, title, message, is_read, notification_type, reference_id, created_at) SELECT user_id, ?, ?, FALSE, 'system', ?, NOW() FROM volunteers WHERE is_approved = 1"
count_notified="13:SELECT COUNT(*) FROM notifications WHERE reference_id = ? AND notification_type = 'system'"
[[ $create_tracking == *"CREATE TABLE IF NOT EXISTS case_tracking"*"utf8mb4" ]] || die "could not read the create statement of case_tracking"
[[ $create_notifications == *"CREATE TABLE IF NOT EXISTS notifications"*"utf8mb4" ]] || die "could not read the create statement of notifications"

echo "machine: $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg); service REQUEST_THREADS=${REQUEST_THREADS:-default} DB_POOL_SIZE=${DB_POOL_SIZE:-default}; wrk -t$WRK_THREADS -c$CONNECTIONS -d${DURATION}s vs db_select --threads $CONNECTIONS --duration $DURATION"
echo "service after seeding: $(service_memory)"

for part in $PARTS; do
    case $part in
    tracking)
        series "tracking" "/api/tracking" "$bench/tracking.lua" "$reports_file" "$reports_file" \
            "$sel_current" "$sel_timeline" "$sel_assigned" "$sel_volunteer"
        ;;
    notifications)
        series "notifications" "/api/notifications" "$bench/notifications.lua" "$users_file" "$users_file" \
            "$sel_notifications"
        ;;
    report)
        # Parameter rows for the intake's statements: the fields of the report with a
        # unique case code (@seq), then a new report id for the timeline entry, the
        # notifications and their count (@int: unique per request, as a real insert id
        # would be), and the notification's title and message.
        intake_file=$tmp/intake.txt
        awk -v n="$POST_USERS" 'NR <= n { printf "%s @seq สุนัข ถูกรถชน ขาหลังบาดเจ็บ high 13.7563 100.5018 ถนนพระราม4 กรุงเทพมหานคร /uploads/report_%s_1700000000.jpg 0 @int emergency pending รอการรับเรื่อง 1 user 🚨มีเหตุฉุกเฉินใหม่ มีเหตุฉุกเฉินใหม่SOS-20260101-0001รอรับงาน\n", $1, $1 }' \
            "$users_file" >"$intake_file"
        for conns in $POST_CONNECTIONS_LIST; do
            note "report: POST /api/report/emergency with a $PHOTO_KIB KiB photo, $conns connections, ${POST_DURATION}s"
            run_wrk /api/report/emergency 2 "$bench/report_post.lua" "$conns" "$users_file" "$PHOTO_KIB" "$POST_USERS" >/dev/null
            svc=$(run_wrk /api/report/emergency "$POST_DURATION" "$bench/report_post.lua" "$conns" "$users_file" "$PHOTO_KIB" "$POST_USERS")
            printf 'report POST c%d  service %9s req/s  p99 %7s ms  non-2xx %s  | CPU us/request mariadbd %s, pawlert-server %s, wrk %s\n' \
                "$conns" "$(field rps "$svc")" "$(field p99_ms "$svc")" "$(field non2xx "$svc")" \
                "$(field cpu_db_us "$svc")" "$(field cpu_svc_us "$svc")" "$(field cpu_client_us "$svc")"
            [[ $(field sockerr "$svc") == none ]] || echo "        wrk socket errors: $(field sockerr "$svc")"
            if [[ -f $svc_dir/stdout.log ]]; then
                failed=$(grep -c 'INSERT emergency_reports ERROR' "$svc_dir/stdout.log" || true)
                if ((failed > 0)); then
                    echo "        failed inserts so far (service log): $failed; the first: $(grep -m1 'INSERT emergency_reports ERROR' "$svc_dir/stdout.log")"
                fi
            fi
            summary+=("report POST c$conns: service $(field rps "$svc") req/s, p99 $(field p99_ms "$svc") ms, non-2xx $(field non2xx "$svc"); service after it: $(service_memory)")
        done
        # All the intake's statements first: the count of today's reports reads every report
        # of the day, so it must not follow the many thousands that the INSERT alone adds.
        note "report: the database alone, all the intake's statements, then the INSERT alone"
        echo "        reports dated today before the database runs: $(sql -e 'SELECT COUNT(*) FROM emergency_reports WHERE created_at >= CURDATE()')"
        db_all=$(run_select "$POST_DURATION" "$intake_file" "$count_today" "$insert_report" "$create_tracking" "$add_entry" \
            "$create_notifications" "$notify" "$count_notified")
        db_ins=$(run_select "$POST_DURATION" "$intake_file" "$insert_report")
        printf 'report database  INSERT alone %9s req/s  p99 %7s ms | all 7 intake statements %9s req/s  p99 %7s ms  (db_select c%d)\n' \
            "$(field rps "$db_ins")" "$(field p99_ms "$db_ins")" "$(field rps "$db_all")" "$(field p99_ms "$db_all")" "$CONNECTIONS"
        printf '        CPU us/request  INSERT: mariadbd %s, db_select %s | all: mariadbd %s, db_select %s\n' \
            "$(field cpu_db_us "$db_ins")" "$(field cpu_client_us "$db_ins")" "$(field cpu_db_us "$db_all")" "$(field cpu_client_us "$db_all")"
        summary+=("report database: INSERT alone $(field rps "$db_ins") req/s (p99 $(field p99_ms "$db_ins") ms), all 7 intake statements $(field rps "$db_all") req/s (p99 $(field p99_ms "$db_all") ms)")
        summary+=("reports filed: $(sql -e 'SELECT COUNT(*) FROM emergency_reports') rows; photos stored: $(find "$svc_dir/uploads" -type f 2>/dev/null | wc -l) files, $(du -sm "$svc_dir/uploads" 2>/dev/null | cut -f1) MiB")
        ;;
    *) die "unknown part \"$part\"" ;;
    esac
done

echo
echo "summary"
printf '  %s\n' "${summary[@]}"

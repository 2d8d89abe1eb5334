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
#   SERVERS="NAME=PATH ..."        several builds side by side, each on its own port against
#                                  the one seeded database (GET parts only): each round runs
#                                  the database, then every build in turn
set -euo pipefail

# shellcheck source=bench/lib.sh
. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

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

require_positive CONNECTIONS WRK_THREADS DURATION PAIRS WARMUP POST_DURATION PHOTO_KIB POST_USERS
((DURATION <= 120 && POST_DURATION <= 120)) || die "durations are limited to 120 seconds"
((PAIRS <= 10)) || die "PAIRS is limited to 10"
((PHOTO_KIB <= 4096)) || die "PHOTO_KIB is limited to 4096 (the form limit is 5 MiB)"
for c in $POST_CONNECTIONS_LIST; do [[ $c =~ ^[1-9][0-9]*$ ]] || die "bad POST_CONNECTIONS_LIST value \"$c\""; done

require_tools
if [[ -n ${SERVERS:-} ]]; then
    [[ " $PARTS " != *" report "* ]] || die "SERVERS takes the GET parts only (PARTS=\"tracking notifications\")"
    service_builds
    # Only db_select is built; the first build stands for the server binary.
    SERVER_BIN=${builds[0]#*=}
fi
build_binaries
make_tmp pawlert-cases
# The uploads of many reports take longer to time out than a read.
wrk_request_timeout=10
start_database
if [[ -n ${SERVERS:-} ]]; then
    start_builds
else
    prepare_service
    note "starting the service on 127.0.0.1:$svc_port"
    start_service
fi

# ---- first user and report through the API, then the seed -----------------------------
note "registering one user and filing one report through the API"
account=$(register_login bench_reporter "Bench Reporter" 0810000000 bench-password-0) || die "registering the first user failed"
read -r id0 token0 <<<"$account"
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
note "logging in the 1,000 seeded users through the API"
sql -e "SELECT user_id, username FROM users WHERE username LIKE 'bench\\_case\\_%' ORDER BY user_id" >"$tmp/seeded_users.txt"
login_users "$tmp/seeded_users.txt" bench-password >"$users_file"
(($(wc -l <"$reports_file") >= 10000)) || die "expected 10,000 seeded reports"
(($(wc -l <"$users_file") >= 1000)) || die "expected 1,000 seeded users"

# Checks by hand before measuring, of every build.
check_routes() {
    local rid uid utok reply
    read -r rid _ <"$reports_file"
    reply=$(curl -sS --max-time 10 -w '\n%{http_code}' "$base/api/tracking?report_id=$rid&type=emergency")
    [[ ${reply##*$'\n'} == 200 && $reply == *'"history":[{'* && $reply == *'"volunteer_id":'[1-9]* ]] ||
        die "GET /api/tracking does not answer as expected: $reply"
    read -r uid utok <"$users_file"
    reply=$(curl -sS --max-time 10 -H "Authorization: Bearer $utok" -w '\n%{http_code}' "$base/api/notifications?user_id=$uid")
    [[ ${reply##*$'\n'} == 200 && $reply == '[{'* ]] || die "GET /api/notifications does not answer as expected: ${reply:0:300}"
    (($(grep -o '"notification_id"' <<<"$reply" | wc -l) == 50)) || die "GET /api/notifications did not list 50"
}
memory_line() { echo "$svc_name $1: $(service_memory)"; }
each_service check_routes

summary=()

# The statements, as the handlers run them.
sel_current="1,2:SELECT status, status_description, created_at, created_by FROM case_tracking WHERE report_id = ? AND report_type = ? AND is_current = TRUE ORDER BY tracking_id DESC LIMIT 1"
sel_timeline="1,2:SELECT status, status_description, created_at, created_by FROM case_tracking WHERE report_id = ? AND report_type = ? ORDER BY status_order ASC, tracking_id ASC"
sel_assigned="1:SELECT assigned_volunteer_id FROM emergency_reports WHERE report_id = ?"
sel_volunteer="3:SELECT v.volunteer_id, v.user_id, COALESCE(u.full_name, 'อาสาสมัคร'), COALESCE(u.phone, '') FROM volunteers v JOIN users u ON u.user_id = v.user_id WHERE v.volunteer_id = ?"
sel_notifications="1:SELECT notification_id, title, message, is_read, notification_type, created_at FROM notifications WHERE user_id = ? ORDER BY created_at DESC LIMIT 50"
day_base="21:SELECT base_report_id, base_number FROM case_code_days WHERE code_date = ?"
insert_report="1,3,4,5,6,7,8,9,10,11,12:INSERT INTO emergency_reports (user_id, animal_type, injury_type, injury_description, severity_level, location_lat, location_lng, location_address, province, image_url, is_anonymous, status) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 'pending')"
set_code="2,13:UPDATE emergency_reports SET case_code = ? WHERE report_id = ?"
add_entry="13,14,15,16,17,18:INSERT INTO case_tracking (report_id, report_type, status, status_description, status_order, is_current, created_by, created_at) VALUES (?, ?, ?, ?, ?, TRUE, ?, NOW())"
notify="19,20,13:INSERT INTO notifications (user_id, title, message, is_read, notification_type, reference_id, created_at) SELECT user_id, ?, ?, FALSE, 'system', ?, NOW() FROM volunteers WHERE is_approved = 1"
count_notified="13:SELECT COUNT(*) FROM notifications WHERE reference_id = ? AND notification_type = 'system'"

echo "machine: $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg); service REQUEST_THREADS=${REQUEST_THREADS:-default} DB_POOL_SIZE=${DB_POOL_SIZE:-default}; wrk -t$WRK_THREADS -c$CONNECTIONS -d${DURATION}s vs db_select --threads $CONNECTIONS --duration $DURATION"
each_service memory_line "after seeding"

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
        # The last field is the day of the case codes, whose row the service made with the
        # first report.
        today=$(date +%Y%m%d)
        awk -v n="$POST_USERS" -v day="$today" 'NR <= n { printf "%s @seq สุนัข ถูกรถชน ขาหลังบาดเจ็บ high 13.7563 100.5018 ถนนพระราม4 กรุงเทพมหานคร /uploads/report_%s_1700000000.jpg 0 @int emergency pending รอการรับเรื่อง 1 user 🚨มีเหตุฉุกเฉินใหม่ มีเหตุฉุกเฉินใหม่SOS-20260101-0001รอรับงาน %s\n", $1, $1, day }' \
            "$users_file" >"$intake_file"
        sql -e "INSERT IGNORE INTO case_code_days (code_date, base_report_id, base_number) VALUES ('$today', 0, 0)"
        for conns in $POST_CONNECTIONS_LIST; do
            note "report: POST /api/report/emergency with a $PHOTO_KIB KiB photo, $conns connections, ${POST_DURATION}s"
            wrk_measure 2 "$conns" "$base/api/report/emergency" "$bench/report_post.lua" "$users_file" "$PHOTO_KIB" "$POST_USERS" >/dev/null
            svc=$(wrk_measure "$POST_DURATION" "$conns" "$base/api/report/emergency" "$bench/report_post.lua" "$users_file" "$PHOTO_KIB" "$POST_USERS")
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
        # The intake's statements as the route runs them (the case-number counter, the
        # report, its first timeline entry, the notifications and their count), then the
        # report INSERT alone.
        note "report: the database alone, all the intake's statements, then the INSERT alone"
        echo "        reports dated today before the database runs: $(sql -e 'SELECT COUNT(*) FROM emergency_reports WHERE created_at >= CURDATE()')"
        db_all=$(run_select "$POST_DURATION" "$intake_file" "$day_base" "$insert_report" "$set_code" "$add_entry" "$notify" \
            "$count_notified")
        db_ins=$(run_select "$POST_DURATION" "$intake_file" "$insert_report")
        printf 'report database  INSERT alone %9s req/s  p99 %7s ms | all 5 intake statements %9s req/s  p99 %7s ms  (db_select c%d)\n' \
            "$(field rps "$db_ins")" "$(field p99_ms "$db_ins")" "$(field rps "$db_all")" "$(field p99_ms "$db_all")" "$CONNECTIONS"
        printf '        CPU us/request  INSERT: mariadbd %s, db_select %s | all: mariadbd %s, db_select %s\n' \
            "$(field cpu_db_us "$db_ins")" "$(field cpu_client_us "$db_ins")" "$(field cpu_db_us "$db_all")" "$(field cpu_client_us "$db_all")"
        summary+=("report database: INSERT alone $(field rps "$db_ins") req/s (p99 $(field p99_ms "$db_ins") ms), all 5 intake statements $(field rps "$db_all") req/s (p99 $(field p99_ms "$db_all") ms)")
        summary+=("reports filed: $(sql -e 'SELECT COUNT(*) FROM emergency_reports') rows; photos stored: $(find "$svc_dir/uploads" -type f 2>/dev/null | wc -l) files, $(du -sm "$svc_dir/uploads" 2>/dev/null | cut -f1) MiB")
        ;;
    *) die "unknown part \"$part\"" ;;
    esac
done

if ((${#service_names[@]})); then
    while read -r line; do summary+=("$line"); done < <(each_service memory_line "at the end")
fi
echo
echo "summary"
printf '  %s\n' "${summary[@]}"

#!/usr/bin/env bash
# Figures for the emergency case routes of volunteers (see bench/README.md):
#
#  1. GET /api/volunteer/cases with REPORTS pending reports spread over 20 provinces
#     (the volunteers' province holds REPORTS/20 of them), against the database's own rate
#     for the same SELECT (db_select --stmt), in alternating pairs.
#  2. The acceptance race: VOLUNTEERS approved, online volunteers of one province fight
#     over a queue of pending cases (bench/volunteer_cases.lua, mode accept); the figure is
#     accepted cases per second. Afterwards the database is checked: one assignment and
#     one current timeline entry per accepted case, as many cases as 200 answers.
#
# Everything runs on 127.0.0.1 and every load run is bounded by `timeout`. The temp dir,
# the private MariaDB and the service are removed on exit, also on errors and Ctrl-C.
#
#   bench/volunteer_cases.sh
#   DURATION=5 PAIRS=1 bench/volunteer_cases.sh
#   SERVER_BIN=/path/to/pawlert-server SKIP_BUILD=1 bench/volunteer_cases.sh
set -euo pipefail

# shellcheck source=bench/lib.sh
. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

DURATION=${DURATION:-10}
PAIRS=${PAIRS:-3}
WARMUP=${WARMUP:-2}
CONNECTIONS=${CONNECTIONS:-64}
WRK_THREADS=${WRK_THREADS:-2}
VOLUNTEERS=${VOLUNTEERS:-50}
REPORTS=${REPORTS:-10000}
RACE_CASES=${RACE_CASES:-20000}
ATTEMPTS=${ATTEMPTS:-25}  # acceptances of each case per wrk thread
# The service runs with its own defaults and logs to a file here.
unset REQUEST_THREADS DB_POOL_SIZE
SERVICE_STDOUT="file"

require_positive DURATION PAIRS WARMUP CONNECTIONS WRK_THREADS VOLUNTEERS REPORTS RACE_CASES ATTEMPTS
((DURATION <= 120)) || die "DURATION is limited to 120 seconds"
((PAIRS <= 10)) || die "PAIRS is limited to 10"
((REPORTS <= 1000000 && RACE_CASES <= 1000000)) || die "REPORTS and RACE_CASES are limited to 1000000"
require_tools
build_binaries

# ---- temp dir, database, service ------------------------------------------------------
make_tmp pawlert-cases-bench
start_database
prepare_service
note "starting the service on 127.0.0.1:$svc_port"
start_service

# ---- volunteers and reports -----------------------------------------------------------
provinces=(เชียงใหม่ ลำพูน ลำปาง แพร่ น่าน พะเยา เชียงราย แม่ฮ่องสอน ตาก สุโขทัย
    พิษณุโลก พิจิตร อุตรดิตถ์ เพชรบูรณ์ กำแพงเพชร นครสวรรค์ อุทัยธานี ชัยนาท ขอนแก่น อุดรธานี)
area=${provinces[0]}
users_file=$tmp/volunteers.txt

note "registering $VOLUNTEERS volunteers (approved, online, working area $area)"
register_users "$VOLUNTEERS" "$users_file" bench_vol "Bench Volunteer" 08200 volunteer
sql -e "INSERT INTO volunteers (user_id, tier_level, is_approved, application_status, is_online, working_area, created_at)
     SELECT user_id, 'basic', 1, 'approved', 1, '$area', NOW() FROM users WHERE username LIKE 'bench\\_vol\\_%'"
read -r first_id first_token <"$users_file"

# One report through the intake route creates the timeline and notification tables.
code=$(curl -sS --max-time 30 -o /dev/null -w '%{http_code}' -H "Authorization: Bearer $first_token" \
    -F user_id="$first_id" -F animal_type=dog -F injury_type=hit -F location_lat=13.75 -F location_lng=100.5 \
    -F province=กรุงเทพมหานคร "$base/api/report/emergency")
[[ $code == 200 ]] || die "the intake route answered $code"

# seed_reports COUNT PROVINCE_EXPR: pending reports with their opening timeline entries;
# prints the first new report id.
seed_reports() {
    local count=$1 province=$2 first
    first=$(sql -e "SELECT COALESCE(MAX(report_id), 0) + 1 FROM emergency_reports")
    sql -e "INSERT INTO emergency_reports (user_id, case_code, animal_type, injury_type, injury_description,
             severity_level, location_lat, location_lng, location_address, province, image_url, status, created_at)
         SELECT $first_id, CONCAT('SOS-BENCH-', $first + seq), 'สุนัข', 'ถูกรถชน', 'ขาหลังหัก', 'high',
             18.7883, 98.9853, 'ถนนนิมมาน', $province, '', 'pending', NOW() - INTERVAL seq SECOND
         FROM seq_1_to_$count;
         INSERT INTO case_tracking (report_id, report_type, status, status_description, status_order, is_current, created_by)
         SELECT report_id, 'emergency', 'pending', 'รอการรับเรื่อง', 1, 1, 'user'
         FROM emergency_reports WHERE report_id >= $first"
    # Bulk inserts reserve auto-increment ids in growing blocks, so the new ids need not
    # start at $first; they are consecutive from their smallest one.
    sql -e "SELECT MIN(report_id) FROM emergency_reports WHERE report_id >= $first"
}
quoted=$(printf "'%s'," "${provinces[@]}")
note "seeding $REPORTS pending reports over ${#provinces[@]} provinces"
seed_reports "$REPORTS" "ELT(1 + seq % ${#provinces[@]}, ${quoted%,})" >/dev/null
per_province=$(sql -e "SELECT COUNT(*) FROM emergency_reports WHERE province = '$area'")

# ---- load runs ------------------------------------------------------------------------
# The two sides of a pair, SECONDS long: wrk on the list with bench/volunteer_cases.lua,
# db_select on the list's SELECT for the volunteers' province.
list_load() { wrk_measure "$1" "$CONNECTIONS" "$base/api/volunteer/cases" "$bench/volunteer_cases.lua" list "$users_file"; }
list_sql="SELECT report_id, case_code, animal_type, injury_type, injury_description, severity_level,"
list_sql+=" location_lat, location_lng, location_address, province, image_url, status, created_at"
list_sql+=" FROM emergency_reports WHERE status = 'pending' AND assigned_volunteer_id IS NULL AND TRIM(province) = ?"
list_sql+=" ORDER BY created_at DESC"
echo "$area" >"$tmp/params.txt"
database_load() { select_measure "$1" --stmt "1:$list_sql" --params-file "$tmp/params.txt"; }

reply=$(curl -sS --max-time 10 -H "X-User-ID: $first_id" -H "Authorization: Bearer $first_token" "$base/api/volunteer/cases")
[[ $reply == *"\"count\":$per_province,"* ]] || die "GET /api/volunteer/cases does not list the $per_province cases: ${reply:0:200}"

echo "machine: $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg)"
echo "list: $REPORTS pending reports, $per_province in the volunteers' province; wrk -t$WRK_THREADS -c$CONNECTIONS -d${DURATION}s vs db_select --threads $CONNECTIONS"
run_pairs 'pair %d' 0 list_load database_load
awk -v s="$pairs_svc_sum" -v d="$pairs_db_sum" -v n="$PAIRS" \
    'BEGIN { printf "list: service %.0f req/s, database %.0f req/s, service/database %.3f\n", s / n, d / n, s / d }'

# ---- the acceptance race --------------------------------------------------------------
probe=$(sql -e "SELECT MIN(report_id) FROM emergency_reports WHERE province = '$area' AND status = 'pending'")
reply=$(curl -sS --max-time 10 -H "X-User-ID: $first_id" -H "Authorization: Bearer $first_token" \
    -H 'Content-Type: application/json' -d "{\"report_id\":$probe}" "$base/api/volunteer/cases/accept")
[[ $reply == *'"success":true'* ]] || die "POST /api/volunteer/cases/accept does not take case $probe: $reply"
note "seeding $RACE_CASES pending cases in $area for the race"
first_case=$(seed_reports "$RACE_CASES" "'$area'")
race=$(wrk_measure "$DURATION" "$VOLUNTEERS" "$base/api/volunteer/cases/accept" "$bench/volunteer_cases.lua" \
    accept "$users_file" "$first_case" "$ATTEMPTS")
accepted=$(field accepted "$race")
sleep 1  # requests still in flight when wrk stopped may yet commit
check=$(sql -e "SELECT CONCAT_WS(' ',
    (SELECT COUNT(*) FROM emergency_reports WHERE report_id >= $first_case AND status = 'accepted' AND assigned_volunteer_id IS NOT NULL),
    (SELECT COUNT(*) FROM case_assignments WHERE report_id >= $first_case),
    (SELECT COUNT(*) FROM (SELECT report_id FROM case_assignments GROUP BY report_id HAVING COUNT(*) > 1) d),
    (SELECT COUNT(*) FROM case_tracking WHERE report_id >= $first_case AND status = 'accepted' AND is_current = 1),
    (SELECT COUNT(*) FROM (SELECT report_id FROM case_tracking WHERE report_id >= $first_case AND is_current = 1
        GROUP BY report_id HAVING COUNT(*) > 1) c))")
read -r taken assignments doubled current multi <<<"$check"
# wrk does not see the answers of requests cut off at its end, so taken may exceed the 200s by a few.
[[ $assignments == "$taken" && $current == "$taken" && $doubled == 0 && $multi == 0 ]] &&
    ((accepted <= taken && taken <= accepted + VOLUNTEERS)) ||
    die "the race left inconsistent records: 200 answers $accepted; taken $taken, assignments $assignments, doubled $doubled, current accepted entries $current, cases with several current entries $multi"
((taken < RACE_CASES)) || echo "warning: every seeded case was taken; raise RACE_CASES for a true rate"
awk -v a="$accepted" -v t="$(field secs "$race")" -v r="$(field rps "$race")" -v p="$(field p99_ms "$race")" \
    -v v="$VOLUNTEERS" -v k="$((ATTEMPTS * WRK_THREADS))" \
    'BEGIN { printf "race: %d volunteers, %d attempts per case: %.1f accepted cases/s (%d in %.1f s), %.0f requests/s, p99 %.2f ms; records consistent\n", v, k, a / t, a, t, r, p }'

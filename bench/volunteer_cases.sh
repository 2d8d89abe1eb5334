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

bench=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$bench/.." && pwd)

BUILD_DIR=${BUILD_DIR:-$bench/build}
SKIP_BUILD=${SKIP_BUILD:-0}
KEEP_TMP=${KEEP_TMP:-0}
DURATION=${DURATION:-10}
PAIRS=${PAIRS:-3}
WARMUP=${WARMUP:-2}
CONNECTIONS=${CONNECTIONS:-64}
WRK_THREADS=${WRK_THREADS:-2}
VOLUNTEERS=${VOLUNTEERS:-50}
REPORTS=${REPORTS:-10000}
RACE_CASES=${RACE_CASES:-20000}
ATTEMPTS=${ATTEMPTS:-25}  # acceptances of each case per wrk thread

die() { echo "volunteer_cases.sh: $*" >&2; exit 1; }
note() { echo "== $*" >&2; }

for v in DURATION PAIRS WARMUP CONNECTIONS WRK_THREADS VOLUNTEERS REPORTS RACE_CASES ATTEMPTS; do
    [[ ${!v} =~ ^[0-9]+$ ]] && ((${!v} > 0)) || die "$v must be a positive integer"
done
((DURATION <= 120)) || die "DURATION is limited to 120 seconds"
((PAIRS <= 10)) || die "PAIRS is limited to 10"
((REPORTS <= 1000000 && RACE_CASES <= 1000000)) || die "REPORTS and RACE_CASES are limited to 1000000"
for tool in wrk curl mariadbd mariadb cmake ninja awk ss; do
    command -v "$tool" >/dev/null || die "$tool is missing"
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

# ---- temp dir, database, service ------------------------------------------------------
tmp=$(mktemp -d /tmp/pawlert-cases-bench.XXXXXX)
datadir=$tmp/mariadb
service_pid=

cleanup() {
    local rc=$?
    set +e
    if [[ -n $service_pid ]]; then
        kill -TERM "$service_pid" 2>/dev/null
        wait "$service_pid" 2>/dev/null
    fi
    "$root/scripts/mariadb.sh" stop "$datadir" 2>/dev/null
    if ((KEEP_TMP)); then echo "volunteer_cases.sh: kept $tmp" >&2; else rm -rf "$tmp"; fi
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

db_port=$(free_port)
note "starting MariaDB on 127.0.0.1:$db_port"
"$root/scripts/mariadb.sh" start "$datadir" "$db_port"
"$root/scripts/mariadb.sh" load "$db_port" pawlert
sql() { mariadb -h127.0.0.1 -P"$db_port" -uroot -N -B pawlert -e "$1"; }

svc_port=$(free_port "$db_port")
base=http://127.0.0.1:$svc_port
mkdir -p "$tmp/service"
note "starting the service on 127.0.0.1:$svc_port"
(cd "$tmp/service" && exec env -u REQUEST_THREADS -u DB_POOL_SIZE PORT="$svc_port" DB_ADDR="127.0.0.1:$db_port" \
    DB_NAME=pawlert DB_USER=root DB_PASSWORD= "$server_bin" >stdout.log 2>stderr.log </dev/null) &
service_pid=$!
deadline=$((SECONDS + 30))
until [[ $(curl -s -o /dev/null -w '%{http_code}' --max-time 2 "$base/api/no-such-route") != 000 ]]; do
    kill -0 "$service_pid" 2>/dev/null && ((SECONDS < deadline)) ||
        { tail -n 20 "$tmp/service/stderr.log" >&2; die "the service did not start"; }
    sleep 0.2
done

# ---- volunteers and reports -----------------------------------------------------------
provinces=(เชียงใหม่ ลำพูน ลำปาง แพร่ น่าน พะเยา เชียงราย แม่ฮ่องสอน ตาก สุโขทัย
    พิษณุโลก พิจิตร อุตรดิตถ์ เพชรบูรณ์ กำแพงเพชร นครสวรรค์ อุทัยธานี ชัยนาท ขอนแก่น อุดรธานี)
area=${provinces[0]}
users_file=$tmp/volunteers.txt

# register_one N: a volunteer account, logged in; writes "user_id token" to users.d/N.
register_one() {
    local name="bench_vol_$1" password="bench-password-$1" reply id token
    reply=$(curl -sS --max-time 30 -H 'Content-Type: application/json' -X POST "$base/api/register" \
        -d "{\"username\":\"$name\",\"full_name\":\"Bench Volunteer $1\",\"email\":\"$name@example.test\",\"phone\":\"08200$(printf '%05d' "$1")\",\"password\":\"$password\",\"role\":\"volunteer\"}")
    [[ $reply == *'"success":true'* ]] || { echo "register $name: $reply" >&2; return 1; }
    reply=$(curl -sS --max-time 30 -H 'Content-Type: application/json' -X POST "$base/api/login" \
        -d "{\"username\":\"$name\",\"password\":\"$password\"}")
    token=$(sed -n 's/.*"token":"\([0-9a-f]\{64\}\)".*/\1/p' <<<"$reply")
    id=$(sed -n 's/.*"user_id":\([0-9][0-9]*\).*/\1/p' <<<"$reply")
    [[ -n $token && -n $id ]] || { echo "login $name: $reply" >&2; return 1; }
    echo "$id $token" >"$tmp/users.d/$1"
}

note "registering $VOLUNTEERS volunteers (approved, online, working area $area)"
mkdir -p "$tmp/users.d"
for ((n = 1; n <= VOLUNTEERS; n += 2)); do
    register_one "$n" & p1=$!
    p2=
    if ((n + 1 <= VOLUNTEERS)); then register_one $((n + 1)) & p2=$!; fi
    wait "$p1" || die "registering the volunteers failed"
    [[ -z $p2 ]] || wait "$p2" || die "registering the volunteers failed"
done
for ((n = 1; n <= VOLUNTEERS; n++)); do cat "$tmp/users.d/$n"; done >"$users_file"
sql "INSERT INTO volunteers (user_id, tier_level, is_approved, application_status, is_online, working_area, created_at)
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
    first=$(sql "SELECT COALESCE(MAX(report_id), 0) + 1 FROM emergency_reports")
    sql "INSERT INTO emergency_reports (user_id, case_code, animal_type, injury_type, injury_description,
             severity_level, location_lat, location_lng, location_address, province, image_url, status, created_at)
         SELECT $first_id, CONCAT('SOS-BENCH-', $first + seq), 'สุนัข', 'ถูกรถชน', 'ขาหลังหัก', 'high',
             18.7883, 98.9853, 'ถนนนิมมาน', $province, '', 'pending', NOW() - INTERVAL seq SECOND
         FROM seq_1_to_$count;
         INSERT INTO case_tracking (report_id, report_type, status, status_description, status_order, is_current, created_by)
         SELECT report_id, 'emergency', 'pending', 'รอการรับเรื่อง', 1, 1, 'user'
         FROM emergency_reports WHERE report_id >= $first"
    # Bulk inserts reserve auto-increment ids in growing blocks, so the new ids need not
    # start at $first; they are consecutive from their smallest one.
    sql "SELECT MIN(report_id) FROM emergency_reports WHERE report_id >= $first"
}
quoted=$(printf "'%s'," "${provinces[@]}")
note "seeding $REPORTS pending reports over ${#provinces[@]} provinces"
seed_reports "$REPORTS" "ELT(1 + seq % ${#provinces[@]}, ${quoted%,})" >/dev/null
per_province=$(sql "SELECT COUNT(*) FROM emergency_reports WHERE province = '$area'")

# ---- load runs ------------------------------------------------------------------------
# wrk_run PATH SECONDS CONNECTIONS LUA_ARGS...: one line "rps=... p99_ms=... requests=... non2xx=... accepted=...".
wrk_run() {
    local path=$1 secs=$2 conns=$3 out
    shift 3
    out=$(timeout $((secs + 30)) wrk -t"$WRK_THREADS" -c"$conns" -d"${secs}s" --latency --timeout 5s \
        -s "$bench/volunteer_cases.lua" "$base$path" -- "$@") || die "wrk failed: $out"
    echo "$out" >>"$tmp/wrk.log"
    awk '
        function ms(v) {
            if (v ~ /us$/) return substr(v, 1, length(v) - 2) / 1000
            if (v ~ /ms$/) return substr(v, 1, length(v) - 2) + 0
            if (v ~ /s$/) return substr(v, 1, length(v) - 1) * 1000
            return v + 0
        }
        /^Requests\/sec:/ { rps = $2 }
        /^ +99%/ { p99 = ms($2) }
        / requests in / { n = $1; secs = $4; sub(/s,?$/, "", secs) }
        /Non-2xx or 3xx responses:/ { bad = $NF }
        /^ACCEPTED/ { accepted = $2 }
        END { printf "rps=%.1f p99_ms=%.2f requests=%d non2xx=%d accepted=%d secs=%.2f\n", rps, p99, n, bad + 0, accepted + 0, secs }
    ' <<<"$out"
}

list_sql="SELECT report_id, case_code, animal_type, injury_type, injury_description, severity_level,"
list_sql+=" location_lat, location_lng, location_address, province, image_url, status, created_at"
list_sql+=" FROM emergency_reports WHERE status = 'pending' AND assigned_volunteer_id IS NULL AND TRIM(province) = ?"
list_sql+=" ORDER BY created_at DESC"
echo "$area" >"$tmp/params.txt"
select_run() {
    local out
    out=$(timeout $(($1 + 60)) "$select_bin" --port "$db_port" --db pawlert --user root --threads "$CONNECTIONS" \
        --duration "$1" --stmt "1:$list_sql" --params-file "$tmp/params.txt") || die "db_select failed: $out"
    echo "$out" >>"$tmp/select.log"
    awk '/^RESULT/ { for (i = 2; i <= NF; i++) { split($i, kv, "="); r[kv[1]] = kv[2] }
                     printf "rps=%s p99_ms=%s\n", r["requests_per_sec"], r["p99_ms"] }' <<<"$out"
}
field() { sed -n "s/.*\\b$1=\\([^ ]*\\).*/\\1/p" <<<"$2"; }

reply=$(curl -sS --max-time 10 -H "X-User-ID: $first_id" -H "Authorization: Bearer $first_token" "$base/api/volunteer/cases")
[[ $reply == *"\"count\":$per_province,"* ]] || die "GET /api/volunteer/cases does not list the $per_province cases: ${reply:0:200}"

echo "machine: $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg)"
echo "list: $REPORTS pending reports, $per_province in the volunteers' province; wrk -t$WRK_THREADS -c$CONNECTIONS -d${DURATION}s vs db_select --threads $CONNECTIONS"
wrk_run /api/volunteer/cases "$WARMUP" "$CONNECTIONS" list "$users_file" >/dev/null
select_run "$WARMUP" >/dev/null
svc_sum=0 db_sum=0
for ((i = 1; i <= PAIRS; i++)); do
    svc=$(wrk_run /api/volunteer/cases "$DURATION" "$CONNECTIONS" list "$users_file")
    (($(field non2xx "$svc") == 0)) || die "the list answered non-2xx statuses: $svc"
    db=$(select_run "$DURATION")
    printf 'pair %d  service %9s req/s  p99 %7s ms  | database %9s req/s  p99 %7s ms  | ratio %s\n' "$i" \
        "$(field rps "$svc")" "$(field p99_ms "$svc")" "$(field rps "$db")" "$(field p99_ms "$db")" \
        "$(awk -v a="$(field rps "$svc")" -v b="$(field rps "$db")" 'BEGIN { printf "%.3f", a / b }')"
    svc_sum=$(awk -v s="$svc_sum" -v a="$(field rps "$svc")" 'BEGIN { print s + a }')
    db_sum=$(awk -v s="$db_sum" -v a="$(field rps "$db")" 'BEGIN { print s + a }')
done
awk -v s="$svc_sum" -v d="$db_sum" -v n="$PAIRS" \
    'BEGIN { printf "list: service %.0f req/s, database %.0f req/s, service/database %.3f\n", s / n, d / n, s / d }'

# ---- the acceptance race --------------------------------------------------------------
probe=$(sql "SELECT MIN(report_id) FROM emergency_reports WHERE province = '$area' AND status = 'pending'")
reply=$(curl -sS --max-time 10 -H "X-User-ID: $first_id" -H "Authorization: Bearer $first_token" \
    -H 'Content-Type: application/json' -d "{\"report_id\":$probe}" "$base/api/volunteer/cases/accept")
[[ $reply == *'"success":true'* ]] || die "POST /api/volunteer/cases/accept does not take case $probe: $reply"
note "seeding $RACE_CASES pending cases in $area for the race"
first_case=$(seed_reports "$RACE_CASES" "'$area'")
race=$(wrk_run /api/volunteer/cases/accept "$DURATION" "$VOLUNTEERS" accept "$users_file" "$first_case" "$ATTEMPTS")
accepted=$(field accepted "$race")
sleep 1  # requests still in flight when wrk stopped may yet commit
check=$(sql "SELECT CONCAT_WS(' ',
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

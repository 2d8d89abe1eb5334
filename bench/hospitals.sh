#!/usr/bin/env bash
# The hospital directory and a busy hospital's reviews against the database's own rate for
# the same statements, side by side.
#
#   bench/hospitals.sh
#
# Builds pawlert-server and db_select (Release, under bench/build/), starts a private
# MariaDB on a free loopback port in a temp dir, loads the schema, starts the service and
# seeds with bench/seed_hospitals.sql: 5,000 users, 2,000 hospitals, 5,000 reviews of the
# first hospital and about 6,000 of the others, stored ratings as the service keeps them.
# Then, each a series of pairs:
#   1. GET /api/hospitals (all 2,000, with their review counts)  vs  db_select on the
#      directory SELECT
#   2. GET /api/hospital/reviews?hospital_id=<the busy hospital>  vs  db_select running the
#      route's two statements (the newest 50 with their reviewers, the average over all
#      5,000) per request
# and prints rates, p99, ratios, CPU per request, and the service's peak memory (VmHWM)
# after each part. The statements are read from the handlers' sources, so both sides run
# the same SQL. Everything it started is stopped on exit.
#
# Settings (environment):
#   REQUEST_THREADS, DB_POOL_SIZE  passed to the service when set (else its defaults)
#   CONNECTIONS=64 WRK_THREADS=2 DURATION=10 PAIRS=3 WARMUP=2
#   PARTS="hospitals reviews"
#   SERVICE_STDOUT=file|null  BUILD_DIR=bench/build  SKIP_BUILD=1  KEEP_TMP=1
#   SERVER_BIN=PATH                use this pawlert-server instead of building one
set -euo pipefail

# shellcheck source=bench/lib.sh
. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

CONNECTIONS=${CONNECTIONS:-64}
WRK_THREADS=${WRK_THREADS:-2}
DURATION=${DURATION:-10}
PAIRS=${PAIRS:-3}
WARMUP=${WARMUP:-2}
PARTS=${PARTS:-"hospitals reviews"}

require_positive CONNECTIONS WRK_THREADS DURATION PAIRS WARMUP
((DURATION <= 120)) || die "DURATION is limited to 120 seconds"
((PAIRS <= 10)) || die "PAIRS is limited to 10"

# handler_sql FILE NAME: the SQL text of the constant NAME in src/handlers/FILE.
handler_sql() {
    sed -n "/constexpr std::string_view $2 =/,/;\$/p" "$root/src/handlers/$1" |
        sed -n 's/^ *"\(.*\)"[;]*$/\1/p' | tr -d '\n'
}
sel_hospitals=$(handler_sql hospital.cpp kSelectHospitals)
sel_reviews=$(handler_sql hospital_review.cpp kSelectReviews)
sel_average=$(handler_sql hospital_review.cpp kSelectAverage)
[[ $sel_hospitals == "SELECT "*" FROM hospitals h ORDER BY "* ]] || die "could not read the directory SELECT"
[[ $sel_reviews == "SELECT "*"LIMIT 50" ]] || die "could not read the reviews SELECT"
[[ $sel_average == "SELECT "*"WHERE hospital_id = ?" ]] || die "could not read the average SELECT"

require_tools
build_binaries
make_tmp pawlert-hospitals
start_database
prepare_service
note "starting the service on 127.0.0.1:$svc_port"
start_service

note "seeding (bench/seed_hospitals.sql)"
seed_start=$SECONDS
sql <"$bench/seed_hospitals.sql" >/dev/null
note "seeded in $((SECONDS - seed_start)) s: $(sql -e "SELECT CONCAT((SELECT COUNT(*) FROM users), ' users, ', (SELECT COUNT(*) FROM hospitals), ' hospitals, ', (SELECT COUNT(*) FROM hospital_reviews), ' reviews')")"

busy=$(sql -e "SELECT MIN(hospital_id) FROM hospitals")
(($(sql -e "SELECT COUNT(*) FROM hospitals") == 2000)) || die "expected 2,000 hospitals"
(($(sql -e "SELECT COUNT(*) FROM hospital_reviews WHERE hospital_id = $busy") == 5000)) ||
    die "expected 5,000 reviews of hospital $busy"
busy_file=$tmp/busy.txt
echo "$busy" >"$busy_file"

# Checks by hand before measuring.
reply=$(curl -sS --max-time 30 -w '\n%{http_code}' "$base/api/hospitals")
[[ ${reply##*$'\n'} == 200 && $reply == '[{'* ]] || die "GET /api/hospitals does not answer as expected: ${reply:0:300}"
(($(grep -o '"hospital_id"' <<<"$reply" | wc -l) == 2000)) || die "GET /api/hospitals did not list 2,000"
[[ $reply == *"\"hospital_id\":$busy,"*'"review_count":5000}'* ]] || die "GET /api/hospitals: no count of 5,000"
reply=$(curl -sS --max-time 30 -w '\n%{http_code}' "$base/api/hospital/reviews?hospital_id=$busy")
[[ ${reply##*$'\n'} == 200 && $reply == '{"average":'*'"count":50,'* ]] ||
    die "GET /api/hospital/reviews does not answer as expected: ${reply:0:300}"

summary=()

echo "machine: $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg); service REQUEST_THREADS=${REQUEST_THREADS:-default} DB_POOL_SIZE=${DB_POOL_SIZE:-default}; wrk -t$WRK_THREADS -c$CONNECTIONS -d${DURATION}s vs db_select --threads $CONNECTIONS --duration $DURATION"
echo "reply sizes: GET /api/hospitals $(curl -sS -o /dev/null -w '%{size_download}' "$base/api/hospitals") bytes, GET /api/hospital/reviews $(curl -sS -o /dev/null -w '%{size_download}' "$base/api/hospital/reviews?hospital_id=$busy") bytes"

for part in $PARTS; do
    case $part in
    hospitals) series "hospitals" "/api/hospitals" "" "" "$busy_file" "-:$sel_hospitals" ;;
    reviews) series "reviews" "/api/hospital/reviews?hospital_id=$busy" "" "" "$busy_file" "1:$sel_reviews" "1:$sel_average" ;;
    *) die "unknown part \"$part\"" ;;
    esac
done

echo
echo "summary"
printf '  %s\n' "${summary[@]}"

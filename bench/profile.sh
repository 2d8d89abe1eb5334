#!/usr/bin/env bash
# GET /api/profile against the database's own rate for the same statement, side by side.
#
#   bench/profile.sh
#
# Builds pawlert-server and db_select (Release, under bench/build/), starts a private
# MariaDB on a free loopback port in a temp dir, loads the schema, starts the service,
# registers and logs in $USERS users through the API, then alternates
#   wrk -t$WRK_THREADS -c$CONNECTIONS -d${DURATION}s  GET /api/profile    (the service)
#   db_select --threads $CONNECTIONS --duration $DURATION                  (the database alone)
# $PAIRS times, and prints both rates, their ratio, and the CPU time that each process
# spent per request. Everything it started is stopped on exit.
#
# Settings (environment):
#   REQUEST_THREADS, DB_POOL_SIZE  passed to the service when set (else its defaults)
#   THREADS_LIST="8 16 32 64"      run the whole series once per REQUEST_THREADS value
#   USERS=100 CONNECTIONS=64 WRK_THREADS=2 DURATION=10 PAIRS=3 WARMUP=2
#   HTTP_CEILING=1                 also load a route that does not exist (404): the HTTP
#                                  layer's own rate, with no database work
#   SERVICE_STDOUT=file|null       where the service's per-request log lines go (default file)
#   BUILD_DIR=bench/build  SKIP_BUILD=1  KEEP_TMP=1
#   SERVER_BIN=PATH                use this pawlert-server instead of building one
#   SERVERS="NAME=PATH ..."        several builds side by side: each pair runs the database,
#                                  then every build (one registration, one database)
set -euo pipefail

# shellcheck source=bench/lib.sh
. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

USERS=${USERS:-100}
CONNECTIONS=${CONNECTIONS:-64}
WRK_THREADS=${WRK_THREADS:-2}
DURATION=${DURATION:-10}
PAIRS=${PAIRS:-3}
WARMUP=${WARMUP:-2}
HTTP_CEILING=${HTTP_CEILING:-1}
THREADS_LIST=${THREADS_LIST:-${REQUEST_THREADS:-default}}

require_positive USERS CONNECTIONS WRK_THREADS DURATION PAIRS WARMUP
((DURATION <= 120)) || die "DURATION is limited to 120 seconds"
((PAIRS <= 10)) || die "PAIRS is limited to 10"
for t in $THREADS_LIST; do
    [[ $t == default || $t =~ ^[1-9][0-9]*$ ]] || die "bad REQUEST_THREADS value \"$t\""
done

require_tools --install-wrk
if [[ -n ${SERVERS:-} ]]; then
    [[ $THREADS_LIST == default ]] || die "THREADS_LIST does not go with SERVERS"
    service_builds
    # Only db_select is built; the first build stands for the server binary.
    SERVER_BIN=${builds[0]#*=}
fi
build_binaries
make_tmp pawlert-bench
start_database
prepare_service
users_file=$tmp/users.txt

check_profile() {
    local id token reply
    read -r id token <"$users_file"
    reply=$(curl -sS --max-time 10 -H "X-User-ID: $id" -H "Authorization: Bearer $token" \
        -w '\n%{http_code}' "$base/api/profile")
    [[ ${reply##*$'\n'} == 200 && $reply == *'"username":"bench_user_'* ]] ||
        die "GET /api/profile does not answer as expected: $reply"
}

# The two sides of a pair: the service on GET /api/profile, the database on the same
# statement for the same users.
profile_load() { wrk_measure "$1" "$CONNECTIONS" "$base/api/profile" "$bench/profile.lua" "$users_file"; }
database_load() { select_measure "$1" --ids-file "$users_file"; }

summary=()
last_db_rps=

# series THREADS: warm up, then the alternating pairs, for one service setting.
# Warm-up: fills the token cache, prepares the statement on the pooled connections,
# brings the rows into the buffer pool.
series() {
    local threads=$1 label line
    label="REQUEST_THREADS=$threads DB_POOL_SIZE=${DB_POOL_SIZE:-default}"
    note "series: $label, $PAIRS pairs of ${DURATION}s, $CONNECTIONS connections"
    run_pairs 'pair %d' 1 profile_load database_load
    line=$(pairs_summary "$label")
    echo "$line"
    summary+=("$line")
    last_db_rps=$(awk -v d="$pairs_db_sum" -v n="$PAIRS" 'BEGIN { printf "%.1f", d / n }')
}

# builds_series: the builds of SERVERS side by side (one registration, one database): in
# each pair the database, then every build in turn; then each build's 404 ceiling.
builds_series() {
    local name
    start_builds
    note "registering and logging in $USERS users through ${service_names[0]}"
    register_users "$USERS" "$users_file" bench_user "Bench User" 08100
    echo "machine: $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg); wrk -t$WRK_THREADS -c$CONNECTIONS -d${DURATION}s vs db_select --threads $CONNECTIONS --duration $DURATION"
    for name in "${service_names[@]}"; do
        use_service "$name"
        check_profile
    done
    builds_pairs "" profile_load database_load
    last_db_rps=$builds_db_rps
}

# ceiling LABEL: the current service on a route that does not exist (404, no database work).
ceiling() {
    local result line
    wrk_measure 1 "$CONNECTIONS" "$base/api/no-such-route" >/dev/null
    result=$(wrk_measure "$DURATION" "$CONNECTIONS" "$base/api/no-such-route")
    line=$(awk -v r="$(field rps "$result")" -v d="$last_db_rps" 'BEGIN { printf "%.0f req/s = %.3f of the database rate above", r, r / d }')
    line="$1HTTP ceiling (404 route, no database work): $line; p99 $(field p99_ms "$result") ms; CPU us/request pawlert-server $(field cpu_svc_us "$result"), wrk $(field cpu_client_us "$result")"
    echo "$line"
    summary+=("$line")
}

# ---- run ------------------------------------------------------------------------------
if [[ -n ${SERVERS:-} ]]; then
    builds_series
    if ((HTTP_CEILING)); then
        note "HTTP layer alone: wrk on a route that does not exist (404, no database work)"
        for name in "${service_names[@]}"; do
            use_service "$name"
            ceiling "$name: "
        done
    fi
    echo
    echo "summary"
    printf '  %s\n' "${summary[@]}"
    exit 0
fi

first=${THREADS_LIST%% *}
note "starting the service on 127.0.0.1:$svc_port"
start_service "$first"
note "registering and logging in $USERS users"
register_users "$USERS" "$users_file" bench_user "Bench User" 08100
check_profile

echo "machine: $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg); wrk -t$WRK_THREADS -c$CONNECTIONS -d${DURATION}s vs db_select --threads $CONNECTIONS --duration $DURATION"
for t in $THREADS_LIST; do
    if [[ $t != "$first" || -z $service_pid ]]; then
        stop_service
        start_service "$t"
    fi
    first=
    series "$t"
done

if ((HTTP_CEILING)); then
    note "HTTP layer alone: wrk on a route that does not exist (404, no database work)"
    ceiling ""
fi

echo
echo "summary"
printf '  %s\n' "${summary[@]}"

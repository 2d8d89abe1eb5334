#!/usr/bin/env bash
# Case conversations against the database's own rate for their statements, and the AI
# assistant's lane: GET /api/profile while calls to a stalled assistant service are held.
#
#   bench/chat.sh
#
# Builds pawlert-server and db_select (Release, under bench/build/), starts a private
# MariaDB on a free loopback port in a temp dir, loads the schema, starts a stand-in of the
# assistant's messages service (tests/tools/maxplus_standin.py, HTTPS with a CA made here by
# openssl) and the service pointed at it, then seeds with bench/seed_chat.sql: 1,000
# reporters and 50 volunteers with tokens, 5,000 reports, 100,000 messages (20 a report).
# Then, each a series of pairs:
#   1. messages: GET /api/chat/messages, each reporter reading one of its conversations
#      (wrk)  vs  db_select running the route's SELECT and its mark-read UPDATE
#   2. summary-reporters: GET /api/chat/summary for the reporters (5 conversations each)
#      vs  db_select running the summary's SELECT for the same users
#   3. summary-volunteers: the same for the volunteers (100 conversations each)
# and prints rates, p99, ratios, CPU per request and the plan of the summary's query. Last,
#   4. lane: GET /api/profile alone, then with $HELD questions to the assistant held by the
#      stand-in (which never answers them), in turns; prints both p99 and how long a
#      question takes when the lane is full.
# Everything it started is stopped on exit.
#
# Settings (environment):
#   REQUEST_THREADS, DB_POOL_SIZE  passed to the service when set (else its defaults)
#   CONNECTIONS=64 WRK_THREADS=2 DURATION=10 PAIRS=2 WARMUP=2
#   HELD=10                        held assistant calls in the lane part (the lane's width;
#                                  at most half of REQUEST_THREADS)
#   PARTS="messages summary-reporters summary-volunteers lane"
#   SERVICE_STDOUT=file|null  BUILD_DIR=bench/build  SKIP_BUILD=1  KEEP_TMP=1
#   SERVER_BIN=PATH                use this pawlert-server instead of building one
set -euo pipefail

# shellcheck source=bench/lib.sh
. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

CONNECTIONS=${CONNECTIONS:-64}
WRK_THREADS=${WRK_THREADS:-2}
DURATION=${DURATION:-10}
PAIRS=${PAIRS:-2}
WARMUP=${WARMUP:-2}
HELD=${HELD:-10}
PARTS=${PARTS:-"messages summary-reporters summary-volunteers lane"}

require_positive CONNECTIONS WRK_THREADS DURATION PAIRS WARMUP HELD
((DURATION <= 120)) || die "DURATION is limited to 120 seconds"
((PAIRS <= 10)) || die "PAIRS is limited to 10"
((HELD <= 100)) || die "HELD is limited to 100"
command -v openssl >/dev/null || die "openssl is missing"
[[ -x /usr/bin/python3 ]] || die "/usr/bin/python3 is missing"

require_tools
build_binaries
make_tmp pawlert-chat

# ---- the stand-in of the assistant's service ---------------------------------------------
standin_pid=
held_pids=()
standin_dir=$tmp/standin

stop_standin() {
    local pid
    for pid in "${held_pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    for pid in "${held_pids[@]}"; do wait "$pid" 2>/dev/null || true; done
    held_pids=()
    [[ -n $standin_pid ]] || return 0
    kill -TERM "$standin_pid" 2>/dev/null || true
    wait "$standin_pid" 2>/dev/null || true
    standin_pid=
}
trap 'rc=$?; set +e; stop_standin; (exit $rc); cleanup' EXIT

start_standin() {
    mkdir -p "$standin_dir"
    printf 'subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n' >"$standin_dir/ext.cnf"
    {
        openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout "$standin_dir/ca.key" \
            -out "$standin_dir/ca.pem" -days 2 -subj "/CN=Pawlert bench CA"
        openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout "$standin_dir/server.key" \
            -out "$standin_dir/server.csr" -subj "/CN=127.0.0.1"
        openssl x509 -req -in "$standin_dir/server.csr" -CA "$standin_dir/ca.pem" -CAkey "$standin_dir/ca.key" \
            -CAcreateserial -out "$standin_dir/server.pem" -days 2 -extfile "$standin_dir/ext.cnf"
    } >"$standin_dir/openssl.log" 2>&1 || { cat "$standin_dir/openssl.log" >&2; die "making the test certificates failed"; }
    /usr/bin/python3 "$root/tests/tools/maxplus_standin.py" --cert "$standin_dir/server.pem" \
        --key "$standin_dir/server.key" --dir "$standin_dir" >"$standin_dir/log" 2>&1 &
    standin_pid=$!
    local deadline=$((SECONDS + 20))
    until [[ -s $standin_dir/port ]]; do
        kill -0 "$standin_pid" 2>/dev/null && ((SECONDS < deadline)) || { cat "$standin_dir/log" >&2; die "the stand-in did not start"; }
        sleep 0.1
    done
    standin_url=https://127.0.0.1:$(<"$standin_dir/port")
}

# The requests the stand-in has received so far.
standin_requests() { find "$standin_dir" -maxdepth 1 -name 'request-*' | wc -l; }

start_database
prepare_service
note "starting the assistant's stand-in"
start_standin
# The service's settings for the assistant (start_service passes the environment on). The
# held calls last until released, whatever the time-out.
export MAXPLUS_API_KEY=bench-key MAXPLUS_BASE_URL=$standin_url TLS_CA_FILE=$standin_dir/ca.pem
export MAXPLUS_TIMEOUT_SECONDS=3600 MAXPLUS_MAX_CONCURRENT=$HELD
note "starting the service on 127.0.0.1:$svc_port"
start_service

note "seeding (bench/seed_chat.sql)"
seed_start=$SECONDS
sql <"$bench/seed_chat.sql" >/dev/null
note "seeded in $((SECONDS - seed_start)) s: $(sql -e "SELECT CONCAT((SELECT COUNT(*) FROM users), ' users, ', (SELECT COUNT(*) FROM emergency_reports), ' reports, ', (SELECT COUNT(*) FROM chat_messages), ' messages')")"

token_of="SHA2(CONCAT('bench-token-', user_id), 256)"
readers_file=$tmp/readers.txt        # user_id token report_id: each report's reporter
reporters_file=$tmp/reporters.txt    # user_id token
volunteers_file=$tmp/volunteers.txt  # user_id token
messages_params=$tmp/messages_params.txt
sql -e "SELECT user_id, $token_of, report_id FROM emergency_reports WHERE case_code LIKE 'SOS-BENCH-%' ORDER BY report_id" >"$readers_file"
sql -e "SELECT user_id, $token_of FROM users WHERE username LIKE 'bench\\_rep\\_%' ORDER BY user_id" >"$reporters_file"
sql -e "SELECT user_id, $token_of FROM users WHERE username LIKE 'bench\\_vol\\_%' ORDER BY user_id" >"$volunteers_file"
awk '{ print $3, "emergency", $1 }' "$readers_file" >"$messages_params"
(($(wc -l <"$readers_file") == 5000)) || die "expected 5,000 seeded reports"
(($(wc -l <"$reporters_file") == 1000 && $(wc -l <"$volunteers_file") == 50)) || die "expected 1,050 seeded users"

# A statement of src/handlers/chat.cpp, as the handler runs it: the pieces of the named
# string constant joined.
handler_sql() {
    local text
    text=$(sed -n "/constexpr std::string_view $1 =/,/;\$/p" "$root/src/handlers/chat.cpp" |
        sed -n 's/^ *"\(.*\)"[;]*$/\1/p' | tr -d '\n')
    [[ $text == SELECT* || $text == UPDATE* ]] || die "could not read $1 from src/handlers/chat.cpp"
    printf '%s' "$text"
}
sel_messages=$(handler_sql kSelectMessages)
mark_read=$(handler_sql kMarkConversationRead)
sel_summary=$(handler_sql kSelectSummary)

# Checks by hand before measuring.
read -r rid rtok rreport <"$readers_file"
reply=$(curl -sS --max-time 10 -H "X-User-ID: $rid" -H "Authorization: Bearer $rtok" -w '\n%{http_code}' \
    "$base/api/chat/messages?report_id=$rreport")
[[ ${reply##*$'\n'} == 200 && $reply == '{"count":20,'* ]] || die "GET /api/chat/messages does not answer as expected: ${reply:0:300}"
read -r vid vtok <"$volunteers_file"
reply=$(curl -sS --max-time 10 -H "X-User-ID: $vid" -H "Authorization: Bearer $vtok" -w '\n%{http_code}' "$base/api/chat/summary")
[[ ${reply##*$'\n'} == 200 && $reply == *'"count":100,'* ]] || die "GET /api/chat/summary does not answer as expected: ${reply:0:300}"

echo "machine: $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg); service REQUEST_THREADS=${REQUEST_THREADS:-default} DB_POOL_SIZE=${DB_POOL_SIZE:-default}; wrk -t$WRK_THREADS -c$CONNECTIONS -d${DURATION}s vs db_select --threads $CONNECTIONS --duration $DURATION"
echo "the summary's plan for one volunteer:"
sql --table -e "EXPLAIN ${sel_summary//\?/$vid}" | sed 's/^/    /'

summary=()

# hold N: N questions to the assistant that the stand-in holds; returns once it has them all.
hold() {
    local n=$1 before i deadline
    rm -f "$standin_dir/release"
    printf '{"action":"hang"}' >"$standin_dir/reply.json"
    before=$(standin_requests)
    for ((i = 1; i <= n; i++)); do
        curl -sS -o /dev/null --max-time 3600 -H 'Content-Type: application/json' \
            -H "Authorization: Bearer $rtok" -d "{\"user_id\":$rid,\"question\":\"held $i\"}" "$base/api/chat" &
        held_pids+=($!)
    done
    deadline=$((SECONDS + 30))
    until (($(standin_requests) >= before + n)); do
        ((SECONDS < deadline)) || die "the stand-in received $(($(standin_requests) - before)) of $n held questions"
        sleep 0.1
    done
}

# release: the stand-in closes the held calls; waits for their questions to be answered.
release() {
    local pid
    touch "$standin_dir/release"
    for pid in "${held_pids[@]}"; do wait "$pid" 2>/dev/null || true; done
    held_pids=()
}

lane() {
    local i alone held busy label
    note "lane: GET /api/profile alone and with $HELD held assistant calls, $PAIRS pairs of ${DURATION}s"
    wrk_measure "$WARMUP" "$CONNECTIONS" "$base/api/profile" "$bench/profile.lua" "$reporters_file" >/dev/null
    for ((i = 1; i <= PAIRS; i++)); do
        alone=$(wrk_measure "$DURATION" "$CONNECTIONS" "$base/api/profile" "$bench/profile.lua" "$reporters_file")
        hold "$HELD"
        held=$(wrk_measure "$DURATION" "$CONNECTIONS" "$base/api/profile" "$bench/profile.lua" "$reporters_file")
        # One more question while the lane is full.
        busy=$(curl -sS --max-time 30 -w ' %{time_total}' -H 'Content-Type: application/json' \
            -H "Authorization: Bearer $rtok" -d "{\"user_id\":$rid,\"question\":\"one more\"}" "$base/api/chat")
        [[ $busy == *'ผู้ใช้งานจำนวนมาก'* ]] || die "a question with the lane full was not answered busy: $busy"
        release
        ((($(field non2xx "$alone") + $(field non2xx "$held")) == 0)) || die "GET /api/profile answered with a non-2xx status"
        printf 'lane pair %d  profile alone %9s req/s  p99 %7s ms  | with %d held %9s req/s  p99 %7s ms  | question with the lane full answered in %s s\n' \
            "$i" "$(field rps "$alone")" "$(field p99_ms "$alone")" "$HELD" "$(field rps "$held")" "$(field p99_ms "$held")" "${busy##* }"
        label="lane pair $i: profile p99 alone $(field p99_ms "$alone") ms, with $HELD held $(field p99_ms "$held") ms; req/s $(field rps "$alone") / $(field rps "$held")"
        summary+=("$label")
    done
}

for part in $PARTS; do
    case $part in
    messages)
        series "messages" "/api/chat/messages" "$bench/chat_messages.lua" "$readers_file" "$messages_params" \
            "1,2,3,3:$sel_messages" "1,2,3:$mark_read"
        ;;
    summary-reporters)
        series "summary-reporters" "/api/chat/summary" "$bench/chat_summary.lua" "$reporters_file" "$reporters_file" \
            "1,1,1:$sel_summary"
        ;;
    summary-volunteers)
        series "summary-volunteers" "/api/chat/summary" "$bench/chat_summary.lua" "$volunteers_file" "$volunteers_file" \
            "1,1,1:$sel_summary"
        ;;
    lane) lane ;;
    *) die "unknown part \"$part\"" ;;
    esac
done

echo
echo "summary"
printf '  %s\n' "${summary[@]}"

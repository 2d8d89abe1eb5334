#!/usr/bin/env bash
# Requests blocked on a locked row, and what the other routes get meanwhile, side by side.
#
#   bench/blocked.sh
#   SERVERS="before=PATH after=PATH" bench/blocked.sh
#
# Starts a private MariaDB and one service per build (SERVERS, else the Release build of
# this tree) on it, registers and logs in $USERS users through the API. Each round, for
# every build in turn (the order flips from one round to the next):
#   alone     `wrk --latency -c$PROBE_CONNECTIONS` for $PROBE_SECONDS s on GET /api/profile
#             of the other users, on OPTIONS /api/profile and on a path without a route;
#   blocked   a mariadb session holds the first user's `users` row (SELECT ... FOR UPDATE
#             in an open transaction) for $HOLD s; $UPDATES concurrent
#             POST /api/profile/update of that user (its token) wait on the lock; the same
#             three probes run meanwhile. After the lock is released it prints what the
#             updates got (statuses, times).
# It prints the probes' req/s and p99 blocked and alone, their ratios, the database pool's
# size and the database's lock wait time-out. Everything it started is stopped on exit.
#
# Settings (environment):
#   SERVERS="NAME=PATH ..."   the builds to measure (default: build this tree, "service")
#   USERS=20 UPDATES=33 HOLD=15 PROBE_SECONDS=3 PAIRS=2 (rounds) WARMUP=2
#   PROBE_CONNECTIONS=8 WRK_THREADS=1 PROBE_TIMEOUT=2 (seconds, wrk's per-request time-out)
#   DB_POOL_SIZE, REQUEST_THREADS  passed to the services when set (else their defaults)
#   SERVICE_STDOUT=file|null  BUILD_DIR SKIP_BUILD=1 KEEP_TMP=1
set -euo pipefail

# shellcheck source=bench/lib.sh
. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

USERS=${USERS:-20}
UPDATES=${UPDATES:-33}
HOLD=${HOLD:-15}
PROBE_SECONDS=${PROBE_SECONDS:-3}
PAIRS=${PAIRS:-2}
WARMUP=${WARMUP:-2}
PROBE_CONNECTIONS=${PROBE_CONNECTIONS:-8}
WRK_THREADS=${WRK_THREADS:-1}
PROBE_TIMEOUT=${PROBE_TIMEOUT:-2}

require_positive USERS UPDATES HOLD PROBE_SECONDS PAIRS WARMUP PROBE_CONNECTIONS WRK_THREADS PROBE_TIMEOUT
((USERS >= 2)) || die "USERS must be at least 2 (one locked, the others probed)"
((PAIRS <= 10)) || die "PAIRS is limited to 10"
((UPDATES <= 200)) || die "UPDATES is limited to 200"
# The three probes and the 3 s for the updates to reach the lock fit in the hold.
((3 * PROBE_SECONDS + 4 < HOLD)) || die "HOLD must exceed 3 * PROBE_SECONDS + 4"
((HOLD <= 120)) || die "HOLD is limited to 120 seconds"

require_tools --install-wrk
service_builds
make_tmp pawlert-blocked
wrk_request_timeout=$PROBE_TIMEOUT
start_database
start_builds

# The lock holder runs in the background; stopped on exit too.
holder_pid=''
stop_holder() {
    [[ -z $holder_pid ]] || stop_process "$holder_pid"
    holder_pid=''
}
trap 'rc=$?; stop_holder; (exit $rc); cleanup' EXIT

users_file=$tmp/users.txt
note "registering and logging in $USERS users through ${service_names[0]}"
register_users "$USERS" "$users_file" bench_user "Bench User" 08100
read -r locked_id locked_token <"$users_file"
tail -n +2 "$users_file" >"$tmp/others.txt"

lock_timeout=$(sql -e 'SELECT @@GLOBAL.innodb_lock_wait_timeout')
echo "machine: $(nproc) cores; probes wrk -t$WRK_THREADS -c$PROBE_CONNECTIONS -d${PROBE_SECONDS}s --timeout ${PROBE_TIMEOUT}s;" \
    "$UPDATES updates of user $locked_id held for ${HOLD}s"
echo "service database pool: DB_POOL_SIZE=${DB_POOL_SIZE:-unset (one connection per request thread: REQUEST_THREADS, ${REQUEST_THREADS:-default 32})};" \
    "database: innodb_lock_wait_timeout ${lock_timeout} s (the hold is ${HOLD} s)"

# ---- the probes -----------------------------------------------------------------------
probe_kinds=(profile options unknown)
probe() {
    case $1 in
    profile) wrk_measure "$2" "$PROBE_CONNECTIONS" "$base/api/profile" "$bench/profile.lua" "$tmp/others.txt" ;;
    options) wrk_measure "$2" "$PROBE_CONNECTIONS" "$base/api/profile" "$bench/options.lua" ;;
    unknown) wrk_measure "$2" "$PROBE_CONNECTIONS" "$base/api/no-such-route" ;;
    esac
}

# By "build condition kind": each round's "req/s p99".
declare -A figures=()
# run_probes NAME CONDITION: the three probes on the current service, one line.
run_probes() {
    local kind out line late
    line="  $1 $2:"
    for kind in "${probe_kinds[@]}"; do
        out=$(probe "$kind" "$PROBE_SECONDS")
        late=$(timeouts "$out")
        figures[$1 $2 $kind]+="${figures[$1 $2 $kind]:+,}$(field rps "$out") $(field p99_ms "$out") $late"
        line+=" $kind $(field rps "$out") req/s p99 $(field p99_ms "$out") ms"
        ((late == 0)) || line+=" ($late timed out after ${PROBE_TIMEOUT}s)"
        [[ $kind == unknown ]] || (($(field non2xx "$out") == 0)) || line+=" ($(field non2xx "$out") non-2xx)"
        line+=";"
    done
    echo "${line%;}"
}

# hold_lock: a mariadb session locks the first user's row for $HOLD s in the background;
# returns once the lock is held.
hold_lock() {
    : >"$tmp/lock.out"
    sql --unbuffered -e "BEGIN; SELECT user_id FROM users WHERE user_id = $locked_id FOR UPDATE; DO SLEEP($HOLD); COMMIT;" \
        >"$tmp/lock.out" 2>"$tmp/lock.err" &
    holder_pid=$!
    local i
    for ((i = 0; i < 100; i++)); do
        grep -q "^$locked_id\$" "$tmp/lock.out" && return 0
        kill -0 "$holder_pid" 2>/dev/null || die "the lock holder stopped: $(cat "$tmp/lock.err")"
        sleep 0.1
    done
    die "the lock holder did not get the row within 10 s"
}

# send_updates: $UPDATES concurrent profile updates of the locked user, each writing
# "status seconds" to $tmp/updates/N.
send_updates() {
    rm -rf "$tmp/updates"
    mkdir -p "$tmp/updates"
    local n
    update_pids=()
    for ((n = 1; n <= UPDATES; n++)); do
        curl -sS -o "$tmp/updates/$n.body" --max-time $((HOLD + 60)) -w '%{http_code} %{time_total}\n' -X POST \
            -H 'Content-Type: application/json' -H "Authorization: Bearer $locked_token" \
            -d "{\"user_id\":$locked_id,\"full_name\":\"Bench User 1 ($n)\",\"email\":\"bench_user_1@example.test\",\"phone\":\"0810000001\"}" \
            "$base/api/profile/update" >"$tmp/updates/$n" 2>&1 &
        update_pids+=($!)
    done
}

# wait_updates: waits for the updates to end.
wait_updates() {
    local pid
    for pid in "${update_pids[@]}"; do wait "$pid" || true; done
}

# updates_outcome: what the updates got, "statuses 200 x33; min-max s each", and the
# replies other than 200, counted by status, time and text.
updates_outcome() {
    local n
    for ((n = 1; n <= UPDATES; n++)); do cat "$tmp/updates/$n"; done | awk '
        $1 ~ /^[0-9]+$/ { n[$1]++; if (min == "" || $2 < min) min = $2; if ($2 > max) max = $2; next }
        { n["curl error"]++ }
        END { for (s in n) list = list (list == "" ? "" : ", ") s " x" n[s]; printf "statuses %s; %.1f-%.1f s each\n", list, min, max }'
    for ((n = 1; n <= UPDATES; n++)); do
        read -r status secs <"$tmp/updates/$n" || true
        [[ ${status:-} == 200 ]] ||
            printf '%s after %.0f s: %s\n' "${status:-?}" "${secs:-0}" "$(head -c 300 "$tmp/updates/$n.body" 2>/dev/null)"
    done | sort | uniq -c | sed 's/^ */    /'
}

condition_blocked() {
    local name=$1 waiting start
    hold_lock
    start=$SECONDS
    send_updates
    # Until the waiting statements are as many as the updates, or their number has not
    # grown for a second (at most 3 s).
    local i last=-1 same=0
    for ((i = 0; i < 30 && same < 10; i++)); do
        sleep 0.1
        waiting=$(sql -e "SELECT COUNT(*) FROM information_schema.innodb_trx WHERE trx_state = 'LOCK WAIT'")
        ((waiting >= UPDATES)) && break
        ((waiting > 0 && waiting == last)) && same=$((same + 1)) || same=0
        last=$waiting
    done
    echo "  $name blocked: $waiting updates waiting on the lock in the database after $((i + 1))00 ms"
    run_probes "$name" blocked
    wait "$holder_pid" || die "the lock holder failed: $(cat "$tmp/lock.err")"
    holder_pid=
    wait_updates
    echo "  $name updates after the lock was released ($((SECONDS - start)) s after they were sent): $(updates_outcome)"
}

# ---- run ------------------------------------------------------------------------------
for name in "${service_names[@]}"; do
    use_service "$name"
    for kind in "${probe_kinds[@]}"; do probe "$kind" "$WARMUP" >/dev/null; done
done
order=("${service_names[@]}")
for ((round = 1; round <= PAIRS; round++)); do
    echo "round $round (load average $(cut -d' ' -f1-3 /proc/loadavg))"
    for name in "${order[@]}"; do
        use_service "$name"
        run_probes "$name" alone
        condition_blocked "$name"
    done
    flip_order
done

echo
echo "summary (per round: req/s and p99 while blocked against alone; ratios blocked / alone)"
for name in "${service_names[@]}"; do
    for kind in "${probe_kinds[@]}"; do
        awk -v a="${figures[$name alone $kind]}" -v b="${figures[$name blocked $kind]}" -v m="$name" -v k="$kind" 'BEGIN {
            n = split(a, ra, ","); split(b, rb, ",")
            line = sprintf("  %-8s %-8s", m, k)
            for (i = 1; i <= n; i++) {
                split(ra[i], x, " "); split(rb[i], y, " ")
                line = line sprintf("  round %d: %.0f -> %.0f req/s (%.2fx), p99 %.2f -> %.2f ms (%s)%s", i, x[1], y[1],
                    x[1] > 0 ? y[1] / x[1] : 0, x[2], y[2], (y[3] > 0 || y[1] == 0) ? "none" : sprintf("%.2fx", x[2] > 0 ? y[2] / x[2] : 0),
                    y[3] > 0 ? sprintf(", %d timed out", y[3]) : "")
            }
            print line
        }'
    done
done

#!/usr/bin/env bash
# Latency of light requests while the service is flooded, several builds side by side.
#
#   bench/floods.sh
#   SERVERS="before=PATH after=PATH" SKIP_BUILD=1 bench/floods.sh
#
# Starts a private MariaDB and one service per build (SERVERS, else the Release build of
# this tree) on it, registers and logs in $USERS users through the API, then measures
# `wrk --latency -c$PROBE_CONNECTIONS` on GET /api/profile (and on OPTIONS /api/profile)
# for $DURATION seconds under each condition:
#   alone      nothing else runs (profile, then OPTIONS);
#   held       $IDLE idle connections and $SLOW connections that send one header byte a
#              second are held open (bench/hold_connections.py, which opens again any
#              that the service closes);
#   logins     `wrk -c$FLOOD_CONNECTIONS` posts /api/login for an existing account with a
#              wrong password (bench/login_flood.lua) all the while; profile, then OPTIONS.
# Each round runs every condition for every build, the builds in turns (the order flips
# from one round to the next). It prints the p99s, the flood's own rate and statuses, the
# service's peak resident memory in each condition (VmHWM, reset before it), and checks:
# held profile p99 within 1.5x of alone, during the logins profile p99 within 2x of alone
# and OPTIONS p99 within 2x of alone (and both under 50 ms). It also prints each build's
# resident memory at idle (VmRSS after start-up and registration). Everything it started
# is stopped on exit.
#
# Settings (environment):
#   SERVERS="NAME=PATH ..."   the builds to measure (default: build this tree, "service")
#   USERS=20 DURATION=8 PAIRS=2 (rounds) WARMUP=2
#   PROBE_CONNECTIONS=8 WRK_THREADS=1 IDLE=1000 SLOW=100 FLOOD_CONNECTIONS=100
#   WRK_CPUS=LIST             the probes' wrk on these CPUs (keep the script itself, and so
#                             the service and the flood, off them with taskset)
#   SERVICE_STDOUT=file|null  BUILD_DIR SKIP_BUILD=1 KEEP_TMP=1
set -euo pipefail

# shellcheck source=bench/lib.sh
. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

USERS=${USERS:-20}
DURATION=${DURATION:-8}
PAIRS=${PAIRS:-2}
WARMUP=${WARMUP:-2}
PROBE_CONNECTIONS=${PROBE_CONNECTIONS:-8}
WRK_THREADS=${WRK_THREADS:-1}
IDLE=${IDLE:-1000}
SLOW=${SLOW:-100}
FLOOD_CONNECTIONS=${FLOOD_CONNECTIONS:-100}

require_positive USERS DURATION PAIRS WARMUP PROBE_CONNECTIONS WRK_THREADS IDLE SLOW FLOOD_CONNECTIONS
((DURATION <= 120)) || die "DURATION is limited to 120 seconds"
((PAIRS <= 10)) || die "PAIRS is limited to 10"
command -v python3 >/dev/null || die "python3 is missing"

require_tools --install-wrk
service_builds
# The services and the holder keep well over a thousand sockets open.
ulimit -n "$(ulimit -Hn)"
(($(ulimit -n) >= 2 * (IDLE + SLOW) + 256)) || die "the open-file limit $(ulimit -n) is too low for $IDLE + $SLOW connections"
make_tmp pawlert-floods
start_database
start_builds

# Holder and flood run in the background; stopped on exit too.
holder_pid='' flood_pid=''
stop_load() {
    [[ -z $holder_pid ]] || stop_process "$holder_pid"
    [[ -z $flood_pid ]] || stop_process "$flood_pid"
    holder_pid='' flood_pid=''
}
trap 'rc=$?; stop_load; (exit $rc); cleanup' EXIT

users_file=$tmp/users.txt
note "registering and logging in $USERS users through ${service_names[0]}"
register_users "$USERS" "$users_file" bench_user "Bench User" 08100

# ---- one measurement ------------------------------------------------------------------
profile_probe() { wrk_measure "$1" "$PROBE_CONNECTIONS" "$base/api/profile" "$bench/profile.lua" "$users_file"; }
options_probe() { wrk_measure "$1" "$PROBE_CONNECTIONS" "$base/api/profile" "$bench/options.lua"; }

reset_peak() { echo 5 >"/proc/$service_pid/clear_refs" 2>/dev/null || true; }
peak_mib() { awk '/^VmHWM/ { printf "%.0f", $2 / 1024 }' "/proc/$service_pid/status"; }
# record_peak NAME CONDITION: $peak, the peak resident memory since reset_peak (MiB), also
# kept by build and condition for the summary.
declare -A peak_rounds=()
record_peak() {
    peak=$(peak_mib)
    peak_rounds[$1 $2]+="${peak_rounds[$1 $2]:+/}$peak"
}
resident_mib() { awk '/^VmRSS/ { printf "%.1f", $2 / 1024 }' "/proc/$service_pid/status"; }

# probe_line WHAT RESULT: "WHAT p99 X ms (R req/s, service CPU C us/req[, N non-2xx][, N
# timed out])".
probe_line() {
    local bad late
    bad=$(field non2xx "$2") late=$(timeouts "$2")
    printf '%s p99 %s ms (%s req/s, service CPU %s us/req%s%s)' "$1" "$(field p99_ms "$2")" "$(field rps "$2")" "$(field cpu_svc_us "$2")" \
        "$( ((bad == 0)) || echo ", $bad non-2xx")" "$( ((late == 0)) || echo ", $late timed out after ${wrk_request_timeout}s")"
}

# By "build condition what": each round's p99 (ms), or "none" for a round in which requests
# timed out (wrk leaves those out of its p99) or none was answered.
declare -A p99_rounds=()
add_p99() {
    local v
    v=$(field p99_ms "$2")
    (($(timeouts "$2") == 0)) && awk -v r="$(field rps "$2")" 'BEGIN { exit !(r > 0) }' || v=none
    p99_rounds[$1]+="${p99_rounds[$1]:+ }$v"
}

condition_alone() {
    local name=$1 prof opts
    reset_peak
    prof=$(profile_probe "$DURATION")
    opts=$(options_probe "$DURATION")
    add_p99 "$name alone profile" "$prof"
    add_p99 "$name alone options" "$opts"
    record_peak "$name" alone
    echo "  $name alone:  $(probe_line profile "$prof"); $(probe_line OPTIONS "$opts"); peak RSS $peak MiB"
}

condition_held() {
    local name=$1 prof i summary
    reset_peak
    python3 "$bench/hold_connections.py" --port "$svc_port" --idle "$IDLE" --slow "$SLOW" \
        --duration $((DURATION + 120)) >"$tmp/holder.out" 2>"$tmp/holder.err" &
    holder_pid=$!
    for ((i = 0; i < 600; i++)); do
        grep -q '^HELD' "$tmp/holder.out" && break
        kill -0 "$holder_pid" 2>/dev/null || { cat "$tmp/holder.err" >&2; die "the connection holder stopped"; }
        sleep 0.1
    done
    grep -q '^HELD' "$tmp/holder.out" || die "the connection holder did not open its connections within 60 s"
    sleep 1
    prof=$(profile_probe "$DURATION")
    stop_process "$holder_pid"
    holder_pid=
    summary=$(sed -n 's/^SUMMARY //p' "$tmp/holder.out")
    add_p99 "$name held profile" "$prof"
    record_peak "$name" held
    echo "  $name held:   $(probe_line profile "$prof"); peak RSS $peak MiB; holder: ${summary:-no summary}"
}

# settle: waits until the current service uses about 2 % of a core or less (at most 60 s) and
# prints the seconds it took: work for requests whose clients have gone would otherwise
# fall into the next measurement.
settle() {
    local t0 t1 start=$SECONDS
    while ((SECONDS - start < 60)); do
        t0=$(proc_ticks "$service_pid")
        sleep 0.5
        t1=$(proc_ticks "$service_pid")
        ((t1 - t0 <= ticks_per_sec / 80)) && break
    done
    echo $((SECONDS - start))
}

condition_logins() {
    local name=$1 prof opts out user
    user=bench_user_1
    reset_peak
    timeout $((2 * DURATION + 60)) wrk -t1 -c"$FLOOD_CONNECTIONS" -d$((2 * DURATION + 2))s --latency --timeout 10s \
        -s "$bench/login_flood.lua" "$base/api/login" -- "$user" >"$tmp/flood.out" 2>&1 &
    flood_pid=$!
    sleep 1
    prof=$(profile_probe "$DURATION")
    opts=$(options_probe "$DURATION")
    wait "$flood_pid" || die "the login flood failed: $(cat "$tmp/flood.out")"
    flood_pid=
    out=$(awk '/^Requests\/sec:/ { r = $2 } /^ +99%/ { p = $2 } /^STATUS/ { s = $0; sub(/^STATUS /, "", s) }
        /Socket errors:/ { sub(/.*Socket errors: /, ""); e = " socket errors " $0 }
        END { printf "%s logins/s, p99 %s, %s%s", r, p, s, e }' "$tmp/flood.out")
    add_p99 "$name logins profile" "$prof"
    add_p99 "$name logins options" "$opts"
    record_peak "$name" logins
    echo "  $name logins: $(probe_line profile "$prof"); $(probe_line OPTIONS "$opts"); peak RSS $peak MiB; flood: $out;" \
        "busy for $(settle) s after it"
}

# ---- run ------------------------------------------------------------------------------
echo "machine: $(nproc) cores; probes wrk -t$WRK_THREADS -c$PROBE_CONNECTIONS -d${DURATION}s; held: $IDLE idle + $SLOW slow; logins: $FLOOD_CONNECTIONS connections"
# Resident memory at idle: after start-up and the registrations, before any load. Every
# build has hashed passwords as often: the others log the users in once.
declare -A idle_rss=()
for name in "${service_names[@]:1}"; do
    use_service "$name"
    for ((n = 1; n <= USERS; n += 2)); do
        pids=()
        for ((k = n; k < n + 2 && k <= USERS; k++)); do
            curl -fsS -o /dev/null --max-time 30 -H 'Content-Type: application/json' -X POST "$base/api/login" \
                -d "{\"username\":\"bench_user_$k\",\"password\":\"bench-password-$k\"}" &
            pids+=($!)
        done
        for pid in "${pids[@]}"; do wait "$pid" || die "logging the users in through $name failed"; done
    done
done
for name in "${service_names[@]}"; do
    use_service "$name"
    idle_rss[$name]=$(resident_mib)
    echo "  $name idle: VmRSS ${idle_rss[$name]} MiB"
done
for name in "${service_names[@]}"; do
    use_service "$name"
    profile_probe "$WARMUP" >/dev/null
done
order=("${service_names[@]}")
for ((round = 1; round <= PAIRS; round++)); do
    echo "round $round (load average $(cut -d' ' -f1-3 /proc/loadavg))"
    for name in "${order[@]}"; do
        use_service "$name"
        condition_alone "$name"
        condition_held "$name"
        condition_logins "$name"
    done
    flip_order
done

echo
echo "summary (p99 per round; targets: held profile within 1.5x of alone, during the logins profile within 2x of alone and OPTIONS unaffected)"
# under KEY LIMIT_MS: "a, b ms: under LIMIT ms in K of N rounds".
under() {
    local v met=0 list=()
    for v in ${p99_rounds[$1]}; do
        list+=("$v")
        [[ $v != none ]] && awk -v v="$v" -v l="$2" 'BEGIN { exit !(v < l) }' && met=$((met + 1))
    done
    local IFS=/
    echo "${list[*]} ms: under $2 ms in $met of $PAIRS rounds"
}
# against KEY_ALONE KEY_OTHER LIMIT: "a -> b ms (Rx), ...: within LIMITx in K of N rounds".
against() {
    local alone other i r ratios=() met=0
    read -ra alone <<<"${p99_rounds[$1]}"
    read -ra other <<<"${p99_rounds[$2]}"
    for ((i = 0; i < PAIRS; i++)); do
        r=$(awk -v a="${alone[i]}" -v h="${other[i]}" 'BEGIN { if (a == "none" || h == "none") print "none"; else printf "%.2fx", h / a }')
        ratios+=("${alone[i]} -> ${other[i]} ms ($r)")
        awk -v r="${r%x}" -v l="$3" 'BEGIN { exit !(r != "none" && r <= l) }' && met=$((met + 1))
    done
    local joined
    joined=$(printf '%s, ' "${ratios[@]}")
    echo "${joined%, }: within $3x in $met of $PAIRS rounds"
}
for name in "${service_names[@]}"; do
    echo "  $name: profile alone -> held: $(against "$name alone profile" "$name held profile" 1.5)"
    echo "  $name: profile alone -> logins: $(against "$name alone profile" "$name logins profile" 2)"
    echo "  $name: OPTIONS alone -> logins: $(against "$name alone options" "$name logins options" 2)"
    echo "  $name: during the logins profile $(under "$name logins profile" 50); OPTIONS $(under "$name logins options" 50)"
    echo "  $name: memory: idle VmRSS ${idle_rss[$name]} MiB; peak RSS per round alone ${peak_rounds[$name alone]}," \
        "held ${peak_rounds[$name held]}, logins ${peak_rounds[$name logins]} MiB"
done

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
set -euo pipefail

bench=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$bench/.." && pwd)

USERS=${USERS:-100}
CONNECTIONS=${CONNECTIONS:-64}
WRK_THREADS=${WRK_THREADS:-2}
DURATION=${DURATION:-10}
PAIRS=${PAIRS:-3}
WARMUP=${WARMUP:-2}
HTTP_CEILING=${HTTP_CEILING:-1}
SERVICE_STDOUT=${SERVICE_STDOUT:-file}
BUILD_DIR=${BUILD_DIR:-$bench/build}
SKIP_BUILD=${SKIP_BUILD:-0}
KEEP_TMP=${KEEP_TMP:-0}
THREADS_LIST=${THREADS_LIST:-${REQUEST_THREADS:-default}}

die() { echo "profile.sh: $*" >&2; exit 1; }
note() { echo "== $*" >&2; }

for v in USERS CONNECTIONS WRK_THREADS DURATION PAIRS WARMUP; do
    [[ ${!v} =~ ^[0-9]+$ ]] && ((${!v} > 0)) || die "$v must be a positive integer"
done
((DURATION <= 120)) || die "DURATION is limited to 120 seconds"
((PAIRS <= 10)) || die "PAIRS is limited to 10"
for t in $THREADS_LIST; do
    [[ $t == default || $t =~ ^[1-9][0-9]*$ ]] || die "bad REQUEST_THREADS value \"$t\""
done

# ---- tools ----------------------------------------------------------------------------
if ! command -v wrk >/dev/null; then
    if ((EUID == 0)) && command -v apt-get >/dev/null; then
        note "installing wrk"
        DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends wrk >/dev/null ||
            { apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends wrk >/dev/null; }
    fi
    command -v wrk >/dev/null || die "wrk is missing (apt-get install wrk)"
fi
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
tmp=$(mktemp -d /tmp/pawlert-bench.XXXXXX)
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
    if ((KEEP_TMP)); then echo "profile.sh: kept $tmp" >&2; else rm -rf "$tmp"; fi
    exit "$rc"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# A free TCP port on 127.0.0.1, other than the ones given.
free_port() {
    local p i
    for ((i = 0; i < 200; i++)); do
        p=$((20000 + RANDOM % 40000))
        [[ " $* " == *" $p "* ]] && continue
        [[ -z $(ss -Htln "sport = :$p" 2>/dev/null) ]] && { echo "$p"; return 0; }
    done
    die "no free port found"
}

# CPU time (user + system) of a process so far, in clock ticks.
ticks_per_sec=$(getconf CLK_TCK)
proc_ticks() {
    local stat
    stat=$(<"/proc/$1/stat") || { echo 0; return; }
    stat=${stat##*) }
    awk '{ print $12 + $13 }' <<<"$stat"
}
# CPU seconds used so far by the children that this shell has waited for (the load
# generators). `times` runs in the calling shell itself: in a $(...) it would only see
# the fresh subshell's (empty) account.
children_cpu_into() {
    local file=$tmp/times.$BASHPID line
    times >"$file"
    line=$(tail -n 1 "$file")
    printf -v "$1" '%s' "$(awk '{ t = 0; for (i = 1; i <= 2; i++) { split($i, a, /[ms]/); t += a[1] * 60 + a[2] } printf "%.3f", t }' <<<"$line")"
}

# ---- database -------------------------------------------------------------------------
db_port=$(free_port)
note "starting MariaDB on 127.0.0.1:$db_port ($datadir)"
"$root/scripts/mariadb.sh" start "$datadir" "$db_port"
"$root/scripts/mariadb.sh" load "$db_port" pawlert
mariadbd_pid=$(<"$datadir/mariadbd.pid")

# ---- service --------------------------------------------------------------------------
svc_port=$(free_port "$db_port")
svc_dir=$tmp/service
mkdir -p "$svc_dir"
base=http://127.0.0.1:$svc_port

# start_service THREADS: THREADS is a number or "default".
start_service() {
    local threads=$1 out=/dev/null
    [[ $SERVICE_STDOUT == file ]] && out=$svc_dir/stdout.log
    local env_args=(-u REQUEST_THREADS -u DB_POOL_SIZE
        PORT="$svc_port" DB_ADDR="127.0.0.1:$db_port" DB_NAME=pawlert DB_USER=root DB_PASSWORD=)
    [[ $threads != default ]] && env_args+=(REQUEST_THREADS="$threads")
    [[ -n ${DB_POOL_SIZE:-} ]] && env_args+=(DB_POOL_SIZE="$DB_POOL_SIZE")
    # Its own working directory: no stray .env is read and ./uploads lands in the temp dir.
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

# ---- users ----------------------------------------------------------------------------
users_file=$tmp/users.txt

# register_one N: registers and logs in user N; writes "user_id token" to $tmp/users.d/N.
register_one() {
    local n=$1 name="bench_user_$1" password="bench-password-$1" reply id token
    reply=$(curl -sS --max-time 30 -H 'Content-Type: application/json' -X POST "$base/api/register" \
        -d "{\"username\":\"$name\",\"full_name\":\"Bench User $n\",\"email\":\"$name@example.test\",\"phone\":\"08100$(printf '%05d' "$n")\",\"password\":\"$password\"}") ||
        { echo "register $name: curl failed" >&2; return 1; }
    [[ $reply == *'"success":true'* ]] || { echo "register $name: $reply" >&2; return 1; }
    reply=$(curl -sS --max-time 30 -H 'Content-Type: application/json' -X POST "$base/api/login" \
        -d "{\"username\":\"$name\",\"password\":\"$password\"}") ||
        { echo "login $name: curl failed" >&2; return 1; }
    token=$(sed -n 's/.*"token":"\([0-9a-f]\{64\}\)".*/\1/p' <<<"$reply")
    id=$(sed -n 's/.*"user_id":\([0-9][0-9]*\).*/\1/p' <<<"$reply")
    [[ -n $token && -n $id ]] || { echo "login $name: $reply" >&2; return 1; }
    echo "$id $token" >"$tmp/users.d/$n"
}

register_users() {
    mkdir -p "$tmp/users.d"
    local n pids=() pid failed=0
    # Two at a time: password hashing is deliberately slow and there are two cores.
    for ((n = 1; n <= USERS; n++)); do
        register_one "$n" &
        pids+=($!)
        if ((${#pids[@]} == 2 || n == USERS)); then
            for pid in "${pids[@]}"; do wait "$pid" || failed=1; done
            pids=()
            ((failed)) && die "registering the users failed"
        fi
    done
    for ((n = 1; n <= USERS; n++)); do cat "$tmp/users.d/$n"; done >"$users_file"
    (($(wc -l <"$users_file") == USERS)) || die "expected $USERS users in $users_file"
}

check_profile() {
    local id token reply
    read -r id token <"$users_file"
    reply=$(curl -sS --max-time 10 -H "X-User-ID: $id" -H "Authorization: Bearer $token" \
        -w '\n%{http_code}' "$base/api/profile")
    [[ ${reply##*$'\n'} == 200 && $reply == *'"username":"bench_user_'* ]] ||
        die "GET /api/profile does not answer as expected: $reply"
}

# ---- load runs ------------------------------------------------------------------------
# Each run prints one line of "key=value" fields on stdout.

# run_wrk PATH SECONDS [LUA]: load the service.
run_wrk() {
    local path=$1 secs=$2 lua=${3:-} out c0 d0 s0 c1 d1 s1
    local args=(-t"$WRK_THREADS" -c"$CONNECTIONS" -d"${secs}s" --latency --timeout 5s)
    [[ -n $lua ]] && args+=(-s "$lua")
    children_cpu_into c0; d0=$(proc_ticks "$mariadbd_pid"); s0=$(proc_ticks "$service_pid")
    if [[ -n $lua ]]; then
        out=$(timeout $((secs + 30)) wrk "${args[@]}" "$base$path" -- "$users_file") || die "wrk failed: $out"
    else
        out=$(timeout $((secs + 30)) wrk "${args[@]}" "$base$path") || die "wrk failed: $out"
    fi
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

# run_select SECONDS: load the database alone with the profile statement.
run_select() {
    local secs=$1 out c0 d0 c1 d1
    children_cpu_into c0; d0=$(proc_ticks "$mariadbd_pid")
    out=$(timeout $((secs + 60)) "$select_bin" --port "$db_port" --db pawlert --user root \
        --threads "$CONNECTIONS" --duration "$secs" --ids-file "$users_file") || die "db_select failed: $out"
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
last_db_rps=

# series THREADS: warm up, then the alternating pairs, for one service setting.
series() {
    local threads=$1 label i svc db ratio ratios=() svc_sum=0 db_sum=0 bad
    label="REQUEST_THREADS=$threads DB_POOL_SIZE=${DB_POOL_SIZE:-default}"
    note "series: $label, $PAIRS pairs of ${DURATION}s, $CONNECTIONS connections"
    # Warm-up: fills the token cache, prepares the statement on the pooled connections,
    # brings the rows into the buffer pool. Not counted.
    run_wrk /api/profile "$WARMUP" "$bench/profile.lua" >/dev/null
    run_select "$WARMUP" >/dev/null
    for ((i = 1; i <= PAIRS; i++)); do
        svc=$(run_wrk /api/profile "$DURATION" "$bench/profile.lua")
        bad=$(field non2xx "$svc")
        ((bad == 0)) || die "the service answered $bad requests with a non-2xx status (see $svc_dir/stderr.log)"
        db=$(run_select "$DURATION")
        ratio=$(awk -v a="$(field rps "$svc")" -v b="$(field rps "$db")" 'BEGIN { printf "%.3f", a / b }')
        ratios+=("$ratio")
        svc_sum=$(awk -v s="$svc_sum" -v a="$(field rps "$svc")" 'BEGIN { print s + a }')
        db_sum=$(awk -v s="$db_sum" -v a="$(field rps "$db")" 'BEGIN { print s + a }')
        printf 'pair %d  service  %9s req/s  p99 %7s ms  | database %9s req/s  p99 %7s ms  | ratio %s\n' \
            "$i" "$(field rps "$svc")" "$(field p99_ms "$svc")" "$(field rps "$db")" "$(field p99_ms "$db")" "$ratio"
        printf '        CPU us/request  service run: mariadbd %s, pawlert-server %s, wrk %s | database run: mariadbd %s, db_select %s\n' \
            "$(field cpu_db_us "$svc")" "$(field cpu_svc_us "$svc")" "$(field cpu_client_us "$svc")" \
            "$(field cpu_db_us "$db")" "$(field cpu_client_us "$db")"
        [[ $(field sockerr "$svc") == none ]] || echo "        wrk socket errors: $(field sockerr "$svc")"
    done
    local line
    line=$(awk -v s="$svc_sum" -v d="$db_sum" -v n="$PAIRS" -v l="$label" -v r="${ratios[*]}" \
        'BEGIN { printf "%s: service %.0f req/s, database %.0f req/s, service/database %.3f (per pair: %s)", l, s / n, d / n, s / d, r }')
    echo "$line"
    summary+=("$line")
    last_db_rps=$(awk -v d="$db_sum" -v n="$PAIRS" 'BEGIN { printf "%.1f", d / n }')
}

# ---- run ------------------------------------------------------------------------------
first=${THREADS_LIST%% *}
note "starting the service on 127.0.0.1:$svc_port"
start_service "$first"
note "registering and logging in $USERS users"
register_users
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
    run_wrk /api/no-such-route 1 >/dev/null
    ceiling=$(run_wrk /api/no-such-route "$DURATION")
    line=$(awk -v r="$(field rps "$ceiling")" -v d="$last_db_rps" 'BEGIN { printf "%.0f req/s = %.3f of the database rate above", r, r / d }')
    line="HTTP ceiling (404 route, no database work): $line; p99 $(field p99_ms "$ceiling") ms; CPU us/request pawlert-server $(field cpu_svc_us "$ceiling"), wrk $(field cpu_client_us "$ceiling")"
    echo "$line"
    summary+=("$line")
fi

echo
echo "summary"
printf '  %s\n' "${summary[@]}"

# shellcheck shell=bash
# Shared pieces of the benchmark scripts (profile.sh, cases.sh, volunteer_cases.sh, chat.sh).
# Sourced, not run. The sourcing script sets `set -euo pipefail` first; this file sets
# $bench, $root and $bench_name and defines functions only, apart from the defaults below.
#
# Order of use in a script:
#   require_positive VAR...; require_tools; build_binaries; make_tmp NAME;
#   start_database; prepare_service; start_service [THREADS]; ...; wrk_measure / select_measure

bench=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$bench/.." && pwd)
bench_name=$(basename "$0")

SERVICE_STDOUT=${SERVICE_STDOUT:-file}
BUILD_DIR=${BUILD_DIR:-$bench/build}
SKIP_BUILD=${SKIP_BUILD:-0}
KEEP_TMP=${KEEP_TMP:-0}
# wrk's --timeout in seconds, per request.
wrk_request_timeout=5
# WRK_CPUS=LIST runs wrk_measure's client on those CPUs (taskset -c LIST), so that its
# latencies do not count the client's own waits for a core; the caller keeps the service
# off them (e.g. `WRK_CPUS=12-13 taskset -c 8-11 bench/floods.sh`).
wrk_on=()
[[ -z ${WRK_CPUS:-} ]] || wrk_on=(taskset -c "$WRK_CPUS")

die() { echo "$bench_name: $*" >&2; exit 1; }
note() { echo "== $*" >&2; }

# require_positive VAR...: each named variable holds a positive integer.
require_positive() {
    local v
    for v in "$@"; do
        [[ ${!v} =~ ^[0-9]+$ ]] && ((${!v} > 0)) || die "$v must be a positive integer"
    done
}

# install_missing COMMAND [PACKAGE]: installs PACKAGE (default: COMMAND) with apt-get when
# COMMAND is not on PATH and running as root.
install_missing() {
    command -v "$1" >/dev/null && return 0
    ((EUID == 0)) && command -v apt-get >/dev/null || return 0
    local package=${2:-$1}
    note "installing $package"
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "$package" >/dev/null ||
        { apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "$package" >/dev/null; }
}

# require_tools [--install-wrk]: wrk and the project's tools are on PATH. With
# --install-wrk, a missing wrk is installed with apt-get when running as root.
require_tools() {
    [[ ${1:-} == --install-wrk ]] && install_missing wrk
    command -v wrk >/dev/null || die "wrk is missing (apt-get install wrk)"
    local tool
    for tool in curl mariadbd mariadb cmake ninja awk ss; do
        command -v "$tool" >/dev/null || die "$tool is missing (scripts/setup.sh installs the project's packages)"
    done
}

# build_binaries: sets $server_bin and $select_bin, building them (Release, under
# $BUILD_DIR) unless SKIP_BUILD=1; SERVER_BIN names a server binary to use as it is.
build_binaries() {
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
}

# ---- temp dir and cleanup -------------------------------------------------------------
service_pid=

# stop_process PID [SIGNAL]: sends SIGNAL (default TERM) to a child of this shell, gives it
# 5 seconds to end, then kills it.
stop_process() {
    kill -"${2:-TERM}" "$1" 2>/dev/null || true
    local i
    for ((i = 0; i < 50; i++)); do
        kill -0 "$1" 2>/dev/null || break
        sleep 0.1
    done
    kill -KILL "$1" 2>/dev/null || true
    wait "$1" 2>/dev/null || true
}

stop_service() {
    [[ -n $service_pid ]] || return 0
    stop_process "$service_pid"
    service_pid=
}

cleanup() {
    local rc=$?
    set +e
    stop_named_services
    stop_service
    "$root/scripts/mariadb.sh" stop "$datadir" 2>/dev/null
    if ((KEEP_TMP)); then echo "$bench_name: kept $tmp" >&2; else rm -rf "$tmp"; fi
    exit "$rc"
}

# make_tmp NAME: a temp dir /tmp/NAME.XXXXXX in $tmp, removed (with the service and the
# database stopped) on exit, also on errors and Ctrl-C; KEEP_TMP=1 keeps it.
make_tmp() {
    tmp=$(mktemp -d "/tmp/$1.XXXXXX")
    datadir=$tmp/mariadb
    trap cleanup EXIT
    trap 'exit 130' INT TERM
}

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

# ---- CPU and memory -------------------------------------------------------------------
ticks_per_sec=$(getconf CLK_TCK)

# proc_ticks PID...: CPU time (user + system) of the processes so far, in clock ticks; a
# process that is gone counts 0.
proc_ticks() {
    local stat pid total=0
    for pid in "$@"; do
        { stat=$(<"/proc/$pid/stat"); } 2>/dev/null || continue
        stat=${stat##*) }
        total=$((total + $(awk '{ print $12 + $13 }' <<<"$stat")))
    done
    echo "$total"
}

# children_cpu_into VAR: CPU seconds used so far by the children that this shell has
# waited for (the load generators). `times` runs in the calling shell itself: in a $(...)
# it would only see the fresh subshell's (empty) account.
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
# start_database: a private MariaDB on a free port ($db_port, pid $mariadbd_pid) in
# $datadir, with the schema loaded into database pawlert.
start_database() {
    db_port=$(free_port)
    note "starting MariaDB on 127.0.0.1:$db_port ($datadir)"
    "$root/scripts/mariadb.sh" start "$datadir" "$db_port"
    "$root/scripts/mariadb.sh" load "$db_port" pawlert
    mariadbd_pid=$(<"$datadir/mariadbd.pid")
}

# sql [mariadb ARGS...]: the mariadb client on database pawlert, tab-separated, no headers.
sql() { mariadb --no-defaults -h127.0.0.1 -P"$db_port" -uroot --batch --skip-column-names pawlert "$@"; }

# ---- service --------------------------------------------------------------------------
# prepare_service: picks $svc_port, makes $svc_dir and sets $base, the service's URL.
prepare_service() {
    svc_port=$(free_port "$db_port")
    svc_dir=$tmp/service
    mkdir -p "$svc_dir"
    base=http://127.0.0.1:$svc_port
}

# start_service [THREADS]: starts the service and waits until it answers. THREADS is a
# number or "default" (default: $REQUEST_THREADS when set); DB_POOL_SIZE is passed when set.
start_service() {
    local threads=${1:-${REQUEST_THREADS:-default}} out=/dev/null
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

# ---- several builds side by side ------------------------------------------------------
# service_builds: the builds to measure, as NAME=PATH words in $builds: SERVERS="NAME=PATH
# ..." when set (e.g. SERVERS="before=old/pawlert-server after=new/pawlert-server"), else
# the one build_binaries gives, named "service".
service_builds() {
    builds=()
    if [[ -n ${SERVERS:-} ]]; then
        local word
        for word in $SERVERS; do
            [[ $word =~ ^[A-Za-z0-9_-]+=.+ ]] || die "SERVERS takes NAME=PATH words, not \"$word\""
            builds+=("$word")
        done
    else
        build_binaries
        builds=("service=$server_bin")
    fi
}

# start_named_service NAME BIN: one more service on the same database, running a copy of
# BIN (a rebuild during the run leaves it alone) in its own directory $tmp/NAME on its own
# port; it becomes the current service. use_service NAME makes an earlier one current
# again ($svc_name, $service_pid, $svc_port, $svc_dir, $base and $server_bin, which
# stop_service, wrk_measure and service_memory use). All of them are stopped on exit.
declare -A named_pid=() named_port=()
service_names=()

start_named_service() {
    local name=$1 bin=$2
    [[ -x $bin ]] || die "no executable $bin"
    mkdir -p "$tmp/$name" "$tmp/bin"
    cp "$bin" "$tmp/bin/$name"
    echo "build $name: $bin, $(stat -c %s "$bin") bytes, modified $(date -u -r "$bin" '+%F %T UTC')"
    svc_port=$(free_port "$db_port" "${named_port[@]}")
    named_port[$name]=$svc_port
    service_names+=("$name")
    use_service "$name"
    start_service
    named_pid[$name]=$service_pid
}

use_service() {
    svc_name=$1 svc_port=${named_port[$1]} service_pid=${named_pid[$1]:-}
    svc_dir=$tmp/$1 server_bin=$tmp/bin/$1 base=http://127.0.0.1:${named_port[$1]}
}

# start_builds: one service per word of $builds (service_builds), as start_named_service
# starts them; the first is current afterwards.
start_builds() {
    local b
    for b in "${builds[@]}"; do
        note "starting ${b%%=*} (${b#*=})"
        start_named_service "${b%%=*}" "${b#*=}"
    done
    use_service "${service_names[0]}"
}

stop_named_services() {
    local name
    for name in "${service_names[@]}"; do
        service_pid=${named_pid[$name]:-}
        stop_service
    done
}

# each_service FN ARGS...: FN ARGS for every service started by start_named_service, each
# current in turn ($svc_name its name), else once for the one service ("service").
svc_name=service
each_service() {
    local name
    ((${#service_names[@]})) || { "$@"; return; }
    for name in "${service_names[@]}"; do
        use_service "$name"
        "$@"
    done
}

# ---- users ----------------------------------------------------------------------------
# register_login NAME FULL_NAME PHONE PASSWORD [ROLE]: registers and logs in one account
# through the API; prints "user_id token".
register_login() {
    local name=$1 full_name=$2 phone=$3 password=$4 role=${5:-} reply id token extra=
    [[ -n $role ]] && extra=",\"role\":\"$role\""
    reply=$(curl -sS --max-time 30 -H 'Content-Type: application/json' -X POST "$base/api/register" \
        -d "{\"username\":\"$name\",\"full_name\":\"$full_name\",\"email\":\"$name@example.test\",\"phone\":\"$phone\",\"password\":\"$password\"$extra}") ||
        { echo "register $name: curl failed" >&2; return 1; }
    [[ $reply == *'"success":true'* ]] || { echo "register $name: $reply" >&2; return 1; }
    reply=$(curl -sS --max-time 30 -H 'Content-Type: application/json' -X POST "$base/api/login" \
        -d "{\"username\":\"$name\",\"password\":\"$password\"}") ||
        { echo "login $name: curl failed" >&2; return 1; }
    token=$(sed -n 's/.*"token":"\([0-9a-f]\{64\}\)".*/\1/p' <<<"$reply")
    id=$(sed -n 's/.*"user_id":\([0-9][0-9]*\).*/\1/p' <<<"$reply")
    [[ -n $token && -n $id ]] || { echo "login $name: $reply" >&2; return 1; }
    echo "$id $token"
}

# login_users FILE PASSWORD: logs in every "user_id username" line of FILE through the API,
# two at a time, and prints "user_id token" lines in the same order.
login_users() {
    local file=$1 password=$2 n=0 uid name pids=() pid failed=0
    mkdir -p "$tmp/logins.d"
    while read -r uid name; do
        n=$((n + 1))
        (
            reply=$(curl -sS --max-time 60 -H 'Content-Type: application/json' -X POST "$base/api/login" \
                -d "{\"username\":\"$name\",\"password\":\"$password\"}") || exit 1
            token=$(sed -n 's/.*"token":"\([0-9a-f]\{64\}\)".*/\1/p' <<<"$reply")
            [[ -n $token ]] || { echo "login $name: $reply" >&2; exit 1; }
            echo "$uid $token"
        ) >"$tmp/logins.d/$n" &
        pids+=($!)
        if ((${#pids[@]} == 2)); then
            for pid in "${pids[@]}"; do wait "$pid" || failed=1; done
            pids=()
            ((failed)) && die "logging in the users failed"
        fi
    done <"$file"
    for pid in "${pids[@]}"; do wait "$pid" || failed=1; done
    ((failed)) && die "logging in the users failed"
    local i
    for ((i = 1; i <= n; i++)); do cat "$tmp/logins.d/$i"; done
}

# register_users COUNT FILE PREFIX FULL_NAME PHONE_PREFIX [ROLE]: accounts PREFIX_1 ..
# PREFIX_COUNT ("FULL_NAME N", phone PHONE_PREFIX and N in 5 digits, password
# bench-password-N), logged in; writes their "user_id token" lines to FILE in order.
register_users() {
    local count=$1 file=$2 prefix=$3 full_name=$4 phone=$5 role=${6:-} n pids=() pid failed=0
    mkdir -p "$tmp/users.d"
    # Two at a time: password hashing is deliberately slow and there are two cores.
    for ((n = 1; n <= count; n++)); do
        register_login "${prefix}_$n" "$full_name $n" "$phone$(printf '%05d' "$n")" "bench-password-$n" "$role" \
            >"$tmp/users.d/$n" &
        pids+=($!)
        if ((${#pids[@]} == 2 || n == count)); then
            for pid in "${pids[@]}"; do wait "$pid" || failed=1; done
            pids=()
            ((failed)) && die "registering the users failed"
        fi
    done
    for ((n = 1; n <= count; n++)); do cat "$tmp/users.d/$n"; done >"$file"
    (($(wc -l <"$file") == count)) || die "expected $count users in $file"
}

# ---- load runs ------------------------------------------------------------------------
# Each run prints one line of "key=value" fields on stdout; field NAME LINE reads one.
field() { sed -n "s/.*\\b$1=\\([^ ]*\\).*/\\1/p" <<<"$2"; }

# wrk_measure SECONDS CONNECTIONS URL [LUA [LUA ARGS...]]: wrk against the service, with
# the CPU time of mariadbd, the service (or the processes in $measured_pids) and wrk per
# request. A Lua script may print "ACCEPTED N" (field accepted). Per-request timeout:
# $wrk_request_timeout seconds.
wrk_measure() {
    local secs=$1 conns=$2 url=$3 lua=${4:-} out c0 d0 s0 c1 d1 s1
    shift $(($# < 4 ? $# : 4))
    local args=(-t"$WRK_THREADS" -c"$conns" -d"${secs}s" --latency --timeout "${wrk_request_timeout}s")
    [[ -n $lua ]] && args+=(-s "$lua" "$url" -- "$@") || args+=("$url")
    # shellcheck disable=SC2086  # a list of pids
    children_cpu_into c0; d0=$(proc_ticks "$mariadbd_pid"); s0=$(proc_ticks ${measured_pids:-$service_pid})
    # Room for wrk to start, for the last requests to time out, and to stop.
    out=$(timeout $((secs + 6 * wrk_request_timeout)) "${wrk_on[@]}" wrk "${args[@]}") || die "wrk failed: $out"
    # shellcheck disable=SC2086
    children_cpu_into c1; d1=$(proc_ticks "$mariadbd_pid"); s1=$(proc_ticks ${measured_pids:-$service_pid})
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
        / requests in / { n = $1; secs = $4; sub(/s,?$/, "", secs) }
        /Non-2xx or 3xx responses:/ { bad = $NF }
        /Socket errors:/ { sub(/.*Socket errors: /, ""); gsub(/,? /, "_"); sockerr = $0 }
        /^ACCEPTED/ { accepted = $2 }
        END {
            if (n == 0) n = 1
            printf "rps=%.1f p99_ms=%.2f requests=%d non2xx=%d sockerr=%s accepted=%d secs=%.2f cpu_db_us=%.1f cpu_svc_us=%.1f cpu_client_us=%.1f\n",
                rps, p99, n, bad + 0, (sockerr == "" ? "none" : sockerr), accepted + 0, secs,
                (d1 - d0) / hz * 1e6 / n, (s1 - s0) / hz * 1e6 / n, (c1 - c0) * 1e6 / n
        }' <<<"$out"
}

# timeouts RESULT: how many requests of a wrk_measure run wrk gave up waiting for (wrk
# leaves them out of its latency figures).
timeouts() { [[ $(field sockerr "$1") =~ timeout_([0-9]+) ]] && echo "${BASH_REMATCH[1]}" || echo 0; }

# select_measure SECONDS [db_select ARGS...]: db_select on $CONNECTIONS threads against
# the private database, with the CPU time of mariadbd and db_select per request.
select_measure() {
    local secs=$1 out c0 d0 c1 d1
    shift
    children_cpu_into c0; d0=$(proc_ticks "$mariadbd_pid")
    out=$(timeout $((secs + 60)) "$select_bin" --port "$db_port" --db pawlert --user root \
        --threads "$CONNECTIONS" --duration "$secs" "$@") || die "db_select failed: $out"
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

# run_pairs LABEL_FORMAT DETAIL SERVICE_FN DATABASE_FN: a warm-up of $WARMUP seconds
# (not counted), then $PAIRS alternating runs of $DURATION seconds, `SERVICE_FN SECONDS`
# (a wrk_measure) and `DATABASE_FN SECONDS` (a select_measure). Prints a line per pair,
# headed by LABEL_FORMAT with the pair's number for %d; DETAIL=1 adds the CPU per request
# and wrk's socket errors. Sets $pairs_svc_sum, $pairs_db_sum and $pairs_ratios.
run_pairs() {
    local label_format=$1 detail=$2 service_fn=$3 database_fn=$4 i label svc db ratio bad
    pairs_svc_sum=0 pairs_db_sum=0 pairs_ratios=
    "$service_fn" "$WARMUP" >/dev/null
    "$database_fn" "$WARMUP" >/dev/null
    for ((i = 1; i <= PAIRS; i++)); do
        svc=$("$service_fn" "$DURATION")
        bad=$(field non2xx "$svc")
        ((bad == 0)) || die "the service answered $bad requests with a non-2xx status (see $svc_dir/stderr.log)"
        db=$("$database_fn" "$DURATION")
        ratio=$(awk -v a="$(field rps "$svc")" -v b="$(field rps "$db")" 'BEGIN { printf "%.3f", a / b }')
        pairs_ratios+=${pairs_ratios:+ }$ratio
        pairs_svc_sum=$(awk -v s="$pairs_svc_sum" -v a="$(field rps "$svc")" 'BEGIN { print s + a }')
        pairs_db_sum=$(awk -v s="$pairs_db_sum" -v a="$(field rps "$db")" 'BEGIN { print s + a }')
        # shellcheck disable=SC2059  # the caller's format
        printf -v label "$label_format" "$i"
        printf '%s  service %9s req/s  p99 %7s ms  | database %9s req/s  p99 %7s ms  | ratio %s\n' \
            "$label" "$(field rps "$svc")" "$(field p99_ms "$svc")" "$(field rps "$db")" "$(field p99_ms "$db")" "$ratio"
        ((detail)) || continue
        printf '        CPU us/request  service run: mariadbd %s, pawlert-server %s, wrk %s | database run: mariadbd %s, db_select %s\n' \
            "$(field cpu_db_us "$svc")" "$(field cpu_svc_us "$svc")" "$(field cpu_client_us "$svc")" \
            "$(field cpu_db_us "$db")" "$(field cpu_client_us "$db")"
        [[ $(field sockerr "$svc") == none ]] || echo "        wrk socket errors: $(field sockerr "$svc")"
    done
}

# pairs_summary NAME: "NAME: service R req/s, database R req/s, service/database X (per
# pair: ...)" from the last run_pairs.
pairs_summary() {
    awk -v s="$pairs_svc_sum" -v d="$pairs_db_sum" -v n="$PAIRS" -v l="$1" -v r="$pairs_ratios" \
        'BEGIN { printf "%s: service %.0f req/s, database %.0f req/s, service/database %.3f (per pair: %s)", l, s / n, d / n, s / d, r }'
}

# run_select SECONDS PARAMS_FILE STMT... : db_select with --stmt statements.
run_select() {
    local secs=$1 params=$2 args=() s
    shift 2
    for s in "$@"; do args+=(--stmt "$s"); done
    select_measure "$secs" --params-file "$params" "${args[@]}"
}

# The two sides of a pair for the current series: wrk on $series_path with $series_lua,
# db_select on $series_params with the statements in series_stmts.
series_service() { wrk_measure "$1" "$CONNECTIONS" "$base$series_path" "$series_lua" "$series_luaarg"; }
series_database() { run_select "$1" "$series_params" "${series_stmts[@]}"; }

# series NAME PATH LUA LUA_ARG PARAMS_FILE STMT...: warm-up, then the alternating pairs of
# the route against its statements; appends the line of figures to the caller's array
# `summary`. With services started by start_named_service, their rounds side by side
# (builds_pairs).
series() {
    local name=$1 line
    series_path=$2 series_lua=$3 series_luaarg=$4 series_params=$5
    shift 5
    series_stmts=("$@")
    if ((${#service_names[@]})); then
        note "$name: $PAIRS rounds of ${DURATION}s, $CONNECTIONS connections, builds ${service_names[*]}"
        builds_pairs "$name " series_service series_database
        return
    fi
    note "$name: $PAIRS pairs of ${DURATION}s, $CONNECTIONS connections"
    run_pairs "$name pair %d" 1 series_service series_database
    line="$(pairs_summary "$name"); service after it: $(service_memory)"
    echo "$line"
    summary+=("$line")
}

# flip_order: reverses the array `order` (of the caller), the builds' turns in a round:
# each round runs them in the other order than the one before.
flip_order() {
    local i j t
    for ((i = 0, j = ${#order[@]} - 1; i < j; i++, j--)); do
        t=${order[i]} order[i]=${order[j]} order[j]=$t
    done
}

# builds_pairs LABEL SERVICE_FN DATABASE_FN: the builds started with start_named_service
# side by side against the database. A warm-up of $WARMUP seconds for each (not counted),
# then $PAIRS rounds: `DATABASE_FN $DURATION` (a select_measure), then `SERVICE_FN
# $DURATION` (a wrk_measure on the current service) for every build in turn, the order
# flipping from one round to the next. Prints a line per run, each build's with its ratio
# to the round's database run; appends a line per build to the caller's array `summary`
# (mean rate and p99, ratio to the database, service CPU per request, rate relative to
# the first build) and sets $builds_db_rps, the database's mean rate.
builds_pairs() {
    local label=$1 service_fn=$2 database_fn=$3 name order i db svc ratio first
    local -A svc_sum=() p99_sum=() cpu_sum=()
    local db_sum=0
    for name in "${service_names[@]}"; do
        use_service "$name"
        "$service_fn" "$WARMUP" >/dev/null
    done
    "$database_fn" "$WARMUP" >/dev/null
    order=("${service_names[@]}")
    for ((i = 1; i <= PAIRS; i++)); do
        db=$("$database_fn" "$DURATION")
        db_sum=$(awk -v s="$db_sum" -v a="$(field rps "$db")" 'BEGIN { print s + a }')
        printf '%spair %d  database %9s req/s  p99 %7s ms  CPU us/request mariadbd %s, db_select %s  (load %s)\n' "$label" "$i" \
            "$(field rps "$db")" "$(field p99_ms "$db")" "$(field cpu_db_us "$db")" "$(field cpu_client_us "$db")" "$(cut -d' ' -f1-3 /proc/loadavg)"
        for name in "${order[@]}"; do
            use_service "$name"
            svc=$("$service_fn" "$DURATION")
            (($(field non2xx "$svc") == 0)) || die "$name answered $(field non2xx "$svc") requests with a non-2xx status (see $svc_dir/stderr.log)"
            ratio=$(awk -v a="$(field rps "$svc")" -v b="$(field rps "$db")" 'BEGIN { printf "%.3f", a / b }')
            svc_sum[$name]=$(awk -v s="${svc_sum[$name]:-0}" -v a="$(field rps "$svc")" 'BEGIN { print s + a }')
            p99_sum[$name]=$(awk -v s="${p99_sum[$name]:-0}" -v a="$(field p99_ms "$svc")" 'BEGIN { print s + a }')
            cpu_sum[$name]=$(awk -v s="${cpu_sum[$name]:-0}" -v a="$(field cpu_svc_us "$svc")" 'BEGIN { print s + a }')
            printf '%spair %d  %-8s %9s req/s  p99 %7s ms  CPU us/request mariadbd %s, pawlert-server %s, wrk %s  ratio %s\n' "$label" "$i" "$name" \
                "$(field rps "$svc")" "$(field p99_ms "$svc")" "$(field cpu_db_us "$svc")" "$(field cpu_svc_us "$svc")" "$(field cpu_client_us "$svc")" "$ratio"
            [[ $(field sockerr "$svc") == none ]] || echo "        wrk socket errors: $(field sockerr "$svc")"
        done
        flip_order
    done
    first=${service_names[0]}
    for name in "${service_names[@]}"; do
        summary+=("$(awk -v s="${svc_sum[$name]}" -v f="${svc_sum[$first]}" -v d="$db_sum" -v p="${p99_sum[$name]}" -v c="${cpu_sum[$name]}" \
            -v n="$PAIRS" -v m="$label$name" -v fm="$first" \
            'BEGIN { printf "%s: service %.0f req/s (p99 %.2f ms), database %.0f req/s, service/database %.3f; pawlert-server %.1f us CPU/request; %.3f of %s", m, s / n, p / n, d / n, s / d, c / n, s / f, fm }')")
    done
    builds_db_rps=$(awk -v d="$db_sum" -v n="$PAIRS" 'BEGIN { printf "%.1f", d / n }')
}

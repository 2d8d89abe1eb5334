#!/usr/bin/env bash
# The service's HTTP layer against nginx on the same machine, side by side.
#
#   bench/http.sh
#   SERVERS="before=PATH after=PATH" SKIP_BUILD=1 bench/http.sh
#
# Starts a private MariaDB, one service per build (SERVERS, else the Release build of
# this tree) and nginx as a plain foreground process from a minimal config in the temp
# dir (access log off, sendfile on, the service's uploads directory under /uploads/).
# Then, for a path that exists nowhere (404, no database work) and for /uploads/ files of
# 200 KiB and 10 MiB (the same file from both servers), it runs `wrk -c$CONNECTIONS` for
# $DURATION seconds against nginx and against each service in turn, $PAIRS rounds, and
# prints req/s, p99, time-outs and the ratio service/nginx of each round. During the
# file runs it also records the service's peak resident memory (VmHWM, reset before each
# run, and VmRSS sampled every 0.1 s). Everything it started is stopped on exit.
#
# Settings (environment):
#   SERVERS="NAME=PATH ..."   the builds to measure (default: build this tree, "service")
#   CONNECTIONS=64 WRK_THREADS=2 DURATION=10 PAIRS=2 WARMUP=2
#   CASES="404 200k 10m"      which loads to run
#   NGINX_WORKERS=2           nginx's worker_processes
#   SERVICE_STDOUT=file|null  BUILD_DIR SKIP_BUILD=1 KEEP_TMP=1
# nginx is installed with apt-get when missing and running as root.
set -euo pipefail

# shellcheck source=bench/lib.sh
. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

CONNECTIONS=${CONNECTIONS:-64}
WRK_THREADS=${WRK_THREADS:-2}
DURATION=${DURATION:-10}
PAIRS=${PAIRS:-2}
WARMUP=${WARMUP:-2}
CASES=${CASES:-404 200k 10m}
NGINX_WORKERS=${NGINX_WORKERS:-2}

require_positive CONNECTIONS WRK_THREADS DURATION PAIRS WARMUP NGINX_WORKERS
((DURATION <= 120)) || die "DURATION is limited to 120 seconds"
((PAIRS <= 10)) || die "PAIRS is limited to 10"
for c in $CASES; do
    [[ $c == 404 || $c == 200k || $c == 10m ]] || die "unknown case \"$c\" (404, 200k, 10m)"
done

install_missing nginx
command -v nginx >/dev/null || die "nginx is missing (apt-get install nginx)"
require_tools --install-wrk
service_builds
make_tmp pawlert-http
start_database
for b in "${builds[@]}"; do
    note "starting ${b%%=*} (${b#*=})"
    start_named_service "${b%%=*}" "${b#*=}"
done

# ---- the files: the same bytes under every service's uploads dir ----------------------
first=${builds[0]%%=*}
uploads=$tmp/$first/uploads
mkdir -p "$uploads"
head -c $((200 * 1024)) /dev/urandom >"$uploads/bench-200k.jpg"
head -c $((10 * 1024 * 1024)) /dev/urandom >"$uploads/bench-10m.jpg"
for b in "${builds[@]:1}"; do
    mkdir -p "$tmp/${b%%=*}/uploads"
    cp "$uploads"/bench-*.jpg "$tmp/${b%%=*}/uploads/"
done

# ---- nginx ----------------------------------------------------------------------------
nginx_dir=$tmp/nginx
mkdir -p "$nginx_dir/empty"
nginx_port=$(free_port "$db_port" "${named_port[@]}")
cat >"$nginx_dir/nginx.conf" <<EOF
user root;
worker_processes $NGINX_WORKERS;
pid $nginx_dir/nginx.pid;
error_log $nginx_dir/error.log warn;
events { worker_connections 4096; }
http {
    access_log off;
    sendfile on;
    tcp_nopush on;
    keepalive_requests 1000000;
    client_body_temp_path $nginx_dir/client_body;
    proxy_temp_path $nginx_dir/proxy;
    fastcgi_temp_path $nginx_dir/fastcgi;
    uwsgi_temp_path $nginx_dir/uwsgi;
    scgi_temp_path $nginx_dir/scgi;
    types { image/jpeg jpg; }
    server {
        listen 127.0.0.1:$nginx_port;
        root $nginx_dir/empty;
        location /uploads/ { alias $uploads/; }
    }
}
EOF
nginx_pid=
stop_nginx() {
    [[ -n $nginx_pid ]] || return 0
    stop_process "$nginx_pid" QUIT
    nginx_pid=
}
trap 'rc=$?; stop_nginx; (exit $rc); cleanup' EXIT
note "starting nginx on 127.0.0.1:$nginx_port"
nginx -e "$nginx_dir/error.log" -c "$nginx_dir/nginx.conf" -g 'daemon off;' 2>>"$nginx_dir/stderr.log" &
nginx_pid=$!
nginx_url=http://127.0.0.1:$nginx_port
deadline=$((SECONDS + 15))
until [[ $(curl -s -o /dev/null -w '%{http_code}' --max-time 2 "$nginx_url/uploads/bench-200k.jpg") == 200 ]]; do
    if ! kill -0 "$nginx_pid" 2>/dev/null || ((SECONDS >= deadline)); then
        cat "$nginx_dir/stderr.log" "$nginx_dir/error.log" >&2 2>/dev/null
        die "nginx did not start"
    fi
    sleep 0.2
done
# The master and its workers: the CPU figures count them all.
nginx_pids="$nginx_pid $(pgrep -P "$nginx_pid" | tr '\n' ' ')"

# Both servers give the same bytes for each file.
for name in "${service_names[@]}"; do
    use_service "$name"
    for f in bench-200k.jpg bench-10m.jpg; do
        cmp -s <(curl -sS --max-time 30 "$base/uploads/$f") "$uploads/$f" || die "$name does not serve /uploads/$f as stored"
    done
done
for f in bench-200k.jpg bench-10m.jpg; do
    cmp -s <(curl -sS --max-time 30 "$nginx_url/uploads/$f") "$uploads/$f" || die "nginx does not serve /uploads/$f as stored"
done

# ---- runs -----------------------------------------------------------------------------
case_path() {
    case $1 in
        404) echo /api/no-such-route ;;
        200k) echo /uploads/bench-200k.jpg ;;
        10m) echo /uploads/bench-10m.jpg ;;
    esac
}

# The largest VmRSS of the current service, sampled every 0.1 s into $1 until killed.
sample_rss() {
    local peak=0 rss
    while :; do
        rss=$(awk '/^VmRSS/ { print $2 }' "/proc/$service_pid/status" 2>/dev/null) || break
        ((rss > peak)) && peak=$rss && echo "$peak" >"$1"
        sleep 0.1
    done
}

# nginx_run SECONDS PATH / service_run SECONDS PATH: one wrk run; the service run also
# prints the peak memory fields.
nginx_run() { measured_pids=$nginx_pids wrk_measure "$1" "$CONNECTIONS" "$nginx_url$2"; }
service_run() {
    local secs=$1 path=$2 out sampler hwm
    echo 5 >"/proc/$service_pid/clear_refs" 2>/dev/null || true
    echo 0 >"$tmp/rss.peak"
    sample_rss "$tmp/rss.peak" &
    sampler=$!
    out=$(wrk_measure "$secs" "$CONNECTIONS" "$base$path")
    kill "$sampler" 2>/dev/null || true
    wait "$sampler" 2>/dev/null || true
    hwm=$(awk '/^VmHWM/ { print $2 }' "/proc/$service_pid/status")
    echo "$out hwm_kib=$hwm rss_peak_kib=$(<"$tmp/rss.peak")"
}

mib() { awk -v k="$1" 'BEGIN { printf "%.0f", k / 1024 }'; }

summary=()
echo "machine: $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg); wrk -t$WRK_THREADS -c$CONNECTIONS -d${DURATION}s; nginx $(nginx -v 2>&1 | sed 's/.*nginx\///'), $NGINX_WORKERS workers"
for c in $CASES; do
    path=$(case_path "$c")
    note "$c: $path, $PAIRS rounds of ${DURATION}s (nginx, then each service)"
    nginx_run "$WARMUP" "$path" >/dev/null
    for name in "${service_names[@]}"; do use_service "$name"; service_run "$WARMUP" "$path" >/dev/null; done
    declare -A svc_sum=()
    nginx_sum=0
    for ((i = 1; i <= PAIRS; i++)); do
        ng=$(nginx_run "$DURATION" "$path")
        nginx_sum=$(awk -v s="$nginx_sum" -v a="$(field rps "$ng")" 'BEGIN { print s + a }')
        printf '%-5s round %d  nginx    %9s req/s  p99 %8s ms  timeouts %s  CPU us/req %s, wrk %s  (load %s)\n' "$c" "$i" \
            "$(field rps "$ng")" "$(field p99_ms "$ng")" "$(timeouts "$ng")" "$(field cpu_svc_us "$ng")" "$(field cpu_client_us "$ng")" \
            "$(cut -d' ' -f1 /proc/loadavg)"
        for name in "${service_names[@]}"; do
            use_service "$name"
            sv=$(service_run "$DURATION" "$path")
            svc_sum[$name]=$(awk -v s="${svc_sum[$name]:-0}" -v a="$(field rps "$sv")" 'BEGIN { print s + a }')
            printf '%-5s round %d  %-8s %9s req/s  p99 %8s ms  timeouts %s  CPU us/req %s, wrk %s  ratio to nginx %s  peak RSS %s MiB (sampled %s)\n' \
                "$c" "$i" "$name" "$(field rps "$sv")" "$(field p99_ms "$sv")" "$(timeouts "$sv")" "$(field cpu_svc_us "$sv")" \
                "$(field cpu_client_us "$sv")" \
                "$(awk -v a="$(field rps "$sv")" -v b="$(field rps "$ng")" 'BEGIN { printf "%.3f", a / b }')" \
                "$(mib "$(field hwm_kib "$sv")")" "$(mib "$(field rss_peak_kib "$sv")")"
            bad=$(field non2xx "$sv")
            [[ $c == 404 ]] || ((bad == 0)) || echo "      $name answered $bad requests with a status other than 2xx/3xx"
        done
    done
    for name in "${service_names[@]}"; do
        summary+=("$(awk -v s="${svc_sum[$name]}" -v n="$nginx_sum" -v c="$c" -v m="$name" \
            'BEGIN { printf "%-5s %-8s %.0f req/s vs nginx %.0f req/s: ratio %.3f", c, m, s / '"$PAIRS"', n / '"$PAIRS"', s / n }')")
    done
    unset svc_sum
done

echo
echo "summary (means over the rounds)"
printf '  %s\n' "${summary[@]}"

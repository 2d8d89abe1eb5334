#!/usr/bin/env bash
# One instance on one MariaDB against three instances behind nginx on a three-node Galera
# cluster, side by side: GET /api/profile and POST /api/report/emergency.
#
#   bench/cluster.sh
#
# Builds the release server (scripts/setup.sh), starts a private MariaDB and one instance
# of the service on it, then brings up the cluster with scripts/cluster_test.sh, which runs
# this script again (with --measure) in place of its checks. That run registers $USERS
# users on each side and, $PAIRS times, runs wrk on the single instance and on the
# balancer in turn, for each route; it prints both rates and p99s and the ratio
# cluster / single. Everything started is stopped on exit.
#
# Settings (environment):
#   USERS=50 CONNECTIONS=32 WRK_THREADS=2 DURATION=8 PAIRS=3 WARMUP=2 PHOTO_KIB=20
#   KEEP_TMP=1
# Ports: the cluster test's 24000-24099, and free ones for the single side.
set -euo pipefail

# shellcheck source=bench/lib.sh
. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

USERS=${USERS:-50}
CONNECTIONS=${CONNECTIONS:-32}
WRK_THREADS=${WRK_THREADS:-2}
DURATION=${DURATION:-8}
PAIRS=${PAIRS:-3}
WARMUP=${WARMUP:-2}
PHOTO_KIB=${PHOTO_KIB:-20}
require_positive USERS CONNECTIONS WRK_THREADS DURATION PAIRS WARMUP PHOTO_KIB
((DURATION <= 120)) || die "DURATION is limited to 120 seconds"
((PAIRS <= 10)) || die "PAIRS is limited to 10"

# rate SIDE ROUTE: one wrk run of ROUTE ("profile" or "report") on SIDE ("single" or
# "cluster") for SECONDS ($3).
rate() {
    local users=$tmp/users-$1.txt url
    if [[ $1 == single ]]; then
        url=$single_url measured_pids=$single_pid mariadbd_pid=$single_db_pid
    else
        # wrk_measure counts one database process; the nodes' share is left out.
        url=$BALANCER_URL measured_pids=$INSTANCE_PIDS mariadbd_pid=
    fi
    if [[ $2 == profile ]]; then
        wrk_measure "$3" "$CONNECTIONS" "$url/api/profile" "$bench/profile.lua" "$users"
    else
        wrk_measure "$3" "$CONNECTIONS" "$url/api/report/emergency" "$bench/report_post.lua" "$users" "$PHOTO_KIB" "$USERS"
    fi
}

measure() {
    tmp=$BENCH_TMP single_url=$SINGLE_URL single_pid=$SINGLE_PID single_db_pid=$SINGLE_DB_PID
    for side in single cluster; do
        note "registering $USERS users ($side)"
        base=$single_url
        [[ $side == cluster ]] && base=$BALANCER_URL
        register_users "$USERS" "$tmp/users-$side.txt" "bench_$side" "ผู้ทดสอบ" "081"
    done
    echo "machine: $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg); wrk -t$WRK_THREADS -c$CONNECTIONS -d${DURATION}s; photo $PHOTO_KIB KiB"
    local route i single cluster bad
    for route in profile report; do
        rate single "$route" "$WARMUP" >/dev/null
        rate cluster "$route" "$WARMUP" >/dev/null
        for ((i = 1; i <= PAIRS; i++)); do
            single=$(rate single "$route" "$DURATION")
            cluster=$(rate cluster "$route" "$DURATION")
            for bad in "$(field non2xx "$single")" "$(field non2xx "$cluster")"; do
                ((bad == 0)) || die "$route: $bad requests answered with a non-2xx status"
            done
            printf '%-7s pair %d  one instance, one MariaDB %8s req/s  p99 %7s ms  | three instances, Galera %8s req/s  p99 %7s ms  | cluster/single %s\n' \
                "$route" "$i" "$(field rps "$single")" "$(field p99_ms "$single")" \
                "$(field rps "$cluster")" "$(field p99_ms "$cluster")" \
                "$(awk -v a="$(field rps "$cluster")" -v b="$(field rps "$single")" 'BEGIN { printf "%.2f", a / b }')"
            printf '        CPU us/request  single: mariadbd %s, pawlert-server %s | cluster: 3 instances %s\n' \
                "$(field cpu_db_us "$single")" "$(field cpu_svc_us "$single")" "$(field cpu_svc_us "$cluster")"
        done
    done
}

if [[ ${1:-} == --measure ]]; then
    measure
    exit 0
fi

require_tools --install-wrk
"$root/scripts/setup.sh" pawlert-server
server_bin=$root/build/pawlert-server
make_tmp pawlert-bench-cluster
start_database
prepare_service
start_service
CLUSTER_COMMAND="$bench/cluster.sh --measure" BENCH_TMP=$tmp SINGLE_URL=$base SINGLE_PID=$service_pid \
    SINGLE_DB_PID=$mariadbd_pid "$root/scripts/cluster_test.sh"

#!/usr/bin/env bash
# The service on several machines, on one: a three-node MariaDB Galera cluster
# (scripts/galera.sh), three instances of the release binary, each on its own node first
# (DB_ADDR lists the others after it) and all with one uploads folder, and nginx in front,
# configured from deploy/nginx/pawlert.conf. tests/cluster/cluster_checks.py then runs the
# checks: the road of a case through the balancer, volunteers racing for one case, reports
# filed at once, a node killed under load, and sessions and login limits across instances.
# Everything started here is stopped on exit, also on failure. Loopback ports 24000-24099:
#   Galera nodes 24000-24032 (clients 24000-24002), nginx 24050, instances 24060-24062,
#   their admin listeners 24070-24072. All below the ephemeral range (32768-60999 by
#   default), so no outgoing connection of another program can hold one of them.
#   KEEP=1 scripts/cluster_test.sh   leaves the temporary directory (logs, data) in place
#   CLUSTER_COMMAND=CMD              runs CMD instead of the checks, with BALANCER_URL,
#                                    INSTANCE_PIDS and GALERA_DIR set (bench/cluster.sh)
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
root=$(pwd)

scripts/setup.sh pawlert-server

galera_base=24000
balancer_port=24050
instance_ports=(24060 24061 24062)
admin_ports=(24070 24071 24072)

for port in $(seq "$galera_base" $((galera_base + 32))) "$balancer_port" "${instance_ports[@]}" "${admin_ports[@]}"; do
    if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
        echo "cluster_test.sh: port $port is in use; another cluster test may be running" >&2
        exit 1
    fi
done

work=$(mktemp -d /tmp/pawlert-cluster.XXXXXX)
# The Galera nodes run as the mysql user and nginx's workers as nobody: both need a way in.
chmod 755 "$work"
instances=()
nginx_pid=
cleanup() {
    local status=$?
    set +e
    [[ -n $nginx_pid ]] && kill -TERM "$nginx_pid" 2>/dev/null
    for pid in "${instances[@]}"; do kill -TERM "$pid" 2>/dev/null; done
    for pid in "${instances[@]}" $nginx_pid; do wait "$pid" 2>/dev/null; done
    "$root/scripts/galera.sh" stop "$work/galera"
    if ((status != 0)); then
        for log in "$work"/instance-*.log "$work/nginx/error.log"; do
            [[ -s $log ]] || continue
            echo "== last lines of $log"
            tail -n 15 "$log"
        done
    fi
    if [[ ${KEEP:-0} == 1 ]]; then echo "kept $work"; else rm -rf "$work"; fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

echo "== three Galera nodes"
started=$SECONDS
scripts/galera.sh start "$work/galera" "$galera_base"
scripts/galera.sh load "$work/galera" pawlert
node_ports=()
for n in 1 2 3; do node_ports+=("$(scripts/galera.sh port "$work/galera" "$n")"); done
echo "synced in $((SECONDS - started)) s on ports ${node_ports[*]}"

echo "== three instances"
# One working directory and one uploads folder, as a shared mount would give them.
app="$work/app"
mkdir -p "$app/uploads"
for i in 0 1 2; do
    # This instance's own node first, then the others. Every client of the test comes from
    # one loopback address, so the per-address upload limit is raised above the 200 reports
    # the test files at once.
    addrs=127.0.0.1:${node_ports[i]}
    for j in 0 1 2; do ((j == i)) || addrs+=,127.0.0.1:${node_ports[j]}; done
    (
        cd "$app"
        exec env -i PATH=/usr/bin:/bin \
            PORT="${instance_ports[i]}" ADMIN_ADDR="127.0.0.1:${admin_ports[i]}" \
            DB_ADDR="$addrs" DB_USER=root DB_PASSWORD= DB_NAME=pawlert \
            DB_SESSION_INIT='SET SESSION wsrep_sync_wait=1' DB_READ_TIMEOUT_SECONDS=20 \
            UPLOADS_DIR="$app/uploads" TRUSTED_PROXIES=127.0.0.1 \
            REQUEST_THREADS=16 SHUTDOWN_GRACE_SECONDS=3 MAX_UPLOADS_PER_ADDRESS=256 \
            "$root/build/pawlert-server"
    ) >"$work/instance-$((i + 1)).log" 2>&1 &
    instances+=($!)
done
# Waits until process $1 answers a database-backed request on port $2, or fails naming it $3.
wait_serving() {
    local deadline=$((SECONDS + 30))
    until curl -fsS -o /dev/null "http://127.0.0.1:$2/api/hospitals"; do
        if ! kill -0 "$1" 2>/dev/null || ((SECONDS >= deadline)); then
            echo "cluster_test.sh: $3 did not start on port $2" >&2
            exit 1
        fi
        sleep 0.2
    done
}
for i in 0 1 2; do wait_serving "${instances[i]}" "${instance_ports[i]}" "instance $((i + 1))"; done

echo "== nginx in front (deploy/nginx/pawlert.conf)"
mkdir -p "$work/nginx"
upstreams=
for port in "${instance_ports[@]}"; do upstreams+="    server 127.0.0.1:$port max_fails=3 fail_timeout=10s;\n"; done
# The site as shipped, with the loopback instances in place of the example addresses.
awk -v servers="$upstreams" '
    /^upstream pawlert/ { inside = 1 }
    inside && /^[[:space:]]*server [0-9]/ { if (!done) { printf "%s", servers; done = 1 } next }
    /^}/ { inside = 0 }
    /^[[:space:]]*listen \[::\]/ { next }
    { sub(/listen 80;/, "listen 127.0.0.1:'"$balancer_port"';"); print }
' deploy/nginx/pawlert.conf >"$work/nginx/pawlert.conf"
cat >"$work/nginx/nginx.conf" <<EOF
daemon off;
worker_processes 2;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log warn;
events { worker_connections 1024; }
http {
    access_log off;
    client_body_temp_path $work/nginx/client_body;
    proxy_temp_path $work/nginx/proxy;
    fastcgi_temp_path $work/nginx/fastcgi;
    uwsgi_temp_path $work/nginx/uwsgi;
    scgi_temp_path $work/nginx/scgi;
    include $work/nginx/pawlert.conf;
}
EOF
nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" -e "$work/nginx/error.log" -t -q
nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" -e "$work/nginx/error.log" &
nginx_pid=$!
wait_serving "$nginx_pid" "$balancer_port" nginx
# The HAProxy example is not run here, but it must be a valid configuration.
haproxy -c -q -f deploy/haproxy/pawlert.cfg

echo "== checks"
join() { local IFS=,; echo "$*"; }
instance_addrs=() admin_addrs=()
for i in 0 1 2; do
    instance_addrs+=("127.0.0.1:${instance_ports[i]}")
    admin_addrs+=("127.0.0.1:${admin_ports[i]}")
done
if [[ -n ${CLUSTER_COMMAND:-} ]]; then
    # Another program's measurements in place of the checks (bench/cluster.sh).
    BALANCER_URL="http://127.0.0.1:$balancer_port" INSTANCE_PIDS="${instances[*]}" GALERA_DIR="$work/galera" \
        $CLUSTER_COMMAND
    exit
fi
timeout 420 python3 tests/cluster/cluster_checks.py \
    --balancer "127.0.0.1:$balancer_port" \
    --instances "$(join "${instance_addrs[@]}")" --admin "$(join "${admin_addrs[@]}")" \
    --node-ports "$(join "${node_ports[@]}")" \
    --galera "$root/scripts/galera.sh" --galera-dir "$work/galera" --server "$root/build/pawlert-server"

#!/usr/bin/env bash
# A three-node MariaDB Galera cluster on the loopback interface, independent of any system
# service. Each node runs as the `mysql` user with its settings rendered from
# deploy/galera/60-galera.cnf. Ports from BASEPORT (B):
#   node N (1-3): clients B+N-1, group communication B+10+N-1, incremental state transfer
#   (IST) B+20+N-1, full state transfer (rsync SST) B+30+N-1.
#
#   galera.sh start DIR BASEPORT    initialise DIR when needed, bootstrap node 1, let nodes 2
#                                   and 3 join, and wait until all three are synced
#   galera.sh stop DIR              stop the nodes (3, 2, then 1, which may bootstrap again)
#   galera.sh kill DIR NODE         kill -9 one node
#   galera.sh restart DIR NODE      start a stopped or killed node again: its last position is
#                                   recovered from its data (mariadbd --wsrep-recover), so it
#                                   rejoins with the write sets it missed (IST), not a full copy;
#                                   waits until it is synced
#   galera.sh wait DIR SIZE         wait until every running node is synced in a cluster of SIZE
#   galera.sh port DIR NODE         print the client port of a node
#   galera.sh load DIR DBNAME       create database DBNAME if absent and load db/schema.sql (via node 1)
#
# DIR and its parent folders must be open to the mysql user (searchable). root logs in
# without a password over TCP from 127.0.0.1; nothing else can reach the nodes.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
template="$here/../deploy/galera/60-galera.cnf"
nodes=(1 2 3)

die() { echo "galera.sh: $*" >&2; exit 1; }

usage() {
    die "usage: galera.sh start DIR BASEPORT | stop DIR | kill DIR NODE | restart DIR NODE | wait DIR SIZE | port DIR NODE | load DIR DBNAME"
}

check_port() {
    if ! [[ $1 =~ ^[0-9]{1,5}$ ]] || ((10#$1 == 0 || 10#$1 + 32 > 65535)); then die "invalid base port \"$1\""; fi
}

check_node() {
    [[ $1 =~ ^[123]$ ]] || die "invalid node \"$1\" (1, 2 or 3)"
}

# Ports of node $2 from base port $1.
client_port() { echo $(($1 + $2 - 1)); }
gcomm_port() { echo $(($1 + 10 + $2 - 1)); }
ist_port() { echo $(($1 + 20 + $2 - 1)); }
sst_port() { echo $(($1 + 30 + $2 - 1)); }

# The base port recorded in DIR by start.
base_port() {
    [[ -s $1/baseport ]] || die "$1 holds no cluster (start it first)"
    cat "$1/baseport"
}

node_dir() { echo "$1/node$2"; }

# The pid of node directory $1's server, or nothing.
running_pid() {
    local pidfile="$1/mariadbd.pid" pid
    [[ -s $pidfile ]] || return 0
    pid=$(<"$pidfile")
    if [[ $pid =~ ^[0-9]+$ ]] && kill -0 "$pid" 2>/dev/null; then echo "$pid"; fi
}

client() {
    mariadb --no-defaults --protocol=tcp -h127.0.0.1 -P"$1" -uroot --connect-timeout=2 \
        --batch --skip-column-names "${@:2}"
}

# "SIZE STATE" of the node on port $1 (for example "3 Synced"), or nothing when it does not answer.
node_state() {
    client "$1" -e "SELECT
        (SELECT VARIABLE_VALUE FROM information_schema.GLOBAL_STATUS WHERE VARIABLE_NAME = 'WSREP_CLUSTER_SIZE'),
        (SELECT VARIABLE_VALUE FROM information_schema.GLOBAL_STATUS WHERE VARIABLE_NAME = 'WSREP_LOCAL_STATE_COMMENT')" \
        2>/dev/null | tr '\t' ' ' || true
}

# Writes node $2's settings file for base port $3 into cluster directory $1: the server's
# own settings, then the Galera template with this node's values.
render() {
    local dir=$1 n=$2 base=$3 nd cluster='' m
    nd=$(node_dir "$dir" "$n")
    for m in "${nodes[@]}"; do cluster+="${cluster:+,}127.0.0.1:$(gcomm_port "$base" "$m")"; done
    {
        cat <<EOF
# Rendered by scripts/galera.sh for node $n; edit deploy/galera/60-galera.cnf instead.
[mysqld]
user = mysql
datadir = $nd/data
bind_address = 127.0.0.1
port = $(client_port "$base" "$n")
socket = $(socket_path "$nd" "$n" "$base")
pid_file = $nd/mariadbd.pid
log_error = $nd/error.log
skip_name_resolve
max_connections = 500
innodb_buffer_pool_size = 128M
innodb_log_file_size = 48M
performance_schema = OFF

EOF
        sed -e "s|@CLUSTER_NAME@|pawlert|g" -e "s|@CLUSTER_ADDRESS@|$cluster|g" \
            -e "s|@NODE_NAME@|node$n|g" -e "s|@NODE_HOST@|127.0.0.1|g" \
            -e "s|@CLIENT_PORT@|$(client_port "$base" "$n")|g" \
            -e "s|@GCOMM_PORT@|$(gcomm_port "$base" "$n")|g" \
            -e "s|@IST_PORT@|$(ist_port "$base" "$n")|g" \
            -e "s|@SST_PORT@|$(sst_port "$base" "$n")|g" "$template"
    } >"$dir/node$n.cnf"
    chmod 644 "$dir/node$n.cnf"
}

# Socket paths are limited to about 108 bytes.
socket_path() {
    local socket="$1/mariadbd.sock"
    ((${#socket} < 100)) || socket="/tmp/pawlert-galera-$3-$2.sock"
    echo "$socket"
}

# Starts node $2 of cluster $1 with extra server options; waits until it is synced in a
# cluster of at least one node, or fails with the end of its log.
launch() {
    local dir=$1 n=$2 base nd port log
    shift 2
    base=$(base_port "$dir")
    nd=$(node_dir "$dir" "$n")
    port=$(client_port "$base" "$n")
    log="$nd/error.log"
    [[ -z $(running_pid "$nd") ]] || die "node $n already runs"
    : >"$log"
    chown mysql:mysql "$log"
    setsid mariadbd --defaults-file="$dir/node$n.cnf" "$@" </dev/null >/dev/null 2>&1 &
    local server=$! deadline=$((SECONDS + 120))
    until [[ $(node_state "$port") =~ ^[0-9]+\ Synced$ ]]; do
        if ! kill -0 "$server" 2>/dev/null || ((SECONDS >= deadline)); then
            kill -KILL "$server" 2>/dev/null || true
            tail -n 30 "$log" >&2
            die "node $n did not start and sync on port $port"
        fi
        sleep 0.3
    done
}

cmd_start() {
    (($# == 2)) || usage
    local dir base n nd
    dir=$(realpath -m "$1")
    base=$2
    check_port "$base"
    mkdir -p "$dir"
    chmod 755 "$dir"
    runuser -u mysql -- test -x "$dir" || die "the mysql user cannot reach $dir; open its parent folders (chmod o+x)"
    if [[ -s $dir/baseport && $(<"$dir/baseport") != "$base" ]]; then
        die "$dir holds a cluster on base port $(<"$dir/baseport"), not $base"
    fi
    echo "$base" >"$dir/baseport"
    for n in "${nodes[@]}"; do render "$dir" "$n" "$base"; done

    # Node 1 is initialised into a side directory and moved into place, so an interrupted
    # initialisation never leaves a half-made data directory; the other nodes start from a
    # copy of it and receive the cluster's state when they join.
    local first
    first=$(node_dir "$dir" 1)
    if [[ ! -d $first/data/mysql ]]; then
        local init="$dir/init.$$"
        rm -rf "$init"
        mkdir -p "$init"
        if ! mariadb-install-db --no-defaults --datadir="$init" --user=mysql \
            --auth-root-authentication-method=normal --skip-test-db \
            --skip-name-resolve --innodb-log-file-size=48M >"$init.log" 2>&1; then
            tail -n 20 "$init.log" >&2
            rm -rf "$init" "$init.log"
            die "initialising $first failed"
        fi
        rm -f "$init.log"
        for n in "${nodes[@]}"; do
            nd=$(node_dir "$dir" "$n")
            rm -rf "$nd"
            mkdir -p "$nd"
            cp -a "$init" "$nd/data"
        done
        rm -rf "$init"
    fi
    for n in "${nodes[@]}"; do chown -R mysql:mysql "$(node_dir "$dir" "$n")"; done

    # Node 1 founds the cluster unless a part of it still runs; the others join it.
    local running=0
    for n in "${nodes[@]}"; do [[ -z $(running_pid "$(node_dir "$dir" "$n")") ]] || running=1; done
    for n in "${nodes[@]}"; do
        nd=$(node_dir "$dir" "$n")
        [[ -z $(running_pid "$nd") ]] || continue
        if ((n == 1 && !running)); then
            launch "$dir" 1 --wsrep-new-cluster
        else
            rejoin "$dir" "$n"
        fi
    done
    cmd_wait "$dir" 3
}

# The option that makes node $2 resume from its last committed write set, recovered from
# its data after a crash (its state file then says -1), or nothing.
start_position() {
    local dir=$1 n=$2 nd state recovered
    nd=$(node_dir "$dir" "$n")
    state="$nd/data/grastate.dat"
    [[ -s $state ]] || return 0
    grep -Eq '^seqno:[[:space:]]+-1$' "$state" || return 0
    local log="$nd/recover.log"
    : >"$log"
    chown mysql:mysql "$log"
    mariadbd --defaults-file="$dir/node$n.cnf" --wsrep-recover --log-error="$log" \
        </dev/null >/dev/null 2>&1 || true
    recovered=$(sed -n 's/.*WSREP: Recovered position:[[:space:]]*\([0-9a-f-]\{36\}:-\?[0-9]\+\).*/\1/p' "$log" | tail -n 1)
    [[ -n $recovered ]] || { tail -n 20 "$log" >&2; die "node $n: no position recovered"; }
    echo "--wsrep_start_position=$recovered"
}

# Starts node $2 of cluster $1 so that it joins the running nodes from its own position.
rejoin() {
    local position
    position=$(start_position "$1" "$2")
    launch "$1" "$2" ${position:+"$position"}
}

cmd_stop() {
    (($# == 1)) || usage
    local dir n
    dir=$(realpath -m "$1")
    # A node directory keeps its pid file where mariadb.sh looks for it.
    for n in 3 2 1; do "$here/mariadb.sh" stop "$(node_dir "$dir" "$n")"; done
}

cmd_kill() {
    (($# == 2)) || usage
    local dir pid
    dir=$(realpath -m "$1")
    check_node "$2"
    pid=$(running_pid "$(node_dir "$dir" "$2")")
    [[ -n $pid ]] || die "node $2 does not run"
    kill -KILL "$pid"
    while kill -0 "$pid" 2>/dev/null; do sleep 0.05; done
}

cmd_restart() {
    (($# == 2)) || usage
    local dir n
    dir=$(realpath -m "$1")
    n=$2
    check_node "$n"
    rejoin "$dir" "$n"
}

cmd_wait() {
    (($# == 2)) || usage
    local dir base size n port state deadline
    dir=$(realpath -m "$1")
    size=$2
    [[ $size =~ ^[123]$ ]] || die "invalid size \"$size\""
    base=$(base_port "$dir")
    deadline=$((SECONDS + 120))
    for n in "${nodes[@]}"; do
        [[ -n $(running_pid "$(node_dir "$dir" "$n")") ]] || continue
        port=$(client_port "$base" "$n")
        until state=$(node_state "$port"); [[ $state == "$size Synced" ]]; do
            ((SECONDS < deadline)) || die "node $n is \"$state\", not synced in a cluster of $size"
            sleep 0.3
        done
    done
}

cmd_port() {
    (($# == 2)) || usage
    check_node "$2"
    client_port "$(base_port "$(realpath -m "$1")")" "$2"
}

cmd_load() {
    (($# == 2)) || usage
    "$here/mariadb.sh" load "$(cmd_port "$1" 1)" "$2"
}

(($# >= 1)) || usage
command=$1
shift
case $command in
    start) cmd_start "$@" ;;
    stop) cmd_stop "$@" ;;
    kill) cmd_kill "$@" ;;
    restart) cmd_restart "$@" ;;
    wait) cmd_wait "$@" ;;
    port) cmd_port "$@" ;;
    load) cmd_load "$@" ;;
    *) usage ;;
esac

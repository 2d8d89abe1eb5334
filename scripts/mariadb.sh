#!/usr/bin/env bash
# A private MariaDB server on the loopback interface, independent of any system service.
#
#   mariadb.sh start DATADIR PORT [SERVER-OPTION...]
#                                   initialise DATADIR when needed, start the server, wait for it;
#                                   extra options go to mariadbd (for example another default
#                                   collation); without them the server keeps its own defaults
#   mariadb.sh stop DATADIR         stop the server that runs on DATADIR
#   mariadb.sh load PORT DBNAME     create database DBNAME if absent and load db/schema.sql into it
#
# root logs in without a password over TCP from 127.0.0.1; nothing else can reach the server.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
schema="$here/../db/schema.sql"

die() { echo "mariadb.sh: $*" >&2; exit 1; }

usage() {
    die "usage: mariadb.sh start DATADIR PORT [SERVER-OPTION...] | stop DATADIR | load PORT DBNAME"
}

check_port() {
    if ! [[ $1 =~ ^[0-9]{1,5}$ ]] || ((10#$1 == 0 || 10#$1 > 65535)); then die "invalid port \"$1\""; fi
}

# The pid of the server running on datadir $1, or nothing.
running_pid() {
    local pidfile="$1/mariadbd.pid" pid
    [[ -s $pidfile ]] || return 0
    pid=$(<"$pidfile")
    if [[ $pid =~ ^[0-9]+$ ]] && kill -0 "$pid" 2>/dev/null; then echo "$pid"; fi
}

# The server's unix socket for datadir $1 and port $2; socket paths are limited to about 108 bytes.
socket_path() {
    local socket="$1/mariadbd.sock"
    ((${#socket} < 100)) || socket="/tmp/pawlert-mariadb-$2.sock"
    echo "$socket"
}

# The port of the server behind socket $1, or nothing when it does not answer. The
# socket, unlike the port, surely leads to this data directory's server.
server_port() {
    mariadb --no-defaults --socket="$1" -uroot --connect-timeout=2 --batch --skip-column-names \
        -e 'SELECT @@port' 2>/dev/null || true
}

cmd_start() {
    (($# >= 2)) || usage
    local datadir port pid socket
    datadir=$(realpath -m "$1")
    port=$2
    check_port "$port"
    shift 2
    local extra=("$@")

    # Initialise into a side directory and move it into place, so an interrupted
    # initialisation never leaves a half-made data directory behind.
    if [[ ! -d $datadir/mysql ]]; then
        local init="$datadir.init.$$"
        rm -rf "$init"
        mkdir -p "$init"
        if ! mariadb-install-db --no-defaults --datadir="$init" --user=root \
            --auth-root-authentication-method=normal --skip-test-db \
            --skip-name-resolve --innodb-log-file-size=48M >"$init.log" 2>&1; then
            tail -n 20 "$init.log" >&2
            rm -rf "$init" "$init.log"
            die "initialising $datadir failed"
        fi
        rm -f "$init.log"
        mkdir -p "$(dirname "$datadir")"
        [[ -d $datadir ]] && rmdir "$datadir" 2>/dev/null
        [[ -e $datadir ]] && { rm -rf "$init"; die "$datadir exists and is not an empty data directory"; }
        mv "$init" "$datadir"
    fi

    socket=$(socket_path "$datadir" "$port")
    pid=$(running_pid "$datadir")
    if [[ -n $pid ]]; then
        [[ $(server_port "$socket") == "$port" ]] && return 0
        die "a server already runs on $datadir (pid $pid) but not on port $port"
    fi

    local log="$datadir/error.log"
    : >"$log"
    setsid mariadbd --no-defaults --datadir="$datadir" --user=root \
        --bind-address=127.0.0.1 --port="$port" --socket="$socket" \
        --pid-file="$datadir/mariadbd.pid" --log-error="$log" \
        --skip-name-resolve --max-connections=500 \
        --innodb-buffer-pool-size=128M --innodb-log-file-size=48M \
        --performance-schema=OFF --skip-log-bin "${extra[@]}" \
        </dev/null >/dev/null 2>&1 &
    local server=$!

    local deadline=$((SECONDS + 60))
    until [[ $(server_port "$socket") == "$port" ]]; do
        if ! kill -0 "$server" 2>/dev/null || ((SECONDS >= deadline)); then
            kill "$server" 2>/dev/null || true
            tail -n 20 "$log" >&2
            die "the server on $datadir did not start on port $port"
        fi
        sleep 0.2
    done
}

cmd_stop() {
    (($# == 1)) || usage
    local datadir pid
    datadir=$(realpath -m "$1")
    pid=$(running_pid "$datadir")
    [[ -n $pid ]] || return 0
    kill -TERM "$pid"
    local deadline=$((SECONDS + 60))
    while kill -0 "$pid" 2>/dev/null; do
        if ((SECONDS >= deadline)); then
            kill -KILL "$pid" 2>/dev/null || true
            break
        fi
        sleep 0.2
    done
}

cmd_load() {
    (($# == 2)) || usage
    local port=$1 db=$2
    check_port "$port"
    # The name is written into SQL, so it is limited to plain identifier characters.
    [[ $db =~ ^[A-Za-z0-9_]+$ ]] || die "invalid database name \"$db\""
    [[ -r $schema ]] || die "cannot read $schema"
    local client=(mariadb --no-defaults --protocol=tcp -h127.0.0.1 -P"$port" -uroot --batch)
    "${client[@]}" -e "CREATE DATABASE IF NOT EXISTS \`$db\` CHARACTER SET utf8mb4 COLLATE utf8mb4_unicode_ci"
    "${client[@]}" --default-character-set=utf8mb4 "$db" <"$schema"
}

(($# >= 1)) || usage
command=$1
shift
case $command in
    start) cmd_start "$@" ;;
    stop) cmd_stop "$@" ;;
    load) cmd_load "$@" ;;
    *) usage ;;
esac

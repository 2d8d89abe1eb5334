#!/usr/bin/env bash
# Sets everything up and runs the service in the foreground on $PORT (default 8080).
# When the database settings are the defaults and nothing answers on 127.0.0.1:3306,
# a private MariaDB is started with its data under .local/mariadb (kept between runs)
# and the schema is loaded into it.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
root=$(pwd)

scripts/setup.sh pawlert-server

# A database setting from the environment, else from .env, else empty.
setting() {
    local name=$1
    if [[ -n ${!name:-} ]]; then echo "${!name}"; return; fi
    [[ -r .env ]] && sed -n "s/^[[:space:]]*\(export[[:space:]]\+\)\?$name[[:space:]]*=[[:space:]]*//p" .env | tail -n 1 | tr -d "\"'"
}

defaults=1
[[ $(setting DB_ADDR) =~ ^(|127\.0\.0\.1:3306)$ ]] || defaults=0
[[ $(setting DB_USER) =~ ^(|root)$ ]] || defaults=0
[[ -z $(setting DB_PASSWORD) ]] || defaults=0
[[ $(setting DB_NAME) =~ ^(|pawlert)$ ]] || defaults=0

datadir="$root/.local/mariadb"
private=0
if ((defaults)) && ! (exec 3<>/dev/tcp/127.0.0.1/3306) 2>/dev/null; then
    echo "starting a private MariaDB on 127.0.0.1:3306 (data in .local/mariadb)"
    scripts/mariadb.sh start "$datadir" 3306
    scripts/mariadb.sh load 3306 pawlert
    private=1
fi

if ((private)); then
    # The service runs until stopped; then the private database is stopped too.
    trap 'scripts/mariadb.sh stop "$datadir"' EXIT
    trap 'kill -TERM "$server" 2>/dev/null' INT TERM
    build/pawlert-server &
    server=$!
    wait "$server" || exit $?
else
    exec build/pawlert-server
fi

#!/usr/bin/env bash
# Sets everything up and runs the service in the foreground on $PORT (default 8080).
# When the database settings are the defaults and nothing answers on 127.0.0.1:3306,
# a private MariaDB is started with its data under .local/mariadb (kept between runs)
# and the schema is loaded into it. When no SMTP_HOST is set, a local mail catcher on
# 127.0.0.1 receives the password-reset mails and writes each to .local/mail/.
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
catcher=
# Stops what this script started, whatever way it ends.
stop_helpers() {
    if [[ -n $catcher ]]; then
        kill -TERM "$catcher" 2>/dev/null || true
        wait "$catcher" 2>/dev/null || true
    fi
    if ((private)); then scripts/mariadb.sh stop "$datadir"; fi
}
trap stop_helpers EXIT

if ((defaults)) && ! (exec 3<>/dev/tcp/127.0.0.1/3306) 2>/dev/null; then
    echo "starting a private MariaDB on 127.0.0.1:3306 (data in .local/mariadb)"
    private=1
    scripts/mariadb.sh start "$datadir" 3306
    scripts/mariadb.sh load 3306 pawlert
fi

if [[ -z $(setting SMTP_HOST) ]]; then
    maildir="$root/.local/mail"
    portfile="$root/.local/mail-catcher.port"
    mkdir -p "$maildir"
    rm -f "$portfile"
    /usr/bin/python3 tests/tools/smtp_server.py --out "$maildir" --port-file "$portfile" --any-login &
    catcher=$!
    for _ in $(seq 100); do
        [[ -s $portfile ]] && break
        kill -0 "$catcher" 2>/dev/null || { echo "the local mail catcher did not start" >&2; exit 1; }
        sleep 0.1
    done
    [[ -s $portfile ]] || { echo "the local mail catcher did not start" >&2; exit 1; }
    # It accepts any login; the settings only have to be present.
    export SMTP_HOST=127.0.0.1 SMTP_PORT=$(<"$portfile")
    SMTP_USERNAME=$(setting SMTP_USERNAME || true) SMTP_PASSWORD=$(setting SMTP_PASSWORD || true)
    SMTP_FROM=$(setting SMTP_FROM || true)
    export SMTP_USERNAME=${SMTP_USERNAME:-pawlert} SMTP_PASSWORD=${SMTP_PASSWORD:-local}
    export SMTP_FROM=${SMTP_FROM:-no-reply@pawlert.local}
    echo "no SMTP_HOST set: password-reset mails go to a local catcher on 127.0.0.1:$SMTP_PORT"
    echo "  and are written to $maildir/ (mail-NNNN.eml, envelope in mail-NNNN.json)"
fi

# Health and metrics for a local balancer or Prometheus, unless set otherwise.
ADMIN_ADDR=$(setting ADMIN_ADDR || true)
export ADMIN_ADDR=${ADMIN_ADDR:-127.0.0.1:9091}

if ((private)) || [[ -n $catcher ]]; then
    # The service runs until stopped; then what was started for it is stopped too.
    trap 'kill -TERM "$server" 2>/dev/null' INT TERM
    build/pawlert-server &
    server=$!
    wait "$server" || exit $?
else
    trap - EXIT
    exec build/pawlert-server
fi

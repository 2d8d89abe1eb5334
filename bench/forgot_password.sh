#!/usr/bin/env bash
# POST /api/forgot-password against the database's own rate, and the time of one reset
# mail to a loopback SMTP server over STARTTLS.
#
#   bench/forgot_password.sh
#
# Builds pawlert-server and db_select (Release, under bench/build/), starts a private
# MariaDB on a free loopback port in a temp dir, loads the schema and adds $USERS accounts
# (rows of users, so the address lookup searches a real index). Then:
#   1. POST /api/forgot-password for addresses that have no account (wrk, $ADDRESSES
#      addresses round-robin)  vs  db_select running the route's statement for them,
#      SELECT user_id, email FROM users WHERE email = ? LIMIT 1, in pairs.
#   2. $SENDS requests one after another for an address that has an account, each mailing a
#      code to aiosmtpd on 127.0.0.1 (tests/tools/smtp_server.py) with STARTTLS (a throwaway
#      authority from tests/tools/make_test_certs.sh) and AUTH PLAIN, beside as many for an
#      address without one; the difference of the medians is the time of one mail.
# Everything it started is stopped on exit.
#
# Settings (environment):
#   REQUEST_THREADS, DB_POOL_SIZE  passed to the service when set (else its defaults)
#   USERS=10000 ADDRESSES=1000 CONNECTIONS=64 WRK_THREADS=2 DURATION=10 PAIRS=3 WARMUP=2 SENDS=40
#   SERVICE_STDOUT=file|null  BUILD_DIR=bench/build  SKIP_BUILD=1  KEEP_TMP=1
#   SERVER_BIN=PATH                use this pawlert-server instead of building one
set -euo pipefail

# shellcheck source=bench/lib.sh
. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

USERS=${USERS:-10000}
ADDRESSES=${ADDRESSES:-1000}
CONNECTIONS=${CONNECTIONS:-64}
WRK_THREADS=${WRK_THREADS:-2}
DURATION=${DURATION:-10}
PAIRS=${PAIRS:-3}
WARMUP=${WARMUP:-2}
SENDS=${SENDS:-40}

require_positive USERS ADDRESSES CONNECTIONS WRK_THREADS DURATION PAIRS WARMUP SENDS
((DURATION <= 120)) || die "DURATION is limited to 120 seconds"
((PAIRS <= 10)) || die "PAIRS is limited to 10"
((SENDS <= 500)) || die "SENDS is limited to 500"
((USERS <= 1000000)) || die "USERS is limited to 1000000"

require_tools --install-wrk
for tool in /usr/bin/python3 openssl; do command -v "$tool" >/dev/null || die "$tool is missing (scripts/setup.sh installs it)"; done
/usr/bin/python3 -c 'import aiosmtpd' 2>/dev/null || die "python3-aiosmtpd is missing (scripts/setup.sh installs it)"
build_binaries
make_tmp pawlert-forgot

# The mail server is stopped before the rest (lib.sh's cleanup).
mail_pid=
stop_mail() {
    [[ -n $mail_pid ]] || return 0
    kill -TERM "$mail_pid" 2>/dev/null || true
    wait "$mail_pid" 2>/dev/null || true
    mail_pid=
}
on_exit() {
    local rc=$?
    set +e
    stop_mail
    (exit "$rc")
    cleanup
}
trap on_exit EXIT

start_database
note "adding $USERS accounts"
sql -e "INSERT INTO users (username, full_name, email, phone, password_hash, role)
        SELECT CONCAT('bench_', seq), CONCAT('Bench ', seq), CONCAT('bench-', seq, '@example.test'),
               '0800000000', 'not-a-login', 'user' FROM seq_1_to_$USERS"
addresses_file=$tmp/addresses.txt
for ((n = 1; n <= ADDRESSES; n++)); do echo "nobody-$n@example.test"; done >"$addresses_file"

note "starting the loopback SMTP server (STARTTLS, AUTH PLAIN)"
"$root/tests/tools/make_test_certs.sh" "$tmp/certs"
/usr/bin/python3 "$root/tests/tools/smtp_server.py" --out "$tmp/mail" --port-file "$tmp/smtp.port" \
    --cert "$tmp/certs/server.pem" --key "$tmp/certs/server.key" --user bench --password bench-mail \
    >"$tmp/smtp.log" 2>&1 &
mail_pid=$!
for _ in $(seq 200); do [[ -s $tmp/smtp.port ]] && break; sleep 0.05; done
[[ -s $tmp/smtp.port ]] || die "the SMTP server did not start: $(cat "$tmp/smtp.log")"
export SMTP_HOST=127.0.0.1 SMTP_PORT=$(<"$tmp/smtp.port") SMTP_USERNAME=bench SMTP_PASSWORD=bench-mail
export SMTP_FROM=no-reply@pawlert.test TLS_CA_FILE=$tmp/certs/ca.pem

prepare_service
note "starting the service on 127.0.0.1:$svc_port"
start_service

post_forgot() {
    curl -sS --max-time 60 -H 'Content-Type: application/json' -X POST "$base/api/forgot-password" \
        -d "{\"email\":\"$1\"}" -o "$tmp/reply" -w '%{http_code} %{time_total}\n'
}
read -r code _ < <(post_forgot nobody-1@example.test)
[[ $code == 200 && $(<"$tmp/reply") == *'"success":true'* && $(<"$tmp/reply") != *expires_in* ]] ||
    die "POST /api/forgot-password (no account) does not answer as expected: $code $(<"$tmp/reply")"

# ---- 1. the address lookup --------------------------------------------------------------
forgot_load() { wrk_measure "$1" "$CONNECTIONS" "$base/api/forgot-password" "$bench/forgot_password.lua" "$addresses_file"; }
database_load() {
    select_measure "$1" --stmt '1:SELECT user_id, email FROM users WHERE email = ? LIMIT 1' --params-file "$addresses_file" \
        --expect-rows no
}

echo "machine: $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg); $USERS accounts; wrk -t$WRK_THREADS -c$CONNECTIONS -d${DURATION}s vs db_select --threads $CONNECTIONS --duration $DURATION"
note "series: POST /api/forgot-password (no account), $PAIRS pairs of ${DURATION}s"
run_pairs 'pair %d' 1 forgot_load database_load
summary=("$(pairs_summary "POST /api/forgot-password, no account")")
echo "${summary[0]}"

# ---- 2. one mail -----------------------------------------------------------------------
account=$(register_login bench_mailed "Bench Mailed" 0810000001 bench-password-1) || die "registering the mailed user failed"
# time_requests ADDRESS FILE: $SENDS requests one after another, their seconds into FILE.
time_requests() {
    local i code secs
    : >"$2"
    for ((i = 0; i < SENDS; i++)); do
        read -r code secs < <(post_forgot "$1")
        [[ $code == 200 ]] || die "POST /api/forgot-password for $1 answered $code: $(<"$tmp/reply")"
        echo "$secs" >>"$2"
    done
}
# stats FILE: "min M ms, median M ms, p90 M ms"
stats() {
    sort -n "$1" | awk '{ v[NR] = $1 * 1000 } END {
        printf "min %.1f ms, median %.1f ms, p90 %.1f ms", v[1], v[int((NR + 1) / 2)], v[int(NR * 0.9 + 0.5)] }'
}
median() { sort -n "$1" | awk '{ v[NR] = $1 * 1000 } END { printf "%.1f", v[int((NR + 1) / 2)] }'; }
note "$SENDS requests with a mail, $SENDS without"
time_requests bench_mailed@example.test "$tmp/sent.txt"
time_requests nobody-1@example.test "$tmp/unsent.txt"
mails=$(find "$tmp/mail" -name 'mail-*.json' | wc -l)
((mails == SENDS)) || die "expected $SENDS mails, the SMTP server has $mails"
[[ $(grep -c '"tls": true' "$tmp"/mail/mail-*.json | awk -F: '{ s += $2 } END { print s }') == "$SENDS" ]] ||
    die "not every mail went over STARTTLS"
line="one request with a mail (STARTTLS + AUTH PLAIN to 127.0.0.1): $(stats "$tmp/sent.txt"); without a mail: $(stats "$tmp/unsent.txt"); one mail ~ $(awk -v a="$(median "$tmp/sent.txt")" -v b="$(median "$tmp/unsent.txt")" 'BEGIN { printf "%.1f", a - b }') ms"
echo "$line"
summary+=("$line")

echo
echo "summary"
printf '  %s\n' "${summary[@]}"

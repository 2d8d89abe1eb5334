#!/usr/bin/env bash
# Resident memory of the service while many clients send large uploads slowly.
#
#   bench/slow_uploads.sh
#   SERVERS="before=PATH after=PATH" SKIP_BUILD=1 bench/slow_uploads.sh
#
# Starts a private MariaDB and one service per build (SERVERS, else the Release build of
# this tree). For each build in turn, bench/slow_uploads.py opens $CONNECTIONS connections
# from loopback addresses ($PER_ADDRESS on each), each sending the head of a $SIZE-byte
# multipart upload to /api/report/emergency (no token) and its first $HEAD bytes at once,
# then $RATE bytes a second for $HOLD seconds. Prints the service's peak resident memory
# (VmHWM, reset before each build's run) and what became of the connections; the target is
# a peak under 200 MiB. $RATE must stay above the service's BODY_MIN_BYTES_PER_SECOND
# (1024 by default), so the body deadline does not close the connections first.
#
# Settings (environment): CONNECTIONS=1000 HEAD=1048576 SIZE=62914560 RATE=2048 HOLD=20
#   PER_ADDRESS=16 BUILD_DIR SKIP_BUILD=1 KEEP_TMP=1
set -euo pipefail

# shellcheck source=bench/lib.sh
. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

CONNECTIONS=${CONNECTIONS:-1000}
HEAD=${HEAD:-1048576}
SIZE=${SIZE:-62914560}
RATE=${RATE:-2048}
HOLD=${HOLD:-20}
PER_ADDRESS=${PER_ADDRESS:-16}

require_positive CONNECTIONS HEAD SIZE RATE HOLD PER_ADDRESS
((CONNECTIONS <= 5000)) || die "CONNECTIONS is limited to 5000"
((HOLD <= 120)) || die "HOLD is limited to 120 seconds"
((RATE > ${BODY_MIN_BYTES_PER_SECOND:-1024})) || die "RATE must be above BODY_MIN_BYTES_PER_SECOND"
command -v python3 >/dev/null || die "python3 is missing"

service_builds
ulimit -n "$(ulimit -Hn)"
(($(ulimit -n) >= CONNECTIONS + 256)) || die "the open-file limit $(ulimit -n) is too low for $CONNECTIONS connections"
make_tmp pawlert-slow-uploads
start_database
for b in "${builds[@]}"; do
    note "starting ${b%%=*} (${b#*=})"
    start_named_service "${b%%=*}" "${b#*=}"
done

echo "machine: $(nproc) cores; $CONNECTIONS connections, $PER_ADDRESS per address, each $HEAD of $SIZE bytes at once then $RATE bytes/s for ${HOLD}s"
for name in "${service_names[@]}"; do
    use_service "$name"
    echo 5 >"/proc/$service_pid/clear_refs" 2>/dev/null || true
    timeout $((HOLD + 300)) python3 "$bench/slow_uploads.py" --port "$svc_port" --connections "$CONNECTIONS" \
        --head "$HEAD" --size "$SIZE" --rate "$RATE" --hold "$HOLD" --per-address "$PER_ADDRESS" >"$tmp/$name.out" ||
        die "the uploads of $name failed: $(cat "$tmp/$name.out")"
    summary=$(sed -n 's/^SUMMARY //p' "$tmp/$name.out")
    echo "  $name: peak RSS $(awk '/^VmHWM/ { printf "%.0f", $2 / 1024 }' "/proc/$service_pid/status") MiB; connections: $summary"
    # The next build starts from a quiet machine: this one's connections are gone.
    stop_service
    named_pid[$name]=
done

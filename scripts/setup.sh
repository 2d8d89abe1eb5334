#!/usr/bin/env bash
# Installs the Debian packages the project needs (only the missing ones; Clang 14 and its
# libFuzzer runtime serve scripts/fuzz.sh; Galera, rsync, nginx and HAProxy the cluster
# test; Prometheus brings `promtool`, which checks the metrics exposition), the OpenAPI
# validator of the API checks (from the npm registry, into .local/redocly), and builds.
#   scripts/setup.sh [TARGET...]   build only these targets (default: everything)
# Run as root on Debian 12. Build directory: build/ (Release, with tests).
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

packages=(
    build-essential cmake ninja-build pkg-config git
    libboost1.81-dev libboost-json1.81-dev
    libmariadb-dev libsodium-dev libcurl4-openssl-dev libfmt-dev libgtest-dev ccache
    mariadb-server mariadb-client python3-aiosmtpd openssl wrk curl
    python3-yaml python3-jsonschema
    clang-14 libclang-rt-14-dev
    galera-4 rsync nginx haproxy prometheus
)
# Node.js and npm for the OpenAPI validator, from Debian unless the machine has them.
command -v npm >/dev/null || packages+=(nodejs npm)
missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
    echo "installing: ${missing[*]}"
    # Keep package scripts from starting system services (database, web server, balancer,
    # Prometheus): ours are private.
    blocker=/usr/sbin/policy-rc.d
    own_blocker=0
    if [[ ! -e $blocker ]]; then
        printf '#!/bin/sh\nexit 101\n' >"$blocker" && chmod +x "$blocker" && own_blocker=1
    fi
    trap '((own_blocker)) && rm -f "$blocker"' EXIT
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
    ((own_blocker)) && rm -f "$blocker"
    trap - EXIT
fi

# The OpenAPI validator, pinned by tools/openapi/package-lock.json; reinstalled when the
# lock file changes.
validator=.local/redocly
if ! cmp -s tools/openapi/package-lock.json "$validator/installed-lock.json"; then
    echo "installing the OpenAPI validator into $validator"
    rm -rf "$validator" && mkdir -p "$validator"
    cp tools/openapi/package.json tools/openapi/package-lock.json "$validator/"
    (cd "$validator" && npm ci --no-audit --no-fund --ignore-scripts --loglevel=error >/dev/null)
    cp tools/openapi/package-lock.json "$validator/installed-lock.json"
fi

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DPAWLERT_WERROR=ON >/dev/null
jobs=$(nproc)
if (($#)); then
    cmake --build build -j"$jobs" --target "$@"
else
    cmake --build build -j"$jobs"
fi

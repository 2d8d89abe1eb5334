#!/usr/bin/env bash
# docs/openapi.yaml is valid OpenAPI 3.1: Redocly's checks of the structure and the
# references, with the rules of tools/openapi/redocly.yaml, run by the validator that
# scripts/setup.sh installs (pinned by tools/openapi/package-lock.json).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
redocly=$root/.local/redocly/node_modules/.bin/redocly
if [[ ! -x $redocly ]]; then
    echo "the OpenAPI validator is not installed (scripts/setup.sh installs it): skipped"
    exit 77
fi
export REDOCLY_TELEMETRY=off REDOCLY_SUPPRESS_UPDATE_NOTICE=true
exec "$redocly" lint --config "$root/tools/openapi/redocly.yaml" --format=stylish "$root/docs/openapi.yaml"

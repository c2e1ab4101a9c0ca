#!/usr/bin/env bash
# Installs the npm package of the ngrok helper (tools/tunnel-sidecar) exactly as its lock
# file pins it. The package carries its native part for this machine, so nothing is
# fetched from elsewhere.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
bash "$root/scripts/lib/npm-ci.sh" "$root/tools/tunnel-sidecar" "the ngrok helper's npm package"

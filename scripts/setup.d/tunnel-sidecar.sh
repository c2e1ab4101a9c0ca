#!/usr/bin/env bash
# Installs the npm package of the ngrok helper (tools/tunnel-sidecar) exactly as its lock
# file pins it. The package carries its native part for this machine, so nothing is
# fetched from elsewhere. Quick when node_modules already matches the lock file.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
dir="$root/tools/tunnel-sidecar"

# npm itself comes with the page tests' step, which runs before this one.
if ! command -v npm >/dev/null 2>&1; then
  echo "setup: npm is missing (Debian package npm), needed for tools/tunnel-sidecar" >&2
  exit 1
fi

stamp="$dir/node_modules/.mirvel-lock.sha256"
if [ -f "$stamp" ] && (cd "$dir" && sha256sum --check --status "$stamp" 2>/dev/null); then
  exit 0
fi
echo "setup: installing the ngrok helper's npm package"
(cd "$dir" && npm ci --no-audit --no-fund --loglevel=error)
(cd "$dir" && sha256sum package.json package-lock.json >"$stamp")

#!/usr/bin/env bash
# Installs the npm packages of the end-to-end AI-client test (tests/e2e: the official Model
# Context Protocol SDK) exactly as their lock file pins them. Quick when node_modules
# already matches the lock file.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
dir="$root/tests/e2e"

if ! command -v npm >/dev/null 2>&1; then
  sudo=()
  if [ "$(id -u)" -ne 0 ]; then sudo=(sudo); fi
  echo "setup: installing npm"
  export DEBIAN_FRONTEND=noninteractive
  "${sudo[@]}" apt-get update -qq
  "${sudo[@]}" apt-get install -y --no-install-recommends npm
fi

stamp="$dir/node_modules/.mirvel-lock.sha256"
if [ -f "$stamp" ] && (cd "$dir" && sha256sum --check --status "$stamp" 2>/dev/null); then
  exit 0
fi
echo "setup: installing the end-to-end clients' npm packages"
(cd "$dir" && npm ci --no-audit --no-fund --loglevel=error)
(cd "$dir" && sha256sum package.json package-lock.json >"$stamp")

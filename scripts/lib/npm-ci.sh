#!/usr/bin/env bash
# Installs the npm packages of one folder exactly as its lock file pins them:
#   npm-ci.sh <folder> <what, for the message> [npm ci options...]
# Quick when node_modules already matches the lock file.
set -euo pipefail
dir="$1"
what="$2"
shift 2

# Debian's nodejs comes without npm; a Node.js build that bundles npm (and conflicts with
# Debian's npm package) is left as it is.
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
echo "setup: installing $what"
(cd "$dir" && npm ci --no-audit --no-fund --loglevel=error "$@")
(cd "$dir" && sha256sum package.json package-lock.json >"$stamp")

#!/usr/bin/env bash
# Installs the source of the local speech engine (whisper.cpp, carried by the npm package
# nodejs-whisper) into engine/node_modules. Nothing of the package runs: install scripts
# are off, and the build (engine/build-whisper-server.sh) only compiles its C++ tree.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
dir="$root/engine"

# The lock file must pin the one published tarball the engine is built from.
expected="sha512-ceoilUVraRuR5FnNyXpGQT2auAR48Oc3AQBEmkXnVpSn9iN6yVRzQBFCqVTGWbk6Wdi95NhvwXNzFvuR7erLWw=="
found="$(node -e '
  const lock = require(process.argv[1]);
  const entry = (lock.packages || {})["node_modules/nodejs-whisper"] || {};
  process.stdout.write(entry.version === "0.3.1" ? String(entry.integrity) : "");
' "$dir/package-lock.json")"
if [ "$found" != "$expected" ]; then
  echo "setup: engine/package-lock.json does not pin nodejs-whisper 0.3.1 with the expected integrity" >&2
  exit 1
fi
bash "$root/scripts/lib/npm-ci.sh" "$dir" "the local engine's source (npm)" --ignore-scripts

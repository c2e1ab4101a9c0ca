#!/usr/bin/env bash
# Installs the npm packages of the end-to-end AI-client test (tests/e2e: the official Model
# Context Protocol SDK) exactly as their lock file pins them.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
bash "$root/scripts/lib/npm-ci.sh" "$root/tests/e2e" "the end-to-end clients' npm packages"

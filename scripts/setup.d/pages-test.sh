#!/usr/bin/env bash
# Installs the npm packages of the page tests (tests/pages) exactly as their lock file
# pins them.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
bash "$root/scripts/lib/npm-ci.sh" "$root/tests/pages" "the page tests' npm packages"

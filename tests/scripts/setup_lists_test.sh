#!/usr/bin/env bash
# scripts/setup --run lists what building and running Mirvel needs and no test tool (no
# browser, no virtual X server, no test library; Node.js is there for the local engine's
# source and the ngrok helper); the full set-up lists all of
# that and every package of the run as well.
set -euo pipefail
root="$1"
run="$("$root/scripts/setup" --run --list)"
all="$("$root/scripts/setup" --list)"
status=0

for needed in g++ cmake libwebkit2gtk-4.1-dev libgtk-3-dev; do
  if ! grep -qx "$needed" <<<"$run"; then
    echo "scripts/setup --run does not install $needed"
    status=1
  fi
done
for tool in chromium chromium-headless-shell xvfb xauth libgtest-dev pulseaudio; do
  if grep -qx "$tool" <<<"$run"; then
    echo "scripts/setup --run installs the test tool $tool"
    status=1
  fi
  if ! grep -qx "$tool" <<<"$all"; then
    echo "scripts/setup does not install the test tool $tool"
    status=1
  fi
done
if ! grep -qx nodejs <<<"$run"; then
  echo "scripts/setup --run does not install nodejs (the engine's source and the ngrok helper)"
  status=1
fi
only_run="$(comm -23 <(sort <<<"$run") <(sort <<<"$all"))"
if [ -n "$only_run" ]; then
  echo "installed for running but not by the full set-up: $only_run"
  status=1
fi
if "$root/scripts/setup" --bogus >/dev/null 2>&1; then
  echo "scripts/setup accepted an unknown option"
  status=1
fi
exit $status

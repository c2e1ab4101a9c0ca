#!/bin/sh
# Runs the credential-store tests against a real Secret Service: a private D-Bus session
# with its own GNOME Keyring, unlocked with a throwaway password, in a throwaway home
# folder, so that no keyring of the user is touched. Where that cannot be started, the test
# fails, naming what is missing (scripts/setup installs all of it).
# Usage: run_keyring_test.sh <keyring test program>
set -u
program=$1

fail() {
  echo "run_keyring_test.sh: $1" >&2
  exit 1
}

command -v dbus-run-session >/dev/null 2>&1 ||
  fail "dbus-run-session is not installed (Debian package dbus-daemon)"
command -v gnome-keyring-daemon >/dev/null 2>&1 ||
  fail "gnome-keyring-daemon is not installed (Debian package gnome-keyring)"
command -v dbus-send >/dev/null 2>&1 ||
  fail "dbus-send is not installed (Debian package dbus-bin)"

home=$(mktemp -d "${TMPDIR:-/tmp}/mirvel-keyring.XXXXXX") || exit 1
trap 'rm -rf "$home"' EXIT INT TERM
mkdir -m 700 "$home/run" "$home/data" "$home/config" "$home/cache"

export HOME="$home" XDG_RUNTIME_DIR="$home/run" XDG_DATA_HOME="$home/data" \
  XDG_CONFIG_HOME="$home/config" XDG_CACHE_HOME="$home/cache"
unset DISPLAY WAYLAND_DISPLAY GNOME_KEYRING_CONTROL

if ! probe=$(dbus-run-session -- true 2>&1); then
  fail "dbus-run-session could not start a session bus: $probe"
fi

# Inside the session: start the keyring unlocked, wait until it owns the Secret Service
# name (so that nothing starts a second, locked keyring by activation), then run.
dbus-run-session -- sh -c '
  program=$1
  if ! started=$(printf %s mirvel-test |
                 gnome-keyring-daemon --unlock --components=secrets 2>&1); then
    echo "run_keyring_test.sh: gnome-keyring-daemon did not start: $started" >&2
    exit 1
  fi
  tries=0
  until dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
          org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null |
        grep -q "boolean true"; do
    tries=$((tries + 1))
    if [ "$tries" -ge 600 ]; then
      echo "run_keyring_test.sh: gnome-keyring-daemon started but did not take the Secret Service name within 60 s" >&2
      exit 1
    fi
    sleep 0.1
  done
  exec "$program" --gtest_filter="SecretServiceStore.*-SecretServiceStore.NoSessionBus*"
' sh "$program"
status=$?
[ "$status" -eq 0 ] || exit "$status"

# Without a session bus: the store cannot be opened at all.
DBUS_SESSION_BUS_ADDRESS="unix:path=$home/run/no-bus" MIRVEL_KEYRING_NO_BUS=1 \
  "$program" --gtest_filter='SecretServiceStore.NoSessionBus*'

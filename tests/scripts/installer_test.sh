#!/usr/bin/env bash
# The installer that scripts/package makes, on small stand-in trees (a sleeping program as
# Mirvel, so that "Mirvel is running" can be played), run by dash as Debian's sh runs it: a
# first install into a prefix with a blank in its name, an update that swaps the old tree
# out, no place for the log, waiting for a running Mirvel (and giving up on one that does
# not end), a damaged payload, a prefix or a folder in it that cannot be written, stops at
# every step and the run after them, a missing library named with its Debian package
# (except one that only the graphics-card engine needs), the note about Node.js, and the
# help. Every failure must leave the installed tree as it was. Arguments: the repository
# folder, an empty work folder.
set -uo pipefail
root="$1"
work="$2"
rm -rf "$work"
mkdir -p "$work"
cd "$work" || exit 1
for tool in cc sha256sum dash flock; do
  command -v "$tool" >/dev/null || { echo "FAIL: $tool is missing"; exit 1; }
done
export HOME="$work/home" XDG_STATE_HOME="$work/state"
unset DISPLAY
status=0
# The installer as Debian's sh runs it.
run_installer() { dash "$@"; }
check() { # <what> <command...>
  local what="$1"
  shift
  if ! "$@"; then
    echo "FAIL: $what"
    status=1
  fi
}

# A stand-in tree of version $2 in folder $1. Its "mirvel" sleeps for the seconds it is
# given; its engines (engine and engine-gpu) are programs of our own, and the one named by
# $3 ("engine" or "engine-gpu") needs libmirvelgone.so.1.
make_tree() {
  local tree="$1" version="$2" gone_in="${3:-}"
  mkdir -p "$tree/bin" "$tree/share/applications" "$tree/share/icons/hicolor/16x16/apps"
  cp "$(command -v sleep)" "$tree/bin/mirvel"
  echo "int gone(void) { return 1; }" >"$work/gone.c"
  cc -shared -fPIC -Wl,-soname,libmirvelgone.so.1 -o "$work/libmirvelgone.so.1" "$work/gone.c"
  echo "int gone(void); int main(void) { return gone(); }" >"$work/gone-main.c"
  echo "int main(void) { return 0; }" >"$work/main.c"
  for engine in engine engine-gpu; do
    mkdir -p "$tree/share/mirvel/$engine"
    if [ "$engine" = "$gone_in" ]; then
      cc -o "$tree/share/mirvel/$engine/whisper-server" "$work/gone-main.c" "$work/libmirvelgone.so.1"
    else
      cc -o "$tree/share/mirvel/$engine/whisper-server" "$work/main.c"
    fi
  done
  echo "Mirvel $version" >"$tree/share/mirvel/installed"
  echo "resources of $version" >"$tree/share/mirvel/resources-$version"
  printf '[Desktop Entry]\nName=Mirvel\nExec="/staging/bin/mirvel"\nIcon=mirvel\n' \
    >"$tree/share/applications/mirvel.desktop"
  echo "icon $version" >"$tree/share/icons/hicolor/16x16/apps/mirvel.png"
}

package() { "$root/scripts/package" --tree "$1" --out "$work/out" 2>/dev/null; }

# A listing of a prefix (names and contents) to compare before and after.
listing() { (cd "$1" && find . -type f -print0 | sort -z | xargs -0 sha256sum); }
stages() { find "$1" -maxdepth 1 -name '.mirvel-install*'; }
# Whether a stage is there and a running installer holds its lock.
held() { [ -n "$1" ] && ! flock -n "$1/lock" true; }

# A folder that cannot be written: by permissions, or for root (whom they do not stop) with
# the immutable attribute.
lock_folder() {
  if [ "$(id -u)" -eq 0 ]; then
    chattr +i "$1" || echo "FAIL: $1 cannot be locked with chattr (Debian package e2fsprogs)"
  else
    chmod a-w "$1"
  fi
}
unlock_folder() {
  if [ "$(id -u)" -eq 0 ]; then chattr -i "$1"; else chmod u+w "$1"; fi
}

make_tree "$work/tree-1" 0.1.0
make_tree "$work/tree-2" 0.2.0
old_installer="$(package "$work/tree-1")"
new_installer="$(package "$work/tree-2")"
check "the installer is named for its version" \
  test "$new_installer" = "$work/out/mirvel-0.2.0-linux-x86_64-installer" -a -x "$new_installer"

# The help is the whole paragraph at the installer's top; an unknown option points to it.
help="$(run_installer "$new_installer" --help)"
check "the help starts with the version: $help" grep -q "^Mirvel 0.2.0 for Linux x86-64" <<<"$help"
last_line="$(awk 'NR > 1 && !/^#/ { exit } NR > 1 { line = $0 } END { print substr(line, 3) }' \
  "$root/scripts/installer/header.sh")"
check "the help ends with the paragraph's last line: $help" test "$(tail -n 1 <<<"$help")" = "$last_line"
output="$(run_installer "$new_installer" --bogus 2>&1)"
check "an unknown option is refused" test $? -eq 2
check "and the refusal names --help: $output" grep -q -- "--bogus.*see --help" <<<"$output"

# A first install by hand into an empty prefix whose name has a blank.
prefix="$work/pre fix"
output="$(run_installer "$old_installer" --prefix "$prefix" 2>&1)"
check "a first install succeeds: $output" test $? -eq 0
check "the program is installed" test -x "$prefix/bin/mirvel"
check "the installed mark names the version" grep -qx "Mirvel 0.1.0" "$prefix/share/mirvel/installed"
check "the menu entry names the program under the prefix" \
  grep -qx "Exec=\"$prefix/bin/mirvel\"" "$prefix/share/applications/mirvel.desktop"
check "nothing is left beside the tree" test -z "$(stages "$prefix")"
check "without a display the installer says how to start Mirvel" \
  grep -q "Start Mirvel from the application menu" <<<"$output"
if command -v node >/dev/null || command -v nodejs >/dev/null; then
  check "with Node.js at hand nothing is said about it: $output" \
    test -z "$(grep nodejs <<<"$output")"
fi

# Another program's files under the same prefix stay; the old version's resources go.
mkdir -p "$prefix/share/other"
echo keep >"$prefix/share/other/file"
output="$("$new_installer" --passive --prefix "$prefix" 2>&1)"
check "the update succeeds: $output" test $? -eq 0
check "the new version is installed" grep -qx "Mirvel 0.2.0" "$prefix/share/mirvel/installed"
check "the new icon is installed" grep -qx "icon 0.2.0" "$prefix/share/icons/hicolor/16x16/apps/mirvel.png"
check "the old resources are gone" test ! -e "$prefix/share/mirvel/resources-0.1.0"
check "other programs' files stay" test -f "$prefix/share/other/file"
check "the installer writes a log" grep -q "Mirvel 0.2.0 is installed" "$XDG_STATE_HOME/mirvel/installer.log"
before="$(listing "$prefix")"

# No place for the log: the installer says so and installs all the same.
touch "$work/a-file"
mkdir -p "$work/locked-home/.local"
lock_folder "$work/locked-home/.local"
for case in "state under a regular file|HOME=$HOME|XDG_STATE_HOME=$work/a-file/state" \
  "read-only ~/.local|HOME=$work/locked-home|XDG_STATE_HOME="; do
  IFS='|' read -r what home state <<<"$case"
  output="$(env "$home" "$state" dash "$new_installer" --prefix "$prefix" 2>&1)"
  check "$what: the installer installs without a log: $output" test $? -eq 0
  check "$what: and says that it keeps none: $output" grep -q "No log is kept" <<<"$output"
  check "$what: the program is in place" test "$(listing "$prefix")" = "$before"
done
unlock_folder "$work/locked-home/.local"

# A running Mirvel that ends within the bound is waited for; run by hand, the installer
# says at once that it waits for Mirvel to be quit. One that does not end is not touched.
for case in "--passive|Waiting for Mirvel to end" \
  "--prefix=$prefix|Mirvel is running: quit it from its tray menu (Quit)"; do
  IFS='|' read -r mode said <<<"$case"
  "$prefix/bin/mirvel" 600 &
  sleeping=$!
  MIRVEL_INSTALLER_WAIT_SECONDS=600 run_installer "$new_installer" "$mode" --prefix "$prefix" \
    >"$work/waited" 2>&1 &
  installer=$!
  # Mirvel ends once the installer has said that it waits for it.
  for _ in $(seq 600); do
    grep -qF "$said" "$work/waited" && break
    kill -0 "$installer" 2>/dev/null || break
    sleep 0.1
  done
  check "$mode: the installer waits for a running Mirvel: $(cat "$work/waited")" \
    grep -qF "$said" "$work/waited"
  kill "$sleeping"
  wait "$installer"
  check "$mode: and installs once it has ended: $(cat "$work/waited")" test $? -eq 0
  wait
done
"$prefix/bin/mirvel" 30 &
sleeping=$!
output="$(MIRVEL_INSTALLER_WAIT_SECONDS=1 run_installer "$old_installer" --passive --prefix "$prefix" 2>&1)"
check "a Mirvel that does not end stops the installer" test $? -ne 0
check "the installer says why: $output" \
  grep -q "Mirvel 0.1.0 was not installed: Mirvel is still running after 1 seconds" <<<"$output"
kill "$sleeping"
wait
check "a Mirvel that does not end keeps its files" test "$(listing "$prefix")" = "$before"

# A damaged installer: one byte of its payload changed.
cp "$old_installer" "$work/damaged"
size="$(stat -c %s "$work/damaged")"
printf 'X' | dd of="$work/damaged" bs=1 seek=$((size - 100)) conv=notrunc status=none
output="$(run_installer "$work/damaged" --passive --prefix "$prefix" 2>&1)"
check "a damaged installer fails" test $? -ne 0
check "and says so: $output" grep -q "the installer is damaged" <<<"$output"
check "a damaged installer keeps the installed tree" test "$(listing "$prefix")" = "$before"

# A prefix that cannot be written.
lock_folder "$prefix"
output="$(run_installer "$old_installer" --passive --prefix "$prefix" 2>&1)"
code=$?
unlock_folder "$prefix"
check "an unwritable prefix fails" test $code -ne 0
check "and says so: $output" grep -q "cannot be written to" <<<"$output"
check "an unwritable prefix keeps the installed tree" test "$(listing "$prefix")" = "$before"

# A folder in the prefix that cannot be written: the resources were swapped already and go
# back, and the message names the file that could not be replaced.
lock_folder "$prefix/bin"
output="$(run_installer "$old_installer" --passive --prefix "$prefix" 2>&1)"
code=$?
unlock_folder "$prefix/bin"
check "an unwritable bin folder fails" test $code -ne 0
check "and names the file that failed: $output" \
  grep -qF "was not installed: $prefix/bin/mirvel cannot be replaced." <<<"$output"
check "an unwritable bin folder keeps the installed tree" test "$(listing "$prefix")" = "$before"
check "and leaves no stage" test -z "$(stages "$prefix")"

# Stops at each step: while unpacking (tar), while checking the libraries (ldd), and between
# the swap's two renames of the resources folder (mv, once the installed one was moved
# out). Stand-ins for those tools run the real one and then hold until the test lets them
# go, so that the signal reaches the installer at that very step. A signal it can catch
# undoes the run at once; after kill -9 the next run puts the prefix right first (shown with
# a damaged installer, which stops right after that).
stubs="$work/stubs"
mkdir -p "$stubs"
cat >"$stubs/hold" <<'EOF'
#!/bin/sh
# Runs the real tool; the call the test waits for then says so and holds until told to go.
name=${0##*/}
real=$(PATH=$REAL_PATH command -v "$name")
"$real" "$@"
status=$?
case "$name $*" in
  $HOLD_AT)
    if mkdir "$HOLD_DIR/reached" 2>/dev/null; then
      echo $$ >"$HOLD_DIR/reached/pid"
      while [ ! -e "$HOLD_DIR/go" ]; do sleep 0.05; done
    fi
    ;;
esac
exit $status
EOF
chmod +x "$stubs/hold"
for tool in tar ldd mv; do ln -sf hold "$stubs/$tool"; done
for case in "tar *|TERM" "ldd *|INT" "mv * */old/share/mirvel|HUP" "mv * */old/share/mirvel|TERM" \
  "tar *|KILL" "ldd *|KILL" "mv * */old/share/mirvel|KILL"; do
  IFS='|' read -r at signal <<<"$case"
  step="${at%% *} $signal"
  hold="$work/hold"
  rm -rf "$hold"
  mkdir -p "$hold"
  # A command in the background starts with SIGINT ignored, unless it is given back.
  HOLD_AT="$at" HOLD_DIR="$hold" REAL_PATH="$PATH" PATH="$stubs:$PATH" \
    env --default-signal=INT dash "$old_installer" --prefix "$prefix" >"$work/stopped" 2>&1 &
  installer=$!
  for _ in $(seq 600); do
    [ -s "$hold/reached/pid" ] && break
    kill -0 "$installer" 2>/dev/null || break
    sleep 0.1
  done
  if ! [ -s "$hold/reached/pid" ]; then
    echo "FAIL: $step: the installer never reached the step: $(cat "$work/stopped")"
    status=1
    touch "$hold/go"
    wait "$installer"
    continue
  fi
  check "$step: the running installer holds its stage" held "$(stages "$prefix")"
  # (bash's note of a job that was killed is not wanted in the output)
  exec 8>&2 2>/dev/null
  kill "-$signal" "$installer"
  touch "$hold/go"
  wait "$installer"
  code=$?
  exec 2>&8 8>&-
  if [ "$signal" != KILL ]; then
    check "$step: the installer ends with the signal's code" \
      test $code -eq $((128 + $(kill -l "$signal")))
    check "$step: and says that it was stopped: $(cat "$work/stopped")" \
      grep -q "Mirvel 0.1.0 was not installed: the installer was stopped (SIG$signal)" "$work/stopped"
    check "$step: a stopped installer keeps the installed tree" test "$(listing "$prefix")" = "$before"
    check "$step: and leaves no stage" test -z "$(stages "$prefix")"
    continue
  fi
  # The stand-in and its parents drop the stage's lock as they end.
  left="$(stages "$prefix")"
  check "$step: the killed installer left its stage" test -n "$left"
  for _ in $(seq 600); do
    flock -n "$left/lock" true && break
    sleep 0.1
  done
  if [ "${at%% *}" = mv ]; then
    check "$step: the resources were moved out and not yet in" test ! -e "$prefix/share/mirvel"
  fi
  output="$(run_installer "$work/damaged" --prefix "$prefix" 2>&1)"
  check "$step: the next run puts the installed tree back: $output" \
    test "$(listing "$prefix")" = "$before"
  check "$step: and removes the stage" test -z "$(stages "$prefix")"
done
output="$(run_installer "$new_installer" --prefix "$prefix" 2>&1)"
check "after the stops an installation succeeds: $output" test $? -eq 0
check "and leaves no stage" test -z "$(stages "$prefix")"

# A stage that a running installer holds is left alone by another run.
held="$prefix/.mirvel-install.held"
mkdir "$held"
exec 9>"$held/lock"
flock -n 9
output="$(run_installer "$new_installer" --prefix "$prefix" 2>&1)"
check "another run succeeds: $output" test $? -eq 0
check "and leaves the held stage alone" test -d "$held"
exec 9>&-
rm -rf "$held"

# A library the engine needs is missing on this machine: the installer names its Debian
# package, as the packaging machine's package database knew it.
make_tree "$work/tree-3" 0.3.0 engine
mkdir -p "$work/stub"
printf '#!/bin/sh\nshift\nfor path in "$@"; do echo "libmirvelgone1:amd64: $path"; done\n' \
  >"$work/stub/dpkg-query"
chmod +x "$work/stub/dpkg-query"
gone_installer="$(LD_LIBRARY_PATH="$work" PATH="$work/stub:$PATH" package "$work/tree-3")"
rm -f "$work/libmirvelgone.so.1"
output="$(run_installer "$gone_installer" --passive --prefix "$prefix" 2>&1)"
check "a missing library stops the installer" test $? -ne 0
check "and names its package: $output" \
  grep -q "libraries that Mirvel needs are missing: libmirvelgone.so.1. Install them with: sudo apt-get install libmirvelgone1" <<<"$output"
check "a missing library keeps the installed tree" test "$(listing "$prefix")" = "$before"

# A library only the graphics-card engine needs (the Vulkan loader, on a machine without a
# card) is missing: the installer installs all the same. Here neither node nor nodejs is on
# PATH (a folder with every other program of PATH): the report's last line names the
# package the public address needs.
make_tree "$work/tree-4" 0.4.0 engine-gpu
gpu_installer="$(LD_LIBRARY_PATH="$work" PATH="$work/stub:$PATH" package "$work/tree-4")"
rm -f "$work/libmirvelgone.so.1"
no_node="$work/no-node"
mkdir -p "$no_node"
IFS=: read -r -a folders <<<"$PATH"
for folder in "${folders[@]}"; do
  for program in "$folder"/*; do
    name="${program##*/}"
    case "$name" in node | nodejs) continue ;; esac
    [ -x "$program" ] && [ ! -e "$no_node/$name" ] && ln -s "$program" "$no_node/$name"
  done
done
output="$(PATH="$no_node" run_installer "$gpu_installer" --passive --prefix "$prefix" 2>&1)"
check "a library only the graphics-card engine needs does not stop the installer: $output" \
  test $? -eq 0
check "and the graphics-card engine is installed" \
  test -x "$prefix/share/mirvel/engine-gpu/whisper-server"
check "without Node.js the last line names its Debian package: $output" \
  test "$(tail -n 1 <<<"$output")" = "mirvel installer: The public address for AI clients needs Node.js: install the Debian package nodejs (sudo apt-get install nodejs)."

# A release of a tree: the installer signed for its version, and the manifest naming it.
if command -v minisign >/dev/null && command -v node >/dev/null; then
  minisign -G -W -p "$work/release.pub" -s "$work/release.key" >/dev/null
  manifest="$("$root/scripts/release" 0.2.0 "$work/release.key" https://example.invalid/get/ \
    --notes "Fixes" --tree "$work/tree-2" --out "$work/release" 2>"$work/release.err")"
  check "a release is made: $(cat "$work/release.err")" test "$manifest" = "$work/release/latest.json"
  released="$work/release/mirvel-0.2.0-linux-x86_64-installer"
  check "the release is signed for its version" \
    test "$(minisign -V -p "$work/release.pub" -m "$released" -Q 2>&1)" = "version:0.2.0"
  check "the manifest names the version, the address and the signature" node -e '
    const fs = require("fs");
    const [file, installer] = process.argv.slice(1);
    const m = JSON.parse(fs.readFileSync(file, "utf8"));
    const entry = m.platforms["linux-x86_64"];
    const ok = m.version === "0.2.0" && m.notes === "Fixes" && /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$/.test(m.pub_date) &&
      entry.url === "https://example.invalid/get/mirvel-0.2.0-linux-x86_64-installer" &&
      Buffer.from(entry.signature, "base64").equals(fs.readFileSync(installer + ".minisig"));
    process.exit(ok ? 0 : 1);' "$manifest" "$released"
  check "a release of another version than the tree's is refused" \
    test "$("$root/scripts/release" 0.3.0 "$work/release.key" https://example.invalid/ \
      --tree "$work/tree-2" --out "$work/release" >/dev/null 2>&1; echo $?)" -ne 0
else
  echo "FAIL: minisign and node are needed (Debian packages minisign, nodejs)"
  status=1
fi

exit $status

#!/usr/bin/env bash
# The installer that scripts/package makes, on small stand-in trees (a sleeping program as
# Mirvel, so that "Mirvel is running" can be played): a first install into a prefix with a
# blank in its name, an update that swaps the old tree out, waiting for a running Mirvel
# (and giving up on one that does not end), a damaged payload, a prefix that cannot be
# written, and a missing library named with its Debian package (except one that only the
# graphics-card engine needs). Every failure must leave the installed tree as it was. Arguments: the repository folder, an empty work folder.
set -uo pipefail
root="$1"
work="$2"
rm -rf "$work"
mkdir -p "$work"
cd "$work" || exit 1
for tool in cc sha256sum; do
  command -v "$tool" >/dev/null || { echo "FAIL: $tool is missing"; exit 1; }
done
export HOME="$work/home" XDG_STATE_HOME="$work/state"
unset DISPLAY
status=0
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

make_tree "$work/tree-1" 0.1.0
make_tree "$work/tree-2" 0.2.0
old_installer="$(package "$work/tree-1")"
new_installer="$(package "$work/tree-2")"
check "the installer is named for its version" \
  test "$new_installer" = "$work/out/mirvel-0.2.0-linux-x86_64-installer" -a -x "$new_installer"

# A first install by hand into an empty prefix whose name has a blank.
prefix="$work/pre fix"
output="$(sh "$old_installer" --prefix "$prefix" 2>&1)"
check "a first install succeeds: $output" test $? -eq 0
check "the program is installed" test -x "$prefix/bin/mirvel"
check "the installed mark names the version" grep -qx "Mirvel 0.1.0" "$prefix/share/mirvel/installed"
check "the menu entry names the program under the prefix" \
  grep -qx "Exec=\"$prefix/bin/mirvel\"" "$prefix/share/applications/mirvel.desktop"
check "nothing is left beside the tree" test -z "$(find "$prefix" -maxdepth 1 -name '.mirvel-install*')"
check "without a display the installer says how to start Mirvel" \
  grep -q "Start Mirvel from the application menu" <<<"$output"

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

# A running Mirvel that ends within the bound is waited for; one that does not is not
# touched.
"$prefix/bin/mirvel" 600 &
sleeping=$!
MIRVEL_INSTALLER_WAIT_SECONDS=600 sh "$new_installer" --passive --prefix "$prefix" >"$work/waited" 2>&1 &
installer=$!
# Mirvel ends once the installer has said that it waits for it.
for _ in $(seq 600); do
  grep -q "Waiting for Mirvel to end" "$work/waited" && break
  kill -0 "$installer" 2>/dev/null || break
  sleep 0.1
done
check "the installer waits for a running Mirvel: $(cat "$work/waited")" \
  grep -q "Waiting for Mirvel to end" "$work/waited"
kill "$sleeping"
wait "$installer"
check "and installs once it has ended: $(cat "$work/waited")" test $? -eq 0
wait
"$prefix/bin/mirvel" 30 &
sleeping=$!
output="$(MIRVEL_INSTALLER_WAIT_SECONDS=1 sh "$old_installer" --passive --prefix "$prefix" 2>&1)"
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
output="$(sh "$work/damaged" --passive --prefix "$prefix" 2>&1)"
check "a damaged installer fails" test $? -ne 0
check "and says so: $output" grep -q "the installer is damaged" <<<"$output"
check "a damaged installer keeps the installed tree" test "$(listing "$prefix")" = "$before"

# A prefix that cannot be written.
if [ "$(id -u)" -eq 0 ]; then
  locked=(chattr +i "$prefix")
  unlocked=(chattr -i "$prefix")
else
  locked=(chmod a-w "$prefix")
  unlocked=(chmod u+w "$prefix")
fi
if ! "${locked[@]}"; then
  echo "FAIL: the prefix cannot be locked with ${locked[*]} (chattr: Debian package e2fsprogs)"
  status=1
fi
output="$(sh "$old_installer" --passive --prefix "$prefix" 2>&1)"
code=$?
"${unlocked[@]}"
check "an unwritable prefix fails" test $code -ne 0
check "and says so: $output" grep -q "cannot be written to" <<<"$output"
check "an unwritable prefix keeps the installed tree" test "$(listing "$prefix")" = "$before"

# A library the engine needs is missing on this machine: the installer names its Debian
# package, as the packaging machine's package database knew it.
make_tree "$work/tree-3" 0.3.0 engine
mkdir -p "$work/stub"
printf '#!/bin/sh\nshift\nfor path in "$@"; do echo "libmirvelgone1:amd64: $path"; done\n' \
  >"$work/stub/dpkg-query"
chmod +x "$work/stub/dpkg-query"
gone_installer="$(LD_LIBRARY_PATH="$work" PATH="$work/stub:$PATH" package "$work/tree-3")"
rm -f "$work/libmirvelgone.so.1"
output="$(sh "$gone_installer" --passive --prefix "$prefix" 2>&1)"
check "a missing library stops the installer" test $? -ne 0
check "and names its package: $output" \
  grep -q "libraries that Mirvel needs are missing: libmirvelgone.so.1. Install them with: sudo apt-get install libmirvelgone1" <<<"$output"
check "a missing library keeps the installed tree" test "$(listing "$prefix")" = "$before"

# A library only the graphics-card engine needs (the Vulkan loader, on a machine without a
# card) is missing: the installer installs all the same.
make_tree "$work/tree-4" 0.4.0 engine-gpu
gpu_installer="$(LD_LIBRARY_PATH="$work" PATH="$work/stub:$PATH" package "$work/tree-4")"
rm -f "$work/libmirvelgone.so.1"
output="$(sh "$gpu_installer" --passive --prefix "$prefix" 2>&1)"
check "a library only the graphics-card engine needs does not stop the installer: $output" \
  test $? -eq 0
check "and the graphics-card engine is installed" \
  test -x "$prefix/share/mirvel/engine-gpu/whisper-server"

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

check "an unknown option is refused" test "$(sh "$new_installer" --bogus >/dev/null 2>&1; echo $?)" -eq 2
exit $status

#!/bin/sh
# Mirvel @VERSION@ for Linux x86-64: a self-installing archive made by scripts/package.
#
#   sh mirvel-@VERSION@-linux-x86_64-installer [--passive] [--prefix <prefix>] [--help]
#
# Installs Mirvel under <prefix> (default ~/.local): the program in bin/mirvel, its
# resources in share/mirvel, the menu entry and the icons, then starts it. A Mirvel of that
# prefix that is running is waited for until it is quit from its tray menu (up to a minute).
# --passive asks nothing and shows its progress in a small window when a display and zenity
# are at hand (plain lines otherwise); Mirvel starts its update this way. The user's data
# folder, its settings and the keyring are never touched.
#
# The new files are unpacked and checked beside the installed ones and then swapped in;
# any failure, or a stop by Ctrl+C or a signal, puts the installed program back as it was,
# says why, and ends with a code other than 0. A run that was cut off harder (a power cut,
# kill -9) is put right by the next one. Messages also go to the log installer.log in
# ~/.local/state/mirvel (or $XDG_STATE_HOME/mirvel); without a writable one the installer
# goes on without a log. Needs only POSIX sh, tail, tar, gzip, flock and the C library's
# ldd. The public address for AI clients also needs Node.js (Debian package nodejs); the
# installer's last line says so when it is missing.
set -u
umask 022

version='@VERSION@'
payload_sha256='@PAYLOAD_SHA256@'
header_lines=@HEADER_LINES@
# How long the Mirvel that started the installer may take to end.
wait_seconds=${MIRVEL_INSTALLER_WAIT_SECONDS:-60}

self=$0
passive=false
prefix=${HOME:-}/.local
while [ $# -gt 0 ]; do
  case $1 in
    --passive) passive=true ;;
    --prefix)
      if [ $# -lt 2 ] || [ -z "$2" ]; then
        echo "mirvel installer: --prefix needs a folder (see --help)" >&2
        exit 2
      fi
      prefix=$2
      shift
      ;;
    --prefix=*) prefix=${1#--prefix=} ;;
    -h | --help)
      # The comment block at the top, down to its last line.
      sed -n '2,/^[^#]/s/^# \{0,1\}//p' "$self"
      exit 0
      ;;
    *)
      echo "mirvel installer: unknown option $1 (known: --passive, --prefix <prefix>; see --help)" >&2
      exit 2
      ;;
  esac
  shift
done
case $prefix in
  /*) ;;
  *) prefix=$(pwd)/$prefix ;;
esac
prefix=${prefix%/}
[ -n "$prefix" ] || prefix=/

# What the installer says goes to its output and to a log beside the user's other state,
# since Mirvel starts it with no terminal. Without a place for the log it goes on without
# one. `true` rather than `:` opens the file: dash ends the whole script when a redirection
# of a special builtin such as `:` fails.
state_dir=${XDG_STATE_HOME:-${HOME:-/tmp}/.local/state}/mirvel
log=$state_dir/installer.log
if ! { mkdir -p "$state_dir" && true >"$log"; } 2>/dev/null; then
  log=/dev/null
fi

progress_fd=
progress_pid=
if $passive && [ -n "${DISPLAY:-}" ] && command -v zenity >/dev/null 2>&1; then
  progress_fifo=$(mktemp -u "${TMPDIR:-/tmp}/mirvel-installer.XXXXXX")
  if mkfifo "$progress_fifo" 2>/dev/null; then
    zenity --progress --pulsate --no-cancel --auto-close --title="Mirvel" \
      --text="Installing Mirvel $version" <"$progress_fifo" >/dev/null 2>&1 &
    progress_pid=$!
    if command exec 3>"$progress_fifo"; then progress_fd=3; fi
    rm -f "$progress_fifo"
  fi
fi

say() {
  echo "mirvel installer: $*"
  echo "$*" >>"$log"
  # In a subshell: a progress window that was closed must not end the installer by SIGPIPE.
  if [ -n "$progress_fd" ]; then (echo "# $*" >&3) 2>/dev/null; fi
}

close_progress() {
  if [ -n "$progress_fd" ]; then
    exec 3>&-
    progress_fd=
    wait "$progress_pid" 2>/dev/null
  fi
}

# A message the user sees even without a terminal: a dialog when there is a display.
# xmessage sizes its window to the longest line, so the text is folded into short ones.
show_failure() {
  close_progress
  if $passive && [ -n "${DISPLAY:-}" ]; then
    if command -v zenity >/dev/null 2>&1; then
      (zenity --error --title="Mirvel" --text="$1" >/dev/null 2>&1 &)
    elif command -v xmessage >/dev/null 2>&1; then
      (xmessage -center "$(printf '%s\n' "$1" | fold -s -w 64)" >/dev/null 2>&1 &)
    fi
  fi
}

start_mirvel() {
  if [ -z "${DISPLAY:-}" ]; then
    say "Start Mirvel from the application menu or as $prefix/bin/mirvel."
    return
  fi
  (trap - INT TERM HUP && cd / && setsid "$prefix/bin/mirvel" </dev/null >/dev/null 2>&1 &)
}

# Whether a Mirvel of this prefix runs.
running_mirvel() {
  program=$(readlink -f "$prefix/bin/mirvel" 2>/dev/null) || return 1
  # The program's path as a pattern of find's -lname, its pattern characters escaped.
  pattern=$(printf '%s' "$program" | sed 's/[][*?\\]/\\&/g')
  [ -n "$(find /proc -mindepth 2 -maxdepth 2 -name exe -lname "$pattern" -print -quit 2>/dev/null)" ]
}

# A stage is a folder .mirvel-install.* beside the installed files: tree/ holds the new
# files, old/ the installed ones that the swap moved out, "units" the names the swap moves
# (one a line), "swapping" is there while the swap runs, and the running installer holds a
# lock on "lock". The file system alone tells what to put back, so that a run that was cut
# off anywhere can be undone by the next.

# Whether an installer that still runs holds the stage (a stage that cannot be told about is
# counted as held, and left alone).
stage_held() { # <stage>
  ! flock -n "$1/lock" true 2>/dev/null
}

# Puts back what the swap of a stage replaced. While the swap mark is there, every unit that
# has a copy in old/ gets it back, and a unit that the swap brought in without an old copy
# (no longer in tree/) is removed; without the mark (the swap finished) only a unit missing
# from the prefix is taken from old/. False when anything could not be put back.
roll_back() { # <stage>
  [ -f "$1/units" ] || return 0
  rb_swapping=false
  if [ -f "$1/swapping" ]; then rb_swapping=true; fi
  rb_ok=true
  for rb_unit in $(cat "$1/units"); do
    if [ -e "$1/old/$rb_unit" ] || [ -L "$1/old/$rb_unit" ]; then
      if $rb_swapping || { [ ! -e "$prefix/$rb_unit" ] && [ ! -L "$prefix/$rb_unit" ]; }; then
        rm -rf "${prefix:?}/$rb_unit" 2>>"$log" &&
          mkdir -p "$(dirname "$prefix/$rb_unit")" 2>>"$log" &&
          mv "$1/old/$rb_unit" "$prefix/$rb_unit" 2>>"$log" || rb_ok=false
      fi
    elif $rb_swapping && [ ! -e "$1/tree/$rb_unit" ] && [ ! -L "$1/tree/$rb_unit" ]; then
      rm -rf "${prefix:?}/$rb_unit" 2>>"$log" || rb_ok=false
    fi
  done
  if $rb_ok; then rm -f "$1/swapping"; fi
  $rb_ok
}

stage=
had_program=false
kept=false # the installed program could not be put back whole; its files stay in the stage

# Undoes this run's changes to the prefix and removes its stage. A stage whose old files
# could not all be put back is kept, for the next run to finish the job.
drop_stage() {
  if [ -z "$stage" ]; then return; fi
  if roll_back "$stage"; then
    rm -rf "$stage"
  else
    kept=true
    say "Some of the Mirvel installed before could not be put back; its files are in $stage/old, and the next run of the installer puts them back."
  fi
  stage=
  # The lock goes with this run, whether or not the stage stays.
  exec 4>&-
}

fail() {
  say "Mirvel $version was not installed: $*"
  drop_stage
  if $had_program && ! $kept; then
    say "The Mirvel installed before is still in place."
    show_failure "Mirvel $version was not installed: $*"
    # Mirvel ended itself for the update; it comes back.
    if $passive && ! running_mirvel; then start_mirvel; fi
  else
    show_failure "Mirvel $version was not installed: $*"
  fi
  exit 1
}

# Ctrl+C, a closed terminal, a shutdown: what this run changed is put back.
interrupted() { # <signal> <exit code>
  trap '' INT TERM HUP
  say "Mirvel $version was not installed: the installer was stopped ($1)."
  drop_stage
  if $had_program && ! $kept; then say "The Mirvel installed before is still in place."; fi
  close_progress
  exit "$2"
}
trap 'interrupted SIGINT 130' INT
trap 'interrupted SIGTERM 143' TERM
trap 'interrupted SIGHUP 129' HUP

if [ "$log" = /dev/null ]; then
  say "No log is kept: $state_dir cannot be written."
fi

# 0. What an earlier run left: a prefix it left half swapped is put back from its stage,
#    then the stages that no running installer holds are removed.
for stale in "$prefix"/.mirvel-install.*; do
  [ -d "$stale" ] || continue
  stage_held "$stale" && continue
  if [ -f "$stale/swapping" ]; then
    say "An earlier installation was cut off; the Mirvel installed before it is put back"
  fi
  if roll_back "$stale"; then
    rm -rf "$stale"
  else
    say "Some files of an earlier installation could not be put back from $stale/old."
  fi
done

if [ -x "$prefix/bin/mirvel" ]; then had_program=true; fi
say "Installing Mirvel $version into $prefix"

# 1. The Mirvel that started the installer ends by itself, after handing its clipboard
#    over; any Mirvel of this prefix must be gone before its files are replaced.
if running_mirvel; then
  if $passive; then
    say "Waiting for Mirvel to end"
  else
    say "Mirvel is running: quit it from its tray menu (Quit). The installation goes on once it has ended."
  fi
  since=$(date +%s)
  while running_mirvel; do
    if [ $(($(date +%s) - since)) -ge "$wait_seconds" ]; then
      fail "Mirvel is still running after $wait_seconds seconds. Quit it from its tray menu and run the installer again."
    fi
    sleep 0.2
  done
fi

# 2. Unpack beside the installed files, so that the swap is a rename on one file system.
mkdir -p "$prefix" 2>/dev/null || fail "the folder $prefix cannot be created."
stage=$(mktemp -d "$prefix/.mirvel-install.XXXXXX" 2>/dev/null) ||
  fail "the folder $prefix cannot be written to."
# Held until the installer ends: another run leaves this stage alone meanwhile.
if command exec 4>"$stage/lock"; then flock -n 4 2>/dev/null; fi
say "Unpacking"
found_sha256=$(tail -n +$((header_lines + 1)) "$self" | sha256sum | cut -d' ' -f1)
if [ "$found_sha256" != "$payload_sha256" ]; then
  fail "the installer is damaged (its contents do not match their checksum). Download it again."
fi
if ! tail -n +$((header_lines + 1)) "$self" | gzip -dc | tar -x -C "$stage" -f - 2>>"$log"; then
  fail "the installer could not be unpacked into $prefix (is there room on the disk?)."
fi
new=$stage/tree
for needed in bin/mirvel share/mirvel/engine/whisper-server; do
  [ -x "$new/$needed" ] || fail "the installer lacks $needed."
done

# 3. The shared libraries the program needs: the Debian packages of the missing ones.
say "Checking the libraries"
missing=
for file in bin/mirvel $(cd "$new" && find share/mirvel -type f \( -name '*.so*' -o -perm -u+x \)); do
  # The graphics-card engine needs the Vulkan loader, which a machine without a graphics
  # card may lack: Mirvel then finds no card and never starts that engine.
  case $file in
    share/mirvel/engine-gpu/*) continue ;;
  esac
  elf=$new/$file
  case $(head -c 4 "$elf" | od -An -c | tr -d ' ') in
    177ELF) ;;
    *) continue ;;
  esac
  for lib in $(ldd "$elf" 2>/dev/null | awk '$2 == "=>" && $3 == "not" { print $1 }'); do
    case " $missing " in
      *" $lib "*) ;;
      *) missing="$missing $lib" ;;
    esac
  done
done
if [ -n "$missing" ]; then
  packages=
  unknown=
  for lib in $missing; do
    package=$(awk -v lib="$lib" '$1 == lib { print $2; exit }' "$stage/libraries")
    if [ -z "$package" ]; then
      unknown="$unknown $lib"
      continue
    fi
    case " $packages " in
      *" $package "*) ;;
      *) packages="$packages $package" ;;
    esac
  done
  why="libraries that Mirvel needs are missing:$missing."
  if [ -n "$packages" ]; then why="$why Install them with: sudo apt-get install$packages"; fi
  if [ -n "$unknown" ]; then why="$why (no Debian package is known for$unknown)"; fi
  fail "$why"
fi

# 4. The installed mark and the menu entry for this prefix.
printf 'Mirvel %s\n' "$version" >"$new/share/mirvel/installed" ||
  fail "the installed mark cannot be written."
entry=$new/share/applications/mirvel.desktop
if [ -f "$entry" ]; then
  # The path in the desktop entry's quoted form: \ " ` $ each escaped with a backslash.
  exec_path=$(printf '%s' "$prefix/bin/mirvel" | sed 's/[\\"`$]/\\&/g; s/[\\&|]/\\&/g')
  sed "s|^Exec=.*|Exec=\"$exec_path\"|" "$entry" >"$entry.new" && mv "$entry.new" "$entry" ||
    fail "the menu entry cannot be written."
fi

# 5. The swap: the resources folder as a whole, every other file on its own. The list of
#    units and the swap mark come first, so that a stop at any point can be undone.
units=share/mirvel
for file in $(cd "$new" && find . ! -type d ! -path './share/mirvel/*' | sed 's|^\./||'); do
  units="$units $file"
done
old=$stage/old
printf '%s\n' $units >"$stage/units" && true >"$stage/swapping" ||
  fail "the folder $prefix cannot be written to."
say "Replacing the program"
for unit in $units; do
  mkdir -p "$(dirname "$prefix/$unit")" "$(dirname "$old/$unit")" 2>/dev/null
  if [ -e "$prefix/$unit" ] || [ -L "$prefix/$unit" ]; then
    mv "$prefix/$unit" "$old/$unit" 2>>"$log" || fail "$prefix/$unit cannot be replaced."
  fi
  mv "$new/$unit" "$prefix/$unit" 2>>"$log" || fail "$prefix/$unit cannot be written."
done
# From here on the new program stays, whatever stops the installer; the next run removes
# what is left of the stage.
rm -f "$stage/swapping"
trap - INT TERM HUP
rm -rf "$stage"
stage=
exec 4>&-

# 6. The desktop's caches of menu entries and icons, where their tools exist.
if command -v update-desktop-database >/dev/null 2>&1; then
  update-desktop-database -q "$prefix/share/applications" 2>/dev/null
fi
if command -v gtk-update-icon-cache >/dev/null 2>&1 && [ -d "$prefix/share/icons/hicolor" ]; then
  gtk-update-icon-cache -q -t -f "$prefix/share/icons/hicolor" 2>/dev/null
fi

say "Mirvel $version is installed"
close_progress
start_mirvel
# Not a failure: everything but the public address works without Node.js.
if ! command -v node >/dev/null 2>&1 && ! command -v nodejs >/dev/null 2>&1; then
  say "The public address for AI clients needs Node.js: install the Debian package nodejs (sudo apt-get install nodejs)."
fi
exit 0

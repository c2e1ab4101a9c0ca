#!/bin/sh
# Mirvel @VERSION@ for Linux x86-64: a self-installing archive made by scripts/package.
#
#   sh mirvel-@VERSION@-linux-x86_64-installer [--passive] [--prefix <prefix>]
#
# Installs Mirvel under <prefix> (default ~/.local): the program in bin/mirvel, its
# resources in share/mirvel, the menu entry and the icons, then starts it. --passive asks
# nothing and shows its progress in a small window when a display and zenity are at hand
# (plain lines otherwise); Mirvel starts its update this way. The user's data folder, its
# settings and the keyring are never touched.
#
# The new files are unpacked and checked beside the installed ones and then swapped in;
# any failure puts the installed program back as it was, says why, and ends with a code
# other than 0. Needs only POSIX sh, tail, tar, gzip and the C library's ldd.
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
        echo "mirvel installer: --prefix needs a folder" >&2
        exit 2
      fi
      prefix=$2
      shift
      ;;
    --prefix=*) prefix=${1#--prefix=} ;;
    -h | --help)
      sed -n '2,12s/^# \{0,1\}//p' "$self"
      exit 0
      ;;
    *)
      echo "mirvel installer: unknown option $1 (known: --passive, --prefix <prefix>)" >&2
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
# since Mirvel starts it with no terminal.
state_dir=${XDG_STATE_HOME:-${HOME:-/tmp}/.local/state}/mirvel
mkdir -p "$state_dir" 2>/dev/null
log=$state_dir/installer.log
: >"$log" 2>/dev/null || log=/dev/null

progress_fd=
progress_pid=
if $passive && [ -n "${DISPLAY:-}" ] && command -v zenity >/dev/null 2>&1; then
  progress_fifo=$(mktemp -u "${TMPDIR:-/tmp}/mirvel-installer.XXXXXX")
  if mkfifo "$progress_fifo" 2>/dev/null; then
    zenity --progress --pulsate --no-cancel --auto-close --title="Mirvel" \
      --text="Installing Mirvel $version" <"$progress_fifo" >/dev/null 2>&1 &
    progress_pid=$!
    exec 3>"$progress_fifo"
    rm -f "$progress_fifo"
    progress_fd=3
  fi
fi

say() {
  echo "mirvel installer: $*"
  echo "$*" >>"$log"
  if [ -n "$progress_fd" ]; then echo "# $*" >&3 2>/dev/null; fi
}

close_progress() {
  if [ -n "$progress_fd" ]; then
    exec 3>&-
    progress_fd=
    wait "$progress_pid" 2>/dev/null
  fi
}

# A message the user sees even without a terminal: a dialog when there is a display.
show_failure() {
  close_progress
  if $passive && [ -n "${DISPLAY:-}" ]; then
    if command -v zenity >/dev/null 2>&1; then
      (zenity --error --title="Mirvel" --text="$1" >/dev/null 2>&1 &)
    elif command -v xmessage >/dev/null 2>&1; then
      (xmessage -center "$1" >/dev/null 2>&1 &)
    fi
  fi
}

start_mirvel() {
  if [ -z "${DISPLAY:-}" ]; then
    say "Start Mirvel from the application menu or as $prefix/bin/mirvel."
    return
  fi
  (cd / && setsid "$prefix/bin/mirvel" </dev/null >/dev/null 2>&1 &)
}

# Whether a Mirvel of this prefix runs.
running_mirvel() {
  program=$(readlink -f "$prefix/bin/mirvel" 2>/dev/null) || return 1
  # The program's path as a pattern of find's -lname, its pattern characters escaped.
  pattern=$(printf '%s' "$program" | sed 's/[][*?\\]/\\&/g')
  [ -n "$(find /proc -mindepth 2 -maxdepth 2 -name exe -lname "$pattern" -print -quit 2>/dev/null)" ]
}

stage=
had_program=false
fail() {
  say "Mirvel $version was not installed: $*"
  if [ -n "$stage" ]; then rm -rf "$stage"; fi
  if $had_program; then
    say "The Mirvel installed before is still in place."
    show_failure "Mirvel $version was not installed: $*"
    # Mirvel ended itself for the update; it comes back.
    if $passive && ! running_mirvel; then start_mirvel; fi
  else
    show_failure "Mirvel $version was not installed: $*"
  fi
  exit 1
}

if [ -x "$prefix/bin/mirvel" ]; then had_program=true; fi
say "Installing Mirvel $version into $prefix"

# 1. The Mirvel that started the installer ends by itself, after handing its clipboard
#    over; any Mirvel of this prefix must be gone before its files are replaced.
if running_mirvel; then
  say "Waiting for Mirvel to end"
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

# 5. The swap: the resources folder as a whole, every other file on its own. What was
#    swapped is put back when a later step fails.
units=share/mirvel
for file in $(cd "$new" && find . ! -type d ! -path './share/mirvel/*' | sed 's|^\./||'); do
  units="$units $file"
done
old=$stage/old
swapped=
roll_back() {
  for unit in $swapped; do
    rm -rf "${prefix:?}/$unit"
    if [ -e "$old/$unit" ] || [ -L "$old/$unit" ]; then mv "$old/$unit" "$prefix/$unit"; fi
  done
}
say "Replacing the program"
for unit in $units; do
  mkdir -p "$(dirname "$prefix/$unit")" "$(dirname "$old/$unit")" 2>/dev/null
  if [ -e "$prefix/$unit" ] || [ -L "$prefix/$unit" ]; then
    if ! mv "$prefix/$unit" "$old/$unit" 2>>"$log"; then
      roll_back
      fail "$prefix/$unit cannot be replaced."
    fi
  fi
  swapped="$unit $swapped"
  if ! mv "$new/$unit" "$prefix/$unit" 2>>"$log"; then
    roll_back
    fail "$prefix/$unit cannot be written."
  fi
done
rm -rf "$stage"
stage=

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
exit 0

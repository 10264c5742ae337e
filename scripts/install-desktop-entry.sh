#!/usr/bin/env bash
# Registers Kestrovane for the user: its desktop entry, which makes it the handler of
# kestrovane:// links, and its icon in the user's hicolor theme.
# Usage: install-desktop-entry.sh PROGRAM
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
if [ "$#" -ne 1 ]; then
  echo "usage: $0 PROGRAM" >&2
  exit 2
fi
program="$(realpath -- "$1")"
# GLib would not find a program whose path holds a percent sign (it looks for the path before
# it reads %% as %), and a line break cannot stand in the entry at all.
case "$program" in
  *$'\n'* | *$'\r'* | *%*)
    echo "cannot register a program whose path holds a line break or a percent sign: $program" >&2
    exit 1
    ;;
esac

# The program's path as one quoted argument of the entry's Exec key: inside the quotes \ " ` $
# take a backslash, which the key's own string escaping doubles.
quoted="$program"
quoted="${quoted//\\/\\\\\\\\}"
quoted="${quoted//\"/\\\\\"}"
quoted="${quoted//\`/\\\\\`}"
quoted="${quoted//\$/\\\\\$}"
template="$(<"$root/desktop/kestrovane.desktop.in")"
entry="${template//@EXEC@/"\"$quoted\""}"

data_home="${XDG_DATA_HOME:-$HOME/.local/share}"
mkdir -p "$data_home/applications"
printf '%s\n' "$entry" > "$data_home/applications/kestrovane.desktop.tmp"
mv -f "$data_home/applications/kestrovane.desktop.tmp" "$data_home/applications/kestrovane.desktop"
install -D -m 0644 "$root/desktop/icons/32x32.png" "$data_home/icons/hicolor/32x32/apps/kestrovane.png"
install -D -m 0644 "$root/desktop/icons/128x128.png" "$data_home/icons/hicolor/128x128/apps/kestrovane.png"
install -D -m 0644 "$root/desktop/icons/128x128@2x.png" "$data_home/icons/hicolor/256x256/apps/kestrovane.png"

if command -v update-desktop-database >/dev/null 2>&1; then
  update-desktop-database -q "$data_home/applications" || true
fi
xdg-mime default kestrovane.desktop x-scheme-handler/kestrovane

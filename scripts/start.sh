#!/usr/bin/env bash
# Installs what is needed, builds, and starts Kestrovane.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$root/scripts/build.sh" program "$root/build"
# Links of the kestrovane scheme (the sign-in's way back) open this program.
if ! bash "$root/scripts/install-desktop-entry.sh" "$root/build/desktop/kestrovane"; then
  echo "Kestrovane's desktop entry is not installed: kestrovane:// links will not reach it." >&2
fi
exec "$root/build/desktop/kestrovane" "$@"

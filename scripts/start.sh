#!/usr/bin/env bash
# Installs what is needed, builds, and starts Kestrovane.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$root/scripts/build.sh" "$root/build" -DKESTROVANE_TESTS=OFF -DKESTROVANE_BENCH=OFF
exec "$root/build/desktop/kestrovane" "$@"

#!/usr/bin/env bash
# Installs what is needed, builds, and runs every test (C++ through CTest, the page through Node).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${KESTROVANE_BUILD_DIR:-$root/build}"
bash "$root/scripts/build.sh" tests "$build" "$@"

jobs="$(nproc)"
run_ctest=(ctest --test-dir "$build" --output-on-failure --timeout 300 -j "$jobs")
# Windows need an X server; a private Xvfb serves when none is given.
if [ -z "${DISPLAY:-}" ]; then
  xvfb-run -a -s "-screen 0 1920x1080x24 -dpi 96 -noreset" "${run_ctest[@]}"
else
  "${run_ctest[@]}"
fi

if [ "${KESTROVANE_UI_TESTS:-1}" = 1 ] && [ -f "$root/ui/package.json" ]; then
  # The page tests keep their screenshots in the build folder.
  KESTROVANE_BUILD_DIR="$build" npm --prefix "$root/ui" test
fi

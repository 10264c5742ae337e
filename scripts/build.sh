#!/usr/bin/env bash
# Installs what is needed and builds into build/ (or the folder given after the first argument).
# Usage: build.sh program|tests [BUILD_DIR [CMAKE_OPTION...]]
#   program: the packages that building and running Kestrovane need, then the program alone;
#   tests: the test packages as well, then everything with the tests and the benchmarks.
# Further options go to CMake's configure step after these, so they can override them.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
case "${1:-}" in
  program)
    deps=()
    options=(-DKESTROVANE_TESTS=OFF -DKESTROVANE_BENCH=OFF)
    targets=(--target kestrovane)
    ;;
  tests)
    deps=(--tests)
    # Set again each time: the start command configures the same folder without them.
    options=(-DKESTROVANE_TESTS=ON -DKESTROVANE_BENCH=ON)
    targets=()
    ;;
  *)
    echo "usage: $0 program|tests [BUILD_DIR [CMAKE_OPTION...]]" >&2
    exit 2
    ;;
esac
shift
build="${1:-$root/build}"
shift || true
bash "$root/scripts/install-deps.sh" "${deps[@]}"
cmake -S "$root" -B "$build" -G Ninja "${options[@]}" "$@"
cmake --build "$build" "${targets[@]}"

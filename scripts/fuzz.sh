#!/usr/bin/env bash
# Builds the libFuzzer targets with clang under ASan/UBSan and runs each for a bounded time
# (seconds per target: $1, default 30). Each target starts from its corpus in fuzz/corpus/<target>
# and leaves there, minimised, what the run found: commit it, and the next run starts from it.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
seconds="${1:-30}"
build="$root/build-fuzz"
bash "$root/scripts/install-deps.sh" --tests
CC=clang-19 CXX=clang++-19 cmake -S "$root" -B "$build" -G Ninja -DKESTROVANE_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$build"

# The largest input each decoder meets in the receiver (plus the control bytes a target reads
# first). Length control stays off: left on, libFuzzer grows inputs so slowly that a short run
# never leaves a few hundred bytes and never meets a limit.
max_len() {
  case "$1" in
    rtsp) echo 70000 ;;        # a header block beyond the 64 KiB limit, with a body behind it
    mirroring) echo 135000 ;;  # packets across two 64 KiB reads
    rtp) echo 65535 ;;         # the audio socket's largest datagram
    plist) echo 262144 ;;      # past the 65536-value limit in the text forms
    *) echo 65536 ;;           # bodies of other requests and files
  esac
}

# A file named by libFuzzer (the SHA-1 of its bytes) was found by a run; any other is a seed
# written by hand for a case that matters, kept whatever coverage says.
found_name='^[0-9a-f]{40}$'

shopt -s nullglob
targets=("$build"/fuzz/fuzz_*)
if [ "${#targets[@]}" -eq 0 ]; then
  echo "no fuzz targets"
  exit 0
fi
for target in "${targets[@]}"; do
  name="$(basename "$target")"
  short="${name#fuzz_}"
  seeds="$root/fuzz/corpus/$short"
  work="$build/corpus/$short"
  mkdir -p "$work" "$seeds"
  len="$(max_len "$short")"
  echo "== $name for ${seconds}s, inputs up to $len bytes"
  # libFuzzer reports every new input; keep its chatter in a file and show the end of it.
  log="$build/$name.log"
  if ! "$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
      -max_len="$len" -len_control=0 -artifact_prefix="$build/$name-" "$work" "$seeds" > "$log" 2>&1; then
    tail -n 60 "$log"
    echo "$name failed; the input that failed is in $build" >&2
    exit 1
  fi
  grep -E '^Done [0-9]+ runs' "$log" || tail -n 3 "$log"

  # The hand-written seeds, then the fewest found inputs that add coverage to them. Edges alone
  # count here, not how often each runs, which keeps the corpus in the repository small.
  merged="$build/merged/$short"
  rm -rf "$merged"
  mkdir -p "$merged"
  for file in "$seeds"/*; do
    [[ "$(basename "$file")" =~ $found_name ]] || cp "$file" "$merged/"
  done
  if ! "$target" -merge=1 -use_counters=0 -max_len="$len" "$merged" "$seeds" "$work" > "$build/$name-merge.log" 2>&1; then
    tail -n 20 "$build/$name-merge.log"
    echo "$name: minimising the corpus failed" >&2
    exit 1
  fi
  for file in "$seeds"/*; do
    [[ "$(basename "$file")" =~ $found_name ]] && rm "$file"
  done
  for file in "$merged"/*; do
    [[ "$(basename "$file")" =~ $found_name ]] && cp "$file" "$seeds/"
  done
  echo "corpus: $(ls "$seeds" | wc -l) files, $(cat "$seeds"/* | wc -c) bytes"
done

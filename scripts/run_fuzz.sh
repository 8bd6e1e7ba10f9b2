#!/usr/bin/env bash
# Builds the fuzz targets with clang (libFuzzer, AddressSanitizer, UBSan) and runs each for a
# fixed number of runs from its seed corpus, several targets at once; any finding (crash,
# sanitizer report, leak, timeout, memory limit, a scratch folder left behind) fails the
# script. The seeds are made by fuzz/make_seeds.sh from the test streams in FIXTURE_DIR.
#   usage: run_fuzz.sh FIXTURE_DIR
# FUZZ_BUILD_DIR (build-fuzz), FUZZ_RUNS (runs per target, 400) and FUZZ_JOBS (targets run at
# once, the number of cores) may be set.
set -euo pipefail
cd "$(dirname "$0")/.."
fixtures=${1:?usage: run_fuzz.sh FIXTURE_DIR}
build=${FUZZ_BUILD_DIR:-build-fuzz}
export FUZZ_RUNS=${FUZZ_RUNS:-400}
jobs=${FUZZ_JOBS:-$(nproc)}

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ \
  -DTARVO_BUILD_FUZZ=ON -DTARVO_BUILD_TESTS=OFF -DTARVO_BUILD_BENCH=OFF -DTARVO_BUILD_UI=OFF
cmake --build "$build"

seeds="$build/seeds"
rm -rf "$seeds"
bash fuzz/make_seeds.sh "$fixtures" "$seeds"

# Every target with the longest input it is given; the same table is in fuzz/README.md.
targets=(
  "decode_headers_blocks 4096"
  "decoder_frames_fuzz 8192"
  "es_cut_fuzz 8192"
  "frame_index_fuzz 8192"
  "layer2_fuzz 8192"
  "media_handle_fuzz 8192"
  "pes_fuzz 4096"
  "ps_cutter_fuzz 8192"
  "source_fuzz 8192"
  "stream_reader_fuzz 4096"
  "track_units_fuzz 8192"
)
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:allocator_may_return_null=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
# Every run writes its input (and the cutters their output) into the scratch folder: one in
# memory (/dev/shm) unless TMPDIR names another, since on a disk file system a run that writes
# over a file holding data waits on the disk.
scratch_parent=${TMPDIR:-}
if [ -z "$scratch_parent" ]; then
  scratch_parent=/tmp
  [ -d /dev/shm ] && [ -w /dev/shm ] && scratch_parent=/dev/shm
fi
scratch=$(mktemp -d "$scratch_parent/tarvo-fuzz-ci-XXXXXX")
trap 'rm -rf "$scratch"' EXIT
export FUZZ_BIN="$PWD/$build/fuzz" FUZZ_SEEDS="$PWD/$seeds" FUZZ_DICT="$PWD/fuzz/mpeg.dict" FUZZ_SCRATCH="$scratch"

# One target: its own corpus copy (a run adds what it finds) and scratch folder; writes
# NAME.log, and NAME.failed on any finding.
run_one() {
  local name=$1 max_len=$2
  local corpus="$FUZZ_SCRATCH/$name.corpus" tmp="$FUZZ_SCRATCH/$name.tmp"
  mkdir -p "$corpus" "$tmp"
  cp "$FUZZ_SEEDS/$name"/* "$corpus"/ 2>/dev/null || true
  if ! TMPDIR="$tmp" "$FUZZ_BIN/fuzz_$name" -runs="$FUZZ_RUNS" -seed=1 -max_len="$max_len" \
      -dict="$FUZZ_DICT" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
      -artifact_prefix="$FUZZ_SCRATCH/$name-" "$corpus" >"$FUZZ_SCRATCH/$name.log" 2>&1; then
    touch "$FUZZ_SCRATCH/$name.failed"
  fi
  # The target's scratch folder goes with the process.
  if [ -n "$(ls -A "$tmp")" ]; then
    echo "fuzz_$name left files behind in its TMPDIR" >>"$FUZZ_SCRATCH/$name.log"
    touch "$FUZZ_SCRATCH/$name.failed"
  fi
}
export -f run_one
printf '%s\n' "${targets[@]}" | xargs -P "$jobs" -L 1 bash -c 'run_one $0 $1'

failed=()
for entry in "${targets[@]}"; do
  read -r name _ <<<"$entry"
  if [ -f "$scratch/$name.failed" ]; then
    echo "=== fuzz_$name: FINDING"
    tail -n 60 "$scratch/$name.log"
    # The input that failed, so that the log alone reproduces it.
    for a in "$scratch/$name"-*; do
      [ -f "$a" ] && { echo "input $(basename "$a"):"; od -An -tx1 -v "$a" | head -n 64; }
    done
    failed+=("$name")
  else
    echo "=== fuzz_$name: $(grep -E '^stat::(number_of_executed_units|average_exec_per_sec)' "$scratch/$name.log" | tr -s ' \n' ' ')"
  fi
done
if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz findings in: ${failed[*]}"
  exit 1
fi
echo "every fuzz target ran clean"

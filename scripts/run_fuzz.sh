#!/usr/bin/env bash
# Builds the fuzz targets with clang (libFuzzer, AddressSanitizer, UBSan) and runs each for a
# fixed time from its seed corpus, a few targets at once; any finding (crash, sanitizer report,
# leak, timeout of one input, memory over the limit, a scratch folder left behind) fails the
# script. The seeds are made by fuzz/make_seeds.sh from the test streams in FIXTURE_DIR; each
# run works on a copy of them in a scratch folder, which goes when the script ends, so no run
# keeps what it found. A failing input is kept in FUZZ_FINDINGS and run again alone, and its
# path, the fuzzer's report and the output of the run alone are printed.
#   usage: run_fuzz.sh FIXTURE_DIR
# May be set:
#   FUZZ_BUILD_DIR  the build folder (build-fuzz)
#   FUZZ_SECONDS    seconds per target (30)
#   FUZZ_JOBS       targets run at once (2)
#   FUZZ_SEED       libFuzzer's random seed (1, so that a run can be repeated; 0: a new one each
#                   run, printed in the summary)
#   FUZZ_RUNS       also stop a target after this many runs (unset: by time only)
#   FUZZ_TARGETS    names of the targets to run, separated by spaces (all of them)
#   FUZZ_FINDINGS   where failing inputs are kept ($FUZZ_BUILD_DIR/fuzz-findings)
set -euo pipefail
cd "$(dirname "$0")/.."
fixtures=${1:?usage: run_fuzz.sh FIXTURE_DIR}
build=${FUZZ_BUILD_DIR:-build-fuzz}
export FUZZ_SECONDS=${FUZZ_SECONDS:-30}
export FUZZ_SEED=${FUZZ_SEED:-1}
export FUZZ_RUNS=${FUZZ_RUNS:-}
jobs=${FUZZ_JOBS:-2}
findings=${FUZZ_FINDINGS:-$build/fuzz-findings}

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ \
  -DTARVO_BUILD_FUZZ=ON -DTARVO_BUILD_TESTS=OFF -DTARVO_BUILD_BENCH=OFF -DTARVO_BUILD_UI=OFF
cmake --build "$build"

seeds="$build/seeds"
rm -rf "$seeds"
bash fuzz/make_seeds.sh "$fixtures" "$seeds"

# Every target with the longest input it is given; the same table is in fuzz/README.md.
all_targets=(
  "decode_headers_blocks 4096"
  "decoder_frames_fuzz 8192"
  "es_cut_fuzz 8192"
  "frame_index_fuzz 8192"
  "gop_index_file_fuzz 8192"
  "layer2_fuzz 8192"
  "media_handle_fuzz 8192"
  "pes_fuzz 4096"
  "ps_cutter_fuzz 8192"
  "range_copier_fuzz 8192"
  "source_fuzz 8192"
  "stamps_fuzz 4096"
  "stream_reader_fuzz 4096"
  "track_frames_fuzz 8192"
  "track_units_fuzz 8192"
)
targets=()
for entry in "${all_targets[@]}"; do
  read -r name _ <<<"$entry"
  if [ -z "${FUZZ_TARGETS:-}" ] || [[ " $FUZZ_TARGETS " == *" $name "* ]]; then targets+=("$entry"); fi
done
[ ${#targets[@]} -gt 0 ] || { echo "no fuzz target named in FUZZ_TARGETS: $FUZZ_TARGETS"; exit 1; }
for entry in "${targets[@]}"; do
  read -r name _ <<<"$entry"
  [ -x "$build/fuzz/fuzz_$name" ] || { echo "fuzz target fuzz_$name was not built"; exit 1; }
done
echo "fuzzing ${#targets[@]} targets for ${FUZZ_SECONDS} s each, $jobs at a time"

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

# No re-reading of the corpus folder, which no other process writes to (libFuzzer's default
# reads it again every second). The default schedule stays: fuzz/README.md says why.
export FUZZ_CORPUS_OPTIONS="-reload=0"

# One target: its own corpus copy (a run adds what it finds) and scratch folder; writes
# NAME.log, and NAME.failed on any finding. Timeouts (-timeout), memory (-rss_limit_mb, which
# also bounds a single allocation) and leaks are findings of libFuzzer's own.
run_one() {
  local name=$1 max_len=$2
  local corpus="$FUZZ_SCRATCH/$name.corpus" tmp="$FUZZ_SCRATCH/$name.tmp"
  mkdir -p "$corpus" "$tmp" "$FUZZ_SCRATCH/$name.artifacts"
  cp "$FUZZ_SEEDS/$name"/* "$corpus"/ 2>/dev/null || true
  local runs=()
  [ -n "$FUZZ_RUNS" ] && runs=(-runs="$FUZZ_RUNS")
  # shellcheck disable=SC2086
  if ! TMPDIR="$tmp" "$FUZZ_BIN/fuzz_$name" -max_total_time="$FUZZ_SECONDS" "${runs[@]}" -seed="$FUZZ_SEED" \
      $FUZZ_CORPUS_OPTIONS -max_len="$max_len" -dict="$FUZZ_DICT" -timeout=10 -rss_limit_mb=2048 -detect_leaks=1 \
      -print_final_stats=1 -artifact_prefix="$FUZZ_SCRATCH/$name.artifacts/" "$corpus" \
      >"$FUZZ_SCRATCH/$name.log" 2>&1; then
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
  log="$scratch/$name.log"
  if [ -f "$scratch/$name.failed" ]; then
    echo "=== fuzz_$name: FINDING ($(grep -m1 -o 'Seed: [0-9]*' "$log" || true))"
    tail -n 80 "$log"
    # Slow inputs below the timeout are reported by libFuzzer but are no finding.
    for a in "$scratch/$name.artifacts"/*; do
      [ -f "$a" ] || continue
      case $(basename "$a") in slow-unit-*) continue ;; esac
      mkdir -p "$findings"
      kept="$findings/$name-$(basename "$a")"
      cp "$a" "$kept"
      echo "--- failing input: $PWD/$kept ($(wc -c <"$kept") bytes)"
      od -An -tx1 -v "$kept" | head -n 64
      echo "--- fuzz_$name on it alone:"
      TMPDIR="$scratch/$name.tmp" timeout 60 "$FUZZ_BIN/fuzz_$name" -timeout=10 -rss_limit_mb=2048 "$kept" 2>&1 |
        tail -n 60 || true
    done
    failed+=("$name")
  else
    echo "=== fuzz_$name: $(grep -m1 -o 'Seed: [0-9]*' "$log" || true)" \
      "$(grep -E '^stat::(number_of_executed_units|average_exec_per_sec|peak_rss_mb)' "$log" | tr -s ' \n' ' ')"
  fi
done
if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz findings in: ${failed[*]} (inputs kept in $findings)"
  exit 1
fi
echo "every fuzz target ran clean"

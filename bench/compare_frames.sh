#!/usr/bin/env bash
# Records or checks the digests of every decoded picture and every RGB frame of a set of
# streams (bench_frame_digest), so that a speed change can be shown to leave the output alone.
#
#   bench/compare_frames.sh record BUILD_DIR DIGEST_FILE STREAM...
#   bench/compare_frames.sh check  BUILD_DIR DIGEST_FILE STREAM...
#
# The streams are copied into a scratch folder first: opening through the media handle
# writes an index file beside the input.
set -euo pipefail
mode=${1:?record or check}; build=${2:?build dir}; digests=${3:?digest file}; shift 3
tool="$build/bench/bench_frame_digest"
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
args=()
for s in "$@"; do cp "$s" "$scratch/"; args+=("$scratch/$(basename "$s")"); done
# File names without the scratch folder, so that two runs compare line by line.
"$tool" "${args[@]}" | sed "s|$scratch/||" > "$scratch/now.txt"
case $mode in
  record) cp "$scratch/now.txt" "$digests"; wc -l < "$digests" ;;
  check)
    if diff -q "$digests" "$scratch/now.txt" > /dev/null; then
      echo "identical: $(wc -l < "$digests") digests"
    else
      diff "$digests" "$scratch/now.txt" | head -20
      echo "DIFFERENT: $(diff "$digests" "$scratch/now.txt" | grep -c '^>') lines changed"
      exit 1
    fi ;;
  *) echo "unknown mode $mode" >&2; exit 2 ;;
esac

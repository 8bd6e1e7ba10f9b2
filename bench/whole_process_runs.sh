#!/usr/bin/env bash
# Whole-process runs of the editor's long operations beside the plain file tools that set the
# pace, and the digests that show a speed change leaves every output alone.
#
#   bench/whole_process_runs.sh make DIR
#       makes the long test streams in DIR (SD and HD, 60 s and 10 min, MPEG-2 video with MPEG
#       audio in a program stream, the first GOP header's time code one hour late, so that a
#       first open makes its index with a pass over the file); prints their paths
#   bench/whole_process_runs.sh time BUILD_DIR RUNS STREAM...
#       for each stream, RUNS paired runs, the order inside each pair alternating:
#         index   the first open (index pass)                  beside  cat STREAM > /dev/null
#         edit    the whole edit of two ranges, index included  beside  cp STREAM
#         cut     a single cut of the middle half               beside  cp STREAM
#       and prints per stream and operation the median, least and greatest of the ratios
#       ours / theirs over the pairs, by wall time and by processor time (the page cache is
#       warm: one unpaired run of each first)
#   bench/whole_process_runs.sh decode BUILD_DIR RUNS STREAM...
#       for each stream, RUNS paired runs of decoding every picture of its video (no output,
#       bench/bench_decode_run) beside each peer, pinned to one processor ($TARVO_BENCH_CPU,
#       the last one unless set), the order inside each pair alternating:
#         mpeg2dec  mpeg2dec -o null (libmpeg2 with its SIMD; -s for a program stream), from
#                   Debian's mpeg2dec package (apt-get install mpeg2dec), installed here when
#                   missing
#         ffmpeg    ffmpeg -threads 1 -i STREAM -an -f null -
#       and prints the ratios ours / theirs as the time mode does
#   bench/whole_process_runs.sh digests BUILD_DIR DIGEST_FILE STREAM...
#       the sha256 of the first pass's temporary file and of its index file (when the first
#       pass wrote one), of the edit's output and of the single cut's output for each stream
#       (written to DIGEST_FILE), to compare before and after
#
# BUILD_DIR is a build without sanitizers (its bench/bench_edit_runs is the program run).
set -euo pipefail

mode=${1:?make, time, decode or digests}
shift

# The first GOP header's hours plus one: the time codes no longer agree with the pictures.
break_time_codes() {
  python3 - "$1" <<'EOF'
import sys
path = sys.argv[1]
with open(path, "r+b") as f:
    head = f.read(1 << 20)
    at = head.find(b"\x00\x00\x01\xb8")
    if at < 0:
        sys.exit("no GOP header in " + path)
    b = head[at + 4]
    hours = ((((b >> 2) & 0x1F) + 1) & 0x1F) << 2
    f.seek(at + 4)
    f.write(bytes([(b & 0x83) | hours]))
EOF
}

make_stream() {  # path seconds size rate vbv
  local path=$1 seconds=$2 size=$3 rate=$4 vbv=$5
  [ -s "$path" ] && return 0
  ffmpeg -nostdin -hide_banner -loglevel error -y \
    -f lavfi -i "testsrc2=size=$size:rate=50:duration=$seconds" \
    -f lavfi -i "sine=frequency=440:sample_rate=48000:duration=$seconds" \
    -vf tinterlace=interleave_top -c:v mpeg2video -b:v "$rate" -minrate "$rate" -maxrate "$rate" \
    -bufsize "$vbv" -g 12 -bf 2 -flags:v +bitexact+ildct+ilme -top 1 -c:a mp2 -b:a 192k -ac 2 \
    -fflags +bitexact -threads 2 -f vob "$path.part"
  break_time_codes "$path.part"
  mv "$path.part" "$path"
}

# Wall seconds of one run of the command, and its processor seconds (user and system, from
# perf's task clock; 0 without perf). On a loaded machine a process waits for a processor for
# much of its wall time, the processor time moves far less.
seconds_of() {
  local t0=$EPOCHREALTIME cpu=0
  if command -v perf > /dev/null; then
    local counts
    counts=$(mktemp)
    perf stat -x, -e task-clock -o "$counts" "$@" > /dev/null
    cpu=$(awk -F, '/task-clock/ { print $1 / 1000 }' "$counts")
    rm -f "$counts"
  else
    "$@" > /dev/null
  fi
  local t1=$EPOCHREALTIME
  echo "$t0 $t1 $cpu" | awk '{ printf "%.6f %.6f\n", $2 - $1, $3 }'
}

# Median, least and greatest of the numbers on stdin.
summary() {
  sort -g | awk '{ v[NR] = $1 } END {
    m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
    printf "%.2f (%.2f - %.2f, %d pairs)", m, v[1], v[NR], NR }'
}

# RUNS paired runs of the commands in the arrays ours and theirs (theirs' messages dropped),
# the order inside each pair alternating, after one unpaired run of each: logs each pair beside
# STREAM and prints the ratios for NAME and LABEL.
paired_runs() {  # stream name label runs
  local stream=$1 name=$2 label=$3 runs=$4 a b i
  "${ours[@]}" > /dev/null; "${theirs[@]}" > /dev/null 2>&1
  local ratios=() cpu_ratios=()
  for ((i = 0; i < runs; i++)); do
    if ((i % 2 == 0)); then
      a=$(seconds_of "${ours[@]}"); b=$(seconds_of "${theirs[@]}" 2> /dev/null)
    else
      b=$(seconds_of "${theirs[@]}" 2> /dev/null); a=$(seconds_of "${ours[@]}")
    fi
    ratios+=("$(echo "$a $b" | awk '{ printf "%.4f", $1 / $3 }')")
    cpu_ratios+=("$(echo "$a $b" | awk '{ printf "%.4f", ($4 > 0 ? $2 / $4 : 0) }')")
    echo "$name $label ours $a theirs $b" >> "$(dirname "$stream")/whole_process_runs.log"
  done
  printf '%-8s %-9s wall %s  processor %s\n' "$name" "$label" "$(printf '%s\n' "${ratios[@]}" | summary)" \
    "$(printf '%s\n' "${cpu_ratios[@]}" | summary)"
}

case $mode in
  make)
    dir=${1:?dir}
    mkdir -p "$dir"
    make_stream "$dir/sd60.mpg" 60 720x576 8M 1835k
    make_stream "$dir/hd60.mpg" 60 1920x1080 25M 9781k
    make_stream "$dir/sd600.mpg" 600 720x576 8M 1835k
    make_stream "$dir/hd600.mpg" 600 1920x1080 25M 9781k
    ls "$dir"/sd60.mpg "$dir"/hd60.mpg "$dir"/sd600.mpg "$dir"/hd600.mpg ;;
  time)
    build=${1:?build dir}; runs=${2:?runs}; shift 2
    tool="$build/bench/bench_edit_runs"
    for s in "$@"; do
      work=$(mktemp -d "$(dirname "$s")/runs.XXXXXX")
      name=$(basename "$s" .mpg)
      gop="${s%.*}.gop"
      for op in index edit cut; do
        case $op in
          index) ours=("$tool" index "$s"); theirs=(sh -c "cat '$s' > /dev/null") ;;
          edit) ours=("$tool" edit "$s" "$work"); theirs=(cp "$s" "$work/copy.mpg") ;;
          cut) ours=("$tool" cut "$s" "$work/cut.mpg"); theirs=(cp "$s" "$work/copy.mpg") ;;
        esac
        rm -f "$gop"
        # The single cut opens with the index file that an open before it left.
        [ $op = cut ] && "$tool" cut "$s" "$work/cut.mpg" > /dev/null
        paired_runs "$s" "$name" "$op" "$runs"
      done
      rm -f "$gop"
      rm -rf "$work"
    done ;;
  decode)
    build=${1:?build dir}; runs=${2:?runs}; shift 2
    command -v mpeg2dec > /dev/null || apt-get install -y mpeg2dec > /dev/null
    cpu=${TARVO_BENCH_CPU:-$(($(nproc) - 1))}
    pin=(taskset -c "$cpu")
    for s in "$@"; do
      name=$(basename "$s")
      name=${name%.*}
      case $s in
        *.m2v | *.mpv | *.ves) demux=() ;;
        *) demux=(-s) ;;
      esac
      ours=("${pin[@]}" "$build/bench/bench_decode_run" "$s")
      for peer in mpeg2dec ffmpeg; do
        case $peer in
          mpeg2dec) theirs=("${pin[@]}" mpeg2dec "${demux[@]}" -o null "$s") ;;
          ffmpeg) theirs=("${pin[@]}" ffmpeg -nostdin -hide_banner -loglevel error -threads 1 -i "$s" -an -f null -) ;;
        esac
        paired_runs "$s" "$name" "$peer" "$runs"
      done
    done ;;
  digests)
    build=${1:?build dir}; digests=${2:?digest file}; shift 2
    tool="$build/bench/bench_edit_runs"
    scratch=$(mktemp -d)
    trap 'rm -rf "$scratch"' EXIT
    : > "$scratch/now.txt"
    for s in "$@"; do
      name=$(basename "$s")
      cp "$s" "$scratch/in_$name"
      in="$scratch/in_$name"
      for f in Temp.mpg Temp.gop Edited.mpg cut.mpg; do rm -f "$scratch/$f"; done
      if "$tool" firstpass "$in" "$scratch" > /dev/null 2>&1; then
        echo "$name firstpass $(sha256sum < "$scratch/Temp.mpg" | cut -c1-64)" >> "$scratch/now.txt"
        [ -f "$scratch/Temp.gop" ] &&
          echo "$name firstpass-index $(sha256sum < "$scratch/Temp.gop" | cut -c1-64)" >> "$scratch/now.txt"
      else
        echo "$name firstpass failed" >> "$scratch/now.txt"
      fi
      if "$tool" edit "$in" "$scratch" > /dev/null 2>&1; then
        echo "$name edit $(sha256sum < "$scratch/Edited.mpg" | cut -c1-64)" >> "$scratch/now.txt"
      else
        echo "$name edit failed" >> "$scratch/now.txt"
      fi
      if "$tool" cut "$in" "$scratch/cut.mpg" > /dev/null 2>&1; then
        echo "$name cut $(sha256sum < "$scratch/cut.mpg" | cut -c1-64)" >> "$scratch/now.txt"
      else
        echo "$name cut failed" >> "$scratch/now.txt"
      fi
      rm -f "$in" "${in%.*}.gop"
    done
    cp "$scratch/now.txt" "$digests"
    wc -l < "$digests" ;;
  *) echo "unknown mode $mode" >&2; exit 2 ;;
esac

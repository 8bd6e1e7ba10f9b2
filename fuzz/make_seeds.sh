#!/usr/bin/env bash
# Makes the seed corpus of every fuzz target into OUTPUT_DIR/<target>/: small streams made here
# with ffmpeg (64x64 pictures, a few frames, little audio), and the first and the middle
# kilobyte of each test stream in FIXTURE_DIR with every sequence header in them set to 64x64,
# each with the control bytes that its target reads first. Deterministic: the same ffmpeg gives
# the same seeds.
#   usage: make_seeds.sh FIXTURE_DIR OUTPUT_DIR
set -euo pipefail
fixtures=$(cd "${1:?usage: make_seeds.sh FIXTURE_DIR OUTPUT_DIR}" && pwd)
out=${2:?usage: make_seeds.sh FIXTURE_DIR OUTPUT_DIR}
mkdir -p "$out"
out=$(cd "$out" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/tarvo-seeds-XXXXXX")
trap 'rm -rf "$work"' EXIT

ff() { ffmpeg -nostdin -hide_banner -loglevel error -y "$@"; }
common=(-fflags +bitexact -flags:a +bitexact -threads 1)
pic=(-f lavfi -i "testsrc2=size=64x64:rate=25:duration=0.32")
tone=(-f lavfi -i "sine=frequency=440:sample_rate=32000:duration=0.32")
mp2=(-c:a mp2 -b:a 32k -ac 1)
closed=(-flags:v +bitexact+cgop -mpv_flags +strict_gop -sc_threshold 1000000000)
small=(-q:v 31 -g 4 -bf 1)

cd "$work"
mkdir made
ff "${pic[@]}" -c:v mpeg2video "${small[@]}" -flags:v +bitexact "${common[@]}" -f mpeg2video made/open.m2v
ff "${pic[@]}" -c:v mpeg2video "${small[@]}" "${closed[@]}" -timecode 00:00:00:00 "${common[@]}" \
   -f mpeg2video made/closed.m2v
ff "${pic[@]}" -vf "interlace=scan=tff,setfield=tff" -c:v mpeg2video "${small[@]}" \
   -flags:v +bitexact+ilme+ildct "${common[@]}" -f mpeg2video made/interlaced.m2v
ff "${pic[@]}" -c:v mpeg1video "${small[@]}" -flags:v +bitexact "${common[@]}" -f mpeg1video made/video.m1v
ff "${pic[@]}" "${tone[@]}" -c:v mpeg2video "${small[@]}" "${closed[@]}" "${mp2[@]}" "${common[@]}" \
   -f vob made/closed.mpg
ff "${pic[@]}" "${tone[@]}" -c:v mpeg2video -q:v 31 -g 1 -bf 0 "${closed[@]}" "${mp2[@]}" "${common[@]}" \
   -f vob made/intra.mpg
ff "${pic[@]}" "${tone[@]}" -c:v mpeg2video "${small[@]}" -flags:v +bitexact "${mp2[@]}" "${common[@]}" \
   -f mpegts made/video.ts
ff "${tone[@]}" "${mp2[@]}" "${common[@]}" -f mp2 made/audio.mp2

# Slices of the test streams, 64x64 in every sequence header.
mkdir sliced
python3 - "$fixtures" sliced <<'PY'
import os, sys
src, dst = sys.argv[1], sys.argv[2]
KIB = 1024

def small_pictures(b):
    b = bytearray(b)
    i = b.find(b'\x00\x00\x01\xb3')
    while i >= 0 and i + 7 <= len(b):
        b[i + 4], b[i + 5], b[i + 6] = 0x04, 0x00, 0x40
        i = b.find(b'\x00\x00\x01\xb3', i + 4)
    return bytes(b)

for name in sorted(os.listdir(src)):
    base, ext = os.path.splitext(name)
    if ext.lower() not in ('.mpg', '.vob', '.m2v', '.m1v', '.ts', '.m2ts', '.mp2'):
        continue
    data = open(os.path.join(src, name), 'rb').read()
    if len(data) < 2 * KIB:
        continue
    mid = len(data) // 2
    for tag, part in (('first', data[:KIB]), ('middle', data[mid:mid + KIB])):
        with open(os.path.join(dst, f'{base}.{tag}{ext.lower()}'), 'wb') as f:
            f.write(small_pictures(part))
PY

# Index files: two groups of 64x64 pictures, one sequence record with and one without its
# MPEG-2 extensions.
python3 - made <<'PY'
import struct, sys
magic = b'GOP_LIST' + bytes(8) + b'00000003' + bytes(8)
def record(ext):
    words = [64, 64, 64, 64, 1, 3, 100000 // 400, 112, 0, 0, 0, 1 if ext else 0]
    if ext:
        words += [0x48, 1, 1, 0, 0, 0]
    words += [0, 0]
    return b''.join(struct.pack('<i', w) for w in words)
for name, ext in (('index2.gop', True), ('index1.gop', False)):
    entries = [(0, 0, 4, 0), (4000, 4, 4, 0)]
    body = magic + struct.pack('<qqii', 8000, 8, len(entries), 1)
    body += b''.join(struct.pack('<qqqi', *e) for e in entries) + record(ext)
    open(f'{sys.argv[1]}/{name}', 'wb').write(body)
PY

# seed TARGET NAME PREFIX_HEX FILE: one seed, the control bytes followed by the file.
seed() {
  mkdir -p "$out/$1"
  { printf "$3"; cat "$4"; } > "$out/$1/$2"
}
kind_of() {
  case "$1" in
    *.m2v) echo es2 ;; *.m1v) echo es1 ;; *.mpg | *.vob) echo ps ;; *.ts | *.m2ts) echo ts ;; *.mp2) echo mpa ;; *.gop) echo gop ;;
  esac
}
for f in made/* sliced/*; do
  n=$(basename "$f")
  k=$(kind_of "$n")
  case $k in
    es2 | es1)
      ext=$([ "$k" = es2 ] && echo '\x00' || echo '\x03')
      seed decode_headers_blocks "$n" '' "$f"
      seed decoder_frames_fuzz "$n" "$ext"'\x07\x00\x00\x00' "$f"
      seed decoder_frames_fuzz "notc.$n" '\x04\x2a\x00\x00\x00' "$f"
      seed es_cut_fuzz "$n" '\x01\x00\x43\x00' "$f"
      seed frame_index_fuzz "$n" '\x01' "$f"
      seed frame_index_fuzz "bff.$n" '\x03' "$f"
      seed media_handle_fuzz "$n" '\x02\x00\x10\x00' "$f"
      seed stream_reader_fuzz "$n" '' "$f"
      seed source_fuzz "$n" '\x00' "$f"
      ;;
    ps)
      seed decoder_frames_fuzz "$n" '\x01\x05\x00\x00\x00' "$f"
      seed decoder_frames_fuzz "notc.$n" '\x05\x09\x00\x00\x00' "$f"
      seed es_cut_fuzz "$n" '\x00\x00\x44\x00' "$f"
      seed layer2_fuzz "$n" '\x01' "$f"
      seed media_handle_fuzz "$n" '\x03\x00\x20\x00' "$f"
      seed pes_fuzz "$n" '\x37' "$f"
      seed pes_fuzz "bytewise.$n" '\x00' "$f"
      seed ps_cutter_fuzz "$n" '\x00\x00\x05\x00' "$f"
      seed ps_cutter_fuzz "late.$n" '\x02\x00\x03\x00' "$f"
      seed source_fuzz "$n" '\x00' "$f"
      seed source_fuzz "audio.$n" '\x01' "$f"
      seed stream_reader_fuzz "$n" '' "$f"
      seed track_units_fuzz "$n" '' "$f"
      ;;
    ts)
      seed decoder_frames_fuzz "$n" '\x02\x05\x00\x00\x00' "$f"
      seed media_handle_fuzz "$n" '\x01\x00\x00\x00' "$f"
      seed source_fuzz "$n" '\x00' "$f"
      seed pes_fuzz "$n" '\x0b' "$f"
      ;;
    mpa)
      seed layer2_fuzz "$n" '\x00' "$f"
      ;;
    gop)
      seed frame_index_fuzz "$n" '\x00' "$f"
      ;;
  esac
done
echo "seeds in $out: $(find "$out" -type f | wc -l) files"

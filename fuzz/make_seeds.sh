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
# The sound and subtitle tracks taken by time, 48 kHz: a DVD file with AC-3 and MPEG audio, one
# with LPCM, one with DTS, a program stream whose clock passes 2^33 0.22 s in, and the raw
# frames of AC-3, E-AC-3 and DTS.
tone48=(-f lavfi -i "sine=frequency=440:sample_rate=48000:duration=0.32")
short=(-f lavfi -i "testsrc2=size=64x64:rate=25:duration=0.16")
ff "${pic[@]}" "${tone48[@]}" "${tone48[@]}" -map 0:v -map 1:a -map 2:a -c:v mpeg2video "${small[@]}" "${closed[@]}" \
   -c:a:0 ac3 -b:a:0 64k -c:a:1 mp2 -b:a:1 32k -ac 1 "${common[@]}" -f dvd made/tracks.vob
ff "${short[@]}" "${tone48[@]}" -c:v mpeg2video "${small[@]}" "${closed[@]}" -c:a pcm_s16be -ac 1 -t 0.16 \
   "${common[@]}" -f dvd made/lpcm.vob
ff "${short[@]}" "${tone48[@]}" -c:v mpeg2video "${small[@]}" "${closed[@]}" -c:a dca -strict -2 -t 0.08 \
   "${common[@]}" -f dvd made/dts.vob
ff "${pic[@]}" "${tone48[@]}" -c:v mpeg2video "${small[@]}" "${closed[@]}" -c:a mp2 -b:a 32k -ac 1 \
   -output_ts_offset 95443.5 "${common[@]}" -f vob made/wrap.mpg
mkdir raw
ff "${tone48[@]}" -c:a ac3 -b:a 64k -ac 1 "${common[@]}" -f ac3 raw/audio.ac3
ff "${tone48[@]}" -c:a eac3 -b:a 32k -ac 1 "${common[@]}" -f eac3 raw/audio.eac3
ff "${tone48[@]}" -c:a dca -strict -2 -t 0.05 "${common[@]}" -f dts raw/audio.dts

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

# Cuts of the streams with sound and subtitle tracks and of those whose clock passes 2^33 (the
# test streams and the ones made above): whole packs, at most 8 KiB, 64x64 in every sequence
# header. For each track, the packs from the first that carries it; for a clock that passes
# 2^33, the packs around the step. And for the frame parsers, each track's own bytes with its
# packets' stamps and pointers (see fuzz/track_frames_fuzz.cpp), from the same streams and
# from the raw frames made above.
mkdir cuts frames
python3 - "$fixtures" made raw cuts frames <<'PY'
import os, struct, sys
fixtures, made, raw, cuts, frames = sys.argv[1:6]
KIB = 1024
CUT = 8 * KIB
MEDIA = 6 * KIB

def small_pictures(b):
    b = bytearray(b)
    i = b.find(b'\x00\x00\x01\xb3')
    while i >= 0 and i + 7 <= len(b):
        b[i + 4], b[i + 5], b[i + 6] = 0x04, 0x00, 0x40
        i = b.find(b'\x00\x00\x01\xb3', i + 4)
    return bytes(b)

def packs(d):
    """(start, end, scr, packets) of every pack; packets as (offset, length)."""
    out = []
    i = d.find(b'\x00\x00\x01\xba')
    while 0 <= i and i + 14 <= len(d):
        b = d[i + 4:i + 10]
        if (b[0] & 0xC0) == 0x40:
            scr = ((b[0] >> 3) & 7) << 30 | (b[0] & 3) << 28 | b[1] << 20 | (b[2] >> 3) << 15 | (b[2] & 3) << 13 | b[3] << 5 | b[4] >> 3
            j = i + 14 + (d[i + 13] & 7)
        else:
            scr = ((b[0] >> 1) & 7) << 30 | b[1] << 22 | (b[2] >> 1) << 15 | b[3] << 7 | b[4] >> 1
            j = i + 12
        packets = []
        while j + 6 <= len(d) and d[j:j + 3] == b'\x00\x00\x01' and d[j + 3] >= 0xBB:
            n = 6 + (d[j + 4] << 8 | d[j + 5])
            packets.append((j, min(n, len(d) - j)))
            j += n
        nxt = d.find(b'\x00\x00\x01\xba', max(j, i + 4))
        end = nxt if nxt >= 0 else len(d)
        out.append((i, end, scr, packets))
        if nxt < 0:
            break
        i = nxt
    return out

def slot_of(d, at, n):
    """Slot, substream header length and where the PES payload begins, or None."""
    sid = d[at + 3]
    if n < 9 or (d[at + 6] & 0xC0) != 0x80:
        return None
    pay = at + 9 + d[at + 8]
    if pay >= at + n:
        return None
    if 0xC0 <= sid <= 0xDF:
        return sid - 0xC0, 0, pay
    if sid != 0xBD:
        return None
    sub = d[pay]
    if 0x80 <= sub <= 0x8F:
        return 32 + sub - 0x80, 4, pay
    if 0xA0 <= sub <= 0xA7:
        return 48 + sub - 0xA0, 7, pay
    if 0x20 <= sub <= 0x3F:
        return 56 + sub - 0x20, 1, pay
    return None

def pts_of(d, at):
    if d[at + 7] >> 6 < 2:
        return None
    b = d[at + 9:at + 14]
    return ((b[0] >> 1) & 7) << 30 | b[1] << 22 | (b[2] >> 1) << 15 | b[3] << 7 | b[4] >> 1

def record(media, pts, pointer=None):
    flags = (1 if pts is not None else 0) | (((pts or 0) >> 32 & 1) << 1) | (4 if pointer is not None else 0)
    return struct.pack('>HBIH', len(media), flags, (pts or 0) & 0xFFFFFFFF, pointer or 0) + media

def whole_packs(d, ps, first):
    start = ps[first][0]
    end = start
    for p in ps[first:]:
        if p[1] - start > CUT:
            break
        end = p[1]
    return d[start:max(end, min(start + CUT, len(d)))]

sources = []
for name in sorted(os.listdir(fixtures)):
    if name.startswith(('tracks_', 'rec_dvd', 'rec_wrap')) and name.endswith(('.vob', '.mpg')):
        sources.append(os.path.join(fixtures, name))
for name in ('tracks.vob', 'lpcm.vob', 'dts.vob', 'wrap.mpg'):
    sources.append(os.path.join(made, name))
for path in sources:
    if not os.path.exists(path):
        continue
    d = open(path, 'rb').read()
    base, ext = os.path.splitext(os.path.basename(path))
    base = ('made_' if os.path.dirname(path) == made else '') + base
    ps = packs(d)
    first_of, records, formats = {}, {}, {}
    for k, (_, _, _, packets) in enumerate(ps):
        for at, n in packets:
            s = slot_of(d, at, n)
            if s is None:
                continue
            slot, header, pay = s
            first_of.setdefault(slot, k)
            media_at = pay + header
            if media_at > at + n:
                continue
            pointer = (d[pay + 2] << 8 | d[pay + 3]) if header >= 4 else None
            if header == 7:
                formats.setdefault(slot, d[pay + 4:pay + 7])
            rs = records.setdefault(slot, [])
            if sum(len(r) for r in rs) < MEDIA:
                rs.append(record(d[media_at:at + n], pts_of(d, at), pointer))
    for slot, k in sorted(first_of.items()):
        open(os.path.join(cuts, f'{base}.slot{slot}{ext}'), 'wb').write(small_pictures(whole_packs(d, ps, k)))
        fmt = formats.get(slot, b'\x00\x01\x80')
        open(os.path.join(frames, f'{base}.slot{slot}'), 'wb').write(bytes([slot]) + fmt + b''.join(records[slot]))
    # The step of a clock that passes 2^33: 4 KiB of packs before it and what follows.
    for k in range(1, len(ps)):
        if ps[k][2] + (1 << 32) < ps[k - 1][2]:
            j = k
            while j > 0 and ps[k][0] - ps[j - 1][0] <= CUT // 2:
                j -= 1
            open(os.path.join(cuts, f'{base}.wrap{ext}'), 'wb').write(small_pictures(whole_packs(d, ps, j)))
            break

# The raw frames, in packets of 2000 bytes stamped 40 ms apart, the stamps passing 2^33.
for name, slot in (('audio.ac3', 32), ('audio.eac3', 33), ('audio.dts', 40)):
    d = open(os.path.join(raw, name), 'rb').read()[:MEDIA]
    out = bytes([slot]) + b'\x00\x01\x80'
    for k, at in enumerate(range(0, len(d), 2000)):
        out += record(d[at:at + 2000], ((1 << 33) - 5000 + 3600 * k) % (1 << 33))
    open(os.path.join(frames, f'raw.{name}'), 'wb').write(out)
# MPEG audio, LPCM of each sample size and a subpicture unit, made here.
mp2 = open(os.path.join(made, 'audio.mp2'), 'rb').read()[:MEDIA]
open(os.path.join(frames, 'raw.mp2'), 'wb').write(bytes([0, 0, 0, 0]) + record(mp2[:3000], 90000) + record(mp2[3000:], 99000))
for quant in range(3):
    fmt = bytes([0, quant << 6 | 1, 0x80])
    pcm = bytes((i * 37) & 0xFF for i in range(1920))
    out = bytes([48]) + fmt + record(pcm[:960], 90000, 4) + record(pcm[960:], 91800, 4)
    open(os.path.join(frames, f'raw.lpcm{quant}'), 'wb').write(out)
spu = bytearray(64)
spu[0:4] = struct.pack('>HH', 64, 40)
spu[40:48] = bytes([0, 0, 0, 40, 0x01, 0xFF, 0, 0])
open(os.path.join(frames, 'raw.subpicture'), 'wb').write(bytes([56, 0, 0, 0]) + record(bytes(spu), 45000) + record(bytes(spu), 90000))
PY

# More index files: loaded matrices and every extension, three records, five entries.
python3 - made <<'PY'
import struct, sys
magic = b'GOP_LIST' + bytes(8) + b'00000003' + bytes(8)
def words(*w):
    return b''.join(struct.pack('<i', x) for x in w)
def record(width, matrices):
    body = words(width, 64, width, 64, 2, 3, 1000, 112, 0, 1 if matrices else 0)
    if matrices:
        body += bytes(range(8, 72))
    body += words(1 if matrices else 0)
    if matrices:
        body += bytes(range(16, 80))
    body += words(1, 0x48, 1, 1, 0, 0, 0)
    body += words(1, 5, 1, 1, 1, 1, width, 64)
    body += words(1 if matrices else 0)
    if matrices:
        body += words(1, 1, width, 64, 1, 1, 1, 1, 0, 0, 0, 0)
    return body
entries = [(0, 0, 4, 0), (3000, 4, 4, 1), (6000, 8, 4, 2), (9000, 12, 4, 0), (12000, 16, 2, 1)]
body = magic + struct.pack('<qqii', 20000, 18, len(entries), 3)
body += b''.join(struct.pack('<qqqi', *e) for e in entries)
body += record(64, True) + record(96, False) + record(128, True)
open(f'{sys.argv[1]}/index3.gop', 'wb').write(body)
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
# The tracks taken by time, the time stamps and the first pass: the cuts above and the program
# streams made here.
for f in made/*.mpg made/*.vob cuts/*; do
  n=$(basename "$f")
  seed stamps_fuzz "$n" '\x01' "$f"
  seed stamps_fuzz "pts.$n" '\x00' "$f"
  seed range_copier_fuzz "$n" '\x00\x00\x40\x00\x00' "$f"
  seed range_copier_fuzz "two.$n" '\x03\x00\x04\x02\x40' "$f"
done
for f in cuts/*; do
  n=$(basename "$f")
  seed track_units_fuzz "$n" '' "$f"
  seed ps_cutter_fuzz "$n" '\x00\x00\x05\x00' "$f"
done
for f in frames/*; do seed track_frames_fuzz "$(basename "$f")" '' "$f"; done
# Index files alone, and beside the stream they name or another one (the first byte set: the
# stored input size is made the stream's). The control bytes: flags, the file's length.
index_prefix() {
  local flags=$1 length
  length=$(wc -c < "$2")
  printf '\\x%02x\\x%02x\\x%02x' "$flags" $((length >> 8)) $((length & 255))
}
for g in made/*.gop; do
  n=$(basename "$g" .gop)
  seed gop_index_file_fuzz "$n" "$(index_prefix 0 "$g")" "$g"
  for f in made/closed.m2v made/open.m2v; do
    { cat "$g"; cat "$f"; } > "$n.$(basename "$f")"
    seed gop_index_file_fuzz "$n.$(basename "$f")" "$(index_prefix 1 "$g")" "$n.$(basename "$f")"
  done
done
echo "seeds in $out: $(find "$out" -type f | wc -l) files"

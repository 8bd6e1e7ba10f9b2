#!/usr/bin/env bash
# Program streams whose video carries no time stamps at all (some multiplexers and capture tools
# write none): every PTS and DTS is taken out of the video's PES headers, the sound keeps its own.
# One with MPEG audio whose video headers lose the stamp bytes (the packets shrink), one DVD file
# with AC-3 whose stamp bytes become header stuffing (the packets keep their size). The sound is a
# chirp, so that every audio frame differs from every other and can be found in the input.
set -euo pipefail
cd "${1:?usage: 82-unstamped-video.sh OUTPUT_DIR}"

ff() { ffmpeg -nostdin -hide_banner -loglevel error -y "$@"; }
common=(-fflags +bitexact -flags:a +bitexact -threads 1)
closed_gop=(-flags:v +bitexact+cgop -mpv_flags +strict_gop -sc_threshold 1000000000)
open_gop=(-flags:v +bitexact)
pic() { echo "testsrc2=size=${2:-352x288}:rate=$1:duration=${3:-4}"; }
chirp() {
  local f=$1 r=${2:-48000} d=${3:-4}
  echo "aevalsrc=0.5*sin(2*PI*($f+200*t)*t)|0.4*sin(2*PI*($f+250+150*t)*t):s=$r:d=$d"
}

# Takes the PTS and DTS out of every video PES packet of a program stream: "remove" drops their
# bytes from the header (the packet shrinks by as much), "stuff" turns them into stuffing. The
# header's other fields stay, moved up to where the stamps stood.
strip_video_stamps() {
  python3 - "$@" <<'PY'
import sys
src, dst, mode = sys.argv[1], sys.argv[2], sys.argv[3]
data = open(src, 'rb').read()
out = bytearray()
i = data.find(b'\x00\x00\x01\xba')
out += data[:i]
while 0 <= i < len(data) - 6:
    code = data[i + 3]
    if code == 0xBA:
        n = 14 + (data[i + 13] & 7)
    elif code < 0xBB:
        j = data.find(b'\x00\x00\x01', i + 1)
        n = (j if j >= 0 else len(data)) - i
    else:
        n = 6 + (data[i + 4] << 8 | data[i + 5])
    p = bytearray(data[i:i + n])
    if 0xE0 <= code <= 0xEF and (p[6] & 0xC0) == 0x80 and p[7] >> 6:
        stamps = 10 if p[7] >> 6 == 3 else 5
        length = p[8]
        fields = p[9 + stamps:9 + length]
        p[7] &= 0x3F
        if mode == 'remove':
            p[8] = length - stamps
            p[9:9 + length] = fields
            size = len(p) - 6
            p[4], p[5] = size >> 8, size & 0xFF
        else:
            p[9:9 + length] = fields + b'\xff' * stamps
    out += p
    i += n
out += data[i:] if i >= 0 else b''
open(dst, 'wb').write(out)
PY
}

# 25 frames a second in closed groups of 12, 48 kHz MPEG audio; the stamp bytes removed.
ff -f lavfi -i "$(pic 25)" -f lavfi -i "$(chirp 420)" -c:v mpeg2video -b:v 2M -g 12 -bf 2 "${closed_gop[@]}" \
   -c:a mp2 -b:a 192k -ac 2 "${common[@]}" -f vob unstamped_base.mpg
strip_video_stamps unstamped_base.mpg unstamped_video_mp2.mpg remove
# A DVD file (navigation packs, 2048-byte packs) in open groups with AC-3; the stamps stuffed.
ff -f lavfi -i "$(pic 25 720x576)" -f lavfi -i "$(chirp 520)" -c:v mpeg2video -b:v 3M -maxrate 8M -bufsize 1835k \
   -g 12 -bf 2 "${open_gop[@]}" -c:a ac3 -b:a 192k -ac 2 "${common[@]}" -f dvd unstamped_base.vob
strip_video_stamps unstamped_base.vob unstamped_video_ac3.vob stuff
rm unstamped_base.mpg unstamped_base.vob

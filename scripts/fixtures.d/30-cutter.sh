#!/usr/bin/env bash
# Streams for the single-pass cutters: audio at 44.1 kHz beside a 704-wide picture, audio that
# stands far from its video in the file, and 3:2 pulldown.
set -euo pipefail
ff() { ffmpeg -nostdin -hide_banner -loglevel error -y "$@"; }
common=(-fflags +bitexact -flags:a +bitexact -threads 1)
closed_gop=(-flags:v +bitexact+cgop -mpv_flags +strict_gop -sc_threshold 1000000000)

# 5 s of a 704x576 picture with 44.1 kHz Layer II audio.
ff -f lavfi -i "testsrc2=size=704x576:rate=25:duration=5" \
   -f lavfi -i "sine=frequency=440:sample_rate=44100:duration=5" \
   -c:v mpeg2video -b:v 3M -g 12 -bf 2 "${closed_gop[@]}" -c:a mp2 -b:a 128k -ar 44100 -ac 2 \
   "${common[@]}" -f vob ps_704_44k.mpg

# The same stream with the audio standing 0.7 s from its video: later in the file than the
# video it plays with (the video's stamps moved on by 0.7 s) or earlier (the audio's moved on).
python3 - ps_704_44k.mpg <<'PY'
import sys
SHIFT = 63000  # 0.7 s at 90 kHz
data = open(sys.argv[1], 'rb').read()

def shifted(kind):
    out = bytearray(data)
    i = out.find(b'\x00\x00\x01\xba')
    while 0 <= i < len(out) - 6:
        code = out[i + 3]
        if code == 0xBA:
            i += 14 + (out[i + 13] & 7)
        elif code >= 0xBB:
            size = 6 + (out[i + 4] << 8 | out[i + 5])
            is_video = 0xE0 <= code <= 0xEF
            is_audio = 0xC0 <= code <= 0xDF
            if ((kind == 'video' and is_video) or (kind == 'audio' and is_audio)) \
                    and (out[i + 6] & 0xC0) == 0x80:
                flags = out[i + 7] >> 6
                for k in range(2 if flags == 3 else 1 if flags == 2 else 0):
                    at = i + 9 + 5 * k
                    b = out[at:at + 5]
                    t = ((b[0] >> 1) & 7) << 30 | b[1] << 22 | (b[2] >> 1) << 15 | b[3] << 7 | b[4] >> 1
                    t = (t + SHIFT) % (1 << 33)
                    out[at] = (b[0] & 0xF0) | ((t >> 29) & 0x0E) | 1
                    out[at + 1] = (t >> 22) & 0xFF
                    out[at + 2] = ((t >> 14) & 0xFE) | 1
                    out[at + 3] = (t >> 7) & 0xFF
                    out[at + 4] = ((t << 1) & 0xFE) | 1
            i += size
        else:
            i = out.find(b'\x00\x00\x01', i + 1)
    return out

open('ps_audio_muxed_late.mpg', 'wb').write(shifted('video'))
open('ps_audio_muxed_early.mpg', 'wb').write(shifted('audio'))
PY

# 3:2 pulldown from the other encoder (repeat_first_field on the pictures, B pictures among
# them), GOPs of 9 to 15 pictures, one sequence header; as an elementary stream and multiplexed
# with 48 kHz Layer II audio.
ff -f lavfi -i "testsrc2=size=352x288:rate=24000/1001:duration=3" -pix_fmt yuv420p -f yuv4mpegpipe - |
  mpeg2enc -v 0 -f 3 -p -a 2 -b 1500 -R 2 -g 9 -G 15 -o video_pulldown.m2v > /dev/null 2>&1
ff -f lavfi -i "sine=frequency=440:sample_rate=48000:duration=3" -c:a mp2 -b:a 192k "${common[@]}" \
   -f mp2 pulldown_audio.mp2
mplex -v 0 -f 3 -o ps_pulldown.mpg video_pulldown.m2v pulldown_audio.mp2 > /dev/null 2>&1
rm pulldown_audio.mp2

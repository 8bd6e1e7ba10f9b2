#!/usr/bin/env bash
# A program stream whose group-of-pictures headers stand on some I-frames only: the other
# encoder's open groups of 12 pictures, multiplexed with 48 kHz Layer II sound, then the header
# of every second group turned into zero stuffing. Each I-frame without a header is followed by
# its two leading B pictures in coded order, and its temporal references start again from 0 as
# the encoder numbered them; packet sizes and time stamps stay as the multiplexer wrote them.
# 8 s, 176x144.
set -euo pipefail
cd "${1:?usage: 25-sparse-gop-headers.sh OUTPUT_DIR}"
ff() { ffmpeg -nostdin -hide_banner -loglevel error -y "$@"; }
common=(-fflags +bitexact -flags:a +bitexact -threads 1)

ff -f lavfi -i "testsrc2=size=176x144:rate=25:duration=8" -pix_fmt yuv420p -f yuv4mpegpipe sparse_gops.y4m
mpeg2enc -v 0 -f 3 -b 800 -g 12 -G 12 -R 2 -M 0 -q 6 -o sparse_gops.m2v < sparse_gops.y4m > /dev/null 2>&1
ff -f lavfi -i "sine=frequency=440:sample_rate=48000:duration=8" -c:a mp2 -b:a 128k "${common[@]}" \
   -f mp2 sparse_gops.mp2
mplex -v 0 -f 3 -o sparse_gops_full.mpg sparse_gops.m2v sparse_gops.mp2 > /dev/null 2>&1
python3 - sparse_gops_full.mpg ps_sparse_gop_headers.mpg <<'PY'
import sys

data = bytearray(open(sys.argv[1], 'rb').read())
# File offset of every video payload byte, in stream order.
where, i = [], 0
while i + 4 <= len(data) and data[i:i + 3] == b'\x00\x00\x01':
    code = data[i + 3]
    if code == 0xBA:
        i += 14 + (data[i + 13] & 7)
    elif code == 0xB9:
        break
    else:
        size = 6 + (data[i + 4] << 8 | data[i + 5])
        if 0xE0 <= code <= 0xEF:
            where.extend(range(i + 9 + data[i + 8], i + size))
        i += size
es = bytes(data[k] for k in where)
codes, k = [], es.find(b'\x00\x00\x01')
while 0 <= k and k + 3 < len(es):
    codes.append((k, es[k + 3]))
    k = es.find(b'\x00\x00\x01', k + 3)
gops = 0
for k, code in codes:
    if code == 0xB8:
        gops += 1
        if gops % 2 == 0:  # the 2nd, 4th, ... header goes
            for n in range(8):
                data[where[k + n]] = 0
open(sys.argv[2], 'wb').write(data)
PY
# Its video as an elementary stream, for the elementary-stream cutter.
ff -i ps_sparse_gop_headers.mpg -map 0:v -c copy "${common[@]}" -f mpeg2video video_sparse_gop_headers.m2v
rm -f sparse_gops.y4m sparse_gops.m2v sparse_gops.mp2 sparse_gops_full.mpg

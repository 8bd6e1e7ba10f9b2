#!/usr/bin/env bash
# Streams for counting every frame and for damaged or odd input: 3:2 pulldown in both field
# orders, field-picture streams in both field orders (one with a field missing), and short
# GOPs with many sequence headers. Run by make_fixtures.sh in the output folder.
set -euo pipefail
cd "${1:?usage: 50-robust.sh OUTPUT_DIR}"

ff() { ffmpeg -nostdin -hide_banner -loglevel error -y "$@"; }
common=(-fflags +bitexact -flags:a +bitexact -threads 1)

# 3:2 pulldown from 23.976 pictures, interlaced frame pictures, top field first; then the same
# stream with top_field_first flipped in every picture coding extension (bottom field first),
# also in a program stream.
ff -f lavfi -i "testsrc2=size=176x160:rate=24000/1001:duration=2" -pix_fmt yuv420p -f yuv4mpegpipe pulldown.y4m
mpeg2enc -v 0 -M 0 -f 3 -b 1000 -p -I 1 -R 2 -g 6 -G 12 -o pulldown_tff.m2v < pulldown.y4m 2>/dev/null
rm pulldown.y4m
python3 - pulldown_tff.m2v pulldown_bff.m2v <<'PY'
import sys
data = bytearray(open(sys.argv[1], 'rb').read())
i = data.find(b'\x00\x00\x01')
while 0 <= i < len(data) - 8:
    if data[i + 3] == 0xB5 and data[i + 4] >> 4 == 8:
        data[i + 7] ^= 0x80  # top_field_first
    i = data.find(b'\x00\x00\x01', i + 3)
open(sys.argv[2], 'wb').write(data)
PY
mplex -v 0 -f 3 -o ps_pulldown_bff.mpg pulldown_bff.m2v > /dev/null 2>&1

# Field pictures: every frame two intra field pictures coded DC only, each field of its own
# flat grey (frame k: first field 40 + 12 k, second field 46 + 12 k), a GOP header every three
# frames, a sequence end code at the end. fields_lone.m2v lacks the second field of frame 5.
python3 - <<'PY'
class Bits:
    def __init__(self):
        self.out, self.acc, self.n = bytearray(), 0, 0
    def put(self, value, bits):
        for k in range(bits - 1, -1, -1):
            self.acc = (self.acc << 1) | ((value >> k) & 1)
            self.n += 1
            if self.n == 8:
                self.out.append(self.acc)
                self.acc, self.n = 0, 0
    def align(self):
        while self.n:
            self.put(0, 1)
    def code(self, c):
        self.align()
        self.out += bytes([0, 0, 1, c])

W, H = 176, 160
LUMA_SIZE = {0: '100', 1: '00', 2: '01', 3: '101', 4: '110', 5: '1110', 6: '11110', 7: '111110'}

def bits_of(b, s):
    for ch in s:
        b.put(int(ch), 1)

def dc(b, diff, luma):
    size = abs(diff).bit_length()
    bits_of(b, LUMA_SIZE[size] if luma else {0: '00', 1: '01', 2: '10', 3: '110', 4: '1110', 5: '11110', 6: '111110', 7: '1111110'}[size])
    if size:
        b.put(diff if diff > 0 else diff + (1 << size) - 1, size)
    bits_of(b, '10')  # end of block

def field(b, tref, structure, level):
    b.code(0x00)
    b.put(tref, 10); b.put(1, 3); b.put(0xFFFF, 16); b.put(0, 1)
    b.code(0xB5)
    b.put(8, 4)
    for _ in range(4):
        b.put(15, 4)
    b.put(0, 2); b.put(structure, 2)
    b.put(0, 1)  # top_field_first: 0 in a field picture
    b.put(0, 1); b.put(0, 1); b.put(0, 1); b.put(0, 1); b.put(0, 1)
    b.put(0, 1)  # repeat_first_field
    b.put(0, 1); b.put(0, 1); b.put(0, 1)
    for row in range(H // 2 // 16):
        b.code(row + 1)
        b.put(8, 5); b.put(0, 1)
        for mb in range(W // 16):
            b.put(1, 1)  # address increment 1
            b.put(1, 1)  # intra
            first = mb == 0
            for blk in range(4):
                dc(b, level - 128 if first and blk == 0 else 0, True)
            dc(b, 0, False)
            dc(b, 0, False)

def stream(bottom_first, frames=12, skip_second_of=None):
    b = Bits()
    for k in range(frames):
        if k % 3 == 0:
            b.code(0xB3)
            b.put(W, 12); b.put(H, 12); b.put(1, 4); b.put(3, 4)
            b.put(5000, 18); b.put(1, 1); b.put(112, 10); b.put(0, 1); b.put(0, 1); b.put(0, 1)
            b.code(0xB5)
            b.put(1, 4); b.put(0x48, 8); b.put(0, 1); b.put(1, 2); b.put(0, 2); b.put(0, 2)
            b.put(0, 12); b.put(1, 1); b.put(0, 8); b.put(1, 1); b.put(0, 2); b.put(0, 5)
            b.code(0xB8)
            b.put(0, 1); b.put(0, 5); b.put(0, 6); b.put(1, 1); b.put(0, 6); b.put(k, 6)
            b.put(1, 1); b.put(0, 1); b.put(0, 5)
        first, second = (2, 1) if bottom_first else (1, 2)
        field(b, k % 3, first, 40 + 12 * k)
        if skip_second_of != k:
            field(b, k % 3, second, 46 + 12 * k)
    b.code(0xB7)
    return bytes(b.out)

open('fields_tff.m2v', 'wb').write(stream(False))
open('fields_bff.m2v', 'wb').write(stream(True))
open('fields_lone.m2v', 'wb').write(stream(True, skip_second_of=5))
PY

# Short GOPs: a sequence header before each of the 17 GOPs.
ff -f lavfi -i "testsrc2=size=176x144:rate=25:duration=4" -c:v mpeg2video -b:v 600k -g 6 -bf 2 \
   -flags:v +bitexact "${common[@]}" -f mpeg2video video_gop6.m2v

#!/usr/bin/env bash
# Streams whose quantiser matrices change along the stream: non-default matrices in the
# sequence header, and quant matrix extensions after the picture coding extensions of some
# pictures, whose matrices hold until the next sequence header. 29.97 Hz interlaced pictures
# with drop-frame time codes, so that the time codes index them.
# - qmx_closed.m2v: ffmpeg's closed GOPs of 15 pictures (the last of 10), a sequence header
#   before each;
#   extensions inserted on every seventh picture (both matrices, the intra one alone or the
#   non-intra one alone, in turn).
# - qmx_sparse_seq.m2v: the same stream with the sequence header of every second GOP taken
#   out, so that the matrices of the last extension before such a GOP are those in force for it.
# - ps_qmx_sparse_seq.mpg, ts_qmx_sparse_seq.ts: that stream multiplexed with a tone into a
#   program stream, and alone into a transport stream.
# - qmx_open.m2v: the other encoder's open GOPs with its own non-default matrices and one
#   sequence header for the whole stream; drop-frame flags set in its time codes and
#   extensions inserted as above (also on leading B pictures, which a seek drops).
set -euo pipefail
cd "${1:?usage: 35-quant-matrices.sh OUTPUT_DIR}"
ff() { ffmpeg -nostdin -hide_banner -loglevel error -y "$@"; }
common=(-fflags +bitexact -flags:a +bitexact -threads 1)

# Sequence-level matrices in raster order: intra[i] = 8 + (23 i mod 60), non-intra[i] = 12 + (7 i mod 30).
intra_m=$(for i in $(seq 0 63); do printf '%d,' $((8 + (23 * i) % 60)); done)
inter_m=$(for i in $(seq 0 63); do printf '%d,' $((12 + (7 * i) % 30)); done)
ff -f lavfi -i "testsrc2=size=352x240:rate=30000/1001:duration=5" -frames:v 130 -vf "setfield=tff" -top 1 \
   -c:v mpeg2video -b:v 1000k -g 15 -bf 2 -flags:v +bitexact+cgop+ilme+ildct -mpv_flags +strict_gop \
   -sc_threshold 1000000000 -timecode "00:00:00;00" -intra_matrix "${intra_m%,}" -inter_matrix "${inter_m%,}" \
   "${common[@]}" -f mpeg2video qmx_closed_source.m2v

ff -f lavfi -i "testsrc2=size=352x240:rate=30000/1001:duration=4" -frames:v 100 -vf "setfield=tff" -pix_fmt yuv420p \
   -f yuv4mpegpipe qmx_open.y4m
mpeg2enc -v 0 -M 0 -f 3 -n n -F 4 -I 1 -b 1000 -g 15 -G 15 -R 2 -q 6 -K tmpgenc -o qmx_open_source.m2v \
   < qmx_open.y4m > /dev/null 2>&1

python3 - <<'PY'
# The scan from bitstream order to raster positions, and the default intra matrix in
# bitstream order.
ZIGZAG = [0, 1, 8, 16, 9, 2, 3, 10, 17, 24, 32, 25, 18, 11, 4, 5, 12, 19, 26, 33, 40, 48, 41, 34, 27,
          20, 13, 6, 7, 14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23, 30, 37, 44, 51,
          58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63]
RASTER_INTRA = [8, 16, 19, 22, 26, 27, 29, 34, 16, 16, 22, 24, 27, 29, 34, 37, 19, 22, 26, 27, 29, 34,
                34, 38, 22, 22, 26, 27, 29, 34, 37, 40, 22, 26, 27, 29, 32, 35, 40, 48, 26, 27, 29, 32,
                35, 40, 48, 58, 26, 27, 29, 34, 38, 46, 56, 69, 27, 29, 35, 38, 46, 56, 69, 83]
DEFAULT_INTRA = [RASTER_INTRA[ZIGZAG[i]] for i in range(64)]

def units(data):
    # (offset, end, code) of every start code's unit.
    at, i = [], data.find(b'\x00\x00\x01')
    while 0 <= i and i + 3 < len(data):
        at.append(i)
        i = data.find(b'\x00\x00\x01', i + 3)
    return [(o, at[k + 1] if k + 1 < len(at) else len(data), data[o + 3]) for k, o in enumerate(at)]

def bits_to_bytes(bits):
    bits += '0' * (-len(bits) % 8)
    return bytes(int(bits[k:k + 8], 2) for k in range(0, len(bits), 8))

def sequence_matrices(header):
    # The intra and non-intra matrices of a sequence header unit (bitstream order), or None
    # where it loads none.
    bits = ''.join(format(b, '08b') for b in header[4:4 + 8 + 128 + 2])
    at, out = 62, []
    for _ in range(2):
        if bits[at] == '1':
            out.append([int(bits[at + 1 + 8 * i:at + 9 + 8 * i], 2) for i in range(64)])
            at += 1 + 512
        else:
            out.append(None)
            at += 1
    return out

def quant_matrix_extension(variant, matrices):
    # The sequence's matrices a little coarser or finer, in bitstream order: every weight at
    # least 8 (so no 16 zero bits in a row can make a start code) and the intra DC weight 8.
    intra, inter = matrices
    scale = ((5, 4), (3, 4), (9, 8))[variant]
    def scaled(m):
        return [max(8, min(255, v * scale[0] // scale[1])) for v in m]
    bits = '0011'
    for load, m, first in ((variant != 2, intra, 8), (variant != 1, inter, None)):
        if not load:
            bits += '0'
            continue
        m = scaled(m)
        if first is not None:
            m[0] = first
        bits += '1' + ''.join(format(v, '08b') for v in m)
    bits += '00'  # no chroma matrices of their own (4:2:0)
    return b'\x00\x00\x01\xb5' + bits_to_bytes(bits)

def rewrite(src, dst, drop_sequence_every_second_gop, set_drop_frame):
    data = open(src, 'rb').read()
    out, pictures, gops, skipping, matrices = bytearray(), 0, 0, False, None
    for o, end, code in units(data):
        piece = bytearray(data[o:end])
        if code == 0xB7:
            continue
        if code == 0xB3:
            m = sequence_matrices(piece)
            matrices = [m[0] or DEFAULT_INTRA, m[1] or [16] * 64]
            # The sequence header with its extensions, up to the GOP header.
            skipping = drop_sequence_every_second_gop and gops % 2 == 1
        elif code == 0xB8:
            skipping = False
            gops += 1
            if set_drop_frame:
                piece[4] |= 0x80
        elif code == 0x00:
            pictures += 1
        if skipping:
            continue
        out += piece
        if code == 0xB5 and (piece[4] >> 4) == 8 and pictures % 7 == 4:
            # After the picture coding extension, before the slices: the picture's own matrices.
            out += quant_matrix_extension((pictures // 7) % 3, matrices)
    # One sequence end code ends the stream (ffmpeg's elementary streams have none).
    out += b'\x00\x00\x01\xb7'
    open(dst, 'wb').write(out)

rewrite('qmx_closed_source.m2v', 'qmx_closed.m2v', False, False)
rewrite('qmx_closed_source.m2v', 'qmx_sparse_seq.m2v', True, False)
rewrite('qmx_open_source.m2v', 'qmx_open.m2v', False, True)
PY
ff -f mpegvideo -i qmx_sparse_seq.m2v -f lavfi -i "sine=frequency=440:sample_rate=48000:duration=4" \
   -map 0:v -map 1:a -c:v copy -c:a mp2 -b:a 192k "${common[@]}" -f vob ps_qmx_sparse_seq.mpg
ff -fflags +genpts -f mpegvideo -i qmx_sparse_seq.m2v -map 0:v -c:v copy "${common[@]}" -f mpegts ts_qmx_sparse_seq.ts
rm -f qmx_closed_source.m2v qmx_open_source.m2v qmx_open.y4m

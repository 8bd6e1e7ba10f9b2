#!/usr/bin/env bash
# Builds the small test streams that the tests read, into the folder given as $1.
# Every stream is made from ffmpeg's synthetic sources with bit-exact flags, so the same
# ffmpeg build gives the same bytes every time.
set -euo pipefail
out=${1:?usage: make_fixtures.sh OUTPUT_DIR}
mkdir -p "$out"
cd "$out"

ff() { ffmpeg -nostdin -hide_banner -loglevel error -y "$@"; }
common=(-fflags +bitexact -flags:a +bitexact -threads 1)
# The video flags go in one -flags:v each time: a second -flags would replace the first.
open_gop=(-flags:v +bitexact)
closed_gop=(-flags:v +bitexact+cgop -mpv_flags +strict_gop -sc_threshold 1000000000)
interlaced=(-flags:v +bitexact+ilme+ildct)
# 3 s of moving test picture and a tone; 352x288 keeps every file small.
pic() { echo "testsrc2=size=${2:-352x288}:rate=$1:duration=3"; }
tone=(-f lavfi -i "sine=frequency=440:sample_rate=48000:duration=3")
m2v=(-c:v mpeg2video -b:v 2M -g 12 -bf 2)
m1v=(-c:v mpeg1video -b:v 1500k -g 12 -bf 2)
mp2=(-c:a mp2 -b:a 192k -ac 2)

# Program streams (MPEG-2 pack and PES headers) with MPEG-1 Layer II audio.
ff -f lavfi -i "$(pic 25)" "${tone[@]}" "${m2v[@]}" "${closed_gop[@]}" "${mp2[@]}" "${common[@]}" -f vob ps_closed.mpg
ff -f lavfi -i "$(pic 25)" "${tone[@]}" "${m2v[@]}" "${open_gop[@]}" "${mp2[@]}" "${common[@]}" -f vob ps_open.mpg
ff -f lavfi -i "$(pic 50)" "${tone[@]}" -vf "interlace=scan=tff,setfield=tff" -top 1 \
   "${m2v[@]}" "${interlaced[@]}" "${mp2[@]}" "${common[@]}" -f vob ps_tff.mpg
ff -f lavfi -i "$(pic 50)" "${tone[@]}" -vf "interlace=scan=bff,setfield=bff" -top 0 \
   "${m2v[@]}" "${interlaced[@]}" "${mp2[@]}" "${common[@]}" -f vob ps_bff.mpg
ff -f lavfi -i "$(pic 25)" "${tone[@]}" -pix_fmt yuv422p "${m2v[@]}" -profile:v 422 -level:v 5 \
   "${closed_gop[@]}" "${mp2[@]}" "${common[@]}" -f vob ps_422.mpg
# DVD style: navigation packs (private stream 2) and padding packets between the media packs.
ff -f lavfi -i "$(pic 25 720x576)" "${tone[@]}" "${m2v[@]}" -b:v 4M -maxrate 8M -bufsize 1835k \
   "${closed_gop[@]}" "${mp2[@]}" "${common[@]}" -f dvd ps_dvd.vob
# GOP time codes: 25 fps, 29.97 drop-frame.
ff -f lavfi -i "$(pic 25)" "${tone[@]}" "${m2v[@]}" "${closed_gop[@]}" -timecode 00:00:00:00 \
   "${mp2[@]}" "${common[@]}" -f vob ps_timecode.mpg
ff -f lavfi -i "$(pic 30000/1001)" "${tone[@]}" "${m2v[@]}" -g 15 "${open_gop[@]}" -timecode "00:00:00;00" \
   "${mp2[@]}" "${common[@]}" -f vob ps_ntsc_df.mpg
# MPEG-1 video in an MPEG-1 system stream.
ff -f lavfi -i "$(pic 25)" "${tone[@]}" "${m1v[@]}" "${open_gop[@]}" "${mp2[@]}" "${common[@]}" -f mpeg mpeg1_system.mpg

# Video elementary streams.
ff -f lavfi -i "$(pic 25)" "${m2v[@]}" "${open_gop[@]}" "${common[@]}" -f mpeg2video video_open.m2v
ff -f lavfi -i "$(pic 25)" "${m2v[@]}" "${closed_gop[@]}" -timecode 00:00:00:00 "${common[@]}" -f mpeg2video video_closed.m2v
ff -f lavfi -i "$(pic 50)" -vf "interlace=scan=tff,setfield=tff" -top 1 "${m2v[@]}" "${interlaced[@]}" \
   "${common[@]}" -f mpeg2video video_tff.m2v
ff -f lavfi -i "$(pic 30000/1001)" "${m2v[@]}" -g 15 "${open_gop[@]}" -timecode "00:00:00;00" \
   "${common[@]}" -f mpeg2video video_ntsc_df.m2v
ff -f lavfi -i "$(pic 24000/1001)" "${m2v[@]}" "${closed_gop[@]}" -timecode 00:00:00:00 \
   "${common[@]}" -f mpeg2video video_film.m2v
ff -f lavfi -i "$(pic 25)" "${m1v[@]}" "${open_gop[@]}" "${common[@]}" -f mpeg1video video.m1v

# Transport streams: 188-byte packets, 192-byte (a 4-byte time code before each packet),
# 204-byte (16 bytes after each packet), and one of noisy video whose payload holds many 0x47 bytes.
ff -f lavfi -i "$(pic 25)" "${tone[@]}" "${m2v[@]}" "${open_gop[@]}" "${mp2[@]}" "${common[@]}" -f mpegts ts_188.ts
ff -f lavfi -i "$(pic 25)" "${tone[@]}" "${m2v[@]}" "${open_gop[@]}" "${mp2[@]}" "${common[@]}" \
   -f mpegts -mpegts_m2ts_mode 1 ts_192.m2ts
python3 - ts_188.ts ts_204.ts <<'PY'
import sys
data = open(sys.argv[1], 'rb').read()
with open(sys.argv[2], 'wb') as f:
    for i in range(0, len(data) - len(data) % 188, 188):
        f.write(data[i:i + 188] + bytes(16))
PY
ff -f lavfi -i "$(pic 25)" -vf "noise=alls=100:allf=t:all_seed=1" -c:v mpeg2video -b:v 8M -g 12 -bf 2 \
   "${open_gop[@]}" "${common[@]}" -f mpegts ts_noisy.ts

# A program stream cut off in the middle of a group of pictures.
size=$(stat -c %s ps_closed.mpg)
head -c $((size * 3 / 5 + 1000)) ps_closed.mpg > ps_truncated.mpg

# Video elementary streams for the elementary-stream cutter.
# A stream that begins with an open GOP (its first I picture is followed by B pictures that
# display before it): video_open.m2v from its second sequence header on.
# A stream that begins with a closed GOP whose I picture is followed by leading B pictures: the
# same, with closed_gop set in every GOP header (only that bit differs; the B pictures still
# predict from a picture before the GOP, so a decoder shows them from a missing reference).
# A stream with one GOP header over 1080 frames, so temporal references run on and wrap at 1024
# and most I pictures lie inside the GOP: small pictures, every GOP header after the first
# removed and the temporal references renumbered in display order.
ff -f lavfi -i "testsrc2=size=96x64:rate=25:duration=43.2" -c:v mpeg2video -b:v 200k -g 12 -bf 2 \
   "${closed_gop[@]}" "${common[@]}" -f mpeg2video long_gop_source.m2v
python3 - video_open.m2v long_gop_source.m2v <<'PY'
import sys

def units(data):
    # (offset, code) of every start code.
    out, i = [], data.find(b'\x00\x00\x01')
    while i >= 0 and i + 3 < len(data):
        out.append((i, data[i + 3]))
        i = data.find(b'\x00\x00\x01', i + 3)
    return out

data = open(sys.argv[1], 'rb').read()
seqs = [o for o, c in units(data) if c == 0xB3]
tail = bytearray(data[seqs[1]:])
open('video_open_first.m2v', 'wb').write(tail)
for o, c in units(bytes(tail)):
    if c == 0xB8:
        tail[o + 7] |= 0x40
open('video_closed_lead.m2v', 'wb').write(tail)

data = open(sys.argv[2], 'rb').read()
us = units(data)
out, gops, base, count, last = bytearray(), 0, 0, 0, 0
for k, (o, c) in enumerate(us):
    end = us[k + 1][0] if k + 1 < len(us) else len(data)
    if c == 0xB8:
        gops += 1
        base += count
        count = 0
        if gops > 1:
            continue
    piece = bytearray(data[o:end])
    if c == 0x00:
        t = (piece[4] << 2 | piece[5] >> 6) + base
        piece[4] = (t >> 2) & 0xFF
        piece[5] = ((t & 3) << 6) | (piece[5] & 0x3F)
        count += 1
    out += piece
open('video_long_gop.m2v', 'wb').write(out)
PY
rm long_gop_source.m2v

# Custom quantiser matrices in the sequence header, given in raster order:
# intra[i] = 8 + (37 i mod 90) (intra[0] = 8), non-intra[i] = 16 + (11 i mod 40).
intra_m=$(for i in $(seq 0 63); do printf '%d,' $((8 + (37 * i) % 90)); done)
inter_m=$(for i in $(seq 0 63); do printf '%d,' $((16 + (11 * i) % 40)); done)
ff -f lavfi -i "$(pic 25)" -frames:v 12 "${m2v[@]}" "${closed_gop[@]}" \
   -intra_matrix "${intra_m%,}" -inter_matrix "${inter_m%,}" "${common[@]}" -f mpeg2video video_matrix.m2v
ff -f lavfi -i "$(pic 25)" -frames:v 12 "${m1v[@]}" "${open_gop[@]}" \
   -intra_matrix "${intra_m%,}" -inter_matrix "${inter_m%,}" "${common[@]}" -f mpeg1video video_matrix.m1v
# Interlaced MPEG-2 with the rarer coding tools: intra VLC table B.15, alternate scan,
# non-linear quantiser scale, 10-bit intra DC precision; noise for many coefficients.
ff -f lavfi -i "$(pic 25)" -frames:v 12 -vf "noise=alls=30:allf=t:all_seed=2" -c:v mpeg2video \
   -b:v 3M -qmax 28 -g 12 -bf 2 -intra_vlc 1 -non_linear_quant 1 -alternate_scan 1 -dc 10 \
   -flags:v +bitexact+ilme+ildct -top 1 "${common[@]}" -f mpeg2video video_tools.m2v

# A program stream of small packs (200 bytes): a header group and an audio frame spread over
# several packs.
ff -f lavfi -i "$(pic 25)" "${tone[@]}" "${m2v[@]}" "${open_gop[@]}" "${mp2[@]}" "${common[@]}" \
   -packetsize 200 -f vob ps_small_packs.mpg
# Layer II audio elementary streams: each table set and both channel layouts, a 440 Hz tone
# and richer signals (two tones per channel, noise) that use many quantisation classes.
two_tones="aevalsrc=0.4*sin(2*PI*440*t)+0.3*sin(2*PI*3150*t)|0.5*sin(2*PI*660*t)*sin(2*PI*2*t)+0.2*sin(2*PI*9000*t)"
ff -f lavfi -i "sine=frequency=440:sample_rate=48000:duration=2" -c:a mp2 -b:a 192k -ac 2 "${common[@]}" -f mp2 mpa_48k_stereo_192k.mp2
ff -f lavfi -i "${two_tones}:s=48000:d=2" -c:a mp2 -b:a 384k "${common[@]}" -f mp2 mpa_48k_stereo_384k.mp2
ff -f lavfi -i "${two_tones}:s=44100:d=2" -c:a mp2 -b:a 256k "${common[@]}" -f mp2 mpa_44k_stereo_256k.mp2
ff -f lavfi -i "${two_tones}:s=44100:d=2" -c:a mp2 -b:a 80k "${common[@]}" -f mp2 mpa_44k_stereo_80k.mp2
ff -f lavfi -i "anoisesrc=color=pink:seed=7:amplitude=0.5:sample_rate=32000:duration=2" -c:a mp2 -b:a 48k \
   "${common[@]}" -f mp2 mpa_32k_mono_48k.mp2
ff -f lavfi -i "anoisesrc=color=white:seed=9:amplitude=0.7:sample_rate=44100:duration=2" -c:a mp2 -b:a 192k \
   "${common[@]}" -f mp2 mpa_44k_mono_192k.mp2
# Program streams for the audio track: mono 44.1 kHz audio, and audio that starts 0.5 s after
# the first picture.
ff -f lavfi -i "$(pic 25)" -f lavfi -i "sine=frequency=440:sample_rate=44100:duration=3" "${m2v[@]}" \
   "${closed_gop[@]}" -c:a mp2 -b:a 96k -ac 1 "${common[@]}" -f vob ps_audio_mono.mpg
ff -f lavfi -i "$(pic 25)" -itsoffset 0.5 "${tone[@]}" "${m2v[@]}" "${closed_gop[@]}" "${mp2[@]}" \
   "${common[@]}" -f vob ps_audio_late.mpg
# Joint stereo with CRC words, from the other Layer II encoder.
ff -f lavfi -i "${two_tones}:s=44100:d=2" -c:a libtwolame -b:a 128k -mode joint_stereo -error_protection 1 \
   "${common[@]}" -f mp2 mpa_44k_joint_crc_128k.mp2
ff -f lavfi -i "${two_tones}:s=32000:d=2" -c:a libtwolame -b:a 64k -mode joint_stereo -error_protection 1 \
   "${common[@]}" -f mp2 mpa_32k_joint_crc_64k.mp2
# A program stream whose first audio stream is Layer III and whose second is Layer II.
ff -f lavfi -i "$(pic 25)" "${tone[@]}" -map 0:v -map 1:a -map 1:a "${m2v[@]}" "${closed_gop[@]}" \
   -c:a:0 libmp3lame -b:a:0 128k -c:a:1 mp2 -b:a:1 192k "${common[@]}" -f vob ps_mp3_then_mp2.mpg
# A 4:3 picture 720 samples wide (shown 768 wide), for the display scaling.
ff -f lavfi -i "testsrc2=size=720x576:rate=25:duration=1" -aspect 4:3 "${m2v[@]}" "${closed_gop[@]}" \
   "${common[@]}" -f mpeg2video video_43.m2v

# A program stream of closed GOPs whose I pictures fall at frames 0, 10, 31 and 47: GOPs of
# unequal length for the Select I-Frame dialog's searches.
ff -f lavfi -i "$(pic 25)" "${tone[@]}" -c:v mpeg2video -b:v 2M -g 1000 -bf 2 "${closed_gop[@]}" \
   -force_key_frames "expr:eq(n,0)+eq(n,10)+eq(n,31)+eq(n,47)" "${mp2[@]}" "${common[@]}" -f vob ps_irregular.mpg
# A short file that is not MPEG: Motion JPEG in AVI, for the editor's playback.
ff -f lavfi -i "testsrc2=size=176x144:rate=25:duration=1" -c:v mjpeg -q:v 8 "${common[@]}" -f avi video_mjpeg.avi

# Further groups of streams, one script each (each gets the output folder as $1 and runs in it).
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
for part in "$here"/fixtures.d/*.sh; do
  [ -e "$part" ] || continue
  (cd "$out" && bash "$part" "$out")
done

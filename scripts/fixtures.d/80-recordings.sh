#!/usr/bin/env bash
# Program streams made the way real TV and DVD recordings come: DVD files with AC-3, LPCM, two
# sound tracks and subtitles, a title written by the DVD authoring tool, the other encoder's
# DVD and generic streams (long groups, GOP headers on some I-frames only, one sequence header,
# 3:2 pulldown), GStreamer's multiplexer, small and large packs, SVCD, sound multiplexed a second
# away from its pictures, two recordings joined, stamps that pass 2^33, a transport stream
# copied into a program stream and an interlaced HD picture.
# The sound of every stream is a tone whose pitch rises (a chirp), each track its own, so that
# every audio frame differs from every other and can be found in the input by its content.
set -euo pipefail
cd "${1:?usage: 80-recordings.sh OUTPUT_DIR}"
export VIDEO_FORMAT=PAL  # the DVD tools' default TV system

ff() { ffmpeg -nostdin -hide_banner -loglevel error -y "$@"; }
common=(-fflags +bitexact -flags:a +bitexact -threads 1)
closed_gop=(-flags:v +bitexact+cgop -mpv_flags +strict_gop -sc_threshold 1000000000)
open_gop=(-flags:v +bitexact)
pic() { echo "testsrc2=size=${2:-352x288}:rate=$1:duration=${3:-4}"; }
# chirp START [RATE [SECONDS]]: left channel from START Hz rising 400 Hz a second, right one
# from START + 250 Hz rising 300 Hz a second.
chirp() {
  local f=$1 r=${2:-48000} d=${3:-4}
  echo "aevalsrc=0.5*sin(2*PI*($f+200*t)*t)|0.4*sin(2*PI*($f+250+150*t)*t):s=$r:d=$d"
}
m2v=(-c:v mpeg2video -b:v 2M -g 12 -bf 2)
dvd_v=(-c:v mpeg2video -b:v 3M -maxrate 8M -bufsize 1835k -g 12 -bf 2)
mp2=(-c:a mp2 -b:a 192k -ac 2)
ac3=(-c:a ac3 -b:a 192k -ac 2)
# The other encoder, fed from ffmpeg's test picture: enc_y4m SIZE RATE SECONDS OUT MPEG2ENC-ARGS...
enc_y4m() {
  local size=$1 rate=$2 secs=$3 out=$4
  shift 4
  ff -f lavfi -i "$(pic "$rate" "$size" "$secs")" -pix_fmt yuv420p -f yuv4mpegpipe - |
    mpeg2enc -v 0 -M 0 "$@" -o "$out" > /dev/null 2>&1
}

# Adds TICKS (90 kHz) to the PTS and DTS of every PES packet of one kind ("video" or "audio",
# the latter counting private stream 1) of a program stream, modulo 2^33.
shift_stamps() {
  python3 - "$@" <<'PY'
import sys
src, dst, kind, shift = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
out = bytearray(open(src, 'rb').read())
i = out.find(b'\x00\x00\x01\xba')
while 0 <= i < len(out) - 6:
    code = out[i + 3]
    if code == 0xBA:
        i += 14 + (out[i + 13] & 7)
        continue
    if code < 0xBB:
        i = out.find(b'\x00\x00\x01', i + 1)
        continue
    size = 6 + (out[i + 4] << 8 | out[i + 5])
    video = 0xE0 <= code <= 0xEF
    audio = 0xC0 <= code <= 0xDF or code == 0xBD
    if ((kind == 'video' and video) or (kind == 'audio' and audio)) and (out[i + 6] & 0xC0) == 0x80:
        flags = out[i + 7] >> 6
        for k in range(2 if flags == 3 else 1 if flags == 2 else 0):
            at = i + 9 + 5 * k
            b = out[at:at + 5]
            t = ((b[0] >> 1) & 7) << 30 | b[1] << 22 | (b[2] >> 1) << 15 | b[3] << 7 | b[4] >> 1
            t = (t + shift) % (1 << 33)
            out[at] = (b[0] & 0xF0) | ((t >> 29) & 0x0E) | 1
            out[at + 1] = (t >> 22) & 0xFF
            out[at + 2] = ((t >> 14) & 0xFE) | 1
            out[at + 3] = (t >> 7) & 0xFF
            out[at + 4] = ((t << 1) & 0xFE) | 1
    i += size
open(dst, 'wb').write(out)
PY
}

# DVD files: 720x576, navigation packs, 48 kHz sound in private stream 1 (AC-3, LPCM) or as
# MPEG audio.
ff -f lavfi -i "$(pic 25 720x576)" -f lavfi -i "$(chirp 300)" "${dvd_v[@]}" "${closed_gop[@]}" "${ac3[@]}" \
   "${common[@]}" -f dvd rec_dvd_ac3.vob
# LPCM in packets of 480 samples: ffmpeg's own 1024-sample packets overrun the muxer's sound buffer.
ff -f lavfi -i "$(pic 25 720x576)" -f lavfi -i "$(chirp 300)" "${dvd_v[@]}" "${closed_gop[@]}" \
   -af asetnsamples=n=480 -c:a pcm_s16be -ac 2 "${common[@]}" -f dvd rec_dvd_lpcm.vob
ff -f lavfi -i "$(pic 25 720x576)" -f lavfi -i "$(chirp 300)" -f lavfi -i "$(chirp 700)" \
   -map 0:v -map 1:a -map 2:a "${dvd_v[@]}" "${open_gop[@]}" -c:a:0 ac3 -b:a:0 192k -c:a:1 mp2 -b:a:1 192k \
   -ac 2 "${common[@]}" -f dvd rec_dvd_two_tracks.vob

# Three subtitles (subpictures) at 0.5-1.3 s, 1.8-2.6 s and 3.0-3.6 s after the start, put into a
# DVD file by the DVD subtitle multiplexer: bitmaps of one to three white bars with black edges.
python3 - <<'PY'
import struct, zlib

def png(name, w, h, pixel):
    raw = b''.join(b'\x00' + b''.join(bytes(pixel(x, y)) for x in range(w)) for y in range(h))
    def chunk(t, d):
        return struct.pack('>I', len(d)) + t + d + struct.pack('>I', zlib.crc32(t + d) & 0xffffffff)
    open(name, 'wb').write(b'\x89PNG\r\n\x1a\n' + chunk(b'IHDR', struct.pack('>IIBBBBB', w, h, 8, 6, 0, 0, 0))
                           + chunk(b'IDAT', zlib.compress(raw, 9)) + chunk(b'IEND', b''))

for k in range(3):
    def px(x, y, k=k):
        if (x // 40) % 2 or x // 80 > k or y < 4 or y >= 36:
            return (0, 0, 0, 0)
        edge = x % 40 < 3 or x % 40 >= 37 or y < 7 or y >= 33
        return (0, 0, 0, 255) if edge else (255, 255, 255, 255)
    png(f'rec_sub{k}.png', 240, 40, px)
PY
cat > rec_subs.xml <<'XML'
<subpictures>
  <stream>
    <spu start="00:00:00.50" end="00:00:01.30" image="rec_sub0.png" xoffset="240" yoffset="480"/>
    <spu start="00:00:01.80" end="00:00:02.60" image="rec_sub1.png" xoffset="240" yoffset="480"/>
    <spu start="00:00:03.00" end="00:00:03.60" image="rec_sub2.png" xoffset="240" yoffset="480"/>
  </stream>
</subpictures>
XML
ff -f lavfi -i "$(pic 25 720x576)" -f lavfi -i "$(chirp 350)" "${dvd_v[@]}" "${closed_gop[@]}" "${ac3[@]}" \
   "${common[@]}" -f dvd rec_subs_base.vob
spumux -m dvd -s 0 rec_subs.xml < rec_subs_base.vob > rec_dvd_subs.vob 2> /dev/null
rm rec_subs_base.vob rec_subs.xml rec_sub0.png rec_sub1.png rec_sub2.png

# The other encoder and multiplexer in their DVD mode (352x288, a DVD picture size; navigation
# packs), with AC-3; then the same stream as the DVD authoring tool writes it into a title set.
ff -f lavfi -i "$(chirp 400)" "${ac3[@]}" "${common[@]}" -f ac3 rec_400.ac3
enc_y4m 352x288 25 4 rec_f8.m2v -f 8 -a 2 -b 4000 -q 6
mplex -v 0 -f 8 -o rec_mplex_f8.mpg rec_f8.m2v rec_400.ac3 > /dev/null 2>&1
rm -rf rec_dvd
dvdauthor -o rec_dvd -t rec_mplex_f8.mpg > /dev/null 2>&1
mv rec_dvd/VIDEO_TS/VTS_01_1.VOB rec_dvdauthor.vob
rm -rf rec_dvd rec_f8.m2v rec_400.ac3

# GStreamer's program-stream multiplexer (packs of any size, the sound stream listed first),
# from an MP4 whose stamps start at 0.5 s.
ff -f lavfi -i "$(pic 25)" -f lavfi -i "$(chirp 450)" "${m2v[@]}" "${closed_gop[@]}" "${mp2[@]}" \
   "${common[@]}" -output_ts_offset 0.5 -video_track_timescale 90000 -f mp4 rec_gst_source.mp4
gst-launch-1.0 -q filesrc location=rec_gst_source.mp4 ! qtdemux name=d \
  d.video_0 ! queue ! mpegvideoparse ! mpegpsmux name=m ! filesink location=rec_mpegpsmux.mpg \
  d.audio_0 ! queue ! mpegaudioparse ! m. > /dev/null
rm rec_gst_source.mp4

# Packs of 512 and of 16384 bytes (a pack that large overruns the sound buffer the multiplexer
# models, which it reports and goes on).
for size in 512 16k; do
  bytes=$([ "$size" = 16k ] && echo 16384 || echo "$size")
  ff -f lavfi -i "$(pic 25)" -f lavfi -i "$(chirp 500)" "${m2v[@]}" "${open_gop[@]}" "${mp2[@]}" \
     "${common[@]}" -packetsize "$bytes" -loglevel fatal -f vob "rec_packets_$size.mpg"
done

# Super Video CD: 480x576 MPEG-2 with 44.1 kHz MPEG audio.
ff -f lavfi -i "$(pic 25 480x576)" -f lavfi -i "$(chirp 550 44100)" -c:v mpeg2video -b:v 2M -maxrate 2.5M \
   -bufsize 1835k -g 12 -bf 2 "${open_gop[@]}" -c:a mp2 -b:a 224k -ac 2 "${common[@]}" -f svcd rec_svcd.mpg

# The sound of a moment multiplexed about a second before (ahead) or after (behind) the pictures
# of that moment, its stamps still matching theirs: copied with the sound's stamps moved 1.2 s
# earlier (or 0.8 s later), so that the multiplexer places it beside earlier (later) pictures,
# then the sound's stamps (the pictures' stamps) moved on by as much. Decoders read every
# packet in time either way.
ff -f lavfi -i "$(pic 25 352x288 5)" -f lavfi -i "$(chirp 600 48000 5)" -c:v mpeg2video -b:v 1500k -g 12 -bf 2 \
   "${closed_gop[@]}" "${mp2[@]}" "${common[@]}" -f vob rec_sync_base.mpg
ff -i rec_sync_base.mpg -itsoffset -1.2 -i rec_sync_base.mpg -map 0:v -map 1:a -c copy "${common[@]}" \
   -f vob rec_sync_tmp.mpg
shift_stamps rec_sync_tmp.mpg rec_audio_ahead.mpg audio 108000
ff -i rec_sync_base.mpg -itsoffset 0.8 -i rec_sync_base.mpg -map 0:v -map 1:a -c copy "${common[@]}" \
   -f vob rec_sync_tmp.mpg
shift_stamps rec_sync_tmp.mpg rec_audio_behind.mpg video 72000
rm rec_sync_base.mpg rec_sync_tmp.mpg

# The other encoder: groups of 30 to 60 pictures (it makes them 60 long, so 15 s for seven
# I-frames), and one sequence header at the start only, each muxed with 48 kHz MPEG audio.
ff -f lavfi -i "$(chirp 650 48000 15)" "${mp2[@]}" "${common[@]}" -f mp2 rec_650_15s.mp2
enc_y4m 352x288 25 15 rec_gop30.m2v -f 3 -g 30 -G 60 -R 2 -b 800 -q 8
mplex -v 0 -f 3 -o rec_gop30_mpeg2enc.mpg rec_gop30.m2v rec_650_15s.mp2 > /dev/null 2>&1
ff -f lavfi -i "$(chirp 700)" "${mp2[@]}" "${common[@]}" -f mp2 rec_700.mp2
enc_y4m 352x288 25 4 rec_one.m2v -f 3 -g 12 -G 12 -R 2 -b 1500 -q 6
mplex -v 0 -f 3 -o rec_one_seqhdr.mpg rec_one.m2v rec_700.mp2 > /dev/null 2>&1
# GOP headers on some I-frames only: the GOP header before every second I-frame removed, the
# temporal references of the pictures after it counted on from the group before.
python3 - rec_one.m2v rec_gop_some.m2v <<'PY'
import sys
data = open(sys.argv[1], 'rb').read()
codes, i = [], data.find(b'\x00\x00\x01')
while 0 <= i < len(data) - 3:
    codes.append((i, data[i + 3]))
    i = data.find(b'\x00\x00\x01', i + 3)
out, gops, base, count = bytearray(), 0, 0, 0
for k, (at, code) in enumerate(codes):
    end = codes[k + 1][0] if k + 1 < len(codes) else len(data)
    piece = bytearray(data[at:end])
    if code == 0xB8:
        gops += 1
        if gops % 2 == 0:
            base += count  # this group's pictures count on from the last one's
        else:
            base = 0
            out += piece
        count = 0
        continue
    if code == 0x00:
        t = (piece[4] << 2 | piece[5] >> 6) + base
        piece[4] = (t >> 2) & 0xFF
        piece[5] = ((t & 3) << 6) | (piece[5] & 0x3F)
        count += 1
    out += piece
open(sys.argv[2], 'wb').write(out)
PY
mplex -v 0 -f 3 -o rec_gop_headers_some.mpg rec_gop_some.m2v rec_700.mp2 > /dev/null 2>&1
rm rec_650_15s.mp2 rec_gop30.m2v rec_700.mp2 rec_one.m2v rec_gop_some.m2v

# Two recordings joined byte-wise: 352x288 then 480x576, each 3 s with its own stamps from the
# start, so that stamps and clock restart at the join.
ff -f lavfi -i "$(pic 25 352x288 3)" -f lavfi -i "$(chirp 750 48000 3)" "${m2v[@]}" "${closed_gop[@]}" "${mp2[@]}" \
   "${common[@]}" -f vob rec_join_a.mpg
ff -f lavfi -i "$(pic 25 480x576 3)" -f lavfi -i "$(chirp 900 48000 3)" "${m2v[@]}" "${closed_gop[@]}" "${mp2[@]}" \
   "${common[@]}" -f vob rec_join_b.mpg
cat rec_join_a.mpg rec_join_b.mpg > rec_joined_reset.mpg
# The same second recording an hour on: the clock steps forward at the join (a channel switch).
ff -f lavfi -i "$(pic 25 480x576 3)" -f lavfi -i "$(chirp 900 48000 3)" "${m2v[@]}" "${closed_gop[@]}" "${mp2[@]}" \
   "${common[@]}" -output_ts_offset 3600 -f vob rec_join_c.mpg
cat rec_join_a.mpg rec_join_c.mpg > rec_joined_ahead.mpg
rm rec_join_a.mpg rec_join_b.mpg rec_join_c.mpg

# Stamps that pass 2^33 ticks (95443.7175 s) halfway: the pictures start 2 s before it (the
# multiplexer adds 0.5 s to the offset).
ff -f lavfi -i "$(pic 25)" -f lavfi -i "$(chirp 800)" "${m2v[@]}" "${closed_gop[@]}" "${mp2[@]}" \
   "${common[@]}" -output_ts_offset 95441.7175 -f vob rec_wrap.mpg

# 3:2 pulldown (film at 23.976 shown at 29.97) from the other encoder in its DVD mode, 352x480
# (at 352x240 it leaves repeat_first_field unset), with AC-3.
ff -f lavfi -i "$(chirp 850)" "${ac3[@]}" "${common[@]}" -f ac3 rec_850.ac3
enc_y4m 352x480 24000/1001 4 rec_pulldown.m2v -f 8 -p -a 2 -g 12 -G 12 -R 2 -b 3000 -q 6
mplex -v 0 -f 8 -o rec_pulldown_ac3.mpg rec_pulldown.m2v rec_850.ac3 > /dev/null 2>&1
rm rec_850.ac3 rec_pulldown.m2v

# A broadcast-style transport stream with AC-3 and MPEG audio, copied into a program stream.
ff -f lavfi -i "$(pic 25 720x576)" -f lavfi -i "$(chirp 300)" -f lavfi -i "$(chirp 950)" \
   -map 0:v -map 1:a -map 2:a "${dvd_v[@]}" "${open_gop[@]}" -c:a:0 ac3 -b:a:0 192k -c:a:1 mp2 -b:a:1 192k -ac 2 \
   "${common[@]}" -f mpegts rec_dvb.ts
ff -i rec_dvb.ts -map 0 -c copy "${common[@]}" -f vob rec_ts_to_ps.mpg
rm rec_dvb.ts

# 1920x1080 interlaced (top field first), 2 s at 25 frames a second, groups of 8, with AC-3.
ff -f lavfi -i "$(pic 50 1920x1080 2)" -f lavfi -i "$(chirp 1000 48000 2)" \
   -vf "interlace=scan=tff,setfield=tff" -top 1 -c:v mpeg2video -b:v 6M -maxrate 12M -bufsize 4M -g 8 -bf 2 \
   -flags:v +bitexact+ilme+ildct "${ac3[@]}" "${common[@]}" -f vob rec_1080i_ac3.mpg

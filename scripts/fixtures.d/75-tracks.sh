#!/usr/bin/env bash
# A DVD-style program stream with three sound tracks of three kinds: AC-3 (private stream 1,
# substream 0x80), MPEG-1 Layer II (0xC0) and LPCM (substream 0xA0). Each track's tone changes
# its pitch all the time, so that every audio frame differs from every other one.
set -euo pipefail
cd "${1:?usage: 75-tracks.sh OUTPUT_DIR}"
ff() { ffmpeg -nostdin -hide_banner -loglevel error -y "$@"; }
chirp() { echo "aevalsrc=0.5*sin(2*PI*($1)*t)|0.5*sin(2*PI*($2)*t):s=48000:d=4"; }
ff -f lavfi -i "testsrc2=size=352x288:rate=25:duration=4" \
   -f lavfi -i "$(chirp 300+150*t 400+100*t)" -f lavfi -i "$(chirp 700-100*t 650-80*t)" \
   -f lavfi -i "$(chirp 200+250*t 900-150*t)" \
   -map 0:v -map 1:a -map 2:a -map 3:a -c:v mpeg2video -b:v 2M -g 12 -bf 2 -flags:v +bitexact \
   -c:a:0 ac3 -b:a:0 192k -c:a:1 mp2 -b:a:1 192k -c:a:2 pcm_s16be \
   -fflags +bitexact -flags:a +bitexact -threads 1 -f dvd tracks_dvd.vob 2>/dev/null
# A recording whose clock passes 2^33 (every 26.5 hours of a broadcaster's clock) 1.5 s in:
# AC-3 and MPEG audio beside the pictures.
ff -f lavfi -i "testsrc2=size=352x288:rate=25:duration=4" \
   -f lavfi -i "$(chirp 300+150*t 400+100*t)" -f lavfi -i "$(chirp 700-100*t 650-80*t)" \
   -map 0:v -map 1:a -map 2:a -c:v mpeg2video -b:v 2M -g 12 -bf 2 -flags:v +bitexact \
   -c:a:0 ac3 -b:a:0 192k -c:a:1 mp2 -b:a:1 192k -output_ts_offset 95442.2 \
   -fflags +bitexact -flags:a +bitexact -threads 1 -f vob tracks_wrap.mpg 2>/dev/null

#!/usr/bin/env bash
# Program streams for audio positions: an intra-only stream of closed groups, and audio that
# starts before the video by an amount that is no whole number of samples at 48 kHz.
set -euo pipefail
cd "${1:?usage: 70-fuzz-audio.sh OUTPUT_DIR}"
ff() { ffmpeg -nostdin -hide_banner -loglevel error -y "$@"; }
common=(-fflags +bitexact -flags:a +bitexact -threads 1)
pic="testsrc2=size=176x144:rate=25:duration=3"
tone=(-f lavfi -i "sine=frequency=440:sample_rate=48000:duration=3")
mp2=(-c:a mp2 -b:a 192k -ac 2)
ff -f lavfi -i "$pic" "${tone[@]}" -c:v mpeg2video -b:v 1M -g 1 -bf 0 -flags:v +bitexact+cgop -sc_threshold 1000000000 \
   "${mp2[@]}" "${common[@]}" -f vob ps_intra_closed.mpg
ff -f lavfi -i "$pic" -itsoffset -0.0123 "${tone[@]}" -c:v mpeg2video -b:v 1M -g 12 -bf 2 \
   -flags:v +bitexact+cgop -mpv_flags +strict_gop -sc_threshold 1000000000 \
   "${mp2[@]}" "${common[@]}" -f vob ps_audio_early.mpg

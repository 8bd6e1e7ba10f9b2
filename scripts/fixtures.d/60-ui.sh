#!/usr/bin/env bash
# Program streams whose pictures are not shown at their stored size: the editor's playback
# must show them at their display aspect ratio.
set -euo pipefail
cd "${1:?usage: 60-ui.sh OUTPUT_DIR}"
ff() { ffmpeg -nostdin -hide_banner -loglevel error -y "$@"; }
common=(-fflags +bitexact -flags:a +bitexact -threads 1)
closed_gop=(-flags:v +bitexact+cgop -mpv_flags +strict_gop -sc_threshold 1000000000)
tone=(-f lavfi -i "sine=frequency=440:sample_rate=48000:duration=2")
# 352 x 288 stored, 16:9 shown (512 x 288), and 4:3 shown (384 x 288).
for aspect in 16:9 4:3; do
  name=ps_aspect_${aspect/:/_}.mpg
  ff -f lavfi -i "testsrc2=size=352x288:rate=25:duration=2" "${tone[@]}" -aspect "$aspect" \
     -c:v mpeg2video -b:v 1M -g 12 -bf 2 "${closed_gop[@]}" -c:a mp2 -b:a 128k -ac 2 \
     "${common[@]}" -f vob "$name"
done

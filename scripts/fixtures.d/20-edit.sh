#!/usr/bin/env bash
# Program streams for whole edits: every kind of group structure the editor meets, streams from
# the other encoder and multiplexer (one sequence header at the start, 3:2 pulldown, audio
# multiplexed almost a second away from its pictures) and both audio rates.
set -euo pipefail
cd "${1:?usage: 20-edit.sh OUTPUT_DIR}"

ff() { ffmpeg -nostdin -hide_banner -loglevel error -y "$@"; }
common=(-fflags +bitexact -flags:a +bitexact -threads 1)
open_gop=(-flags:v +bitexact)
closed_gop=(-flags:v +bitexact+cgop -mpv_flags +strict_gop -sc_threshold 1000000000)
pic() { echo "testsrc2=size=${2:-352x288}:rate=$1:duration=${3:-3}"; }
tone() { echo "sine=frequency=440:sample_rate=$1:duration=${2:-3}"; }
m2v=(-c:v mpeg2video -b:v 2M -g 12)
mp2=(-c:a mp2 -b:a 192k -ac 2)

# B picture counts 1 (open groups) and 3 (closed), P pictures only, intra pictures only.
ff -f lavfi -i "$(pic 25)" -f lavfi -i "$(tone 48000)" "${m2v[@]}" -bf 1 "${open_gop[@]}" "${mp2[@]}" \
   "${common[@]}" -f vob ps_edit_b1.mpg
ff -f lavfi -i "$(pic 25)" -f lavfi -i "$(tone 48000)" "${m2v[@]}" -bf 3 "${closed_gop[@]}" "${mp2[@]}" \
   "${common[@]}" -f vob ps_edit_b3.mpg
ff -f lavfi -i "$(pic 25)" -f lavfi -i "$(tone 48000)" "${m2v[@]}" -bf 0 "${closed_gop[@]}" "${mp2[@]}" \
   "${common[@]}" -f vob ps_edit_ippp.mpg
ff -f lavfi -i "$(pic 25 352x288 2)" -f lavfi -i "$(tone 48000 2)" -c:v mpeg2video -b:v 4M -g 1 -bf 0 \
   "${open_gop[@]}" "${mp2[@]}" "${common[@]}" -f vob ps_edit_intra.mpg
# A 704-wide picture with 44.1 kHz audio, open groups.
ff -f lavfi -i "$(pic 25 704x576)" -f lavfi -i "$(tone 44100)" "${m2v[@]}" -b:v 4M -bf 2 "${open_gop[@]}" \
   -c:a mp2 -b:a 224k -ac 2 "${common[@]}" -f vob ps_edit_704_44k.mpg

# The other encoder writes one sequence header at the start only; its multiplexer puts the audio
# of a moment 0.6-0.9 s after the pictures of that moment.
ff -f lavfi -i "$(tone 48000)" "${mp2[@]}" "${common[@]}" -f mp2 edit_48k.mp2
ff -f lavfi -i "$(tone 44100)" "${mp2[@]}" "${common[@]}" -f mp2 edit_44k.mp2
ff -f lavfi -i "$(pic 25)" -pix_fmt yuv420p -f yuv4mpegpipe edit_25.y4m
mpeg2enc -f 3 -b 2500 -g 12 -G 12 -R 2 -M 0 -q 6 -o edit_one.m2v < edit_25.y4m > /dev/null 2>&1
mplex -f 3 -v 0 -o ps_edit_one_header.mpg edit_one.m2v edit_44k.mp2 > /dev/null 2>&1
# 3:2 pulldown: film at 23.976 frames per second shown at 29.97 through repeat_first_field.
ff -f lavfi -i "$(pic 24000/1001)" -pix_fmt yuv420p -f yuv4mpegpipe edit_film.y4m
mpeg2enc -f 3 -b 2500 -g 12 -G 12 -R 2 -p -M 0 -q 6 -o edit_pulldown.m2v < edit_film.y4m > /dev/null 2>&1
mplex -f 3 -v 0 -o ps_edit_pulldown.mpg edit_pulldown.m2v edit_48k.mp2 > /dev/null 2>&1
rm -f edit_25.y4m edit_film.y4m edit_one.m2v edit_pulldown.m2v edit_48k.mp2 edit_44k.mp2
# Small packets (512 bytes, a pack each): many packs to a picture, so that the packs around a
# join of an edit lie close together in time.
ff -f lavfi -i "$(pic 25)" -f lavfi -i "$(tone 48000)" "${m2v[@]}" -bf 2 "${open_gop[@]}" "${mp2[@]}" \
   "${common[@]}" -packetsize 512 -f vob ps_edit_512.mpg

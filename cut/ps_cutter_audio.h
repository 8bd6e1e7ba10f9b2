// The audio and subpictures of a program-stream cut, taken by time. A program stream carries
// the audio of a moment up to about a second away from its video, so the packs that hold the
// cut's video hold the wrong audio. The cut's audio is instead read with a reader of its own from a little
// before the start on: every MPEG-audio stream (0xC0-0xDF) and every AC-3, DTS, LPCM and
// subpicture substream of private stream 1 is split into its units (cut/track_units.h), each
// timed from the PTS of the packet it begins in, and the units that overlap the video's time
// are written, whole and unchanged with their own time stamps, in new packets of whole units
// placed beside the video they play with. Nothing of those streams outside that time is written.
#pragma once

#include <cstdint>

#include "cut/ps_pack.h"

struct CutAudio;

// Lead of the audio reader: where it begins, in 27 MHz ticks of SCR before the start pack.
constexpr uint64_t kAudioLookBack = uint64_t{27000000} * 5;

// A reader of its own on the input; null when it cannot be opened or memory runs out.
CutAudio* cut_audio_open(const char* input_path);
void cut_audio_close(CutAudio* audio);

// The cut's video begins at `video_start` (the PTS, 90 kHz, of its first displayed frame). The
// audio reader starts at the input offset `from` (a pack header); `pack_template` is a pack
// header of the input whose form (MPEG-2 or MPEG-1) the new audio packs take.
void cut_audio_begin(CutAudio* audio, int64_t from, uint64_t video_start,
                     const PackRecord* pack_template);

// The next pack of audio frames that begin before `video_until` (90 kHz ticks after the video's
// start: how far the video written so far plays), with the SCR `scr`; null when none is due.
// Once the video is complete, `video_until` is its end: frames that begin later are never
// written. The caller writes the pack and frees it (pack_free).
PackRecord* cut_audio_next_pack(CutAudio* audio, int64_t video_until, uint64_t scr);
// Reads on until the packs read reach the clock `until` (90 kHz ticks after the video's start)
// or the input ends.
void cut_audio_read_ahead(CutAudio* audio, int64_t until);
// Where the input's clock steps (pack_clock_steps): from the pack at input offset `at` on, every
// time stamp and clock reference is moved by `shift` (90 kHz), as the video's are, so that each
// stretch's audio plays beside its own pictures.
void cut_audio_note_step(CutAudio* audio, int64_t at, int64_t shift);
// The cut's own reader has read every pack before the input offset `at`: where this reader finds
// the clock stepping before that offset without a step noted there, none was found there.
void cut_audio_note_read(CutAudio* audio, int64_t at);
// True after memory ran out somewhere in the audio (some audio may then be missing).
bool cut_audio_failed(const CutAudio* audio);

// Whether a whole PES packet belongs to the streams taken by time: MPEG audio, and the AC-3,
// DTS, LPCM and subpicture substreams of private stream 1.
bool cut_audio_packet(const uint8_t* packet, int32_t length);

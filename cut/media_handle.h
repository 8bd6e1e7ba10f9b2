// Stream cutting and the media handle interface.
#pragma once

#include "decode/mpeg2_decoder.h"
#include "cut/cutter_ops.h"
#include "cut/es_cutter.h"
#include "cut/ps_pack.h"
#include "cut/ps_video.h"
#include "cut/audio_trim.h"
#include "cut/ps_cutter.h"
#include "cut/cutter_factory.h"
#include "cut/range_copier.h"

#include <cstddef>
#include <cstdint>
#include <string>

// --- The media handle interface ---
//
// The one door through which the editor reaches a media file: open it, ask what it holds, read
// decoded frames or PCM samples, ask whether a frame can start or end a cut, and cut it to a
// frame range. Every call answers 0 for success or E_FAIL for any failure.
//
// Records that cross the interface begin with their size as a 32-bit value, which the callee
// checks before it reads anything else; a record with another size (or a null record) is
// refused with E_FAIL and left unchanged. The size values are those of the interface's
// original layout, in which pointers take 4 bytes: kMediaCapsSize = 8, kVideoInfoSize = 32,
// kAudioInfoSize = 32, kFrameRequestSize = 20, kAudioRequestSize = 28, kFrameTypeQuerySize = 16,
// kCutRequestSize = 28. Callers keep writing those values. The records here are packed
// (little-endian, no padding) with the fields in their original order; a pointer field holds a
// native pointer, so every field after a pointer lies 4 bytes further per pointer before it
// than in the original layout, and the size value is the record's size with each pointer
// counted as 4 bytes (checked below against sizeof).

constexpr int32_t E_FAIL = static_cast<int32_t>(0x80004005u);

// Kinds of media_get_info and media_read.
constexpr int32_t kMediaVideo = 1;
constexpr int32_t kMediaAudio = 2;

// MediaCaps flags.
constexpr uint32_t kMediaHasVideo = 1u;
constexpr uint32_t kMediaHasAudio = 2u;

// media_get_frame_type flags.
constexpr uint32_t kFrameMayStartCut = 1u;
constexpr uint32_t kFrameMayEndCut = 2u;

#pragma pack(push, 1)

struct MediaCaps {
  uint32_t size;   // in: kMediaCapsSize
  uint32_t flags;  // out: kMediaHasVideo, kMediaHasAudio
};

struct VideoInfo {
  uint32_t size;           // in: kVideoInfoSize
  int64_t frame_count;     // out: frames 0 .. count - 1 can be read
  uint32_t rate_numerator;
  uint32_t rate_denominator;
  uint32_t width;          // of a delivered frame, in pixels
  uint32_t height;
  uint32_t bits_per_pixel;  // always 24
};

struct AudioInfo {
  uint32_t size;          // in: kAudioInfoSize
  int64_t total_samples;  // out: sample positions (per channel) in the track
  uint32_t sample_rate;   // Hz
  uint32_t format_tag;    // always 1 (PCM)
  uint32_t channels;
  uint32_t bits_per_sample;  // always 16
  uint32_t block_align;      // channels x 2
};

struct FrameRequest {
  uint32_t size;         // in: kFrameRequestSize
  int64_t frame;         // in: display number of the frame wanted
  uint8_t* destination;  // in: where the picture's first (top) row is written
  int32_t pitch;         // in: bytes from one written row to the next; negative for bottom-up
};

struct AudioRequest {
  uint32_t size;      // in: kAudioRequestSize
  int64_t position;   // in: first sample position wanted
  uint32_t wanted;    // in: sample positions wanted
  uint32_t returned;  // out: sample positions delivered
  uint32_t reserved;  // neither read nor written
  int16_t* destination;  // in: wanted x channels interleaved samples
};

struct FrameTypeQuery {
  uint32_t size;   // in: kFrameTypeQuerySize
  int64_t frame;   // in
  uint32_t flags;  // out: kFrameMayStartCut, kFrameMayEndCut
};

struct CutRequest {
  uint32_t size;            // in: kCutRequestSize
  const char* output_path;  // in: created or overwritten
  int64_t first;            // in: first frame kept
  int64_t end;              // in: frame after the last one kept
  CutProgressFn progress;   // in: may be null (then nothing is reported and nothing cancels)
};

#pragma pack(pop)

// A record's size as callers give it: its packed size with every pointer counted as 4 bytes.
constexpr uint32_t media_record_size(size_t packed_size, size_t pointers) {
  return static_cast<uint32_t>(packed_size - pointers * (sizeof(void*) - 4));
}
constexpr uint32_t kMediaCapsSize = media_record_size(sizeof(MediaCaps), 0);
constexpr uint32_t kVideoInfoSize = media_record_size(sizeof(VideoInfo), 0);
constexpr uint32_t kAudioInfoSize = media_record_size(sizeof(AudioInfo), 0);
constexpr uint32_t kFrameRequestSize = media_record_size(sizeof(FrameRequest), 1);
constexpr uint32_t kAudioRequestSize = media_record_size(sizeof(AudioRequest), 1);
constexpr uint32_t kFrameTypeQuerySize = media_record_size(sizeof(FrameTypeQuery), 0);
constexpr uint32_t kCutRequestSize = media_record_size(sizeof(CutRequest), 2);
static_assert(kMediaCapsSize == 8 && kVideoInfoSize == 32 && kAudioInfoSize == 32);
static_assert(kFrameRequestSize == 20 && kAudioRequestSize == 28);
static_assert(kFrameTypeQuerySize == 16 && kCutRequestSize == 28);
static_assert(offsetof(VideoInfo, rate_numerator) == 12 && offsetof(AudioInfo, sample_rate) == 12);
static_assert(offsetof(FrameRequest, destination) == 12 && offsetof(AudioRequest, destination) == 24);
static_assert(offsetof(FrameTypeQuery, flags) == 12 && offsetof(CutRequest, output_path) == 4);

struct Mpeg2Decoder;
struct AudioReader;

// One open media file. Made by media_open, freed by media_close, which also closes both.
struct MediaHandle {
  Mpeg2Decoder* video;  // never null in an open handle
  AudioReader* audio;   // null when the file has no MPEG-audio track the reader accepts
  CutStatus last_cut;   // how the handle's last media_cut ended (kCutOk before any)
  int32_t last_cut_error;  // the system's error number behind that status, 0 when none
};

// Opens the file: its video decoder (which may build or load the frame index, with progress
// and cancel) and, when it has a readable MPEG-audio track, its audio reader. 0 with *out set,
// or E_FAIL with *out null and nothing left open.
int32_t media_open(const char* path, MediaHandle** out);
// Closes both readers and frees the handle; E_FAIL for a handle that is not open.
int32_t media_close(MediaHandle* handle);
int32_t media_get_caps(MediaHandle* handle, MediaCaps* caps);
// kind kMediaVideo: a VideoInfo; kMediaAudio: an AudioInfo (E_FAIL without audio).
int32_t media_get_info(MediaHandle* handle, int32_t kind, void* record);
// kind kMediaVideo: a FrameRequest, the frame written as width x height pixels of blue, green
// and red bytes; kMediaAudio: an AudioRequest, E_FAIL when no sample position was delivered.
int32_t media_read(MediaHandle* handle, int32_t kind, void* record);
// Flags of the frame (it may be decoded to find them); 0 flags for a frame that is not there.
int32_t media_get_frame_type(MediaHandle* handle, FrameTypeQuery* query);
// Cuts the file given to media_open to the frames [first, end) into the output path, with the
// cutter that fits the file. The output starts at the first I-frame at or after first; an
// I-frame at or after end is not written, nor are the B pictures shown right before it, which
// are coded after it. 0 when the output is complete, and when the progress callback stopped the
// cut (the output then stands as far as it got, unless a file stood at the output path before:
// that one is kept). E_FAIL when the request is refused, no cutter takes the file, or the cut
// failed (an output that could not be made or written, a range that holds no I-frame, an input
// that ended before the start, changed during the cut or is damaged where the cut lies, such as
// a last picture cut off by the end of the file).
// The output must be a regular file or a new one, and neither the input nor the input's index
// file. The cut is written beside it under a name of its own and renamed into place once it is
// complete: a failed cut leaves no output behind, and an output that stood there before stays
// as it was. The status of the last cut is kept in the handle (media_last_cut_status), with the
// system's reason where there is one (media_last_cut_text).
int32_t media_cut(MediaHandle* handle, CutRequest* request);
// How the handle's last media_cut ended, as the cutter reported it (kCutOk before any cut).
CutStatus media_last_cut_status(const MediaHandle* handle);
// The same as a text, with the system's reason where there is one ("output not created:
// Permission denied").
std::string media_last_cut_text(const MediaHandle* handle);

// The operations behind media_get_info and media_read.
int32_t get_video_info(Mpeg2Decoder* decoder, VideoInfo* info);
int32_t get_audio_info(AudioReader* reader, AudioInfo* info);
int32_t read_video_frame(Mpeg2Decoder* decoder, FrameRequest* request);
int32_t read_audio_samples(AudioReader* reader, AudioRequest* request);

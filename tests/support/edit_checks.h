// Checks of an edited program stream against its input, through ffprobe and ffmpeg: the time
// stamps, the clock references, the audio frames and the decoders' complaints.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace testing_support {

// One packet as ffprobe lists it (stamps in 90 kHz ticks, -1 when absent); for MPEG audio and
// AC-3 one packet is one frame, for LPCM not. In a file whose stamps pass 2^33 they run on past
// 2^33 (ffprobe's own view moved up by 2^33), here and in probe_pictures.
struct ProbedPacket {
  int32_t stream;
  char kind;  // 'v', 'a', 's' (subtitle) or 'd' (data: DVD navigation packs)
  int64_t pts;
  int64_t dts;
  int64_t duration;
  std::string md5;
  int64_t size = -1;
  int32_t id = -1;     // the stream's id in the multiplex (0x1E0, 0x1C0, 0x80, 0xA0, 0x20...)
  std::string codec;   // ffprobe's codec name of the stream
};
std::vector<ProbedPacket> probe_packets(const std::string& path);
// The packets of one stream (ffprobe's index).
std::vector<ProbedPacket> packets_of(const std::vector<ProbedPacket>& packets, int32_t stream);

// Every stream of a file as ffprobe lists it, so that a test can go over every track.
struct ProbedTrack {
  int32_t stream;       // ffprobe's index
  char kind;            // 'v', 'a', 's' or 'd'
  std::string codec;    // "mpeg2video", "mp2", "ac3", "pcm_dvd", "dvd_subtitle", "dvd_nav_packet"...
  int32_t id;           // the stream's id in the multiplex, -1 when none
  int32_t sample_rate;  // audio; 0 otherwise
  int32_t channels;     // audio; 0 otherwise
  int32_t width;        // video; 0 otherwise
  int32_t height;
};
std::vector<ProbedTrack> probe_tracks(const std::string& path);
// The track of `tracks` that stands for `track` of another file: the one of the same kind with
// the same id; null when none.
const ProbedTrack* matching_track(const std::vector<ProbedTrack>& tracks, const ProbedTrack& track);

// The pictures of the first video stream in display order: type, presentation stamp,
// repeat_first_field.
struct ProbedPicture {
  char type;
  int64_t pts;
  int32_t repeat;
};
std::vector<ProbedPicture> probe_pictures(const std::string& path);

// Faults of the stamps: video DTS and each audio stream's PTS strictly increasing, PTS not
// before DTS; empty when there are none.
std::string stamp_faults(const std::vector<ProbedPacket>& packets);
// Faults of the clock references of every pack header: never decreasing.
std::string scr_faults(const std::vector<uint8_t>& bytes);
// The most bytes that packs in a row with one clock reference hold (each pack from its header
// to the next pack header): what a player that follows the clock takes in at one instant.
int64_t largest_clock_burst(const std::vector<uint8_t>& bytes);

// A range of the input in its own time: the presentation times of its first picture and of
// the picture after its last (90 kHz).
struct TimeSpan {
  int64_t from;
  int64_t to;
};
// The audio of an edit: every frame of each audio stream of the output is a frame of the
// input's same stream standing within its range's time, one frame either way, at the place the
// range puts it (the output's video starting at output_video_start); the number of frames
// within one per range of the input's over the ranges. Empty when all holds.
std::string audio_faults(const std::vector<ProbedPacket>& input, const std::vector<ProbedPacket>& output,
                         const std::vector<TimeSpan>& spans, int64_t output_video_start);

// The LPCM sound of an edit, sample by sample: each LPCM track of the input decoded with ffmpeg
// and the output's matching track (by id); the samples of the output that play within each
// range are one unbroken run of the input's samples that starts within `tolerance` ticks of the
// range's start (the output's video starting at output_video_start) and lasts the range's
// length within twice `tolerance`; no samples outside the ranges. The default tolerance is one
// AC-3 frame (32 ms); one LPCM frame is 150 ticks (1/600 s). Empty when all holds, else what
// differs.
std::string lpcm_faults(const std::string& input, const std::string& output, const std::vector<TimeSpan>& spans,
                        int64_t output_video_start, int64_t tolerance = 2880);

// The subtitle units of an edit, for each subtitle stream of the input and the output's stream
// of the same id: every unit of the output is a unit of the input (same content) whose PTS lay
// within a range, at the place the range puts it within `tolerance` ticks; no unit of the input
// within a range is missing. Empty when all holds.
std::string subtitle_faults(const std::vector<ProbedPacket>& input, const std::vector<ProbedPacket>& output,
                            const std::vector<TimeSpan>& spans, int64_t output_video_start, int64_t tolerance = 90);

// The offset of each audio track to the video at the start of every range: the PTS of the first
// audio frame that plays at the range's first picture minus that picture's PTS, in the output
// against the same in the input; they differ by one audio frame at most (the stream's packet
// duration). Tracks are matched by id. Empty when all holds.
std::string audio_offset_faults(const std::vector<ProbedPacket>& input, const std::vector<ProbedPacket>& output,
                                const std::vector<TimeSpan>& spans, int64_t output_video_start);

// What `ffmpeg -v warning` says decoding the file (addresses left out).
std::string ffmpeg_warnings(const std::string& path);
// The lines of the output's warnings that the input's do not hold.
std::string new_warnings(const std::string& input, const std::string& output);

}  // namespace testing_support

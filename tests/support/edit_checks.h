// Checks of an edited program stream against its input, through ffprobe and ffmpeg: the time
// stamps, the clock references, the audio frames and the decoders' complaints.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace testing_support {

// One packet as ffprobe lists it (stamps in 90 kHz ticks, -1 when absent); for MPEG audio one
// packet is one frame.
struct ProbedPacket {
  int32_t stream;
  char kind;  // 'v' or 'a'
  int64_t pts;
  int64_t dts;
  int64_t duration;
  std::string md5;
};
std::vector<ProbedPacket> probe_packets(const std::string& path);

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

// What `ffmpeg -v warning` says decoding the file (addresses left out).
std::string ffmpeg_warnings(const std::string& path);
// The lines of the output's warnings that the input's do not hold.
std::string new_warnings(const std::string& input, const std::string& output);

}  // namespace testing_support

// The stream's own duration figure, against ffmpeg's frame count.
#include "platform/gui/playback_duration.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "playback_test_support.h"

namespace {

using testing_support::fixture;

struct DurationCase {
  const char* name;
  double frame_seconds;
};

class MeasuredDuration : public testing::TestWithParam<DurationCase> {};

TEST_P(MeasuredDuration, WithinOneFrameOfFfmpegBothWays) {
  const std::string path = fixture(GetParam().name);
  const double expected = playback_test::FfprobeDurationSeconds(path);
  ASSERT_GT(expected, 0);
  EXPECT_NEAR(MeasureMpegDurationNs(path) / 1e9, expected, GetParam().frame_seconds);
  // An elementary stream measured by its GOP time codes, as a large one is.
  const std::string name = GetParam().name;
  if (name.ends_with(".m2v") || name.ends_with(".m1v")) {
    EXPECT_NEAR(MeasureMpegDurationNs(path, 0) / 1e9, expected, GetParam().frame_seconds);
  }
}

const DurationCase kCases[] = {
    {"ps_closed.mpg", 0.04},      {"ps_open.mpg", 0.04},           {"ps_dvd.vob", 0.04},
    {"ps_timecode.mpg", 0.04},    {"ps_ntsc_df.mpg", 1001.0 / 30000}, {"mpeg1_system.mpg", 0.04},
    {"ps_small_packs.mpg", 0.04}, {"ps_audio_late.mpg", 0.04},     {"video_open.m2v", 0.04},
    {"video_closed.m2v", 0.04},   {"video_ntsc_df.m2v", 1001.0 / 30000},
    {"video_film.m2v", 1001.0 / 24000}, {"video.m1v", 0.04},
};

INSTANTIATE_TEST_SUITE_P(Fixtures, MeasuredDuration, testing::ValuesIn(kCases), [](const auto& info) {
  std::string s = info.param.name;
  for (char& c : s)
    if (c == '.') c = '_';
  return s;
});

TEST(MeasuredDurationOther, OtherKindsAndBrokenFilesGiveNothing) {
  // A transport stream, an AVI, audio: other kinds, left to the framework.
  for (const char* name : {"ts_188.ts", "video_mjpeg.avi", "mpa_48k_stereo_192k.mp2"})
    EXPECT_EQ(MeasureMpegDurationNs(fixture(name)), 0) << name;

  const std::string dir = testing_support::temp_dir();
  std::vector<std::pair<std::string, std::vector<uint8_t>>> files = {
      {"empty", {}},
      {"tiny", {0, 0, 1, 0xBA}},
      {"zeros", std::vector<uint8_t>(100000, 0)},
      // A pack start and a sequence header but no video packet with a time stamp.
      {"pack_only", {0, 0, 1, 0xBA, 0x44, 0, 4, 0, 4, 1, 1, 0x89, 0xC3, 0xF8, 0, 0, 1, 0xB3,
                     0x16, 0x01, 0x20, 0x13, 0xFF, 0xFF, 0xE0, 0x18}},
      // A video packet cut off inside its time stamp, at the end of the file.
      {"cut_pts", {0, 0, 1, 0xBA, 0x44, 0, 4, 0, 4, 1, 1, 0x89, 0xC3, 0xF8, 0, 0, 1, 0xB3,
                   0x16, 0x01, 0x20, 0x13, 0xFF, 0xFF, 0xE0, 0x18, 0, 0, 1, 0xE0, 0x10, 0x00,
                   0x81, 0x80, 0x05, 0x21}},
      // A sequence header with a forbidden frame rate code.
      {"bad_rate", {0, 0, 1, 0xB3, 0x16, 0x01, 0x20, 0x1F, 0xFF, 0xFF, 0xE0, 0x18, 0, 0, 1, 0}},
  };
  std::vector<uint8_t> junk(300000);
  for (size_t i = 0; i < junk.size(); ++i) junk[i] = static_cast<uint8_t>((i * 2654435761u) >> 13);
  files.push_back({"junk", junk});
  for (const auto& [name, bytes] : files) {
    testing_support::write_file(dir + "/" + name, bytes);
    EXPECT_EQ(MeasureMpegDurationNs(dir + "/" + name), 0) << name;
    EXPECT_EQ(MeasureMpegDurationNs(dir + "/" + name, 0), 0) << name;
  }
  EXPECT_EQ(MeasureMpegDurationNs(dir + "/missing"), 0);
  EXPECT_EQ(MeasureMpegDurationNs(dir), 0);
}

TEST(MeasuredDurationOther, ElementaryStreamOfOnePictureAfterAHeader) {
  // One sequence header (25 frames/s) and one picture start code: one frame.
  const std::string dir = testing_support::temp_dir();
  testing_support::write_file(dir + "/one.m2v", {0, 0, 1, 0xB3, 0x16, 0x01, 0x20, 0x13, 0xFF, 0xFF,
                                                 0xE0, 0x18, 0, 0, 1, 0, 0, 0x0F, 0xFF, 0xF8});
  EXPECT_EQ(MeasureMpegDurationNs(dir + "/one.m2v"), 40000000);
}

}  // namespace

// The audio of a program-stream cut against ffprobe: every audio frame of the output is a frame
// of the input, byte for byte and at the same time; the frames cover the time of the cut's
// video, give or take one frame at each edge, without gaps and with nothing from outside it,
// wherever the input stored them; and the output decodes without complaints.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>

#include "cut/media_handle.h"
#include "ps_test_util.h"
#include "support/test_support.h"

namespace {

using namespace testing_support;
using ps_test::decode_warnings;

struct Timed {
  int64_t pts;       // 90 kHz
  int64_t duration;  // 90 kHz
  std::string hash;  // of the frame's bytes (audio only)
};

// Packets of audio stream `index` as ffmpeg's parser splits them into frames, or the decoded
// video frames in display order.
std::vector<Timed> audio_frames(const std::string& path, int index) {
  std::string out;
  run("ffprobe -v error -select_streams a:" + std::to_string(index) +
          " -show_data_hash md5 -show_entries packet=pts,duration,data_hash -of csv=p=0 " +
          sh_quote(path),
      &out);
  std::vector<Timed> frames;
  for (const std::string& line : lines_of(out)) {
    long long pts = 0, duration = 0;
    char hash[64] = {};
    if (std::sscanf(line.c_str(), "%lld,%lld,MD5:%63s", &pts, &duration, hash) == 3)
      frames.push_back({pts, duration, hash});
  }
  return frames;
}

// The decoded video frames in display order; each lasts until the next (the last as long as
// the shortest step between two).
std::vector<Timed> video_frames(const std::string& path) {
  std::string out;
  run("ffprobe -v error -select_streams v:0 -show_entries frame=pts -of csv=p=0 " + sh_quote(path), &out);
  std::vector<Timed> frames;
  for (const std::string& line : lines_of(out)) {
    long long pts = 0;
    if (std::sscanf(line.c_str(), "%lld", &pts) == 1) frames.push_back({pts, 0, ""});
  }
  int64_t step = 0;
  for (size_t i = 1; i < frames.size(); ++i) {
    frames[i - 1].duration = frames[i].pts - frames[i - 1].pts;
    if (frames[i - 1].duration > 0 && (step == 0 || frames[i - 1].duration < step)) step = frames[i - 1].duration;
  }
  if (!frames.empty()) frames.back().duration = step;
  return frames;
}

struct AudioCase {
  const char* fixture;
  int64_t first, end;
  int32_t streams;  // MPEG-audio streams of the input
};

std::ostream& operator<<(std::ostream& os, const AudioCase& c) {
  return os << c.fixture << " [" << c.first << ", " << c.end << ")";
}

class PsCutAudioByTime : public ::testing::TestWithParam<AudioCase> {};

TEST_P(PsCutAudioByTime, FramesOfTheInputOverTheVideosTime) {
  const AudioCase& c = GetParam();
  const std::string dir = temp_dir();
  const std::string in = dir + "/in.mpg";
  write_file(in, read_file(fixture(c.fixture)));
  const std::string out = dir + "/out.mpg";
  MediaHandle* h = nullptr;
  ASSERT_EQ(media_open(in.c_str(), &h), 0);
  CutRequest req{kCutRequestSize, out.c_str(), c.first, c.end, nullptr};
  EXPECT_EQ(media_cut(h, &req), 0) << cut_status_text(media_last_cut_status(h));
  EXPECT_EQ(media_close(h), 0);

  // The video's time in the output, which keeps the input's time stamps: from the first frame
  // shown to the end of the last. It begins where the input's frame does, so the audio, whose
  // stamps are kept too, stands to the video as in the input.
  const std::vector<Timed> video_in = video_frames(in);
  const std::vector<Timed> video_out = video_frames(out);
  ASSERT_FALSE(video_out.empty());
  const int64_t ta = video_out.front().pts;
  const int64_t tb = video_out.back().pts + video_out.back().duration;
  bool start_found = false;
  for (const Timed& f : video_in) start_found = start_found || f.pts == ta;
  EXPECT_TRUE(start_found) << "the first frame's time " << ta << " is no frame time of the input";

  for (int s = 0; s < c.streams; ++s) {
    SCOPED_TRACE(testing::Message() << "audio stream " << s);
    const std::vector<Timed> audio_in = audio_frames(in, s);
    const std::vector<Timed> audio_out = audio_frames(out, s);
    ASSERT_FALSE(audio_in.empty());
    ASSERT_FALSE(audio_out.empty());
    const int64_t frame = audio_in.front().duration;
    ASSERT_GT(frame, 0);
    // Every output frame is an input frame at the same time (1 ms for the parser's rounding),
    // within the video's time give or take one frame, each following the one before.
    for (size_t i = 0; i < audio_out.size(); ++i) {
      const Timed& f = audio_out[i];
      bool found = false;
      for (const Timed& g : audio_in) found = found || (std::llabs(g.pts - f.pts) <= 90 && g.hash == f.hash);
      EXPECT_TRUE(found) << "output frame " << i << " at " << f.pts << " is no frame of the input there";
      EXPECT_GE(f.pts, ta - frame) << "frame " << i << " before the video";
      EXPECT_LT(f.pts, tb) << "frame " << i << " after the video";
      if (i > 0) {
        EXPECT_LE(std::llabs(f.pts - audio_out[i - 1].pts - frame), 90) << "gap before frame " << i;
      }
    }
    // As many frames as the input has over the video's time (those that play during it).
    int64_t want = 0;
    for (const Timed& g : audio_in) want += g.pts + g.duration > ta && g.pts < tb;
    EXPECT_NEAR(static_cast<double>(audio_out.size()), static_cast<double>(want), 1.0)
        << "video time [" << ta << ", " << tb << ")";
  }

  // ffmpeg decodes it without a complaint of its own.
  const std::vector<std::string> input_warnings = decode_warnings(in);
  for (const std::string& w : decode_warnings(out))
    EXPECT_NE(std::find(input_warnings.begin(), input_warnings.end(), w), input_warnings.end())
        << "ffmpeg: " << w;
}

INSTANTIATE_TEST_SUITE_P(
    Fixtures, PsCutAudioByTime,
    ::testing::Values(
        AudioCase{"ps_704_44k.mpg", 81, 117, 1},    // a middle cut, 44.1 kHz
        AudioCase{"ps_704_44k.mpg", 9, 16, 1},      // a short cut
        AudioCase{"ps_704_44k.mpg", 0, 125, 1},     // the whole file, as the second pass cuts it
        AudioCase{"ps_audio_muxed_late.mpg", 36, 96, 1},
        AudioCase{"ps_audio_muxed_late.mpg", 0, 125, 1},
        AudioCase{"ps_audio_muxed_early.mpg", 36, 96, 1},
        AudioCase{"ps_audio_muxed_early.mpg", 0, 125, 1},
        AudioCase{"ps_closed.mpg", 12, 48, 1},      // 48 kHz
        AudioCase{"ps_open.mpg", 17, 40, 1},        // open GOPs
        AudioCase{"ps_dvd.vob", 12, 40, 1},         // navigation packs
        AudioCase{"ps_small_packs.mpg", 17, 40, 1}, // each frame over several packets
        AudioCase{"ps_mp3_then_mp2.mpg", 12, 48, 2},  // two streams, Layer III and Layer II
        AudioCase{"ps_pulldown.mpg", 15, 45, 1}),   // another multiplexer
    [](const ::testing::TestParamInfo<AudioCase>& info) {
      std::string name = info.param.fixture;
      return name.substr(0, name.find('.')) + "_" + std::to_string(info.param.first) + "_" +
             std::to_string(info.param.end);
    });

}  // namespace

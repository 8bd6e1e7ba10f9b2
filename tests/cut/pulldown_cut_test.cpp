// Cuts of 3:2 pulldown material from each of its I-frames, in both field orders. The leading B
// pictures repeat fields, so the decoder numbers the frames with the extra frames of those
// fields; a cut asked to start at an I-frame must start at that very I picture, not one group
// later, and hold the frames asked for.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "cut/media_handle.h"
#include "support/test_support.h"

namespace {

using namespace testing_support;

std::string picture_types(const std::string& path) {
  std::string out;
  run("ffprobe -v error -select_streams v:0 -show_entries frame=pict_type -of csv=p=0 " + sh_quote(path), &out);
  std::string types;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) types += line[0];
  return types;
}

// The I-frames as the handle numbers them, and the pictures as ffmpeg shows them: their types,
// md5s and where its I pictures stand.
struct IFrameMap {
  std::vector<int64_t> i_frames;
  std::string types;
  std::vector<std::string> md5;
  std::vector<size_t> i_pictures;
};
void map_iframes(MediaHandle* h, int64_t frame_count, const std::string& in, IFrameMap* map) {
  for (int64_t n = 0; n < frame_count; ++n) {
    FrameTypeQuery q{kFrameTypeQuerySize, n, 0};
    ASSERT_EQ(media_get_frame_type(h, &q), 0);
    if (q.flags == 3) map->i_frames.push_back(n);
  }
  map->types = picture_types(in);
  map->md5 = ffmpeg_frame_md5s(in);
  ASSERT_EQ(map->md5.size(), map->types.size());
  for (size_t k = 0; k < map->types.size(); ++k)
    if (map->types[k] == 'I') map->i_pictures.push_back(k);
  ASSERT_EQ(map->i_frames.size(), map->i_pictures.size());
}

class PulldownCut : public ::testing::TestWithParam<const char*> {};

TEST_P(PulldownCut, EveryIFrameStartsItsOwnCut) {
  const std::string dir = temp_dir();
  const std::string name = GetParam();
  const std::string in = dir + "/" + name;
  write_file(in, read_file(fixture(name)));
  MediaHandle* h = nullptr;
  ASSERT_EQ(media_open(in.c_str(), &h), 0);
  VideoInfo info{};
  info.size = kVideoInfoSize;
  ASSERT_EQ(media_get_info(h, kMediaVideo, &info), 0);
  IFrameMap map;
  map_iframes(h, info.frame_count, in, &map);
  if (HasFatalFailure()) return;
  const auto& [i_frames, types, md5, i_pictures] = map;
  ASSERT_GE(i_frames.size(), 4u);
  const std::string ext = name.substr(name.rfind('.'));
  for (size_t k = 0; k < i_frames.size(); ++k) {
    SCOPED_TRACE(testing::Message() << "I-frame " << i_frames[k]);
    const std::string out = dir + "/out" + ext;
    CutRequest req{kCutRequestSize, out.c_str(), i_frames[k], i_frames[k] + 8, nullptr};
    ASSERT_EQ(media_cut(h, &req), 0);
    const std::vector<std::string> got = ffmpeg_frame_md5s(out);
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.front(), md5[i_pictures[k]]) << "the cut does not start at its I picture";
  }
  EXPECT_EQ(media_close(h), 0);
}

// One frame as the handle gives it (RGB, rows top down).
std::vector<uint8_t> frame_rgb(MediaHandle* h, const VideoInfo& info, int64_t n) {
  std::vector<uint8_t> px(size_t(info.width) * info.height * 3);
  FrameRequest r{kFrameRequestSize, n, px.data(), static_cast<int32_t>(info.width * 3)};
  EXPECT_EQ(media_read(h, kMediaVideo, &r), 0) << "frame " << n;
  return px;
}

VideoInfo video_info(MediaHandle* h) {
  VideoInfo info{};
  info.size = kVideoInfoSize;
  EXPECT_EQ(media_get_info(h, kMediaVideo, &info), 0);
  return info;
}

// A cut of the frames [a, e) from an I-frame holds the input's frames a .. e - 1, as the handle
// numbers them, in that order: the cutter counts the frames that repeated fields add by the
// decoder's field order, also where that is not the parity of the input's first picture. (The
// last frame of the output is left out: re-paired to the output field order it takes a field
// from the frame after it, which the output does not have.)
TEST_P(PulldownCut, CutsHoldTheFramesAskedFor) {
  const std::string dir = temp_dir();
  const std::string name = GetParam();
  const std::string in = dir + "/" + name;
  write_file(in, read_file(fixture(name)));
  MediaHandle* h = nullptr;
  ASSERT_EQ(media_open(in.c_str(), &h), 0);
  const VideoInfo info = video_info(h);
  const int64_t count = info.frame_count;  // the records are packed: no reference to their fields
  const std::string ext = name.substr(name.rfind('.'));
  int cuts = 0;
  for (int64_t a = 0; a < count; ++a) {
    FrameTypeQuery q{kFrameTypeQuerySize, a, 0};
    ASSERT_EQ(media_get_frame_type(h, &q), 0);
    if (q.flags != 3) continue;
    for (int64_t length : {3, 6, 9}) {
      const int64_t e = std::min(a + length, count);
      SCOPED_TRACE(testing::Message() << "cut [" << a << ", " << e << ")");
      const std::string out = dir + "/out" + std::to_string(cuts++) + ext;
      CutRequest req{kCutRequestSize, out.c_str(), a, e, nullptr};
      ASSERT_EQ(media_cut(h, &req), 0);
      MediaHandle* o = nullptr;
      ASSERT_EQ(media_open(out.c_str(), &o), 0);
      const VideoInfo got = video_info(o);
      const int64_t got_count = got.frame_count;
      EXPECT_GE(got_count, e - a);
      for (int64_t j = 0; j + 1 < e - a && j < got_count; ++j)
        EXPECT_TRUE(frame_rgb(o, got, j) == frame_rgb(h, info, a + j)) << "output frame " << j << " is not frame " << a + j;
      EXPECT_EQ(media_close(o), 0);
    }
  }
  EXPECT_GE(cuts, 6);
  EXPECT_EQ(media_close(h), 0);
}

// A cut from one I-frame to the next holds the pictures ffmpeg shows from the first I picture
// up to the B pictures shown right before the next one, which are coded after it and go with
// it: the leading B pictures of the OUT I-frame, whose repeated fields the cut must count to
// place that I-frame, are not written, nor is the I-frame itself.
TEST_P(PulldownCut, ACutToTheNextIFrameEndsBeforeIt) {
  const std::string dir = temp_dir();
  const std::string name = GetParam();
  const std::string in = dir + "/" + name;
  write_file(in, read_file(fixture(name)));
  MediaHandle* h = nullptr;
  ASSERT_EQ(media_open(in.c_str(), &h), 0);
  const VideoInfo info = video_info(h);
  IFrameMap map;
  map_iframes(h, info.frame_count, in, &map);
  if (HasFatalFailure()) return;
  const auto& [i_frames, types, md5, i_pictures] = map;
  const std::string ext = name.substr(name.rfind('.'));
  for (size_t k = 0; k + 1 < i_frames.size(); ++k) {
    SCOPED_TRACE(testing::Message() << "cut [" << i_frames[k] << ", " << i_frames[k + 1] << ")");
    const std::string out = dir + "/out" + std::to_string(k) + ext;
    CutRequest req{kCutRequestSize, out.c_str(), i_frames[k], i_frames[k + 1], nullptr};
    ASSERT_EQ(media_cut(h, &req), 0);
    size_t stop = i_pictures[k + 1];
    while (stop > i_pictures[k] && types[stop - 1] == 'B') --stop;
    EXPECT_EQ(ffmpeg_frame_md5s(out), std::vector<std::string>(md5.begin() + i_pictures[k], md5.begin() + stop));
  }
  EXPECT_EQ(media_close(h), 0);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, PulldownCut,
                         ::testing::Values("video_pulldown.m2v", "ps_pulldown.mpg", "pulldown_tff.m2v",
                                           "pulldown_bff.m2v", "ps_pulldown_bff.mpg"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           std::string name = info.param;
                           return name.substr(0, name.find('.'));
                         });

}  // namespace

// Hostile files through what the editor does with a file: open it through the media handle,
// read 20 frames spread over it and cut it whole. Each must get an answer (a refusal or frames
// and a cut result), and cheaply: these inputs once took seconds to tens of seconds, by
// concealing thousands of large pictures macroblock by macroblock, so a return of that cost
// shows as this program's timeout. The streams are small versions (8 KiB, 2 KiB for the large
// pictures) of the 64 KiB ones that bench/hostile_files_bench times.
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <vector>

#include "cut/media_handle.h"
#include "platform/hooks.h"
#include "support/hostile_streams.h"
#include "support/test_support.h"

namespace {

using hostile_streams::Bytes;

constexpr size_t kFileSize = 8 * 1024;
constexpr size_t kLargePictureFileSize = 2 * 1024;
constexpr int kFramesRead = 20;

struct HostileCase {
  const char* name;
  const char* extension;
  Bytes (*make)();
};

const HostileCase kCases[] = {
    {"huge_pictures", ".m2v", [] { return hostile_streams::huge_pictures(kFileSize); }},
    {"hd_one_group_concealed", ".m2v", [] { return hostile_streams::one_long_group(1920, 1088, kLargePictureFileSize); }},
    {"sd_one_group_concealed", ".m2v", [] { return hostile_streams::one_long_group(720, 576, kFileSize); }},
    {"sd_one_group_with_b", ".m2v", [] { return hostile_streams::one_long_group(720, 576, kFileSize, true); }},
    {"sd_one_group_no_slices", ".m2v",
     [] { return hostile_streams::one_long_group(720, 576, kFileSize, false, false); }},
    {"hd_many_groups", ".m2v", [] { return hostile_streams::many_groups(1920, 1088, kLargePictureFileSize); }},
    {"changing_sizes", ".m2v", [] { return hostile_streams::changing_sizes(kLargePictureFileSize); }},
    {"ps_hd_tiny_packets", ".mpg",
     [] { return hostile_streams::program_stream(hostile_streams::one_long_group(1920, 1088, kLargePictureFileSize / 3), 4, kLargePictureFileSize); }},
    {"ps_sd_group", ".mpg",
     [] { return hostile_streams::program_stream(hostile_streams::one_long_group(720, 576, kFileSize), 512, kFileSize); }},
    {"hd_1080_one_group_with_b", ".m2v",
     [] { return hostile_streams::one_long_group(1920, 1080, kLargePictureFileSize, true); }},
    {"hd_1080_headers_only", ".m2v",
     [] { return hostile_streams::one_long_group(1920, 1080, kLargePictureFileSize, false, false); }},
    {"hd_1080_damaged_slices", ".m2v", [] { return hostile_streams::one_group_damaged(1920, 1080, kLargePictureFileSize); }},
    {"hd_1080_field_pictures", ".m2v", [] { return hostile_streams::one_group_of_fields(1920, 1080, kLargePictureFileSize); }},
    {"ps_hd_damaged_slices", ".mpg",
     [] { return hostile_streams::program_stream(hostile_streams::one_group_damaged(1920, 1080, kLargePictureFileSize), 256, kLargePictureFileSize); }},
    {"hd_1080_422_damaged_slices", ".m2v",
     [] { return hostile_streams::one_group_damaged(1920, 1080, kLargePictureFileSize, 1, {2, false, false, false}); }},
    {"hd_1080_444_damaged_slices", ".m2v",
     [] { return hostile_streams::one_group_damaged(1920, 1080, kLargePictureFileSize, 1, {3, false, false, false}); }},
    {"hd_1080_damaged_fields", ".m2v",
     [] { return hostile_streams::one_group_damaged(1920, 1080, kLargePictureFileSize, 1, {1, true, false, false}); }},
    {"hd_1080_damaged_with_b", ".m2v",
     [] { return hostile_streams::one_group_damaged(1920, 1080, kLargePictureFileSize, 1, {1, false, true, false}); }},
    {"mpeg1_hd_damaged_slices", ".m1v",
     [] { return hostile_streams::one_group_damaged(1920, 1080, kLargePictureFileSize, 1, {1, false, false, true}); }},
    {"ts_hd_damaged_slices", ".ts",
     [] { return hostile_streams::transport_stream(hostile_streams::one_group_damaged(1920, 1080, kLargePictureFileSize), 2048, kLargePictureFileSize); }},
};

class HostileFiles : public ::testing::TestWithParam<HostileCase> {};

TEST_P(HostileFiles, OpenFramesAndCutEachGiveAnAnswer) {
  const HostileCase& c = GetParam();
  const std::string dir = testing_support::temp_dir();
  const std::string in = dir + "/" + c.name + c.extension;
  const std::string out = dir + "/out_" + c.name + c.extension;
  const Bytes bytes = c.make();
  ASSERT_LE(bytes.size(), kFileSize);
  testing_support::write_file(in, bytes);
  testing_support::MessageRecorder messages;
  CancelFlag = 0;
  MediaHandle* h = nullptr;
  if (media_open(in.c_str(), &h) != 0) {
    EXPECT_EQ(h, nullptr);
    return;  // a refusal is an answer
  }
  ASSERT_NE(h, nullptr);
  VideoInfo info{};
  info.size = kVideoInfoSize;
  ASSERT_EQ(media_get_info(h, kMediaVideo, &info), 0);
  ASSERT_GT(info.width, 0);
  ASSERT_GT(info.height, 0);
  std::vector<uint8_t> pixels(size_t(3) * info.width * info.height);
  for (int i = 0; i < kFramesRead; ++i) {
    FrameRequest r{kFrameRequestSize, info.frame_count * i / kFramesRead, pixels.data(), int32_t(3 * info.width)};
    media_read(h, kMediaVideo, &r);
  }
  CutRequest cut{kCutRequestSize, out.c_str(), 0, info.frame_count, nullptr};
  const int32_t result = media_cut(h, &cut);
  // Whatever the cut's result, the input is never written.
  EXPECT_EQ(testing_support::read_file(in), bytes) << "cut result " << result;
  EXPECT_EQ(media_close(h), 0);
  CancelFlag = 0;
}

INSTANTIATE_TEST_SUITE_P(Streams, HostileFiles, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<HostileCase>& i) { return std::string(i.param.name); });

}  // namespace

// Opening and closing a decoder: accepted names, the search for the first headers, the choice
// of the frame index (time codes, index file, full pass), cancel, the frame count, rate and
// output size against ffprobe, and the picture store's kept blocks after the last close.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <memory>
#include <string>
#include <vector>

#include "decode/mpeg2_decoder.h"
#include "tests/decode/index_test_util.h"
#include "tests/support/test_support.h"

namespace ts = testing_support;

namespace {

struct DecoderDeleter {
  void operator()(Mpeg2Decoder* d) const { decoder_close(d); }
};
using DecoderPtr = std::unique_ptr<Mpeg2Decoder, DecoderDeleter>;

DecoderOptions options_with_index_flags(int32_t flags) {
  DecoderOptions o{};
  init_decoder_options(&o);
  o.index_flags = flags;
  return o;
}

bool exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

std::string copy_fixture(const std::string& name, const std::string& dir, const std::string& as) {
  const std::string to = dir + "/" + as;
  ts::write_file(to, ts::read_file(ts::fixture(name)));
  return to;
}

class DecoderOpen : public ::testing::Test {
 protected:
  void SetUp() override { CancelFlag = 0; }
  void TearDown() override { CancelFlag = 0; }
};

TEST_F(DecoderOpen, AcceptsTheListedExtensionsInAnyCase) {
  for (const char* ok : {"Clip.MPG", "clip.Vob", "clip.ts", "a/b.c/clip.mpeg", "x.m2p", "x.mp2", "x.vro", "x.m2v",
                         "x.M1V", "x.mpv", "x.ves", "x.m2t", "x.ssg", "x.bs"})
    EXPECT_TRUE(has_accepted_extension(ok)) << ok;
  for (const char* bad : {"clip.avi", "clip.mp4", "clip", "clip.mpg/inner", "clip.", "clip.mpgx", ""})
    EXPECT_FALSE(has_accepted_extension(bad)) << bad;
  // A good stream under a refused name does not open.
  const std::string dir = ts::temp_dir();
  for (const char* name : {"clip.avi", "clip.mp4", "clip"}) {
    const std::string path = copy_fixture("video_closed.m2v", dir, name);
    EXPECT_EQ(decoder_open(path.c_str()), nullptr) << name;
  }
  EXPECT_EQ(decoder_open(nullptr), nullptr);
  EXPECT_EQ(decoder_close(nullptr), 0);
}

TEST_F(DecoderOpen, FailsCleanlyOnMissingOrEmptyFiles) {
  const std::string dir = ts::temp_dir();
  EXPECT_EQ(decoder_open((dir + "/missing.mpg").c_str()), nullptr);
  ts::write_file(dir + "/empty.m2v", {});
  EXPECT_EQ(decoder_open((dir + "/empty.m2v").c_str()), nullptr);
  // A sequence header but no picture.
  std::vector<uint8_t> bytes = ts::read_file(ts::fixture("video_closed.m2v"));
  for (size_t i = 4; i + 3 < bytes.size(); ++i)
    if (bytes[i] == 0 && bytes[i + 1] == 0 && bytes[i + 2] == 1 && bytes[i + 3] == 0xB8) {
      bytes.resize(i);
      break;
    }
  ts::write_file(dir + "/header_only.m2v", bytes);
  EXPECT_EQ(decoder_open((dir + "/header_only.m2v").c_str()), nullptr);
  // A path too long for the reader's path field.
  EXPECT_EQ(decoder_open((dir + "/" + std::string(300, 'a') + ".mpg").c_str()), nullptr);
}

TEST_F(DecoderOpen, CancelRequestMakesOpenFail) {
  CancelFlag = 1;
  EXPECT_EQ(decoder_open(ts::fixture("video_closed.m2v").c_str()), nullptr);
  CancelFlag = 0;
  DecoderPtr d(decoder_open(ts::fixture("video_closed.m2v").c_str()));
  EXPECT_NE(d, nullptr);
}

// The plane blocks that the picture store keeps for the next pictures stay while any decoder
// is open; when the last one closes, no more than the idle bound is kept, and the next
// decoder takes its pictures from them.
TEST_F(DecoderOpen, ClosingTheLastDecoderTrimsTheKeptPlaneBlocks) {
  DecoderPtr first(decoder_open(ts::fixture("video_closed.m2v").c_str()));
  DecoderPtr second(decoder_open(ts::fixture("video_closed.m2v").c_str()));
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  // More frames than the frame cache holds, so that pictures are released on the way.
  for (int64_t n = 0; n < first->frame_count; ++n) ASSERT_NE(decoder_get_frame(first.get(), n), nullptr) << n;
  ASSERT_GT(picture_store_spare_bytes(), 0u);
  second.reset();
  EXPECT_GT(picture_store_spare_bytes(), 0u) << "a decoder is still open";
  first.reset();
  const size_t idle = picture_store_spare_bytes();
  EXPECT_GT(idle, 0u);
  EXPECT_LE(idle, kPictureIdleSpareBytes);
  DecoderPtr next(decoder_open(ts::fixture("video_closed.m2v").c_str()));
  ASSERT_NE(next, nullptr);
  ASSERT_NE(decoder_get_frame(next.get(), 0), nullptr);
  EXPECT_LT(picture_store_spare_bytes(), idle);
}

// Cancel pressed while the index is built: the open fails and no index file is left.
class CancelOnPump : public UiHooks {
 public:
  void PumpMessages() override {
    if (++pumps == 20) CancelFlag = 1;
  }
  int pumps = 0;
};

TEST_F(DecoderOpen, CancelDuringIndexBuildFailsWithoutIndexFile) {
  const std::string dir = ts::temp_dir();
  const std::string path = copy_fixture("video_open.m2v", dir, "clip.m2v");
  CancelOnPump hooks;
  set_ui_hooks(&hooks);
  const DecoderOptions o = options_with_index_flags(kIndexNoTimeCodes);
  Mpeg2Decoder* d = decoder_open_with_options(path.c_str(), &o);
  set_ui_hooks(nullptr);
  EXPECT_EQ(d, nullptr);
  decoder_close(d);
  EXPECT_GE(hooks.pumps, 20);
  EXPECT_FALSE(exists(dir + "/clip.gop"));
}

// Stream bytes put after `lead` bytes that hold no start code (and no transport sync).
std::string file_after_filler(const std::string& dir, const std::string& name, size_t lead,
                              const std::vector<uint8_t>& insert_at_end_of_filler = {}) {
  std::vector<uint8_t> bytes(lead, 0xFF);
  if (!insert_at_end_of_filler.empty())
    std::copy(insert_at_end_of_filler.begin(), insert_at_end_of_filler.end(),
              bytes.end() - static_cast<ptrdiff_t>(insert_at_end_of_filler.size()));
  const std::vector<uint8_t> video = ts::read_file(ts::fixture("video_closed.m2v"));
  bytes.insert(bytes.end(), video.begin(), video.end());
  const std::string path = dir + "/" + name;
  ts::write_file(path, bytes);
  return path;
}

TEST_F(DecoderOpen, FirstHeadersMustLieWithinTheSearchLimit) {
  const std::string dir = ts::temp_dir();
  const DecoderOptions o = options_with_index_flags(kIndexInMemoryOnly);
  // The sequence header starts a little before the limit: opens.
  {
    DecoderPtr d(decoder_open_with_options(file_after_filler(dir, "near.m2v", 0x800000 - 64).c_str(), &o));
    ASSERT_NE(d, nullptr);
    EXPECT_GT(d->frame_count, 60);
  }
  // A user-data start code that ends beyond the limit comes first: refused.
  {
    const std::vector<uint8_t> user_data = {0x00, 0x00, 0x01, 0xB2, 0x55, 0x55, 0x55, 0x55};
    const std::string path = file_after_filler(dir, "after_code.m2v", 0x800000 + 8, user_data);
    EXPECT_EQ(decoder_open_with_options(path.c_str(), &o), nullptr);
  }
  // No start code at all in the first 9 MiB: refused as well.
  EXPECT_EQ(decoder_open_with_options(file_after_filler(dir, "far.m2v", 9 << 20).c_str(), &o), nullptr);
}

// What ffprobe says of a file's video.
struct Probe {
  int width = 0, height = 0;
  uint32_t rate_num = 0, rate_den = 1;
  int64_t frames = 0;
};

Probe probe(const std::string& path) {
  std::string out;
  ts::run("ffprobe -v error -select_streams v:0 -count_frames -show_entries "
          "stream=width,height,r_frame_rate,nb_read_frames -of default=nw=1 " + ts::sh_quote(path),
          &out);
  Probe p;
  size_t at = 0;
  while (at < out.size()) {
    size_t end = out.find('\n', at);
    if (end == std::string::npos) end = out.size();
    const std::string line = out.substr(at, end - at);
    at = end + 1;
    const size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = line.substr(0, eq), value = line.substr(eq + 1);
    if (key == "width") p.width = std::stoi(value);
    if (key == "height") p.height = std::stoi(value);
    if (key == "nb_read_frames") p.frames = std::stoll(value);
    if (key == "r_frame_rate") {
      p.rate_num = static_cast<uint32_t>(std::stoul(value));
      p.rate_den = static_cast<uint32_t>(std::stoul(value.substr(value.find('/') + 1)));
    }
  }
  return p;
}

struct OpenCase {
  const char* fixture;
  bool bottom_field_first;
};

class DecoderOpenFixture : public ::testing::TestWithParam<OpenCase> {
 protected:
  void SetUp() override { CancelFlag = 0; }
};

// Frame count, rate and output size of every kind of input, through each way of indexing.
TEST_P(DecoderOpenFixture, CountRateAndSizeMatchFfprobe) {
  const OpenCase c = GetParam();
  const std::string path = ts::fixture(c.fixture);
  const Probe p = probe(path);
  ASSERT_GT(p.frames, 0);
  // Every frame ffmpeg decodes is counted, with or without a sequence end code, and in either
  // field order (the last frame of a re-paired stream shows its own two fields).
  const index_test::ExpectedIndex expected = index_test::expected_index(path);
  ASSERT_TRUE(expected.ok);
  EXPECT_EQ(expected.total, p.frames);
  const int64_t want = expected.total;
  for (int32_t flags : {0, kIndexNoTimeCodes | kIndexInMemoryOnly}) {
    const DecoderOptions o = options_with_index_flags(flags | kIndexInMemoryOnly);
    DecoderPtr d(decoder_open_with_options(path.c_str(), &o));
    ASSERT_NE(d, nullptr) << "flags " << flags;
    EXPECT_EQ(d->frame_count, want) << "flags " << flags;
    EXPECT_EQ(d->frame_rate_numerator, p.rate_num);
    EXPECT_EQ(d->frame_rate_denominator, p.rate_den);
    EXPECT_EQ(d->output_width, p.width);
    EXPECT_EQ(d->output_height, p.height);
    const bool interlaced_mpeg2 = d->sequence.has_sequence_extension && d->sequence.progressive_sequence == 0;
    EXPECT_EQ(d->options.field_order, interlaced_mpeg2 ? 1 : 0);
    EXPECT_EQ(d->field_order, interlaced_mpeg2 ? 1 : d->first_top_field_first);
    // The routine slots are installed.
    EXPECT_NE(d->work->scale_matrices, nullptr);
    EXPECT_NE(d->work->idct, nullptr);
    EXPECT_NE(d->work->store_block, nullptr);
    EXPECT_NE(d->work->prediction.component_prediction, nullptr);
    EXPECT_NE(d->convert, nullptr);
    EXPECT_NE(d->upsample[0], nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(d->work) % 16, 0u);
    EXPECT_EQ(d->next_frame.frame_number, -2);
    EXPECT_EQ(d->references.forward, nullptr);
  }
}

INSTANTIATE_TEST_SUITE_P(Fixtures, DecoderOpenFixture,
                         ::testing::Values(OpenCase{"video_open.m2v", false}, OpenCase{"video_closed.m2v", false},
                                           OpenCase{"video.m1v", false}, OpenCase{"video_tff.m2v", false},
                                           OpenCase{"video_ntsc_df.m2v", false}, OpenCase{"video_film.m2v", false},
                                           OpenCase{"ps_closed.mpg", false}, OpenCase{"ps_bff.mpg", true},
                                           OpenCase{"ps_422.mpg", false}, OpenCase{"ps_dvd.vob", false},
                                           OpenCase{"ts_188.ts", false},
                                           OpenCase{"video_open_first.m2v", false}),
                         [](const ::testing::TestParamInfo<OpenCase>& info) {
                           std::string n = info.param.fixture;
                           for (char& ch : n)
                             if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           return n;
                         });

// Packet headers in MPEG-1 syntax raise the cancel request as the source opens.
TEST_F(DecoderOpen, Mpeg1SystemStreamIsRefused) {
  EXPECT_EQ(decoder_open(ts::fixture("mpeg1_system.mpg").c_str()), nullptr);
}

TEST_F(DecoderOpen, ConsistentTimeCodesNeedNoIndexFile) {
  const std::string dir = ts::temp_dir();
  const std::string path = copy_fixture("video_closed.m2v", dir, "clip.m2v");
  DecoderPtr d(decoder_open(path.c_str()));
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->index_lookup, tc_index_lookup);
  EXPECT_FALSE(exists(dir + "/clip.gop"));
}

TEST_F(DecoderOpen, IndexFileIsWrittenReusedAndRebuiltForAnotherInputSize) {
  const std::string dir = ts::temp_dir();
  // An open first GOP with leading B pictures: the time codes do not serve.
  const std::string path = copy_fixture("video_open_first.m2v", dir, "Clip.M2V");
  const std::string gop = dir + "/Clip.gop";
  int64_t count = 0;
  {
    DecoderPtr d(decoder_open(path.c_str()));
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->index_lookup, gop_index_lookup);
    count = d->frame_count;
  }
  ASSERT_TRUE(exists(gop));
  const std::vector<uint8_t> saved = ts::read_file(gop);
  // Reused: the pass is not made again (no progress shown).
  struct CountShow : UiHooks {
    void ShowIndexProgress() override { ++shows; }
    int shows = 0;
  } hooks;
  set_ui_hooks(&hooks);
  {
    DecoderPtr d(decoder_open(path.c_str()));
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->frame_count, count);
  }
  EXPECT_EQ(hooks.shows, 0);
  // Made for another input size: built again and rewritten.
  std::vector<uint8_t> other = saved;
  other[32] ^= 0x01;
  ts::write_file(gop, other);
  {
    DecoderPtr d(decoder_open(path.c_str()));
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->frame_count, count);
  }
  set_ui_hooks(nullptr);
  EXPECT_EQ(hooks.shows, 1);
  EXPECT_EQ(ts::read_file(gop), saved);
  // A damaged index file is refused and rebuilt as well.
  ts::write_file(gop, std::vector<uint8_t>(saved.begin(), saved.begin() + 70));
  {
    DecoderPtr d(decoder_open(path.c_str()));
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->frame_count, count);
  }
  EXPECT_EQ(ts::read_file(gop), saved);
  // A stored sequence record with a picture size of 0 is refused: built again.
  {
    std::vector<uint8_t> zero = saved;
    const uint32_t entries = uint32_t(zero[48]) | uint32_t(zero[49]) << 8 | uint32_t(zero[50]) << 16 |
                             uint32_t(zero[51]) << 24;
    const size_t record = 56 + 28 * size_t(entries);
    ASSERT_LT(record + 4, zero.size());
    std::fill(zero.begin() + static_cast<ptrdiff_t>(record), zero.begin() + static_cast<ptrdiff_t>(record + 4), 0);
    ts::write_file(gop, zero);
    DecoderPtr d(decoder_open(path.c_str()));
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->frame_count, count);
    EXPECT_EQ(ts::read_file(gop), saved);
  }
  // Index in memory only: nothing read or written.
  ::remove(gop.c_str());
  const DecoderOptions o = options_with_index_flags(kIndexInMemoryOnly);
  {
    DecoderPtr d(decoder_open_with_options(path.c_str(), &o));
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->frame_count, count);
  }
  EXPECT_FALSE(exists(gop));
}

TEST_F(DecoderOpen, InputFileIsNeverWritten) {
  const std::string dir = ts::temp_dir();
  const std::string path = copy_fixture("ps_open.mpg", dir, "clip.mpg");
  const std::string before = ts::md5_file(path);
  DecoderPtr d(decoder_open(path.c_str()));
  ASSERT_NE(d, nullptr);
  d.reset();
  EXPECT_EQ(ts::md5_file(path), before);
}

// A sequence header without a frame rate: the decoder still reports a rate callers can divide
// by (25/1) and indexes by one pass.
TEST_F(DecoderOpen, MissingFrameRateGivesTheEditorRate) {
  const std::string dir = ts::temp_dir();
  std::vector<uint8_t> bytes = ts::read_file(ts::fixture("video_closed.m2v"));
  for (size_t i = 0; i + 7 < bytes.size(); ++i)
    if (bytes[i] == 0 && bytes[i + 1] == 0 && bytes[i + 2] == 1 && bytes[i + 3] == 0xB3) bytes[i + 7] &= 0xF0;
  const std::string path = dir + "/norate.m2v";
  ts::write_file(path, bytes);
  DecoderPtr d(decoder_open(path.c_str()));
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->frame_rate_numerator, 25u);
  EXPECT_EQ(d->frame_rate_denominator, 1u);
  EXPECT_EQ(d->index_lookup, gop_index_lookup);
  EXPECT_EQ(d->frame_count, 75);  // every frame, without a sequence end code too
}

// Picture sizes the picture store refuses are refused at open.
TEST_F(DecoderOpen, OversizedPicturesAreRefused) {
  const std::string dir = ts::temp_dir();
  // The size extension bits of an MPEG-2 sequence set: about 12640 x 12576.
  std::vector<uint8_t> m2 = ts::read_file(ts::fixture("video_closed.m2v"));
  for (size_t i = 0; i + 9 < m2.size(); ++i) {
    // Sequence extension: horizontal and vertical size extension bits (2 each) set.
    if (m2[i] == 0 && m2[i + 1] == 0 && m2[i + 2] == 1 && m2[i + 3] == 0xB5 && (m2[i + 4] >> 4) == 1) {
      m2[i + 5] |= 0x01;  // horizontal_size_extension high bit
      m2[i + 6] |= 0xE0;  // horizontal low bit, vertical both bits
    }
  }
  const std::string path = dir + "/huge.m2v";
  ts::write_file(path, m2);
  EXPECT_EQ(decoder_open(path.c_str()), nullptr);
}

}  // namespace

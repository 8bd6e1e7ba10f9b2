// The GOP index and the time-code index of the test streams against the frame list ffprobe
// decodes: where each group of pictures starts in display order, its frame count, the total,
// and the position decoding starts from.
#include <gtest/gtest.h>

#include <string>

#include "decode/mpeg2_decoder.h"
#include "tests/decode/index_test_util.h"
#include "tests/support/test_support.h"

namespace ts = testing_support;
using namespace index_test;

namespace {


// Every fixture that opens as video, with whether its time codes should serve as its index.
struct FixtureCase {
  const char* name;
  bool time_codes_usable;
};

class GopIndexFixture : public ::testing::TestWithParam<FixtureCase> {
 protected:
  void SetUp() override { CancelFlag = 0; }
  void TearDown() override { CancelFlag = 0; }
};

// The code at a reader position: a GOP header, or the picture itself when the GOP has none.
uint32_t code_at(DecoderReader* d, int64_t position) {
  reader_seek(d, position, 0);
  return show_bits(d, 32);
}

TEST_P(GopIndexFixture, MatchesTheDecodedFrameList) {
  const std::string path = ts::fixture(GetParam().name);
  const ExpectedIndex expected = expected_index(path);
  ASSERT_TRUE(expected.ok);
  auto in = open_index_input(path);
  ASSERT_TRUE(in->open);

  GopIndexPtr index(gop_index_build(in->d(), &in->progressive, in->first_tff));
  ASSERT_TRUE(index);
  EXPECT_EQ(index->input_size, in->d()->input_size);
  EXPECT_EQ(index->total_frames, expected.total);
  ASSERT_EQ(index->entry_count, static_cast<int32_t>(expected.entries.size()));
  const bool elementary = ts::fixture(GetParam().name) == elementary_stream_of(path);
  for (int32_t k = 0; k < index->entry_count; ++k) {
    const GopEntry& e = index->entries[k];
    SCOPED_TRACE("entry " + std::to_string(k) + " " + describe(e));
    EXPECT_EQ(e.first_frame, expected.entries[k].first_frame);
    EXPECT_EQ(e.frame_count, expected.entries[k].frame_count);
    ASSERT_NE(e.sequence, nullptr);
    EXPECT_GE(e.sequence, index->records);
    EXPECT_LT(e.sequence, index->records + index->record_count);
    const uint32_t code = code_at(in->d(), e.offset);
    EXPECT_TRUE(code == kGopStartCode || code == kPictureStartCode) << std::hex << code;
    if (elementary) {
      EXPECT_GE(e.offset, expected.entries[k].es_start);
      EXPECT_LT(e.offset, expected.entries[k].es_next);
    }
  }
}

TEST_P(GopIndexFixture, TimeCodeIndexAgreesWhereItServes) {
  const std::string path = ts::fixture(GetParam().name);
  const ExpectedIndex expected = expected_index(path);
  ASSERT_TRUE(expected.ok);
  auto in = open_index_input(path);
  ASSERT_TRUE(in->open);
  TcIndexPtr tc(tc_index_new(in->d(), &in->seq, &in->progressive, in->first_tff));
  ASSERT_TRUE(tc);
  GopEntry first{};
  reader_seek(in->d(), 0, 0);
  const int64_t first_count = read_gop_frames(tc.get(), &first);
  const int64_t total = first_count != 0 ? tc_index_total_frames(tc.get()) : -1;
  EXPECT_EQ(total > 0, GetParam().time_codes_usable) << "total " << total;
  if (total <= 0) return;

  EXPECT_EQ(total, expected.total);
  const bool elementary = ts::fixture(GetParam().name) == elementary_stream_of(path);
  for (size_t k = 0; k < expected.entries.size(); ++k) {
    const ExpectedEntry& x = expected.entries[k];
    // The first, the last and one inside frame of every group.
    for (int64_t n : {x.first_frame, x.first_frame + x.frame_count / 2,
                      x.first_frame + x.frame_count - 1}) {
      GopEntry e{};
      tc_index_lookup(&e, tc.get(), n);
      SCOPED_TRACE("frame " + std::to_string(n) + " " + describe(e));
      EXPECT_EQ(e.first_frame, x.first_frame);
      EXPECT_EQ(e.frame_count, x.frame_count);
      EXPECT_EQ(e.sequence, nullptr);
      // Decoding starts at the sequence header directly before the GOP header, if any.
      const uint32_t code = code_at(in->d(), e.offset);
      EXPECT_TRUE(code == kGopStartCode || code == kSequenceHeaderCode) << std::hex << code;
      if (elementary && k > 0) {
        EXPECT_EQ(e.offset, x.es_start);
      }
    }
  }
  for (int64_t n : {int64_t{-1}, total, total + 100}) {
    GopEntry e{1, 1, 1, nullptr};
    tc_index_lookup(&e, tc.get(), n);
    EXPECT_EQ(e.frame_count, 0) << n;
    EXPECT_EQ(e.offset, 0) << n;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Streams, GopIndexFixture,
    // Time codes serve only when all eight sampled GOPs run in order within the total: in
    // video_film the last GOP header lies before 7/8 of the file (the last sample finds none
    // and reads as frame 0). The drop-frame streams, which end in a GOP of one I picture, serve
    // now that a stream without a sequence end code keeps its last frames.
    ::testing::Values(FixtureCase{"video_closed.m2v", true}, FixtureCase{"video_film.m2v", false},
                      FixtureCase{"video_ntsc_df.m2v", true}, FixtureCase{"ps_timecode.mpg", true},
                      FixtureCase{"ps_ntsc_df.mpg", true}, FixtureCase{"video_open.m2v", true},
                      FixtureCase{"video_open_first.m2v", false},
                      FixtureCase{"video_closed_lead.m2v", false},
                      FixtureCase{"video_long_gop.m2v", false}, FixtureCase{"video_tff.m2v", true},
                      FixtureCase{"video.m1v", true}, FixtureCase{"ps_closed.mpg", true},
                      FixtureCase{"ps_open.mpg", true}, FixtureCase{"ps_bff.mpg", true},
                      FixtureCase{"ps_dvd.vob", true}, FixtureCase{"ps_422.mpg", true},
                      FixtureCase{"ts_188.ts", true}, FixtureCase{"ts_192.m2ts", true}),
    [](const ::testing::TestParamInfo<FixtureCase>& info) {
      std::string s = info.param.name;
      for (char& c : s)
        if (c == '.') c = '_';
      return s;
    });

}  // namespace

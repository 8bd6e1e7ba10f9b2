// Inputs the fuzz targets found, kept as regression cases once mended: each goes through what
// its target did, and must give an answer without a sanitizer report.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "decode/mpeg2_decoder.h"
#include "tests/decode/index_test_util.h"
#include "support/test_support.h"

namespace {

using Bytes = std::vector<uint8_t>;

struct IndexCase {
  const char* name;
  Bytes stream;
};

// frame_index_fuzz: both frame indexes of a video stream, looked up at the edge frame numbers.
const IndexCase kIndexCases[] = {
    // A GOP whose time code places it at a negative frame: the time-code search's guess of
    // where frame INT64_MAX lies overflowed in the frame difference.
    {"negative_first_frame_huge_lookup",
     {0x00, 0x00, 0x01, 0xb8, 0x44, 0x00, 0x00, 0x01, 0xb3, 0x04, 0x00, 0x00, 0x01, 0x00, 0x00, 0x4f, 0x00,
      0x6d, 0x6d, 0x00, 0x00, 0x01, 0xb8, 0x00, 0x08, 0x01, 0x80, 0x00, 0x00, 0x01, 0x00, 0x00, 0x4f}},
};

class IndexFuzzRegression : public ::testing::TestWithParam<IndexCase> {};

TEST_P(IndexFuzzRegression, LookupsAtEdgeFramesAnswer) {
  const IndexCase& c = GetParam();
  const std::string path = testing_support::temp_dir() + "/" + c.name + ".m2v";
  testing_support::write_file(path, c.stream);
  auto in = index_test::open_index_input(path);
  ASSERT_TRUE(in->open);
  index_test::TcIndexPtr tc(tc_index_new(in->d(), &in->seq, &in->progressive, 0));
  index_test::GopIndexPtr gi(gop_index_build(in->d(), &in->progressive, 0));
  const int64_t tc_total = tc ? tc_index_total_frames(tc.get()) : 0;
  const int64_t gi_total = gi ? gi->total_frames : 0;
  for (int64_t total : {tc_total, gi_total})
    for (int64_t n : {int64_t{-1}, int64_t{0}, int64_t{1}, total / 3, total / 2, total - 1, total, INT64_MAX,
                      INT64_MIN}) {
      GopEntry e{};
      if (tc) tc_index_lookup(&e, tc.get(), n);
      if (gi) gop_index_lookup(&e, gi.get(), n);
    }
}

INSTANTIATE_TEST_SUITE_P(Findings, IndexFuzzRegression, ::testing::ValuesIn(kIndexCases),
                         [](const ::testing::TestParamInfo<IndexCase>& i) { return std::string(i.param.name); });

}  // namespace

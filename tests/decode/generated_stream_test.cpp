// Streams written by the syntax generator, decoded through frame access and compared with
// ffmpeg sample for sample: every picture structure and field order, every motion type, field
// selects (the second field from the first), half-sample vectors up to the picture edges,
// skipped macroblocks, every B direction and chroma format. The blocks carry DC values only,
// so the pictures follow from the prediction rules alone and any difference is a fault.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <ostream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "decode/mpeg2_decoder.h"
#include "tests/decode/syntax_gen.h"
#include "tests/support/test_support.h"

namespace ts = testing_support;
using syntax_gen::Coverage;
using syntax_gen::StreamConfig;
using syntax_gen::Structure;

namespace syntax_gen {
// Test names and failures name the configuration.
void PrintTo(const StreamConfig& c, std::ostream* os) { *os << c.name; }
}  // namespace syntax_gen

namespace {

constexpr unsigned kFrameField = syntax_gen::kFrameMotion | syntax_gen::kFieldMotion;
constexpr unsigned kFieldTypes = syntax_gen::kFieldMotion | syntax_gen::kMotion16x8;
constexpr unsigned kNoDualPrime = syntax_gen::kFrameMotion | kFieldTypes;
constexpr unsigned kAll = syntax_gen::kAllMotion;

// name, seed, width, height, chroma, progressive, structure, top first, groups, motion types,
// second field P, skip %, intra %, slice split %.
const StreamConfig kConfigs[] = {
    {"progressive_420", 1, 64, 48, 1, true, Structure::kFrame, true, "IBBPBBP|IBBP", syntax_gen::kFrameMotion, false, 25, 8, 30},
    {"frame_420_top_first", 2, 64, 64, 1, false, Structure::kFrame, true, "IBBPBBP|IBP", kFrameField, false, 25, 8, 30},
    {"frame_420_bottom_first", 3, 80, 64, 1, false, Structure::kFrame, false, "IBBPBBP|IBP", kFrameField, false, 25, 8, 30},
    {"field_420_top_first", 4, 64, 64, 1, false, Structure::kField, true, "IBBPBBP|IBP", kFieldTypes, true, 25, 8, 30},
    {"field_420_bottom_first", 5, 80, 64, 1, false, Structure::kField, false, "IBBPBBP|IBP", kFieldTypes, true, 25, 8, 30},
    {"field_16x8_only", 6, 80, 96, 1, false, Structure::kField, true, "IPBBP", syntax_gen::kMotion16x8, false, 25, 5, 0},
    {"dual_prime_frame_top_first", 7, 64, 64, 1, false, Structure::kFrame, true, "IPPPP", kAll, false, 20, 5, 20},
    {"dual_prime_frame_bottom_first", 8, 64, 64, 1, false, Structure::kFrame, false, "IPPPP", kAll, false, 20, 5, 20},
    {"dual_prime_field_top_first", 9, 64, 64, 1, false, Structure::kField, true, "IPPPP|IPPP", kAll, true, 20, 5, 20},
    {"dual_prime_field_bottom_first", 10, 64, 64, 1, false, Structure::kField, false, "IPPPP|IPPP", kAll, true, 20, 5, 20},
    {"mixed_420", 11, 64, 64, 1, false, Structure::kMixed, true, "IBBPBBPBBP|IBP", kNoDualPrime, true, 25, 8, 30},
    {"mixed_420_bottom_first", 12, 64, 64, 1, false, Structure::kMixed, false, "IBBPBBPBBP|IBP", kNoDualPrime, true, 25, 8, 30},
    {"field_422_top_first", 13, 64, 64, 2, false, Structure::kField, true, "IBBPBPBP|IBBP", kFieldTypes, true, 25, 8, 30},
    {"frame_422_bottom_first", 14, 64, 64, 2, false, Structure::kFrame, false, "IBBPBP", kFrameField, false, 25, 8, 30},
    {"dual_prime_422", 15, 64, 64, 2, false, Structure::kMixed, true, "IPPPPP|IPPP", kAll, true, 20, 5, 20},
    {"field_444_bottom_first", 16, 64, 64, 3, false, Structure::kField, false, "IBBPBPBP|IBBP", kFieldTypes, true, 25, 8, 30},
    {"frame_444_top_first", 17, 80, 64, 3, false, Structure::kMixed, true, "IBBPBP", kNoDualPrime, true, 25, 8, 30},
    {"progressive_444", 18, 80, 48, 3, true, Structure::kFrame, true, "IBPBP", syntax_gen::kFrameMotion, false, 35, 8, 30},
    {"progressive_422", 19, 80, 48, 2, true, Structure::kFrame, true, "IBPBP", syntax_gen::kFrameMotion, false, 35, 8, 30},
    // Wide pictures with long runs of skipped macroblocks: address increments above 33.
    {"long_skips_progressive", 20, 592, 32, 1, true, Structure::kFrame, true, "IBBPBP", syntax_gen::kFrameMotion, false, 97, 2, 0},
    {"long_skips_field", 21, 592, 64, 1, false, Structure::kField, false, "IBPBP", kFieldTypes, false, 97, 2, 0},
    // Displayed sizes short of whole macroblocks: the coded pictures are larger and vectors
    // reach into the part that is not shown.
    {"cropped_progressive", 22, 70, 40, 1, true, Structure::kFrame, true, "IBBPBP", syntax_gen::kFrameMotion, false, 25, 8, 30},
    {"cropped_field_422", 23, 72, 54, 2, false, Structure::kMixed, false, "IBBPBP|IBP", kNoDualPrime, true, 25, 8, 30},
};

// The planes of a decoded frame, the chroma from the part of the chroma planes that holds it.
std::vector<uint8_t> planes_of(const PictureBuffer* p, int width, int height, int chroma_format) {
  const int cw = chroma_format == 3 ? width : (width + 1) / 2, ch = chroma_format == 1 ? (height + 1) / 2 : height;
  std::vector<uint8_t> f;
  for (int comp = 0; comp < 3; ++comp) {
    const uint8_t* plane = comp == 0 ? p->y : comp == 1 ? p->cb : p->cr;
    const int pw = comp ? cw : width, ph = comp ? ch : height;
    for (int y = 0; y < ph; ++y) f.insert(f.end(), plane + y * p->width, plane + y * p->width + pw);
  }
  return f;
}

// Where two frames first differ, as plane, sample and macroblock, and how many samples differ.
std::string first_difference(const std::vector<uint8_t>& ours, const uint8_t* ref, int width, int height,
                             int chroma_format) {
  const int cw = chroma_format == 3 ? width : (width + 1) / 2, ch = chroma_format == 1 ? (height + 1) / 2 : height;
  const size_t sizes[3] = {size_t(width) * height, size_t(cw) * ch, size_t(cw) * ch};
  size_t at = 0, differing = 0;
  std::ostringstream first;
  for (int comp = 0; comp < 3; ++comp) {
    const int pw = comp ? cw : width;
    const int mb_w = comp == 0 || chroma_format == 3 ? 16 : 8, mb_h = comp == 0 || chroma_format != 1 ? 16 : 8;
    for (size_t i = 0; i < sizes[comp]; ++i, ++at) {
      if (ours[at] == ref[at]) continue;
      if (differing++ == 0) {
        const int x = int(i % size_t(pw)), y = int(i / size_t(pw));
        first << "plane " << comp << " (" << x << "," << y << ") macroblock (" << x / mb_w << "," << y / mb_h
              << ") ours " << int(ours[at]) << " ffmpeg " << int(ref[at]);
      }
    }
  }
  if (differing == 0) return {};
  return first.str() + ", " + std::to_string(differing) + " samples differ";
}

// What each configuration must have written for its table row to mean what it says.
void expect_coverage(const StreamConfig& c, const Coverage& v) {
  const std::string gops = c.gops;
  const bool with_p = gops.find('P') != std::string::npos, with_b = gops.find('B') != std::string::npos;
  const bool fields = c.structure != Structure::kFrame, frames = c.structure != Structure::kField;
  if (frames) { EXPECT_GT(v.frame_pictures, 0); }
  if (fields) { EXPECT_GT(v.field_pictures, 0); }
  if (fields && !c.top_field_first) { EXPECT_GT(v.bottom_first_pairs, 0); }
  EXPECT_GT(v.intra, 0);
  EXPECT_GT(v.extended_slice_headers, 0);
  if (c.skip_percent < 90) { EXPECT_GT(v.concealment_vectors, 0); }
  if (c.skip_percent > 0 && with_p) { EXPECT_GT(v.skipped_p, 0); }
  if (c.skip_percent > 0 && with_b) { EXPECT_GT(v.skipped_b, 0); }
  if (with_b) {
    EXPECT_GT(v.forward_only, 0);
    EXPECT_GT(v.backward_only, 0);
    EXPECT_GT(v.interpolated, 0);
  }
  if (with_p) {
    if (c.skip_percent < 90) { EXPECT_GT(v.no_motion_p, 0); }
    EXPECT_GT(v.coded_blocks, 0);
    for (int64_t n : {v.half_x, v.half_y, v.up, v.down, v.left, v.right, v.at_edge}) { EXPECT_GT(n, 0); }
  }
  if (frames && (c.motion_types & syntax_gen::kFrameMotion)) { EXPECT_GT(v.by_motion[2], 0); }
  if (!c.progressive && (c.motion_types & syntax_gen::kFieldMotion)) { EXPECT_GT(v.by_motion[1], 0); }
  if (fields && (c.motion_types & syntax_gen::kMotion16x8)) { EXPECT_GT(v.by_motion[4], 0); }
  if (c.motion_types & syntax_gen::kDualPrime) { EXPECT_GT(v.by_motion[3], 0); }
  if (fields && with_p && c.structure == Structure::kField) { EXPECT_GT(v.from_own_first_field, 0); }
  if (c.width > 33 * 16 && c.skip_percent > 50) { EXPECT_GT(v.escapes, 0); }
}

struct DecoderDeleter {
  void operator()(Mpeg2Decoder* d) const { decoder_close(d); }
};

class GeneratedStreams : public ::testing::TestWithParam<StreamConfig> {};

TEST_P(GeneratedStreams, DecodeAsFfmpegDoes) {
  const StreamConfig& c = GetParam();
  const syntax_gen::GeneratedStream g = syntax_gen::generate_stream(c);
  {
    SCOPED_TRACE("coverage");
    expect_coverage(c, g.coverage);
  }
  // TARVO_GENERATED_DIR keeps the streams for a look with other tools.
  const char* keep = std::getenv("TARVO_GENERATED_DIR");
  const std::string dir = keep && *keep ? std::string(keep) : ts::temp_dir();
  const std::string path = dir + "/" + c.name + ".m2v";
  ts::write_file(path, g.bytes);

  const char* pix_fmt = c.chroma_format == 1 ? "yuv420p" : c.chroma_format == 2 ? "yuv422p" : "yuv444p";
  const std::string raw = dir + "/" + c.name + ".yuv";
  std::string messages;
  ASSERT_EQ(ts::run("ffmpeg -nostdin -v error -y -threads 1 -i " + ts::sh_quote(path) +
                        " -fps_mode passthrough -f rawvideo -pix_fmt " + pix_fmt + " " + ts::sh_quote(raw),
                    &messages, true),
            0);
  // A stream that ffmpeg complains about is a fault of the generator.
  EXPECT_EQ(messages, "");
  const std::vector<uint8_t> ref = ts::read_file(raw);
  const int cw = c.chroma_format == 3 ? c.width : (c.width + 1) / 2;
  const int ch = c.chroma_format == 1 ? (c.height + 1) / 2 : c.height;
  const size_t frame_size = size_t(c.width) * c.height + 2 * size_t(cw) * ch;
  ASSERT_EQ(ref.size(), frame_size * size_t(g.frames));

  // Every inverse DCT turns a DC-only block into one integer the same way.
  std::unique_ptr<Mpeg2Decoder, DecoderDeleter> d;
  for (int32_t idct : {0, 1, 2}) {
    SCOPED_TRACE("inverse DCT " + std::to_string(idct));
    DecoderOptions o{};
    init_decoder_options(&o);
    o.index_flags = kIndexInMemoryOnly;
    o.aspect_scaling = 0;  // the coded planes as they are
    o.field_order = 0;     // the stream's own field order
    o.idct = idct;
    d.reset(decoder_open_with_options(path.c_str(), &o));
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->frame_count, g.frames);
    for (int32_t n = 0; n < g.frames; ++n) {
      const FrameCacheEntry* e = decoder_get_frame(d.get(), n);
      ASSERT_NE(e, nullptr) << "frame " << n;
      const std::string diff = first_difference(planes_of(e->picture, c.width, c.height, c.chroma_format),
                                                ref.data() + size_t(n) * frame_size, c.width, c.height,
                                                c.chroma_format);
      // A wrong prediction spreads to every later picture; the first one is the one to read.
      ASSERT_EQ(diff, "") << "frame " << n << " (type " << e->frame.picture_coding_type << ")";
    }
  }
  // In any order: every group decodes from its own start.
  std::vector<int32_t> order(static_cast<size_t>(g.frames));
  for (int32_t n = 0; n < g.frames; ++n) order[size_t(n)] = n;
  std::mt19937 rng(c.seed);
  std::shuffle(order.begin(), order.end(), rng);
  for (int32_t n : order) {
    const FrameCacheEntry* e = decoder_get_frame(d.get(), n);
    ASSERT_NE(e, nullptr) << "frame " << n << " out of order";
    EXPECT_EQ(first_difference(planes_of(e->picture, c.width, c.height, c.chroma_format),
                               ref.data() + size_t(n) * frame_size, c.width, c.height, c.chroma_format),
              "")
        << "frame " << n << " out of order";
  }
}

INSTANTIATE_TEST_SUITE_P(Configurations, GeneratedStreams, ::testing::ValuesIn(kConfigs),
                         [](const ::testing::TestParamInfo<StreamConfig>& info) { return std::string(info.param.name); });

// The same seed writes the same stream; another seed another one.
TEST(SyntaxGenerator, IsDeterministicPerSeed) {
  StreamConfig c = kConfigs[3];
  const auto a = syntax_gen::generate_stream(c), b = syntax_gen::generate_stream(c);
  EXPECT_EQ(a.bytes, b.bytes);
  c.seed += 1;
  EXPECT_NE(syntax_gen::generate_stream(c).bytes, a.bytes);
}

}  // namespace

// Slice headers bit by bit, and where the block store puts each block of a macroblock (and
// that it gives the results of its plain form).
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>

#include "decode/mpeg2_decoder.h"
#include "tests/decode/bit_source.h"

namespace {

using decode_test::bits_consumed;
using decode_test::reader_over_bits;

struct HeaderCase {
  const char* name;
  int32_t vertical_size;
  int32_t scalable_mode;
  const char* bits;  // after the start code 00 00 01 05
  int32_t position, breakpoint, qsc, intra_slice, id_enable, id;
  int64_t consumed;  // bits after the start code
};

const HeaderCase kHeaders[] = {
    {"plain", 576, -1, "10110 0 0000000", 5, 0, 22, 0, 0, 0, 6},
    {"height_2800_no_extension", 2800, -1, "10110 0", 5, 0, 22, 0, 0, 0, 6},
    {"height_2816_extension", 2816, -1, "011 10110 0", 5 + 3 * 128, 0, 22, 0, 0, 0, 9},
    {"mpeg1_no_extension", 0, -1, "00001 0", 5, 0, 1, 0, 0, 0, 6},
    {"data_partitioning_breakpoint", 576, 0, "1010101 00011 0", 5, 85, 3, 0, 0, 0, 13},
    {"spatial_no_breakpoint", 576, 1, "00011 0", 5, 0, 3, 0, 0, 0, 6},
    {"intra_slice_with_extra_information", 576, -1, "00100 1 1 1 101010 1 11111111 1 00000000 0", 5, 0, 4, 1, 1,
     42, 5 + 1 + 8 + 9 + 9 + 1},
};

class SliceHeaders : public ::testing::TestWithParam<HeaderCase> {};

TEST_P(SliceHeaders, ReadAsWritten) {
  const HeaderCase& c = GetParam();
  auto m = reader_over_bits(std::string("00000000 00000000 00000001 00000101 ") + c.bits +
                            " 00000000 00000000 00000001 10110011");
  SliceContext ctx{c.vertical_size, c.scalable_mode};
  SliceHeader h{};
  ASSERT_EQ(parse_slice_header(m->get(), &h, &ctx), 1);
  EXPECT_EQ(h.slice_vertical_position, c.position);
  EXPECT_EQ(h.priority_breakpoint, c.breakpoint);
  EXPECT_EQ(h.quantiser_scale_code, c.qsc);
  EXPECT_EQ(h.intra_slice, c.intra_slice);
  EXPECT_EQ(h.slice_picture_id_enable, c.id_enable);
  EXPECT_EQ(h.slice_picture_id, c.id);
  EXPECT_EQ(bits_consumed(*m), 32 + c.consumed);
}

INSTANTIATE_TEST_SUITE_P(Cases, SliceHeaders, ::testing::ValuesIn(kHeaders),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SliceHeaders, OtherStartCodesAreNotConsumed) {
  for (const char* code : {"00000000", "10110000", "10110011", "10110111"}) {
    auto m = reader_over_bits(std::string("00000000 00000000 00000001 ") + code + " 11111111");
    SliceContext ctx{576, -1};
    SliceHeader h{};
    EXPECT_EQ(parse_slice_header(m->get(), &h, &ctx), 0) << code;
    EXPECT_EQ(bits_consumed(*m), 0) << code;
  }
}

// Block i filled with the value i + 1 (intra): where each lands, by picture structure,
// dct_type and chroma format.
struct StoreCase {
  int32_t picture_structure, dct_type, chroma_format, block;
  int32_t plane, column, first_row, row_step;  // plane 0 Y, 1 Cb, 2 Cr; bx 16, by 32
};

const StoreCase kStores[] = {
    {3, 0, 1, 0, 0, 16, 32, 1},  {3, 0, 1, 3, 0, 24, 40, 1},  {3, 1, 1, 2, 0, 16, 33, 2},
    {3, 1, 1, 1, 0, 24, 32, 2},  {3, 1, 1, 4, 1, 8, 16, 1},   {3, 1, 1, 5, 2, 8, 16, 1},
    {3, 0, 2, 6, 1, 8, 40, 1},   {3, 1, 2, 7, 2, 8, 33, 2},   {3, 1, 3, 10, 1, 24, 33, 2},
    {3, 0, 3, 9, 2, 24, 32, 1},  {1, 0, 1, 2, 0, 16, 48, 2},  {2, 0, 1, 0, 0, 16, 33, 2},
    {2, 1, 1, 3, 0, 24, 49, 2},  {2, 0, 1, 4, 1, 8, 17, 2},   {1, 0, 2, 6, 1, 8, 48, 2},
};

TEST(StoreBlock, PutsEachBlockWhereItBelongs) {
  for (const StoreCase& c : kStores) {
    PictureBuffer* p = picture_new(64, 96);
    ASSERT_NE(p, nullptr);
    // The three planes, which follow one another from y (raw may begin up to 16 bytes before).
    std::memset(p->y, 0, static_cast<size_t>(3) * 64 * 96);
    DecoderWorkArea wa{};
    wa.chroma_format = c.chroma_format;
    wa.picture_structure = c.picture_structure;
    wa.dct_type = c.dct_type;
    wa.intra = 1;
    int16_t block[64];
    for (int k = 0; k < 64; ++k) block[k] = static_cast<int16_t>(k == 0 ? 300 : k == 1 ? -5 : 7);
    store_block(block, p, &wa, 16, 32, c.block);
    uint8_t* plane = c.plane == 0 ? p->y : c.plane == 1 ? p->cb : p->cr;
    int touched = 0;
    for (int y = 0; y < 96; ++y)
      for (int x = 0; x < 64; ++x) touched += plane[y * 64 + x] != 0;
    EXPECT_EQ(touched, 63) << c.block;  // the saturated -5 stays 0
    for (int r = 0; r < 8; ++r)
      for (int k = 0; k < 8; ++k) {
        const int v = plane[(c.first_row + r * c.row_step) * 64 + c.column + k];
        EXPECT_EQ(v, r == 0 && k == 0 ? 255 : r == 0 && k == 1 ? 0 : 7) << c.block << " " << r << "," << k;
      }
    // A prediction error adds and saturates.
    wa.intra = 0;
    for (int16_t& v : block) v = 250;
    store_block(block, p, &wa, 16, 32, c.block);
    EXPECT_EQ(plane[c.first_row * 64 + c.column + 1], 250);
    EXPECT_EQ(plane[c.first_row * 64 + c.column + 2], 255);
    picture_release(p);
  }
}

// The block store against its plain form on random blocks and pictures, for every block of
// every layout in kStores, intra and not: values anywhere in the 16-bit range (as the
// transform may hand them over) and near the ends of 0..255 where the sums saturate.
TEST(StoreBlock, MatchesItsPlainForm) {
  std::mt19937 rng(2105);
  std::uniform_int_distribution<int> any(-32768, 32767), near(-300, 300), byte(0, 255);
  for (const StoreCase& c : kStores)
    for (int intra = 0; intra < 2; ++intra)
      for (int trial = 0; trial < 8; ++trial) {
        PictureBuffer* fast = picture_new(64, 96);
        PictureBuffer* plain = picture_new(64, 96);
        ASSERT_NE(fast, nullptr);
        ASSERT_NE(plain, nullptr);
        const size_t bytes = static_cast<size_t>(3) * 64 * 96;
        for (size_t k = 0; k < bytes; ++k) fast->y[k] = static_cast<uint8_t>(trial % 2 ? byte(rng) : (k % 2) * 255);
        std::memcpy(plain->y, fast->y, bytes);
        int16_t block[64];
        for (int16_t& v : block) v = static_cast<int16_t>(trial < 4 ? near(rng) : any(rng));
        block[0] = -32768;
        block[1] = 32767;
        DecoderWorkArea wa{};
        wa.chroma_format = c.chroma_format;
        wa.picture_structure = c.picture_structure;
        wa.dct_type = c.dct_type;
        wa.intra = intra;
        store_block(block, fast, &wa, 16, 32, c.block);
        store_block_plain(block, plain, &wa, 16, 32, c.block);
        EXPECT_EQ(std::memcmp(fast->y, plain->y, bytes), 0) << "block " << c.block << " intra " << intra;
        picture_release(fast);
        picture_release(plain);
      }
}

TEST(ClampMotionVectors, KeepsReadsInsideTheReference) {
  PredictionParams p{};
  p.picture_structure = 3;
  for (auto& r : p.vectors)
    for (auto& s : r) s[0] = -5000, s[1] = 5000;
  p.dual_prime[0][0] = 5000;
  p.dual_prime[0][1] = -1000;
  clamp_motion_vectors(&p, 32, 16, 720, 576);
  EXPECT_EQ(p.vectors[1][1][0], -64);
  EXPECT_EQ(p.vectors[1][1][1], 2 * (576 - 16 - 16));
  EXPECT_EQ(p.dual_prime[0][0], 2 * (720 - 32 - 16));
  EXPECT_EQ(p.dual_prime[0][1], -16);
  p.picture_structure = 2;
  p.vectors[0][0][1] = 1000;
  p.dual_prime[1][1] = -1000;
  clamp_motion_vectors(&p, 32, 64, 720, 576);
  EXPECT_EQ(p.vectors[0][0][1], 576 - 64 - 32);
  EXPECT_EQ(p.dual_prime[1][1], -64);
}

// In a field picture each vector is bound by the lines it predicts: with 16x8 motion the upper
// vector by the upper 8 lines and the lower vector by the lower 8, so the upper half may point
// 8 lines further down and the lower half 8 lines further up than a whole macroblock.
struct FieldClampCase {
  const char* name;
  int32_t motion_type;
  int32_t upper_in, lower_in;    // vertical components of vectors 0 and 1
  int32_t upper_out, lower_out;
};

TEST(ClampMotionVectors, FieldPictureBoundsFollowThePredictedLines) {
  // A 64x128 frame: fields of 64 lines; the macroblock at frame line 32 covers field lines
  // 16..31, its upper half 16..23 and its lower half 24..31.
  constexpr int32_t bx = 16, by = 32, w = 64, h = 128;
  const FieldClampCase cases[] = {
      {"16x8_upper_reaches_the_last_line", kMotion16x8, 80, 0, 80, 0},
      {"16x8_upper_held_at_the_last_line", kMotion16x8, 81, 0, 80, 0},
      {"16x8_upper_held_at_the_first_line", kMotion16x8, -33, 0, -32, 0},
      {"16x8_lower_reaches_the_first_line", kMotion16x8, 0, -48, 0, -48},
      {"16x8_lower_held_at_the_first_line", kMotion16x8, 0, -49, 0, -48},
      {"16x8_lower_held_at_the_last_line", kMotion16x8, 0, 65, 0, 64},
      {"field_motion_whole_macroblock", kMotionField, 80, -48, 64, -32},
      {"dual_prime_whole_macroblock", kMotionDualPrime, 65, -33, 64, -32},
  };
  for (const FieldClampCase& c : cases) {
    for (int32_t structure : {1, 2}) {
      PredictionParams p{};
      p.picture_structure = structure;
      p.motion_type = c.motion_type;
      for (int s = 0; s < 2; ++s) {
        p.vectors[0][s][1] = c.upper_in;
        p.vectors[1][s][1] = c.lower_in;
      }
      clamp_motion_vectors(&p, bx, by, w, h);
      for (int s = 0; s < 2; ++s) {
        EXPECT_EQ(p.vectors[0][s][1], c.upper_out) << c.name << " structure " << structure;
        EXPECT_EQ(p.vectors[1][s][1], c.lower_out) << c.name << " structure " << structure;
      }
    }
  }
}

// The upper half of a 16x8 macroblock in the first field row predicts from the last 8 lines
// of the reference field, half-sample interpolation included, once its vector passes the clamp.
TEST(ClampMotionVectors, SixteenByEightUpperHalfPredictsFromTheFieldBottom) {
  constexpr int32_t w = 32, h = 64;
  PictureBuffer* ref = picture_new(w, h);
  PictureBuffer* cur = picture_new(w, h);
  ASSERT_TRUE(ref && cur);
  for (int32_t y = 0; y < h; ++y)
    for (int32_t x = 0; x < w; ++x) {
      ref->y[y * w + x] = static_cast<uint8_t>(4 * y + x);
      ref->cb[y * w + x] = ref->cr[y * w + x] = static_cast<uint8_t>(2 * y);
    }
  std::memset(cur->y, 0, size_t(w) * h);
  PredictionParams p{};
  p.chroma_format = 1;
  p.picture_structure = 1;
  p.picture_coding_type = 2;
  p.first_field = 1;
  p.forward = 1;
  p.motion_type = kMotion16x8;
  p.component_prediction = form_component_prediction;
  p.vectors[0][0][1] = 2 * 24 - 1;  // field lines 0..7 from 23.5..30.5 of a 32-line field
  clamp_motion_vectors(&p, 0, 0, w, h);
  ASSERT_EQ(p.vectors[0][0][1], 47);
  ReferenceSet refs{ref, nullptr, cur};
  form_predictions(&refs, &p, 0, 0);
  for (int32_t line = 0; line < 8; ++line) {
    const int32_t a = ref->y[(2 * (line + 23)) * w + 3], b = ref->y[(2 * (line + 24)) * w + 3];
    EXPECT_EQ(cur->y[2 * line * w + 3], (a + b + 1) >> 1) << line;
  }
  picture_release(ref);
  picture_release(cur);
}

}  // namespace

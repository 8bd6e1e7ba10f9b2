// Macroblock header: modes, motion vectors with prediction, wrapping and dual prime, coded
// block patterns and the choice of block decoders.
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>

#include "decode/mpeg2_decoder.h"
#include "tests/decode/bit_source.h"

using decode_test::bits_consumed;
using decode_test::reader_over_bits;

namespace {

MacroblockParams params(int type, int structure = 3, int fpfd = 0) {
  MacroblockParams mp{};
  mp.chroma_format = 1;
  mp.scalable_mode = -1;
  mp.picture_coding_type = type;
  mp.picture_structure = structure;
  mp.top_field_first = 1;
  mp.frame_pred_frame_dct = fpfd;
  for (auto& s : mp.f_code)
    for (int& t : s) t = 1;
  mp.mb_type = type == 1 ? get_mb_type_i : type == 2 ? get_mb_type_p : get_mb_type_b;
  return mp;
}

TEST(MotionVectors, DecodeAndWrap) {
  struct Case {
    int predictor, f_code, halve;
    const char* bits;
    int expect;
  };
  const Case cases[] = {
      {15, 1, 0, "010", -16},      // 15 + 1 wraps to -16
      {-32, 2, 0, "011 0", 31},    // -32 - 1 = -33 < -32 wraps to 31
      {0, 1, 0, "1", 0},
      {5, 3, 0, "0010 01", 5 + 4 + 1 + 1},  // (2 - 1) * 4 + residual 1 + 1
      {7, 1, 1, "0010", 10},       // field vector of a frame picture: from 3, 5 kept as 10
      {-7, 1, 1, "1", -8},         // -7 >> 1 = -4, doubled
      {0, 0, 0, "010", 1},         // f_code 0 (refused at parse) stays defined
      {0, 15, 0, "011 00000000000000", -1},
      // A frame vector after field motion: the predictor holds twice the field value (-32),
      // outside the range of f_code 1, and wraps with every motion_code, 0 included.
      {-32, 1, 0, "1", 0},
      {-32, 1, 0, "001 0", -30 + 32},
      {30, 1, 0, "1", 30 - 32},
  };
  for (const Case& c : cases) {
    auto m = reader_over_bits(std::string(c.bits) + std::string(32, '1'), 1);
    EXPECT_EQ(decode_motion_vector(m->get(), c.predictor, c.f_code, c.halve), c.expect) << c.bits;
  }
}

TEST(MotionVectors, DualPrime) {
  struct Case {
    int structure, tff;
    int dp[2][2];
  };
  const Case cases[] = {
      {3, 1, {{3, -3}, {6, -4}}},
      {3, 0, {{6, -6}, {3, -1}}},
      {1, 1, {{3, -4}, {0, 0}}},
      {2, 1, {{3, -2}, {0, 0}}},
  };
  for (const Case& c : cases) {
    MacroblockParams mp = params(2, c.structure);
    mp.top_field_first = c.tff;
    MacroblockInfo mb{};
    mb.pmv[0][0][0] = 3;
    mb.pmv[0][0][1] = -6;
    auto m = reader_over_bits("10 0" + std::string(32, '1'));  // dmvector +1, then 0
    dual_prime_vectors(m->get(), &mb, &mp, 0, 0);
    dual_prime_vectors(m->get(), &mb, &mp, 0, 1);
    for (int r = 0; r < (c.structure == 3 ? 2 : 1); ++r)
      for (int t = 0; t < 2; ++t)
        EXPECT_EQ(mb.dual_prime[r][t], c.dp[r][t]) << c.structure << c.tff << " " << r << t;
    EXPECT_EQ(bits_consumed(*m), 3);
  }
}

TEST(MacroblockHeader, DualPrimeMacroblockInAFramePicture) {
  MacroblockParams mp = params(2);
  MacroblockInfo mb{};
  mb.pmv[0][0][0] = 4;
  mb.pmv[0][0][1] = 8;
  // B.3 "1" (forward, pattern); frame_motion_type 11 (dual prime); dct_type 1;
  // x: motion_code 0, dmvector 0; y: motion_code +1, dmvector -1; cbp 111 (60).
  const std::string bits = "1 11 1 1 0 010 11 111";
  auto m = reader_over_bits(bits + std::string(32, '1'));
  ASSERT_EQ(parse_macroblock_header(m->get(), &mb, &mp), 1);
  EXPECT_EQ(bits_consumed(*m), 14);
  EXPECT_EQ(mb.motion_type, kMotionDualPrime);
  EXPECT_EQ(mb.dmv, 1);
  EXPECT_EQ(mb.dct_type, 1);
  EXPECT_EQ(mb.pmv[0][0][0], 4);
  EXPECT_EQ(mb.pmv[0][0][1], 10);  // 8 halved to 4, +1, doubled
  EXPECT_EQ(mb.pmv[1][0][1], 10);
  // Top field first: top x = 4 // 2 + 0 = 2, bottom x = 12 // 2 = 6; v = 5: top y = 3 - 1 - 1.
  EXPECT_EQ(mb.dual_prime[0][0], 2);
  EXPECT_EQ(mb.dual_prime[1][0], 6);
  EXPECT_EQ(mb.dual_prime[0][1], 1);
  EXPECT_EQ(mb.dual_prime[1][1], 8 - 1 + 1);
  ASSERT_EQ(mb.block_count, 6);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(mb.block_decoders[i], &decode_non_intra_block_y);
  EXPECT_EQ(mb.block_decoders[4], &skip_block);
  EXPECT_EQ(mb.block_decoders[5], &skip_block);
}

TEST(MacroblockHeader, NoForwardMotionResetsPredictors) {
  for (int structure : {3, 2, 1}) {
    MacroblockParams mp = params(2, structure);
    MacroblockInfo mb{};
    mb.pmv[0][0][0] = 9;
    mb.pmv[1][1][1] = -3;
    // B.3 "01" (pattern only), dct_type in a frame picture, cbp "1101" (4: block 3).
    const std::string bits = structure == 3 ? "01 0 1101" : "01 1101";
    auto m = reader_over_bits(bits + std::string(32, '1'));
    ASSERT_EQ(parse_macroblock_header(m->get(), &mb, &mp), 1);
    EXPECT_EQ(mb.macroblock_motion_forward, 0);
    EXPECT_EQ(mb.pmv[0][0][0], 0);
    EXPECT_EQ(mb.pmv[1][1][1], 0);
    EXPECT_EQ(mb.motion_type, structure == 3 ? kMotionFrame : kMotionField);
    if (structure != 3) {
      EXPECT_EQ(mb.field_select[0][0], structure == 2 ? 1 : 0);
    }
    EXPECT_EQ(mb.block_decoders[3], &decode_non_intra_block_y);
    EXPECT_EQ(mb.block_decoders[2], &skip_block);
    PredictionParams pred{};
    set_prediction_params(&mb, &pred);
    EXPECT_EQ(pred.forward, 0);
  }
}

TEST(MacroblockHeader, FieldVectors) {
  // Frame picture, field motion: two vectors with field selects, vertical halved.
  MacroblockParams mp = params(3);
  MacroblockInfo mb{};
  mb.pmv[0][1][1] = 6;
  mb.pmv[1][1][1] = -2;
  // B.4 "010" (backward); frame_motion_type 01; (no dct_type: no pattern)
  // r0: select 1, x 010 (+1), y 010 (+1); r1: select 0, x 1, y 011 (-1).
  auto m = reader_over_bits("010 01 1 010 010 0 1 011" + std::string(32, '1'));
  ASSERT_EQ(parse_macroblock_header(m->get(), &mb, &mp), 1);
  EXPECT_EQ(mb.motion_type, kMotionField);
  EXPECT_EQ(mb.motion_vector_count, 2);
  EXPECT_EQ(mb.field_select[0][1], 1);
  EXPECT_EQ(mb.field_select[1][1], 0);
  EXPECT_EQ(mb.pmv[0][1][0], 1);
  EXPECT_EQ(mb.pmv[0][1][1], 8);   // 3 + 1 = 4 doubled
  EXPECT_EQ(mb.pmv[1][1][0], 0);
  EXPECT_EQ(mb.pmv[1][1][1], -4);  // -1 - 1 = -2 doubled
  EXPECT_EQ(mb.block_decoders[0], &skip_block);
  // Field picture, 16x8: two vectors, no halving.
  mp = params(2, 1);
  mb = MacroblockInfo{};
  m = reader_over_bits("001 10 0 010 1 1 011 010" + std::string(32, '1'));
  ASSERT_EQ(parse_macroblock_header(m->get(), &mb, &mp), 1);
  EXPECT_EQ(mb.motion_type, kMotion16x8);
  EXPECT_EQ(mb.pmv[0][0][0], 1);
  EXPECT_EQ(mb.pmv[1][0][0], -1);
  EXPECT_EQ(mb.pmv[1][0][1], 1);
  EXPECT_EQ(mb.field_select[1][0], 1);
  // The reserved motion type 0 is invalid.
  mb = MacroblockInfo{};
  m = reader_over_bits("001 00" + std::string(32, '1'));
  EXPECT_EQ(parse_macroblock_header(m->get(), &mb, &mp), 0);
  mp = params(2);
  m = reader_over_bits("001 00" + std::string(32, '1'));
  EXPECT_EQ(parse_macroblock_header(m->get(), &mb, &mp), 0);
  // An invalid macroblock_type consumes nothing.
  m = reader_over_bits("000000" + std::string(32, '0'));
  EXPECT_EQ(parse_macroblock_header(m->get(), &mb, &mp), 0);
  EXPECT_EQ(bits_consumed(*m), 0);
}

TEST(MacroblockHeader, FullPelMpeg1Vectors) {
  MacroblockParams mp = params(2, 3, 1);
  mp.mpeg1 = 1;
  mp.full_pel[0] = 1;
  MacroblockInfo mb{};
  mb.pmv[0][0][0] = 6;  // 3 full samples
  auto m = reader_over_bits("001 010 011" + std::string(32, '1'));  // forward only; +1, -1
  ASSERT_EQ(parse_macroblock_header(m->get(), &mb, &mp), 1);
  EXPECT_EQ(mb.pmv[0][0][0], 8);
  EXPECT_EQ(mb.pmv[0][0][1], -2);
  EXPECT_EQ(mb.block_decoders[0], &skip_block);
}

TEST(MacroblockHeader, ConcealmentVectorsOfAnIntraMacroblock) {
  MacroblockParams mp = params(1);
  mp.concealment_motion_vectors = 1;
  MacroblockInfo mb{};
  // B.2 "1"; dct_type 0; forward vector x +1, y 0; marker bit.
  auto m = reader_over_bits("1 0 010 1 1" + std::string(32, '0'));
  ASSERT_EQ(parse_macroblock_header(m->get(), &mb, &mp), 1);
  EXPECT_EQ(bits_consumed(*m), 7);
  EXPECT_EQ(mb.pmv[0][0][0], 1);
  EXPECT_EQ(mb.pmv[1][0][0], 1);
  EXPECT_EQ(mb.block_decoders[0], &decode_intra_block_y);
  EXPECT_EQ(mb.block_decoders[5], &decode_intra_block_cr);
}

TEST(MacroblockHeader, BlockDecoderSelection) {
  struct Case {
    const char* what;
    int mpeg1, chroma, type;
    const char* bits;  // after the macroblock_type code
    const char* mb_type;
    int count;
    const char* kinds;  // Y luma, C chroma, b Cb, r Cr, 1 MPEG-1 non-intra, o skip
  };
  const Case cases[] = {
      {"4:2:0 intra", 0, 1, 1, "0", "1", 6, "YYYYbr"},
      {"4:2:2 intra", 0, 2, 1, "0", "1", 8, "YYYYbrbr"},
      {"4:4:4 intra", 0, 3, 1, "0", "1", 12, "YYYYbrbrbrbr"},
      {"MPEG-1 intra", 1, 1, 1, "", "1", 6, "mmmmnq"},
      {"4:2:2 pattern 0 + 01", 0, 2, 2, "0 000000001 01", "01", 8, "ooooooo" "C"},
      {"4:4:4 pattern 63 + 000001", 0, 3, 2, "0 001100 000001", "01", 12, "YYYYCCooooo" "C"},
      {"4:2:0 pattern 1", 0, 1, 2, "0 01011", "01", 6, "oooooC"},
      {"MPEG-1 pattern 60", 1, 1, 2, "111", "01", 6, "1111oo"},
      {"MPEG-1 no pattern", 1, 1, 2, "", "001", 6, "oooooo"},
      {"4:2:2 not coded", 0, 2, 2, "", "001", 8, "oooooooo"},
  };
  for (const Case& c : cases) {
    MacroblockParams mp = params(c.type, 3, c.mpeg1);
    mp.mpeg1 = c.mpeg1;
    mp.chroma_format = c.chroma;
    MacroblockInfo mb{};
    std::string bits = std::string(c.mb_type) + " " + c.bits;
    if (c.type == 2 && std::string(c.mb_type) == "001") bits += " 1 1";  // forward vector 0, 0
    auto m = reader_over_bits(bits + std::string(32, '1'));
    ASSERT_EQ(parse_macroblock_header(m->get(), &mb, &mp), 1) << c.what;
    ASSERT_EQ(mb.block_count, c.count) << c.what;
    for (int i = 0; i < c.count; ++i) {
      BlockDecoderFn expect = nullptr;
      switch (c.kinds[i]) {
        case 'Y': expect = c.type == 1 ? decode_intra_block_y : decode_non_intra_block_y; break;
        case 'C': expect = decode_non_intra_block_c; break;
        case 'b': expect = decode_intra_block_cb; break;
        case 'r': expect = decode_intra_block_cr; break;
        case 'm': expect = decode_mpeg1_intra_block_y; break;
        case 'n': expect = decode_mpeg1_intra_block_cb; break;
        case 'q': expect = decode_mpeg1_intra_block_cr; break;
        case '1': expect = decode_mpeg1_non_intra_block; break;
        default: expect = skip_block; break;
      }
      EXPECT_EQ(mb.block_decoders[i], expect) << c.what << " block " << i;
      // The one value the macroblock's blocks are decoded by names the same decoders.
      EXPECT_EQ(block_decoder_for(mb.block_form, i, mb.coded_blocks), expect) << c.what << " block " << i;
    }
  }
}

TEST(MacroblockHeader, QuantiserAndPredictionSetUp) {
  auto wa = std::make_unique<DecoderWorkArea>();
  MacroblockInfo mb{};
  mb.macroblock_quant = 1;
  mb.quantiser_scale_code = 7;
  mb.dct_type = 1;
  wa->intra_dc_precision = 2;
  select_quant_matrices(&mb, wa.get());
  for (int k = 0; k < 4; ++k) EXPECT_EQ(wa->current_matrix[k], wa->matrices[8][k]);
  EXPECT_EQ(wa->dct_type, 1);
  EXPECT_EQ(wa->intra, 0);
  EXPECT_EQ(wa->dc_predictor[1], 512);  // a non-intra macroblock resets the predictors
  mb.macroblock_intra = 1;
  mb.macroblock_quant = 0;
  wa->dc_predictor[1] = 77;
  select_quant_matrices(&mb, wa.get());
  EXPECT_EQ(wa->dc_predictor[1], 77);
  EXPECT_EQ(wa->current_matrix[0], wa->matrices[8][0]);

  // After an intra macroblock a skip or concealment copies from the forward reference.
  mb.pmv[0][0][0] = 5;
  mb.motion_type = kMotionField;
  for (int structure : {3, 1, 2}) {
    PredictionParams pred{};
    pred.picture_structure = structure;
    set_skipped_prediction_params(&mb, &pred);
    EXPECT_EQ(pred.forward, 1);
    EXPECT_EQ(pred.motion_type, kMotionFrame);
    EXPECT_EQ(pred.vectors[0][0][0], 0);
    EXPECT_EQ(pred.field_select[0][0], structure == 2 ? 1 : 0);
  }
  mb.macroblock_intra = 0;
  mb.macroblock_motion_backward = 1;
  PredictionParams pred{};
  set_skipped_prediction_params(&mb, &pred);
  EXPECT_EQ(pred.backward, 1);
  EXPECT_EQ(pred.vectors[0][0][0], 5);
  EXPECT_EQ(pred.motion_type, kMotionField);
}

// Every word of two macroblock records, the block decoders of all twelve slots included.
void expect_same_record(const MacroblockInfo& a, const MacroblockInfo& b, const std::string& where) {
  EXPECT_EQ(a.macroblock_quant, b.macroblock_quant) << where;
  EXPECT_EQ(a.macroblock_motion_forward, b.macroblock_motion_forward) << where;
  EXPECT_EQ(a.macroblock_motion_backward, b.macroblock_motion_backward) << where;
  EXPECT_EQ(a.macroblock_pattern, b.macroblock_pattern) << where;
  EXPECT_EQ(a.macroblock_intra, b.macroblock_intra) << where;
  EXPECT_EQ(a.spatial_temporal_weight_code_flag, b.spatial_temporal_weight_code_flag) << where;
  EXPECT_EQ(a.spatial_temporal_weight[0], b.spatial_temporal_weight[0]) << where;
  EXPECT_EQ(a.spatial_temporal_weight[1], b.spatial_temporal_weight[1]) << where;
  EXPECT_EQ(a.spatial_temporal_weight_class, b.spatial_temporal_weight_class) << where;
  EXPECT_EQ(a.spatial_temporal_integer_weight, b.spatial_temporal_integer_weight) << where;
  EXPECT_EQ(a.motion_type, b.motion_type) << where;
  EXPECT_EQ(a.motion_vector_count, b.motion_vector_count) << where;
  EXPECT_EQ(a.mv_format, b.mv_format) << where;
  EXPECT_EQ(a.dmv, b.dmv) << where;
  for (int r = 0; r < 2; ++r)
    for (int s = 0; s < 2; ++s) {
      EXPECT_EQ(a.field_select[r][s], b.field_select[r][s]) << where << " select " << r << s;
      EXPECT_EQ(a.dual_prime[r][s], b.dual_prime[r][s]) << where << " dual prime " << r << s;
      for (int t = 0; t < 2; ++t) EXPECT_EQ(a.pmv[r][s][t], b.pmv[r][s][t]) << where << " pmv " << r << s << t;
    }
  EXPECT_EQ(a.dct_type, b.dct_type) << where;
  EXPECT_EQ(a.quantiser_scale_code, b.quantiser_scale_code) << where;
  EXPECT_EQ(a.block_count, b.block_count) << where;
  for (int i = 0; i < kMaxBlocksPerMacroblock; ++i) EXPECT_EQ(a.block_decoders[i], b.block_decoders[i]) << where << " slot " << i;
  EXPECT_EQ(a.block_form, b.block_form) << where;
  EXPECT_EQ(a.coded_blocks, b.coded_blocks) << where;
}

// Picture parameters drawn at random, damaged ones too: every macroblock_type reader (the
// scalable ones and none, which the window leaves to the plain form), reserved and
// out-of-range chroma formats and structures, every f_code.
MacroblockParams random_params(std::mt19937& rng) {
  std::uniform_int_distribution<int> byte(0, 255);
  const MbTypeFn types[] = {get_mb_type_i, get_mb_type_p, get_mb_type_b, get_mb_type_spatial_i,
                            get_mb_type_spatial_p, get_mb_type_spatial_b, get_mb_type_snr, nullptr};
  MacroblockParams mp{};
  mp.mpeg1 = byte(rng) % 4 == 0;
  mp.chroma_format = byte(rng) % 8 == 0 ? byte(rng) % 5 - 1 : 1 + byte(rng) % 3;
  mp.picture_structure = byte(rng) % 8 == 0 ? 0 : 1 + byte(rng) % 3;
  mp.frame_pred_frame_dct = byte(rng) % 3 == 0;
  mp.concealment_motion_vectors = byte(rng) & 1;
  mp.top_field_first = byte(rng) & 1;
  for (auto& s : mp.f_code)
    for (int& t : s) t = byte(rng) % 16;
  mp.full_pel[0] = byte(rng) % 4 == 0;
  mp.full_pel[1] = byte(rng) % 4 == 0;
  mp.spatial_temporal_weight_code_table_index = byte(rng) & 3;
  // Mostly the plain tables, which the window reads.
  mp.mb_type = byte(rng) % 4 != 0 ? types[byte(rng) % 3] : types[3 + byte(rng) % 5];
  return mp;
}

// The window form of the header against the plain per-field readers: random bits (sparse ones
// with long and invalid codes, dense ones with short codes) and random picture parameters, one
// header after another with their address increments, each form on a reader of its own over
// the same data, give the same results, records and reader positions. The data's length varies
// so that the headers near its end, where fewer bytes remain than a header may take, go to the
// plain form from inside the window form, and the data ends inside a header now and then.
TEST(MacroblockHeader, WindowFormMatchesThePlainReaders) {
  std::mt19937 rng(2117);
  std::uniform_int_distribution<int> byte(0, 255);
  int64_t headers = 0, failures = 0, in_window_reach = 0;
  for (int round = 0; round < 3000; ++round) {
    std::vector<uint8_t> data(16 + byte(rng) % 200);
    for (uint8_t& b : data) b = static_cast<uint8_t>(round % 3 == 0 ? byte(rng) & byte(rng) : byte(rng));
    auto plain = decode_test::reader_over(data);
    auto fast = decode_test::reader_over(data);
    const MacroblockParams mp = random_params(rng);
    MacroblockInfo a{}, b{};
    for (int k = 0; k < 40; ++k) {
      const std::string where = "round " + std::to_string(round) + " header " + std::to_string(k);
      const int32_t inc_a = get_macroblock_address_increment(plain->get());
      const int32_t inc_b = get_macroblock_address_increment(fast->get());
      ASSERT_EQ(inc_a, inc_b) << where;
      if (inc_a == 0) break;
      const DecoderReader& r = fast->reader;
      if (r.buffer() + r.count - r.read_pointer >= 64) ++in_window_reach;
      const int32_t ra = parse_macroblock_header(plain->get(), &a, &mp);
      const int32_t rb = parse_macroblock_header_fast(fast->get(), &b, &mp);
      ASSERT_EQ(ra, rb) << where;
      expect_same_record(a, b, where);
      ASSERT_EQ(bits_consumed(*plain), bits_consumed(*fast)) << where;
      ASSERT_EQ(show_bits(plain->get(), 32), show_bits(fast->get(), 32)) << where;
      ++headers;
      if (!ra) {
        ++failures;
        break;
      }
      if (::testing::Test::HasFailure()) return;
    }
  }
  // Valid and invalid headers, with and without the whole header in the buffer, many times.
  EXPECT_GT(headers, 10000);
  EXPECT_GT(failures, 500);
  EXPECT_GT(in_window_reach, 3000);
  EXPECT_GT(headers - in_window_reach, 3000);
}

// Random bits and damaged parameters through the whole macroblock header and its blocks.
TEST(MacroblockHeader, RandomInputIsSafe) {
  std::mt19937 rng(117);
  std::uniform_int_distribution<int> byte(0, 255);
  auto m = decode_test::reader_over({});
  auto wa = std::make_unique<DecoderWorkArea>();
  for (int k = 0; k < 4; ++k) wa->current_matrix[k] = wa->matrices[0][k];
  const MbTypeFn types[] = {get_mb_type_i, get_mb_type_p, get_mb_type_b, get_mb_type_spatial_i,
                            get_mb_type_spatial_p, get_mb_type_spatial_b, get_mb_type_snr, nullptr};
  MacroblockInfo mb{};
  int16_t block[64];
  for (int round = 0; round < 5000; ++round) {
    std::vector<uint8_t> data(48);
    for (uint8_t& b : data) b = static_cast<uint8_t>(byte(rng));
    m->source.data = data;
    reader_seek(m->get(), 0, 0);
    MacroblockParams mp{};
    mp.mpeg1 = byte(rng) & 1;
    mp.chroma_format = byte(rng) % 5 - 1;  // also the reserved 0 and out-of-range values
    mp.picture_structure = byte(rng) % 4;
    mp.frame_pred_frame_dct = byte(rng) & 1;
    mp.concealment_motion_vectors = byte(rng) & 1;
    mp.top_field_first = byte(rng) & 1;
    for (auto& s : mp.f_code)
      for (int& t : s) t = byte(rng) % 16;
    mp.full_pel[0] = byte(rng) & 1;
    mp.full_pel[1] = byte(rng) & 1;
    mp.spatial_temporal_weight_code_table_index = byte(rng) & 3;
    mp.mb_type = types[byte(rng) % 8];
    while (get_macroblock_address_increment(m->get()) > 0 && parse_macroblock_header(m->get(), &mb, &mp)) {
      ASSERT_TRUE(mb.block_count == 6 || mb.block_count == 8 || mb.block_count == 12);
      select_quant_matrices(&mb, wa.get());
      for (int i = 0; i < mb.block_count; ++i) {
        ASSERT_NE(mb.block_decoders[i], nullptr);
        mb.block_decoders[i](m->get(), block, wa.get());
      }
      if (show_bits(m->get(), 24) == 0) break;
    }
  }
}

}  // namespace

// Block decoders: DC prediction, dequantisation, saturation, mismatch control, MPEG-1
// oddification, escapes, and the ends of a block (end of block, invalid codes, overlong runs).
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "decode/mpeg2_decoder.h"
#include "tests/decode/bit_source.h"

using decode_test::bits_consumed;
using decode_test::reader_over_bits;

namespace {

struct BlockResult {
  int32_t result;
  int16_t c[64];
  int64_t consumed;
};

// A work area whose current matrices hold the given premultiplied weights everywhere.
std::unique_ptr<DecoderWorkArea> work_area(int intra_weight, int non_intra_weight, int precision = 0) {
  auto wa = std::make_unique<DecoderWorkArea>();
  for (int i = 0; i < 64; ++i) {
    wa->matrices[1][kIntraLuma][i] = static_cast<int16_t>(intra_weight);
    wa->matrices[1][kIntraChroma][i] = static_cast<int16_t>(intra_weight);
    wa->matrices[1][kNonIntraLuma][i] = static_cast<int16_t>(non_intra_weight);
    wa->matrices[1][kNonIntraChroma][i] = static_cast<int16_t>(non_intra_weight);
  }
  for (int k = 0; k < 4; ++k) wa->current_matrix[k] = wa->matrices[1][k];
  wa->intra_dc_precision = precision;
  reset_dc_predictors(wa.get());
  return wa;
}

BlockResult run_block(BlockDecoderFn fn, const std::string& bits, DecoderWorkArea* wa) {
  auto m = reader_over_bits(bits + std::string(40, '1'), 1);
  BlockResult r{};
  r.result = fn(m->get(), r.c, wa);
  r.consumed = bits_consumed(*m);
  return r;
}

int count_bits(const std::string& s) {
  int n = 0;
  for (char c : s) n += c == '0' || c == '1';
  return n;
}

TEST(IntraBlock, DcPrediction) {
  auto wa = work_area(16, 16);
  // dct_dc_size 0 at the start of a slice: the predictor 128 times 8.
  BlockResult r = run_block(decode_intra_block_y, "100 10", wa.get());
  EXPECT_EQ(r.result, 1);
  EXPECT_EQ(r.c[0], 1024);
  EXPECT_EQ(r.c[63], 1);  // the sum 1024 is even: F[63] toggles
  EXPECT_EQ(r.consumed, 5);
  EXPECT_EQ(wa->dc_predictor[0], 128);
  // dct_dc_size 3 with 010: differential 2 - 7 = -5.
  r = run_block(decode_intra_block_y, "101 010 10", wa.get());
  EXPECT_EQ(wa->dc_predictor[0], 123);
  EXPECT_EQ(r.c[0], 984);
  EXPECT_EQ(r.c[63], 1);
  // A positive differential: chroma size 2 with 11 gives +3, on the Cb predictor only.
  r = run_block(decode_intra_block_cb, "10 11 10", wa.get());
  EXPECT_EQ(wa->dc_predictor[1], 131);
  EXPECT_EQ(wa->dc_predictor[2], 128);
  EXPECT_EQ(r.c[0], 1048);
  r = run_block(decode_intra_block_cr, "01 0 10", wa.get());  // size 1, bit 0: -1
  EXPECT_EQ(wa->dc_predictor[2], 127);
  EXPECT_EQ(r.c[0], 1016);
}

TEST(IntraBlock, DcPrecisionAndSaturation) {
  auto wa = work_area(16, 16, 3);
  EXPECT_EQ(wa->dc_predictor[0], 1024);
  wa->dc_predictor[0] = 2100;
  BlockResult r = run_block(decode_intra_block_y, "100 10", wa.get());
  EXPECT_EQ(r.c[0], 2047);
  EXPECT_EQ(wa->dc_predictor[0], 2100);  // kept unsaturated
  wa = work_area(16, 16, 1);
  r = run_block(decode_intra_block_y, "100 10", wa.get());
  EXPECT_EQ(r.c[0], 256 * 4);
}

TEST(IntraBlock, AcCoefficientsAndEscapes) {
  auto wa = work_area(32, 16);
  // (0,2) "0100 0" then escape run 5 level -2047, then end of block.
  BlockResult r = run_block(decode_intra_block_y, "100 01000 000001 000101 100000000001 10", wa.get());
  ASSERT_EQ(r.result, 1);
  EXPECT_EQ(r.c[kScan[0][1]], 4);  // 32 * 2 / 16
  EXPECT_EQ(r.c[kScan[0][7]], -2048);  // 32 * -2047 / 16 saturated
  // An escape level of 0 stores 0.
  r = run_block(decode_intra_block_y, "100 000001 000000 000000000000 10", wa.get());
  EXPECT_EQ(r.c[kScan[0][1]], 0);
  // Alternate scan: scan index 1 is raster position 8.
  wa->alternate_scan = 1;
  r = run_block(decode_intra_block_y, "100 01000 10", wa.get());
  EXPECT_EQ(r.c[8], 4);
  EXPECT_EQ(r.c[1], 0);
}

TEST(IntraBlock, TableB15AndEndOfBlock) {
  auto wa = work_area(16, 16);
  wa->intra_vlc_format = 1;
  BlockResult r = run_block(decode_intra_block_y, "100 0110", wa.get());
  EXPECT_EQ(r.result, 1);
  EXPECT_EQ(r.consumed, 7);
  for (int i = 1; i < 63; ++i) EXPECT_EQ(r.c[i], 0);
  // The same bits under B.14: 011 0 is run 1, level +1, followed by more code.
  wa->intra_vlc_format = 0;
  r = run_block(decode_intra_block_y, "100 0110 10", wa.get());
  EXPECT_EQ(r.result, 1);
  EXPECT_EQ(r.c[kScan[0][2]], 1);
  EXPECT_EQ(r.consumed, 9);
}

TEST(IntraBlock, RunLimits) {
  auto wa = work_area(16, 16);
  // Escape run 62 places a coefficient at scan index 63: accepted.
  BlockResult r = run_block(decode_intra_block_y, "100 000001 111110 000000000101 10", wa.get());
  EXPECT_EQ(r.result, 1);
  EXPECT_EQ(r.c[63], 5);  // sum 1024 + 5 odd: no correction
  // One more coefficient would land at 64: the block is not stored.
  r = run_block(decode_intra_block_y, "100 000001 111110 000000000101 110", wa.get());
  EXPECT_EQ(r.result, 0);
}

TEST(IntraBlock, InvalidCodeEndsTheBlock) {
  auto wa = work_area(16, 16);
  BlockResult r = run_block(decode_intra_block_y, "100 01000 000000000000", wa.get());
  EXPECT_EQ(r.result, 1);
  EXPECT_EQ(r.c[kScan[0][1]], 2);
  EXPECT_EQ(r.c[63], 1);  // mismatch control still applied (sum 1026)
  EXPECT_EQ(r.consumed, 8);  // nothing of the invalid code
}

TEST(NonIntraBlock, DequantisationAndMismatch) {
  struct Case {
    const char* what;
    int weight;
    const char* bits;
    int pos0;
    int f63;
  };
  const Case cases[] = {
      // run 0, level 1 at weight 16 and quantiser_scale 2: (3 * 32) / 32 = 3; odd sum.
      {"single level 1", 32, "10 10", 3, 0},
      // value 2 at position 0: even sum toggles F[63].
      {"single value 2", 22, "10 10", 2, 1},
      // level -1: (-3 * 32) / 32 = -3.
      {"single level -1", 32, "11 10", -3, 0},
  };
  for (const Case& c : cases) {
    auto wa = work_area(16, c.weight);
    BlockResult r = run_block(decode_non_intra_block_y, c.bits, wa.get());
    EXPECT_EQ(r.result, 1) << c.what;
    EXPECT_EQ(r.c[0], c.pos0) << c.what;
    EXPECT_EQ(r.c[63], c.f63) << c.what;
    EXPECT_EQ(r.consumed, count_bits(c.bits)) << c.what;
  }
  // F[63] = 2047 with an even sum becomes 2046: 1 at position 0, escape run 62 level 2047.
  auto wa = work_area(16, 16);
  BlockResult r = run_block(decode_non_intra_block_c, "10 000001 111110 011111111111 10", wa.get());
  EXPECT_EQ(r.c[0], 1);
  EXPECT_EQ(r.c[63], 2046);
}

TEST(NonIntraBlock, FirstCodeSpecialCases) {
  // An escape level of 0 gives -W/32, truncated toward zero.
  auto wa = work_area(16, 40);
  BlockResult r = run_block(decode_non_intra_block_y, "000001 000000 000000000000 10", wa.get());
  EXPECT_EQ(r.c[0], -1);
  // An invalid first code reads as run 0, level 0, consumes nothing, and decoding goes on.
  r = run_block(decode_non_intra_block_y, "0000000000000000", wa.get());
  EXPECT_EQ(r.result, 1);
  EXPECT_EQ(r.c[0], -1);
  EXPECT_EQ(r.consumed, 0);
  // The first code's "1s" is a coefficient; the same bits later are end of block.
  r = run_block(decode_non_intra_block_y, "10 10", wa.get());
  EXPECT_EQ(r.consumed, 4);
  // Overlong run after the first coefficient.
  r = run_block(decode_non_intra_block_y, "000001 111111 000000000001 011 0", wa.get());
  EXPECT_EQ(r.result, 0);
}

TEST(Mpeg1Block, Oddification) {
  struct Case {
    int weight;
    const char* code;  // one coefficient after the DC
    int value;
  };
  const Case cases[] = {
      {32, "0100 0", 3},     // 32 * 2 / 16 = 4 -> 3
      {32, "0100 1", -3},    // -4 -> -3
      {16, "0010 0110 0", 5},   // 5 stays
      {16, "0010 0110 1", -5},  // -5 stays
      {16, "000001 000000 00000000 10000000", 127},  // 128 -> 127
  };
  for (const Case& c : cases) {
    auto wa = work_area(c.weight, 16);
    const std::string bits = std::string("100 ") + c.code + " 10";
    BlockResult r = run_block(decode_mpeg1_intra_block_y, bits, wa.get());
    EXPECT_EQ(r.result, 1) << c.code;
    EXPECT_EQ(r.c[kScan[0][1]], c.value) << c.code;
    EXPECT_EQ(r.c[0], 1024) << c.code;
    EXPECT_EQ(r.c[63], 0) << "no mismatch control in MPEG-1";
  }
  // Non-intra: (2 * 1 + 1) * 16 / 32 = 1 (odd, kept); level 2: 5 * 16 / 32 = 2 -> 1.
  auto wa = work_area(16, 16);
  BlockResult r = run_block(decode_mpeg1_non_intra_block, "10 0100 0 10", wa.get());
  EXPECT_EQ(r.c[0], 1);
  EXPECT_EQ(r.c[1], 1);
  // MPEG-1 uses the intra luma weights for chroma too, and its own escape.
  wa = work_area(32, 16);
  wa->matrices[1][kIntraChroma][1] = 99;
  r = run_block(decode_mpeg1_intra_block_cb, "00 0100 0 10", wa.get());
  EXPECT_EQ(r.c[1], 3);
  r = run_block(decode_mpeg1_intra_block_cr, "00 000001 111111 00000001 110", wa.get());
  EXPECT_EQ(r.result, 0);  // run 63 from index 1 passes the end
}

TEST(BlockLayer, SkipBlockAndScaling) {
  auto wa = work_area(16, 16);
  BlockResult r = run_block(skip_block, "1111", wa.get());
  EXPECT_EQ(r.result, 0);
  EXPECT_EQ(r.consumed, 0);
  int16_t src[256], dst[256];
  for (int i = 0; i < 256; ++i) src[i] = static_cast<int16_t>(i);
  scale_quant_matrices(dst, src, 112);
  for (int i = 0; i < 256; ++i) EXPECT_EQ(dst[i], static_cast<int16_t>(i * 112));
}

// The vector matrix scaling against the plain one on random tables and scales: every scale
// code's value (up to 112), and any 32-bit value, whose products wrap in 16 bits.
TEST(BlockLayer, VectorMatrixScalingMatchesThePlainForm) {
  std::mt19937 rng(17);
  int16_t src[256], plain[256], vector[256];
  for (int round = 0; round < 400; ++round) {
    for (int16_t& v : src) v = static_cast<int16_t>(rng());
    // Matrix entries are 1..255 in a stream; the rest of the range tests the wrap.
    if (round % 2) for (int16_t& v : src) v = static_cast<int16_t>(1 + rng() % 255);
    const int32_t scale = round < 113 ? round : static_cast<int32_t>(rng());
    scale_quant_matrices(plain, src, scale);
    std::memset(vector, 0x55, sizeof vector);
    scale_quant_matrices_sse2(vector, src, scale);
    ASSERT_EQ(std::memcmp(plain, vector, sizeof plain), 0) << "scale " << scale << " round " << round;
  }
}

// Every block decoder, MPEG-2 and MPEG-1, intra and not.
const BlockDecoderFn kAllBlockDecoders[] = {
    decode_intra_block_y,        decode_intra_block_cb,       decode_intra_block_cr,
    decode_non_intra_block_y,    decode_non_intra_block_c,    decode_mpeg1_intra_block_y,
    decode_mpeg1_intra_block_cb, decode_mpeg1_intra_block_cr, decode_mpeg1_non_intra_block,
};
constexpr int kBlockDecoderCount = static_cast<int>(std::size(kAllBlockDecoders));

// Random bits through every block decoder, with the largest weights: no read outside the
// block, no overflow (the sanitizers watch), coefficients within -2048..2047.
TEST(BlockLayer, RandomBitsStayInRange) {
  std::mt19937 rng(106);
  std::uniform_int_distribution<int> byte(0, 255);
  auto m = decode_test::reader_over({});
  auto wa = work_area(255 * 112, 255 * 112, 0);
  for (int round = 0; round < 4000; ++round) {
    std::vector<uint8_t> data(64);
    for (uint8_t& b : data) b = static_cast<uint8_t>(round % 3 == 0 ? byte(rng) & byte(rng) : byte(rng));
    m->source.data = data;
    reader_seek(m->get(), 0, 0);
    wa->intra_dc_precision = round & 3;
    wa->intra_vlc_format = (round >> 2) & 1;
    wa->alternate_scan = (round >> 3) & 1;
    int16_t c[64];
    for (int k = 0; k < 6; ++k) {
      if (kAllBlockDecoders[(round + k) % kBlockDecoderCount](m->get(), c, wa.get())) {
        for (int i = 0; i < 64; ++i) ASSERT_TRUE(c[i] >= -2048 && c[i] <= 2047);
      }
    }
  }
}

// The same random bits through a reader that holds them all (or, with packet_bytes, one fed
// packets of that size, as a program stream's source feeds the decoder) and one fed a byte at
// a time, each with a work area of its own whose DC precision and code options the round
// chooses.
struct ReadersOver {
  ReadersOver(const std::vector<uint8_t>& data, int round, int32_t packet_bytes = 0)
      : whole(decode_test::reader_over(data, packet_bytes)),
        trickle(decode_test::reader_over(data, 1)),
        wa_whole(work_area(255 * 112, 255 * 112, round & 3)),
        wa_trickle(work_area(255 * 112, 255 * 112, round & 3)) {
    for (DecoderWorkArea* wa : {wa_whole.get(), wa_trickle.get()}) {
      wa->intra_vlc_format = (round >> 2) & 1;
      wa->alternate_scan = (round >> 3) & 1;
    }
  }
  std::unique_ptr<decode_test::MemoryReader> whole, trickle;
  std::unique_ptr<DecoderWorkArea> wa_whole, wa_trickle;

  // Both work areas' current matrices (those of scale code 1): stream weights 1..255 at random times one scale of
  // 1..112, so that some coefficients need no saturation and others do.
  void random_weights(std::mt19937& rng) {
    const int scale = 1 + static_cast<int>(rng() % 112);
    for (int k = 0; k < 4; ++k)
      for (int i = 0; i < 64; ++i) {
        const auto w = static_cast<int16_t>((1 + rng() % 255) * scale);
        wa_whole->matrices[1][k][i] = w;
        wa_trickle->matrices[1][k][i] = w;
      }
  }
};

// A block that lies wholly in the reader's buffer is read through a 64-bit window, any other
// through the reader itself. Random bits decoded block after block both ways (all the data in
// one buffer; a source giving one byte per read, so that no block ever lies in the buffer)
// give the same results, coefficients, DC predictors and positions.
TEST(BlockLayer, WindowReadsMatchTheReader) {
  std::mt19937 rng(2110);
  std::uniform_int_distribution<int> byte(0, 255);
  for (int round = 0; round < 300; ++round) {
    // Sparse bits (many escapes and long codes) or dense ones (short codes).
    std::vector<uint8_t> data(2048);
    for (uint8_t& b : data) b = static_cast<uint8_t>(round % 3 == 0 ? byte(rng) & byte(rng) : byte(rng));
    ReadersOver both(data, round);
    auto& [whole, trickle, wa_whole, wa_trickle] = both;
    for (int k = 0; k < 60; ++k) {
      const BlockDecoderFn fn = kAllBlockDecoders[(round + k) % kBlockDecoderCount];
      BlockResult a{}, b{};
      a.result = fn(whole->get(), a.c, wa_whole.get());
      b.result = fn(trickle->get(), b.c, wa_trickle.get());
      ASSERT_EQ(a.result, b.result) << "round " << round << " block " << k;
      ASSERT_EQ(std::memcmp(a.c, b.c, sizeof a.c), 0) << "round " << round << " block " << k;
      ASSERT_EQ(bits_consumed(*whole), bits_consumed(*trickle)) << "round " << round << " block " << k;
      for (int c = 0; c < 3; ++c) ASSERT_EQ(wa_whole->dc_predictor[c], wa_trickle->dc_predictor[c]);
    }
  }
}

// The blocks of a macroblock in one call (through one window where they all lie in the
// buffer) against the form's block decoders called in turn on a reader that never holds a
// whole block: every form, every block count, random coded patterns, sparse and dense bits.
// The data's length varies from round to round so that the one call takes its per-block way
// too, from some point on or from the start, when fewer bytes remain than its blocks may take;
// every second round the one call's reader is fed packets of a few hundred bytes, so that
// blocks near a packet's end are read through a copy of its last bytes, and those that run
// into the next packet through the reader. One round in four has the largest weights everywhere (every
// value saturates), the others random weights.
TEST(BlockLayer, MacroblockBlocksMatchTheBlockDecoders) {
  std::mt19937 rng(3321);
  std::uniform_int_distribution<int> byte(0, 255);
  const int32_t forms[] = {kBlocksNone, kBlocksIntra, kBlocksNonIntra, kBlocksMpeg1Intra, kBlocksMpeg1NonIntra};
  const int32_t counts[] = {6, 8, 12};
  for (int round = 0; round < 200; ++round) {
    std::vector<uint8_t> data(1500 + 400 * (round % 7));
    for (uint8_t& b : data) b = static_cast<uint8_t>(round % 3 == 0 ? byte(rng) & byte(rng) : byte(rng));
    ReadersOver both(data, round, round % 2 ? 200 + 97 * (round % 9) : 0);
    if (round % 4 != 0) both.random_weights(rng);
    auto& [whole, trickle, wa_whole, wa_trickle] = both;
    for (int k = 0; k < 40; ++k) {
      const int32_t form = forms[(round + k) % 5];
      const int32_t count = counts[(round / 5 + k) % 3];
      const uint32_t coded = static_cast<uint32_t>(rng()) & ((1u << count) - 1);
      alignas(16) int16_t a[kMaxBlocksPerMacroblock][64] = {}, b[kMaxBlocksPerMacroblock][64] = {};
      const uint32_t da = decode_macroblock_blocks(whole->get(), a, wa_whole.get(), form, count, coded);
      const uint32_t db = decode_macroblock_blocks_plain(trickle->get(), b, wa_trickle.get(), form, count, coded);
      const std::string where = "round " + std::to_string(round) + " macroblock " + std::to_string(k);
      ASSERT_EQ(da, db) << where;
      for (int i = 0; i < count; ++i) {
        if (!(da & (1u << i))) continue;
        ASSERT_EQ(std::memcmp(a[i], b[i], sizeof a[i]), 0) << where << " block " << i;
      }
      ASSERT_EQ(bits_consumed(*whole), bits_consumed(*trickle)) << where;
      // What the macroblock layer reads next is the stream's bits in both, also after a
      // block that ended in an error just behind an escape.
      ASSERT_EQ(show_bits(whole->get(), 25), show_bits(trickle->get(), 25)) << where;
      for (int c = 0; c < 3; ++c) ASSERT_EQ(wa_whole->dc_predictor[c], wa_trickle->dc_predictor[c]) << where;
    }
  }
}

}  // namespace

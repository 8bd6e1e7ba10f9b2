// Sequence and picture headers built bit by bit: the extensions, the set-up into the work
// area, the headers the decoder refuses, and damaged input.
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <vector>

#include "decode/mpeg2_decoder.h"
#include "tests/decode/bit_source.h"

using decode_test::BitWriter;
using decode_test::reader_over;

namespace {

// Field values that write_sequence turns into a sequence header. h and v are the 12-bit sizes.
// h_ext and v_ext are the 2-bit extension values that the parser adds as multiples of 4096. ext
// decides whether a sequence extension follows. The defaults describe a 352×288 progressive 4:2:0
// MPEG-2 sequence.
struct SeqFields {
  int h = 352, v = 288, aspect = 1, rate = 3;
  bool ext = true;
  int progressive = 1, chroma = 1, h_ext = 0, v_ext = 0;
  int rate_n = 0, rate_d = 0;
};

// Writes the header bits that follow the 0xB3 start code, without the code itself, because the
// parsers are called with the reader already past it. The bit rate is 5000 in 18 bits and the VBV
// size is 112 in 10 bits. The last three zero bits end the header with no matrices loaded. When
// ext is set, an extension with identifier 1 adds high bits of 3 and 2 to those two fields and the
// frame-rate n and d.
void write_sequence(BitWriter& w, const SeqFields& f) {
  w.put(f.h, 12).put(f.v, 12).put(f.aspect, 4).put(f.rate, 4).put(5000, 18).put(1, 1);
  w.put(112, 10).put(0, 1).put(0, 1).put(0, 1);
  if (f.ext) {
    // Identifier 1 in four bits, profile and level 0x48, then the progressive flag and a 2-bit
    // chroma_format.
    w.start_code(0xB5).put(1, 4).put(0x48, 8).put(f.progressive, 1).put(f.chroma, 2);
    w.put(f.h_ext, 2).put(f.v_ext, 2).put(3, 12).put(1, 1).put(2, 8).put(0, 1);
    w.put(f.rate_n, 2).put(f.rate_d, 5);
  }
}

// The outcome of one sequence-header parse, plus the 32 bits the reader shows afterwards, which
// tell a test where the parser stopped.
struct Parsed {
  int32_t result;
  SequenceHeaderInfo seq;
  uint32_t next_code;
};

// The reader is built over a copy of the bytes, and Parsed starts zeroed. next_code is read with
// show_bits, so it sees the following start code with its 0x000001 prefix, for example 0x1B8.
Parsed parse_sequence_bytes(const std::vector<uint8_t>& bytes) {
  auto m = reader_over(bytes);
  Parsed p{};
  p.result = parse_sequence_header(m->get(), &p.seq);
  p.next_code = show_bits(m->get(), 32);
  return p;
}

// The group start code and 32 zero bits give the parser a real start code to stop before, so a
// test can check it is not consumed.
Parsed parse_sequence_fields(const SeqFields& f) {
  BitWriter w;
  write_sequence(w, f);
  w.start_code(0xB8).put(0, 32);
  return parse_sequence_bytes(w.bytes());
}

// A header without an extension is read as MPEG-1. Setting v to 289 makes the rounding visible:
// 289 is rounded up to 304, the next multiple of 16. MPEG-1 is reported progressive. The four
// set-up calls then fill the work area from the parsed record.
TEST(SequenceHeader, Mpeg1SetUp) {
  SeqFields f;
  f.ext = false;
  f.v = 289;
  const Parsed p = parse_sequence_fields(f);
  ASSERT_EQ(p.result, 1);
  EXPECT_EQ(p.next_code, 0x1B8u);  // left on the next start code
  EXPECT_EQ(p.seq.has_sequence_extension, 0);
  EXPECT_EQ(p.seq.coded_height, 304);
  EXPECT_EQ(sequence_progressive(&p.seq), 1);
  auto wa = std::make_unique<DecoderWorkArea>();
  sequence_height_info(&p.seq, &wa->slice);
  sequence_format_info(&p.seq, &wa->macroblock);
  load_quant_matrices(&p.seq, wa.get());
  sequence_chroma_format(&p.seq, &wa->prediction);
  EXPECT_EQ(wa->macroblock.mpeg1, 1);
  EXPECT_EQ(wa->macroblock.chroma_format, 1);
  // -1 marks "no scalable extension" in both the macroblock and slice contexts.
  EXPECT_EQ(wa->macroblock.scalable_mode, -1);
  EXPECT_EQ(wa->slice.scalable_mode, -1);
  // MPEG-1 has no slice_vertical_position_extension, so the slice context gets height 0 rather
  // than 289.
  EXPECT_EQ(wa->slice.vertical_size, 0);
  EXPECT_EQ(wa->chroma_format, 1);
  EXPECT_EQ(wa->prediction.chroma_format, 1);
  // Default matrices in raster order.
  EXPECT_EQ(wa->matrices[0][kIntraLuma][0], 8);
  // Raster index 1 and raster index 8 both come from zigzag positions of the default intra matrix
  // and hold 16. The non-intra default is 16 everywhere.
  EXPECT_EQ(wa->matrices[0][kIntraLuma][1], 16);
  EXPECT_EQ(wa->matrices[0][kIntraLuma][8], 16);
  EXPECT_EQ(wa->matrices[0][kIntraChroma][63], 83);
  EXPECT_EQ(wa->matrices[0][kNonIntraChroma][17], 16);
}

// Coded sizes are rounded up: to 16 for progressive sequences, and to 32 in height for interlaced
// ones. For example 1090 interlaced becomes 1120 (35×32), 1080 becomes 1088 either way, and width
// 721 becomes 736 (46×16).
TEST(SequenceHeader, SizesAndRates) {
  struct Case {
    SeqFields f;
    int h, v, coded_w, coded_h;
  };
  // Builds default fields with only the sizes, progressive flag and extension high bits changed.
  auto make = [](int h, int v, int progressive, int h_ext, int v_ext) {
    SeqFields f;
    f.h = h, f.v = v, f.progressive = progressive, f.h_ext = h_ext, f.v_ext = v_ext;
    return f;
  };
  // Case four: 0x500 plus 1×4096 gives 5376. Case five: 16 plus 2×4096 gives 8208, already a
  // multiple of 16.
  const Case cases[] = {
      {make(1920, 1080, 0, 0, 0), 1920, 1080, 1920, 1088},
      {make(1920, 1080, 1, 0, 0), 1920, 1080, 1920, 1088},
      {make(1920, 1090, 0, 0, 0), 1920, 1090, 1920, 1120},
      {make(0x500, 16, 1, 1, 0), 5376, 16, 5376, 16},
      {make(721, 0x10, 1, 0, 2), 721, 8208, 736, 8208},
  };
  for (const Case& c : cases) {
    const Parsed p = parse_sequence_fields(c.f);
    ASSERT_EQ(p.result, 1);
    EXPECT_EQ(p.seq.horizontal_size, c.h);
    EXPECT_EQ(p.seq.vertical_size, c.v);
    EXPECT_EQ(p.seq.coded_width, c.coded_w);
    EXPECT_EQ(p.seq.coded_height, c.coded_h);
    // The extension's 12-bit value 3 lands above the header's 18 bits: 3×2^18 is added to 5000.
    EXPECT_EQ(p.seq.bit_rate, 5000 + 3 * 262144);
    // The 8-bit VBV extension value 2 lands above the header's 10 bits: 2×1024 is added to 112.
    EXPECT_EQ(p.seq.vbv_buffer_size, 112 + 2 * 1024);
    EXPECT_EQ(p.seq.profile_and_level_indication, 0x48);
  }
  // The frame-rate extension fields are stored as written, with no rate computed from them.
  SeqFields f;
  f.rate_n = 2;
  f.rate_d = 1;
  const Parsed p = parse_sequence_fields(f);
  EXPECT_EQ(p.seq.frame_rate_extension_n, 2);
  EXPECT_EQ(p.seq.frame_rate_extension_d, 1);
  EXPECT_EQ(p.seq.low_delay, 0);
}

// After the sequence extension come a display extension (identifier 2), a scalable extension
// (identifier 5) and an identifier the parser does not know. All of them are read before the group
// start code.
TEST(SequenceHeader, DisplayAndScalableExtensions) {
  BitWriter w;
  write_sequence(w, SeqFields{});
  // video_format 5, colour_description 1, then three 8-bit colour fields, followed by the 14-bit
  // display width and height split by a marker bit.
  w.start_code(0xB5).put(2, 4).put(5, 3).put(1, 1).put(1, 8).put(6, 8).put(7, 8);
  w.put(700, 14).put(1, 1).put(500, 14);
  // scalable_mode 1 with layer 3, the 14-bit lower-layer sizes 176 and 144, then four 5-bit
  // subsampling factors. The test checks only the fourth.
  w.start_code(0xB5).put(5, 4).put(1, 2).put(3, 4).put(176, 14).put(1, 1).put(144, 14);
  w.put(1, 5).put(2, 5).put(3, 5).put(4, 5);
  w.start_code(0xB5).put(9, 4).put(0xFFFF, 16);  // unknown identifier: skipped
  w.start_code(0xB8).put(0, 32);
  Parsed p = parse_sequence_bytes(w.bytes());
  ASSERT_EQ(p.result, 1);
  EXPECT_EQ(p.next_code, 0x1B8u);
  EXPECT_EQ(p.seq.has_display_extension, 1);
  EXPECT_EQ(p.seq.video_format, 5);
  EXPECT_EQ(p.seq.colour_primaries, 1);
  EXPECT_EQ(p.seq.transfer_characteristics, 6);
  EXPECT_EQ(p.seq.matrix_coefficients, 7);
  EXPECT_EQ(p.seq.display_horizontal_size, 700);
  EXPECT_EQ(p.seq.display_vertical_size, 500);
  EXPECT_EQ(p.seq.has_scalable_extension, 1);
  EXPECT_EQ(p.seq.scalable_mode, 1);
  EXPECT_EQ(p.seq.layer_id, 3);
  EXPECT_EQ(p.seq.lower_layer_prediction_horizontal_size, 176);
  EXPECT_EQ(p.seq.lower_layer_prediction_vertical_size, 144);
  EXPECT_EQ(p.seq.vertical_subsampling_factor_n, 4);

  // A second stream, in which scalable_mode 3 carries the picture-mux fields instead of the
  // lower-layer sizes. p is overwritten with its result.
  BitWriter t;
  write_sequence(t, SeqFields{});
  // Layer 0, picture_mux_enable 1, mux_to_progressive_sequence 1, then 3-bit order 5 and 3-bit
  // factor 6.
  t.start_code(0xB5).put(5, 4).put(3, 2).put(0, 4).put(1, 1).put(1, 1).put(5, 3).put(6, 3);
  t.start_code(0xB8);
  p = parse_sequence_bytes(t.bytes());
  EXPECT_EQ(p.seq.scalable_mode, 3);
  EXPECT_EQ(p.seq.picture_mux_enable, 1);
  EXPECT_EQ(p.seq.mux_to_progressive_sequence, 1);
  EXPECT_EQ(p.seq.picture_mux_order, 5);
  EXPECT_EQ(p.seq.picture_mux_factor, 6);
}

// Repeated sequence extensions replace the high bits instead of adding them up (which would
// overflow the bit rate after two of them).
TEST(SequenceHeader, RepeatedSequenceExtensions) {
  // Every base field is at its largest value. The three extensions give horizontal high bits 3, 2
  // and 1 and always vertical 3, so only the last extension's values may survive.
  BitWriter w;
  w.put(0xFFF, 12).put(0xFFF, 12).put(1, 4).put(3, 4).put(0x3FFFF, 18).put(1, 1).put(0x3FF, 10);
  w.put(0, 1).put(0, 1).put(0, 1);
  for (int k = 0; k < 3; ++k) {
    // 3 - k is the horizontal extension value, so the final one is 1, not the sum 6.
    w.start_code(0xB5).put(1, 4).put(0x48, 8).put(1, 1).put(1, 2).put(3 - k, 2).put(3, 2);
    w.put(0xFFF, 12).put(1, 1).put(0xFF, 8).put(0, 1).put(0, 2).put(0, 5);
  }
  w.start_code(0xB8);
  const Parsed p = parse_sequence_bytes(w.bytes());
  ASSERT_EQ(p.result, 1);
  EXPECT_EQ(p.seq.horizontal_size, 0xFFF + 1 * 4096);
  EXPECT_EQ(p.seq.vertical_size, 0xFFF + 3 * 4096);
  // 0x3FFFF + 0xFFF×2^18 is 2^30 − 1, which still fits in 32 signed bits.
  EXPECT_EQ(p.seq.bit_rate, 0x3FFFF + 0xFFF * 262144);
  EXPECT_EQ(p.seq.vbv_buffer_size, 0x3FF + 0xFF * 1024);
}

// A user data start code between the extensions stops extension parsing. The display extension
// after it is left unread, and the reader stays on 0x1B2.
TEST(SequenceHeader, UserDataEndsTheExtensions) {
  BitWriter w;
  write_sequence(w, SeqFields{});
  w.start_code(0xB2).put(0x41424344, 32);
  w.start_code(0xB5).put(2, 4).put(5, 3).put(0, 1).put(700, 14).put(1, 1).put(500, 14);
  w.start_code(0xB8);
  const Parsed p = parse_sequence_bytes(w.bytes());
  EXPECT_EQ(p.result, 1);
  EXPECT_EQ(p.seq.has_sequence_extension, 1);
  EXPECT_EQ(p.seq.has_display_extension, 0);
  EXPECT_EQ(p.next_code, 0x1B2u);
}

// An MPEG-1 header that loads both matrices. The intra values 1..64 and the non-intra values
// 200..137 are written in bitstream (zigzag) order.
TEST(SequenceHeader, LoadedMatricesAreUnzigzagged) {
  BitWriter w;
  w.put(352, 12).put(288, 12).put(1, 4).put(3, 4).put(5000, 18).put(1, 1).put(112, 10).put(0, 1);
  // This is the load_intra flag; the bit before it is the constrained-parameters flag.
  w.put(1, 1);
  for (int i = 0; i < 64; ++i) w.put(i + 1, 8);
  w.put(1, 1);
  for (int i = 0; i < 64; ++i) w.put(200 - i, 8);
  w.start_code(0xB8);
  const Parsed p = parse_sequence_bytes(w.bytes());
  ASSERT_EQ(p.result, 1);
  EXPECT_EQ(p.seq.intra_quantiser_matrix[2], 3);  // bitstream order kept
  auto wa = std::make_unique<DecoderWorkArea>();
  load_quant_matrices(&p.seq, wa.get());
  for (int i = 0; i < 64; ++i) {
    // Without an extension, the chroma tables take the luma values. Entry i of each stored matrix
    // moves to raster position kScan[0][i].
    EXPECT_EQ(wa->matrices[0][kIntraLuma][kScan[0][i]], i + 1);
    EXPECT_EQ(wa->matrices[0][kIntraChroma][kScan[0][i]], i + 1);
    EXPECT_EQ(wa->matrices[0][kNonIntraLuma][kScan[0][i]], 200 - i);
    EXPECT_EQ(wa->matrices[0][kNonIntraChroma][kScan[0][i]], 200 - i);
  }
  EXPECT_EQ(wa->matrices[0][kIntraLuma][8], 3);  // zigzag index 2 is raster 8
}

// Headers that would make a later stage divide by zero or call through a wild pointer.
TEST(SequenceHeader, RefusesUndecodableHeaders) {
  // Width or height zero refuses the header, in both MPEG-1 and MPEG-2, as does chroma_format 0. A
  // zero base width with extension value 1 gives 4096 and is accepted.
  struct Case {
    const char* what;
    SeqFields f;
    int32_t result;
  };
  auto with = [](auto change) {
    SeqFields f;
    change(f);
    return f;
  };
  const Case cases[] = {
      {"zero width", with([](SeqFields& f) { f.h = 0; }), 0},
      {"zero height", with([](SeqFields& f) { f.v = 0; }), 0},
      {"zero width, MPEG-1", with([](SeqFields& f) { f.h = 0, f.ext = false; }), 0},
      {"reserved chroma_format 0", with([](SeqFields& f) { f.chroma = 0; }), 0},
      {"width from the extension only", with([](SeqFields& f) { f.h = 0, f.h_ext = 1; }), 1},
      {"4:4:4", with([](SeqFields& f) { f.chroma = 3; }), 1},
      {"4:2:2", with([](SeqFields& f) { f.chroma = 2; }), 1},
  };
  // c.what names the failing case in the test output.
  for (const Case& c : cases) EXPECT_EQ(parse_sequence_fields(c.f).result, c.result) << c.what;
}

// A record that did not come through the parser (an index file, say) with a reserved
// chroma_format still sets up 4:2:0, never an index outside the block-decoder table.
TEST(SequenceHeader, ReservedChromaFormatSetsUp420) {
  // A zeroed record filled by hand, never passed through parse_sequence_header, so its reserved
  // chroma_format 0 reaches the set-up functions.
  SequenceHeaderInfo seq{};
  seq.horizontal_size = 352;
  seq.vertical_size = 288;
  seq.has_sequence_extension = 1;
  seq.chroma_format = 0;
  auto wa = std::make_unique<DecoderWorkArea>();
  sequence_format_info(&seq, &wa->macroblock);
  load_quant_matrices(&seq, wa.get());
  sequence_chroma_format(&seq, &wa->prediction);
  EXPECT_EQ(wa->macroblock.chroma_format, 1);
  EXPECT_EQ(wa->chroma_format, 1);
  EXPECT_EQ(wa->prediction.chroma_format, 1);
}

// slice_vertical_position_extension is present when vertical_size is above 2800 in an
// MPEG-2 sequence (not when only the rounded coded height is).
TEST(SequenceHeader, SliceExtensionHeight) {
  // ext false writes an MPEG-1 header, whose slice context height stays 0.
  struct Case {
    int v, progressive;
    bool ext;
    bool slice_extension;
  };
  // 2800 interlaced rounds to 2816 (88×32), yet it gets no extension, because only vertical_size
  // itself is compared.
  const Case cases[] = {
      {2800, 0, true, false},  // coded height 2816
      {2801, 1, true, true},   {2816, 0, true, true},
      {2800, 1, true, false},  {2900, 1, false, false},  // MPEG-1 has no such extension
  };
  for (const Case& c : cases) {
    SeqFields f;
    f.v = c.v, f.progressive = c.progressive, f.ext = c.ext;
    const Parsed p = parse_sequence_fields(f);
    SliceContext slice{};
    sequence_height_info(&p.seq, &slice);
    // The slice context's vertical_size above 2800 stands for "slices carry the extension"; c.v
    // labels a failing case.
    EXPECT_EQ(slice.vertical_size > 2800, c.slice_extension) << c.v;
  }
}

// ---- Picture headers.

struct CodingFields {
  // Defaults for the picture coding extension. All four f_codes are 15, and the picture is a frame
  // (structure 3) with top_field_first set.
  int f[4] = {15, 15, 15, 15};
  int dc = 0, structure = 3, tff = 1, fpfd = 0, cmv = 0, qst = 0, ivf = 0, alt = 0, rff = 0;
  int c420 = 0, pf = 0, composite = 0;
};

// Writes an extension with identifier 8: four 4-bit f_codes in the order forward horizontal,
// forward vertical, backward horizontal, backward vertical, then two 2-bit fields and ten flags.
void write_coding(BitWriter& w, const CodingFields& c) {
  w.start_code(0xB5).put(8, 4);
  for (int f : c.f) w.put(f, 4);
  w.put(c.dc, 2).put(c.structure, 2).put(c.tff, 1).put(c.fpfd, 1).put(c.cmv, 1).put(c.qst, 1);
  w.put(c.ivf, 1).put(c.alt, 1).put(c.rff, 1).put(c.c420, 1).put(c.pf, 1).put(c.composite, 1);
  // When composite is set, five composite-display fields follow: field_sequence 5, burst_amplitude
  // 100 in 7 bits and sub_carrier_phase 200 in 8 bits.
  if (c.composite) w.put(1, 1).put(5, 3).put(1, 1).put(100, 7).put(200, 8);
}

// Writes the picture header after its 0x100 start code. The fields are temporal reference 5, the
// 3-bit type and a 16-bit VBV delay of 0xFFFF.
void write_picture_start(BitWriter& w, int type, int fwd_f = 7, int bwd_f = 7) {
  w.put(5, 10).put(type, 3).put(0xFFFF, 16);
  // P (2) and B (3) pictures carry a full-pel flag of 0 and a 3-bit forward f_code. B pictures add
  // the backward pair, whose full-pel flag is 1.
  if (type == 2 || type == 3) w.put(0, 1).put(fwd_f, 3);
  if (type == 3) w.put(1, 1).put(bwd_f, 3);
  // A zero extra_bit_picture ends the header with no extra information bytes.
  w.put(0, 1);
}

struct ParsedPic {
  int32_t result;
  PictureHeaderInfo pic;
  uint32_t next_code;
};

// progressive is the sequence's progressive flag. It is passed by pointer and defaults to
// interlaced.
ParsedPic parse_picture_bytes(const std::vector<uint8_t>& bytes, int32_t progressive = 0) {
  auto m = reader_over(bytes);
  ParsedPic p{};
  p.result = parse_picture_header(m->get(), &p.pic, &progressive);
  p.next_code = show_bits(m->get(), 32);
  return p;
}

// A hand-written MPEG-1 B picture: temporal reference 77, VBV delay 0x1234, forward full-pel 1
// with f_code 2, and backward full-pel 0 with f_code 3.
TEST(PictureHeader, Mpeg1Fields) {
  BitWriter w;
  w.put(77, 10).put(3, 3).put(0x1234, 16).put(1, 1).put(2, 3).put(0, 1).put(3, 3);
  // Each extra information byte is preceded by a 1 bit, and the final 0 bit ends the list.
  w.put(1, 1).put(0xAA, 8).put(1, 1).put(0x55, 8).put(0, 1);  // extra_information_picture
  w.start_code(0x01).put(0, 32);
  const ParsedPic p = parse_picture_bytes(w.bytes());
  ASSERT_EQ(p.result, 1);
  EXPECT_EQ(p.next_code, 0x101u);
  EXPECT_EQ(p.pic.temporal_reference, 77);
  EXPECT_EQ(p.pic.picture_coding_type, 3);
  EXPECT_EQ(p.pic.vbv_delay, 0x1234);
  EXPECT_EQ(p.pic.full_pel_forward_vector, 1);
  EXPECT_EQ(p.pic.forward_f_code, 2);
  EXPECT_EQ(p.pic.full_pel_backward_vector, 0);
  EXPECT_EQ(p.pic.backward_f_code, 3);
  EXPECT_EQ(p.pic.has_coding_extension, 0);

  // Without a coding extension, the frame is progressive and neither repeat_first_field nor
  // top_field_first is set.
  FrameDescriptor fd{};
  apply_picture_frame_flags(&p.pic, &fd);
  EXPECT_EQ(fd.picture_coding_type, 3);
  EXPECT_EQ(fd.repeat_first_field, 0);
  EXPECT_EQ(fd.top_field_first, 0);
  EXPECT_EQ(fd.progressive_frame, 1);

  // scalable_mode -1 and the scaling routine are set by hand, as the sequence set-up would do.
  auto wa = std::make_unique<DecoderWorkArea>();
  wa->macroblock.scalable_mode = -1;
  wa->scale_matrices = scale_quant_matrices;
  apply_picture_prediction(&p.pic, &wa->macroblock);
  EXPECT_EQ(wa->macroblock.picture_structure, 3);
  EXPECT_EQ(wa->macroblock.frame_pred_frame_dct, 1);
  // An MPEG-1 f_code serves both the horizontal and vertical entries of its direction.
  EXPECT_EQ(wa->macroblock.f_code[0][0], 2);
  EXPECT_EQ(wa->macroblock.f_code[0][1], 2);
  EXPECT_EQ(wa->macroblock.f_code[1][0], 3);
  EXPECT_EQ(wa->macroblock.full_pel[0], 1);
  EXPECT_EQ(wa->macroblock.full_pel[1], 0);
  EXPECT_EQ(wa->macroblock.mb_type, &get_mb_type_b);
  apply_picture_quantisation(&p.pic, wa.get());
  EXPECT_EQ(wa->picture_structure, 3);
  EXPECT_EQ(wa->q_scale_type, 0);
  // first_field is set to 1 first, so the frame picture is seen to clear it.
  wa->prediction.first_field = 1;
  apply_picture_slices(&p.pic, &wa->prediction);
  EXPECT_EQ(wa->prediction.first_field, 0);
  EXPECT_EQ(wa->prediction.picture_structure, 3);
}

TEST(PictureHeader, CodingExtensionAndUserData) {
  BitWriter w;
  write_picture_start(w, 2);
  w.start_code(0xB2).put(0x12345678, 32);
  CodingFields c;
  // The backward f_codes keep their default 15, since a P picture does not use them.
  c.f[0] = 3, c.f[1] = 4, c.dc = 2, c.structure = 3, c.tff = 1, c.qst = 1, c.ivf = 1, c.alt = 1;
  c.rff = 1, c.pf = 0, c.composite = 1;
  write_coding(w, c);
  w.start_code(0xB2).put(0x9ABC, 16);
  w.start_code(0xB5).put(7, 4);  // display extension: 3 offsets for an interlaced frame with rff
  // Each offset is a 16-bit value and a marker bit, giving horizontal 100+i and vertical 0xFF00+i.
  for (int i = 0; i < 3; ++i) w.put(100 + i, 16).put(1, 1).put(0xFF00 + i, 16).put(1, 1);
  w.start_code(0xB5).put(4, 4).put(1, 1).put(0x42, 8).put(1, 1).put(0x7F, 7).put(1, 1);
  w.put(0xABCDE, 20).put(1, 1).put(0x12345, 22).put(1, 1).put(0x3FFFFF, 22);
  // Temporal scalable extension (identifier 10): a 2-bit field, then forward reference 300 and
  // backward reference 400 in 10 bits each.
  w.start_code(0xB5).put(10, 4).put(2, 2).put(300, 10).put(1, 1).put(400, 10);
  // Spatial scalable extension (identifier 9): a 10-bit field and a marker come before the two
  // 15-bit offsets 1000 and 2000, followed by table index 2 and two 1-bit flags.
  w.start_code(0xB5).put(9, 4).put(12, 10).put(1, 1).put(1000, 15).put(1, 1).put(2000, 15);
  w.put(2, 2).put(1, 1).put(0, 1);
  w.start_code(0xB2).put(1, 8);
  w.start_code(0x01).put(0, 32);
  const ParsedPic p = parse_picture_bytes(w.bytes(), 0);
  ASSERT_EQ(p.result, 1);
  EXPECT_EQ(p.next_code, 0x101u);  // user data after the last extension is passed over
  const PictureHeaderInfo& h = p.pic;
  ASSERT_EQ(h.has_coding_extension, 1);
  EXPECT_EQ(h.coding.f_code[0][0], 3);
  EXPECT_EQ(h.coding.f_code[0][1], 4);
  EXPECT_EQ(h.coding.f_code[1][1], 15);
  EXPECT_EQ(h.coding.intra_dc_precision, 2);
  EXPECT_EQ(h.coding.q_scale_type, 1);
  EXPECT_EQ(h.coding.intra_vlc_format, 1);
  EXPECT_EQ(h.coding.alternate_scan, 1);
  EXPECT_EQ(h.coding.repeat_first_field, 1);
  EXPECT_EQ(h.coding.composite_display_flag, 1);
  EXPECT_EQ(h.coding.field_sequence, 5);
  EXPECT_EQ(h.coding.burst_amplitude, 100);
  EXPECT_EQ(h.coding.sub_carrier_phase, 200);
  ASSERT_EQ(h.has_display_extension, 1);
  EXPECT_EQ(h.display.number_of_frame_centre_offsets, 3);
  EXPECT_EQ(h.display.frame_centre_horizontal_offset[2], 102);
  EXPECT_EQ(h.display.frame_centre_vertical_offset[1], 0xFF01);
  ASSERT_EQ(h.has_copyright_extension, 1);
  EXPECT_EQ(h.copyright.copyright_identifier, 0x42);
  EXPECT_EQ(h.copyright.reserved, 0x7F);
  EXPECT_EQ(h.copyright.copyright_number_1, 0xABCDE);
  EXPECT_EQ(h.copyright.copyright_number_3, 0x3FFFFF);
  ASSERT_EQ(h.has_temporal_scalable_extension, 1);
  EXPECT_EQ(h.temporal.forward_temporal_reference, 300);
  EXPECT_EQ(h.temporal.backward_temporal_reference, 400);
  ASSERT_EQ(h.has_spatial_scalable_extension, 1);
  EXPECT_EQ(h.spatial.lower_layer_horizontal_offset, 1000);
  EXPECT_EQ(h.spatial.lower_layer_vertical_offset, 2000);
  EXPECT_EQ(h.spatial.spatial_temporal_weight_code_table_index, 2);
  EXPECT_EQ(h.spatial.lower_layer_progressive_frame, 1);

  FrameDescriptor fd{};
  apply_picture_frame_flags(&h, &fd);
  EXPECT_EQ(fd.repeat_first_field, 1);
  EXPECT_EQ(fd.top_field_first, 1);
  EXPECT_EQ(fd.progressive_frame, 0);
}

// The number of offsets depends on the sequence and picture. In a progressive sequence it is 3
// with repeat and top-first, 2 with repeat alone, and 1 otherwise. In an interlaced one, field
// pictures have 1, and frames have 3 with repeat_first_field or 2 without.
TEST(PictureHeader, FrameCentreOffsetCount) {
  struct Case {
    int progressive_sequence, structure, tff, rff, count;
  };
  const Case cases[] = {{1, 3, 1, 1, 3}, {1, 3, 0, 1, 2}, {1, 3, 1, 0, 1}, {0, 1, 0, 0, 1},
                        {0, 2, 1, 1, 1}, {0, 3, 0, 1, 3}, {0, 3, 1, 0, 2}};
  for (const Case& c : cases) {
    // All-ones input lets every offset field be read whatever the count, so only the count is
    // checked.
    auto m = reader_over(std::vector<uint8_t>(32, 0xFF));
    PictureDisplayExtension e{};
    parse_picture_display_extension(m->get(), &e, c.progressive_sequence, c.structure, c.tff, c.rff);
    EXPECT_EQ(e.number_of_frame_centre_offsets, c.count);
  }
}

TEST(PictureHeader, RefusesUndecodablePictures) {
  struct Case {
    const char* what;
    int type, fwd, bwd;
    bool ext;
    int f[4];
    int structure, cmv;
    int32_t result;
  };
  // In MPEG-1 cases the f[] array is empty. For a P picture, bwd is never written.
  const Case cases[] = {
      {"MPEG-1 P with forward_f_code 0", 2, 0, 0, false, {}, 3, 0, 0},
      {"MPEG-1 B with backward_f_code 0", 3, 1, 0, false, {}, 3, 0, 0},
      {"MPEG-1 P", 2, 1, 0, false, {}, 3, 0, 1},
      {"MPEG-1 I", 1, 0, 0, false, {}, 3, 0, 1},
      {"P with f_code[0][0] 0", 2, 7, 7, true, {0, 1, 15, 15}, 3, 0, 0},
      {"P with f_code[0][1] 0", 2, 7, 7, true, {1, 0, 15, 15}, 3, 0, 0},
      {"P, unused backward f_code 0", 2, 7, 7, true, {1, 1, 0, 0}, 3, 0, 1},
      {"B with f_code[1][1] 0", 3, 7, 7, true, {1, 1, 1, 0}, 3, 0, 0},
      {"I without concealment vectors, f_code 0", 1, 7, 7, true, {0, 0, 0, 0}, 3, 0, 1},
      {"I with concealment vectors, f_code 0", 1, 7, 7, true, {0, 0, 15, 15}, 3, 1, 0},
      {"reserved picture_structure 0", 1, 7, 7, true, {15, 15, 15, 15}, 0, 0, 0},
      {"bottom field", 1, 7, 7, true, {15, 15, 15, 15}, 2, 0, 1},
  };
  for (const Case& c : cases) {
    BitWriter w;
    write_picture_start(w, c.type, c.fwd, c.bwd);
    if (c.ext) {
      CodingFields cf;
      for (int i = 0; i < 4; ++i) cf.f[i] = c.f[i];
      cf.structure = c.structure;
      cf.cmv = c.cmv;
      write_coding(w, cf);
    }
    // A slice start code ends the picture data the parser may look at.
    w.start_code(0x01);
    EXPECT_EQ(parse_picture_bytes(w.bytes()).result, c.result) << c.what;
  }
}

// A work area that scales with the plain routine, the default matrices loaded.
std::unique_ptr<DecoderWorkArea> work_area_with_default_matrices() {
  // A zeroed sequence record loads no matrices, so the work area gets the default tables.
  auto wa = std::make_unique<DecoderWorkArea>();
  wa->scale_matrices = scale_quant_matrices;
  SequenceHeaderInfo seq{};
  load_quant_matrices(&seq, wa.get());
  return wa;
}

PictureHeaderInfo picture_with_matrices(int flags[4], int base) {
  PictureHeaderInfo p{};
  p.picture_coding_type = 1;
  p.has_coding_extension = 1;
  p.coding.picture_structure = 3;
  p.has_quant_matrix_extension = 1;
  int32_t* f[4] = {&p.quant.load_intra_quantiser_matrix, &p.quant.load_non_intra_quantiser_matrix,
                   &p.quant.load_chroma_intra_quantiser_matrix,
                   &p.quant.load_chroma_non_intra_quantiser_matrix};
  for (int k = 0; k < 4; ++k) {
    *f[k] = flags[k];
    for (int i = 0; i < 64; ++i) p.quant.matrix[k][i] = static_cast<uint16_t>(base + 10 * k + (i & 7));
  }
  return p;
}

TEST(PictureHeader, QuantMatrixExtensionTables) {
  auto wa = work_area_with_default_matrices();
  // Chroma intra loaded by its own flag.
  int all[4] = {1, 1, 1, 1};
  PictureHeaderInfo p = picture_with_matrices(all, 50);
  apply_picture_quantisation(&p, wa.get());
  // With base 50, the chroma intra matrix (k 2) at zigzag 3 is 50 + 20 + 3 = 73, and the chroma
  // non-intra matrix (k 3) is 83.
  EXPECT_EQ(wa->matrices[0][kIntraChroma][kScan[0][3]], 73);
  EXPECT_EQ(wa->matrices[0][kNonIntraChroma][kScan[0][3]], 83);
  // Only the intra matrix: the intra chroma table follows it, the non-intra ones stay.
  int intra_only[4] = {1, 0, 0, 0};
  // From here, the picture loads only the intra matrix, now from base 100.
  p = picture_with_matrices(intra_only, 100);
  apply_picture_quantisation(&p, wa.get());
  for (int i = 0; i < 64; ++i) {
    EXPECT_EQ(wa->matrices[0][kIntraLuma][kScan[0][i]], 100 + (i & 7));
    EXPECT_EQ(wa->matrices[0][kIntraChroma][kScan[0][i]], 100 + (i & 7));
    // 60 + (i & 7) is what the earlier call loaded as the non-intra luma matrix: base 50 + 10×1.
    EXPECT_EQ(wa->matrices[0][kNonIntraLuma][kScan[0][i]], 60 + (i & 7));
    EXPECT_EQ(wa->matrices[0][kNonIntraChroma][kScan[0][i]], 60 + (i & 7));  // from the luma table
  }
  // A picture without the extension keeps what is loaded.
  PictureHeaderInfo plain{};
  plain.picture_coding_type = 1;
  apply_picture_quantisation(&plain, wa.get());
  // Raster kScan[0][9] took zigzag entry 9, so it holds 100 + (9 & 7) = 101.
  EXPECT_EQ(wa->matrices[0][kIntraLuma][kScan[0][9]], 101);
}

// Block 0 holds the matrices themselves; the blocks after it hold scaled copies. The checked
// blocks fit block k being block 0 times the quantiser scale of code k − 1. Block 1 is zero; block
// 32 is times 62 (2×31) when q_scale_type is 0 and 112 when it is 1. Block 9 is times 16 or 8.
TEST(PictureHeader, ScaledMatrixBlocks) {
  for (int qst = 0; qst < 2; ++qst) {
    auto wa = work_area_with_default_matrices();
    PictureHeaderInfo p{};
    p.picture_coding_type = 1;
    p.has_coding_extension = 1;
    p.coding.picture_structure = 3;
    p.coding.q_scale_type = qst;
    apply_picture_quantisation(&p, wa.get());
    const int top = qst ? 112 : 62;
    for (int t = 0; t < 4; ++t)
      for (int i = 0; i < 64; ++i) {
        EXPECT_EQ(wa->matrices[1][t][i], 0);
        EXPECT_EQ(wa->matrices[32][t][i], wa->matrices[0][t][i] * top);
      }
    EXPECT_EQ(wa->matrices[9][kIntraLuma][63], 83 * (qst ? 8 : 16));
  }
  // q_scale_type 0 doubles the code (2×17 = 34); q_scale_type 1 gives 28 for code 17.
  EXPECT_EQ(quantiser_scale(1, 17), 28);
  EXPECT_EQ(quantiser_scale(0, 17), 34);
}

// The scaled blocks follow block 0: a sequence header or matrix extension that brings the
// matrices in force again keeps them (a value planted in a scaled block survives), one that
// changes a matrix has them made again from the new values.
TEST(PictureHeader, ScaledBlocksRemadeOnlyWhenMatricesChange) {
  // After this first call the scaled blocks exist, and block 5 gets a planted value that only
  // remaking the blocks would overwrite.
  auto wa = work_area_with_default_matrices();
  SequenceHeaderInfo seq{};
  PictureHeaderInfo p{};
  p.picture_coding_type = 1;
  apply_picture_quantisation(&p, wa.get());
  const int16_t planted = 12345;
  wa->matrices[5][kIntraLuma][7] = planted;

  // Reloading the same default tables must leave the scaled blocks alone.
  load_quant_matrices(&seq, wa.get());  // the same defaults
  apply_picture_quantisation(&p, wa.get());
  EXPECT_EQ(wa->matrices[5][kIntraLuma][7], planted);
  int same[4] = {0, 1, 0, 0};
  PictureHeaderInfo q = picture_with_matrices(same, 16);
  // The non-intra matrix loaded through the extension equals the default (all 16), so no table
  // changes.
  for (int i = 0; i < 64; ++i) q.quant.matrix[1][i] = 16;  // the default non-intra matrix
  apply_picture_quantisation(&q, wa.get());
  EXPECT_EQ(wa->matrices[5][kIntraLuma][7], planted);

  // A sequence non-intra matrix of all 20 changes a table. Every scaled block is made again, block
  // 5 at code 4's scale of 8, so 20×8 = 160.
  seq.load_non_intra_quantiser_matrix = 1;
  for (int i = 0; i < 64; ++i) seq.non_intra_quantiser_matrix[i] = 20;
  load_quant_matrices(&seq, wa.get());
  apply_picture_quantisation(&p, wa.get());
  for (int t = 0; t < 4; ++t)
    for (int i = 0; i < 64; ++i) EXPECT_EQ(wa->matrices[5][t][i], wa->matrices[0][t][i] * 8) << t << " " << i;
  EXPECT_EQ(wa->matrices[5][kNonIntraLuma][0], 160);

  // The value is planted again to check that the next matrix change overwrites it.
  wa->matrices[5][kIntraLuma][7] = planted;
  int intra[4] = {1, 0, 0, 0};
  q = picture_with_matrices(intra, 30);
  apply_picture_quantisation(&q, wa.get());
  // The new intra matrix starts with 30 at zigzag 0, and block 5 holds 30×8 = 240.
  EXPECT_EQ(wa->matrices[5][kIntraLuma][kScan[0][0]], 30 * 8);
  EXPECT_NE(wa->matrices[5][kIntraLuma][7], planted);
}

// A field picture after a frame starts a pair and sets first_field. The bottom field that follows
// clears it and records structure 2, and a frame then leaves it at 0.
TEST(PictureHeader, FirstFieldFlagFollowsFieldPairs) {
  PredictionParams pred{};
  PictureHeaderInfo field{};
  field.picture_coding_type = 1;
  field.has_coding_extension = 1;
  field.coding.picture_structure = 1;
  PictureHeaderInfo frame = field;
  frame.coding.picture_structure = 3;
  apply_picture_slices(&field, &pred);
  EXPECT_EQ(pred.first_field, 1);
  field.coding.picture_structure = 2;
  apply_picture_slices(&field, &pred);
  EXPECT_EQ(pred.first_field, 0);
  EXPECT_EQ(pred.picture_structure, 2);
  apply_picture_slices(&frame, &pred);
  EXPECT_EQ(pred.first_field, 0);
  apply_picture_slices(&field, &pred);
  apply_picture_slices(&frame, &pred);
  EXPECT_EQ(pred.first_field, 1);
}

// The macroblock-type reader depends on scalable_mode and the picture. Modes -1, 0 and 3 use the
// plain I, P or B reader. Mode 1 uses the spatial readers only when the picture has a spatial
// scalable extension. Mode 2 always uses the SNR reader.
TEST(PictureHeader, MacroblockTypeReaderChoice) {
  struct Case {
    int scalable_mode;
    bool spatial_ext;
    int type;
    MbTypeFn expect;
  };
  const Case cases[] = {
      {-1, false, 1, get_mb_type_i},         {-1, false, 2, get_mb_type_p},
      {0, false, 3, get_mb_type_b},          {3, true, 2, get_mb_type_p},
      {1, false, 1, get_mb_type_i},          {1, true, 1, get_mb_type_spatial_i},
      {1, true, 2, get_mb_type_spatial_p},   {1, true, 3, get_mb_type_spatial_b},
      {2, true, 1, get_mb_type_snr},         {2, false, 3, get_mb_type_snr},
  };
  for (const Case& c : cases) {
    MacroblockParams mb{};
    mb.scalable_mode = c.scalable_mode;
    PictureHeaderInfo p{};
    p.picture_coding_type = c.type;
    p.has_spatial_scalable_extension = c.spatial_ext;
    // Index 3 shows when the picture's spatial table index reaches the macroblock parameters: only
    // with the extension and outside mode 2.
    p.spatial.spatial_temporal_weight_code_table_index = 3;
    apply_picture_prediction(&p, &mb);
    EXPECT_EQ(mb.mb_type, c.expect) << c.scalable_mode << " " << c.type;
    EXPECT_EQ(mb.spatial_temporal_weight_code_table_index,
              c.scalable_mode == 2 || !c.spatial_ext ? 0 : 3);
  }
  // A D picture keeps the reader of the picture before; before any picture it still has one.
  MacroblockParams mb{};
  mb.scalable_mode = -1;
  PictureHeaderInfo d{};
  d.picture_coding_type = 4;
  // A D picture (type 4) as the first picture still leaves a reader, so slices never call through
  // null.
  apply_picture_prediction(&d, &mb);
  EXPECT_NE(mb.mb_type, nullptr);
  PictureHeaderInfo p{};
  p.picture_coding_type = 2;
  // After a P picture, a D picture keeps the P reader.
  apply_picture_prediction(&p, &mb);
  apply_picture_prediction(&d, &mb);
  EXPECT_EQ(mb.mb_type, &get_mb_type_p);
}

// ---- Damaged input: every cut of a full header set, and random bytes, parse to an end.

std::vector<uint8_t> full_headers() {
  // The full set: an interlaced sequence, display extension, group, B picture, coding extension,
  // quant matrix extension and a slice start code. Every prefix of it is a truncation case.
  BitWriter w;
  SeqFields f;
  f.progressive = 0;
  write_sequence(w, f);
  w.start_code(0xB5).put(2, 4).put(5, 3).put(1, 1).put(1, 8).put(6, 8).put(7, 8).put(700, 14).put(1, 1).put(500, 14);
  w.start_code(0xB8).put(0, 32);
  w.start_code(0x00);
  write_picture_start(w, 3, 7, 7);
  CodingFields c;
  c.f[0] = c.f[1] = c.f[2] = c.f[3] = 2;
  write_coding(w, c);
  // Quant matrix extension (identifier 3) loading only the intra matrix. The three zero bits are
  // the other load flags.
  w.start_code(0xB5).put(3, 4).put(1, 1);
  for (int i = 0; i < 64; ++i) w.put(i + 1, 8);
  w.put(0, 3);
  // The slice code and 32 bits after it end the data the loop may scan.
  w.start_code(0x01).put(0x12345678, 32);
  return w.bytes();
}

// Each prefix length from 0 to the full size is fed to a loop that finds each start code, consumes
// its 32 bits and parses sequence (0x1B3) and picture (0x100) headers. The loop must reach the end
// of data rather than spin.
TEST(HostileHeaders, EveryTruncationParsesToTheEnd) {
  const std::vector<uint8_t> full = full_headers();
  // One reader is reused; its data is replaced for each length and reader_seek rewinds it to the
  // start.
  auto m = reader_over({});
  for (size_t n = 0; n <= full.size(); ++n) {
    m->source.data.assign(full.begin(), full.begin() + static_cast<long>(n));
    DecoderReader* d = m->get();
    reader_seek(d, 0, 0);
    SequenceHeaderInfo seq{};
    PictureHeaderInfo pic{};
    int32_t progressive = 0;
    int guard = 0;
    // guard counts start codes. If it reaches 100, next_start_code never ran out of data, and the
    // assertion below fails with the length n.
    while (next_start_code(d) && ++guard < 100) {
      const uint32_t code = show_bits(d, 32);
      skip_bits(d, 32);
      if (code == 0x1B3) parse_sequence_header(d, &seq);
      if (code == 0x100) parse_picture_header(d, &pic, &progressive);
    }
    ASSERT_LT(guard, 100) << n;
  }
}

// The fixed seed 6 repeats the same 3000 rounds on every run. Lengths run from 8 to 407 bytes.
TEST(HostileHeaders, RandomBytesAfterStartCodes) {
  std::mt19937 rng(6);
  std::uniform_int_distribution<int> byte(0, 255);
  auto m = reader_over({});
  auto wa = std::make_unique<DecoderWorkArea>();
  for (int round = 0; round < 3000; ++round) {
    std::vector<uint8_t> data(static_cast<size_t>(8 + round % 400));
    for (uint8_t& b : data) b = static_cast<uint8_t>(byte(rng));
    // Sprinkle extension and user data start codes among the noise.
    for (size_t i = 0; i + 4 < data.size(); i += 20 + static_cast<size_t>(byte(rng))) {
      data[i] = 0, data[i + 1] = 0, data[i + 2] = 1;
      data[i + 3] = (byte(rng) & 1) ? 0xB5 : 0xB2;
    }
    m->source.data = data;
    reader_seek(m->get(), 0, 0);
    SequenceHeaderInfo seq{};
    PictureHeaderInfo pic{};
    // Bit 0 of round picks the progressive flag and bit 1 picks which header is parsed. The other
    // record stays zeroed and is set up as well.
    int32_t progressive = round & 1;
    if (round & 2)
      parse_sequence_header(m->get(), &seq);
    else
      parse_picture_header(m->get(), &pic, &progressive);
    wa->scale_matrices = scale_quant_matrices;
    // mb_type is cleared each round, so the assertion below checks that this round's set-up gave a
    // reader.
    wa->macroblock.mb_type = nullptr;
    sequence_height_info(&seq, &wa->slice);
    sequence_format_info(&seq, &wa->macroblock);
    load_quant_matrices(&seq, wa.get());
    apply_picture_prediction(&pic, &wa->macroblock);
    apply_picture_quantisation(&pic, wa.get());
    apply_picture_slices(&pic, &wa->prediction);
    // Whatever the noise parsed into, the set-up must leave a reader to call and a chroma_format
    // of 1 to 3.
    ASSERT_NE(wa->macroblock.mb_type, nullptr);
    ASSERT_GE(wa->macroblock.chroma_format, 1);
    ASSERT_LE(wa->macroblock.chroma_format, 3);
  }
}

}  // namespace

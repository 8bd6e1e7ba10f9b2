// The first I picture of each test stream, decoded with the header set-up, the macroblock
// layer, the block layer and each inverse DCT, against ffmpeg's decoding of the same picture.
// A small slice walk of its own stands in for the slice layer (frame I pictures need no
// prediction).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "decode/mpeg2_decoder.h"
#include "tests/support/test_support.h"

namespace ts = testing_support;

namespace {

// One decoded picture at coded size. Each chroma plane is as wide as luma only in 4:4:4, and as
// tall as luma except in 4:2:0; the display size limits what the test compares.
struct Planes {
  int display_width = 0, display_height = 0, chroma_format = 1;
  int width = 0, height = 0;          // luma, coded size
  int chroma_width = 0, chroma_height = 0;
  std::vector<uint8_t> plane[3];
};

uint8_t clip255(int v) { return static_cast<uint8_t>(std::clamp(v, 0, 255)); }

// Writes one IDCT output block i of the macroblock at (bx, by), clamped to 0..255. Blocks 0-3 are
// luma: i&1 picks the left or right half and i>>1 the top or bottom half. With field DCT
// (dct_type) the block's rows interleave: block 2 starts at line by+1 and steps 2. Odd i goes to
// plane 2 and even i to plane 1.
void put_block(Planes& pic, const int16_t* coeff, int bx, int by, int i, int chroma_format,
               int dct_type) {
  int comp, x, y, step = 1;
  if (i < 4) {
    comp = 0;
    x = bx + 8 * (i & 1);
    y = dct_type ? by + (i >> 1) : by + 8 * (i >> 1);
    step = dct_type ? 2 : 1;
  } else {
    comp = (i & 1) ? 2 : 1;
    // In 4:4:4, (i-4)>>2 picks the column. For example, i=8 gives x=bx+8 with row block 0, and i=6
    // gives x=bx with row block 1. In 4:2:0 and 4:2:2 the chroma column is bx/2.
    x = chroma_format == 3 ? bx + 8 * ((i - 4) >> 2) : bx / 2;
    const int row_block = chroma_format == 1 ? 0 : ((i - 4) >> 1) & 1;
    const int cy = chroma_format == 1 ? by / 2 : by;
    // Field DCT interleaves chroma rows only outside 4:2:0; 4:2:0 chroma blocks keep frame order.
    if (chroma_format != 1 && dct_type) {
      y = cy + row_block;
      step = 2;
    } else {
      y = cy + 8 * row_block;
    }
  }
  const int stride = comp ? pic.chroma_width : pic.width;
  for (int r = 0; r < 8; ++r)
    for (int c = 0; c < 8; ++c)
      pic.plane[comp][static_cast<size_t>((y + r * step) * stride + x + c)] = clip255(coeff[8 * r + c]);
}

// Decodes the first I picture of an elementary stream; false when there is none.
bool decode_first_intra(const std::string& path, IdctFn idct, Planes* out) {
  auto reader = std::make_unique<DecoderReader>();
  if (!decoder_open_source(path.c_str(), reader.get())) return false;
  DecoderReader* d = reader.get();
  auto wa_holder = std::make_unique<DecoderWorkArea>();
  DecoderWorkArea* wa = wa_holder.get();
  wa->scale_matrices = scale_quant_matrices;
  wa->idct = idct;
  SequenceHeaderInfo seq{};
  PictureHeaderInfo pic{};
  int32_t progressive = 1;
  bool have_seq = false, found = false;
  // Sets up the work area from each sequence header. Picture headers count only once a sequence
  // header has been seen. The scan stops at the first picture with coding type 1.
  while (!found && next_start_code(d)) {
    const uint32_t code = show_bits(d, 32);
    skip_bits(d, 32);
    if (code == 0x1B3) {
      EXPECT_EQ(parse_sequence_header(d, &seq), 1);
      sequence_height_info(&seq, &wa->slice);
      sequence_format_info(&seq, &wa->macroblock);
      load_quant_matrices(&seq, wa);
      sequence_chroma_format(&seq, &wa->prediction);
      progressive = sequence_progressive(&seq);
      have_seq = true;
    } else if (code == 0x100 && have_seq) {
      EXPECT_EQ(parse_picture_header(d, &pic, &progressive), 1);
      found = pic.picture_coding_type == 1;
    }
  }
  if (!found) {
    decoder_close_source(d);
    return false;
  }
  apply_picture_prediction(&pic, &wa->macroblock);
  apply_picture_quantisation(&pic, wa);
  apply_picture_slices(&pic, &wa->prediction);
  EXPECT_EQ(wa->macroblock.picture_structure, 3);

  // Chroma size follows the chroma format. For example, 720x576 in 4:2:0 gives 360x288 chroma, and
  // 4:2:2 gives 360x576.
  const int cf = wa->chroma_format;
  out->display_width = seq.horizontal_size;
  out->display_height = seq.vertical_size;
  out->chroma_format = cf;
  out->width = seq.coded_width;
  out->height = seq.coded_height;
  out->chroma_width = cf == 3 ? out->width : out->width / 2;
  out->chroma_height = cf == 1 ? out->height / 2 : out->height;
  out->plane[0].assign(static_cast<size_t>(out->width * out->height), 0);
  out->plane[1].assign(static_cast<size_t>(out->chroma_width * out->chroma_height), 0);
  out->plane[2] = out->plane[1];
  // At 720x576 the picture is 45 macroblocks wide, 1620 in all.
  const int mb_width = out->width / 16;
  const int mb_total = mb_width * (out->height / 16);

  MacroblockInfo mb{};
  int16_t block[64];
  int decoded = 0;
  // The reader stands on the first slice.
  do {
    const uint32_t code = show_bits(d, 32);
    // Only slice start codes 0x101-0x1AF continue the picture. Their low byte minus one is the
    // macroblock row, so 0x105 is row 4.
    if (code < 0x101 || code > 0x1AF) break;
    skip_bits(d, 32);
    const int row = static_cast<int>(code & 0xFF) - 1;
    const int qsc = static_cast<int>(get_bits(d, 5));
    // A leading 1 bit is followed by 8 bits, then by extra_information bytes each behind a 1 bit,
    // until a 0 bit.
    if (get_bits(d, 1)) {
      skip_bits(d, 8);
      while (get_bits(d, 1)) skip_bits(d, 8);
    }
    // The slice's quantiser scale code selects the four current matrices, stored at index qsc + 1.
    for (int k = 0; k < 4; ++k) wa->current_matrix[k] = wa->matrices[qsc + 1][k];
    // Predictors start afresh at every slice, so they must be reset before its first macroblock.
    reset_dc_predictors(wa);
    reset_motion_predictors(&mb);
    int inc = get_macroblock_address_increment(d);
    // The first increment counts from just before the row's start. For example, row 2 with width
    // 45 and increment 1 gives address 90.
    int address = row * mb_width + inc - 1;
    for (;;) {
      // A zero increment or an address past the picture ends this slice and records a failure.
      if (inc == 0 || address >= mb_total) {
        ADD_FAILURE() << "bad address increment";
        break;
      }
      if (!parse_macroblock_header(d, &mb, &wa->macroblock)) {
        ADD_FAILURE() << "bad macroblock header at " << address;
        break;
      }
      EXPECT_EQ(mb.macroblock_intra, 1);
      select_quant_matrices(&mb, wa);
      const int bx = 16 * (address % mb_width), by = 16 * (address / mb_width);
      for (int i = 0; i < mb.block_count; ++i) {
        // A block that fails to decode is reported, but the macroblock's other blocks are still
        // placed.
        if (mb.block_decoders[i](d, block, wa)) {
          wa->idct(block);
          put_block(*out, block, bx, by, i, cf, wa->dct_type);
        } else {
          ADD_FAILURE() << "block not decoded at " << address;
        }
      }
      ++decoded;
      // 23 zero bits can only begin a start code, so the slice has no more macroblocks.
      if (show_bits(d, 23) == 0) break;  // the slice ends
      inc = get_macroblock_address_increment(d);
      if (inc != 1) {
        ADD_FAILURE() << "skipped macroblocks in an I picture";
        break;
      }
      ++address;
    }
  } while (next_start_code(d));
  // Across all slices, every macroblock of the picture must have been decoded once.
  EXPECT_EQ(decoded, mb_total);
  decoder_close_source(d);
  return true;
}

struct IntraCase {
  const char* fixture;
  const char* codec;  // of the elementary stream
};

// Each case runs with IDCT choices 0, 1 and 2, passed to idct_by_choice.
class IntraPicture : public ::testing::TestWithParam<std::tuple<IntraCase, int>> {};

TEST_P(IntraPicture, MatchesFfmpeg) {
  const IntraCase c = std::get<0>(GetParam());
  const int idct_choice = std::get<1>(GetParam());
  std::string es = ts::fixture(c.fixture);
  const std::string dir = ts::temp_dir();
  const std::string name = c.fixture;
  // A file that is not .m2v or .m1v is a container. ffmpeg copies its first video stream out as a
  // raw stream of the case's codec.
  if (name.find(".m2v") == std::string::npos && name.find(".m1v") == std::string::npos) {
    es = dir + "/video.es";
    ASSERT_EQ(ts::run("ffmpeg -nostdin -v error -y -i " + ts::sh_quote(ts::fixture(c.fixture)) +
                      " -map 0:v:0 -c copy -f " + c.codec + " " + ts::sh_quote(es)),
              0);
  }
  Planes ours;
  ASSERT_TRUE(decode_first_intra(es, idct_by_choice(idct_choice), &ours));

  // ffmpeg's first output frame is that I picture (every test stream starts with one).
  const int w = ours.display_width, h = ours.display_height;
  // The raw format matches our chroma layout so that the planes line up sample for sample.
  const std::string pix_fmt = ours.chroma_format == 1 ? "yuv420p" : ours.chroma_format == 2 ? "yuv422p" : "yuv444p";
  const std::string raw = dir + "/frame.yuv";
  ASSERT_EQ(ts::run("ffmpeg -nostdin -v error -y -idct simple -i " + ts::sh_quote(es) +
                    " -frames:v 1 -f rawvideo -pix_fmt " + pix_fmt + " " + ts::sh_quote(raw)),
            0);
  const std::vector<uint8_t> ref = ts::read_file(raw);
  // ffmpeg writes display-size planes. For example, 720x480 4:2:0 gives chroma 360x240, so 518400
  // bytes in all.
  const int cw = ours.chroma_width == ours.width ? w : w / 2;
  const int ch = ours.chroma_height == ours.height ? h : h / 2;
  ASSERT_EQ(ref.size(), static_cast<size_t>(w * h + 2 * cw * ch));

  int max_diff = 0;
  int64_t differing = 0, total = 0;
  const uint8_t* r = ref.data();
  for (int comp = 0; comp < 3; ++comp) {
    const int pw = comp ? cw : w, ph = comp ? ch : h;
    // Our planes use the coded width as stride, but only the display area is compared.
    const int stride = comp ? ours.chroma_width : ours.width;
    for (int y = 0; y < ph; ++y)
      for (int x = 0; x < pw; ++x) {
        const int diff = std::abs(int(ours.plane[comp][static_cast<size_t>(y * stride + x)]) - int(*r++));
        max_diff = std::max(max_diff, diff);
        differing += diff != 0;
        ++total;
      }
  }
  // Inverse DCTs may differ by one here and there; a wrong code or scan shows as large errors.
  EXPECT_LE(max_diff, 2);
  // Besides the size limit, at most 2% of samples may differ at all.
  EXPECT_LT(static_cast<double>(differing) / static_cast<double>(total), 0.02);
}

const IntraCase kIntraCases[] = {
    {"video_open.m2v", "mpeg2video"},  {"video_tff.m2v", "mpeg2video"},
    {"video.m1v", "mpeg1video"},       {"video_matrix.m2v", "mpeg2video"},
    {"video_matrix.m1v", "mpeg1video"}, {"video_tools.m2v", "mpeg2video"},
    {"ps_422.mpg", "mpeg2video"},      {"ps_bff.mpg", "mpeg2video"},
    {"ts_noisy.ts", "mpeg2video"},     {"ps_dvd.vob", "mpeg2video"},
};

INSTANTIATE_TEST_SUITE_P(
    Streams, IntraPicture, ::testing::Combine(::testing::ValuesIn(kIntraCases), ::testing::Values(0, 1, 2)),
    [](const ::testing::TestParamInfo<IntraPicture::ParamType>& info) {
      // Non-alphanumeric characters become '_'; for example, "ps_dvd.vob" with choice 2 is named
      // "ps_dvd_vob_idct2".
      std::string n = std::get<0>(info.param).fixture;
      for (char& ch : n)
        if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
      return n + "_idct" + std::to_string(std::get<1>(info.param));
    });

}  // namespace

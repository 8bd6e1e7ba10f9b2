// Solid colours made by ffmpeg as 4:2:0 pictures, interpolated and converted here with the
// default BT.601 studio-range choice, against ffmpeg's own conversion of the same samples.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "decode/mpeg2_decoder.h"
#include "tests/support/test_support.h"

namespace ts = testing_support;

namespace {

TEST(ConvertToRgb24Ffmpeg, SolidColoursAgreeWithinTwoSteps) {
  const std::string dir = ts::temp_dir();
  const int w = 32, h = 32;
  for (const char* colour : {"0x3080C0", "0xFF0000", "0x00FF00", "0x0000FF", "0x10E020",
                             "0xFFFFFF", "0x000000", "0x808080", "0xE0C040"}) {
    const std::string yuv = dir + "/c.yuv", bgr = dir + "/c.bgr";
    ASSERT_EQ(ts::run("ffmpeg -v error -y -f lavfi -i color=c=" + std::string(colour) +
                      ":s=32x32 -frames:v 1 -pix_fmt yuv420p -f rawvideo " + ts::sh_quote(yuv)), 0);
    ASSERT_EQ(ts::run("ffmpeg -v error -y -f rawvideo -pix_fmt yuv420p -s 32x32 -i " +
                      ts::sh_quote(yuv) +
                      " -sws_flags +accurate_rnd+bitexact -pix_fmt bgr24 -f rawvideo " +
                      ts::sh_quote(bgr)), 0);
    const std::vector<uint8_t> planes = ts::read_file(yuv), want = ts::read_file(bgr);
    ASSERT_EQ(planes.size(), static_cast<size_t>(w * h * 3 / 2));
    ASSERT_EQ(want.size(), static_cast<size_t>(w * h * 3));

    PictureBuffer* p = picture_new(w, h);
    std::memcpy(p->y, planes.data(), static_cast<size_t>(w * h));
    // The raw file holds 1024 luma bytes, then 256 Cb and 256 Cr bytes in 16-byte rows; each row
    // goes into the left half of a 32-wide chroma row. For example, Cr row 3 is read from offset
    // 1280 + 48 = 1328.
    for (int r = 0; r < h / 2; ++r) {
      std::memcpy(p->cb + r * w, planes.data() + w * h + r * (w / 2), static_cast<size_t>(w / 2));
      std::memcpy(p->cr + r * w, planes.data() + w * h * 5 / 4 + r * (w / 2), static_cast<size_t>(w / 2));
    }
    // Fills in the 4:2:2 chroma rows that the converter below reads.
    upsample_chroma_frame_progressive(p);
    SequenceHeaderInfo seq{};
    seq.horizontal_size = seq.coded_width = w;
    seq.vertical_size = seq.coded_height = h;
    seq.frame_rate_code = 3;
    seq.has_sequence_extension = 1;
    // A sequence extension with chroma format 1 makes this 4:2:0 MPEG-2. The small size keeps the
    // default BT.601 matrix.
    seq.chroma_format = 1;
    DecoderOptions o{};
    // Studio range: luma offset 16 and gain 76309.
    o.luma_range = 1;
    OutputParams params{};
    select_output_params(&seq, &params, &o);
    // 96 bytes per row, packed with no padding like ffmpeg's bgr24 rows.
    params.pitch = 3 * w;
    std::vector<uint8_t> got(want.size());
    // Passing the same picture twice means both the even and odd lines come from it.
    convert_422_to_rgb24(p, p, got.data(), &params);
    picture_release(p);
    int worst = 0;
    // The largest per-byte difference over all B, G, R samples.
    for (size_t i = 0; i < got.size(); ++i) worst = std::max(worst, std::abs(got[i] - want[i]));
    EXPECT_LE(worst, 2) << colour << ": B G R " << int{got[0]} << " " << int{got[1]} << " "
                        << int{got[2]} << ", ffmpeg " << int{want[0]} << " " << int{want[1]} << " "
                        << int{want[2]};
  }
}

}  // namespace

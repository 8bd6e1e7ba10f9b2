// Pictures far larger than the whole input could carry: the decoder refuses a file whose first
// sequence names one, and gives no picture under a later header that names one.
#include <gtest/gtest.h>

#include <string>

#include "decode/mpeg2_decoder.h"
#include "support/hostile_streams.h"
#include "support/test_support.h"

namespace {

TEST(PictureFitsInput, TheSmallestIntraPictureOfTheSizeMayNeedUpToThirtyTwoInputs) {
  // 8160 macroblocks of at least 19 bits: 19380 bytes, 32 times 605.6.
  EXPECT_FALSE(picture_fits_input(1920, 1088, 605));
  EXPECT_TRUE(picture_fits_input(1920, 1088, 606));
  EXPECT_TRUE(picture_fits_input(16, 16, 1));
  EXPECT_FALSE(picture_fits_input(16, 16, 0));
  EXPECT_FALSE(picture_fits_input(16383, 16383, int64_t{1} << 16));
}

TEST(PictureFitsInput, DecoderRefusesAFileTooSmallForItsFirstPicture) {
  const std::string dir = testing_support::temp_dir();
  const std::string hd = dir + "/hd.m2v", small = dir + "/small.m2v";
  testing_support::write_file(hd, hostile_streams::many_groups(1920, 1088, 512));
  testing_support::write_file(small, hostile_streams::many_groups(64, 64, 512));
  EXPECT_EQ(decoder_open(hd.c_str()), nullptr);
  Mpeg2Decoder* d = decoder_open(small.c_str());
  ASSERT_NE(d, nullptr);
  EXPECT_GT(d->frame_count, 0);
  decoder_close(d);
}

TEST(PictureFitsInput, LaterHeadersOfPicturesTooLargeGiveNoPicture) {
  // 64x64 groups, then groups under a header of 4095x2800 pictures, then 64x64 again.
  hostile_streams::Bytes b;
  for (int size : {64, 4095, 64})
    for (int k = 0; k < 4; ++k) {
      hostile_streams::sequence(b, size, size == 64 ? 64 : 2800);
      hostile_streams::gop(b, true);
      hostile_streams::picture(b, 0, 1);
    }
  hostile_streams::sequence_end(b);
  const std::string path = testing_support::temp_dir() + "/sizes.m2v";
  testing_support::write_file(path, b);
  Mpeg2Decoder* d = decoder_open(path.c_str());
  ASSERT_NE(d, nullptr);
  int64_t got = 0;
  for (int64_t n = 0; n < d->frame_count; ++n) {
    FrameCacheEntry* e = decoder_get_frame(d, n);
    if (!e || !e->picture) continue;
    ++got;
  }
  // The pictures of the first and last groups, none of those in between.
  EXPECT_EQ(d->frame_count, 12);
  EXPECT_EQ(got, 8);
  decoder_close(d);
}

}  // namespace

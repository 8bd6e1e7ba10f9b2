// Random, unchecked values where the stream or a damaged slice could put them: sequence
// sizes, aspect codes and display sizes for the scaler, and unclamped motion descriptions for
// the prediction. Nothing may read or write outside the planes (ASan watches every case).
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "decode/mpeg2_decoder.h"

namespace {

TEST(HostileInput, ScalerSetupsFromRandomSequencesStayInsideThePictures) {
  std::mt19937 rng(31);
  // Returns a value from lo to hi inclusive by taking the generator's output modulo the range
  // width, so pick(1, 400) gives 1..400.
  auto pick = [&](int lo, int hi) { return lo + static_cast<int>(rng() % static_cast<unsigned>(hi - lo + 1)); };
  for (int trial = 0; trial < 400; ++trial) {
    SequenceHeaderInfo s{};
    // Every tenth trial (trial 0, 10, 20, ...) allows sizes up to 16383; the others stay at
    // 400x300 or below.
    s.horizontal_size = pick(1, trial % 10 ? 400 : 16383);
    s.vertical_size = pick(1, trial % 10 ? 300 : 16383);
    // Width rounds up to a multiple of 16 and height to a multiple of 32; for example, a height of
    // 300 gives (300 + 31) / 32 * 32 = 320.
    s.coded_width = (s.horizontal_size + 15) / 16 * 16;
    s.coded_height = (s.vertical_size + 31) / 32 * 32;
    s.aspect_ratio_information = pick(0, 15);
    s.has_sequence_extension = pick(0, 1);
    s.chroma_format = pick(1, 3);
    s.has_display_extension = pick(0, 1);
    // Display sizes may be zero or up to 20 beyond the coded size.
    s.display_horizontal_size = pick(0, s.coded_width + 20);
    s.display_vertical_size = pick(0, s.coded_height + 20);
    DecoderOptions o{};
    o.aspect_scaling = 1;
    // Every third trial asks for an explicit output size, which may be negative or zero.
    ScalerSetup* setup = trial % 3 ? scaler_setup_from_sequence(&s, &o)
                                   : scaler_setup_for_size(&s, pick(-5, 900), pick(-5, 700));
    if (!setup) continue;
    PictureBuffer* p = picture_new(s.coded_width, s.coded_height);
    if (!p) {
      scaler_free(setup);
      continue;
    }
    // Writes all three planes at once, since they lie one after another in a single block.
    std::memset(p->y, 77, static_cast<size_t>(3) * p->width * p->height);
    PictureBuffer* out = scale_picture(p, setup);
    // When the scaler hands back the input itself, there is nothing to check; a new picture must
    // match the setup's luma width and rows.
    if (out != p) {
      EXPECT_EQ(out->width, setup->luma.destination_step);
      EXPECT_EQ(out->height, setup->luma.rows);
      picture_release(out);
    }
    picture_release(p);
    scaler_free(setup);
  }
}

TEST(HostileInput, UnclampedMotionPredictsInsideThePlanes) {
  std::mt19937 rng(37);
  auto pick = [&](int lo, int hi) { return lo + static_cast<int>(rng() % static_cast<unsigned>(hi - lo + 1)); };
  PictureBuffer* a = picture_new(48, 64);
  PictureBuffer* b = picture_new(48, 64);
  PictureBuffer* c = picture_new(48, 64);
  PictureBuffer* other = picture_new(32, 32);
  std::mt19937 fill(3);
  // Random references make any prediction written into c differ from its fill of 50.
  for (PictureBuffer* p : {a, b})
    for (int i = 0; i < 3 * 48 * 64; ++i) p->y[i] = static_cast<uint8_t>(fill());
  std::memset(c->y, 50, 3 * 48 * 64);
  std::memset(other->y, 50, 3 * 32 * 32);
  for (int trial = 0; trial < 20000; ++trial) {
    PredictionParams p{};
    p.chroma_format = pick(0, 4);
    p.first_field = pick(0, 1);
    p.picture_structure = pick(0, 4);
    p.picture_coding_type = pick(0, 4);
    p.forward = pick(0, 1);
    p.backward = pick(0, 1);
    p.motion_type = pick(0, 5);
    for (auto& r : p.field_select)
      for (auto& v : r) v = pick(0, 1);
    const int range = trial % 2 ? 40 : 200;  // near the picture, or anywhere
    for (auto& r : p.vectors)
      for (auto& s : r)
        for (auto& v : s) v = pick(-range, range);
    for (auto& r : p.dual_prime)
      for (auto& v : r) v = pick(-range, range);
    p.component_prediction = form_component_prediction;
    // Every seventh trial uses a forward reference of another size, and every fifth has no
    // backward reference.
    const ReferenceSet refs{trial % 7 ? a : other, trial % 5 ? b : nullptr, c};
    // The macroblock position ranges from -16 to 48 across and -16 to 64 down, so it can lie
    // outside the 48x64 picture.
    EXPECT_EQ(form_predictions(&refs, &p, 16 * pick(-1, 3), 16 * pick(-1, 4)), 1);
  }
  // Plenty of the cases did predict something.
  int changed = 0;
  for (int i = 0; i < 3 * 48 * 64; ++i) changed += c->y[i] != 50;
  // More changed samples than a whole luma plane holds (3072) shows that many trials did predict.
  EXPECT_GT(changed, 48 * 64);
  for (PictureBuffer* p : {a, b, c, other}) picture_release(p);
}

}  // namespace

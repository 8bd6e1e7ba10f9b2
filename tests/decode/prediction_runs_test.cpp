// Runs of macroblocks predicted at once against form_predictions macroblock by macroblock, on
// random pictures and random parameters: every motion type and picture structure, both
// directions, the three chroma formats, a second field predicted from its own frame, vectors
// that reach outside the picture, references missing or of another size.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "decode/mpeg2_decoder.h"
#include "decode/prediction_runs.h"

namespace {

// Lets a Picture hand its buffer back through picture_release when it goes out of scope, so an
// ASSERT that ends a test early still releases it.
struct PictureDeleter {
  void operator()(PictureBuffer* p) const { picture_release(p); }
};
using Picture = std::unique_ptr<PictureBuffer, PictureDeleter>;

Picture random_picture(int w, int h, std::mt19937& rng) {
  Picture p(picture_new(w, h));
  // Writes w*h random bytes into each of the three planes.
  for (uint8_t* plane : {p->y, p->cb, p->cr})
    for (int i = 0; i < w * h; ++i) plane[i] = static_cast<uint8_t>(rng());
  return p;
}

Picture copy_of(const PictureBuffer* from) {
  Picture p(picture_new(from->width, from->height));
  // One memcpy of 3*w*h bytes from y copies all three planes, so this takes the planes to lie back
  // to back in one block; same_planes compares the same span.
  std::memcpy(p->y, from->y, static_cast<size_t>(3) * from->width * from->height);
  return p;
}

bool same_planes(const PictureBuffer* a, const PictureBuffer* b) {
  return std::memcmp(a->y, b->y, static_cast<size_t>(3) * a->width * a->height) == 0;
}

PredictionParams random_params(std::mt19937& rng) {
  PredictionParams p{};
  // rng() modulo n, giving 0 to n-1.
  auto pick = [&rng](int n) { return static_cast<int32_t>(rng() % static_cast<uint32_t>(n)); };
  p.chroma_format = 1 + pick(3);
  p.picture_structure = 1 + pick(3);
  p.picture_coding_type = 2 + pick(2);
  p.first_field = pick(2);
  p.forward = pick(2);
  // Backward prediction is only drawn for picture_coding_type 3; type 2 always keeps it 0.
  p.backward = p.picture_coding_type == 3 ? pick(2) : 0;
  p.motion_type = 1 + pick(4);
  // Mostly small vectors, now and then far outside the picture.
  const int reach = pick(4) == 0 ? 400 : 24;
  for (auto& r : p.field_select)
    for (int32_t& s : r) s = pick(2);
  for (auto& r : p.vectors)
    for (auto& s : r)
      for (int32_t& t : s) t = pick(2 * reach + 1) - reach;
  for (auto& v : p.dual_prime)
    for (int32_t& t : v) t = pick(2 * reach + 1) - reach;
  // The real component routine is left in the slot, so the two paths are compared on actual
  // samples.
  p.component_prediction = form_component_prediction;
  return p;
}

TEST(PredictionRuns, MatchMacroblockWisePredictionOnRandomInput) {
  std::mt19937 rng(11);
  const int w = 96, h = 96;
  Picture forward = random_picture(w, h, rng), backward = random_picture(w, h, rng);
  Picture other_size = random_picture(w + 16, h, rng);
  for (int trial = 0; trial < 3000; ++trial) {
    SCOPED_TRACE(trial);
    const PredictionParams p = random_params(rng);
    const bool field = p.picture_structure != 3;
    // A field macroblock row covers 32 picture lines, so 96 lines give 3 rows for fields and 6 for
    // frames; by steps the same way.
    const int columns = w / 16, rows = field ? h / 32 : h / 16;
    const int column = static_cast<int>(rng() % columns), row = static_cast<int>(rng() % rows);
    // count runs from 1 to columns - column, so a run never passes the right edge; column 4 of 6
    // gives 1 or 2.
    const int count = 1 + static_cast<int>(rng() % (columns - column));
    const int bx = 16 * column, by = (field ? 32 : 16) * row;
    Picture by_run = random_picture(w, h, rng);
    Picture each = copy_of(by_run.get());
    // Kind 0 (one in eight) gives no forward reference, kind 1 one that is 16 wider, any other the
    // matching forward picture.
    const int refs_kind = static_cast<int>(rng() % 8);
    PictureBuffer* fwd = refs_kind == 0 ? nullptr : refs_kind == 1 ? other_size.get() : forward.get();
    const ReferenceSet run_refs{fwd, backward.get(), by_run.get()};
    const ReferenceSet each_refs{fwd, backward.get(), each.get()};
    // The run must report 1 even when the forward reference is missing or of another size.
    EXPECT_EQ(form_predictions_run(&run_refs, &p, bx, by, count), 1);
    for (int k = 0; k < count; ++k) form_predictions(&each_refs, &p, bx + 16 * k, by);
    ASSERT_TRUE(same_planes(by_run.get(), each.get()))
        << "structure " << p.picture_structure << " type " << p.picture_coding_type << " motion " << p.motion_type
        << " chroma " << p.chroma_format << " at " << bx << "," << by << " count " << count;
  }
}

// Another routine in the slot sees every macroblock's component predictions, in the order
// macroblock-wise prediction makes them.
struct Call {
  int32_t mode, dx, dy, bx, by, store;
  bool operator==(const Call&) const = default;
};
// record takes no context argument, so it reaches its list through this pointer, which must be set
// before each prediction call.
std::vector<Call>* g_calls = nullptr;
void record(PictureBuffer*, PictureBuffer*, int32_t mode, int32_t dx, int32_t dy, int32_t bx, int32_t by,
            int32_t store, int32_t) {
  g_calls->push_back({mode, dx, dy, bx, by, store});
}

// Three macroblocks from x = 16 end at 64, the picture width.
TEST(PredictionRuns, AnotherRoutineInTheSlotSeesEachMacroblock) {
  std::mt19937 rng(12);
  Picture forward = random_picture(64, 64, rng), backward = random_picture(64, 64, rng), current(picture_new(64, 64));
  const ReferenceSet refs{forward.get(), backward.get(), current.get()};
  for (int trial = 0; trial < 50; ++trial) {
    PredictionParams p = random_params(rng);
    p.component_prediction = record;
    std::vector<Call> by_run, each;
    g_calls = &by_run;
    // The run's calls are collected first, then the three single calls into a separate list, and
    // the two lists must match in content and order.
    form_predictions_run(&refs, &p, 16, 0, 3);
    g_calls = &each;
    for (int k = 0; k < 3; ++k) form_predictions(&refs, &p, 16 + 16 * k, 0);
    EXPECT_EQ(by_run, each) << trial;
  }
  g_calls = nullptr;
}

}  // namespace

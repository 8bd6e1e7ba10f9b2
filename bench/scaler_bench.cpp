// Display scaling of one 720x576 4:2:0 picture to 768 columns (6 taps), 640 (7 taps) and 360
// columns (11 taps), whole and luma alone at each instruction-set level, beside a plain dot
// product over the same tables.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>
#include <vector>

#include "decode/mpeg2_decoder.h"

namespace {

// Describes a 720x576 4:2:0 sequence and asks for scaling to `width` columns at the same 576 rows;
// the caller owns the result and frees it with scaler_free.
ScalerSetup* setup_for(int width) {
  SequenceHeaderInfo s{};
  s.horizontal_size = s.coded_width = 720;
  s.vertical_size = s.coded_height = 576;
  s.has_sequence_extension = 1;
  s.chroma_format = 1;
  ScalerSetup* setup = scaler_setup_for_size(&s, width, 576);
  scaler_make_tables(setup);  // the planes below are scaled through the tables directly
  return setup;
}

PictureBuffer* random_picture() {
  PictureBuffer* p = picture_new(720, 576);
  // A fixed seed, so every run scales the same picture.
  std::mt19937 rng(1);
  for (int i = 0; i < 3 * 720 * 576; ++i) p->y[i] = static_cast<uint8_t>(rng());
  return p;
}

void BM_ScalePicture(benchmark::State& state) {
  ScalerSetup* setup = setup_for(static_cast<int>(state.range(0)));
  PictureBuffer* p = random_picture();
  for (auto _ : state) {
    // Each pass makes and releases a new output picture, so that allocation is timed with the
    // scaling.
    PictureBuffer* out = scale_picture(p, setup);
    benchmark::DoNotOptimize(out->y);
    picture_release(out);
  }
  // Items are luma output pixels only, e.g. 768 x 576 = 442368 per pass at 768 columns; chroma is
  // not counted.
  state.SetItemsProcessed(state.iterations() * state.range(0) * 576);
  picture_release(p);
  scaler_free(setup);
}

// The luma plane alone at one instruction-set level (second argument: 0 plain, 1 SSE2, 2 AVX2).
void BM_ScaleLumaAtLevel(benchmark::State& state) {
  ScalerSetup* setup = setup_for(static_cast<int>(state.range(0)));
  const ScaleFilter& f = setup->luma;
  PictureBuffer* p = random_picture();
  // Sized by destination_step rather than output_width, so any row padding of the output is
  // included.
  std::vector<uint8_t> out(static_cast<size_t>(f.destination_step) * f.rows);
  // This untimed first call also probes the level: a result of 0 means the processor does not run
  // it.
  if (scale_plane_at(static_cast<int32_t>(state.range(1)), p->y, out.data(), &f) == 0)
    state.SkipWithError("level not run by this processor");
  for (auto _ : state) {
    scale_plane_at(static_cast<int32_t>(state.range(1)), p->y, out.data(), &f);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0) * 576);
  picture_release(p);
  scaler_free(setup);
}

void BM_ScaleLumaPlain(benchmark::State& state) {
  ScalerSetup* setup = setup_for(static_cast<int>(state.range(0)));
  const ScaleFilter& f = setup->luma;
  PictureBuffer* p = random_picture();
  std::vector<uint8_t> out(static_cast<size_t>(f.destination_step) * f.rows);
  for (auto _ : state) {
    for (int r = 0; r < f.rows; ++r)
      for (int i = 0; i < f.output_width; ++i) {
        // 0x8000 is half of 1 << 16, so the shift rounds to nearest: a weighted sum of 200.5 x
        // 65536 gives 201.
        int sum = 0x8000;
        for (int k = 0; k < f.taps; ++k)
          sum += p->y[f.source_offset + r * f.source_step + f.source_index[i * f.taps + k]] *
                 f.weights[i * f.taps + k];
        // The clamp keeps a sum outside 0..255 from wrapping in the uint8_t cast.
        out[static_cast<size_t>(r * f.destination_step + i)] =
            static_cast<uint8_t>(std::clamp(sum >> 16, 0, 255));
      }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0) * 576);
  picture_release(p);
  scaler_free(setup);
}

}  // namespace

BENCHMARK(BM_ScalePicture)->Arg(768)->Arg(640)->Arg(360);
// Three widths by three levels: nine runs.
BENCHMARK(BM_ScaleLumaAtLevel)->ArgsProduct({{768, 640, 360}, {0, 1, 2}});
BENCHMARK(BM_ScaleLumaPlain)->Arg(768)->Arg(360);
BENCHMARK_MAIN();

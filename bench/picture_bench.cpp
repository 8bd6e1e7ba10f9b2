// Per-picture output work on a 720x576 frame: chroma interpolation and RGB24 conversion (of an
// interpolated picture, and of one whose interpolation is left to the conversion) at each
// instruction-set level, beside a plain per-pixel version of the same arithmetic.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include "decode/mpeg2_decoder.h"

namespace {

constexpr int kW = 720, kH = 576;

PictureBuffer* random_picture() {
  PictureBuffer* p = picture_new(kW, kH);
  std::mt19937 rng(1);
  for (int i = 0; i < 3 * kW * kH; ++i) p->y[i] = static_cast<uint8_t>(rng());
  return p;
}

OutputParams params() {
  SequenceHeaderInfo s{};
  s.horizontal_size = s.coded_width = kW;
  s.vertical_size = s.coded_height = kH;
  s.frame_rate_code = 3;
  s.has_sequence_extension = 1;
  s.chroma_format = 1;
  DecoderOptions o{};
  o.luma_range = 1;
  OutputParams p{};
  select_output_params(&s, &p, &o);
  p.pitch = 3 * kW;
  return p;
}

// Arguments: progressive (0) or interlaced (1), the instruction-set level (0 plain, 1 SSE2, 2 AVX2).
void BM_Upsample(benchmark::State& state) {
  PictureBuffer* p = random_picture();
  const bool interlaced = state.range(0) != 0;
  const int32_t level = static_cast<int32_t>(state.range(1));
  if (upsample_chroma_at(level, interlaced, p->cb, kW, kH) == 0) state.SkipWithError("level not run by this processor");
  for (auto _ : state) {
    upsample_chroma_at(level, interlaced, p->cb, kW, kH);
    upsample_chroma_at(level, interlaced, p->cr, kW, kH);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * kW * kH);
  picture_release(p);
}

// Converts picture p (released after) once per iteration.
void time_conversion(benchmark::State& state, FrameConvertFn convert, PictureBuffer* p) {
  const OutputParams o = params();
  std::vector<uint8_t> rgb(static_cast<size_t>(3 * kW * kH));
  for (auto _ : state) {
    convert(p, p, rgb.data(), &o);
    benchmark::DoNotOptimize(rgb.data());
  }
  state.SetItemsProcessed(state.iterations() * kW * kH);
  picture_release(p);
}

// Argument: the instruction-set level (0 plain, 1 SSE2, 2 AVX2).
void BM_Convert422(benchmark::State& state) {
  const FrameConvertFn convert = convert_to_rgb24_at(static_cast<int32_t>(state.range(0)), false);
  if (!convert) return state.SkipWithError("level not run by this processor");
  PictureBuffer* p = random_picture();
  time_conversion(state, convert, p);
}

// The same from a picture whose interpolation is deferred: the 4:2:2 rows are blended from the
// 4:2:0 rows inside the lines. Arguments: progressive (0) or interlaced (1), the level.
void BM_Convert422Deferred(benchmark::State& state) {
  const FrameConvertFn convert = convert_to_rgb24_at(static_cast<int32_t>(state.range(1)), false);
  if (!convert) return state.SkipWithError("level not run by this processor");
  PictureBuffer* p = random_picture();
  picture_defer_interpolation(p, state.range(0) ? upsample_chroma_frame_interlaced : upsample_chroma_frame_progressive);
  time_conversion(state, convert, p);
}

void BM_Convert444(benchmark::State& state) {
  const FrameConvertFn convert = convert_to_rgb24_at(static_cast<int32_t>(state.range(0)), true);
  if (!convert) return state.SkipWithError("level not run by this processor");
  PictureBuffer* p = random_picture();
  OutputParams o = params();
  o.chroma_column = 0;
  std::vector<uint8_t> rgb(static_cast<size_t>(3 * kW * kH));
  for (auto _ : state) {
    convert(p, p, rgb.data(), &o);
    benchmark::DoNotOptimize(rgb.data());
  }
  state.SetItemsProcessed(state.iterations() * kW * kH);
  picture_release(p);
}

// The same conversion written plainly: chroma position and clamping per pixel.
void BM_Convert422Plain(benchmark::State& state) {
  PictureBuffer* p = random_picture();
  const OutputParams o = params();
  std::vector<uint8_t> rgb(static_cast<size_t>(3 * kW * kH));
  auto sat = [](int v) { return static_cast<uint8_t>(std::clamp(v, 0, 255)); };
  for (auto _ : state) {
    for (int k = 0; k < o.height; ++k)
      for (int x = 0; x < o.width; ++x) {
        const int row = k * o.plane_stride;
        const int yy = (p->y[row + x] - o.luma_offset) * o.luma_gain;
        const int u = p->cb[row + o.chroma_column + x / 2] - 128;
        const int v = p->cr[row + o.chroma_column + x / 2] - 128;
        uint8_t* d = rgb.data() + k * o.pitch + 3 * x;
        d[0] = sat((yy + u * o.cb_to_b) >> 16);
        d[1] = sat((yy + u * o.cb_to_g + v * o.cr_to_g) >> 16);
        d[2] = sat((yy + v * o.cr_to_r) >> 16);
      }
    benchmark::DoNotOptimize(rgb.data());
  }
  state.SetItemsProcessed(state.iterations() * kW * kH);
  picture_release(p);
}

}  // namespace

BENCHMARK(BM_Upsample)->ArgsProduct({{0, 1}, {0, 2}});
BENCHMARK(BM_Convert422)->DenseRange(0, 2);
BENCHMARK(BM_Convert422Deferred)->ArgsProduct({{0, 1}, {0, 1, 2}});
BENCHMARK(BM_Convert422Plain);
BENCHMARK(BM_Convert444)->DenseRange(0, 2);
BENCHMARK_MAIN();

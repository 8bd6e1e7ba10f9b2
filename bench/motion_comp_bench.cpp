// Motion compensation: each block predictor over blocks spread across a 720x576 reference,
// beside its plain per-sample form, a per-sample hv average written out, the predictors of
// both chroma planes at once and of both directions at once beside their plain forms, one
// component prediction, whole macroblock predictions, and rows of macroblocks predicted at
// once beside macroblock by macroblock.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "decode/mpeg2_decoder.h"
#include "decode/prediction_runs.h"

namespace {

constexpr int kW = 720, kH = 576;

struct Planes {
  std::vector<uint8_t> src, dst;
  std::vector<int> offsets;  // block positions, 16-aligned columns, any row
  Planes() : src(kW * kH), dst(kW * kH) {
    std::mt19937 rng(2);
    for (auto& b : src) b = static_cast<uint8_t>(rng());
    for (int i = 0; i < 256; ++i)
      offsets.push_back(static_cast<int>(rng() % (kH - 40)) * kW +
                        16 * static_cast<int>(rng() % (kW / 16 - 2)));
  }
};

void run_predictor(benchmark::State& state, const BlockPredictorFn (&table)[16]) {
  static Planes planes;
  const int index = static_cast<int>(state.range(0));
  const BlockPredictorFn fn = table[index];
  const int rows = (index & 8) ? 16 : 8;
  size_t i = 0;
  for (auto _ : state) {
    const int o = planes.offsets[i++ & 255];
    fn(planes.src.data() + o + 3 * kW + 1, planes.dst.data() + o, kW, kW, rows);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * rows * ((index & 8) ? 16 : 8));
}

// The installed routines, and their plain per-sample forms on the same blocks.
void BM_BlockPredictor(benchmark::State& state) { run_predictor(state, block_predictor_table); }
void BM_BlockPredictorPlain(benchmark::State& state) { run_predictor(state, block_predictor_plain_table); }

// Both chroma planes at once (argument: the table index), Cb and Cr blocks a plane apart.
void run_chroma_pair(benchmark::State& state, const ChromaPairPredictorFn (&table)[8]) {
  static Planes cb, cr;
  const ChromaPairPredictorFn fn = table[state.range(0)];
  size_t i = 0;
  for (auto _ : state) {
    const int o = cb.offsets[i++ & 255] / 2;
    fn(cb.src.data() + o + 3 * kW + 1, cr.src.data() + o + 3 * kW + 1, cb.dst.data() + o, cr.dst.data() + o, kW, 8);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * 2 * 64);
}
void BM_ChromaPair(benchmark::State& state) { run_chroma_pair(state, chroma_pair_predictor_table); }
void BM_ChromaPairPlain(benchmark::State& state) { run_chroma_pair(state, chroma_pair_predictor_plain_table); }

// Both directions of a 16x16 luma block at once (argument: the table index), the backward
// block from another place of a second reference.
void run_bidirectional(benchmark::State& state, const BidirectionalPredictorFn (&table)[16]) {
  static Planes forward, backward;
  const BidirectionalPredictorFn fn = table[state.range(0)];
  size_t i = 0;
  for (auto _ : state) {
    const int o = forward.offsets[i & 255], ob = backward.offsets[(i + 7) & 255];
    ++i;
    fn(forward.src.data() + o + 3 * kW + 1, backward.src.data() + ob + kW + 3, forward.dst.data() + o, kW, 16);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * 256);
}
void BM_Bidirectional(benchmark::State& state) { run_bidirectional(state, bidirectional_predictor_table); }
void BM_BidirectionalPlain(benchmark::State& state) { run_bidirectional(state, bidirectional_predictor_plain_table); }

void BM_Mc16HvAvgPlain(benchmark::State& state) {
  static Planes planes;
  size_t i = 0;
  for (auto _ : state) {
    const int o = planes.offsets[i++ & 255];
    const uint8_t* s = planes.src.data() + o + 3 * kW + 1;
    uint8_t* d = planes.dst.data() + o;
    for (int r = 0; r < 16; ++r)
      for (int j = 0; j < 16; ++j) {
        const int p = (s[r * kW + j] + s[r * kW + j + 1] + s[(r + 1) * kW + j] + s[(r + 1) * kW + j + 1] + 2) >> 2;
        d[r * kW + j] = static_cast<uint8_t>((d[r * kW + j] + p + 1) >> 1);
      }
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * 256);
}

// Random forward and backward references, a picture to predict into, and the parameters of a
// bidirectional frame prediction in a 4:2:0 B picture, half samples both ways.
struct Scene {
  PictureBuffer* fwd = picture_new(kW, kH);
  PictureBuffer* bwd = picture_new(kW, kH);
  PictureBuffer* cur = picture_new(kW, kH);
  ReferenceSet refs{fwd, bwd, cur};
  PredictionParams p{};
  explicit Scene(unsigned seed) {
    std::mt19937 rng(seed);
    for (int i = 0; i < 3 * kW * kH; ++i) fwd->y[i] = bwd->y[i] = static_cast<uint8_t>(rng());
    p.chroma_format = 1;
    p.picture_structure = 3;
    p.picture_coding_type = 3;
    p.forward = p.backward = 1;
    p.motion_type = 2;
    p.vectors[0][0][0] = 5;
    p.vectors[0][0][1] = -3;
    p.vectors[0][1][0] = -7;
    p.vectors[0][1][1] = 9;
    p.component_prediction = form_component_prediction;
  }
  ~Scene() {
    picture_release(fwd);
    picture_release(bwd);
    picture_release(cur);
  }
};

// A bidirectional half-sample frame prediction of one 4:2:0 macroblock.
void BM_FormPredictionsBidirectional(benchmark::State& state) {
  Scene scene(3);
  int mb = 0;
  for (auto _ : state) {
    const int bx = 16 + 16 * (mb % 40), by = 16 + 16 * ((mb / 40) % 30);
    form_predictions(&scene.refs, &scene.p, bx, by);
    ++mb;
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
}

// One forward frame component prediction of a 4:2:0 macroblock (luma and both chroma blocks),
// argument: 0 full samples, 1 half samples both ways.
void BM_ComponentPrediction(benchmark::State& state) {
  Scene scene(5);
  const int dx = state.range(0) ? 5 : 4, dy = state.range(0) ? -3 : 2;
  int mb = 0;
  for (auto _ : state) {
    const int bx = 16 + 16 * (mb % 40), by = 16 + 16 * ((mb / 40) % 30);
    form_component_prediction(scene.fwd, scene.cur, kPredictFrame, dx, dy, bx, by, 1, 1);
    ++mb;
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
}

// A whole row of 4:2:0 macroblocks sharing one prediction, as concealment predicts a gap:
// form_predictions_run beside form_predictions for each macroblock. Argument: 0 a full-sample
// forward prediction, 1 a bidirectional one at half samples across and full samples down,
// 2 a bidirectional one at half samples both ways.
void run_row(benchmark::State& state, bool at_once) {
  Scene scene(4);
  PredictionParams& p = scene.p;
  p.backward = state.range(0) > 0;
  if (state.range(0) == 0) p.vectors[0][0][0] = 4;
  if (state.range(0) != 2) {
    p.vectors[0][0][1] = 2;
    p.vectors[0][1][1] = 4;
  }
  constexpr int kColumns = kW / 16 - 2;
  int row = 0;
  for (auto _ : state) {
    const int by = 16 + 16 * (row++ % 30);
    if (at_once)
      form_predictions_run(&scene.refs, &p, 16, by, kColumns);
    else
      for (int k = 0; k < kColumns; ++k) form_predictions(&scene.refs, &p, 16 + 16 * k, by);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * kColumns);
}

void BM_PredictionRow(benchmark::State& state) { run_row(state, true); }
void BM_PredictionRowEachMacroblock(benchmark::State& state) { run_row(state, false); }

}  // namespace

BENCHMARK(BM_PredictionRow)->DenseRange(0, 2);
BENCHMARK(BM_PredictionRowEachMacroblock)->DenseRange(0, 2);
BENCHMARK(BM_BlockPredictor)->DenseRange(0, 15);
BENCHMARK(BM_BlockPredictorPlain)->DenseRange(0, 15);
BENCHMARK(BM_ChromaPair)->DenseRange(0, 7);
BENCHMARK(BM_ChromaPairPlain)->DenseRange(0, 7);
BENCHMARK(BM_Bidirectional)->DenseRange(0, 15);
BENCHMARK(BM_BidirectionalPlain)->DenseRange(0, 15);
BENCHMARK(BM_Mc16HvAvgPlain);
BENCHMARK(BM_ComponentPrediction)->DenseRange(0, 1);
BENCHMARK(BM_FormPredictionsBidirectional);
BENCHMARK_MAIN();

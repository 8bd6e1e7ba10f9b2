// Whole pictures through the slice layer (headers, macroblocks, blocks, inverse DCT, motion
// compensation), references kept as the decoder keeps them, beside ffmpeg decoding the same
// stream on one thread to nothing (counter "vs_ffmpeg": our time over ffmpeg's). No colour
// conversion on either side.
#include <benchmark/benchmark.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "bench/bench_streams.h"
#include "decode/mpeg2_decoder.h"

namespace {

// 20 s of 720x576 at 8 Mbit/s, I, P and B pictures.
const std::string& stream() {
  static const std::string path = bench_streams::sd_stream("tarvo_bench_slices_8m.m2v", 20, "-f mpeg2video");
  return path;
}

// Decodes every picture of the stream; returns the number of pictures.
int64_t decode_all(const std::string& path, IdctFn idct) {
  auto reader = std::make_unique<DecoderReader>();
  if (decoder_open_source(path.c_str(), reader.get()) != 1) std::abort();
  DecoderReader* d = reader.get();
  auto wa = std::make_unique<DecoderWorkArea>();
  wa->scale_matrices = scale_quant_matrices;
  wa->idct = idct;
  wa->store_block = store_block;
  wa->prediction.component_prediction = form_component_prediction;
  SequenceHeaderInfo seq{};
  PictureHeaderInfo pic{};
  int32_t progressive = 1;
  bool have_seq = false;
  PictureBuffer *older = nullptr, *newer = nullptr;
  int64_t pictures = 0;
  while (next_start_code(d)) {
    const uint32_t code = get_bits(d, 32);
    if (code == kSequenceHeaderCode) {
      if (!parse_sequence_header(d, &seq)) continue;
      sequence_height_info(&seq, &wa->slice);
      sequence_format_info(&seq, &wa->macroblock);
      load_quant_matrices(&seq, wa.get());
      sequence_chroma_format(&seq, &wa->prediction);
      progressive = sequence_progressive(&seq);
      have_seq = true;
      continue;
    }
    if (code != 0x100 || !have_seq) continue;
    if (!parse_picture_header(d, &pic, &progressive)) continue;
    apply_picture_prediction(&pic, &wa->macroblock);
    apply_picture_quantisation(&pic, wa.get());
    apply_picture_slices(&pic, &wa->prediction);
    const int32_t type = pic.picture_coding_type;
    if (type == 3 && (older == nullptr || newer == nullptr)) continue;
    PictureBuffer* current = picture_new(seq.coded_width, seq.coded_height);
    if (!current) std::abort();
    ReferenceSet refs = type == 3 ? ReferenceSet{older, newer, current} : ReferenceSet{newer, current, current};
    decode_picture_slices(d, &refs, wa.get());
    ++pictures;
    if (type == 3) {
      picture_release(current);
    } else {
      if (older) picture_release(older);
      older = newer;
      newer = current;
    }
  }
  if (older) picture_release(older);
  if (newer) picture_release(newer);
  decoder_close_source(d);
  return pictures;
}

double ffmpeg_seconds(const std::string& path) {
  const auto t0 = std::chrono::steady_clock::now();
  const std::string cmd =
      "ffmpeg -nostdin -hide_banner -loglevel error -threads 1 -idct simple -i '" + path + "' -f null -";
  if (std::system(cmd.c_str()) != 0) std::abort();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void run(benchmark::State& state, IdctFn idct) {
  const std::string& path = stream();
  double ours = 0;
  int64_t pictures = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    pictures = decode_all(path, idct);
    ours += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }
  const double per_run = ours / static_cast<double>(state.iterations());
  state.counters["pictures_per_s"] = static_cast<double>(pictures) / per_run;
  state.counters["vs_ffmpeg"] = per_run / ffmpeg_seconds(path);
}

void BM_SlicesIdctRowsCols(benchmark::State& state) { run(state, idct_int_rows_cols); }
void BM_SlicesIdct13Bit(benchmark::State& state) { run(state, idct_int_13bit); }
void BM_SlicesIdctReference(benchmark::State& state) { run(state, idct_reference); }

}  // namespace

BENCHMARK(BM_SlicesIdctRowsCols)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_SlicesIdct13Bit)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_SlicesIdctReference)->Unit(benchmark::kMillisecond)->Iterations(1);

BENCHMARK_MAIN();

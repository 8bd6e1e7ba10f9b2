// Fuzz target: a video elementary stream through the sequence and picture header parsers,
// the work-area set-up, and (for every slice) the macroblock and block layers with an
// inverse DCT, as far as the data carries.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "decode/mpeg2_decoder.h"
#include "fuzz/fuzz_support.h"

namespace {

struct Memory {
  const uint8_t* data;
  int64_t size;
  int64_t pos;
};

int32_t mem_close(void*) { return 1; }
int32_t mem_read(void* s, uint8_t* dst, int32_t n) {
  Memory* m = static_cast<Memory*>(s);
  int64_t k = m->size - m->pos;
  if (k > n) k = n;
  if (k < 0) k = 0;
  if (k) std::memcpy(dst, m->data + m->pos, static_cast<size_t>(k));
  m->pos += k;
  return static_cast<int32_t>(k);
}
int64_t mem_seek(void* s, int64_t offset, int32_t whence) {
  Memory* m = static_cast<Memory*>(s);
  int64_t p = (whence == 0 ? 0 : whence == 1 ? m->pos : m->size) + offset;
  m->pos = p < 0 ? 0 : (p > m->size ? m->size : p);
  return m->pos;
}
int64_t mem_tell(void* s) { return static_cast<Memory*>(s)->pos; }

// Bounds on one run: pictures set up and macroblocks decoded. Each picture rebuilds the 33
// scaled matrix blocks; past these bounds an input only repeats what it already did.
constexpr int32_t kPicturesPerRun = 16;
constexpr int32_t kMacroblocksPerRun = 1024;

// The transform of a run, chosen by the input's length: the reference transform (a sum of
// products in double precision whose path through the code is the same for every block) for
// one length in eight, the two integer ones for the rest. Taken for one length in three, the
// reference transform had a third of the inputs and a third of the process's time.
IdctFn transform_for_length(size_t size) {
  if (size % 8 == 0) return idct_by_choice(0);
  return idct_by_choice(size % 2 == 1 ? 1 : 2);
}

// Decodes macroblocks of one slice, at most *mb_budget; returns when the slice ends.
void decode_slice(DecoderReader* d, DecoderWorkArea* wa, int32_t* mb_budget) {
  MacroblockInfo mb{};
  int16_t block[64];
  const int32_t qsc = static_cast<int32_t>(get_bits(d, 5));
  if (get_bits(d, 1)) {
    skip_bits(d, 8);
    while (get_bits(d, 1)) skip_bits(d, 8);
  }
  for (int k = 0; k < 4; ++k) wa->current_matrix[k] = wa->matrices[qsc + 1][k];
  reset_dc_predictors(wa);
  for (; *mb_budget > 0; --*mb_budget) {
    if (get_macroblock_address_increment(d) == 0) return;
    if (!parse_macroblock_header(d, &mb, &wa->macroblock)) return;
    select_quant_matrices(&mb, wa);
    PredictionParams pred = wa->prediction;
    set_prediction_params(&mb, &pred);
    for (int32_t i = 0; i < mb.block_count; ++i)
      if (mb.block_decoders[i](d, block, wa)) wa->idct(block);
    if (show_bits(d, 23) == 0) return;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static DecoderReader* reader = new DecoderReader();
  static DecoderWorkArea* wa = new DecoderWorkArea();
  Memory mem{data, static_cast<int64_t>(size), 0};
  DecoderReader* d = reader;
  std::memset(static_cast<void*>(d), 0, offsetof(DecoderReader, memory));
  d->source = &mem;
  d->ops = SourceOps{mem_close, mem_read, mem_seek, mem_tell};
  d->source_kind = kDecoderSourceFile;
  reader_seek(d, 0, 0);

  std::memset(static_cast<void*>(wa), 0, sizeof *wa);
  wa->scale_matrices = scale_quant_matrices;
  wa->idct = transform_for_length(size);
  SequenceHeaderInfo seq{};
  PictureHeaderInfo pic{};
  FrameDescriptor frame{};
  int32_t progressive = 1;
  bool have_sequence = false, have_picture = false;
  int32_t pictures = 0;
  int32_t mb_budget = kMacroblocksPerRun;
  while (next_start_code(d) && mb_budget > 0) {
    const uint32_t code = show_bits(d, 32);
    skip_bits(d, 32);
    if (code == 0x1B3) {
      have_sequence = parse_sequence_header(d, &seq) != 0;
      have_picture = false;
      if (!have_sequence) continue;
      sequence_height_info(&seq, &wa->slice);
      sequence_format_info(&seq, &wa->macroblock);
      load_quant_matrices(&seq, wa);
      sequence_chroma_format(&seq, &wa->prediction);
      progressive = sequence_progressive(&seq);
    } else if (code == 0x100) {
      if (++pictures > kPicturesPerRun) break;
      have_picture = parse_picture_header(d, &pic, &progressive) != 0;
      if (!have_picture) continue;
      apply_picture_frame_flags(&pic, &frame);
      apply_picture_prediction(&pic, &wa->macroblock);
      apply_picture_quantisation(&pic, wa);
      apply_picture_slices(&pic, &wa->prediction);
    } else if (code >= 0x101 && code <= 0x1AF && have_sequence && have_picture) {
      decode_slice(d, wa, &mb_budget);
    }
  }
  return 0;
}

// Every picture of a video stream decoded through the slice layer, references kept as the
// decoder keeps them, without frame access or colour conversion. Shared by the benchmarks
// and the frame digest tool.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "decode/mpeg2_decoder.h"

namespace bench_slices {

// Calls on_picture (picture, picture_coding_type, chroma_format) for every decoded picture in decoding
// order; returns the number of pictures. A picture too large to be made is left out. With
// black_first every picture starts black, so that what decoding leaves unwritten (the other
// field of a field picture) reads the same in every run.
template <typename OnPicture>
int64_t decode_all(const std::string& path, IdctFn idct, OnPicture&& on_picture, bool black_first = false) {
  auto reader = std::make_unique<DecoderReader>();
  if (decoder_open_source(path.c_str(), reader.get()) != 1) std::abort();
  DecoderReader* d = reader.get();
  auto wa = std::make_unique<DecoderWorkArea>();
  wa->scale_matrices = scale_quant_matrices;
  wa->idct = idct;
  wa->idct_pair = idct_pair_for(idct);
  wa->idct_pair_put = idct_pair_put_for(idct);
  wa->idct_put = idct_put_for(idct);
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
    if (!current) continue;
    if (black_first) picture_fill_black(current);
    ReferenceSet refs = type == 3 ? ReferenceSet{older, newer, current} : ReferenceSet{newer, current, current};
    decode_picture_slices(d, &refs, wa.get());
    on_picture(current, type, seq.has_sequence_extension ? seq.chroma_format : 1);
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

}  // namespace bench_slices

#include "decode/decoder.h"

#include <new>

#include "decode/block.h"
#include "decode/frame_access.h"
#include "decode/gop_index.h"
#include "decode/index_file.h"
#include "decode/slice.h"
#include "decode/timecode_index.h"
#include "input/path_ext.h"
#include "platform/hooks.h"
#include "platform/kept_blocks.h"

const char* const kAcceptedExtensions[] = {".mpeg", ".mpg", ".m2p", ".mp2", ".vob", ".vro", ".m2v", ".m1v",
                                           ".mpv",  ".ves", ".m2t", ".ssg", ".ts",  ".bs",  ""};

bool has_accepted_extension(const char* path) {
  if (!path) return false;
  for (const char* const* ext = kAcceptedExtensions; **ext != '\0'; ++ext)
    if (has_extension(path, *ext)) return true;
  return false;
}

void init_decoder_options(DecoderOptions* o) {
  o->luma_range = 1;
  o->reserved = 0;
  o->aspect_scaling = 1;
  o->field_order = 1;
  o->cpu_features = 0;
  o->idct = 2;
  o->forced_matrix = 0;
  o->index_flags = 0;
}

void resolve_field_order(Mpeg2Decoder* dec) {
  switch (dec->options.field_order) {
    case 1: dec->field_order = 1; break;
    case 2: dec->field_order = 0; break;
    default: dec->field_order = dec->first_top_field_first; break;
  }
  // Frames re-paired to the other field order take a field from frame n + 1; the last frame,
  // which has none after it, is shown with its own two fields and still counted.
}

void select_idct(DecoderWorkArea* wa, const DecoderOptions* options) {
  wa->idct = idct_by_choice(options->idct);
  wa->idct_pair = idct_pair_for(wa->idct);
  wa->idct_pair_put = idct_pair_put_for(wa->idct);
  wa->idct_put = idct_put_for(wa->idct);
}

void select_motion_compensation(DecoderWorkArea* wa) { wa->prediction.component_prediction = form_component_prediction; }

void select_block_writer(DecoderWorkArea* wa) { wa->store_block = store_block; }

void select_matrix_scaler(DecoderWorkArea* wa) { wa->scale_matrices = scale_quant_matrices_sse2; }

void select_chroma_upsamplers(Mpeg2Decoder* dec, int32_t chroma_format) {
  if (chroma_format == 1) {
    dec->upsample[0] = upsample_chroma_frame_interlaced;
    dec->upsample[1] = upsample_chroma_frame_progressive;
  } else {
    dec->upsample[0] = no_chroma_upsampling;
    dec->upsample[1] = no_chroma_upsampling;
  }
}

void select_frame_converters(Mpeg2Decoder* dec, int32_t chroma_format) {
  dec->convert = chroma_format == 3 ? convert_444_to_rgb24 : convert_422_to_rgb24;
}

void copy_output_size(const ScalerSetup* scaler, OutputParams* out) {
  if (!scaler) return;
  out->width = scaler->luma.output_width;
  out->height = scaler->luma.rows;
  out->plane_stride = scaler->luma.destination_step;
  out->chroma_column = scaler->chroma.destination_offset;
}

void apply_sequence_parameters(const SequenceHeaderInfo* seq, DecoderWorkArea* wa) {
  sequence_height_info(seq, &wa->slice);
  sequence_format_info(seq, &wa->macroblock);
  load_quant_matrices(seq, wa);
  sequence_chroma_format(seq, &wa->prediction);
}

void apply_picture_parameters(const PictureHeaderInfo* pic, DecoderWorkArea* wa) {
  apply_picture_prediction(pic, &wa->macroblock);
  apply_picture_quantisation(pic, wa);
  apply_picture_slices(pic, &wa->prediction);
}

void reset_frame_counters(Mpeg2Decoder* dec) {
  dec->previous_frame = FrameDescriptor{};
  dec->current_frame = FrameDescriptor{};
  dec->next_frame = FrameDescriptor{};
  dec->previous_frame.frame_number = dec->gop.first_frame - 1;
  dec->next_frame.frame_number = dec->gop.first_frame - 1;
}

namespace {

// A decoder holds its reader's half-megabyte buffer: its storage is a kept block.
// While it exists it is a user of the picture store, which keeps released plane blocks for
// the next pictures and trims them to its idle bound when the last decoder goes.
Mpeg2Decoder* new_decoder() {
  void* storage = kept_block_take(sizeof(Mpeg2Decoder));
  if (!storage) return nullptr;
  picture_store_add_user();
  // Value-initialised: every field starts at zero.
  return new (storage) Mpeg2Decoder();
}

void delete_decoder(Mpeg2Decoder* dec) {
  dec->~Mpeg2Decoder();
  kept_block_give(dec, sizeof(Mpeg2Decoder));
  picture_store_remove_user();
}

// Reads start codes until `wanted` is consumed. Fails at the end of the data, when another
// code ends beyond the search limit, or when the wanted code itself begins beyond it.
bool find_header(DecoderReader* d, uint32_t wanted) {
  for (;;) {
    if (!next_start_code(d)) return false;
    const int64_t at = reader_tell(d);
    const uint32_t code = get_bits(d, 32);
    if (code == wanted) return at <= kHeaderSearchLimit;
    if (reader_tell(d) > kHeaderSearchLimit) return false;
  }
}

// Frees what open made so far; null.
Mpeg2Decoder* fail_open(Mpeg2Decoder* dec) {
  if (dec->index && dec->index_free) dec->index_free(dec->index);
  scaler_free(dec->scaler);
  decoder_close_source(&dec->reader);
  delete_decoder(dec);
  return nullptr;
}

}  // namespace

Mpeg2Decoder* decoder_open(const char* path) { return decoder_open_with_options(path, nullptr); }

Mpeg2Decoder* decoder_open_with_options(const char* path, const DecoderOptions* options) {
  if (!has_accepted_extension(path)) return nullptr;
  Mpeg2Decoder* dec = new_decoder();
  if (!dec) return nullptr;
  dec->work = &dec->work_area;
  DecoderReader* d = &dec->reader;
  if (!decoder_open_source(path, d)) {
    delete_decoder(dec);
    return nullptr;
  }
  if (CancelFlag) return fail_open(dec);

  // The first sequence header and the first picture that parse (a damaged one is passed
  // over, within the same search limit).
  bool have_sequence = false;
  while (!have_sequence) {
    if (!find_header(d, kSequenceHeaderCode)) return fail_open(dec);
    have_sequence = parse_sequence_header(d, &dec->sequence) != 0;
  }
  // Pictures beyond what the picture store makes could never be decoded.
  if (int64_t{dec->sequence.coded_width} * dec->sequence.coded_height > kPictureMaxSamples) return fail_open(dec);
  // Nor pictures far larger than the whole input could carry.
  if (!picture_fits_input(dec->sequence.coded_width, dec->sequence.coded_height, d->input_size))
    return fail_open(dec);
  dec->progressive_sequence = sequence_progressive(&dec->sequence);
  apply_sequence_parameters(&dec->sequence, dec->work);
  bool have_picture = false;
  while (!have_picture) {
    if (!find_header(d, kPictureStartCode)) return fail_open(dec);
    have_picture = parse_picture_header(d, &dec->picture, &dec->progressive_sequence) != 0 &&
                   picture_fits_sequence(dec->picture, dec->sequence);
  }

  init_decoder_options(&dec->options);
  if (options) dec->options = *options;
  dec->first_top_field_first = picture_top_field_first(&dec->picture);
  reader_seek(d, 0, 0);
  // The output field order first: the indexes count the frames that repeated fields add by it,
  // as frame access does.
  if (!(dec->sequence.has_sequence_extension && dec->progressive_sequence == 0)) dec->options.field_order = 0;
  resolve_field_order(dec);

  // The frame index: the GOP time codes when they hold, else the GOP index.
  TimeCodeIndex* tc = tc_index_new(d, &dec->sequence, &dec->progressive_sequence, dec->field_order);
  if (!tc) return fail_open(dec);
  dec->frame_rate_numerator = tc->frame_rate_numerator;
  dec->frame_rate_denominator = tc->frame_rate_denominator;
  dec->index = tc;
  dec->index_lookup = tc_index_lookup;
  dec->index_free = tc_index_free;
  dec->frame_count = 0;
  if ((dec->options.index_flags & kIndexNoTimeCodes) == 0) {
    GopEntry scratch{};
    if (read_gop_frames(tc, &scratch) != 0) dec->frame_count = tc_index_total_frames(tc);
  }
  if (dec->frame_count <= 0) {
    tc_index_free(tc);
    dec->index = nullptr;
    dec->index_lookup = nullptr;
    dec->index_free = nullptr;
    GopIndex* gi = gop_index_open(d, d->path, &dec->progressive_sequence, dec->field_order,
                                  dec->options.index_flags);
    if (!gi) return fail_open(dec);
    dec->index = gi;
    dec->index_lookup = gop_index_lookup;
    dec->index_free = gop_index_free;
    dec->frame_count = gi->total_frames;
  }
  // An open that finds no frame to give fails.
  if (dec->frame_count <= 0) return fail_open(dec);
  // A stream without a frame rate still gets one that callers may divide by: the editor's own.
  if (dec->frame_rate_numerator == 0 || dec->frame_rate_denominator == 0) {
    dec->frame_rate_numerator = 25;
    dec->frame_rate_denominator = 1;
  }

  select_output_params(&dec->sequence, &dec->output, &dec->options);

  DecoderWorkArea* wa = dec->work;
  select_idct(wa, &dec->options);
  select_motion_compensation(wa);
  select_block_writer(wa);
  dec->scaler = scaler_setup_from_sequence(&dec->sequence, &dec->options);
  copy_output_size(dec->scaler, &dec->output);
  const int32_t chroma_format = dec->sequence.has_sequence_extension ? dec->sequence.chroma_format : 1;
  select_chroma_upsamplers(dec, chroma_format);
  select_frame_converters(dec, chroma_format);
  select_matrix_scaler(wa);
  dec->output_width = dec->output.width;
  dec->output_height = dec->output.height;

  header_history_reset(&dec->header_history, headers_of_sequence(dec->sequence));
  reader_seek(d, 0, 0);
  dec->references = ReferenceSet{};
  dec->gop = GopEntry{};
  dec->gop.frame_count = 0;
  dec->gop.first_frame = -1;
  reset_frame_counters(dec);
  return dec;
}

int32_t decoder_close(Mpeg2Decoder* dec) {
  if (!dec) return 0;
  frame_cache_clear(&dec->cache);
  free_retired_scalers(dec);
  ReferenceSet& r = dec->references;
  if (r.current && r.current != r.backward && r.current != r.forward) picture_release(r.current);
  if (r.forward && r.forward != r.backward) picture_release(r.forward);
  picture_release(r.backward);
  r = ReferenceSet{};
  picture_release(dec->black);
  dec->black = nullptr;
  if (dec->index && dec->index_free) dec->index_free(dec->index);
  dec->index = nullptr;
  scaler_free(dec->scaler);
  dec->scaler = nullptr;
  decoder_close_source(&dec->reader);
  delete_decoder(dec);
  return 1;
}

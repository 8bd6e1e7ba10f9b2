/*
 * Parses MPEG-1 and MPEG-2 sequence and picture headers, with their extensions, into flat records,
 * then copies those values into the decoder's slice, macroblock, prediction and work-area state.
 * Each parser reads its fixed fields, then walks the start codes that follow, consuming extension
 * start codes (and, for pictures, user data) until it meets any other start code, which it leaves
 * unread. Where no sequence extension or picture coding extension was seen, the set-up routines
 * fill in MPEG-1 values. Block 0 of the work area holds the natural-order quantiser matrices, and
 * blocks 1 to 32 hold them pre-scaled for each quantiser_scale_code. Any change to block 0 marks
 * the scaled blocks stale, and apply_picture_quantisation remakes them when they are stale or
 * q_scale_type has changed.
 */
#include "decode/headers.h"

#include <cstring>

#include "decode/block.h"
#include "decode/macroblock.h"
#include "decode/vlc_tables.h"

namespace {

constexpr uint32_t kExtensionStartCode = 0x000001B5;
constexpr uint32_t kUserDataStartCode = 0x000001B2;

// Reads n bits as a signed value, for fields whose width is at most a few dozen bits.
inline int32_t bits(DecoderReader* d, int32_t n) { return static_cast<int32_t>(get_bits(d, n)); }

// Skips the marker bit without testing its value.
inline void marker(DecoderReader* d) { skip_bits(d, 1); }

// Reads 64 eight-bit weights in bitstream order, widened to 16 bits.
void read_matrix(DecoderReader* d, uint16_t* m) {
  for (int i = 0; i < 64; ++i) m[i] = static_cast<uint16_t>(get_bits(d, 8));
}

// Bitstream-order matrix into a natural-order table.
void unzigzag(const uint16_t* m, int16_t* table) {
  // kScan[0][i] is taken as the natural position of the i-th coefficient in bitstream order, so
  // entry i of m lands at that position.
  for (int i = 0; i < 64; ++i) table[kScan[0][i]] = static_cast<int16_t>(m[i]);
}

}  // namespace

// Natural-order (row-major) weights, used for intra luma and chroma when a sequence header loads
// no intra matrix.
const uint8_t kDefaultIntraMatrix[64] = {
    8,  16, 19, 22, 26, 27, 29, 34, 16, 16, 22, 24, 27, 29, 34, 37, 19, 22, 26, 27, 29, 34,
    34, 38, 22, 22, 26, 27, 29, 34, 37, 40, 22, 26, 27, 29, 32, 35, 40, 48, 26, 27, 29, 32,
    35, 40, 48, 58, 26, 27, 29, 34, 38, 46, 56, 69, 27, 29, 35, 38, 46, 56, 69, 83};

// Fields are read in bitstream order straight after the sequence start code. The 12-bit sizes and
// the 18-bit bit rate are kept aside so that a sequence extension can add its high bits to them.
int32_t parse_sequence_header(DecoderReader* d, SequenceHeaderInfo* s) {
  s->horizontal_size = bits(d, 12);
  s->vertical_size = bits(d, 12);
  s->aspect_ratio_information = bits(d, 4);
  s->frame_rate_code = bits(d, 4);
  s->bit_rate = bits(d, 18);
  marker(d);
  s->vbv_buffer_size = bits(d, 10);
  s->constrained_parameters_flag = bits(d, 1);
  s->load_intra_quantiser_matrix = bits(d, 1);
  if (s->load_intra_quantiser_matrix) read_matrix(d, s->intra_quantiser_matrix);
  s->load_non_intra_quantiser_matrix = bits(d, 1);
  if (s->load_non_intra_quantiser_matrix) read_matrix(d, s->non_intra_quantiser_matrix);

  const int32_t horizontal_size_value = s->horizontal_size;
  const int32_t vertical_size_value = s->vertical_size;
  const int32_t bit_rate_value = s->bit_rate;
  const int32_t vbv_buffer_size_value = s->vbv_buffer_size;

  // Only the flags are reset. Fields of an extension that this header lacks keep whatever the
  // record held before, so readers must test the flag before using them.
  s->has_sequence_extension = 0;
  s->has_display_extension = 0;
  s->has_scalable_extension = 0;

  // Any start code other than an extension start code, or the end of data, ends the loop with that
  // code still unread.
  while (next_start_code(d) && show_bits(d, 32) == kExtensionStartCode) {
    skip_bits(d, 32);
    // The 4-bit extension identifier chooses the layout: 1 sequence, 2 sequence display, 5
    // sequence scalable.
    switch (bits(d, 4)) {
      case 1:
        s->has_sequence_extension = 1;
        s->profile_and_level_indication = bits(d, 8);
        s->progressive_sequence = bits(d, 1);
        s->chroma_format = bits(d, 2);
        // The extension's high bits go on top of the header's own values; a repeated
        // extension replaces them rather than adding up.
        s->horizontal_size = horizontal_size_value + bits(d, 2) * 4096;
        s->vertical_size = vertical_size_value + bits(d, 2) * 4096;
        // 262144 is 2^18, so the 12 extension bits sit above the 18 header bits. For example, a
        // header bit_rate of 100 with extension bits of 1 gives 262244.
        s->bit_rate = bit_rate_value + bits(d, 12) * 262144;
        marker(d);
        s->vbv_buffer_size = vbv_buffer_size_value + bits(d, 8) * 1024;
        s->low_delay = bits(d, 1);
        s->frame_rate_extension_n = bits(d, 2);
        s->frame_rate_extension_d = bits(d, 5);
        break;
      case 2:
        s->has_display_extension = 1;
        s->video_format = bits(d, 3);
        s->colour_description = bits(d, 1);
        if (s->colour_description) {
          s->colour_primaries = bits(d, 8);
          s->transfer_characteristics = bits(d, 8);
          s->matrix_coefficients = bits(d, 8);
        }
        s->display_horizontal_size = bits(d, 14);
        marker(d);
        s->display_vertical_size = bits(d, 14);
        break;
      case 5:
        s->has_scalable_extension = 1;
        s->scalable_mode = bits(d, 2);
        s->layer_id = bits(d, 4);
        if (s->scalable_mode == 1) {
          s->lower_layer_prediction_horizontal_size = bits(d, 14);
          marker(d);
          s->lower_layer_prediction_vertical_size = bits(d, 14);
          s->horizontal_subsampling_factor_m = bits(d, 5);
          s->horizontal_subsampling_factor_n = bits(d, 5);
          s->vertical_subsampling_factor_m = bits(d, 5);
          s->vertical_subsampling_factor_n = bits(d, 5);
        } else if (s->scalable_mode == 3) {
          s->picture_mux_enable = bits(d, 1);
          if (s->picture_mux_enable) s->mux_to_progressive_sequence = bits(d, 1);
          s->picture_mux_order = bits(d, 3);
          s->picture_mux_factor = bits(d, 3);
        }
        break;
      default:
        break;  // skipped by the next start-code search
    }
  }

  // Sizes are rounded up to whole macroblocks. Interlaced MPEG-2 heights round to 32: a
  // vertical_size of 1100 gives (1131 >> 5) << 5 = 1120, where progressive gives 1104. These sizes
  // are set even when the header is then refused.
  s->coded_width = ((s->horizontal_size + 15) >> 4) << 4;
  if (s->has_sequence_extension && s->progressive_sequence == 0)
    s->coded_height = ((s->vertical_size + 31) >> 5) << 5;
  else
    s->coded_height = ((s->vertical_size + 15) >> 4) << 4;

  // A picture of no width or height, or the reserved chroma format, cannot be decoded.
  if (s->horizontal_size == 0 || s->vertical_size == 0) return 0;
  if (s->has_sequence_extension && s->chroma_format == 0) return 0;
  return 1;
}

// Fields are read in bitstream order. It always returns 1; the picture header parser makes the
// checks for an undecodable picture.
int32_t parse_picture_coding_extension(DecoderReader* d, PictureCodingExtension* e) {
  e->f_code[0][0] = bits(d, 4);
  e->f_code[0][1] = bits(d, 4);
  e->f_code[1][0] = bits(d, 4);
  e->f_code[1][1] = bits(d, 4);
  e->intra_dc_precision = bits(d, 2);
  e->picture_structure = bits(d, 2);
  e->top_field_first = bits(d, 1);
  e->frame_pred_frame_dct = bits(d, 1);
  e->concealment_motion_vectors = bits(d, 1);
  e->q_scale_type = bits(d, 1);
  e->intra_vlc_format = bits(d, 1);
  e->alternate_scan = bits(d, 1);
  e->repeat_first_field = bits(d, 1);
  e->chroma_420_type = bits(d, 1);
  e->progressive_frame = bits(d, 1);
  e->composite_display_flag = bits(d, 1);
  // When composite_display_flag is 0, the five composite fields keep their previous values.
  if (e->composite_display_flag) {
    e->v_axis = bits(d, 1);
    e->field_sequence = bits(d, 3);
    e->sub_carrier = bits(d, 1);
    e->burst_amplitude = bits(d, 7);
    e->sub_carrier_phase = bits(d, 8);
  }
  return 1;
}

int32_t parse_quant_matrix_extension(DecoderReader* d, QuantMatrixExtension* e) {
  // The pointer array pairs flag k with matrix[k], so one loop reads all four in bitstream order.
  // A matrix that is not loaded keeps its old contents.
  int32_t* flags[4] = {&e->load_intra_quantiser_matrix, &e->load_non_intra_quantiser_matrix,
                       &e->load_chroma_intra_quantiser_matrix,
                       &e->load_chroma_non_intra_quantiser_matrix};
  for (int k = 0; k < 4; ++k) {
    *flags[k] = bits(d, 1);
    if (*flags[k]) read_matrix(d, e->matrix[k]);
  }
  return 1;
}

// The offset count follows the picture's display timing. In a progressive sequence it is 3 with
// repeat_first_field and top_field_first, 2 with repeat_first_field alone, and else 1. A field
// picture has 1. An interlaced frame picture has 3 with repeat_first_field, else 2.
int32_t parse_picture_display_extension(DecoderReader* d, PictureDisplayExtension* e,
                                        int32_t progressive_sequence, int32_t picture_structure,
                                        int32_t top_field_first, int32_t repeat_first_field) {
  int32_t n;
  if (progressive_sequence) {
    n = repeat_first_field ? (top_field_first ? 3 : 2) : 1;
  } else if (picture_structure != 3) {
    n = 1;
  } else {
    n = repeat_first_field ? 3 : 2;
  }
  e->number_of_frame_centre_offsets = n;
  // n is at most 3, matching the three-entry offset arrays.
  for (int i = 0; i < n; ++i) {
    e->frame_centre_horizontal_offset[i] = bits(d, 16);
    marker(d);
    e->frame_centre_vertical_offset[i] = bits(d, 16);
    marker(d);
  }
  return 1;
}

// Reads the fields in bitstream order, with a marker after the temporal reference and after the
// horizontal offset.
int32_t parse_spatial_scalable_extension(DecoderReader* d, SpatialScalableExtension* e) {
  e->lower_layer_temporal_reference = bits(d, 10);
  marker(d);
  e->lower_layer_horizontal_offset = bits(d, 15);
  marker(d);
  e->lower_layer_vertical_offset = bits(d, 15);
  e->spatial_temporal_weight_code_table_index = bits(d, 2);
  e->lower_layer_progressive_frame = bits(d, 1);
  e->lower_layer_deinterlaced_field_select = bits(d, 1);
  return 1;
}

// Reads a 2-bit select code and two 10-bit references separated by a marker.
int32_t parse_temporal_scalable_extension(DecoderReader* d, TemporalScalableExtension* e) {
  e->reference_select_code = bits(d, 2);
  e->forward_temporal_reference = bits(d, 10);
  marker(d);
  e->backward_temporal_reference = bits(d, 10);
  return 1;
}

// Reads the fields in bitstream order; the 20-, 22- and 22-bit parts of the number are each
// preceded by a marker.
int32_t parse_copyright_extension(DecoderReader* d, CopyrightExtension* e) {
  e->copyright_flag = bits(d, 1);
  e->copyright_identifier = bits(d, 8);
  e->original_or_copy = bits(d, 1);
  e->reserved = bits(d, 7);
  marker(d);
  e->copyright_number_1 = bits(d, 20);
  marker(d);
  e->copyright_number_2 = bits(d, 22);
  marker(d);
  e->copyright_number_3 = bits(d, 22);
  return 1;
}

// Reads the fields that follow the picture start code, then any extensions and user data. It
// returns 0 or 1 only after everything is read, so the reader ends at the same place either way.
int32_t parse_picture_header(DecoderReader* d, PictureHeaderInfo* p,
                             const int32_t* progressive_sequence) {
  p->temporal_reference = bits(d, 10);
  p->picture_coding_type = bits(d, 3);
  p->vbv_delay = bits(d, 16);
  // Only P (2) and B (3) pictures carry forward vector fields, and only B carries backward ones.
  // Other types get zero so later set-up sees defined values.
  if (p->picture_coding_type == 2 || p->picture_coding_type == 3) {
    p->full_pel_forward_vector = bits(d, 1);
    p->forward_f_code = bits(d, 3);
  } else {
    p->full_pel_forward_vector = 0;
    p->forward_f_code = 0;
  }
  if (p->picture_coding_type == 3) {
    p->full_pel_backward_vector = bits(d, 1);
    p->backward_f_code = bits(d, 3);
  } else {
    p->full_pel_backward_vector = 0;
    p->backward_f_code = 0;
  }
  while (get_bits(d, 1)) skip_bits(d, 8);  // extra_information_picture

  // As in the sequence parser, only the flags are reset; absent extensions keep their previous
  // field values.
  p->has_coding_extension = 0;
  p->has_quant_matrix_extension = 0;
  p->has_display_extension = 0;
  p->has_spatial_scalable_extension = 0;
  p->has_temporal_scalable_extension = 0;
  p->has_copyright_extension = 0;

  // A user data start code is consumed, and the next start-code search passes over its payload.
  // Any start code that is neither user data nor an extension ends the loop, left unread.
  while (next_start_code(d)) {
    const uint32_t code = show_bits(d, 32);
    if (code == kUserDataStartCode) {
      skip_bits(d, 32);
      continue;
    }
    if (code != kExtensionStartCode) break;
    skip_bits(d, 32);
    switch (bits(d, 4)) {
      case 3:
        p->has_quant_matrix_extension = 1;
        parse_quant_matrix_extension(d, &p->quant);
        break;
      case 4:
        p->has_copyright_extension = 1;
        parse_copyright_extension(d, &p->copyright);
        break;
      case 7:
        p->has_display_extension = 1;
        // progressive_sequence is dereferenced only here, so it must point to a value whenever a
        // picture display extension appears. The structure and field flags used are those already
        // in p->coding when this extension is met.
        parse_picture_display_extension(d, &p->display, *progressive_sequence,
                                        p->coding.picture_structure, p->coding.top_field_first,
                                        p->coding.repeat_first_field);
        break;
      case 8:
        p->has_coding_extension = 1;
        parse_picture_coding_extension(d, &p->coding);
        break;
      case 9:
        p->has_spatial_scalable_extension = 1;
        parse_spatial_scalable_extension(d, &p->spatial);
        break;
      case 10:
        p->has_temporal_scalable_extension = 1;
        parse_temporal_scalable_extension(d, &p->temporal);
        break;
      default:
        break;
    }
  }

  // Vectors are decoded with r_size = f_code - 1: an f_code of 0 in a direction the picture
  // uses, and the reserved picture_structure 0, make the picture undecodable.
  const int32_t type = p->picture_coding_type;
  if (p->has_coding_extension) {
    if (p->coding.picture_structure == 0) return 0;
    const bool forward = type == 2 || type == 3 || (type == 1 && p->coding.concealment_motion_vectors);
    const bool backward = type == 3;
    if (forward && (p->coding.f_code[0][0] == 0 || p->coding.f_code[0][1] == 0)) return 0;
    if (backward && (p->coding.f_code[1][0] == 0 || p->coding.f_code[1][1] == 0)) return 0;
  } else {
    if ((type == 2 || type == 3) && p->forward_f_code == 0) return 0;
    if (type == 3 && p->backward_f_code == 0) return 0;
  }
  return 1;
}

// vertical_size is passed on only for MPEG-2 (0 for MPEG-1), and scalable_mode is -1 when there is
// no scalable extension.
int32_t sequence_height_info(const SequenceHeaderInfo* s, SliceContext* slice) {
  slice->vertical_size = s->has_sequence_extension ? s->vertical_size : 0;
  slice->scalable_mode = s->has_scalable_extension ? s->scalable_mode : -1;
  return 1;
}

namespace {

// chroma_format in force: 1 for MPEG-1; a reserved value (possible only in a record that did
// not come through the parser) is taken as 4:2:0, so that no format-indexed routine is wild.
int32_t chroma_format_of(const SequenceHeaderInfo* s) {
  if (!s->has_sequence_extension) return 1;
  return s->chroma_format >= 1 && s->chroma_format <= 3 ? s->chroma_format : 1;
}

}  // namespace

// mpeg1 is set exactly when no sequence extension was seen. scalable_mode set here is what
// apply_picture_prediction tests later, so this must run before it.
int32_t sequence_format_info(const SequenceHeaderInfo* s, MacroblockParams* mb) {
  mb->mpeg1 = s->has_sequence_extension ? 0 : 1;
  mb->chroma_format = chroma_format_of(s);
  mb->scalable_mode = s->has_scalable_extension ? s->scalable_mode : -1;
  return 1;
}

namespace {

// The matrices in force before a header loads its own: the scaled blocks made from them stay
// good when the header brings the same values again, as every repeated sequence header and
// every seek through the index does.
struct MatricesBefore {
  // Copies all of block 0, that is four 64-entry tables, on construction. The destructor compares
  // after the caller has changed the block, at the end of the caller's scope.
  explicit MatricesBefore(DecoderWorkArea* wa) : wa(wa) { std::memcpy(before, wa->matrices[0], sizeof before); }
  ~MatricesBefore() {
    // Clearing scaled_with makes the scaled blocks count as stale for the next
    // apply_picture_quantisation.
    if (std::memcmp(before, wa->matrices[0], sizeof before) != 0) wa->scaled_with = nullptr;
  }
  MatricesBefore(const MatricesBefore&) = delete;
  MatricesBefore& operator=(const MatricesBefore&) = delete;
  DecoderWorkArea* wa;
  int16_t before[4][64];
};

}  // namespace

// Without a loaded matrix, intra uses kDefaultIntraMatrix and non-intra uses a flat 16. Each
// chroma table is a copy of its luma table.
void sequence_quant_matrices(const SequenceHeaderInfo* s, int16_t (*m)[64]) {
  if (s->load_intra_quantiser_matrix) {
    unzigzag(s->intra_quantiser_matrix, m[kIntraLuma]);
  } else {
    for (int i = 0; i < 64; ++i) m[kIntraLuma][i] = kDefaultIntraMatrix[i];
  }
  std::memcpy(m[kIntraChroma], m[kIntraLuma], sizeof m[0]);
  if (s->load_non_intra_quantiser_matrix) {
    unzigzag(s->non_intra_quantiser_matrix, m[kNonIntraLuma]);
  } else {
    for (int i = 0; i < 64; ++i) m[kNonIntraLuma][i] = 16;
  }
  std::memcpy(m[kNonIntraChroma], m[kNonIntraLuma], sizeof m[0]);
}

// Luma tables are replaced first, so a chroma table the extension does not load copies the new
// luma table. For example, loading only the intra luma matrix also overwrites an intra chroma
// matrix loaded earlier.
void apply_quant_matrix_extension(const QuantMatrixExtension* q, int16_t (*m)[64]) {
  if (q->load_intra_quantiser_matrix) unzigzag(q->matrix[0], m[kIntraLuma]);
  if (q->load_non_intra_quantiser_matrix) unzigzag(q->matrix[1], m[kNonIntraLuma]);
  if (q->load_chroma_intra_quantiser_matrix)
    unzigzag(q->matrix[2], m[kIntraChroma]);
  else
    std::memcpy(m[kIntraChroma], m[kIntraLuma], sizeof m[0]);
  if (q->load_chroma_non_intra_quantiser_matrix)
    unzigzag(q->matrix[3], m[kNonIntraChroma]);
  else
    std::memcpy(m[kNonIntraChroma], m[kNonIntraLuma], sizeof m[0]);
}

// Without the extension, block 0 is left as it is, with the matrices of the last sequence header
// or earlier extension.
void load_picture_quant_matrices(const PictureHeaderInfo* p, DecoderWorkArea* wa) {
  if (!p->has_quant_matrix_extension) return;
  const MatricesBefore kept(wa);
  apply_quant_matrix_extension(&p->quant, wa->matrices[0]);
}

void install_quant_matrices(const QuantMatrices* matrices, DecoderWorkArea* wa) {
  const MatricesBefore kept(wa);
  std::memcpy(wa->matrices[0], matrices->table, sizeof matrices->table);
}

// chroma_format is set outside the guard because it does not affect the scaled blocks.
int32_t load_quant_matrices(const SequenceHeaderInfo* s, DecoderWorkArea* wa) {
  wa->chroma_format = chroma_format_of(s);
  const MatricesBefore kept(wa);
  sequence_quant_matrices(s, wa->matrices[0]);
  return 1;
}

int32_t sequence_chroma_format(const SequenceHeaderInfo* s, PredictionParams* pred) {
  pred->chroma_format = chroma_format_of(s);
  return 1;
}

// MPEG-1 has no extension and is taken as progressive.
int32_t sequence_progressive(const SequenceHeaderInfo* s) {
  return s->has_sequence_extension ? s->progressive_sequence : 1;
}

int32_t picture_top_field_first(const PictureHeaderInfo* p) {
  if (!p->has_coding_extension) return 0;
  if (p->coding.picture_structure != 3) return p->coding.picture_structure == 1 ? 1 : 0;
  return p->coding.top_field_first;
}

// Without a coding extension (MPEG-1), a picture is one progressive frame with no repeated field.
int32_t apply_picture_frame_flags(const PictureHeaderInfo* p, FrameDescriptor* f) {
  f->picture_coding_type = p->picture_coding_type;
  if (p->has_coding_extension) {
    f->repeat_first_field = p->coding.repeat_first_field;
    f->top_field_first = picture_top_field_first(p);
    f->progressive_frame = p->coding.progressive_frame;
  } else {
    f->repeat_first_field = 0;
    f->top_field_first = 0;
    f->progressive_frame = 1;
  }
  return 1;
}

// MPEG-1 pictures are frame pictures with frame prediction. Their single f_code applies to both
// vector components, and full-pel vectors exist only there. MPEG-2 clears full_pel.
int32_t apply_picture_prediction(const PictureHeaderInfo* p, MacroblockParams* mb) {
  mb->picture_coding_type = p->picture_coding_type;
  if (p->has_coding_extension) {
    mb->picture_structure = p->coding.picture_structure;
    mb->top_field_first = p->coding.top_field_first;
    mb->frame_pred_frame_dct = p->coding.frame_pred_frame_dct;
    mb->concealment_motion_vectors = p->coding.concealment_motion_vectors;
    for (int s = 0; s < 2; ++s)
      for (int t = 0; t < 2; ++t) mb->f_code[s][t] = p->coding.f_code[s][t];
    mb->full_pel[0] = 0;
    mb->full_pel[1] = 0;
  } else {
    mb->picture_structure = 3;
    mb->top_field_first = 0;
    mb->frame_pred_frame_dct = 1;
    mb->concealment_motion_vectors = 0;
    mb->f_code[0][0] = mb->f_code[0][1] = p->forward_f_code;
    mb->f_code[1][0] = mb->f_code[1][1] = p->backward_f_code;
    mb->full_pel[0] = p->full_pel_forward_vector;
    mb->full_pel[1] = p->full_pel_backward_vector;
  }

  // The weight index is used only when the picture has a spatial scalable extension; otherwise it
  // is 0.
  mb->spatial_temporal_weight_code_table_index =
      p->has_spatial_scalable_extension ? p->spatial.spatial_temporal_weight_code_table_index : 0;

  const int32_t type = p->picture_coding_type;
  // SNR scalability selects its own type reader whatever the coding type, and clears the weight
  // index set just above.
  if (mb->scalable_mode == 2) {
    mb->mb_type = get_mb_type_snr;
    mb->spatial_temporal_weight_code_table_index = 0;
  } else if (type >= 1 && type <= 3) {
    // The tables are indexed by coding type minus one: I, P, B.
    static const MbTypeFn kPlain[3] = {get_mb_type_i, get_mb_type_p, get_mb_type_b};
    static const MbTypeFn kSpatial[3] = {get_mb_type_spatial_i, get_mb_type_spatial_p,
                                         get_mb_type_spatial_b};
    // The spatial readers are chosen only when the sequence is in spatial mode and this picture
    // carries the spatial extension.
    const bool spatial = mb->scalable_mode == 1 && p->has_spatial_scalable_extension;
    mb->mb_type = (spatial ? kSpatial : kPlain)[type - 1];
  } else if (mb->mb_type == nullptr) {
    // A D picture (or a reserved type) keeps the previous picture's reader; before any
    // picture there is none, and the slot must never be empty.
    mb->mb_type = get_mb_type_i;
  }
  return 1;
}

// The code is masked to 5 bits. Linear scale is 2 * code, so code 9 gives 18 and code 31 gives 62.
// The non-linear table gives 10 and 112 for those codes.
int32_t quantiser_scale(int32_t q_scale_type, int32_t code) {
  static const int32_t kNonLinear[32] = {0,  1,  2,  3,  4,  5,  6,  7,  8,  10, 12,
                                         14, 16, 18, 20, 22, 24, 28, 32, 36, 40, 44,
                                         48, 52, 56, 64, 72, 80, 88, 96, 104, 112};
  code &= 31;
  return q_scale_type ? kNonLinear[code] : 2 * code;
}

// Without a coding extension, these MPEG-1 values apply. The picture's own matrices are loaded
// before the check below, so a change they make is seen there.
int32_t apply_picture_quantisation(const PictureHeaderInfo* p, DecoderWorkArea* wa) {
  if (p->has_coding_extension) {
    wa->picture_structure = p->coding.picture_structure;
    wa->intra_dc_precision = p->coding.intra_dc_precision;
    wa->intra_vlc_format = p->coding.intra_vlc_format;
    wa->alternate_scan = p->coding.alternate_scan;
    wa->q_scale_type = p->coding.q_scale_type;
  } else {
    wa->picture_structure = 3;
    wa->intra_dc_precision = 0;
    wa->intra_vlc_format = 0;
    wa->alternate_scan = 0;
    wa->q_scale_type = 0;
  }
  load_picture_quant_matrices(p, wa);
  // Block c + 1 is block 0 scaled for quantiser_scale_code c, so code 0 has scale 0. The 32 blocks
  // are remade only when they were made by another scale routine, are marked stale, or used
  // another q_scale_type.
  if (wa->scaled_with != wa->scale_matrices || wa->scaled_q_scale_type != wa->q_scale_type) {
    for (int c = 0; c < 32; ++c)
      wa->scale_matrices(&wa->matrices[c + 1][0][0], &wa->matrices[0][0][0],
                         quantiser_scale(wa->q_scale_type, c));
    wa->scaled_with = wa->scale_matrices;
    wa->scaled_q_scale_type = wa->q_scale_type;
  }
  return 1;
}

// first_field flips for each field picture: the first of a pair sets it to 1 and the second to 0.
// A frame picture with an extension leaves it unchanged, and an MPEG-1 picture clears it.
int32_t apply_picture_slices(const PictureHeaderInfo* p, PredictionParams* pred) {
  pred->picture_coding_type = p->picture_coding_type;
  if (p->has_coding_extension) {
    if (p->coding.picture_structure != 3) pred->first_field = pred->first_field ? 0 : 1;
    pred->picture_structure = p->coding.picture_structure;
    pred->top_field_first = p->coding.top_field_first;
  } else {
    pred->first_field = 0;
    pred->picture_structure = 3;
    pred->top_field_first = 0;
  }
  return 1;
}

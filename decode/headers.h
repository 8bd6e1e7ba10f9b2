// Sequence and picture headers of MPEG-1 and MPEG-2 video with all their extensions, and the
// set-up that copies their values into the decoder's work area.
#pragma once

#include <cstdint>

#include "decode/frame_descriptor.h"
#include "decode/work_area.h"
#include "input/decoder_reader.h"

// The values of a sequence header and its extensions: 103 words, compared and stored whole.
struct SequenceHeaderInfo {
  int32_t horizontal_size;  // with the extension's bits
  int32_t vertical_size;
  int32_t coded_width;   // multiple of 16
  int32_t coded_height;  // multiple of 32 for interlaced MPEG-2, else of 16
  int32_t aspect_ratio_information;
  int32_t frame_rate_code;
  int32_t bit_rate;
  int32_t vbv_buffer_size;
  int32_t constrained_parameters_flag;
  int32_t load_intra_quantiser_matrix;
  uint16_t intra_quantiser_matrix[64];  // bitstream (zigzag) order
  int32_t load_non_intra_quantiser_matrix;
  uint16_t non_intra_quantiser_matrix[64];
  int32_t has_sequence_extension;
  int32_t profile_and_level_indication;
  int32_t progressive_sequence;
  int32_t chroma_format;  // 1 4:2:0, 2 4:2:2, 3 4:4:4
  int32_t low_delay;
  int32_t frame_rate_extension_n;
  int32_t frame_rate_extension_d;
  int32_t has_display_extension;
  int32_t video_format;
  int32_t colour_description;
  int32_t colour_primaries;
  int32_t transfer_characteristics;
  int32_t matrix_coefficients;
  int32_t display_horizontal_size;
  int32_t display_vertical_size;
  int32_t has_scalable_extension;
  int32_t scalable_mode;  // 0 data partitioning, 1 spatial, 2 SNR, 3 temporal
  int32_t layer_id;
  int32_t lower_layer_prediction_horizontal_size;
  int32_t lower_layer_prediction_vertical_size;
  int32_t horizontal_subsampling_factor_m;
  int32_t horizontal_subsampling_factor_n;
  int32_t vertical_subsampling_factor_m;
  int32_t vertical_subsampling_factor_n;
  int32_t picture_mux_enable;
  int32_t mux_to_progressive_sequence;
  int32_t picture_mux_order;
  int32_t picture_mux_factor;
};
static_assert(sizeof(SequenceHeaderInfo) == 103 * 4);

struct PictureCodingExtension {
  int32_t f_code[2][2];  // [s][t]: s 0 forward, 1 backward; t 0 horizontal, 1 vertical
  int32_t intra_dc_precision;
  int32_t picture_structure;  // 1 top field, 2 bottom field, 3 frame
  int32_t top_field_first;
  int32_t frame_pred_frame_dct;
  int32_t concealment_motion_vectors;
  int32_t q_scale_type;
  int32_t intra_vlc_format;
  int32_t alternate_scan;
  int32_t repeat_first_field;
  int32_t chroma_420_type;
  int32_t progressive_frame;
  int32_t composite_display_flag;
  int32_t v_axis;
  int32_t field_sequence;
  int32_t sub_carrier;
  int32_t burst_amplitude;
  int32_t sub_carrier_phase;
};
static_assert(sizeof(PictureCodingExtension) == 21 * 4);

struct QuantMatrixExtension {
  int32_t load_intra_quantiser_matrix;
  int32_t load_non_intra_quantiser_matrix;
  int32_t load_chroma_intra_quantiser_matrix;
  int32_t load_chroma_non_intra_quantiser_matrix;
  uint16_t matrix[4][64];  // in the order of the flags, bitstream (zigzag) order
};
static_assert(sizeof(QuantMatrixExtension) == 132 * 4);

struct PictureDisplayExtension {
  int32_t number_of_frame_centre_offsets;
  int32_t frame_centre_horizontal_offset[3];
  int32_t frame_centre_vertical_offset[3];
};

struct SpatialScalableExtension {
  int32_t lower_layer_temporal_reference;
  int32_t lower_layer_horizontal_offset;
  int32_t lower_layer_vertical_offset;
  int32_t spatial_temporal_weight_code_table_index;
  int32_t lower_layer_progressive_frame;
  int32_t lower_layer_deinterlaced_field_select;
};

struct TemporalScalableExtension {
  int32_t reference_select_code;
  int32_t forward_temporal_reference;
  int32_t backward_temporal_reference;
};

struct CopyrightExtension {
  int32_t copyright_flag;
  int32_t copyright_identifier;
  int32_t original_or_copy;
  int32_t reserved;
  int32_t copyright_number_1;
  int32_t copyright_number_2;
  int32_t copyright_number_3;
};

// The values of a picture header and its extensions: 189 words.
struct PictureHeaderInfo {
  int32_t temporal_reference;
  int32_t picture_coding_type;  // 1 I, 2 P, 3 B, 4 D
  int32_t vbv_delay;
  int32_t full_pel_forward_vector;
  int32_t forward_f_code;
  int32_t full_pel_backward_vector;
  int32_t backward_f_code;
  int32_t has_coding_extension;
  PictureCodingExtension coding;
  int32_t has_quant_matrix_extension;
  QuantMatrixExtension quant;
  int32_t has_display_extension;
  PictureDisplayExtension display;
  int32_t has_spatial_scalable_extension;
  SpatialScalableExtension spatial;
  int32_t has_temporal_scalable_extension;
  TemporalScalableExtension temporal;
  int32_t has_copyright_extension;
  CopyrightExtension copyright;
};
static_assert(sizeof(PictureHeaderInfo) == 189 * 4);

// Natural-order default intra matrix.
extern const uint8_t kDefaultIntraMatrix[64];

// Parsers, called just after the 32-bit start code. Each returns with the reader at the first
// start code that is not one of its extensions (not consumed), or at the end of the data.
// parse_sequence_header returns 0 for a header that cannot be decoded: a horizontal_size or
// vertical_size of 0, or the reserved chroma_format 0; otherwise 1.
int32_t parse_sequence_header(DecoderReader* d, SequenceHeaderInfo* seq);
// Returns 0 for a picture that cannot be decoded: an f_code of 0 where the picture uses it,
// or the reserved picture_structure 0; otherwise 1.
int32_t parse_picture_header(DecoderReader* d, PictureHeaderInfo* pic,
                             const int32_t* progressive_sequence);

// Extension readers: read the fields after the 4-bit extension identifier.
int32_t parse_picture_coding_extension(DecoderReader* d, PictureCodingExtension* ext);
int32_t parse_quant_matrix_extension(DecoderReader* d, QuantMatrixExtension* ext);
int32_t parse_picture_display_extension(DecoderReader* d, PictureDisplayExtension* ext,
                                        int32_t progressive_sequence, int32_t picture_structure,
                                        int32_t top_field_first, int32_t repeat_first_field);
int32_t parse_spatial_scalable_extension(DecoderReader* d, SpatialScalableExtension* ext);
int32_t parse_temporal_scalable_extension(DecoderReader* d, TemporalScalableExtension* ext);
int32_t parse_copyright_extension(DecoderReader* d, CopyrightExtension* ext);

// The four quantiser matrices (QuantTable order, natural order, 8-bit weights) as block 0 of
// the work area holds them, kept apart from a work area.
struct QuantMatrices {
  int16_t table[4][64];
};
// The matrices a sequence header puts in force: those it loads, else the defaults; the chroma
// matrices as the luma ones.
void sequence_quant_matrices(const SequenceHeaderInfo* seq, int16_t (*tables)[64]);
// A picture's quant matrix extension over the matrices in force: each matrix it loads
// replaces its table; a chroma matrix it does not load becomes the luma one as it now stands.
void apply_quant_matrix_extension(const QuantMatrixExtension* ext, int16_t (*tables)[64]);
// The matrices of a picture's quant matrix extension, when it has one, into block 0 of the work
// area; they hold until the next sequence header or the next such extension.
void load_picture_quant_matrices(const PictureHeaderInfo* pic, DecoderWorkArea* wa);
// Block 0 of the work area := the given matrices (the scaled blocks are made again when they
// differ from those in force).
void install_quant_matrices(const QuantMatrices* matrices, DecoderWorkArea* wa);

// Sequence set-up, in this order after every parsed sequence header.
int32_t sequence_height_info(const SequenceHeaderInfo* seq, SliceContext* slice);
int32_t sequence_format_info(const SequenceHeaderInfo* seq, MacroblockParams* mb);
int32_t load_quant_matrices(const SequenceHeaderInfo* seq, DecoderWorkArea* wa);
int32_t sequence_chroma_format(const SequenceHeaderInfo* seq, PredictionParams* pred);
// progressive_sequence, 1 for MPEG-1.
int32_t sequence_progressive(const SequenceHeaderInfo* seq);

// The parity of the field a picture shows first: top_field_first for a frame picture; for a
// field picture (whose top_field_first is always 0) whether it is the top field; 0 without a
// picture coding extension.
int32_t picture_top_field_first(const PictureHeaderInfo* p);
// Picture set-up.
int32_t apply_picture_frame_flags(const PictureHeaderInfo* pic, FrameDescriptor* frame);
int32_t apply_picture_prediction(const PictureHeaderInfo* pic, MacroblockParams* mb);
int32_t apply_picture_quantisation(const PictureHeaderInfo* pic, DecoderWorkArea* wa);
int32_t apply_picture_slices(const PictureHeaderInfo* pic, PredictionParams* pred);

// quantiser_scale of quantiser_scale_code (0..31) under q_scale_type.
int32_t quantiser_scale(int32_t q_scale_type, int32_t code);

// Conversion of decoded pictures to 24-bit RGB frames, and the choice of the frame geometry,
// luma range and colour matrix from the sequence header.
#pragma once

#include <cstdint>

#include "decode/decoder_options.h"
#include "decode/headers.h"
#include "decode/picture_store.h"

struct OutputParams {
  int32_t width;          // pixels per output line
  int32_t height;         // output lines
  int32_t plane_stride;   // row stride (width) of the pictures being converted
  int32_t pitch;          // bytes from one output line to the next
  int32_t chroma_column;  // column of the chroma planes where a line's 4:2:2 samples begin
  int32_t luma_offset;
  int32_t luma_gain;  // 16.16
  int32_t cb_to_b;    // 16.16 factors of (C - 128)
  int32_t cb_to_g;
  int32_t cr_to_g;
  int32_t cr_to_r;
};

// Factors of one colour matrix in the order Cr to R, Cb to G, Cr to G, Cb to B, for luma
// range 0 and range 1; rows by matrix_coefficients code 0..7.
extern const int32_t kYuvToRgbCoefficients[8][2][4];
// Display frame rates by frame_rate_code, as the matrix choice counts them.
extern const int32_t kMatrixFrameRates[16];

// Fills every field but the pitch; always 1.
int32_t select_output_params(const SequenceHeaderInfo* seq, OutputParams* out,
                             const DecoderOptions* options);

// Output line 2i from row 2i of picture a, line 2i+1 from row 2i+1 of picture b (an odd last
// line from a), each pixel as B, G, R. A picture that is not the plane stride wide, or has
// fewer rows than the frame, cannot be read with these parameters: the frame is then black.
// Each component is sat((Y' + chroma terms + 0x8000) >> 16), rounded to nearest. The 4:2:2
// rows of a picture with a deferred interpolation are made line by line as they are read.
void convert_422_to_rgb24(const PictureBuffer* a, const PictureBuffer* b, uint8_t* destination,
                          const OutputParams* params);
void convert_444_to_rgb24(const PictureBuffer* a, const PictureBuffer* b, uint8_t* destination,
                          const OutputParams* params);

// The same conversions one pixel at a time: the reference that the routines above are tested
// against.
void convert_422_to_rgb24_plain(const PictureBuffer* a, const PictureBuffer* b,
                                uint8_t* destination, const OutputParams* params);
void convert_444_to_rgb24_plain(const PictureBuffer* a, const PictureBuffer* b,
                                uint8_t* destination, const OutputParams* params);

using FrameConvertFn = void (*)(const PictureBuffer* a, const PictureBuffer* b,
                                uint8_t* destination, const OutputParams* params);

// The conversion as the routines of one instruction-set level (a SimdLevel) do it, for tests
// and benchmarks that hold each level against the plain one; null for a level the processor
// does not run. convert_422_to_rgb24 and convert_444_to_rgb24 use the highest level it runs.
FrameConvertFn convert_to_rgb24_at(int32_t level, bool full_chroma);

#include "decode/output_convert.h"

#include <cstring>

const int32_t kYuvToRgbCoefficients[8][2][4] = {
    {{91881, -22553, -46801, 116129}, {104597, -25675, -53279, 132201}},   // 0 (as 5)
    {{103219, -12257, -30659, 121621}, {117504, -13954, -34903, 138453}},  // 1 BT.709
    {{91881, -22553, -46801, 116129}, {104597, -25675, -53279, 132201}},   // 2 (as 5)
    {{91881, -22553, -46801, 116129}, {104597, -25675, -53279, 132201}},   // 3 (as 5)
    {{91750, -21749, -46652, 116654}, {104448, -24759, -53109, 132798}},   // 4 FCC
    {{91881, -22553, -46801, 116129}, {104597, -25675, -53279, 132201}},   // 5 BT.601
    {{91881, -22553, -46801, 116129}, {104597, -25675, -53279, 132201}},   // 6 BT.601
    {{103284, -14851, -31235, 119668}, {117579, -16907, -35559, 136230}},  // 7 SMPTE 240M
};

const int32_t kMatrixFrameRates[16] = {0, 24, 24, 25, 30, 30, 50, 60, 60, 0, 0, 0, 0, 0, 0, 0};

namespace {

int32_t matrix_code(const SequenceHeaderInfo* seq, const DecoderOptions* options) {
  if (seq->has_display_extension && seq->colour_description) return seq->matrix_coefficients;
  if (!seq->has_sequence_extension) return 0;
  if (options->forced_matrix != 0) return options->forced_matrix;
  const int32_t rate = kMatrixFrameRates[seq->frame_rate_code & 15] *
                       (seq->frame_rate_extension_n + 1) / (seq->frame_rate_extension_d + 1);
  // The product in 64 bits: 14-bit sizes at 240 pictures a second pass 2^31.
  const int64_t load = int64_t{rate} * seq->horizontal_size * seq->vertical_size;
  return load >= 12000000 ? 1 : 0;
}

}  // namespace

int32_t select_output_params(const SequenceHeaderInfo* seq, OutputParams* out,
                             const DecoderOptions* options) {
  int32_t code = matrix_code(seq, options);
  // Reserved codes (8..255) and anything out of range take the BT.601 row.
  if (code < 0 || code > 7) code = 5;
  const int32_t range = options->luma_range != 0 ? 1 : 0;
  out->luma_offset = range ? 16 : 0;
  out->luma_gain = range ? 76309 : 65536;
  const int32_t* c = kYuvToRgbCoefficients[code][range];
  out->cr_to_r = c[0];
  out->cb_to_g = c[1];
  out->cr_to_g = c[2];
  out->cb_to_b = c[3];
  out->width = seq->horizontal_size;
  out->height = seq->vertical_size;
  out->plane_stride = seq->coded_width;
  const bool half_chroma = !seq->has_sequence_extension || seq->chroma_format == 1;
  out->chroma_column = half_chroma ? seq->coded_width / 2 : 0;
  return 1;
}

namespace {

inline uint8_t sat(int32_t v) {
  return static_cast<uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v));
}

struct Factors {
  int32_t offset, gain, cb_b, cb_g, cr_g, cr_r;
};

// Added before the shift, so that each component rounds to nearest: nominal white (235 in
// studio range) becomes 255 and black (16) stays 0.
constexpr int32_t kRound = 0x8000;

inline void put_pixel(uint8_t* d, int32_t y, int32_t cb, int32_t cr, const Factors& f) {
  const int32_t yy = (y - f.offset) * f.gain + kRound;
  const int32_t u = cb - 128, v = cr - 128;
  d[0] = sat((yy + u * f.cb_b) >> 16);
  d[1] = sat((yy + u * f.cb_g + v * f.cr_g) >> 16);
  d[2] = sat((yy + v * f.cr_r) >> 16);
}

// The plain lines, one pixel at a time. Two luma samples share one chroma pair.
void plain_line_422(uint8_t* d, const uint8_t* y, const uint8_t* cb, const uint8_t* cr,
                    int32_t width, const Factors& f) {
  const int32_t pairs = width / 2;
  for (int32_t i = 0; i < pairs; ++i) {
    put_pixel(d + 6 * i, y[2 * i], cb[i], cr[i], f);
    put_pixel(d + 6 * i + 3, y[2 * i + 1], cb[i], cr[i], f);
  }
  if (width & 1) put_pixel(d + 6 * pairs, y[2 * pairs], cb[pairs], cr[pairs], f);
}

void plain_line_444(uint8_t* d, const uint8_t* y, const uint8_t* cb, const uint8_t* cr,
                    int32_t width, const Factors& f) {
  for (int32_t x = 0; x < width; ++x) put_pixel(d + 3 * x, y[x], cb[x], cr[x], f);
}

// The fast lines work on runs of kRun pixels in separate passes of fixed length (chroma terms,
// luma term, the three sums with their saturation, packing), plain loops that the compiler
// turns into vector code, and write each pixel as one 4-byte store that the next pixel
// overlaps. The same integer formula as put_pixel, so the same bytes.
constexpr int32_t kRun = 16;

inline int32_t clamp_255(int32_t v) { return v < 0 ? 0 : (v > 255 ? 255 : v); }

// Chroma terms of one run, one per pixel: cb[c(j)] and cr[c(j)] with c(j) = j (4:4:4) or j / 2.
template <bool Full>
inline void chroma_terms(const uint8_t* cb, const uint8_t* cr, const Factors& f, int32_t* tb,
                         int32_t* tg, int32_t* tr) {
  int32_t u[kRun], v[kRun];
  for (int32_t j = 0; j < kRun; ++j) {
    u[j] = cb[Full ? j : j / 2] - 128;
    v[j] = cr[Full ? j : j / 2] - 128;
  }
  for (int32_t j = 0; j < kRun; ++j) {
    tb[j] = u[j] * f.cb_b;
    tg[j] = u[j] * f.cb_g + v[j] * f.cr_g;
    tr[j] = v[j] * f.cr_r;
  }
}

template <bool Full>
inline void fast_run(uint8_t* d, const uint8_t* y, const uint8_t* cb, const uint8_t* cr,
                     const Factors& f) {
  int32_t tb[kRun], tg[kRun], tr[kRun], yy[kRun];
  uint32_t px[kRun];
  chroma_terms<Full>(cb, cr, f, tb, tg, tr);
  for (int32_t j = 0; j < kRun; ++j) yy[j] = (y[j] - f.offset) * f.gain + kRound;
  for (int32_t j = 0; j < kRun; ++j) {
    const uint32_t b = static_cast<uint32_t>(clamp_255((yy[j] + tb[j]) >> 16));
    const uint32_t g = static_cast<uint32_t>(clamp_255((yy[j] + tg[j]) >> 16));
    const uint32_t r = static_cast<uint32_t>(clamp_255((yy[j] + tr[j]) >> 16));
    px[j] = b | (g << 8) | (r << 16);
  }
  for (int32_t j = 0; j < kRun - 1; ++j) std::memcpy(d + 3 * j, &px[j], 4);
  // The last pixel of the run writes its three bytes only: nothing beyond the run is touched.
  const uint32_t last = px[kRun - 1];
  d[3 * (kRun - 1)] = static_cast<uint8_t>(last);
  d[3 * (kRun - 1) + 1] = static_cast<uint8_t>(last >> 8);
  d[3 * (kRun - 1) + 2] = static_cast<uint8_t>(last >> 16);
}

template <bool Full>
void fast_line(uint8_t* d, const uint8_t* y, const uint8_t* cb, const uint8_t* cr, int32_t width,
               const Factors& f) {
  int32_t x = 0;
  for (; x + kRun <= width; x += kRun)
    fast_run<Full>(d + 3 * x, y + x, cb + (Full ? x : x / 2), cr + (Full ? x : x / 2), f);
  if (x < width) {
    // kRun is even, so the rest starts on a chroma pair.
    if constexpr (Full)
      plain_line_444(d + 3 * x, y + x, cb + x, cr + x, width - x, f);
    else
      plain_line_422(d + 3 * x, y + x, cb + x / 2, cr + x / 2, width - x, f);
  }
}

using LineFn = void (*)(uint8_t*, const uint8_t*, const uint8_t*, const uint8_t*, int32_t,
                        const Factors&);
// full_chroma: one chroma sample per pixel from column 0, else one per two pixels from
// chroma_column.
bool readable(const PictureBuffer* p, const OutputParams* o, int32_t chroma_column,
              bool full_chroma) {
  if (!p || p->width != o->plane_stride || p->height < o->height) return false;
  if (o->width > o->plane_stride) return false;
  if (full_chroma) return true;
  return chroma_column >= 0 && int64_t{chroma_column} + (o->width - 1) / 2 < o->plane_stride;
}

void convert(const PictureBuffer* a, const PictureBuffer* b, uint8_t* destination,
             const OutputParams* o, bool full_chroma, LineFn line) {
  if (o->width <= 0 || o->height <= 0) return;
  const int64_t pitch = o->pitch;
  const int32_t chroma_column = full_chroma ? 0 : o->chroma_column;
  if (!readable(a, o, chroma_column, full_chroma) || !readable(b, o, chroma_column, full_chroma)) {
    for (int32_t k = 0; k < o->height; ++k)
      std::memset(destination + k * pitch, 0, static_cast<size_t>(3 * o->width));
    return;
  }
  const Factors f{o->luma_offset, o->luma_gain, o->cb_to_b, o->cb_to_g, o->cr_to_g, o->cr_to_r};
  const size_t stride = static_cast<size_t>(o->plane_stride);
  const size_t cc = static_cast<size_t>(chroma_column);
  for (int32_t k = 0; k < o->height; ++k) {
    // Even lines from a, odd lines from b; an odd last line from a.
    const PictureBuffer* p = (k & 1) ? b : a;
    const size_t row = static_cast<size_t>(k) * stride;
    line(destination + k * pitch, p->y + row, p->cb + row + cc, p->cr + row + cc, o->width, f);
  }
}

}  // namespace

void convert_422_to_rgb24(const PictureBuffer* a, const PictureBuffer* b, uint8_t* destination,
                          const OutputParams* params) {
  convert(a, b, destination, params, false, fast_line<false>);
}

void convert_444_to_rgb24(const PictureBuffer* a, const PictureBuffer* b, uint8_t* destination,
                          const OutputParams* params) {
  convert(a, b, destination, params, true, fast_line<true>);
}

void convert_422_to_rgb24_plain(const PictureBuffer* a, const PictureBuffer* b,
                                uint8_t* destination, const OutputParams* params) {
  convert(a, b, destination, params, false, plain_line_422);
}

void convert_444_to_rgb24_plain(const PictureBuffer* a, const PictureBuffer* b,
                                uint8_t* destination, const OutputParams* params) {
  convert(a, b, destination, params, true, plain_line_444);
}

// MPEG-1 Layer II audio decoding: header parsing, requantisation and the polyphase synthesis.
#include "decode/layer2.h"

#include <cmath>
#include <cstring>
#include <numbers>

#include "decode/layer2_tables.h"
#include "input/pes.h"

namespace {

constexpr int32_t kBitRates[16] = {0,      32000,  48000,  56000,  64000,  80000,  96000,  112000,
                                   128000, 160000, 192000, 224000, 256000, 320000, 384000, 0};
constexpr int32_t kSampleRates[4] = {44100, 48000, 32000, 0};

constexpr int32_t kGranules = 12;
constexpr int32_t kSubbands = 32;

// Matrixing coefficients N[i][k] = cos((16 + i)(2k + 1) pi / 64).
struct Matrix {
  double n[64][kSubbands];
  Matrix() {
    for (int i = 0; i < 64; ++i)
      for (int k = 0; k < kSubbands; ++k)
        n[i][k] = std::cos(static_cast<double>((16 + i) * (2 * k + 1)) * std::numbers::pi / 64.0);
  }
};

const Matrix& matrix() {
  static const Matrix m;
  return m;
}

// Requantised samples of one frame: [channel][granule][row][subband], before the scale factor
// for the shared subbands of joint stereo too.
struct FrameSamples {
  double x[2][kGranules][3][kSubbands];
};

// Runs one row of 32 subband values per channel through the filter bank and writes 32 samples
// per channel (interleaved for two channels).
template <int NCH>
void synthesize_row(MpaSynthesisState* s, const double (*x)[kSubbands], int32_t sblimit,
                    int16_t* out) {
  const Matrix& m = matrix();
  double* ring = s->ring;
  s->offset = (s->offset - 64 * NCH) & 2047;
  const int32_t offset = s->offset;
  for (int i = 0; i < 64; ++i) {
    const double* n = m.n[i];
    for (int c = 0; c < NCH; ++c) {
      const double* xc = x[c];
      double v = n[0] * xc[0];
      for (int k = 1; k < sblimit; ++k) v = v + n[k] * xc[k];
      ring[(offset + NCH * i + c) & 2047] = v;
    }
  }
  for (int c = 0; c < NCH; ++c) {
    double w[512];
    for (int j = 0; j < 8; ++j) {
      const int32_t a = (offset + 128 * NCH * j) & 2047;
      const int32_t b = (offset + 128 * NCH * j + 96 * NCH) & 2047;
      const double* d = kMpaWindow + 64 * j;
      for (int i = 0; i < 32; ++i) {
        w[64 * j + i] = ring[(a + NCH * i + c) & 2047] * d[i];
        w[64 * j + 32 + i] = ring[(b + NCH * i + c) & 2047] * d[32 + i];
      }
    }
    for (int j = 0; j < 32; ++j) {
      double sum = w[j];
      for (int n = 1; n < 16; ++n) sum = w[j + 32 * n] + sum;
      out[NCH * j + c] = mpa_pcm_sample(sum);
    }
  }
}

// Reads the three codes of one subband row and turns them into requantised fractions times C.
inline void read_triplet(MemBitReader* r, const MpaQuantClass& q, double* v3) {
  if (q.grouped) {
    uint32_t code = mem_bits_get(r, q.bits);
    const uint32_t h = static_cast<uint32_t>(q.divisor);
    const double hm1 = static_cast<double>(q.divisor - 1);
    for (int t = 0; t < 3; ++t) {
      const uint32_t v = code % h;
      code /= h;
      const double fraction = (static_cast<double>(v) - hm1) / hm1;
      v3[t] = (fraction + q.d) * q.c;
    }
  } else {
    const double h = static_cast<double>(q.divisor);
    for (int t = 0; t < 3; ++t) {
      const double v = static_cast<double>(mem_bits_get(r, q.bits));
      const double fraction = (v - h) / h;
      v3[t] = (fraction + q.d) * q.c;
    }
  }
}

template <int NCH>
int32_t decode_frame(const MpaFrameHeader* h, const uint8_t* data, MpaSynthesisState* state,
                     int16_t* out) {
  MemBitReader r;
  // The reader covers the frame's bytes after the header and nothing beyond them.
  mem_bits_init(&r, data, h->frame_length - 4);
  if (h->protection) mem_bits_get(&r, 16);  // CRC, not checked

  const int32_t sblimit = h->sblimit < 0 ? 0 : h->sblimit > 30 ? 30 : h->sblimit;
  const int32_t bound = NCH == 1 ? sblimit : (h->bound < 0 ? 0 : h->bound > sblimit ? sblimit : h->bound);
  const MpaAllocTable& table = sblimit > 20 ? kMpaAlloc30 : kMpaAlloc12;
  const int32_t coded = sblimit < table.subbands ? sblimit : table.subbands;

  uint8_t klass[2][kSubbands] = {};  // class + 1; 0 = no samples
  for (int sb = 0; sb < coded; ++sb) {
    const int32_t width = table.width[sb];
    if (sb < bound) {
      for (int c = 0; c < NCH; ++c) klass[c][sb] = table.klass[sb][mem_bits_get(&r, width) & 15];
    } else {
      const uint8_t k = table.klass[sb][mem_bits_get(&r, width) & 15];
      for (int c = 0; c < NCH; ++c) klass[c][sb] = k;
    }
  }

  uint8_t scfsi[2][kSubbands] = {};
  for (int sb = 0; sb < coded; ++sb)
    for (int c = 0; c < NCH; ++c)
      if (klass[c][sb]) scfsi[c][sb] = static_cast<uint8_t>(mem_bits_get(&r, 2));

  double scale[2][3][kSubbands] = {};
  for (int sb = 0; sb < coded; ++sb) {
    for (int c = 0; c < NCH; ++c) {
      if (!klass[c][sb]) continue;
      uint32_t i0, i1, i2;
      switch (scfsi[c][sb]) {
        case 0:
          i0 = mem_bits_get(&r, 6);
          i1 = mem_bits_get(&r, 6);
          i2 = mem_bits_get(&r, 6);
          break;
        case 1:
          i0 = i1 = mem_bits_get(&r, 6);
          i2 = mem_bits_get(&r, 6);
          break;
        case 2:
          i0 = i1 = i2 = mem_bits_get(&r, 6);
          break;
        default:
          i0 = mem_bits_get(&r, 6);
          i1 = i2 = mem_bits_get(&r, 6);
          break;
      }
      scale[c][0][sb] = kMpaScaleFactors[i0 & 63];
      scale[c][1][sb] = kMpaScaleFactors[i1 & 63];
      scale[c][2][sb] = kMpaScaleFactors[i2 & 63];
    }
  }

  FrameSamples fs;
  std::memset(&fs, 0, sizeof fs);
  for (int g = 0; g < kGranules; ++g) {
    const int part = g / 4;
    for (int sb = 0; sb < coded; ++sb) {
      if (sb < bound) {
        for (int c = 0; c < NCH; ++c) {
          const int32_t k = klass[c][sb];
          if (!k) continue;
          double v3[3];
          read_triplet(&r, kMpaQuantClasses[k - 1], v3);
          const double sf = scale[c][part][sb];
          for (int t = 0; t < 3; ++t) fs.x[c][g][t][sb] = v3[t] * sf;
        }
      } else {
        const int32_t k = klass[0][sb];
        if (!k) continue;
        double v3[3];
        read_triplet(&r, kMpaQuantClasses[k - 1], v3);
        for (int c = 0; c < NCH; ++c) {
          const double sf = scale[c][part][sb];
          for (int t = 0; t < 3; ++t) fs.x[c][g][t][sb] = v3[t] * sf;
        }
      }
    }
  }

  for (int g = 0; g < kGranules; ++g) {
    for (int t = 0; t < 3; ++t) {
      double row[NCH][kSubbands];
      for (int c = 0; c < NCH; ++c) std::memcpy(row[c], fs.x[c][g][t], sizeof row[c]);
      synthesize_row<NCH>(state, row, sblimit, out + (g * 3 + t) * 32 * NCH);
    }
  }
  return (r.total + 7) / 8;
}

}  // namespace

int32_t parse_mpa_header(uint32_t w, MpaFrameHeader* h) {
  std::memset(h, 0, sizeof *h);
  if ((w >> 20) != 0xFFF) return 0;
  if (((w >> 19) & 1) != 1) return 0;
  if (((w >> 17) & 3) != 2) return 0;
  const int32_t rate_index = (w >> 12) & 15;
  const int32_t bit_rate = kBitRates[rate_index];
  if (bit_rate == 0) return 0;
  const int32_t sample_rate = kSampleRates[(w >> 10) & 3];
  if (sample_rate == 0) return 0;
  const int32_t mode = (w >> 6) & 3;
  const int32_t channels = mode == 3 ? 1 : 2;
  int32_t bound = mode == 1 ? static_cast<int32_t>(((w >> 4) & 3) + 1) * 4 : 32;
  const int32_t per_channel = channels == 2 ? bit_rate / 2 : bit_rate;
  if (channels == 2 && per_channel < 32000) return 0;
  if (channels == 1 && per_channel > 192000) return 0;
  int32_t sblimit;
  if (per_channel < 56000)
    sblimit = sample_rate == 32000 ? 12 : 8;
  else if (per_channel < 96000)
    sblimit = 27;
  else
    sblimit = sample_rate == 48000 ? 27 : 30;
  if (bound > sblimit) bound = sblimit;
  const int32_t padding = (w >> 9) & 1;

  h->mpeg1 = 1;
  h->layer = 2;
  h->protection = 1 - static_cast<int32_t>((w >> 16) & 1);
  h->bit_rate = bit_rate;
  h->sample_rate = sample_rate;
  h->padding = padding;
  h->channels = channels;
  h->bound = bound;
  h->emphasis = w & 3;
  h->sblimit = sblimit;
  h->frame_length = 144 * bit_rate / sample_rate + padding;
  return 1;
}

int16_t mpa_pcm_sample(double sum) {
  const double t = sum * 32768.0;
  if (t >= 32767.0) return 32767;
  if (t <= -32768.0) return -32768;
  return static_cast<int16_t>(static_cast<int32_t>(t));
}

void mpa_synth_reset(MpaSynthesisState* state) {
  for (double& v : state->ring) v = 0.0;
  state->offset = 0;
}

int32_t mpa_decode_mono(const MpaFrameHeader* header, const uint8_t* data, MpaSynthesisState* state,
                        int16_t* out) {
  return decode_frame<1>(header, data, state, out);
}

int32_t mpa_decode_stereo(const MpaFrameHeader* header, const uint8_t* data,
                          MpaSynthesisState* state, int16_t* out) {
  return decode_frame<2>(header, data, state, out);
}

int32_t mpa_decode_frame(const MpaFrameHeader* header, const uint8_t* data, MpaSynthesisState* state,
                         int16_t* out) {
  if (header->channels == 2) return mpa_decode_stereo(header, data, state, out);
  return mpa_decode_mono(header, data, state, out);
}

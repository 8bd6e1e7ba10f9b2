// MPEG-1 Layer II audio: frame headers and decoding of one frame to 16-bit PCM.
#pragma once
#include <cstdint>

constexpr int32_t kMpaFrameSamples = 1152;

struct MpaFrameHeader {
  int32_t mpeg1;         // 1: ID bit set (MPEG-1)
  int32_t layer;         // 2
  int32_t protection;    // 1 when a 16-bit CRC follows the header
  int32_t bit_rate;      // bits per second
  int32_t sample_rate;   // Hz
  int32_t padding;
  int32_t channels;      // 1 or 2
  int32_t bound;         // first subband coded jointly; never above sblimit
  int32_t emphasis;      // kept, not applied
  int32_t sblimit;       // 8, 12, 27 or 30
  int32_t frame_length;  // bytes of the whole frame, header included
};

// History of the synthesis filter bank, kept from frame to frame.
struct MpaSynthesisState {
  double ring[2048];
  int32_t offset;  // newest vector's start; a multiple of 64
};

// Parses the header word (its four bytes, most significant first); 1 when accepted, else 0
// with the record zeroed.
int32_t parse_mpa_header(uint32_t word, MpaFrameHeader* header);

// Decodes the frame whose bytes after the 4-byte header start at data; the caller provides
// frame_length - 4 readable bytes there. out receives 1152 x channels samples, interleaved.
// Returns the bytes of the frame read.
int32_t mpa_decode_frame(const MpaFrameHeader* header, const uint8_t* data, MpaSynthesisState* state,
                         int16_t* out);
// The same frame decoded only as far as the frames after it need: the filter bank's history,
// no samples. The frames after it then decode to the samples they give after mpa_decode_frame;
// the history entries that no later window reads before they are written over are left as they
// were. For a frame whose samples are dropped (the warm-up after a jump).
int32_t mpa_decode_frame_history(const MpaFrameHeader* header, const uint8_t* data, MpaSynthesisState* state);
int32_t mpa_decode_mono(const MpaFrameHeader* header, const uint8_t* data, MpaSynthesisState* state,
                        int16_t* out);
int32_t mpa_decode_stereo(const MpaFrameHeader* header, const uint8_t* data, MpaSynthesisState* state,
                          int16_t* out);
void mpa_synth_reset(MpaSynthesisState* state);

// One row of the synthesis filter bank: x[c][k] is the value of subband k (below sblimit, at
// most 32 read; subband 0 always takes part) of channel c; writes 32 samples per channel, two
// channels interleaved, and moves the state on. mpa_synthesize_row forms several sums at once,
// in the fastest form the processor runs (SSE2 or AVX2), as decoding does;
// mpa_synthesize_row_plain forms one product at a time. All forms give the same samples and the
// same state to the bit: the plain form is the reference the others are tested against.
void mpa_synthesize_row(MpaSynthesisState* state, const double (*x)[32], int32_t channels, int32_t sblimit,
                        int16_t* out);
void mpa_synthesize_row_plain(MpaSynthesisState* state, const double (*x)[32], int32_t channels,
                              int32_t sblimit, int16_t* out);
// The same in the form of one instruction-set level (a SimdLevel; plain: as
// mpa_synthesize_row_plain), for tests and benchmarks; a level the processor does not run, or
// that this build has no form of, does nothing and gives 0, else 1.
int32_t mpa_synthesize_row_at(int32_t level, MpaSynthesisState* state, const double (*x)[32], int32_t channels,
                              int32_t sblimit, int16_t* out);

// The output step of the synthesis: a window sum to one 16-bit sample.
int16_t mpa_pcm_sample(double sum);

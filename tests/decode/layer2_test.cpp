// Layer II audio: header validation, and decoding compared with ffmpeg's decoder.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "decode/mpeg2_decoder.h"
#include "platform/cpu_features.h"
#include "support/test_support.h"

using namespace testing_support;

namespace {

uint32_t word_of(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

// Decodes an elementary stream of Layer II frames, one after the other, with one synthesis state.
std::vector<int16_t> decode_es(const std::vector<uint8_t>& es, int32_t* channels_out = nullptr,
                               int32_t skip_frames = 0) {
  std::vector<int16_t> pcm;
  MpaSynthesisState state;
  mpa_synth_reset(&state);
  size_t p = 0;
  while (p + 4 <= es.size()) {
    MpaFrameHeader h;
    if (!parse_mpa_header(word_of(&es[p]), &h)) {
      ++p;
      continue;
    }
    if (p + h.frame_length > es.size()) break;
    if (skip_frames > 0) {
      --skip_frames;
      p += h.frame_length;
      continue;
    }
    std::vector<int16_t> out(kMpaFrameSamples * h.channels);
    mpa_decode_frame(&h, &es[p + 4], &state, out.data());
    pcm.insert(pcm.end(), out.begin(), out.end());
    if (channels_out) *channels_out = h.channels;
    p += h.frame_length;
  }
  return pcm;
}


std::vector<int16_t> ffmpeg_pcm(const std::string& path) {
  std::string out;
  run("ffmpeg -nostdin -loglevel error -i " + sh_quote(path) + " -map 0:a:0 -f s16le -", &out);
  std::vector<int16_t> pcm(out.size() / 2);
  std::memcpy(pcm.data(), out.data(), pcm.size() * 2);
  return pcm;
}

struct Diff {
  int32_t max = 0;
  double rms = 0;
};

Diff compare(const std::vector<int16_t>& a, const std::vector<int16_t>& b) {
  Diff d;
  double sum = 0;
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    const int32_t e = std::abs(int32_t{a[i]} - int32_t{b[i]});
    d.max = std::max(d.max, e);
    sum += double(e) * e;
  }
  d.rms = n ? std::sqrt(sum / double(n)) : 0;
  return d;
}

}  // namespace

TEST(MpaHeader, AcceptedHeadersGiveTheirFields) {
  struct Case {
    uint32_t word;
    int32_t protection, bit_rate, sample_rate, padding, channels, bound, sblimit, frame_length;
  };
  const Case cases[] = {
      {0xFFFD8000, 0, 128000, 44100, 0, 2, 27, 27, 417},
      {0xFFFD8200, 0, 128000, 44100, 1, 2, 27, 27, 418},
      {0xFFFC8000, 1, 128000, 44100, 0, 2, 27, 27, 417},
      {0xFFFDE400, 0, 384000, 48000, 0, 2, 27, 27, 1152},
      {0xFFFDEA00, 0, 384000, 32000, 1, 2, 30, 30, 1729},
      {0xFFFD5000, 0, 80000, 44100, 0, 2, 8, 8, 261},
      {0xFFFDA040, 0, 192000, 44100, 0, 2, 4, 30, 626},
      {0xFFFDA070, 0, 192000, 44100, 0, 2, 16, 30, 626},
      {0xFFFD4070, 0, 64000, 44100, 0, 2, 8, 8, 208},
      {0xFFFD28C0, 0, 48000, 32000, 0, 1, 12, 12, 216},
      {0xFFFD20C0, 0, 48000, 44100, 0, 1, 8, 8, 156},
      {0xFFFDA0C0, 0, 192000, 44100, 0, 1, 30, 30, 626},
      {0xFFFD6480, 0, 96000, 48000, 0, 2, 8, 8, 288},  // dual channel at 48 kbit/s per channel
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.word);
    MpaFrameHeader h;
    ASSERT_EQ(parse_mpa_header(c.word, &h), 1);
    EXPECT_EQ(h.mpeg1, 1);
    EXPECT_EQ(h.layer, 2);
    EXPECT_EQ(h.protection, c.protection);
    EXPECT_EQ(h.bit_rate, c.bit_rate);
    EXPECT_EQ(h.sample_rate, c.sample_rate);
    EXPECT_EQ(h.padding, c.padding);
    EXPECT_EQ(h.channels, c.channels);
    EXPECT_EQ(h.bound, c.bound);
    EXPECT_EQ(h.sblimit, c.sblimit);
    EXPECT_EQ(h.frame_length, c.frame_length);
  }
}

TEST(MpaHeader, RejectedHeadersLeaveAZeroedRecord) {
  const uint32_t rejected[] = {
      0xFFFF8000,  // Layer I
      0xFFFB8000,  // Layer III
      0xFFF98000,  // reserved layer
      0xFFF58000,  // ID bit 0
      0xFFFD0000,  // free format
      0xFFFDF000,  // bit-rate index 15
      0xFFFD8C00,  // sample-rate index 3
      0xFFFD3000,  // stereo at 56 kbit/s
      0xFFFD1000,  // stereo at 32 kbit/s
      0xFFFDB0C0,  // single channel at 224 kbit/s
      0xFFFDE0C0,  // single channel at 384 kbit/s
      0xFFED8000,  // syncword broken
      0x00000000,
  };
  for (uint32_t w : rejected) {
    SCOPED_TRACE(testing::Message() << std::hex << w);
    MpaFrameHeader h;
    std::memset(&h, 0x55, sizeof h);
    EXPECT_EQ(parse_mpa_header(w, &h), 0);
    const MpaFrameHeader zero{};
    EXPECT_EQ(std::memcmp(&h, &zero, sizeof h), 0);
  }
}

TEST(MpaSynthesis, OutputSamplesTruncateAndSaturate) {
  const double q = 1.0 / 32768.0;
  EXPECT_EQ(mpa_pcm_sample(0.99999 * q), 0);
  EXPECT_EQ(mpa_pcm_sample(-1.5 * q), -1);
  EXPECT_EQ(mpa_pcm_sample(1.0), 32767);
  EXPECT_EQ(mpa_pcm_sample(7.0), 32767);
  EXPECT_EQ(mpa_pcm_sample(-1.0), -32768);
  EXPECT_EQ(mpa_pcm_sample(-1.0000001), -32768);
  EXPECT_EQ(mpa_pcm_sample(-9.0), -32768);
  EXPECT_EQ(mpa_pcm_sample(1000.5 * q), 1000);
}

// Every form of the filter bank this processor runs (and the one decoding uses) against the
// plain form, row after row from one state, on random subband values: small and large
// (saturating) values, zeros of either sign, every subband count the headers give and the ends
// of the range, and states that go from one to two channels and back (so that the offset is not
// always a multiple of 128). Rows also come with runs of zeros at either end (the empty
// subbands the faster forms leave out of their sums), with all zeros, and with one or two values
// so small that their products are zeros (sums of zero, whose sign the terms left out decide).
// Samples, the whole history and the offset must agree to the bit.
TEST(MpaSynthesis, RowMatchesPlainFormOnRandomInput) {
  std::mt19937 rng(2112);
  std::normal_distribution<double> gauss(0.0, 1.0);
  auto signed_zero = [&] { return rng() % 2 ? 0.0 : -0.0; };
  auto random_row = [&](double (*x)[32]) {
    const double scale = std::ldexp(1.0, static_cast<int>(rng() % 24) - 20);  // 2^-20 .. 2^3
    for (int c = 0; c < 2; ++c)
      for (int k = 0; k < 32; ++k) {
        const uint32_t pick = rng() % 16;
        x[c][k] = pick == 0 ? 0.0 : pick == 1 ? -0.0 : gauss(rng) * scale;
      }
    switch (rng() % 4) {
      case 0:  // values everywhere
        break;
      case 1: {  // zeros below and above a run, in each channel on its own
        for (int c = 0; c < 2; ++c) {
          const uint32_t first = rng() % 33, end = first + rng() % (33 - first);
          for (uint32_t k = 0; k < 32; ++k)
            if (k < first || k >= end) x[c][k] = signed_zero();
        }
        break;
      }
      case 2: {  // zeros but for one or two values, normal or so small that the products vanish
        const double tiny = std::numeric_limits<double>::denorm_min() * (1 + rng() % 3);
        for (int c = 0; c < 2; ++c)
          for (int k = 0; k < 32; ++k) x[c][k] = signed_zero();
        for (int n = 0; n < 2; ++n)
          x[rng() % 2][rng() % 32] = (rng() % 2 ? tiny : gauss(rng) * scale) * (rng() % 2 ? 1 : -1);
        break;
      }
      default:  // zeros only
        for (int c = 0; c < 2; ++c)
          for (int k = 0; k < 32; ++k) x[c][k] = signed_zero();
    }
  };
  struct Layout {
    const char* name;
    int channels[4];  // repeated in turn, row by row
  };
  const Layout layouts[] = {{"mono", {1, 1, 1, 1}}, {"stereo", {2, 2, 2, 2}}, {"switching", {1, 2, 2, 1}}};
  // A form: the one decoding uses (level -1), or that of one level.
  auto synthesize = [](int32_t level, MpaSynthesisState* s, const double (*x)[32], int32_t channels,
                       int32_t sblimit, int16_t* out) {
    if (level < 0) {
      mpa_synthesize_row(s, x, channels, sblimit, out);
      return true;
    }
    return mpa_synthesize_row_at(level, s, x, channels, sblimit, out) != 0;
  };
  MpaSynthesisState probe;
  mpa_synth_reset(&probe);
  for (int32_t level : {-1, int32_t{kSimdSse2}, int32_t{kSimdAvx2}}) {
    double x0[2][32] = {};
    int16_t o[64];
    if (!synthesize(level, &probe, x0, 1, 1, o)) continue;  // not run by this processor
    for (const Layout& layout : layouts) {
      for (int32_t sblimit : {0, 1, 8, 12, 27, 30, 32}) {
        MpaSynthesisState fast, plain;
        mpa_synth_reset(&fast);
        mpa_synth_reset(&plain);
        for (int row = 0; row < 400; ++row) {
          const int channels = layout.channels[row % 4];
          double x[2][32];
          random_row(x);
          int16_t a[64], b[64];
          synthesize(level, &fast, x, channels, sblimit, a);
          mpa_synthesize_row_plain(&plain, x, channels, sblimit, b);
          ASSERT_EQ(std::memcmp(a, b, sizeof(int16_t) * 32 * channels), 0)
              << "level " << level << " " << layout.name << " sblimit " << sblimit << " row " << row;
          ASSERT_EQ(std::memcmp(fast.ring, plain.ring, sizeof fast.ring), 0)
              << "level " << level << " " << layout.name << " sblimit " << sblimit << " row " << row;
          ASSERT_EQ(fast.offset, plain.offset);
        }
      }
    }
    // An offset set to other than a multiple of 64 still gives the plain form's results.
    MpaSynthesisState fast, plain;
    mpa_synth_reset(&fast);
    fast.offset = 37;
    plain = fast;
    double x[2][32];
    random_row(x);
    int16_t a[64], b[64];
    synthesize(level, &fast, x, 2, 30, a);
    mpa_synthesize_row_plain(&plain, x, 2, 30, b);
    EXPECT_EQ(std::memcmp(a, b, sizeof a), 0) << "level " << level;
    EXPECT_EQ(std::memcmp(fast.ring, plain.ring, sizeof fast.ring), 0) << "level " << level;
  }
}

TEST(MpaTables, WindowIsAntisymmetricAsPrinted) {
  // The printed window has D[512 - i] = -D[i], except at multiples of 64 where the sign stays.
  for (int i = 1; i < 512; ++i) {
    const double expect = (i % 64 == 0) ? kMpaWindow[i] : -kMpaWindow[i];
    EXPECT_EQ(kMpaWindow[512 - i], expect) << i;
  }
  EXPECT_EQ(kMpaWindow[256], 1.144989014);
  EXPECT_EQ(kMpaScaleFactors[0], 2.0);
  EXPECT_EQ(kMpaScaleFactors[63], 0.0);
  for (int i = 0; i < 63; ++i) EXPECT_NEAR(kMpaScaleFactors[i], 2.0 * std::pow(2.0, -i / 3.0), 1e-14) << i;
}

// Every table set and channel layout against ffmpeg's decoders. ffmpeg's integer decoder
// rounds where this output step truncates, so about half of its samples differ by one unit
// (RMS about 0.71); its floating-point decoder, truncated the same way, differs only where its
// single-precision sums fall on the other side of an integer.
TEST(MpaDecode, MatchesFfmpegOnEveryTableSet) {
  struct Case {
    const char* name;
    int32_t channels;
    int32_t max_error;
    double max_rms;
    int32_t skip = 0;  // ffmpeg's reader takes the first frame of these files for a tag frame
  };
  const Case cases[] = {
      {"mpa_48k_stereo_192k.mp2", 2, 1, 0.15},  // 440 Hz tone, 27 subbands
      {"mpa_48k_stereo_384k.mp2", 2, 1, 0.15},  // 27 subbands, fine quantisation
      {"mpa_44k_stereo_256k.mp2", 2, 1, 0.15},  // 30 subbands
      {"mpa_44k_stereo_80k.mp2", 2, 1, 0.15},   // 8 subbands, low-rate set
      {"mpa_32k_mono_48k.mp2", 1, 1, 0.15},     // 12 subbands, low-rate set
      {"mpa_44k_mono_192k.mp2", 1, 1, 0.15},    // noise, 30 subbands
      {"mpa_44k_joint_crc_128k.mp2", 2, 1, 0.15, 1},  // CRC words, joint stereo frames among them
      {"mpa_32k_joint_crc_64k.mp2", 2, 1, 0.15, 1},   // the same with 12 subbands
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = fixture(c.name);
    int32_t channels = 0;
    const std::vector<int16_t> ours = decode_es(read_file(path), &channels, c.skip);
    const std::vector<int16_t> ref = ffmpeg_pcm(path);
    ASSERT_FALSE(ref.empty());
    EXPECT_EQ(channels, c.channels);
    EXPECT_EQ(ours.size(), ref.size());
    const Diff d = compare(ours, ref);
    EXPECT_LE(d.max, 2);
    EXPECT_LE(d.rms, 0.75);
    const std::vector<int16_t> ref_float = ffmpeg_float_pcm(path);
    EXPECT_EQ(ours.size(), ref_float.size());
    const Diff f = compare(ours, ref_float);
    std::printf("%s: integer decoder max %d rms %.4f; float decoder max %d rms %.4f\n", c.name, d.max,
                d.rms, f.max, f.rms);
    EXPECT_LE(f.max, c.max_error);
    EXPECT_LE(f.rms, c.max_rms);
  }
}

// A frame decoded only for the filter bank's history (the warm-up after a jump) leaves the
// frames after it to decode to the samples they give after a whole decode of it: after a reset
// and in the middle of a stream, for every table set and both channel layouts.
TEST(MpaDecode, AFrameDecodedForItsHistoryLeavesTheSamplesAfterIt) {
  for (const char* name : {"mpa_32k_mono_48k.mp2", "mpa_44k_mono_192k.mp2", "mpa_44k_stereo_80k.mp2",
                           "mpa_44k_joint_crc_128k.mp2", "mpa_48k_stereo_384k.mp2", "mpa_44k_stereo_256k.mp2"}) {
    const std::vector<uint8_t> es = read_file(fixture(name));
    struct Frame {
      size_t at;
      MpaFrameHeader h;
    };
    std::vector<Frame> frames;
    for (size_t p = 0; p + 4 <= es.size();) {
      Frame f{p, {}};
      if (!parse_mpa_header(word_of(&es[p]), &f.h)) {
        ++p;
        continue;
      }
      if (p + f.h.frame_length > es.size()) break;
      frames.push_back(f);
      p += f.h.frame_length;
    }
    ASSERT_GT(frames.size(), 30u) << name;
    // Frames from..to decoded into one state, the samples of those after frame `history`;
    // with `history_only`, frame `history` is decoded for its history alone.
    auto decode = [&](size_t from, size_t to, size_t history, bool history_only) {
      MpaSynthesisState state;
      mpa_synth_reset(&state);
      std::vector<int16_t> after;
      for (size_t k = from; k <= to; ++k) {
        const Frame& f = frames[k];
        std::vector<int16_t> out(kMpaFrameSamples * f.h.channels);
        if (history_only && k == history) {
          mpa_decode_frame_history(&f.h, &es[f.at + 4], &state);
          continue;
        }
        mpa_decode_frame(&f.h, &es[f.at + 4], &state, out.data());
        if (k > history) after.insert(after.end(), out.begin(), out.end());
      }
      return after;
    };
    for (size_t k : {size_t{0}, size_t{7}, size_t{20}}) {
      EXPECT_EQ(decode(k, k + 3, k, true), decode(k, k + 3, k, false)) << name << ": after a reset, frame " << k;
      EXPECT_EQ(decode(0, k + 3, k, true), decode(0, k + 3, k, false)) << name << ": within the stream, frame " << k;
    }
  }
}

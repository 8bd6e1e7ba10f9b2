// Layer II frames built bit by bit: joint stereo and CRC framing against their plain forms, and
// hostile frames that must decode without reading outside their bytes.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "decode/mpeg2_decoder.h"

namespace {

struct BitWriter {
  std::vector<uint8_t> bytes;
  int32_t bits = 0;
  void put(uint32_t v, int32_t n) {
    for (int32_t i = n - 1; i >= 0; --i) {
      if (bits % 8 == 0) bytes.push_back(0);
      if ((v >> i) & 1) bytes.back() |= uint8_t(0x80 >> (bits % 8));
      ++bits;
    }
  }
};

// One frame whose subbands from 4 on carry the same allocation and samples in both channels
// (their scale factors differ); written either as two channels or jointly from subband 4.
std::vector<uint8_t> make_frame(uint32_t header, uint32_t seed) {
  MpaFrameHeader h;
  EXPECT_EQ(parse_mpa_header(header, &h), 1);
  const MpaAllocTable& table = h.sblimit > 20 ? kMpaAlloc30 : kMpaAlloc12;
  std::mt19937 rng(seed);
  int32_t alloc[2][32] = {}, scfsi[2][32] = {}, scf[2][3][32] = {};
  uint32_t codes[2][12][32][3] = {};
  for (int sb = 0; sb < h.sblimit; ++sb) {
    for (int c = 0; c < h.channels; ++c) {
      alloc[c][sb] = (c == 1 && sb >= 4) ? alloc[0][sb] : (sb < 12 ? int32_t(rng() % 3) : 0);
      scfsi[c][sb] = int32_t(rng() % 4);
      for (int p = 0; p < 3; ++p) scf[c][p][sb] = int32_t(rng() % 64);
    }
  }
  for (int g = 0; g < 12; ++g)
    for (int sb = 0; sb < h.sblimit; ++sb)
      for (int c = 0; c < h.channels; ++c)
        for (int t = 0; t < 3; ++t) codes[c][g][sb][t] = (c == 1 && sb >= 4) ? codes[0][g][sb][t] : rng();

  BitWriter w;
  w.put(header, 32);
  if (h.protection) w.put(0xBEEF, 16);
  for (int sb = 0; sb < h.sblimit; ++sb)
    for (int c = 0; c < (sb < h.bound ? h.channels : 1); ++c) w.put(uint32_t(alloc[c][sb]), table.width[sb]);
  for (int sb = 0; sb < h.sblimit; ++sb)
    for (int c = 0; c < h.channels; ++c)
      if (alloc[c][sb]) w.put(uint32_t(scfsi[c][sb]), 2);
  for (int sb = 0; sb < h.sblimit; ++sb) {
    for (int c = 0; c < h.channels; ++c) {
      if (!alloc[c][sb]) continue;
      switch (scfsi[c][sb]) {
        case 0: w.put(scf[c][0][sb], 6), w.put(scf[c][1][sb], 6), w.put(scf[c][2][sb], 6); break;
        case 1: w.put(scf[c][0][sb], 6), w.put(scf[c][2][sb], 6); break;
        case 2: w.put(scf[c][0][sb], 6); break;
        default: w.put(scf[c][0][sb], 6), w.put(scf[c][1][sb], 6); break;
      }
    }
  }
  for (int g = 0; g < 12; ++g) {
    for (int sb = 0; sb < h.sblimit; ++sb) {
      for (int c = 0; c < (sb < h.bound ? h.channels : 1); ++c) {
        const int32_t k = table.klass[sb][alloc[c][sb]];
        if (!k) continue;
        const MpaQuantClass& q = kMpaQuantClasses[k - 1];
        if (q.grouped) {
          const uint32_t n = uint32_t(q.divisor);
          w.put(codes[c][g][sb][0] % n + n * (codes[c][g][sb][1] % n + n * (codes[c][g][sb][2] % n)), q.bits);
        } else {
          for (int t = 0; t < 3; ++t) w.put(codes[c][g][sb][t] % ((1u << q.bits) - 1), q.bits);
        }
      }
    }
  }
  EXPECT_LE(w.bits, h.frame_length * 8);
  w.bytes.resize(size_t(h.frame_length), 0);
  return w.bytes;
}

std::vector<int16_t> decode(const std::vector<uint8_t>& frame, int32_t repeat = 1) {
  MpaFrameHeader h;
  const uint32_t word = (uint32_t{frame[0]} << 24) | (uint32_t{frame[1]} << 16) | (uint32_t{frame[2]} << 8) | frame[3];
  EXPECT_EQ(parse_mpa_header(word, &h), 1);
  MpaSynthesisState state;
  mpa_synth_reset(&state);
  std::vector<int16_t> out;
  for (int i = 0; i < repeat; ++i) {
    // Exactly the frame's bytes after the header, on the heap: a read past them is reported.
    std::vector<uint8_t> body(frame.begin() + 4, frame.end());
    std::vector<int16_t> pcm(size_t(kMpaFrameSamples) * h.channels);
    mpa_decode_frame(&h, body.data(), &state, pcm.data());
    out.insert(out.end(), pcm.begin(), pcm.end());
  }
  return out;
}

bool any_nonzero(const std::vector<int16_t>& v) {
  for (int16_t s : v)
    if (s) return true;
  return false;
}

}  // namespace

TEST(MpaFrames, JointStereoDecodesAsTheSameFrameInTwoChannels) {
  struct Case {
    uint32_t stereo, joint;
  } cases[] = {
      {0xFFFDA400, 0xFFFDA440},  // 48 kHz 192 kbit/s, 27 subbands, bound 4
      {0xFFFD4000, 0xFFFD4040},  // 44.1 kHz 64 kbit/s, 8 subbands, bound 4
      {0xFFFD4800, 0xFFFD4840},  // 32 kHz 64 kbit/s, 12 subbands, bound 4
  };
  for (const Case& c : cases) {
    for (uint32_t seed = 1; seed <= 4; ++seed) {
      SCOPED_TRACE(testing::Message() << std::hex << c.joint << " seed " << seed);
      const std::vector<int16_t> a = decode(make_frame(c.stereo, seed), 2);
      const std::vector<int16_t> b = decode(make_frame(c.joint, seed), 2);
      EXPECT_TRUE(any_nonzero(a));
      EXPECT_EQ(a, b);
    }
  }
}

TEST(MpaFrames, ACrcWordIsSkipped) {
  for (uint32_t seed = 1; seed <= 3; ++seed) {
    for (uint32_t header : {0xFFFDA400u, 0xFFFD28C0u, 0xFFFDA470u}) {
      SCOPED_TRACE(testing::Message() << std::hex << header);
      const std::vector<int16_t> plain = decode(make_frame(header, seed));
      const std::vector<int16_t> crc = decode(make_frame(header & ~0x10000u, seed));
      EXPECT_TRUE(any_nonzero(plain));
      EXPECT_EQ(plain, crc);
    }
  }
}

TEST(MpaFrames, ScaleFactorIndex63SilencesItsPart) {
  // Every allocation at its largest and every scale factor index 63: nothing but silence.
  std::vector<uint8_t> frame(576, 0xFF);
  frame[0] = 0xFF, frame[1] = 0xFD, frame[2] = 0xA4, frame[3] = 0x00;
  const std::vector<int16_t> pcm = decode(frame, 3);
  EXPECT_FALSE(any_nonzero(pcm));
}

TEST(MpaFrames, HostileFramesStayInsideTheirBytes) {
  // Frames whose allocation and samples need far more bits than the frame holds (all ones),
  // random bytes, and frames cut to their header: the decoder reads zeros past the frame, and
  // every sample stays within 16 bits.
  const uint32_t headers[] = {0xFFFDA400, 0xFFFCA400, 0xFFFDEA00, 0xFFFD28C0, 0xFFFD20C0, 0xFFFDA040,
                              0xFFFD5000, 0xFFFDE400, 0xFFFD18C0, 0xFFFC4870};
  std::mt19937 rng(5);
  for (uint32_t header : headers) {
    MpaFrameHeader h;
    ASSERT_EQ(parse_mpa_header(header, &h), 1) << std::hex << header;
    for (int kind = 0; kind < 3; ++kind) {
      std::vector<uint8_t> frame(size_t(h.frame_length));
      for (uint8_t& b : frame) b = kind == 0 ? 0xFF : kind == 1 ? uint8_t(rng()) : 0x7F;
      frame[0] = uint8_t(header >> 24), frame[1] = uint8_t(header >> 16);
      frame[2] = uint8_t(header >> 8), frame[3] = uint8_t(header);
      const std::vector<int16_t> pcm = decode(frame, 2);
      EXPECT_EQ(pcm.size(), size_t(2 * kMpaFrameSamples * h.channels));
    }
  }
}

TEST(MpaFrames, ChangingChannelCountsKeepTheRingInBounds) {
  // One synthesis state fed one- and two-channel frames in turn: ring positions stay inside the
  // 2048 values (bounds checks report any index outside).
  MpaSynthesisState state;
  mpa_synth_reset(&state);
  const std::vector<uint8_t> mono = make_frame(0xFFFDA0C0, 3);
  const std::vector<uint8_t> stereo = make_frame(0xFFFDA000, 4);
  std::vector<int16_t> pcm(2 * kMpaFrameSamples);
  for (int i = 0; i < 7; ++i) {
    const std::vector<uint8_t>& f = (i % 3 == 1) ? mono : stereo;
    MpaFrameHeader h;
    const uint32_t word = (uint32_t{f[0]} << 24) | (uint32_t{f[1]} << 16) | (uint32_t{f[2]} << 8) | f[3];
    ASSERT_EQ(parse_mpa_header(word, &h), 1);
    std::vector<uint8_t> body(f.begin() + 4, f.end());
    mpa_decode_frame(&h, body.data(), &state, pcm.data());
    EXPECT_EQ(state.offset % 64, 0);
    EXPECT_GE(state.offset, 0);
    EXPECT_LT(state.offset, 2048);
  }
}

namespace {

// A track source over frames held in memory, for the reader's handling of odd frames.
struct MemoryTrack {
  std::vector<uint8_t> bytes;
  size_t pos = 0;
  int64_t sample = 0;
};
MemoryTrack* g_track = nullptr;

int64_t mem_tell(MpaTrack*) { return g_track->sample; }
int64_t mem_seek(MpaTrack*, int64_t) {
  g_track->pos = 0;
  g_track->sample = 0;
  return 0;
}
uint32_t mem_peek(MpaTrack*) {
  const std::vector<uint8_t>& b = g_track->bytes;
  if (g_track->pos + 4 > b.size()) return 0;
  const uint8_t* p = &b[g_track->pos];
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}
int32_t mem_read(MpaTrack*, uint8_t* dst, int32_t n) {
  if (g_track->pos + size_t(n) > g_track->bytes.size()) {
    std::memset(dst, 0, size_t(n));
    return 0;
  }
  std::memcpy(dst, &g_track->bytes[g_track->pos], size_t(n));
  g_track->pos += size_t(n);
  g_track->sample += kMpaFrameSamples;
  return n;
}
void mem_close(MpaTrackOps* ops) { delete ops; }

}  // namespace

TEST(MpaFrames, FramesOfAnotherChannelCountStayInsideTheirBlock) {
  // A two-channel track whose stream switches to one channel and back, and the reverse: every
  // block keeps the track's layout, and a read delivers all its frames.
  for (int32_t channels : {2, 1}) {
    SCOPED_TRACE(channels);
    MemoryTrack mem;
    const std::vector<uint8_t> stereo = make_frame(0xFFFDA000, 8);
    const std::vector<uint8_t> mono = make_frame(0xFFFDA0C0, 9);
    for (int i = 0; i < 6; ++i) {
      const std::vector<uint8_t>& f = ((i % 2 == 0) == (channels == 2)) ? stereo : mono;
      mem.bytes.insert(mem.bytes.end(), f.begin(), f.end());
    }
    g_track = &mem;
    MpaTrackOps* ops = new MpaTrackOps{nullptr, mem_close, mem_tell, mem_seek, mem_read, mem_peek, nullptr};
    AudioReader* r = new AudioReader;
    r->track = ops;
    r->total_samples = 6 * kMpaFrameSamples;
    r->sample_rate = 44100;
    r->channels = channels;
    pcm_cache_init(&r->cache);
    mpa_synth_reset(&r->synthesis);
    const uint32_t n = 6 * kMpaFrameSamples;
    std::vector<int16_t> out(size_t(n + 10) * channels, 0x2222);
    EXPECT_EQ(audio_reader_read(r, 0, out.data(), n + 10), n);
    for (size_t i = size_t(n) * channels; i < out.size(); ++i) ASSERT_EQ(out[i], 0);
    if (channels == 2) {
      // The one-channel frame fills both channels alike.
      for (int32_t i = 0; i < kMpaFrameSamples; ++i)
        ASSERT_EQ(out[2 * (kMpaFrameSamples + i)], out[2 * (kMpaFrameSamples + i) + 1]);
    }
    audio_reader_close(r);
    g_track = nullptr;
  }
}

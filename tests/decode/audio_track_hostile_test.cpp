// Damaged program streams through the audio track and the PCM reader: every read stays inside
// its buffers and ends.
#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

#include "decode/mpeg2_decoder.h"
#include "support/test_support.h"

using namespace testing_support;

namespace {

// Calls f(packet start, payload start, payload end) for each audio packet (stream 0xC0).
void for_each_audio_packet(std::vector<uint8_t>& d, const std::function<void(size_t, size_t, size_t)>& f) {
  for (size_t i = 0; i + 9 < d.size(); ++i) {
    if (d[i] != 0 || d[i + 1] != 0 || d[i + 2] != 1 || d[i + 3] != 0xC0) continue;
    const size_t len = size_t(d[i + 4]) << 8 | d[i + 5];
    const size_t end = std::min(d.size(), i + 6 + len);
    const size_t payload = i + 9 + d[i + 8];
    if (payload < end) f(i, payload, end);
    i = end - 1;
  }
}

// Opens the file and reads across it in steps and jumps; returns the samples delivered.
int64_t exercise(const std::string& path) {
  AudioReader* r = audio_reader_open(path.c_str());
  if (!r) return -1;
  int64_t delivered = 0;
  std::vector<int16_t> buf(size_t(7000) * 2 + 16, 0x1234);
  const int64_t total = r->total_samples;
  const int64_t positions[] = {0, 7000, 14000, total / 2, total - 3000, total + 100, 1152 * 10, -5000, 3, total / 3};
  for (int64_t p : positions) {
    const uint32_t got = audio_reader_read(r, p, buf.data(), 7000);
    EXPECT_LE(got, 7000u);
    for (int i = 0; i < 16; ++i) EXPECT_EQ(buf[size_t(7000) * r->channels + i], 0x1234);
    delivered += got;
  }
  audio_reader_close(r);
  return delivered;
}

}  // namespace

TEST(AudioTrackHostile, DamagedStreamsReadCleanly) {
  const std::vector<uint8_t> original = read_file(fixture("ps_closed.mpg"));
  ASSERT_FALSE(original.empty());
  const std::string dir = temp_dir();
  struct Variant {
    const char* name;
    std::function<void(std::vector<uint8_t>&)> damage;
    int opens;  // 1 opens, 0 refused, -1 either
  };
  std::mt19937 rng(11);
  const Variant variants[] = {
      {"flipped audio bytes",
       [&](std::vector<uint8_t>& d) {
         for_each_audio_packet(d, [&](size_t, size_t p, size_t e) {
           for (size_t i = p; i < e; ++i)
             if (rng() % 50 == 0) d[i] ^= uint8_t(1u << (rng() % 8));
         });
       },
       1},
      // The packets at the end hold no frame: the track's length is unknown, so no audio.
      {"free-format frames after the first packets",
       [&](std::vector<uint8_t>& d) {
         int n = 0;
         for_each_audio_packet(d, [&](size_t, size_t p, size_t e) {
           if (n++ < 3) return;
           for (size_t i = p; i + 2 < e; ++i)
             if (d[i] == 0xFF && d[i + 1] == 0xFD) d[i + 2] &= 0x0F;
         });
       },
       0},
      {"bit-rate index 15 everywhere",
       [&](std::vector<uint8_t>& d) {
         for_each_audio_packet(d, [&](size_t, size_t p, size_t e) {
           for (size_t i = p; i + 2 < e; ++i)
             if (d[i] == 0xFF && d[i + 1] == 0xFD) d[i + 2] |= 0xF0;
         });
       },
       0},
      {"audio packet of length 0 in the middle",
       [&](std::vector<uint8_t>& d) {
         int n = 0;
         for_each_audio_packet(d, [&](size_t s, size_t, size_t) {
           if (n++ == 20) d[s + 4] = d[s + 5] = 0;
         });
       },
       1},
      {"audio packet lengths running past the file",
       [&](std::vector<uint8_t>& d) {
         for_each_audio_packet(d, [&](size_t s, size_t, size_t) { d[s + 4] = 0xFF; });
       },
       -1},
      {"header data lengths past the packet",
       [&](std::vector<uint8_t>& d) {
         int n = 0;
         for_each_audio_packet(d, [&](size_t s, size_t, size_t) {
           if (n++ % 2) d[s + 8] = 0xF0;
         });
       },
       1},
      // A hundred thousand tiny audio packets without time stamps after the media: the
      // backward search for the track's end steps over each of them.
      {"tiny unstamped audio packets at the end",
       [&](std::vector<uint8_t>& d) {
         const uint8_t tiny[] = {0, 0, 1, 0xC0, 0, 3, 0x80, 0, 0};
         for (int i = 0; i < 100000; ++i) d.insert(d.end(), tiny, tiny + sizeof tiny);
       },
       1},
      {"cut at 300001 bytes", [&](std::vector<uint8_t>& d) { d.resize(300001); }, 1},
      {"cut at 100 bytes", [&](std::vector<uint8_t>& d) { d.resize(100); }, 0},
  };
  for (const Variant& v : variants) {
    SCOPED_TRACE(v.name);
    std::vector<uint8_t> d = original;
    v.damage(d);
    const std::string path = dir + "/damaged.mpg";
    write_file(path, d);
    const int64_t delivered = exercise(path);
    if (v.opens == 1) {
      EXPECT_GE(delivered, 0);
    } else if (v.opens == 0) {
      EXPECT_EQ(delivered, -1);
    }
  }
}

// Audio packet headers without the MPEG-2 marker bits: the packet is damage to step over, never
// a reason to stop the open around the track, so the cancel request stays as it was.
TEST(AudioTrackHostile, HeadersWithoutTheMpeg2MarkerLeaveTheCancelRequestAlone) {
  const std::vector<uint8_t> original = read_file(fixture("ps_closed.mpg"));
  ASSERT_FALSE(original.empty());
  const std::string dir = temp_dir();
  for (const uint8_t flags : {uint8_t{0x00}, uint8_t{0x0F}, uint8_t{0x40}, uint8_t{0xFF}}) {
    for (const bool every : {false, true}) {
      SCOPED_TRACE(std::to_string(flags) + (every ? " in every audio packet" : " in one packet at 40 %"));
      std::vector<uint8_t> d = original;
      const size_t at = d.size() * 2 / 5;
      bool done = false;
      for_each_audio_packet(d, [&](size_t s, size_t, size_t) {
        if (every || (!done && s >= at)) {
          d[s + 6] = flags;
          done = true;
        }
      });
      ASSERT_TRUE(done);
      const std::string path = dir + "/marker.mpg";
      write_file(path, d);
      CancelFlag = 0;
      AudioReader* r = audio_reader_open(path.c_str());
      EXPECT_EQ(CancelFlag, 0);
      // One damaged packet costs its frames; with every header damaged there is no track.
      EXPECT_EQ(r != nullptr, !every);
      if (r) {
        std::vector<int16_t> buf(size_t(4000) * 2);
        for (const int64_t p : {int64_t{0}, r->total_samples / 2, r->total_samples * 2 / 5})
          EXPECT_EQ(audio_reader_read(r, p, buf.data(), 4000), 4000u);
        EXPECT_EQ(CancelFlag, 0);
        audio_reader_close(r);
      }
      CancelFlag = 0;
    }
  }
}

// MPEG-audio track source and PCM reader on program streams, compared with ffmpeg.
#include <gtest/gtest.h>
#include <sanitizer/asan_interface.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "decode/mpeg2_decoder.h"
#include "support/test_support.h"

using namespace testing_support;

namespace {

int64_t first_pts(const std::string& path, const char* stream, const char* entry) {
  std::string out;
  run("ffprobe -v error -select_streams " + std::string(stream) + " -show_entries " + entry +
          "=pts -of csv=p=0 " + sh_quote(path),
      &out);
  return std::stoll(out);
}


// A program stream with ffmpeg's view of it: the sample position of its first audio frame on
// our time line (sample 0 = the first picture shown) and its decoded audio.
struct Oracle {
  std::string path;
  int32_t rate;
  int32_t channels;
  int64_t first_frame;  // sample position of ffmpeg's sample 0
  std::vector<int16_t> pcm;

  Oracle(const std::string& name, int32_t rate_, int32_t channels_)
      : path(fixture(name)), rate(rate_), channels(channels_) {
    const int64_t audio = first_pts(path, "a:0", "packet");
    const int64_t video = first_pts(path, "v:0", "frame");
    first_frame = pts_to_samples(audio - video, rate);
    pcm = ffmpeg_float_pcm(path);
  }
  int64_t frames() const { return int64_t(pcm.size()) / channels / kMpaFrameSamples; }
};

// Largest difference between what the reader delivered at position p and ffmpeg's samples at
// the same position.
int32_t max_error(const Oracle& o, int64_t p, const std::vector<int16_t>& got, int64_t count) {
  int32_t worst = 0;
  for (int64_t i = 0; i < count; ++i) {
    for (int32_t c = 0; c < o.channels; ++c) {
      const int64_t j = (p + i - o.first_frame) * o.channels + c;
      const int32_t ref = (j >= 0 && j < int64_t(o.pcm.size())) ? o.pcm[j] : 0;
      worst = std::max(worst, std::abs(ref - got[i * o.channels + c]));
    }
  }
  return worst;
}

std::vector<int16_t> read_at(AudioReader* r, int64_t p, uint32_t n, uint32_t* delivered) {
  std::vector<int16_t> v(size_t(n) * r->channels + 8, int16_t(0x7A7A));
  *delivered = audio_reader_read(r, p, v.data(), n);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(v[size_t(n) * r->channels + i], int16_t(0x7A7A)) << "written past";
  v.resize(size_t(n) * r->channels);
  return v;
}

struct ReaderCloser {
  void operator()(AudioReader* r) const { audio_reader_close(r); }
};
using ReaderPtr = std::unique_ptr<AudioReader, ReaderCloser>;

}  // namespace

TEST(MpaTrack, TimeConversionsTruncateTowardZero) {
  EXPECT_EQ(pts_to_samples(45000, 48000), 24000);
  EXPECT_EQ(pts_to_samples(90001, 44100), 44100);
  EXPECT_EQ(pts_to_samples(-902, 48000), -481);
  EXPECT_EQ(pts_to_samples(int64_t{1} << 33, 48000), ((int64_t{1} << 33) / 90000) * 48000 + ((int64_t{1} << 33) % 90000) * 48000 / 90000);
  EXPECT_EQ(samples_to_pts(1152, 48000), 2160);
  EXPECT_EQ(samples_to_pts(1152, 44100), 2351);
  EXPECT_EQ(samples_to_pts(-1152, 44100), -2351);
}

TEST(MpaTrack, ProbeNeedsAnAudioPacketFollowedByAStartCode) {
  auto packet = [](uint8_t id, int len, std::vector<uint8_t> after) {
    std::vector<uint8_t> b = {0, 0, 1, id, uint8_t(len >> 8), uint8_t(len)};
    b.resize(b.size() + len, 0x55);
    b.insert(b.end(), after.begin(), after.end());
    return b;
  };
  struct Case {
    std::vector<uint8_t> bytes;
    int32_t expect;
  } cases[] = {
      {packet(0xC0, 10, {0, 0, 1, 0xBA, 0}), 1},
      {packet(0xDF, 10, {0, 0, 0, 0, 0}), 1},
      {packet(0xC0, 10, {0, 0, 2, 0, 0}), 0},       // no start code after it
      {packet(0xC0, 10, {0, 0, 1, 0xBA}), 0},       // the code must lie 4 bytes before the end
      {packet(0xE0, 10, {0, 0, 1, 0xBA, 0}), 0},    // video only
      {packet(0xBD, 10, {0, 0, 1, 0xBA, 0}), 0},    // private stream 1
      {packet(0xC0, 200, {0, 0, 1, 0xBA, 0}), 1},
      {{0, 0, 1, 0xC0}, 0},                         // cut inside the length
      {{}, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(probe_audio_packets(c.bytes.data(), int32_t(c.bytes.size())), c.expect);
}

TEST(MpaTrack, FramesCountedInAPayload) {
  // Payloads of 0 to 2 bytes count the frame that runs through them; 3 bytes count none.
  auto count_of = [](std::vector<uint8_t> payload) {
    std::vector<uint8_t> pkt = {0, 0, 1, 0xC0, 0, 0, 0x81, 0x00, 0x00};
    pkt.insert(pkt.end(), payload.begin(), payload.end());
    pkt[4] = uint8_t((pkt.size() - 6) >> 8);
    pkt[5] = uint8_t(pkt.size() - 6);
    PesAssembler a;
    pes_init(&a);
    pes_feed(&a, pkt.data(), int32_t(pkt.size()));
    int32_t n = count_mpa_frames(&a);
    pes_reset(&a);
    return n;
  };
  EXPECT_EQ(count_of({}), 1);
  EXPECT_EQ(count_of({1, 2}), 1);
  EXPECT_EQ(count_of({1, 2, 3}), 0);
  // Three frames of 288 bytes (96 kbit/s at 48 kHz): two confirmed, the last runs past.
  std::vector<uint8_t> frames;
  for (int i = 0; i < 3; ++i) {
    std::vector<uint8_t> f(288, 0);
    f[0] = 0xFF, f[1] = 0xFD, f[2] = 0x64, f[3] = 0x00;
    frames.insert(frames.end(), f.begin(), f.end());
  }
  EXPECT_EQ(count_of(frames), 3);
  frames.resize(288 * 2 + 10);  // the third begins in the payload
  EXPECT_EQ(count_of(frames), 3);
  frames.resize(288 * 2);
  EXPECT_EQ(count_of(frames), 2);
}

TEST(MpaTrack, FilesWithoutAUsableTrackOpenWithoutAudio) {
  // Elementary video, MPEG-1 packet headers, a missing file, and a first audio stream of
  // Layer III (the Layer II stream after it is never tried).
  const char* names[] = {"video_open.m2v", "video.m1v", "mpeg1_system.mpg", "no_such_file.mpg",
                         "ps_mp3_then_mp2.mpg"};
  for (const char* name : names) {
    SCOPED_TRACE(name);
    CancelFlag = 0;
    EXPECT_EQ(mpa_source_open(fixture(name).c_str()), nullptr);
    EXPECT_EQ(audio_reader_open(fixture(name).c_str()), nullptr);
    // MPEG-1 packet headers make packets unusable for the track but never raise the cancel
    // request, which would fail the open of the decoder beside it.
    EXPECT_EQ(CancelFlag, 0);
    CancelFlag = 0;
  }
}

TEST(MpaTrack, OnlyTheFileStartIsProbedForAudio) {
  // Audio packets turned into padding packets up to an offset: past the probed 616,448 bytes
  // the file opens without audio, although its later packets are audio.
  const std::vector<uint8_t> original = read_file(fixture("ps_closed.mpg"));
  ASSERT_GT(original.size(), 700000u);
  const std::string dir = temp_dir();
  // The last audio packet that the probe can see whole, with the start code after it.
  size_t last_seen = 0;
  for (size_t i = 0; i + 6 < original.size(); ++i) {
    if (original[i] || original[i + 1] || original[i + 2] != 1 || original[i + 3] != 0xC0) continue;
    const size_t end = i + 6 + (size_t(original[i + 4]) << 8 | original[i + 5]);
    if (end + 4 < size_t(kMpaProbeSize)) last_seen = i;
  }
  ASSERT_GT(last_seen, 0u);
  struct Case {
    size_t hide_before;
    bool opens;
  } cases[] = {{last_seen, true}, {last_seen + 1, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hide_before);
    std::vector<uint8_t> d = original;
    for (size_t i = 0; i < c.hide_before && i + 3 < d.size(); ++i)
      if (d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 1 && d[i + 3] == 0xC0) d[i + 3] = 0xBE;
    const std::string path = dir + "/hidden.mpg";
    write_file(path, d);
    MpaTrackOps* ops = mpa_source_open(path.c_str());
    EXPECT_EQ(ops != nullptr, c.opens);
    if (ops) ops->close(ops);
  }
}

TEST(MpaTrack, InfoAndSeekPositions) {
  struct Case {
    const char* name;
    int32_t rate, channels;
  } cases[] = {{"ps_closed.mpg", 48000, 2},     {"ps_open.mpg", 48000, 2},
               {"ps_audio_mono.mpg", 44100, 1}, {"ps_audio_late.mpg", 48000, 2},
               {"ps_dvd.vob", 48000, 2},        {"ps_intra_closed.mpg", 48000, 2},
               {"ps_audio_early.mpg", 48000, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Oracle o(c.name, c.rate, c.channels);
    MpaTrackOps* ops = mpa_source_open(o.path.c_str());
    ASSERT_NE(ops, nullptr);
    MpaTrackInfo info;
    ops->info(ops->object, &info);
    EXPECT_EQ(info.sample_rate, c.rate);
    EXPECT_EQ(info.channels, c.channels);
    // The track ends where its last frame does.
    EXPECT_EQ(info.total_samples, o.first_frame + o.frames() * kMpaFrameSamples);
    // Open leaves the track at the first frame, or for audio that starts before the first
    // picture, at the frame that holds sample 0.
    const int64_t at_open = ops->tell(ops->object);
    if (o.first_frame >= 0) {
      EXPECT_EQ(at_open, o.first_frame);
    } else {
      EXPECT_LE(at_open, 0);
      EXPECT_GE(at_open, o.first_frame);
      EXPECT_EQ((at_open - o.first_frame) % kMpaFrameSamples, 0);
    }
    for (int64_t target : {int64_t{0}, int64_t{1000}, int64_t{5000}, int64_t{40000}, int64_t{100000}}) {
      SCOPED_TRACE(target);
      const int64_t s = ops->seek(ops->object, target);
      EXPECT_EQ(ops->tell(ops->object), s);
      // Exactly on the frames counted from the first one, whatever the stamp's rounding.
      EXPECT_EQ((s - o.first_frame) % kMpaFrameSamples, 0);
      if (target >= kMpaFrameSamples && target - kMpaFrameSamples >= o.first_frame) {
        EXPECT_LE(s, target - kMpaFrameSamples);
        EXPECT_GT(s, target - 12 * kMpaFrameSamples);
      }
      // The frame found is the one peeked next.
      EXPECT_NE(ops->peek_header(ops->object), 0u);
    }
    ops->close(ops);
  }
}

TEST(MpaTrack, ReadsEveryFrameToTheEndThenReportsTheEnd) {
  const Oracle o("ps_closed.mpg", 48000, 2);
  MpaTrackOps* ops = mpa_source_open(o.path.c_str());
  ASSERT_NE(ops, nullptr);
  int64_t frames = 0;
  uint8_t buf[2048];
  for (;;) {
    const uint32_t w = ops->peek_header(ops->object);
    if (!w) break;
    MpaFrameHeader h;
    ASSERT_EQ(parse_mpa_header(w, &h), 1);
    ASSERT_EQ(ops->read_frame(ops->object, buf, h.frame_length), h.frame_length);
    EXPECT_EQ(buf[0], 0xFF);
    ++frames;
  }
  EXPECT_EQ(frames, o.frames());
  EXPECT_EQ(ops->tell(ops->object), o.first_frame + frames * kMpaFrameSamples);
  std::memset(buf, 0x33, sizeof buf);
  EXPECT_EQ(ops->read_frame(ops->object, buf, 576), 0);
  for (int i = 0; i < 576; ++i) ASSERT_EQ(buf[i], 0);
  EXPECT_EQ(buf[576], 0x33);
  ops->close(ops);
}

TEST(PcmReader, SequentialReadsMatchFfmpeg) {
  struct Case {
    const char* name;
    int32_t rate, channels;
  } cases[] = {{"ps_closed.mpg", 48000, 2},
               {"ps_audio_mono.mpg", 44100, 1},
               {"ps_open.mpg", 48000, 2},
               {"ps_intra_closed.mpg", 48000, 2},  // sample 0 is the first picture's, not the audio's
               {"ps_audio_early.mpg", 48000, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Oracle o(c.name, c.rate, c.channels);
    ReaderPtr r(audio_reader_open(o.path.c_str()));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->channels, c.channels);
    EXPECT_EQ(r->sample_rate, c.rate);
    // Odd-sized reads forward from 0, across frame edges.
    int64_t p = 0;
    for (uint32_t n : {1000u, 1000u, 3333u, 1u, 20000u, 7777u}) {
      uint32_t got = 0;
      const std::vector<int16_t> v = read_at(r.get(), p, n, &got);
      EXPECT_EQ(got, n);
      EXPECT_LE(max_error(o, p, v, n), 1) << p;
      p += n;
    }
  }
}

// A read at p after any jump gives exactly the samples that reading the track in order from
// its start gives at p: at 44.1 kHz, where frame stamps are rounded to 90 kHz ticks, and at
// 48 kHz with audio that starts before the first picture by no whole number of samples
// (positions below 0 truncate the other way).
TEST(PcmReader, AJumpGivesTheSamplesOfASequentialRead) {
  struct Case {
    const char* name;
    int32_t rate, channels;
  } cases[] = {{"ps_closed.mpg", 48000, 2},
               {"ps_audio_mono.mpg", 44100, 1},
               {"ps_audio_early.mpg", 48000, 2},
               {"ps_intra_closed.mpg", 48000, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Oracle o(c.name, c.rate, c.channels);
    ReaderPtr seq(audio_reader_open(o.path.c_str()));
    ReaderPtr jump(audio_reader_open(o.path.c_str()));
    ASSERT_TRUE(seq && jump);
    const int64_t length = seq->total_samples;
    ASSERT_GT(length, 120000);
    uint32_t got = 0;
    const std::vector<int16_t> all = read_at(seq.get(), 0, uint32_t(length), &got);
    ASSERT_GT(got, uint32_t(length - 2 * kMpaFrameSamples));
    EXPECT_LE(max_error(o, 0, all, got), 1);
    // Far jumps both ways, steps back within the cache, a position below one frame, and one on
    // a fresh reader.
    const int64_t jumps[] = {kMpaFrameSamples * 10, 100000, 60000, 99000, 2, 1151, 1152, 57601, 30000, 3};
    for (int64_t q : jumps) {
      SCOPED_TRACE(q);
      const uint32_t n = 3000;
      const std::vector<int16_t> v = read_at(jump.get(), q, n, &got);
      ASSERT_EQ(got, n);
      EXPECT_TRUE(std::equal(v.begin(), v.end(), all.begin() + q * c.channels));
    }
    ReaderPtr fresh(audio_reader_open(o.path.c_str()));
    const std::vector<int16_t> v = read_at(fresh.get(), 77777, 2000, &got);
    ASSERT_EQ(got, 2000u);
    EXPECT_TRUE(std::equal(v.begin(), v.end(), all.begin() + 77777 * c.channels));
  }
}

TEST(PcmReader, ReadsWithinTheCacheDecodeNothing) {
  const Oracle o("ps_closed.mpg", 48000, 2);
  ReaderPtr r(audio_reader_open(o.path.c_str()));
  ASSERT_TRUE(r);
  uint32_t got = 0;
  read_at(r.get(), 0, 1000, &got);
  read_at(r.get(), 1000, 1000, &got);
  const int64_t after_two = r->track->tell(r->track->object);
  // Frames from the first one up to the one that holds sample 1999.
  const int64_t frames = (2000 - o.first_frame + kMpaFrameSamples - 1) / kMpaFrameSamples;
  EXPECT_EQ(after_two, o.first_frame + frames * kMpaFrameSamples);
  const std::vector<int16_t> v = read_at(r.get(), 700, 500, &got);
  EXPECT_EQ(got, 500u);
  EXPECT_EQ(r->track->tell(r->track->object), after_two);
  EXPECT_LE(max_error(o, 700, v, 500), 1);
}

TEST(PcmReader, AudioThatStartsLateReadsAsLeadingZeros) {
  const Oracle o("ps_audio_late.mpg", 48000, 2);
  ASSERT_GT(o.first_frame, 20000);
  ReaderPtr r(audio_reader_open(o.path.c_str()));
  ASSERT_TRUE(r);
  uint32_t got = 0;
  const std::vector<int16_t> v = read_at(r.get(), 0, 30000, &got);
  EXPECT_EQ(got, 30000u);
  for (int64_t i = 0; i < o.first_frame * 2; ++i) ASSERT_EQ(v[i], 0) << i;
  EXPECT_LE(max_error(o, 0, v, 30000), 1);
  // Just before the first frame, on a fresh reader: the frame found is the dropped warm-up.
  ReaderPtr fresh(audio_reader_open(o.path.c_str()));
  std::vector<int16_t> z = read_at(fresh.get(), o.first_frame - 1000, 800, &got);
  EXPECT_EQ(got, 800u);
  for (int16_t s : z) ASSERT_EQ(s, 0);
}

TEST(PcmReader, TheEndOfTheTrackEndsTheRead) {
  // A whole file ends with its last frame; a cut-off file loses the packet cut in two, and
  // with it the frame that runs into that packet (its length still counts that frame).
  struct Case {
    const char* name;
    int64_t lost;
  } cases[] = {{"ps_closed.mpg", 0}, {"ps_truncated.mpg", kMpaFrameSamples}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Oracle o(c.name, 48000, 2);
    ReaderPtr r(audio_reader_open(o.path.c_str()));
    ASSERT_TRUE(r);
    const int64_t end = r->total_samples;
    uint32_t got = 0;
    const std::vector<int16_t> v = read_at(r.get(), end - 3000, 10000, &got);
    EXPECT_NEAR(double(got), double(3000 - c.lost), 1.0);
    EXPECT_LE(max_error(o, end - 3000, v, got), 1);
    for (size_t i = size_t(got) * 2; i < v.size(); ++i) ASSERT_EQ(v[i], 0);
    std::vector<int16_t> w = read_at(r.get(), end + 5000, 100, &got);
    EXPECT_EQ(got, 0u);
    for (int16_t s : w) ASSERT_EQ(s, 0);
  }
}

TEST(PcmCache, AppendDropsTheOldestFrameOnceTheSpanIsFull) {
  PcmCache c;
  pcm_cache_init(&c);
  int64_t next = -500;
  for (int i = 0; i < 911; ++i) {
    PcmBlock* b = pcm_block_new(next, kMpaFrameSamples, 4);
    ASSERT_NE(b, nullptr);
    for (int32_t k = 0; k < kMpaFrameSamples * 2; ++k) b->samples[k] = int16_t(i);
    pcm_cache_append(&c, b);
    next += kMpaFrameSamples;
    if (i < 910) {
      EXPECT_EQ(c.first->first_sample, -500);
    }
  }
  // 911 frames are 1,049,472 positions, more than the 1,048,576 kept: the first one went.
  EXPECT_EQ(c.first->first_sample, -500 + kMpaFrameSamples);
  EXPECT_EQ(c.last->first_sample + c.last->count - c.first->first_sample, 1048320);
  EXPECT_EQ(pcm_cache_covers(&c, -500), 0);
  EXPECT_EQ(pcm_cache_covers(&c, next), 1);  // the end counts as covered
  EXPECT_EQ(pcm_cache_covers(&c, next + 1), 0);
  // A copy that starts before the span gets zeros first; one that runs past it stops there.
  std::vector<int16_t> out(2 * 3000, 77);
  const int64_t first = c.first->first_sample;
  EXPECT_EQ(pcm_cache_copy(&c, first - 1000, reinterpret_cast<uint8_t*>(out.data()), 3000), 3000);
  EXPECT_EQ(out[0], 0);
  EXPECT_EQ(out[2 * 999 + 1], 0);
  EXPECT_EQ(out[2 * 1000], 1);
  EXPECT_EQ(out[2 * (1000 + kMpaFrameSamples)], 2);
  EXPECT_EQ(pcm_cache_copy(&c, next - 100, reinterpret_cast<uint8_t*>(out.data()), 3000), 100);
  EXPECT_EQ(out[0], 910);
  pcm_cache_clear(&c);
  EXPECT_EQ(c.first, nullptr);
  EXPECT_EQ(c.last, nullptr);
}

TEST(PcmCache, AWarmUpBlockHoldsNothing) {
  PcmCache c;
  pcm_cache_init(&c);
  PcmBlock* warm = pcm_block_new(1152, kMpaFrameSamples, 2);
  warm->count = 0;
  pcm_cache_append(&c, warm);
  EXPECT_EQ(pcm_cache_covers(&c, 1152), 1);
  std::vector<int16_t> out(10, 5);
  EXPECT_EQ(pcm_cache_copy(&c, 1152, reinterpret_cast<uint8_t*>(out.data()), 10), 0);
  PcmBlock* b = pcm_block_new(1152, kMpaFrameSamples, 2);
  for (int32_t k = 0; k < kMpaFrameSamples; ++k) b->samples[k] = int16_t(k);
  pcm_cache_append(&c, b);
  EXPECT_EQ(pcm_cache_copy(&c, 1160, reinterpret_cast<uint8_t*>(out.data()), 10), 10);
  EXPECT_EQ(out[0], 8);
  EXPECT_EQ(out[9], 17);
  pcm_cache_clear(&c);
}

TEST(GrowBuffer, AppendsCompactsAndGrows) {
  GrowBuffer b;
  grow_buffer_init(&b);
  std::vector<uint8_t> bytes(5000);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = uint8_t(i * 7);
  ASSERT_EQ(grow_buffer_append(&b, bytes.data(), 1000), 1);
  EXPECT_EQ(b.capacity, 4096);
  ASSERT_EQ(grow_buffer_append(&b, bytes.data() + 1000, 3000), 1);  // 4000 < 4096: in place
  EXPECT_EQ(b.used, 4000);
  uint8_t* storage = b.start;
  b.read = b.start + 3500;  // 500 bytes left undelivered
  ASSERT_EQ(grow_buffer_append(&b, bytes.data() + 4000, 1000), 1);  // compacted in place
  EXPECT_EQ(b.start, storage);
  EXPECT_EQ(b.read, b.start);
  EXPECT_EQ(b.used, 1500);
  EXPECT_EQ(b.start[0], bytes[3500]);
  EXPECT_EQ(b.start[1499], bytes[4999]);
  ASSERT_EQ(grow_buffer_append(&b, bytes.data(), 5000), 1);  // 6500 bytes: a new storage
  EXPECT_EQ(b.capacity, 8192);
  EXPECT_EQ(b.used, 6500);
  EXPECT_EQ(b.start[1500], bytes[0]);
  // The sync search stops on a frame sync and leaves the read position there.
  b.start[3000] = 0xFF;
  b.start[3001] = 0xFD;
  for (int i = 0; i < 3000; ++i) b.start[i] = 0;
  EXPECT_EQ(grow_buffer_find_mpa_sync(&b), b.start + 3000);
  EXPECT_EQ(b.read, b.start + 3000);
  grow_buffer_free(&b);
  EXPECT_EQ(b.start, nullptr);
  EXPECT_EQ(grow_buffer_find_mpa_sync(&b), nullptr);
}

// Blocks let go after a jump or dropped from a full cache are taken again for the next frames,
// never handed out while they wait (their samples unaddressable under AddressSanitizer), and
// freed with the cache.
TEST(PcmCache, BlocksLetGoAreTakenAgain) {
  PcmCache c;
  pcm_cache_init(&c);
  PcmBlock* made[3];
  for (int i = 0; i < 3; ++i) {
    made[i] = pcm_cache_new_block(&c, 1152 * i, kMpaFrameSamples, 4);
    ASSERT_NE(made[i], nullptr);
    pcm_cache_append(&c, made[i]);
  }
  made[0]->count = 0;  // a warm-up block still holds a whole frame's samples
  pcm_cache_let_go(&c);
  EXPECT_EQ(c.first, nullptr);
  EXPECT_EQ(c.last, nullptr);
  EXPECT_EQ(pcm_cache_covers(&c, 0), 0);
#if defined(__SANITIZE_ADDRESS__)
  for (PcmBlock* b : made) EXPECT_TRUE(__asan_address_is_poisoned(b->samples));
#endif
  // Three frames again at another place: the same three blocks, set up afresh and writable.
  std::vector<PcmBlock*> again;
  for (int i = 0; i < 3; ++i) {
    PcmBlock* b = pcm_cache_new_block(&c, 50000 + 1152 * i, kMpaFrameSamples, 4);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->first_sample, 50000 + 1152 * i);
    EXPECT_EQ(b->count, kMpaFrameSamples);
    EXPECT_EQ(b->bytes_per_sample, 4);
    EXPECT_EQ(b->next, nullptr);
    for (int32_t k = 0; k < kMpaFrameSamples * 2; ++k) b->samples[k] = int16_t(k + i);
    pcm_cache_append(&c, b);
    again.push_back(b);
  }
  for (PcmBlock* b : made) EXPECT_NE(std::find(again.begin(), again.end(), b), again.end());
  std::vector<int16_t> out(10 * 2);
  EXPECT_EQ(pcm_cache_copy(&c, 50000 + 1152 + 5, reinterpret_cast<uint8_t*>(out.data()), 10), 10);
  EXPECT_EQ(out[0], 10 + 1);
  // No spare is left: the next block is a new one; one larger than a spare is never a spare.
  PcmBlock* fresh = pcm_cache_new_block(&c, 0, kMpaFrameSamples, 4);
  for (PcmBlock* b : made) EXPECT_NE(fresh, b);
  pcm_block_free(fresh);
  pcm_cache_let_go(&c);
  PcmBlock* wide = pcm_cache_new_block(&c, 0, kMpaFrameSamples * 2, 4);
  ASSERT_NE(wide, nullptr);
  for (PcmBlock* b : made) EXPECT_NE(wide, b);
  pcm_block_free(wide);
  pcm_cache_clear(&c);  // frees the spare blocks too (the leak check would see them)
  EXPECT_EQ(c.spare, nullptr);
}

// A packet is read only when the file holds all of its bytes: one whose length field reaches
// past the end ends the reading at the end of the data, as the short read would, without a
// buffer of the length the field names.
TEST(MpaTrack, APacketLongerThanTheFileIsNotCollected) {
  struct Case {
    const char* name;
    uint32_t length;  // the packet's length field
    int32_t payload;  // bytes after the length field in the file
    int32_t result;   // of read_stream_packet
  };
  const Case cases[] = {
      {"whole", 20, 20, 20},
      {"one byte short", 21, 20, 0},
      {"length of the largest packet", 0xFFFF, 20, 0},
  };
  const std::string dir = temp_dir();
  for (const Case& c : cases) {
    std::vector<uint8_t> file = {0x00, 0x00, 0x01, 0xC0, uint8_t(c.length >> 8), uint8_t(c.length & 0xFF)};
    file.resize(file.size() + size_t(c.payload), 0x55);
    const std::string path = dir + "/packet.mpg";
    write_file(path, file);
    StreamReader* r = sr_open(path.c_str());
    ASSERT_NE(r, nullptr) << c.name;
    PesAssembler a;
    pes_init(&a);
    EXPECT_EQ(read_stream_packet(r, &a), c.result) << c.name;
    if (c.result == 0) {
      EXPECT_LE(a.capacity, int32_t(file.size())) << c.name;
      EXPECT_EQ(sr_tell(r), int64_t(file.size())) << c.name;
    }
    EXPECT_EQ(read_stream_packet(r, &a), 0) << c.name;  // nothing follows
    pes_reset(&a);
    sr_close(r);
  }
}

// The GOPs the time-code index remembers: lookups answered from them agree with a search
// through the whole file in any order, cost no reading once the GOP is known, agree with the
// one-pass index before and after decoding; a walk from group to group reads each group once;
// lookups between frames leave decoding as it was; and frames are made ready for output only
// when they are asked for.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "decode/index_test_util.h"
#include "decode/mpeg2_decoder.h"
#include "tests/support/decoded_samples.h"
#include "tests/support/test_support.h"

namespace ts = testing_support;
using namespace index_test;

namespace {

struct DecoderDeleter {
  void operator()(Mpeg2Decoder* d) const { decoder_close(d); }
};
using DecoderPtr = std::unique_ptr<Mpeg2Decoder, DecoderDeleter>;

DecoderPtr open_with(const std::string& path, int32_t index_flags, int32_t aspect = 1) {
  DecoderOptions o{};
  init_decoder_options(&o);
  o.index_flags = index_flags;
  o.aspect_scaling = aspect;
  return DecoderPtr(decoder_open_with_options(path.c_str(), &o));
}

// Streams whose time codes serve as the index: elementary and program streams, open and
// closed GOPs, drop-frame time codes.
const char* const kTimeCodeStreams[] = {"video_closed.m2v", "video_open.m2v", "video_ntsc_df.m2v",
                                        "ps_timecode.mpg", "ps_closed.mpg"};

void expect_ordered(const TimeCodeIndex& index) {
  for (size_t k = 1; k < index.known.size(); ++k) {
    const GopEntry& a = index.known[k - 1];
    const GopEntry& b = index.known[k];
    EXPECT_LE(a.first_frame + a.frame_count, b.first_frame) << k;
    EXPECT_LT(a.offset, b.offset) << k;
  }
}

enum class Order { kForward, kBackward, kRandom };

// Every frame (and a few outside the file) in each order: the index that remembers answers
// as a search from nothing known does (halving the whole file, as before there was a table).
TEST(KnownGops, AnswerAsASearchFromNothingKnownInAnyOrder) {
  for (const char* name : kTimeCodeStreams) {
    for (Order order : {Order::kForward, Order::kBackward, Order::kRandom}) {
      SCOPED_TRACE(std::string(name) + " order " + std::to_string(static_cast<int>(order)));
      // Elementary streams end with a sequence end code here, so that the last GOP keeps its
      // frames and the time codes serve.
      std::string path = ts::fixture(name);
      if (path.size() > 4 && path.compare(path.size() - 4, 4, ".m2v") == 0) {
        std::vector<uint8_t> b = ts::read_file(path);
        b.insert(b.end(), {0, 0, 1, 0xB7});
        path = ts::temp_dir() + "/ended.m2v";
        ts::write_file(path, b);
      }
      auto in = open_index_input(path);
      auto plain_in = open_index_input(path);
      ASSERT_TRUE(in->open && plain_in->open);
      TcIndexPtr tc(tc_index_new(in->d(), &in->seq, &in->progressive, in->first_tff));
      TcIndexPtr plain(tc_index_new(plain_in->d(), &plain_in->seq, &plain_in->progressive, plain_in->first_tff));
      const int64_t total = tc_index_total_frames(tc.get());
      ASSERT_GT(total, 0);
      ASSERT_EQ(tc_index_total_frames(plain.get()), total);
      std::vector<int64_t> ns;
      for (int64_t n = -2; n <= total + 1; ++n) ns.push_back(n);
      if (order == Order::kBackward) std::reverse(ns.begin(), ns.end());
      if (order == Order::kRandom) std::shuffle(ns.begin(), ns.end(), std::mt19937(3));
      for (int64_t n : ns) {
        plain->known.clear();
        plain->followers.clear();
        GopEntry want{}, got{};
        tc_index_lookup(&want, plain.get(), n);
        tc_index_lookup(&got, tc.get(), n);
        EXPECT_EQ(got.offset, want.offset) << "frame " << n;
        EXPECT_EQ(got.first_frame, want.first_frame) << "frame " << n;
        EXPECT_EQ(got.frame_count, want.frame_count) << "frame " << n;
        EXPECT_EQ(got.sequence, nullptr);
        if (n >= 0 && n < total) {
          EXPECT_LE(got.first_frame, n) << "frame " << n;
          EXPECT_GT(got.first_frame + got.frame_count, n) << "frame " << n;
        }
      }
      expect_ordered(*tc);
      // Every GOP of the file is known now: no lookup inside the file reads any more.
      reader_seek(in->d(), 5, 0);
      const int64_t at = reader_tell(in->d());
      for (int64_t n = 0; n < total; ++n) {
        GopEntry e{};
        tc_index_lookup(&e, tc.get(), n);
        ASSERT_GT(e.frame_count, 0) << "frame " << n;
      }
      EXPECT_EQ(reader_tell(in->d()), at);
    }
  }
}

// Seeks of the reader under test: its source's seek, counted.
int g_seeks = 0;
int64_t (*g_source_seek)(void*, int64_t, int32_t) = nullptr;
int64_t counted_seek(void* source, int64_t offset, int32_t whence) {
  ++g_seeks;
  return g_source_seek(source, offset, whence);
}

// The range copier's walk: the GOP of a range's first frame, then the GOP of the frame after
// each GOP, to the end. Each GOP is read once, where the reading of the one before met its
// headers, instead of searching the file for every group (which made the walk grow with the
// file's length); the answers are those of a search from nothing known. Also in a stream
// whose time codes jump, where the GOP at the place met does not begin at the frame counted.
TEST(KnownGops, AWalkFromGroupToGroupReadsEachGroupOnce) {
  std::vector<std::pair<std::string, std::string>> streams;
  for (const char* name : {"ps_timecode.mpg", "ps_closed.mpg", "ps_open.mpg"}) streams.push_back({name, ts::fixture(name)});
  {
    // A GOP header in the middle of ps_timecode.mpg one second late.
    std::vector<uint8_t> b = ts::read_file(ts::fixture("ps_timecode.mpg"));
    std::vector<size_t> gops;
    for (size_t i = 0; i + 8 <= b.size(); ++i)
      if (b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1 && b[i + 3] == 0xB8) gops.push_back(i);
    ASSERT_GE(gops.size(), 4u);
    const size_t at = gops[gops.size() / 2];
    const uint8_t seconds = static_cast<uint8_t>(((b[at + 5] & 0x07) << 3) | (b[at + 6] >> 5));
    const uint8_t later = static_cast<uint8_t>((seconds + 1) % 60);
    b[at + 5] = static_cast<uint8_t>((b[at + 5] & 0xF8) | (later >> 3));
    b[at + 6] = static_cast<uint8_t>((b[at + 6] & 0x1F) | ((later & 7) << 5));
    const std::string path = ts::temp_dir() + "/time_code_jump.mpg";
    ts::write_file(path, b);
    streams.push_back({"a jump in the time codes", path});
  }
  for (const auto& [name, path] : streams) {
    SCOPED_TRACE(name);
    auto in = open_index_input(path);
    auto plain_in = open_index_input(path);
    ASSERT_TRUE(in->open && plain_in->open);
    TcIndexPtr tc(tc_index_new(in->d(), &in->seq, &in->progressive, in->first_tff));
    TcIndexPtr plain(tc_index_new(plain_in->d(), &plain_in->seq, &plain_in->progressive, plain_in->first_tff));
    // The jump fails the check of the time codes at open (the decoder then makes a GOP
    // index), but the lookups still answer by the time codes: up to 2 s past the end.
    const bool jumps = name == "a jump in the time codes";
    const int64_t total = tc_index_total_frames(tc.get());
    ASSERT_EQ(tc_index_total_frames(plain.get()), total);
    if (!jumps) {
      ASSERT_GT(total, 0);
    }
    const int64_t end = jumps ? 100 : total;
    // Nothing but the first GOP known: the walk meets GOPs it has not read.
    tc->known.clear();
    tc->followers.clear();
    GopEntry first{};
    tc_index_lookup(&first, tc.get(), 0);
    ASSERT_GT(first.frame_count, 0);
    g_seeks = 0;
    g_source_seek = in->d()->ops.seek;
    in->d()->ops.seek = counted_seek;
    int groups = 0;
    for (int64_t frame = first.frame_count; frame < end && groups <= end; ++groups) {
      GopEntry got{}, want{};
      tc_index_lookup(&got, tc.get(), frame);
      plain->known.clear();
      plain->followers.clear();
      tc_index_lookup(&want, plain.get(), frame);
      EXPECT_EQ(got.offset, want.offset) << "frame " << frame;
      EXPECT_EQ(got.first_frame, want.first_frame) << "frame " << frame;
      EXPECT_EQ(got.frame_count, want.frame_count) << "frame " << frame;
      // A frame no GOP answers for is passed over, as the copier would stop there.
      frame = got.frame_count > 0 ? got.first_frame + got.frame_count : frame + 1;
    }
    in->d()->ops.seek = g_source_seek;
    ASSERT_GT(groups, 3);
    if (!jumps) {
      EXPECT_LE(g_seeks, groups);
    }
  }
}

// The decoder's lookups between the frames it decodes, answered from memory or by reading
// the file, leave the frames as those of a decoder that only decodes.
TEST(KnownGops, LookupsBetweenFramesLeaveDecodingAsItWas) {
  for (const char* name : {"video_closed.m2v", "ps_timecode.mpg", "ps_open.mpg"}) {
    SCOPED_TRACE(name);
    // Unscaled, so that the cached pictures are the decoded ones.
    DecoderPtr looking = open_with(ts::fixture(name), kIndexInMemoryOnly, 0);
    DecoderPtr plain = open_with(ts::fixture(name), kIndexInMemoryOnly, 0);
    ASSERT_NE(looking, nullptr);
    ASSERT_NE(plain, nullptr);
    ASSERT_EQ(looking->index_lookup, tc_index_lookup);
    const int64_t total = looking->frame_count;
    const int32_t chroma_format = looking->sequence.has_sequence_extension ? looking->sequence.chroma_format : 1;
    for (int64_t n = 0; n < total; ++n) {
      for (int64_t m : {n, n + 1, n + 13, total - 1, n - 5}) decoder_lookup_gop(looking.get(), m);
      const FrameCacheEntry* a = decoder_get_frame(looking.get(), n);
      const FrameCacheEntry* b = decoder_get_frame(plain.get(), n);
      ASSERT_NE(a, nullptr) << n;
      ASSERT_NE(b, nullptr) << n;
      ASSERT_EQ(a->picture->width, b->picture->width);
      ASSERT_EQ(a->picture->height, b->picture->height);
      ASSERT_TRUE(ts::decoded_samples(a->picture, chroma_format) == ts::decoded_samples(b->picture, chroma_format))
          << "frame " << n;
    }
  }
}

// The GOPs read at open (the last one and the sampled ones) are known at once; a failed
// check of the time codes leaves nothing known.
TEST(KnownGops, OpenRemembersWhatItReads) {
  auto in = open_index_input(ts::fixture("video_closed.m2v"));
  ASSERT_TRUE(in->open);
  TcIndexPtr tc(tc_index_new(in->d(), &in->seq, &in->progressive, in->first_tff));
  const int64_t total = tc_index_total_frames(tc.get());
  ASSERT_GT(total, 0);
  ASSERT_FALSE(tc->known.empty());
  EXPECT_EQ(tc->known.front().first_frame, 0);
  EXPECT_EQ(tc->known.back().first_frame + tc->known.back().frame_count, total);
  expect_ordered(*tc);
  const size_t opened = tc->known.size();
  GopEntry e{};
  tc_index_lookup(&e, tc.get(), total - 1);
  EXPECT_EQ(tc->known.size(), opened);  // the last GOP was known
}

// What may be remembered: usable GOPs in frame and file order; a GOP that overlaps a known
// one, lies before it in the file, is known already or holds no frames is left out.
TEST(KnownGops, RememberKeepsTheOrder) {
  auto in = open_index_input(ts::fixture("video_closed.m2v"));
  ASSERT_TRUE(in->open);
  TcIndexPtr tc(tc_index_new(in->d(), &in->seq, &in->progressive, in->first_tff));
  tc_index_remember(tc.get(), GopEntry{1000, 12, 12, nullptr});
  tc_index_remember(tc.get(), GopEntry{3000, 36, 12, nullptr});
  struct Case {
    const char* what;
    GopEntry entry;
    size_t known_after;
  };
  const Case cases[] = {
      {"between the two", {2000, 24, 12, nullptr}, 3},
      {"known already (another offset)", {2100, 24, 12, nullptr}, 3},
      {"no frames", {5000, 60, 0, nullptr}, 3},
      {"overlaps the one above", {500, 6, 7, nullptr}, 3},
      {"overlaps the one below", {3500, 40, 12, nullptr}, 3},
      {"after the last in frames, before it in the file", {2500, 48, 12, nullptr}, 3},
      {"before the first", {100, 0, 12, nullptr}, 4},
      {"after the last", {4000, 48, 12, nullptr}, 5},
  };
  for (const Case& c : cases) {
    tc_index_remember(tc.get(), c.entry);
    EXPECT_EQ(tc->known.size(), c.known_after) << c.what;
    expect_ordered(*tc);
  }
  for (int64_t n : {int64_t{0}, int64_t{11}, int64_t{24}, int64_t{47}, int64_t{59}}) {
    const GopEntry* e = tc_index_known(tc.get(), n);
    ASSERT_NE(e, nullptr) << n;
    EXPECT_LE(e->first_frame, n);
    EXPECT_GT(e->first_frame + e->frame_count, n);
  }
  EXPECT_EQ(tc_index_known(tc.get(), 60), nullptr);
  EXPECT_EQ(tc_index_known(tc.get(), -1), nullptr);
}

// Through the decoder, with each kind of index: the GOP of every frame is the same before
// any decoding, after decoding frames at random, and from either index.
TEST(KnownGops, DecoderLookupsBeforeAndAfterDecodingAndAcrossIndexes) {
  for (const char* name : {"video_closed.m2v", "ps_timecode.mpg"}) {
    SCOPED_TRACE(name);
    DecoderPtr tc = open_with(ts::fixture(name), kIndexInMemoryOnly);
    DecoderPtr pass = open_with(ts::fixture(name), kIndexInMemoryOnly | kIndexNoTimeCodes);
    ASSERT_NE(tc, nullptr);
    ASSERT_NE(pass, nullptr);
    ASSERT_EQ(tc->index_lookup, tc_index_lookup);
    ASSERT_EQ(pass->index_lookup, gop_index_lookup);
    ASSERT_EQ(tc->frame_count, pass->frame_count);
    const int64_t total = tc->frame_count;
    std::vector<GopEntry> before;
    for (int64_t n = 0; n < total; ++n) before.push_back(decoder_lookup_gop(tc.get(), n));
    std::mt19937 rng(11);
    for (int i = 0; i < 12; ++i) {
      const int64_t n = static_cast<int64_t>(rng() % static_cast<uint32_t>(total));
      ASSERT_NE(decoder_get_frame(tc.get(), n), nullptr) << n;
      ASSERT_NE(decoder_get_frame(pass.get(), n), nullptr) << n;
    }
    for (int64_t n = total - 1; n >= 0; --n) {
      const GopEntry a = decoder_lookup_gop(tc.get(), n);
      const GopEntry b = decoder_lookup_gop(pass.get(), n);
      EXPECT_EQ(a.offset, before[size_t(n)].offset) << n;
      EXPECT_EQ(a.first_frame, before[size_t(n)].first_frame) << n;
      EXPECT_EQ(a.frame_count, before[size_t(n)].frame_count) << n;
      EXPECT_EQ(a.first_frame, b.first_frame) << n;
      EXPECT_EQ(a.frame_count, b.frame_count) << n;
    }
  }
}

// A frame reached through the index leaves the frames decoded on the way in the cache as
// decoded; the frame asked for, and a cached one when it is first asked for, come scaled to
// the output size with the pixels of a decoder that went straight to it. A frame-type query
// prepares nothing.
TEST(ReadyOnRequest, FramesDecodedOnTheWayAreMadeReadyWhenAsked) {
  const std::string path = ts::fixture("video_43.m2v");  // 720 coded, shown 768 wide
  DecoderPtr d = open_with(path, kIndexInMemoryOnly);
  ASSERT_NE(d, nullptr);
  ASSERT_NE(d->scaler, nullptr);
  const int32_t coded = d->sequence.coded_width;
  ASSERT_NE(coded, d->output_width);
  const int64_t n = 20;
  ASSERT_GE(decoder_get_frame_type(d.get(), n), 1);
  for (const FrameCacheEntry* e = d->cache.lowest; e; e = e->higher) {
    EXPECT_EQ(e->prepared, 0) << e->frame.frame_number;
    EXPECT_EQ(e->picture->width, coded) << e->frame.frame_number;
  }
  const FrameCacheEntry* wanted = decoder_get_frame(d.get(), n);
  ASSERT_NE(wanted, nullptr);
  EXPECT_EQ(wanted->prepared, 1);
  EXPECT_EQ(wanted->picture->width, d->output_width);
  int checked = 0;
  for (const FrameCacheEntry* e = d->cache.lowest; e; e = e->higher) {
    if (e->frame.frame_number == n) continue;
    EXPECT_EQ(e->prepared, 0) << e->frame.frame_number;
    ++checked;
  }
  ASSERT_GT(checked, 0);
  std::vector<int64_t> cached;
  for (const FrameCacheEntry* e = d->cache.lowest; e; e = e->higher) cached.push_back(e->frame.frame_number);
  OutputParams params = d->output;
  params.pitch = 3 * params.width;
  const size_t frame_bytes = size_t(params.pitch) * size_t(params.height);
  for (int64_t k : cached) {
    SCOPED_TRACE("frame " + std::to_string(k));
    const FrameCacheEntry* e = decoder_get_frame(d.get(), k);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->prepared, 1);
    ASSERT_EQ(e->picture->width, d->output.plane_stride);
    std::vector<uint8_t> got(frame_bytes), want(frame_bytes);
    d->convert(e->picture, e->picture, got.data(), &params);
    DecoderPtr direct = open_with(path, kIndexInMemoryOnly);
    ASSERT_NE(direct, nullptr);
    const FrameCacheEntry* f = decoder_get_frame(direct.get(), k);
    ASSERT_NE(f, nullptr);
    direct->convert(f->picture, f->picture, want.data(), &params);
    EXPECT_TRUE(got == want);
  }
}

}  // namespace

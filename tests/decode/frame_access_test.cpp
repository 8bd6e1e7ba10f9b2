// Frames by display number from an open decoder against ffmpeg's decoding of the same file:
// in order, at random, backwards, across GOPs and through each kind of index; frame types
// against ffprobe; repeated fields, broken links, the cache, GOP lookups; the RGB output; and
// damaged files.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "decode/mpeg2_decoder.h"
#include "tests/support/decoded_samples.h"
#include "tests/support/hostile_streams.h"
#include "tests/support/test_support.h"

namespace ts = testing_support;

namespace {

struct DecoderDeleter {
  void operator()(Mpeg2Decoder* d) const { decoder_close(d); }
};
using DecoderPtr = std::unique_ptr<Mpeg2Decoder, DecoderDeleter>;

DecoderPtr open_with(const std::string& path, int32_t index_flags = kIndexInMemoryOnly, int32_t aspect = 1) {
  DecoderOptions o{};
  init_decoder_options(&o);
  o.index_flags = index_flags;
  o.aspect_scaling = aspect;
  return DecoderPtr(decoder_open_with_options(path.c_str(), &o));
}

// ffmpeg's frames of a file in display order, planar at the display size.
struct Reference {
  int width = 0, height = 0, chroma_width = 0, chroma_height = 0;
  size_t frame_size = 0;
  std::vector<uint8_t> data;
  size_t count() const { return frame_size ? data.size() / frame_size : 0; }
  const uint8_t* frame(size_t k) const { return data.data() + k * frame_size; }
};

const Reference& ffmpeg_reference(const std::string& path, int width, int height, int chroma_format) {
  static std::mutex m;
  static std::map<std::string, Reference> done;
  std::lock_guard<std::mutex> hold(m);
  auto it = done.find(path);
  if (it != done.end()) return it->second;
  Reference r;
  r.width = width;
  r.height = height;
  r.chroma_width = chroma_format == 3 ? width : (width + 1) / 2;
  r.chroma_height = chroma_format == 1 ? (height + 1) / 2 : height;
  r.frame_size = static_cast<size_t>(width * height + 2 * r.chroma_width * r.chroma_height);
  const std::string pix_fmt = chroma_format == 1 ? "yuv420p" : chroma_format == 2 ? "yuv422p" : "yuv444p";
  const std::string raw = ts::temp_dir() + "/ref.yuv";
  EXPECT_EQ(ts::run("ffmpeg -nostdin -v error -y -idct simple -i " + ts::sh_quote(path) +
                    " -map 0:v:0 -fps_mode passthrough -f rawvideo -pix_fmt " + pix_fmt + " " + ts::sh_quote(raw)),
            0);
  r.data = ts::read_file(raw);
  return done.emplace(path, std::move(r)).first->second;
}

// The planes of a decoded frame at the display size (4:2:0 and 4:2:2 chroma from the left
// half of the chroma planes, where the decoder keeps it).
std::vector<uint8_t> planes_of(const FrameCacheEntry* e, const Reference& r) {
  std::vector<uint8_t> f;
  const PictureBuffer* p = e->picture;
  for (int comp = 0; comp < 3; ++comp) {
    const uint8_t* plane = comp == 0 ? p->y : comp == 1 ? p->cb : p->cr;
    const int pw = comp ? r.chroma_width : r.width, ph = comp ? r.chroma_height : r.height;
    for (int y = 0; y < ph; ++y) f.insert(f.end(), plane + y * p->width, plane + y * p->width + pw);
  }
  return f;
}

// The two decoders' inverse DCTs differ by one now and then and P and B pictures carry their
// references' differences on, so a few per cent of the samples may differ by a little; a wrong
// frame or macroblock shows as large errors over whole blocks.
constexpr int kMaxSampleDiff = 12;

::testing::AssertionResult same_frame(const std::vector<uint8_t>& ours, const uint8_t* ref, size_t size, double share) {
  if (ours.size() != size) return ::testing::AssertionFailure() << "size " << ours.size() << " vs " << size;
  int worst = 0;
  size_t differing = 0;
  for (size_t i = 0; i < size; ++i) {
    const int diff = std::abs(int(ours[i]) - int(ref[i]));
    worst = std::max(worst, diff);
    differing += diff != 0;
  }
  if (worst > kMaxSampleDiff || double(differing) / double(size) >= share)
    return ::testing::AssertionFailure() << "max diff " << worst << ", " << differing << " of " << size << " differ";
  return ::testing::AssertionSuccess();
}

int chroma_format_of(const Mpeg2Decoder* d) {
  return d->sequence.has_sequence_extension ? d->sequence.chroma_format : 1;
}

// ffprobe's frame list in display order.
struct ProbedFrame {
  char type = '?';
  int repeat_pict = 0;
  int top_field_first = 0;
};

std::vector<ProbedFrame> probe_frames(const std::string& path) {
  std::string out;
  ts::run("ffprobe -v error -select_streams v:0 -show_entries frame=pict_type,repeat_pict,top_field_first -of flat " +
              ts::sh_quote(path),
          &out);
  std::vector<ProbedFrame> frames;
  size_t at = 0;
  while (at < out.size()) {
    size_t end = out.find('\n', at);
    if (end == std::string::npos) end = out.size();
    const std::string line = out.substr(at, end - at);
    at = end + 1;
    // frames.frame.K.key=value
    if (line.rfind("frames.frame.", 0) != 0) continue;
    const size_t dot = line.find('.', 13);
    const size_t eq = line.find('=');
    if (dot == std::string::npos || eq == std::string::npos) continue;
    const size_t k = std::stoul(line.substr(13, dot - 13));
    const std::string key = line.substr(dot + 1, eq - dot - 1), value = line.substr(eq + 1);
    if (key.find('.') != std::string::npos) continue;  // side data
    if (frames.size() <= k) frames.resize(k + 1);
    if (key == "pict_type") frames[k].type = value.size() > 1 ? value[1] : '?';
    if (key == "repeat_pict") frames[k].repeat_pict = std::stoi(value);
    if (key == "top_field_first") frames[k].top_field_first = std::stoi(value);
  }
  return frames;
}

// Index lookups counted, to tell decoding on from seeking.
int g_lookups = 0;
FrameIndexLookup g_real_lookup = nullptr;
GopEntry* counting_lookup(GopEntry* e, void* index, int64_t n) {
  ++g_lookups;
  return g_real_lookup(e, index, n);
}
void count_lookups(Mpeg2Decoder* d) {
  g_real_lookup = d->index_lookup;
  d->index_lookup = counting_lookup;
  g_lookups = 0;
}

enum class Order { kForward, kRandom, kBackward };

struct StreamCase {
  const char* fixture;
  double differing_share;
  // Only the I frames are compared (for a stream whose other pictures are known to differ).
  bool intra_only;
};

std::string case_name(const std::string& fixture) {
  std::string n = fixture;
  for (char& ch : n)
    if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
  return n;
}

class FramesByNumber : public ::testing::TestWithParam<StreamCase> {
 protected:
  void SetUp() override { CancelFlag = 0; }
};

// Every frame, asked for in display order, at random and backwards, equals ffmpeg's frame of
// that number; so do the first and the last.
TEST_P(FramesByNumber, MatchFfmpegInAnyOrder) {
  const StreamCase c = GetParam();
  const std::string path = ts::fixture(c.fixture);
  DecoderPtr d = open_with(path);
  ASSERT_NE(d, nullptr);
  const Reference& ref =
      ffmpeg_reference(path, d->sequence.horizontal_size, d->sequence.vertical_size, chroma_format_of(d.get()));
  const int64_t count = d->frame_count;
  ASSERT_GT(count, 0);
  ASSERT_GE(static_cast<int64_t>(ref.count()), count);
  std::vector<char> types;
  if (c.intra_only)
    for (const ProbedFrame& f : probe_frames(path)) types.push_back(f.type);

  std::vector<int64_t> order(static_cast<size_t>(count));
  for (int64_t k = 0; k < count; ++k) order[static_cast<size_t>(k)] = k;
  for (Order o : {Order::kForward, Order::kRandom, Order::kBackward}) {
    std::vector<int64_t> ns = order;
    if (o == Order::kRandom) std::shuffle(ns.begin(), ns.end(), std::mt19937(5));
    if (o == Order::kBackward) std::reverse(ns.begin(), ns.end());
    if (o != Order::kForward && ns.size() > 40) ns.resize(40);  // half the file is plenty
    for (int64_t n : ns) {
      SCOPED_TRACE("frame " + std::to_string(n) + " order " + std::to_string(int(o)));
      const FrameCacheEntry* e = decoder_get_frame(d.get(), n);
      ASSERT_NE(e, nullptr);
      EXPECT_EQ(e->frame.frame_number, n);
      if (c.intra_only && (size_t(n) >= types.size() || types[size_t(n)] != 'I')) continue;
      EXPECT_TRUE(same_frame(planes_of(e, ref), ref.frame(size_t(n)), ref.frame_size, c.differing_share));
    }
  }
  // Outside the file.
  EXPECT_EQ(decoder_get_frame(d.get(), -1), nullptr);
  EXPECT_EQ(decoder_get_frame(d.get(), count + 100), nullptr);
  EXPECT_EQ(decoder_get_frame(d.get(), INT64_MAX), nullptr);
  EXPECT_EQ(decoder_get_frame(d.get(), INT64_MIN), nullptr);
  const FrameCacheEntry* last = decoder_get_frame(d.get(), count - 1);
  ASSERT_NE(last, nullptr);
  if (!c.intra_only) {
    EXPECT_TRUE(same_frame(planes_of(last, ref), ref.frame(size_t(count - 1)), ref.frame_size, c.differing_share));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Streams, FramesByNumber,
    ::testing::Values(StreamCase{"video_open.m2v", 0.02, false}, StreamCase{"video_closed.m2v", 0.02, false},
                      StreamCase{"video_open_first.m2v", 0.02, false}, StreamCase{"video_tff.m2v", 0.02, false},
                      StreamCase{"video_ntsc_df.m2v", 0.02, false}, StreamCase{"ps_open.mpg", 0.02, false},
                      StreamCase{"ps_closed.mpg", 0.02, false}, StreamCase{"ps_bff.mpg", 0.02, false},
                      StreamCase{"ps_422.mpg", 0.02, false}, StreamCase{"ps_dvd.vob", 0.02, false},
                      StreamCase{"ts_188.ts", 0.02, false}, StreamCase{"ts_noisy.ts", 0.05, false},
                      // Video on stream id 0xE1; three programmes, PMTs before the PAT, video on
                      // stream ids 0xEA and 0xE4 (ffmpeg's first video is the second programme's).
                      StreamCase{"ts_video_e1.ts", 0.05, false}, StreamCase{"ts_pmt_before_pat.ts", 0.05, false},
                      StreamCase{"video_tools.m2v", 0.05, false}, StreamCase{"video.m1v", 0.02, false},
                      // One GOP header: the index entries start at I pictures inside it. Small
                      // pictures at a low rate: more samples off by one or two.
                      StreamCase{"video_long_gop.m2v", 0.08, false}),
    [](const ::testing::TestParamInfo<StreamCase>& info) { return case_name(info.param.fixture); });

// Byte patterns of the streams patched below.
using Bytes = std::vector<uint8_t>;
std::vector<size_t> start_codes(const Bytes& b, uint8_t code) {
  std::vector<size_t> at;
  for (size_t i = 0; i + 4 < b.size(); ++i)
    if (b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1 && b[i + 3] == code) at.push_back(i);
  return at;
}
// The picture coding extension that follows each picture header, in coded order.
std::vector<size_t> coding_extensions(const Bytes& b) {
  std::vector<size_t> out;
  const std::vector<size_t> pictures = start_codes(b, 0x00);
  const std::vector<size_t> exts = start_codes(b, 0xB5);
  size_t e = 0;
  for (size_t p : pictures) {
    while (e < exts.size() && exts[e] < p) ++e;
    if (e < exts.size() && (b[exts[e] + 4] >> 4) == 8) out.push_back(exts[e]);
  }
  return out;
}
std::string write_temp(const Bytes& b, const std::string& name) {
  const std::string path = ts::temp_dir() + "/" + name;
  ts::write_file(path, b);
  return path;
}

// What decoding writes of a cached picture (see ts::decoded_samples).
Bytes decoded_samples(const FrameCacheEntry* e, int32_t chroma_format) {
  return ts::decoded_samples(e ? e->picture : nullptr, chroma_format);
}

class FrameAccess : public ::testing::Test {
 protected:
  void SetUp() override { CancelFlag = 0; }
};

// The time-code index, the full pass and the index file written and read back lead to the
// same frames (against ffmpeg), through each kind of source.
TEST_F(FrameAccess, EveryIndexGivesTheSameFrames) {
  const std::string dir = ts::temp_dir();
  struct Case {
    const char* fixture;
    const char* as;
  };
  for (const Case& c : {Case{"video_closed.m2v", "clip.m2v"}, Case{"ps_timecode.mpg", "clip.mpg"},
                        Case{"ts_192.m2ts", "clip.m2t"}, Case{"ts_204.ts", "clip.ts"}}) {
    SCOPED_TRACE(c.fixture);
    const std::string path = dir + "/" + c.as;
    ts::write_file(path, ts::read_file(ts::fixture(c.fixture)));
    std::string gop = path.substr(0, path.rfind('.')) + ".gop";
    std::remove(gop.c_str());
    for (int32_t flags : {0, kIndexNoTimeCodes | kIndexInMemoryOnly, kIndexNoTimeCodes, kIndexNoTimeCodes}) {
      DecoderPtr d = open_with(path, flags);
      ASSERT_NE(d, nullptr);
      const Reference& ref = ffmpeg_reference(ts::fixture(c.fixture), d->sequence.horizontal_size,
                                              d->sequence.vertical_size, chroma_format_of(d.get()));
      std::vector<int64_t> ns;
      for (int64_t n = 0; n < d->frame_count; n += 7) ns.push_back(n);
      ns.push_back(d->frame_count - 1);
      std::shuffle(ns.begin(), ns.end(), std::mt19937(flags + 1));
      for (int64_t n : ns) {
        const FrameCacheEntry* e = decoder_get_frame(d.get(), n);
        ASSERT_NE(e, nullptr) << "frame " << n << " flags " << flags;
        EXPECT_TRUE(same_frame(planes_of(e, ref), ref.frame(size_t(n)), ref.frame_size, 0.02))
            << "frame " << n << " flags " << flags;
      }
    }
  }
}

// Frame types against ffprobe's pict_type: I 1, P 2, B 3, and 4 for the B frames that lead a
// closed GOP (displayed just before its I picture).
TEST_F(FrameAccess, FrameTypesMatchFfprobe) {
  struct Case {
    const char* fixture;
    bool closed_with_leading_b;
  };
  for (const Case& c : {Case{"video_open.m2v", false}, Case{"video_closed.m2v", false},
                        Case{"video_closed_lead.m2v", true}, Case{"video_open_first.m2v", false}, Case{"ps_open.mpg", false}, Case{"video.m1v", false}}) {
    SCOPED_TRACE(c.fixture);
    const std::string path = ts::fixture(c.fixture);
    const std::vector<ProbedFrame> probed = probe_frames(path);
    DecoderPtr d = open_with(path);
    ASSERT_NE(d, nullptr);
    ASSERT_LE(d->frame_count, static_cast<int64_t>(probed.size()));
    int leading = 0;
    for (int64_t n = d->frame_count - 1; n >= 0; --n) {
      const char t = probed[size_t(n)].type;
      // Walking backwards: a B run directly before an I picture leads it.
      const bool leads = c.closed_with_leading_b && t == 'B' && (size_t(n) + 1 < probed.size()) &&
                         (probed[size_t(n) + 1].type == 'I' || (probed[size_t(n) + 1].type == 'B' && leading));
      leading = leads;
      const int32_t want = t == 'I' ? 1 : t == 'P' ? 2 : leads ? 4 : 3;
      EXPECT_EQ(decoder_get_frame_type(d.get(), n), want) << "frame " << n << " " << t;
    }
    EXPECT_EQ(decoder_get_frame_type(d.get(), -1), 0);
    EXPECT_EQ(decoder_get_frame_type(d.get(), d->frame_count + 50), 0);
  }
}

// A stream whose every second coded picture repeats its first field: those whose
// top_field_first equals the output field order give an extra frame, typed 3, the same
// picture again; the others give one.
TEST_F(FrameAccess, RepeatedFieldsGiveAnExtraFrame) {
  struct Case {
    const char* fixture;
    bool alternate_parity;  // 3:2 pulldown: the flagged pictures alternate top_field_first
    bool compare_planes;
  };
  for (const Case& c : {Case{"video_closed.m2v", false, true}, Case{"video_open.m2v", true, true},
                        Case{"video_tff.m2v", true, false}}) {
    SCOPED_TRACE(std::string(c.fixture) + (c.alternate_parity ? " alternating" : ""));
    Bytes b = ts::read_file(ts::fixture(c.fixture));
    const std::vector<size_t> exts = coding_extensions(b);
    ASSERT_GT(exts.size(), 20u);
    const bool first_tff = (b[exts[0] + 7] & 0x80) != 0;
    int flagged = 0;
    for (size_t k = 1; k < exts.size(); k += 2) {
      uint8_t& byte7 = b[exts[k] + 7];
      byte7 |= 0x02;           // repeat_first_field
      b[exts[k] + 8] |= 0x80;  // progressive_frame
      const bool tff = c.alternate_parity ? (flagged % 2 == 0) : first_tff;
      byte7 = static_cast<uint8_t>(tff ? (byte7 | 0x80) : (byte7 & ~0x80));
      ++flagged;
    }
    const std::string path = write_temp(b, "rff.m2v");
    const std::vector<ProbedFrame> probed = probe_frames(path);
    DecoderPtr d = open_with(path);
    ASSERT_NE(d, nullptr);
    const int32_t order = d->field_order;
    // The frames we should give: ffmpeg's, each flagged one of our parity twice.
    std::vector<std::pair<size_t, bool>> expected;  // ffmpeg frame, extra
    for (size_t k = 0; k < probed.size(); ++k) {
      expected.push_back({k, false});
      if (probed[k].repeat_pict != 0 && probed[k].top_field_first == order) expected.push_back({k, true});
    }
    int extras = 0;
    for (auto& e : expected) extras += e.second;
    EXPECT_GT(extras, c.alternate_parity ? 5 : 12);
    if (c.alternate_parity) {
      EXPECT_LT(extras, flagged);  // pictures whose parity differs give one frame only
    } else {
      EXPECT_EQ(extras, flagged);
    }
    ASSERT_LE(d->frame_count, static_cast<int64_t>(expected.size()));
    EXPECT_GE(d->frame_count, static_cast<int64_t>(expected.size()) - 2);
    const Reference& ref =
        ffmpeg_reference(path, d->sequence.horizontal_size, d->sequence.vertical_size, chroma_format_of(d.get()));
    std::vector<uint8_t> before;
    for (int64_t n = 0; n < d->frame_count; ++n) {
      SCOPED_TRACE("frame " + std::to_string(n));
      const FrameCacheEntry* e = decoder_get_frame(d.get(), n);
      ASSERT_NE(e, nullptr);
      const auto [k, extra] = expected[size_t(n)];
      std::vector<uint8_t> planes = planes_of(e, ref);
      if (extra) {
        EXPECT_EQ(e->frame.picture_coding_type, 3);
        EXPECT_EQ(e->frame.repeat_first_field, 0);
        EXPECT_EQ(e->frame.top_field_first, order == 0 ? 1 : 0);
        EXPECT_EQ(planes, before);
      } else {
        const char t = probed[k].type;
        EXPECT_EQ(e->frame.picture_coding_type, t == 'I' ? 1 : t == 'P' ? 2 : 3);
      }
      if (c.compare_planes || probed[k].type == 'I') {
        EXPECT_TRUE(same_frame(planes, ref.frame(k), ref.frame_size, 0.02));
      }
      before = std::move(planes);
    }
    // The same frames at random: the extra frames are reached through the index as well.
    std::mt19937 rng(3);
    for (int i = 0; i < 30; ++i) {
      const int64_t n = static_cast<int64_t>(rng() % static_cast<uint32_t>(d->frame_count));
      const FrameCacheEntry* e = decoder_get_frame(d.get(), n);
      ASSERT_NE(e, nullptr);
      const auto [k, extra] = expected[size_t(n)];
      if (c.compare_planes || probed[k].type == 'I') {
        EXPECT_TRUE(same_frame(planes_of(e, ref), ref.frame(k), ref.frame_size, 0.02)) << "frame " << n;
      }
    }
  }
}

// A GOP with broken_link set (and closed_gop clear): the reference before it is output at
// once, the B pictures coded right after its I picture are dropped and every later frame
// moves down by their number.
TEST_F(FrameAccess, BrokenLinkDropsTheLeadingBPictures) {
  Bytes b = ts::read_file(ts::fixture("video_open.m2v"));
  const std::vector<size_t> gops = start_codes(b, 0xB8);
  ASSERT_GT(gops.size(), 3u);
  b[gops[2] + 7] |= 0x20;
  const std::string path = write_temp(b, "broken.m2v");
  const std::vector<ProbedFrame> probed = probe_frames(path);
  // ffmpeg shows them; the I picture of that GOP is its frame 24, the B pictures 22 and 23.
  ASSERT_EQ(probed[24].type, 'I');
  ASSERT_EQ(probed[22].type, 'B');
  for (int32_t flags : {kIndexInMemoryOnly, kIndexInMemoryOnly | kIndexNoTimeCodes}) {
    DecoderPtr d = open_with(path, flags);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->index_lookup, gop_index_lookup);  // the time codes count the dropped pictures
    EXPECT_EQ(d->frame_count, static_cast<int64_t>(probed.size()) - 2);  // the two dropped B pictures
    const Reference& ref = ffmpeg_reference(path, 352, 288, 1);
    std::vector<int64_t> ns;
    for (int64_t n = 0; n < d->frame_count; ++n) ns.push_back(n);
    if (flags & kIndexNoTimeCodes) std::shuffle(ns.begin(), ns.end(), std::mt19937(9));
    for (int64_t n : ns) {
      const FrameCacheEntry* e = decoder_get_frame(d.get(), n);
      ASSERT_NE(e, nullptr) << n;
      const size_t k = size_t(n < 22 ? n : n + 2);
      EXPECT_TRUE(same_frame(planes_of(e, ref), ref.frame(k), ref.frame_size, 0.02)) << "frame " << n;
    }
  }
}

// The cache, decoding on, and the GOP lookup of the Select I-Frame dialog.
TEST_F(FrameAccess, CacheDecodingOnAndGopLookups) {
  DecoderPtr d = open_with(ts::fixture("video_open.m2v"), kIndexInMemoryOnly | kIndexNoTimeCodes);
  ASSERT_NE(d, nullptr);
  count_lookups(d.get());
  const FrameCacheEntry* e30 = decoder_get_frame(d.get(), 30);
  ASSERT_NE(e30, nullptr);
  EXPECT_EQ(g_lookups, 1);
  const int64_t at = reader_tell(&d->reader);
  // The same frame again: the same entry, nothing decoded.
  EXPECT_EQ(decoder_get_frame(d.get(), 30), e30);
  EXPECT_EQ(reader_tell(&d->reader), at);
  // The next frames decode on.
  for (int64_t n = 31; n <= 40; ++n) ASSERT_NE(decoder_get_frame(d.get(), n), nullptr);
  EXPECT_EQ(g_lookups, 1);
  // GOP lookups answer the index's entry of the frame, also for frames the decoder would
  // reach by decoding on (in this group or the next), and leave the decoder as it was.
  const GopEntry tracked = d->gop;
  std::vector<GopEntry> entries;
  for (int64_t n : {int64_t{36}, int64_t{42}, int64_t{48}, int64_t{5}}) {
    const GopEntry g = decoder_lookup_gop(d.get(), n);
    GopEntry want{};
    g_real_lookup(&want, d->index, n);
    EXPECT_EQ(g.offset, want.offset) << n;
    EXPECT_EQ(g.first_frame, want.first_frame) << n;
    EXPECT_EQ(g.frame_count, want.frame_count) << n;
    EXPECT_LE(g.first_frame, n);
    EXPECT_GT(g.first_frame + g.frame_count, n);
    entries.push_back(g);
  }
  EXPECT_NE(entries[0].offset, entries[2].offset);  // two groups, two offsets
  EXPECT_EQ(d->gop.offset, tracked.offset);
  EXPECT_EQ(d->gop.first_frame, tracked.first_frame);
  const int lookups_before = g_lookups;
  const Reference& ref = ffmpeg_reference(ts::fixture("video_open.m2v"), 352, 288, 1);
  const FrameCacheEntry* e41 = decoder_get_frame(d.get(), 41);
  ASSERT_NE(e41, nullptr);
  EXPECT_EQ(g_lookups, lookups_before);  // still decodes on
  EXPECT_TRUE(same_frame(planes_of(e41, ref), ref.frame(41), ref.frame_size, 0.02));
  // Stepping back over the last few frames comes from the cache.
  EXPECT_NE(decoder_get_frame(d.get(), 39), nullptr);
  EXPECT_EQ(g_lookups, lookups_before);
  // -1: null, the references released, and the next request seeks.
  EXPECT_EQ(decoder_get_frame(d.get(), -1), nullptr);
  EXPECT_EQ(d->references.forward, nullptr);
  EXPECT_EQ(d->references.backward, nullptr);
  const FrameCacheEntry* e45 = decoder_get_frame(d.get(), 45);
  ASSERT_NE(e45, nullptr);
  EXPECT_TRUE(same_frame(planes_of(e45, ref), ref.frame(45), ref.frame_size, 0.02));
}

// The time-code index moves the reader to answer a lookup; the reader is put back, so that a
// request that decodes on afterwards still gives the right frame.
TEST_F(FrameAccess, TimeCodeLookupLeavesTheReaderInPlace) {
  DecoderPtr d = open_with(ts::fixture("video_closed.m2v"), kIndexInMemoryOnly);
  ASSERT_NE(d, nullptr);
  ASSERT_EQ(d->index_lookup, tc_index_lookup);
  const Reference& ref = ffmpeg_reference(ts::fixture("video_closed.m2v"), 352, 288, 1);
  ASSERT_NE(decoder_get_frame(d.get(), 14), nullptr);
  const GopEntry g = decoder_lookup_gop(d.get(), 60);
  EXPECT_EQ(g.first_frame, 60);
  EXPECT_EQ(g.frame_count, 12);
  const FrameCacheEntry* e = decoder_get_frame(d.get(), 16);
  ASSERT_NE(e, nullptr);
  EXPECT_TRUE(same_frame(planes_of(e, ref), ref.frame(16), ref.frame_size, 0.02));
}

// A sequence header that changes the picture size in mid-stream: the held reference is output
// first and the frames after it come no larger than the output size fixed at open.
TEST_F(FrameAccess, PictureSizeChangeKeepsTheOutputSize) {
  const std::string dir = ts::temp_dir();
  const std::string small = dir + "/small.m2v";
  ASSERT_EQ(ts::run("ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=176x144:rate=25:duration=1 "
                    "-c:v mpeg2video -b:v 1M -g 12 -bf 2 -flags:v +bitexact -fflags +bitexact -threads 1 "
                    "-f mpeg2video " +
                    ts::sh_quote(small)),
            0);
  Bytes b = ts::read_file(ts::fixture("video_closed.m2v"));
  const Bytes tail = ts::read_file(small);
  b.insert(b.end(), tail.begin(), tail.end());
  const std::string path = write_temp(b, "two_sizes.m2v");
  DecoderPtr d = open_with(path, kIndexInMemoryOnly | kIndexNoTimeCodes);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->output_width, 352);
  EXPECT_EQ(d->output_height, 288);
  const Reference& ref = ffmpeg_reference(ts::fixture("video_closed.m2v"), 352, 288, 1);
  int64_t got = 0;
  for (int64_t n = 0; n < d->frame_count; ++n) {
    const FrameCacheEntry* e = decoder_get_frame(d.get(), n);
    if (!e) continue;
    ++got;
    EXPECT_LE(d->output.width, d->output_width);
    EXPECT_LE(d->output.height, d->output_height);
    if (n < 73) {
      EXPECT_TRUE(same_frame(planes_of(e, ref), ref.frame(size_t(n)), ref.frame_size, 0.02)) << n;
    }
  }
  EXPECT_GE(got, 73 + 20);
  // At random, through the index, as well.
  std::mt19937 rng(4);
  for (int i = 0; i < 20; ++i) decoder_get_frame(d.get(), int64_t(rng() % uint32_t(d->frame_count)));
}

// Frames decoded before a sequence header changes the picture size but asked for only after
// it are scaled by the scaler of their own size, as if they had been made ready before the
// change: however a frame is reached (in order, backwards, after a frame-type query that
// decoded past the change), its picture and RGB frame equal those of a decoder that went
// straight to it. Groups of pictures of three sizes, all scaled for display; the first size
// comes back after the second (A, B, A, C), so a set-up for a size met before gives what the
// first one gave.
TEST_F(FrameAccess, FramesReadAfterASizeChangeKeepTheScalerOfTheirSize) {
  const std::string dir = ts::temp_dir();
  Bytes b;
  const char* const sizes[] = {"720x576", "352x288", "720x576", "704x576"};
  constexpr int64_t kGroups = std::size(sizes);
  constexpr int64_t kPerSize = 12;
  for (const char* size : sizes) {
    const std::string part = dir + "/part_" + size + ".m2v";
    ASSERT_EQ(ts::run(std::string("ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=") + size +
                      ":rate=25:duration=0.48 -c:v mpeg2video -aspect 4:3 -b:v 2M -g 6 -bf 2 -flags:v +bitexact "
                      "-fflags +bitexact -threads 1 -f mpeg2video " + ts::sh_quote(part)),
              0);
    const Bytes bytes = ts::read_file(part);
    b.insert(b.end(), bytes.begin(), bytes.end());
  }
  const std::string path = write_temp(b, "three_sizes.m2v");
  const int32_t flags = kIndexInMemoryOnly | kIndexNoTimeCodes;
  DecoderPtr probe = open_with(path, flags);
  ASSERT_NE(probe, nullptr);
  ASSERT_EQ(probe->frame_count, kGroups * kPerSize);
  ASSERT_NE(probe->scaler, nullptr);

  // What a decoder that goes straight to each frame gives: its picture's size, the output
  // parameters it converts with, and the RGB frame.
  struct Direct {
    int32_t width = 0, height = 0;
    OutputParams params{};
    Bytes rgb;
  };
  auto rgb_of = [](const Mpeg2Decoder* d, const PictureBuffer* p, const OutputParams& params) {
    Bytes rgb(size_t(params.pitch) * size_t(params.height));
    d->convert(p, p, rgb.data(), &params);
    return rgb;
  };
  std::vector<Direct> direct(size_t(probe->frame_count));
  for (int64_t n = 0; n < probe->frame_count; ++n) {
    DecoderPtr d = open_with(path, flags);
    const FrameCacheEntry* e = decoder_get_frame(d.get(), n);
    ASSERT_NE(e, nullptr) << n;
    Direct& want = direct[size_t(n)];
    want.width = e->picture->width;
    want.height = e->picture->height;
    want.params = d->output;
    want.params.pitch = 3 * want.params.width;
    ASSERT_EQ(want.width, want.params.plane_stride) << "frame " << n << " would convert as black";
    want.rgb = rgb_of(d.get(), e->picture, want.params);
  }

  struct Order {
    const char* name;
    int64_t type_first;  // a frame whose type is asked first, or -1
    std::vector<int64_t> frames;
  };
  std::vector<Order> orders = {{"in order", -1, {}}, {"backwards", -1, {}}};
  for (int64_t n = 0; n < kGroups * kPerSize; ++n) orders[0].frames.push_back(n);
  orders[1].frames.assign(orders[0].frames.rbegin(), orders[0].frames.rend());
  for (int64_t change = kPerSize; change < kGroups * kPerSize; change += kPerSize) {
    // The type query decodes past the size change and leaves the frames before it unread.
    Order o{"back from past a size change", change + 1, {}};
    for (int64_t n = change + 1; n >= change - 6; --n) o.frames.push_back(n);
    orders.push_back(o);
  }
  for (const Order& o : orders) {
    SCOPED_TRACE(std::string(o.name) + (o.type_first >= 0 ? " at " + std::to_string(o.type_first) : ""));
    DecoderPtr d = open_with(path, flags);
    ASSERT_NE(d, nullptr);
    if (o.type_first >= 0) {
      // From a frame a few before it, so that the query decodes on rather than seeks.
      ASSERT_NE(decoder_get_frame(d.get(), o.type_first - 6), nullptr);
      ASSERT_GE(decoder_get_frame_type(d.get(), o.type_first), 1);
      bool waits_for_old_scaler = false;
      for (const FrameCacheEntry* e = d->cache.lowest; e; e = e->higher)
        waits_for_old_scaler |= !e->prepared && e->scaler && e->scaler != d->scaler;
      EXPECT_TRUE(waits_for_old_scaler) << "no cached frame was decoded under the old size";
    }
    for (int64_t n : o.frames) {
      const FrameCacheEntry* e = decoder_get_frame(d.get(), n);
      ASSERT_NE(e, nullptr) << n;
      const Direct& want = direct[size_t(n)];
      EXPECT_EQ(e->picture->width, want.width) << n;
      EXPECT_EQ(e->picture->height, want.height) << n;
      EXPECT_TRUE(rgb_of(d.get(), e->picture, want.params) == want.rgb) << "frame " << n;
    }
  }
}

// The RGB output at the display size (a 4:3 picture 720 samples wide shown 768 wide, and a
// square-sample one shown as coded) against ffmpeg's scaling and conversion of its own
// decoding. The two interpolate 4:2:0 chroma and resample with different filters, so at the
// sharp colour edges of the test picture single bytes differ by up to about 120; tolerance:
// a mean difference below 2.5 per byte and fewer than 3% of the bytes off by more than 24 (a
// wrong matrix, channel order, line pairing or scaling window is far outside both).
TEST_F(FrameAccess, RgbAtDisplaySizeMatchesFfmpeg) {
  for (const char* name : {"video_43.m2v", "video_closed.m2v"}) {
    SCOPED_TRACE(name);
    const std::string path = ts::fixture(name);
    DecoderPtr d = open_with(path);
    ASSERT_NE(d, nullptr);
    if (std::string(name) == "video_43.m2v") {
      ASSERT_EQ(d->output_width, 768);
      ASSERT_EQ(d->output_height, 576);
    }
    const int w = d->output_width, h = d->output_height;
    const std::string raw = ts::temp_dir() + "/rgb.bgr";
    ASSERT_EQ(ts::run("ffmpeg -nostdin -v error -y -idct simple -i " + ts::sh_quote(path) +
                      " -fps_mode passthrough -vf scale=" + std::to_string(w) + ":" + std::to_string(h) +
                      ":flags=lanczos+accurate_rnd+full_chroma_int+bitexact "
                      "-pix_fmt bgr24 -f rawvideo " +
                      ts::sh_quote(raw)),
              0);
    const Bytes want = ts::read_file(raw);
    const size_t frame_size = size_t(w) * size_t(h) * 3;
    ASSERT_GE(want.size(), frame_size * size_t(d->frame_count));
    OutputParams params = d->output;
    params.pitch = 3 * w;
    Bytes got(frame_size);
    for (int64_t n : {int64_t{0}, int64_t{5}, int64_t{13}, d->frame_count - 1}) {
      const FrameCacheEntry* e = decoder_get_frame(d.get(), n);
      ASSERT_NE(e, nullptr);
      ASSERT_EQ(e->picture->width, d->output.plane_stride);
      d->convert(e->picture, e->picture, got.data(), &params);
      const uint8_t* ref = want.data() + size_t(n) * frame_size;
      int64_t total = 0;
      size_t far = 0;
      for (size_t i = 0; i < frame_size; ++i) {
        const int diff = std::abs(int(got[i]) - int(ref[i]));
        total += diff;
        far += diff > 24;
      }
      EXPECT_LT(double(total) / double(frame_size), 2.5) << name << " frame " << n;
      EXPECT_LT(double(far) / double(frame_size), 0.03) << name << " frame " << n;
    }
  }
}

// P pictures that bring no slice, appended to a stream, are concealed whole as copies of the
// picture before them, which they share instead of copying: each repeats that picture's frame,
// with its own progressive_frame's chroma interpolation, however the frames are asked for and
// with or without the display scaler. Frame pictures of both progressive_frame values after a
// progressive stream; field pairs (never progressive) after an interlaced one.
TEST_F(FrameAccess, PicturesConcealedWholeRepeatTheirReference) {
  struct Case {
    const char* fixture;
    bool field_pairs;
    // Per appended frame: the same chroma interpolation as the last frame of the fixture.
    bool alike[4];
  } cases[] = {{"video_closed.m2v", false, {true, false, true, false}},
               {"video_tff.m2v", true, {true, true, true, true}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fixture);
    Bytes b = ts::read_file(ts::fixture(c.fixture));
    ASSERT_GE(b.size(), 4u);
    if (b[b.size() - 4] == 0 && b[b.size() - 3] == 0 && b[b.size() - 2] == 1 && b[b.size() - 1] == 0xB7)
      b.resize(b.size() - 4);
    int64_t own_frames = 0;
    {
      DecoderPtr d = open_with(ts::fixture(c.fixture), kIndexNoTimeCodes | kIndexInMemoryOnly);
      ASSERT_NE(d, nullptr);
      own_frames = d->frame_count;
    }
    for (bool alike : c.alike) {
      if (c.field_pairs) {
        hostile_streams::picture(b, 0, 2, true, false, 1);
        hostile_streams::picture(b, 0, 2, true, false, 2);
      } else {
        hostile_streams::picture(b, 0, 2, true, alike);
      }
    }
    hostile_streams::sequence_end(b);
    const std::string path = write_temp(b, std::string("concealed_tail_") + c.fixture);
    const int64_t last_own = own_frames - 1;
    for (int32_t aspect : {1, 0}) {
      SCOPED_TRACE(aspect ? "scaled" : "unscaled");
      // The frame's RGB; made ready for output after another frame first, when asked (as a
      // frame read that pairs the fields of two frames does).
      auto rgb_of = [](Mpeg2Decoder* d, int64_t n, int64_t after = -1) {
        if (after >= 0) decoder_get_frame(d, after);
        const FrameCacheEntry* e = decoder_get_frame(d, n);
        if (after >= 0) decoder_get_frame(d, after);
        if (!e || !e->picture) return Bytes{};
        OutputParams params = d->output;
        params.pitch = 3 * params.width;
        Bytes out(size_t(3) * params.width * params.height);
        d->convert(e->picture, e->picture, out.data(), &params);
        return out;
      };
      std::map<int64_t, Bytes> forward;
      {
        DecoderPtr d = open_with(path, kIndexNoTimeCodes | kIndexInMemoryOnly, aspect);
        ASSERT_NE(d, nullptr);
        ASSERT_EQ(d->frame_count, own_frames + 4);
        for (int64_t n = last_own - 1; n < d->frame_count; ++n) {
          forward[n] = rgb_of(d.get(), n);
          ASSERT_FALSE(forward[n].empty()) << n;
        }
        ASSERT_EQ(decoder_get_frame_type(d.get(), last_own), 2);
      }
      for (int k = 0; k < 4; ++k) {
        if (c.alike[k])
          EXPECT_EQ(forward[last_own + 1 + k], forward[last_own]) << "appended frame " << k;
        else
          EXPECT_NE(forward[last_own + 1 + k], forward[last_own]) << "appended frame " << k << ", other chroma";
      }
      // Backwards, and each frame alone in a fresh decoder: the same bytes.
      DecoderPtr back = open_with(path, kIndexNoTimeCodes | kIndexInMemoryOnly, aspect);
      ASSERT_NE(back, nullptr);
      for (int64_t n = back->frame_count - 1; n >= last_own - 1; --n) EXPECT_EQ(rgb_of(back.get(), n), forward[n]) << n;
      for (int64_t n : {last_own + 2, last_own + 1}) {
        DecoderPtr alone = open_with(path, kIndexNoTimeCodes | kIndexInMemoryOnly, aspect);
        ASSERT_NE(alone, nullptr);
        EXPECT_EQ(rgb_of(alone.get(), n), forward[n]) << n;
        // The next frame made ready in between.
        EXPECT_EQ(rgb_of(alone.get(), n, n + 1), forward[n]) << n << " with " << n + 1;
      }
    }
  }
}

// Component predictions counted, to tell a request that decodes from one that does not.
int g_predictions = 0;
void counting_prediction(PictureBuffer* source, PictureBuffer* destination, int32_t mode, int32_t dx, int32_t dy,
                         int32_t bx, int32_t by, int32_t store, int32_t chroma_format) {
  ++g_predictions;
  form_component_prediction(source, destination, mode, dx, dy, bx, by, store, chroma_format);
}

// A damaged group gives fewer frames than the index counts: a damaged slice that runs over
// the next picture's start code takes that picture's slices in. A request past the last frame
// decoded gets no frame, a second time without decoding the group again, and the frames
// before it stay those that decoding in order gives.
TEST_F(FrameAccess, FramesPastTheEndOfADamagedGroup) {
  const Bytes b = hostile_streams::one_group_damaged(352, 288, 12 * 1024, 1, {1, false, false, true});
  const std::string path = write_temp(b, "damaged_group.m1v");
  // Unscaled, so that the cached pictures are the decoded ones.
  auto planes = [](const FrameCacheEntry* e) { return decoded_samples(e, 1); };
  for (int32_t flags : {kIndexInMemoryOnly, kIndexInMemoryOnly | kIndexNoTimeCodes}) {
    SCOPED_TRACE(flags);
    std::vector<Bytes> in_order;
    int64_t counted = 0;
    {
      DecoderPtr d = open_with(path, flags, 0);
      ASSERT_NE(d, nullptr);
      counted = d->frame_count;
      for (int64_t n = 0; n < counted; ++n) {
        Bytes p = planes(decoder_get_frame(d.get(), n));
        if (p.empty()) break;
        in_order.push_back(std::move(p));
      }
    }
    const int64_t decoded = static_cast<int64_t>(in_order.size());
    ASSERT_GT(decoded, 2);
    ASSERT_LT(decoded, counted);  // the premise: pictures lost to the damage
    DecoderPtr d = open_with(path, flags, 0);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(decoder_get_frame(d.get(), (decoded + counted) / 2), nullptr);
    d->work->prediction.component_prediction = counting_prediction;
    g_predictions = 0;
    EXPECT_EQ(decoder_get_frame(d.get(), counted - 1), nullptr);
    EXPECT_EQ(decoder_get_frame_type(d.get(), decoded), 0);
    EXPECT_EQ(g_predictions, 0);
    d->work->prediction.component_prediction = form_component_prediction;
    for (int64_t n : {decoded - 1, int64_t{0}, int64_t{1}, decoded - 2})
      EXPECT_EQ(planes(decoder_get_frame(d.get(), n)), in_order[size_t(n)]) << n;
    EXPECT_EQ(decoder_get_frame(d.get(), decoded), nullptr);
  }
}

// A damaged picture is concealed mostly as a copy of its reference into a recycled plane
// block, which passes over the macroblocks the block already holds (picture content ids). The
// frames must be those decoding gives when every concealed macroblock is copied: in order and
// in an order that seeks back and forth, for each chroma format, field pictures, B pictures
// and MPEG-1, and with the ids a closed decoder's blocks leave behind for the next one.
TEST_F(FrameAccess, ConcealmentThatPassesOverHeldSamplesGivesTheCopiedFrames) {
  struct Case {
    const char* name;
    hostile_streams::Damage how;
  };
  const Case cases[] = {
      {"damaged_420.m2v", {1, false, false, false}}, {"damaged_422.m2v", {2, false, false, false}},
      {"damaged_444.m2v", {3, false, false, false}}, {"damaged_fields.m2v", {1, true, false, false}},
      {"damaged_with_b.m2v", {1, false, true, false}}, {"damaged.m1v", {1, false, false, true}},
  };
  struct KeepContents {
    ~KeepContents() { picture_store_keep_contents(true); }
  } restore;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path =
        write_temp(hostile_streams::one_group_damaged(352, 288, 16 * 1024, 7, c.how), c.name);
    auto frames = [&](bool keep, const std::vector<int64_t>& order) {
      picture_store_keep_contents(keep);
      std::map<int64_t, Bytes> got;
      DecoderPtr d = open_with(path, kIndexInMemoryOnly, 0);
      if (!d) return got;
      for (int64_t n : order) got[n] = decoded_samples(decoder_get_frame(d.get(), n), c.how.chroma_format);
      return got;
    };
    int64_t count = 0;
    {
      DecoderPtr d = open_with(path, kIndexInMemoryOnly, 0);
      ASSERT_NE(d, nullptr);
      count = d->frame_count;
    }
    ASSERT_GT(count, 20);
    std::vector<int64_t> in_order(static_cast<size_t>(count));
    for (int64_t n = 0; n < count; ++n) in_order[size_t(n)] = n;
    std::vector<int64_t> scattered;
    for (int64_t n = count - 1; n >= 0; n -= 7) scattered.push_back(n);
    for (int64_t n = 3; n < count; n += 5) scattered.push_back(n);
    const std::map<int64_t, Bytes> copied = frames(false, in_order);
    ASSERT_FALSE(copied.at(count / 2).empty());
    for (const auto& order : {in_order, scattered, in_order}) {
      const std::map<int64_t, Bytes> passed_over = frames(true, order);
      for (const auto& [n, samples] : passed_over) EXPECT_EQ(samples, copied.at(n)) << "frame " << n;
    }
  }
}

// Damaged and cut-off files: opening and asking for frames in any order never crashes, and
// every frame handed out has the output size.
TEST_F(FrameAccess, DamagedFilesNeverCrash) {
  std::vector<std::pair<std::string, Bytes>> files;
  files.push_back({"truncated.mpg", ts::read_file(ts::fixture("ps_truncated.mpg"))});
  std::mt19937 rng(21);
  for (const char* name : {"video_open.m2v", "video_tff.m2v", "ps_open.mpg", "ts_188.ts", "video.m1v"}) {
    const Bytes original = ts::read_file(ts::fixture(name));
    const std::string ext = std::string(name).substr(std::string(name).rfind('.'));
    for (int round = 0; round < 2; ++round) {
      Bytes b = original;
      for (int k = 0; k < 60; ++k) b[rng() % b.size()] = static_cast<uint8_t>(rng());
      files.push_back({"noisy" + std::to_string(round) + ext, b});
      Bytes cut(original.begin(), original.begin() + static_cast<ptrdiff_t>(rng() % original.size()));
      files.push_back({"cut" + std::to_string(round) + ext, cut});
      // Whole runs of bytes overwritten, start codes included.
      Bytes runs = original;
      for (int k = 0; k < 8; ++k) {
        const size_t at = rng() % runs.size();
        for (size_t i = at; i < std::min(runs.size(), at + 300); ++i) runs[i] = static_cast<uint8_t>(rng() & 0x81);
      }
      files.push_back({"runs" + std::to_string(round) + ext, runs});
    }
  }
  for (const auto& [name, bytes] : files) {
    SCOPED_TRACE(name);
    const std::string path = write_temp(bytes, name);
    for (int32_t flags : {kIndexInMemoryOnly, kIndexInMemoryOnly | kIndexNoTimeCodes}) {
      DecoderPtr d = open_with(path, flags);
      if (!d) continue;
      const int64_t count = std::max<int64_t>(d->frame_count, 1);
      for (int i = 0; i < 16; ++i) {
        const int64_t n = i < 8 ? int64_t(i) : int64_t(rng() % uint32_t(count + 5)) - 2;
        const FrameCacheEntry* e = decoder_get_frame(d.get(), n);
        if (e) {
          EXPECT_EQ(e->frame.frame_number, n);
          ASSERT_NE(e->picture, nullptr);
        }
        decoder_get_frame_type(d.get(), n + 1);
        decoder_lookup_gop(d.get(), n + 3);
      }
    }
  }
}

// Streams whose quantiser matrices change along the stream: non-default matrices in every
// sequence header, quant matrix extensions on some pictures (their matrices hold until the next
// sequence header), groups with and without a sequence header of their own, closed and open
// groups, drop-frame time codes. Every frame, however it is reached (in order, then backwards
// and shuffled on the same decoder, or by a decoder that goes straight to it), through either
// index, is the same picture, and ffmpeg's.
struct MatrixCase {
  const char* fixture;
  int32_t index_flags;
  bool time_codes;  // the time codes index the stream
};

class MatricesInForce : public ::testing::TestWithParam<MatrixCase> {
 protected:
  void SetUp() override { CancelFlag = 0; }
};

// Every frame of the decoder in order, at the reference's size.
std::vector<Bytes> frames_in_order(Mpeg2Decoder* d, const Reference& ref) {
  std::vector<Bytes> frames;
  for (int64_t n = 0; n < d->frame_count; ++n) {
    const FrameCacheEntry* e = decoder_get_frame(d, n);
    EXPECT_NE(e, nullptr) << "frame " << n;
    frames.push_back(e ? planes_of(e, ref) : Bytes{});
  }
  return frames;
}

// Every frame asked for backwards, then shuffled, after the frames in order: the same pictures.
void expect_every_order_gives(Mpeg2Decoder* d, const Reference& ref, const std::vector<Bytes>& in_order) {
  std::vector<int64_t> backwards;
  for (int64_t n = d->frame_count - 1; n >= 0; --n) backwards.push_back(n);
  std::vector<int64_t> shuffled = backwards;
  std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(24));
  for (const std::vector<int64_t>* order : {&backwards, &shuffled}) {
    for (int64_t n : *order) {
      const FrameCacheEntry* e = decoder_get_frame(d, n);
      ASSERT_NE(e, nullptr) << "frame " << n;
      EXPECT_TRUE(planes_of(e, ref) == in_order[size_t(n)])
          << "frame " << n << (order == &backwards ? " backwards" : " shuffled");
    }
  }
}

TEST_P(MatricesInForce, EveryOrderGivesTheFramesOfDecodingInOrder) {
  const MatrixCase c = GetParam();
  const std::string path = ts::fixture(c.fixture);
  DecoderPtr d = open_with(path, c.index_flags, 0);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->index_lookup == tc_index_lookup, c.time_codes);
  const int64_t count = d->frame_count;
  EXPECT_EQ(count, static_cast<int64_t>(probe_frames(path).size()));
  const Reference& ref =
      ffmpeg_reference(path, d->sequence.horizontal_size, d->sequence.vertical_size, chroma_format_of(d.get()));
  ASSERT_GE(static_cast<int64_t>(ref.count()), count);

  const std::vector<Bytes> in_order = frames_in_order(d.get(), ref);
  for (int64_t n = 0; n < count; ++n)
    EXPECT_TRUE(same_frame(in_order[size_t(n)], ref.frame(size_t(n)), ref.frame_size, 0.02)) << "frame " << n;
  expect_every_order_gives(d.get(), ref, in_order);
  for (int64_t n : {int64_t{0}, int64_t{14}, count / 2, count - 1}) {
    DecoderPtr cold = open_with(path, c.index_flags, 0);
    ASSERT_NE(cold, nullptr);
    const FrameCacheEntry* e = decoder_get_frame(cold.get(), n);
    ASSERT_NE(e, nullptr) << "frame " << n;
    EXPECT_TRUE(planes_of(e, ref) == in_order[size_t(n)]) << "frame " << n << " straight";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Streams, MatricesInForce,
    ::testing::Values(MatrixCase{"qmx_closed.m2v", kIndexInMemoryOnly, true},
                      MatrixCase{"qmx_closed.m2v", kIndexInMemoryOnly | kIndexNoTimeCodes, false},
                      MatrixCase{"qmx_sparse_seq.m2v", kIndexInMemoryOnly, true},
                      MatrixCase{"qmx_sparse_seq.m2v", kIndexInMemoryOnly | kIndexNoTimeCodes, false},
                      MatrixCase{"ps_qmx_sparse_seq.mpg", kIndexInMemoryOnly, true},
                      MatrixCase{"ps_qmx_sparse_seq.mpg", kIndexInMemoryOnly | kIndexNoTimeCodes, false},
                      MatrixCase{"ts_qmx_sparse_seq.ts", kIndexInMemoryOnly, true},
                      MatrixCase{"ts_qmx_sparse_seq.ts", kIndexInMemoryOnly | kIndexNoTimeCodes, false},
                      MatrixCase{"qmx_open.m2v", kIndexInMemoryOnly, true},
                      MatrixCase{"qmx_open.m2v", kIndexInMemoryOnly | kIndexNoTimeCodes, false}),
    [](const ::testing::TestParamInfo<MatrixCase>& info) {
      return case_name(info.param.fixture) + ((info.param.index_flags & kIndexNoTimeCodes) ? "_gop_index" : "_time_codes");
    });

// A sequence header that cannot be decoded (its horizontal_size made 0) leaves the headers
// before it in force, with the matrices of the extensions since: the group it leads is decoded
// under them however it is reached, through either index.
TEST_F(FrameAccess, UndecodableSequenceHeaderLeavesTheHeadersBeforeIt) {
  Bytes b = ts::read_file(ts::fixture("qmx_sparse_seq.m2v"));
  const std::vector<size_t> sequences = start_codes(b, 0xB3);
  ASSERT_GE(sequences.size(), 3u);
  b[sequences[1] + 4] = 0;
  b[sequences[1] + 5] &= 0x0F;
  const std::string path = write_temp(b, "bad_sequence.m2v");
  for (int32_t flags : {kIndexInMemoryOnly, kIndexInMemoryOnly | kIndexNoTimeCodes}) {
    SCOPED_TRACE(flags);
    DecoderPtr d = open_with(path, flags, 0);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->frame_count, 130);
    Reference geometry;
    geometry.width = 352;
    geometry.height = 240;
    geometry.chroma_width = 176;
    geometry.chroma_height = 120;
    const std::vector<Bytes> in_order = frames_in_order(d.get(), geometry);
    expect_every_order_gives(d.get(), geometry, in_order);
  }
}

}  // namespace

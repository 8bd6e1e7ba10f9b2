// Frame indexes on edited streams and in their error paths: time-code arithmetic and rates,
// sequence-record changes, streams without an end code, the index file written, reused,
// rebuilt for another input size and refused when damaged, cancellation and progress.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "decode/mpeg2_decoder.h"
#include "platform/hooks.h"
#include "tests/decode/index_test_util.h"
#include "tests/support/ps_builder.h"
#include "tests/support/test_support.h"

namespace ts = testing_support;
using namespace index_test;

namespace {


using Bytes = std::vector<uint8_t>;

// Records the index upcalls; optionally raises the cancel request at the n-th pump.
class IndexHooks : public UiHooks {
 public:
  explicit IndexHooks(int cancel_at_pump = 0) : cancel_at_(cancel_at_pump) { set_ui_hooks(this); }
  ~IndexHooks() override { set_ui_hooks(nullptr); }
  void PumpMessages() override {
    ++pumps;
    if (cancel_at_ > 0 && pumps == cancel_at_) CancelFlag = 1;
  }
  void ShowIndexProgress() override { ++shown; }
  void HideIndexProgress() override { ++hidden; }
  void SetIndexProgress(int32_t percent) override { percents.push_back(percent); }
  int pumps = 0, shown = 0, hidden = 0;
  std::vector<int32_t> percents;

 private:
  int cancel_at_;
};

class FrameIndex : public ::testing::Test {
 protected:
  void SetUp() override { CancelFlag = 0; }
  void TearDown() override { CancelFlag = 0; }

  // A stream written to a fresh folder under the given name.
  std::string write_stream(const Bytes& bytes, const std::string& name = "clip.m2v") {
    const std::string path = ts::temp_dir() + "/" + name;
    ts::write_file(path, bytes);
    return path;
  }
  GopIndexPtr build(const std::string& path) {
    auto in = open_index_input(path);
    if (!in->open) return nullptr;
    return GopIndexPtr(gop_index_build(in->d(), &in->progressive, in->first_tff));
  }
};

Bytes fixture_bytes(const std::string& name) { return ts::read_file(ts::fixture(name)); }

std::vector<size_t> start_codes(const Bytes& b, uint8_t code) {
  std::vector<size_t> out;
  for (size_t i = 0; i + 3 < b.size(); ++i)
    if (b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1 && b[i + 3] == code) out.push_back(i);
  return out;
}

inline bool is_slice_code(uint8_t code) { return code >= 0x01 && code <= 0xAF; }

// Start codes the pass meets one by one: each search resumes after the 32-bit code; slices are
// passed over inside the search, and the extensions (and user data) of sequence and picture
// headers are read with their header.
int count_start_codes(const Bytes& b) {
  int n = 0;
  for (size_t i = 0; i + 3 < b.size();) {
    if (b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1) {
      if (b[i + 3] != 0xB5 && b[i + 3] != 0xB2 && !is_slice_code(b[i + 3])) ++n;
      i += 4;
    } else {
      ++i;
    }
  }
  return n;
}

void put_le(Bytes& b, size_t at, uint64_t v, int size) {
  for (int i = 0; i < size; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
uint64_t get_le(const Bytes& b, size_t at, int size) {
  uint64_t v = 0;
  for (int i = 0; i < size; ++i) v |= uint64_t{b[at + i]} << (8 * i);
  return v;
}

void expect_same_frames(const GopIndex& a, const GopIndex& b) {
  EXPECT_EQ(a.total_frames, b.total_frames);
  ASSERT_EQ(a.entry_count, b.entry_count);
  for (int32_t k = 0; k < a.entry_count; ++k) {
    EXPECT_EQ(a.entries[k].first_frame, b.entries[k].first_frame) << k;
    EXPECT_EQ(a.entries[k].frame_count, b.entries[k].frame_count) << k;
  }
}

// ---- time codes and rates ----

TEST(TimeCode, FrameNumbers) {
  struct Case {
    int drop, h, m, s, p;
    uint32_t fps;
    int64_t frames;
  };
  const Case cases[] = {
      {0, 0, 0, 1, 0, 25, 25},        {0, 1, 0, 0, 0, 25, 90000},
      {0, 0, 0, 0, 7, 25, 7},         {1, 0, 1, 0, 2, 30, 1800},
      {1, 0, 10, 0, 0, 30, 17982},    {1, 0, 0, 59, 29, 30, 1799},
      {1, 1, 0, 0, 0, 30, 107892},    {1, 0, 2, 0, 4, 60, 7200},  // two numbers a minute at any rate
      {0, 23, 59, 59, 24, 25, 2159999},
      {0, 1, 2, 3, 4, 0, 4},          {1, 0, 3, 0, 10, 0, 4},     // no rate: pictures less the drops
  };
  for (const Case& c : cases) {
    GopTimeCode tc{c.drop, c.h, c.m, 1, c.s, c.p};
    EXPECT_EQ(time_code_to_frames(&tc, c.fps), c.frames)
        << c.h << ":" << c.m << ":" << c.s << ":" << c.p << " drop " << c.drop << " fps " << c.fps;
  }
}

TEST(TimeCode, RatesOfEveryCodeWithTheExtensionFactors) {
  const uint32_t expected[16][2] = {{0, 1},  {24000, 1001}, {24, 1}, {25, 1}, {30000, 1001},
                                    {30, 1}, {50, 1},       {60000, 1001},    {60, 1},
                                    {0, 1},  {0, 1},        {0, 1},  {0, 1},  {0, 1},
                                    {0, 1},  {0, 1}};
  DecoderReader reader{};
  int32_t progressive = 1;
  for (int code = 0; code < 16; ++code) {
    SequenceHeaderInfo seq{};
    seq.frame_rate_code = code;
    TcIndexPtr tc(tc_index_new(&reader, &seq, &progressive, 1));
    ASSERT_TRUE(tc);
    EXPECT_EQ(tc->frame_rate_numerator, expected[code][0]) << code;
    EXPECT_EQ(tc->frame_rate_denominator, expected[code][1]) << code;
    EXPECT_EQ(tc->base, 0);
    seq.has_sequence_extension = 1;
    seq.frame_rate_extension_n = 1;
    seq.frame_rate_extension_d = 31;
    TcIndexPtr ext(tc_index_new(&reader, &seq, &progressive, 1));
    EXPECT_EQ(ext->frame_rate_numerator, expected[code][0] * 2) << code;
    EXPECT_EQ(ext->frame_rate_denominator, expected[code][1] * 32) << code;
  }
}

// A stream whose sequence headers carry a frame_rate_code without a rate: its time codes
// cannot be turned into frame numbers (their pictures field alone would still match the
// first GOPs), so no GOP reads as usable, and the one-pass index still counts every frame.
TEST_F(FrameIndex, RateCodesWithoutARateFallBackToTheGopIndex) {
  const Bytes original = fixture_bytes("video_closed.m2v");
  GopIndexPtr reference = build(ts::fixture("video_closed.m2v"));
  ASSERT_TRUE(reference);
  for (uint8_t code : {0, 9, 15}) {
    Bytes b = original;
    for (size_t at : start_codes(b, 0xB3)) b[at + 7] = static_cast<uint8_t>((b[at + 7] & 0xF0) | code);
    const std::string path = write_stream(b);
    auto in = open_index_input(path);
    ASSERT_TRUE(in->open);
    TcIndexPtr tc(tc_index_new(in->d(), &in->seq, &in->progressive, in->first_tff));
    EXPECT_EQ(tc->frame_rate_numerator, 0u);
    EXPECT_EQ(tc->frame_rate_denominator, 1u);
    GopEntry e{};
    reader_seek(in->d(), 0, 0);
    EXPECT_EQ(read_gop_frames(tc.get(), &e), 0) << int{code};
    EXPECT_EQ(tc_index_total_frames(tc.get()), -1);
    GopEntry looked{};
    tc_index_lookup(&looked, tc.get(), 3);
    EXPECT_EQ(looked.frame_count, 0);
    GopIndexPtr index = build(path);
    ASSERT_TRUE(index);
    expect_same_frames(*index, *reference);
  }
}

// Drop-frame time codes at 29.97 serve once the stream ends with a sequence end code (its
// last GOP, a single I picture, then keeps its frame); so does a stream of a single GOP,
// which reaches the end of the data in its first read. Every lookup agrees with the GOP
// index.
TEST_F(FrameIndex, TimeCodesAgreeWithTheGopIndex) {
  for (const char* name : {"video_ntsc_df.m2v", "video_closed.m2v", "video_matrix.m2v"}) {
    Bytes b = fixture_bytes(name);
    b.insert(b.end(), {0, 0, 1, 0xB7});
    const std::string path = write_stream(b);
    GopIndexPtr index = build(path);
    ASSERT_TRUE(index);
    auto in = open_index_input(path);
    TcIndexPtr tc(tc_index_new(in->d(), &in->seq, &in->progressive, in->first_tff));
    const int64_t total = tc_index_total_frames(tc.get());
    ASSERT_EQ(total, index->total_frames) << name;
    for (int64_t n = -2; n <= total + 1; ++n) {
      GopEntry a{}, b2{};
      tc_index_lookup(&a, tc.get(), n);
      gop_index_lookup(&b2, index.get(), n);
      EXPECT_EQ(a.first_frame, b2.first_frame) << name << " frame " << n;
      EXPECT_EQ(a.frame_count, b2.frame_count) << name << " frame " << n;
    }
  }
}

// ---- the one-pass index on edited streams ----

TEST_F(FrameIndex, AStreamWithoutAnEndCodeKeepsEveryFrame) {
  const Bytes b = fixture_bytes("video_closed.m2v");
  ASSERT_TRUE(start_codes(b, 0xB7).empty());
  Bytes ended = b;
  ended.insert(ended.end(), {0, 0, 1, 0xB7});
  GopIndexPtr open_end = build(write_stream(b));
  GopIndexPtr closed_end = build(write_stream(ended));
  ASSERT_TRUE(open_end && closed_end);
  EXPECT_EQ(closed_end->total_frames, open_end->total_frames);
  EXPECT_EQ(closed_end->entries[closed_end->entry_count - 1].frame_count,
            open_end->entries[open_end->entry_count - 1].frame_count);
}

// Sequence headers that change give a new record at each change, also back to an earlier
// one; each entry names the record in force, and the records survive the index file.
TEST_F(FrameIndex, ChangingSequenceHeadersGiveRecords) {
  const Bytes a = fixture_bytes("video_matrix.m2v");
  const Bytes b = fixture_bytes("video_closed.m2v");
  Bytes joined = a;
  joined.insert(joined.end(), b.begin(), b.end());
  joined.insert(joined.end(), a.begin(), a.end());
  joined.insert(joined.end(), {0, 0, 1, 0xB7});
  const std::string path = write_stream(joined);
  GopIndexPtr index = build(path);
  ASSERT_TRUE(index);
  ASSERT_EQ(index->record_count, 3);
  GopIndexPtr ia = build(ts::fixture("video_matrix.m2v"));
  ASSERT_TRUE(ia);
  const int32_t a_entries = ia->entry_count;
  EXPECT_EQ(index->records[0].load_intra_quantiser_matrix, 1);
  EXPECT_EQ(index->records[1].load_intra_quantiser_matrix, 0);
  EXPECT_EQ(std::memcmp(&index->records[0], &index->records[2], sizeof(SequenceHeaderInfo)), 0);
  EXPECT_EQ(std::memcmp(&index->records[0], &ia->records[0], sizeof(SequenceHeaderInfo)), 0);
  for (int32_t k = 0; k < index->entry_count; ++k) {
    const int32_t expected =
        k < a_entries ? 0 : (k >= index->entry_count - a_entries ? 2 : 1);
    EXPECT_EQ(index->entries[k].sequence, &index->records[expected]) << k;
  }
  const std::string name = ts::temp_dir() + "/clip.gop";
  ASSERT_EQ(gop_index_save(index.get(), name.c_str()), 1);
  GopIndexPtr loaded(gop_index_load(name.c_str()));
  ASSERT_TRUE(loaded);
  expect_same_frames(*loaded, *index);
  for (int32_t r = 0; r < 3; ++r)
    EXPECT_EQ(std::memcmp(&loaded->records[r], &index->records[r], sizeof(SequenceHeaderInfo)), 0)
        << r;
  for (int32_t k = 0; k < index->entry_count; ++k) {
    EXPECT_EQ(loaded->entries[k].offset, index->entries[k].offset);
    EXPECT_EQ(loaded->entries[k].sequence - loaded->records,
              index->entries[k].sequence - index->records);
  }
}

// Pictures before the first sequence header have no header in force: they are passed over
// like pictures before the first I picture, and the rest indexes as on its own.
TEST_F(FrameIndex, PicturesBeforeTheFirstSequenceHeaderArePassedOver) {
  const Bytes b = fixture_bytes("video_closed.m2v");
  const auto gops = start_codes(b, 0xB8);
  const auto seqs = start_codes(b, 0xB3);
  ASSERT_GE(gops.size(), 2u);
  ASSERT_GE(seqs.size(), 2u);
  Bytes prefixed(b.begin() + gops[0], b.begin() + seqs[1]);  // one GOP without its header
  const size_t shift = prefixed.size();
  prefixed.insert(prefixed.end(), b.begin(), b.end());
  GopIndexPtr plain = build(ts::fixture("video_closed.m2v"));
  GopIndexPtr index = build(write_stream(prefixed));
  ASSERT_TRUE(plain && index);
  expect_same_frames(*index, *plain);
  for (int32_t k = 0; k < index->entry_count; ++k)
    EXPECT_EQ(index->entries[k].offset, plain->entries[k].offset + static_cast<int64_t>(shift));
}

// The picture coding extensions of a stream, with the coding type of their picture.
struct CodingExtension {
  size_t at;  // its start code
  int type;
};
std::vector<CodingExtension> coding_extensions(const Bytes& b) {
  std::vector<CodingExtension> out;
  int type = 0;
  for (size_t i = 0; i + 8 < b.size(); ++i) {
    if (b[i] != 0 || b[i + 1] != 0 || b[i + 2] != 1) continue;
    if (b[i + 3] == 0x00) type = (b[i + 5] >> 3) & 7;
    if (b[i + 3] == 0xB5 && (b[i + 4] >> 4) == 8) out.push_back({i, type});
  }
  return out;
}
void set_structure(Bytes& b, size_t ext, int structure) {
  b[ext + 6] = static_cast<uint8_t>((b[ext + 6] & ~3) | structure);
}
void set_fields(Bytes& b, size_t ext, int top_field_first, int repeat_first_field) {
  b[ext + 7] = static_cast<uint8_t>((b[ext + 7] & 0x7D) | (top_field_first << 7) |
                                    (repeat_first_field << 1));
}

// A repeated first field adds a frame only when that field has the parity of the file's
// first picture.
TEST_F(FrameIndex, RepeatedFieldsOfTheFirstParityCountTwo) {
  Bytes b = fixture_bytes("video_closed.m2v");
  const auto exts = coding_extensions(b);
  ASSERT_FALSE(exts.empty());
  const int first_tff = b[exts[0].at + 7] >> 7;
  int repeated = 0;
  for (const CodingExtension& e : exts) {
    if (e.type == 3) {
      set_fields(b, e.at, first_tff, 1);
      ++repeated;
    } else if (e.type == 2) {
      set_fields(b, e.at, 1 - first_tff, 1);
    }
  }
  ASSERT_GT(repeated, 0);
  GopIndexPtr plain = build(ts::fixture("video_closed.m2v"));
  GopIndexPtr index = build(write_stream(b));
  ASSERT_TRUE(plain && index);
  ASSERT_EQ(index->entry_count, plain->entry_count);
  EXPECT_EQ(index->total_frames, plain->total_frames + repeated);
  int64_t before = 0;
  for (int32_t k = 0; k < index->entry_count; ++k) {
    EXPECT_EQ(index->entries[k].first_frame, plain->entries[k].first_frame + before) << k;
    for (const CodingExtension& e : exts)
      if (e.type == 3 && e.at > static_cast<size_t>(plain->entries[k].offset) &&
          (k + 1 == plain->entry_count || e.at < static_cast<size_t>(plain->entries[k + 1].offset)))
        ++before;
  }
}

// Two field pictures make one frame; a field without its partner makes the stream
// unindexable, and its GOP unusable for the time codes.
TEST_F(FrameIndex, FieldPairsCountOnceAndALoneFieldIsAFrame) {
  const Bytes original = fixture_bytes("video_closed.m2v");
  const auto exts = coding_extensions(original);
  ASSERT_GE(exts.size(), 20u);
  ASSERT_EQ(exts[0].type, 1);
  GopIndexPtr plain = build(ts::fixture("video_closed.m2v"));
  ASSERT_TRUE(plain);

  Bytes paired = original;
  set_structure(paired, exts[0].at, 1);
  set_structure(paired, exts[1].at, 2);
  GopIndexPtr index = build(write_stream(paired));
  ASSERT_TRUE(index);
  EXPECT_EQ(index->total_frames, plain->total_frames - 1);
  EXPECT_EQ(index->entries[0].frame_count, plain->entries[0].frame_count - 1);
  for (int32_t k = 1; k < index->entry_count; ++k)
    EXPECT_EQ(index->entries[k].first_frame, plain->entries[k].first_frame - 1) << k;

  // A field followed by a frame picture (a recording cut between two fields) is a frame of
  // its own, in both indexes: the counts stay those of the stream.
  Bytes lone = original;
  set_structure(lone, exts[15].at, 1);
  const std::string path = write_stream(lone);
  auto in = open_index_input(path);
  GopIndexPtr with_lone(gop_index_build(in->d(), &in->progressive, in->first_tff));
  ASSERT_TRUE(with_lone);
  EXPECT_EQ(with_lone->total_frames, plain->total_frames);
  TcIndexPtr tc(tc_index_new(in->d(), &in->seq, &in->progressive, in->first_tff));
  GopEntry e{};
  reader_seek(in->d(), plain->entries[1].offset, 0);
  EXPECT_EQ(read_gop_frames(tc.get(), &e), plain->entries[1].frame_count);
}

// An open GOP whose header says broken_link: its leading B pictures cannot be decoded and
// get no number, so the previous entry ends at the GOP's I picture and later frames move up.
TEST_F(FrameIndex, BrokenLinkLeadingPicturesAreNotCounted) {
  Bytes b = fixture_bytes("video_open.m2v");
  GopIndexPtr plain = build(ts::fixture("video_open.m2v"));
  ASSERT_TRUE(plain);
  const auto gops = start_codes(b, 0xB8);
  ASSERT_GE(gops.size(), 4u);
  ASSERT_EQ(b[gops[2] + 7] & 0x60, 0);  // open, not broken
  b[gops[2] + 7] |= 0x20;
  GopIndexPtr index = build(write_stream(b));
  ASSERT_TRUE(index);
  ASSERT_EQ(index->entry_count, plain->entry_count);
  // The two leading B pictures of the third GOP.
  EXPECT_EQ(index->total_frames, plain->total_frames - 2);
  EXPECT_EQ(index->entries[1].frame_count, plain->entries[1].frame_count - 2);
  for (int32_t k = 0; k < index->entry_count; ++k) {
    EXPECT_EQ(index->entries[k].first_frame, plain->entries[k].first_frame - (k >= 2 ? 2 : 0)) << k;
    EXPECT_EQ(index->entries[k].offset, plain->entries[k].offset) << k;
  }
}

TEST_F(FrameIndex, LookupCoversEveryFrameOnceAndNothingElse) {
  GopIndexPtr index = build(ts::fixture("video_open.m2v"));
  ASSERT_TRUE(index);
  int32_t k = 0;
  for (int64_t n = 0; n < index->total_frames; ++n) {
    while (k + 1 < index->entry_count && index->entries[k + 1].first_frame <= n) ++k;
    GopEntry e{};
    EXPECT_EQ(gop_index_lookup(&e, index.get(), n), &e);
    EXPECT_EQ(e.offset, index->entries[k].offset) << n;
    EXPECT_EQ(e.first_frame, index->entries[k].first_frame) << n;
    EXPECT_EQ(e.sequence, index->entries[k].sequence) << n;
  }
  for (int64_t n : {int64_t{-1}, index->total_frames, index->total_frames + 1, INT64_MIN,
                    INT64_MAX}) {
    GopEntry e{5, 5, 5, index->records};
    gop_index_lookup(&e, index.get(), n);
    EXPECT_EQ(e.frame_count, 0) << n;
    EXPECT_EQ(e.offset, 0) << n;
    EXPECT_EQ(e.sequence, nullptr) << n;
  }
}

TEST_F(FrameIndex, StreamsWithoutAnIndexableIPictureFail) {
  std::mt19937 rng(7);
  Bytes noise(300000);
  for (auto& x : noise) x = static_cast<uint8_t>(rng());
  // A sequence header, then only P pictures: the I picture of every GOP removed.
  Bytes b = fixture_bytes("video_closed.m2v");
  for (size_t at : start_codes(b, 0x00))
    if (((b[at + 5] >> 3) & 7) == 1) b[at + 5] = static_cast<uint8_t>((b[at + 5] & ~0x38) | (2 << 3));
  for (const Bytes& stream : {noise, b}) {
    const std::string path = write_stream(stream);
    auto in = open_index_input(path);
    ASSERT_TRUE(in->open);
    EXPECT_EQ(gop_index_build(in->d(), &in->progressive, in->first_tff), nullptr);
  }
}

// An MPEG-1 system stream raises the cancel request in the program-stream reader: the
// pass stops.
TEST_F(FrameIndex, ACancelRequestFromTheSourceStopsThePass) {
  auto in = open_index_input(ts::fixture("mpeg1_system.mpg"));
  ASSERT_TRUE(in->open);
  EXPECT_EQ(gop_index_build(in->d(), &in->progressive, in->first_tff), nullptr);
}

// Damaged and cut-off streams never crash either index; what they give is checked for the
// invariants the lookups rely on.
TEST_F(FrameIndex, DamagedStreamsKeepTheInvariants) {
  const Bytes original = fixture_bytes("video_open.m2v");
  std::mt19937 rng(11);
  std::vector<Bytes> streams;
  streams.push_back(fixture_bytes("ps_truncated.mpg"));
  for (int round = 0; round < 6; ++round) {
    Bytes b = original;
    for (int k = 0; k < 40; ++k) b[rng() % b.size()] = static_cast<uint8_t>(rng());
    if (round % 2) b.resize(b.size() / (2 + round));
    streams.push_back(b);
  }
  for (size_t s = 0; s < streams.size(); ++s) {
    const std::string path = write_stream(streams[s], s == 0 ? "cut.mpg" : "clip.m2v");
    auto in = open_index_input(path);
    ASSERT_TRUE(in->open);
    GopIndexPtr index(gop_index_build(in->d(), &in->progressive, in->first_tff));
    if (index) {
      EXPECT_EQ(index->entries[0].first_frame, 0);
      for (int32_t k = 0; k + 1 < index->entry_count; ++k) {
        EXPECT_LT(index->entries[k].first_frame, index->entries[k + 1].first_frame);
        EXPECT_LT(index->entries[k].offset, index->entries[k + 1].offset);
      }
      const std::string name = ts::temp_dir() + "/x.gop";
      ASSERT_EQ(gop_index_save(index.get(), name.c_str()), 1);
      GopIndexPtr loaded(gop_index_load(name.c_str()));
      ASSERT_TRUE(loaded) << s;
      expect_same_frames(*loaded, *index);
    }
    TcIndexPtr tc(tc_index_new(in->d(), &in->seq, &in->progressive, in->first_tff));
    const int64_t total = tc_index_total_frames(tc.get());
    for (int64_t n : {int64_t{0}, int64_t{13}, total / 2, total - 1}) {
      GopEntry e{};
      tc_index_lookup(&e, tc.get(), n);
      if (e.frame_count > 0) {
        EXPECT_LE(e.first_frame, n);
      }
    }
  }
}

TEST_F(FrameIndex, LastGopSearchOfASmallFile) {
  const Bytes b = fixture_bytes("video_matrix.m2v");
  ASSERT_LT(b.size(), 131072u);
  const auto gops = start_codes(b, 0xB8);
  ASSERT_FALSE(gops.empty());
  auto in = open_index_input(ts::fixture("video_matrix.m2v"));
  EXPECT_EQ(seek_last_gop(in->d()), 0);
  if (gops.back() > 0) {
    EXPECT_EQ(reader_tell(in->d()), static_cast<int64_t>(gops.back()));
  }
  auto big = open_index_input(ts::fixture("video_closed.m2v"));
  const Bytes c = fixture_bytes("video_closed.m2v");
  EXPECT_EQ(seek_last_gop(big->d()), 1);
  EXPECT_EQ(reader_tell(big->d()), static_cast<int64_t>(start_codes(c, 0xB8).back()));
  EXPECT_EQ(show_bits(big->d(), 32), kGopStartCode);
}

// ---- progress and cancellation ----

TEST_F(FrameIndex, ProgressIsShownPumpedAndHidden) {
  const Bytes b = fixture_bytes("video_closed.m2v");
  IndexHooks hooks;
  GopIndexPtr index = build(ts::fixture("video_closed.m2v"));
  ASSERT_TRUE(index);
  EXPECT_EQ(hooks.shown, 1);
  EXPECT_EQ(hooks.hidden, 1);
  EXPECT_EQ(hooks.pumps, count_start_codes(b));
  ASSERT_FALSE(hooks.percents.empty());
  EXPECT_EQ(hooks.percents.front(), 0);
  EXPECT_GE(hooks.percents.back(), 95);
  for (size_t i = 0; i < hooks.percents.size(); ++i) {
    EXPECT_LE(hooks.percents[i], 100);
    if (i) {
      EXPECT_LT(hooks.percents[i - 1], hooks.percents[i]);
    }
  }
}

TEST_F(FrameIndex, CancelStopsThePassAndWritesNoIndexFile) {
  const std::string path = write_stream(fixture_bytes("ps_closed.mpg"), "clip.mpg");
  for (int at : {1, 30, 60}) {
    CancelFlag = 0;
    IndexHooks hooks(at);
    auto in = open_index_input(path);
    EXPECT_EQ(gop_index_open(in->d(), path.c_str(), &in->progressive, in->first_tff, 0), nullptr)
        << at;
    EXPECT_EQ(hooks.pumps, at);
    EXPECT_EQ(hooks.shown, 1);
    EXPECT_EQ(hooks.hidden, 0);  // the caller hides the progress after a failed open
    EXPECT_TRUE(ts::read_file(path.substr(0, path.size() - 4) + ".gop").empty());
  }
  CancelFlag = 1;
  IndexHooks hooks;
  auto in = open_index_input(path);
  EXPECT_EQ(gop_index_build(in->d(), &in->progressive, in->first_tff), nullptr);
  EXPECT_EQ(hooks.pumps, 0);
}

// ---- the index file ----

TEST(IndexFileName, CutAtTheExtension) {
  struct Case {
    const char* input;
    int32_t size;
    int32_t ok;
    const char* name;
  };
  const Case cases[] = {
      {"/a/clip.mpg", 260, 1, "/a/clip.gop"},  {"/a/clip.MPG", 260, 1, "/a/clip.gop"},
      {"/a.b/clip", 260, 1, "/a.b/clip.gop"},  {"clip.x.vob", 260, 1, "clip.x.gop"},
      {"/a/clip.mpg", 12, 1, "/a/clip.gop"},   {"/a/clip.mpg", 11, 0, ""},
      {"/a/c", 9, 1, "/a/c.gop"},              {"/a/c", 8, 0, ""},
      {"/a/clip.gop", 260, 0, ""},
  };
  for (const Case& c : cases) {
    char name[300];
    std::memset(name, 'x', sizeof name);
    EXPECT_EQ(gop_index_file_name(c.input, name, c.size), c.ok) << c.input << " " << c.size;
    if (c.ok) {
      EXPECT_STREQ(name, c.name);
    }
    EXPECT_EQ(name[c.size], 'x') << c.input;  // nothing past the buffer
  }
  const std::string long_path(300, 'a');
  char name[260];
  EXPECT_EQ(gop_index_file_name((long_path + ".mpg").c_str(), name, 260), 0);
}

class IndexFile : public FrameIndex {
 protected:
  // The index as the decoder takes it, with the upcalls recorded.
  GopIndexPtr open(const std::string& path, int* builds, int32_t flags = 0) {
    IndexHooks hooks;
    auto in = open_index_input(path);
    EXPECT_TRUE(in->open);
    GopIndexPtr index(gop_index_open(in->d(), path.c_str(), &in->progressive, in->first_tff, flags));
    if (builds) *builds = hooks.shown;
    if (index) {
      EXPECT_EQ(index->input_size, in->d()->input_size);
    }
    return index;
  }
};

// An MPEG-1 stream (no matrices, no extensions) gives the smallest records: the file is
// 56 + 28 E + 56 R bytes, laid out field by field.
TEST_F(IndexFile, WrittenOnceThenReused) {
  const std::string path = write_stream(fixture_bytes("video.m1v"), "clip.m1v");
  const std::string name = path.substr(0, path.size() - 4) + ".gop";
  const std::string md5 = ts::md5_file(path);
  int builds = 0;
  GopIndexPtr first = open(path, &builds);
  ASSERT_TRUE(first);
  EXPECT_EQ(builds, 1);
  const Bytes file = ts::read_file(name);
  const int64_t e = first->entry_count, r = first->record_count;
  ASSERT_EQ(static_cast<int64_t>(file.size()), 56 + 28 * e + 56 * r);
  Bytes magic(32, 0);
  std::memcpy(magic.data(), "GOP_LIST", 8);
  std::memcpy(magic.data() + 16, "00000003", 8);
  EXPECT_EQ(Bytes(file.begin(), file.begin() + 32), magic);
  EXPECT_EQ(get_le(file, 32, 8), ts::read_file(path).size());
  EXPECT_EQ(static_cast<int64_t>(get_le(file, 40, 8)), first->total_frames);
  EXPECT_EQ(get_le(file, 48, 4), static_cast<uint64_t>(e));
  EXPECT_EQ(get_le(file, 52, 4), static_cast<uint64_t>(r));
  for (int64_t k = 0; k < e; ++k) {
    EXPECT_EQ(static_cast<int64_t>(get_le(file, 56 + 28 * k, 8)), first->entries[k].offset);
    EXPECT_EQ(static_cast<int64_t>(get_le(file, 64 + 28 * k, 8)), first->entries[k].first_frame);
    EXPECT_EQ(static_cast<int64_t>(get_le(file, 72 + 28 * k, 8)), first->entries[k].frame_count);
    EXPECT_EQ(get_le(file, 80 + 28 * k, 4), 0u);
  }
  const size_t rec = 56 + 28 * e;
  EXPECT_EQ(get_le(file, rec, 4), 352u);
  EXPECT_EQ(get_le(file, rec + 4, 4), 288u);
  EXPECT_EQ(get_le(file, rec + 20, 4), 3u);  // frame_rate_code 25/1

  GopIndexPtr second = open(path, &builds);
  ASSERT_TRUE(second);
  EXPECT_EQ(builds, 0);
  expect_same_frames(*second, *first);
  EXPECT_EQ(std::memcmp(&second->records[0], &first->records[0], sizeof(SequenceHeaderInfo)), 0);
  EXPECT_EQ(ts::read_file(name), file);
  EXPECT_EQ(ts::md5_file(path), md5);  // the input is only read
}

TEST_F(IndexFile, RebuiltWhenTheInputSizeDiffers) {
  const std::string path = write_stream(fixture_bytes("ps_closed.mpg"), "clip.mpg");
  const std::string name = path.substr(0, path.size() - 4) + ".gop";
  int builds = 0;
  ASSERT_TRUE(open(path, &builds));
  const Bytes good = ts::read_file(name);
  for (int64_t delta : {int64_t{1}, int64_t{-1}}) {
    Bytes other = good;
    put_le(other, 32, get_le(good, 32, 8) + delta, 8);
    ts::write_file(name, other);
    GopIndexPtr index = open(path, &builds);
    ASSERT_TRUE(index);
    EXPECT_EQ(builds, 1) << delta;
    EXPECT_EQ(ts::read_file(name), good);
  }
}

// Every kind of damage makes the file unreadable; the next open builds and rewrites it.
TEST_F(IndexFile, DamagedFilesAreRefusedAndRebuilt) {
  const std::string path = write_stream(fixture_bytes("video_closed.m2v"));
  const std::string name = path.substr(0, path.size() - 4) + ".gop";
  int builds = 0;
  GopIndexPtr built = open(path, &builds);
  ASSERT_TRUE(built);
  const Bytes good = ts::read_file(name);
  const size_t e = static_cast<size_t>(built->entry_count);
  ASSERT_GE(e, 3u);
  const size_t rec = 56 + 28 * e;
  ASSERT_EQ(get_le(good, rec + 36, 4), 0u);  // no intra matrix
  ASSERT_EQ(get_le(good, rec + 40, 4), 0u);  // no non-intra matrix
  ASSERT_EQ(get_le(good, rec + 44, 4), 1u);  // sequence extension
  auto entry = [](size_t k, size_t field) { return 56 + 28 * k + field; };

  struct Damage {
    const char* what;
    std::function<void(Bytes&)> apply;
  };
  const std::vector<Damage> damages = {
      {"empty", [](Bytes& b) { b.clear(); }},
      {"short magic", [](Bytes& b) { b.resize(31); }},
      {"cut in the header", [](Bytes& b) { b.resize(50); }},
      {"cut in the entries", [&](Bytes& b) { b.resize(entry(e - 1, 27)); }},
      {"cut in the record", [](Bytes& b) { b.resize(b.size() - 1); }},
      {"other version", [](Bytes& b) { b[23] = '4'; }},
      {"magic padding", [](Bytes& b) { b[8] = ' '; }},
      {"no entries", [](Bytes& b) { put_le(b, 48, 0, 4); }},
      {"negative entries", [](Bytes& b) { put_le(b, 48, 0xFFFFFFFF, 4); }},
      {"huge entry count", [](Bytes& b) { put_le(b, 48, 0x7FFFFFFF, 4); }},
      {"one entry more", [&](Bytes& b) { put_le(b, 48, e + 1, 4); }},
      {"no records", [](Bytes& b) { put_le(b, 52, 0, 4); }},
      {"huge record count", [](Bytes& b) { put_le(b, 52, 0x7FFFFFFF, 4); }},
      {"record index beyond", [&](Bytes& b) { put_le(b, entry(1, 24), 1, 4); }},
      {"negative record index", [&](Bytes& b) { put_le(b, entry(1, 24), 0xFFFFFFFF, 4); }},
      {"width 0", [&](Bytes& b) { put_le(b, rec, 0, 4); }},
      {"height 0", [&](Bytes& b) { put_le(b, rec + 4, 0, 4); }},
      {"huge width", [&](Bytes& b) { put_le(b, rec, 0x40000000, 4); }},
      {"coded width", [&](Bytes& b) { put_le(b, rec + 8, 16, 4); }},
      {"coded height", [&](Bytes& b) { put_le(b, rec + 12, 0x7FFFFFF0, 4); }},
      {"matrix flag 2", [&](Bytes& b) { put_le(b, rec + 36, 2, 4); }},
      {"chroma format 0", [&](Bytes& b) { put_le(b, rec + 56, 0, 4); }},
      {"first frame not 0", [&](Bytes& b) { put_le(b, entry(0, 8), 1, 8); }},
      {"first frames not increasing",
       [&](Bytes& b) { put_le(b, entry(2, 8), get_le(b, entry(1, 8), 8), 8); }},
      {"count against the next entry",
       [&](Bytes& b) { put_le(b, entry(0, 16), get_le(b, entry(0, 16), 8) + 1, 8); }},
      {"total", [](Bytes& b) { put_le(b, 40, get_le(b, 40, 8) + 1, 8); }},
      {"negative offset", [&](Bytes& b) { put_le(b, entry(0, 0), ~uint64_t{0}, 8); }},
      {"offsets not increasing",
       [&](Bytes& b) { put_le(b, entry(2, 0), get_le(b, entry(1, 0), 8), 8); }},
      {"huge last count", [&](Bytes& b) { put_le(b, entry(e - 1, 16), INT64_MAX, 8); }},
      {"negative input size", [](Bytes& b) { put_le(b, 32, ~uint64_t{0}, 8); }},
  };
  for (const Damage& d : damages) {
    Bytes bad = good;
    d.apply(bad);
    ts::write_file(name, bad);
    GopIndexPtr loaded(gop_index_load(name.c_str()));
    EXPECT_FALSE(loaded) << d.what;
    GopIndexPtr index = open(path, &builds);
    ASSERT_TRUE(index) << d.what;
    EXPECT_EQ(builds, 1) << d.what;
    expect_same_frames(*index, *built);
    EXPECT_EQ(ts::read_file(name), good) << d.what;
  }

  // Bytes after the last record are no damage.
  Bytes longer = good;
  longer.insert(longer.end(), 100, 0xAB);
  ts::write_file(name, longer);
  GopIndexPtr loaded(gop_index_load(name.c_str()));
  ASSERT_TRUE(loaded);
  expect_same_frames(*loaded, *built);
}

TEST_F(IndexFile, InMemoryOnlyNeitherReadsNorWrites) {
  const std::string path = write_stream(fixture_bytes("video_closed.m2v"));
  const std::string name = path.substr(0, path.size() - 4) + ".gop";
  ts::write_file(name, {1, 2, 3});
  int builds = 0;
  GopIndexPtr index = open(path, &builds, kIndexInMemoryOnly);
  ASSERT_TRUE(index);
  EXPECT_EQ(builds, 1);
  EXPECT_EQ(ts::read_file(name), (Bytes{1, 2, 3}));
}

TEST_F(IndexFile, SaveFailuresAreReported) {
  GopIndexPtr index = build(ts::fixture("video_closed.m2v"));
  ASSERT_TRUE(index);
  EXPECT_EQ(gop_index_save(index.get(), (ts::temp_dir() + "/no/such/folder.gop").c_str()), 0);
  EXPECT_EQ(gop_index_save(index.get(), "/dev/full"), 0);
  EXPECT_EQ(gop_index_load((ts::temp_dir() + "/missing.gop").c_str()), nullptr);
}

}  // namespace

// ---- the search past slices ----

namespace {

// Positions and codes of the start codes that are not a slice's, by a walk over the bytes
// that resumes after each code's four bytes.
std::vector<std::pair<int64_t, uint32_t>> codes_beside_slices(const Bytes& b) {
  std::vector<std::pair<int64_t, uint32_t>> out;
  for (size_t i = 0; i + 3 < b.size();) {
    if (b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1) {
      if (!is_slice_code(b[i + 3])) out.emplace_back(static_cast<int64_t>(i), 0x100u | b[i + 3]);
      i += 4;
    } else {
      ++i;
    }
  }
  return out;
}

// The same walk through the decoder's reader: the search past slices, each code then consumed.
std::vector<std::pair<int64_t, uint32_t>> codes_through_reader(const std::string& path) {
  std::vector<std::pair<int64_t, uint32_t>> out;
  auto in = open_index_input(path);
  EXPECT_TRUE(in->open);
  if (!in->open) return out;
  while (next_start_code_after_slices(in->d())) {
    out.emplace_back(reader_tell(in->d()), show_bits(in->d(), 32));
    skip_bits(in->d(), 32);
  }
  return out;
}

}  // namespace

// Slices passed over inside the search, where the slices lie in the buffer and where a code
// crosses from one buffer fill to the next: slice codes, one straight after another, and the
// header codes between them at every offset about the end of the plain file's first buffer,
// and in a program stream whose packets (one buffer fill each) are cut at every offset of them.
TEST(SliceSearch, MeetsTheCodesBesideSlicesAsAWalkOverTheBytes) {
  std::mt19937 rng(3);
  for (int shift = -9; shift <= 9; ++shift) {
    SCOPED_TRACE("shift " + std::to_string(shift));
    Bytes es(static_cast<size_t>(kDecoderBufferSize) + 4000);
    for (auto& v : es) v = static_cast<uint8_t>(0x20 + rng() % 0xC0);
    // Runs of codes about the buffer's end: slices back to back, a picture code, a slice right
    // after a group code, zeros before a slice.
    const uint8_t codes[] = {0x01, 0x02, 0xAF, 0x00, 0x05, 0xB8, 0x01, 0xB3, 0x2C, 0x2D, 0xB7, 0x01};
    size_t at = static_cast<size_t>(kDecoderBufferSize - 24 + shift);
    for (uint8_t c : codes) {
      es[at] = 0;
      es[at + 1] = 0;
      es[at + 2] = 1;
      es[at + 3] = c;
      at += (c == 0xB8 || c == 0x2C) ? 4 : 4 + static_cast<size_t>(rng() % 3);
    }
    es[at] = es[at + 1] = es[at + 2] = 0;  // zero stuffing before the last slice
    es[at + 3] = 0;
    es[at + 4] = 1;
    es[at + 5] = 0x07;
    const auto want = codes_beside_slices(es);
    const std::string plain = ts::temp_dir() + "/slices.m2v";
    ts::write_file(plain, es);
    EXPECT_EQ(codes_through_reader(plain), want);

    // The same bytes in packets of 97 bytes from the shifted start: every code is cut by a
    // packet's end at some offset.
    ts::PsBuilder b;
    b.pack();
    for (size_t from = 0; from < es.size();) {
      const size_t n = std::min<size_t>(from == 0 ? 2000 + static_cast<size_t>(shift + 9) : 97, es.size() - from);
      b.pack();
      b.pes(0xE0, Bytes(es.begin() + static_cast<std::ptrdiff_t>(from), es.begin() + static_cast<std::ptrdiff_t>(from + n)),
            false);
      from += n;
    }
    b.end_code();
    const std::string packed = ts::temp_dir() + "/slices.mpg";
    ts::write_file(packed, b.bytes);
    const auto got = codes_through_reader(packed);
    ASSERT_EQ(got.size(), want.size());
    for (size_t k = 0; k < got.size(); ++k) EXPECT_EQ(got[k].second, want[k].second) << k;
  }
}

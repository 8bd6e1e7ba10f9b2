// Every frame that decodes is counted and reached the same way whatever the path: frame counts
// against ffprobe with and without a sequence end code, repeated fields in both field orders,
// field pictures, damaged headers and packets, lone fields, and index files that belong to
// another stream.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "decode/mpeg2_decoder.h"
#include "tests/support/test_support.h"

namespace ts = testing_support;

namespace {

using Bytes = std::vector<uint8_t>;

struct DecoderDeleter {
  void operator()(Mpeg2Decoder* d) const { decoder_close(d); }
};
using DecoderPtr = std::unique_ptr<Mpeg2Decoder, DecoderDeleter>;

DecoderPtr open_with(const std::string& path, int32_t index_flags) {
  DecoderOptions o{};
  init_decoder_options(&o);
  o.index_flags = index_flags;
  return DecoderPtr(decoder_open_with_options(path.c_str(), &o));
}

// The ways a decoder finds its frame index: the time codes when they hold, a full pass.
constexpr int32_t kAnyIndex = kIndexInMemoryOnly;
constexpr int32_t kFullPass = kIndexInMemoryOnly | kIndexNoTimeCodes;

int64_t ffprobe_frame_count(const std::string& path) {
  std::string out;
  if (ts::run("ffprobe -v error -select_streams v:0 -count_frames -show_entries stream=nb_read_frames -of csv=p=0 " +
                  ts::sh_quote(path),
              &out) != 0)
    return -1;
  return std::atoll(out.c_str());
}

std::vector<size_t> start_codes(const Bytes& b, uint8_t code) {
  std::vector<size_t> at;
  for (size_t i = 0; i + 4 < b.size(); ++i)
    if (b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1 && b[i + 3] == code) at.push_back(i);
  return at;
}

std::string write_temp(const Bytes& b, const std::string& name) {
  const std::string path = ts::temp_dir() + "/" + name;
  ts::write_file(path, b);
  return path;
}

bool ends_with_sequence_end(const Bytes& b) {
  return b.size() >= 4 && b[b.size() - 4] == 0 && b[b.size() - 3] == 0 && b[b.size() - 2] == 1 &&
         b[b.size() - 1] == 0xB7;
}

// The luma plane of a decoded frame at the coded picture's display size.
std::vector<uint8_t> luma_of(const FrameCacheEntry* e, int width, int height) {
  std::vector<uint8_t> y;
  const PictureBuffer* p = e->picture;
  for (int row = 0; row < height; ++row) y.insert(y.end(), p->y + row * p->width, p->y + row * p->width + width);
  return y;
}

// Every frame's luma, reached by stepping from frame 0 to the last.
std::vector<std::vector<uint8_t>> stepped_frames(Mpeg2Decoder* d) {
  std::vector<std::vector<uint8_t>> frames;
  for (int64_t n = 0; n < d->frame_count; ++n) {
    const FrameCacheEntry* e = decoder_get_frame(d, n);
    if (!e) {
      ADD_FAILURE() << "frame " << n << " of " << d->frame_count << " not reached by stepping";
      return frames;
    }
    frames.push_back(luma_of(e, d->sequence.horizontal_size, d->sequence.vertical_size));
  }
  return frames;
}

// Each frame asked for directly (at random, each request seeking unless it lies just after the
// one before) equals the stepped frame of that number.
void expect_direct_access_matches(Mpeg2Decoder* d, const std::vector<std::vector<uint8_t>>& stepped,
                                  size_t at_most = SIZE_MAX) {
  std::vector<int64_t> order(stepped.size());
  for (size_t k = 0; k < order.size(); ++k) order[k] = static_cast<int64_t>(k);
  std::shuffle(order.begin(), order.end(), std::mt19937(11));
  // The last frame always: the frames a stream end used to lose.
  if (at_most < order.size()) {
    order.resize(at_most);
    if (!stepped.empty()) order.push_back(static_cast<int64_t>(stepped.size()) - 1);
  }
  int wrong = 0;
  for (int64_t n : order) {
    const FrameCacheEntry* e = decoder_get_frame(d, n);
    if (!e) {
      ADD_FAILURE() << "frame " << n << " refused when asked directly";
      ++wrong;
    } else if (luma_of(e, d->sequence.horizontal_size, d->sequence.vertical_size) != stepped[size_t(n)]) {
      ADD_FAILURE() << "frame " << n << " differs between stepping and direct access";
      ++wrong;
    }
    if (wrong > 5) return;
  }
}

// ffmpeg's luma planes of a file, each decoded picture once.
std::vector<std::vector<uint8_t>> ffmpeg_luma(const std::string& path, int width, int height) {
  const std::string raw = ts::temp_dir() + "/ref.gray";
  EXPECT_EQ(ts::run("ffmpeg -nostdin -v quiet -y -idct simple -i " + ts::sh_quote(path) +
                    " -map 0:v:0 -fps_mode passthrough -f rawvideo -pix_fmt gray -color_range pc " +
                    "-vf scale=in_range=pc:out_range=pc " + ts::sh_quote(raw)),
            0);
  const Bytes all = ts::read_file(raw);
  const size_t size = static_cast<size_t>(width) * static_cast<size_t>(height);
  std::vector<std::vector<uint8_t>> frames;
  for (size_t at = 0; size && at + size <= all.size(); at += size) frames.emplace_back(all.begin() + at, all.begin() + at + size);
  return frames;
}

// The inverse DCTs of the two decoders differ by a level now and then and predicted pictures
// carry that on; a wrong picture differs everywhere.
bool close_to(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  if (a.size() != b.size() || a.empty()) return false;
  size_t differing = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    const int diff = std::abs(int(a[i]) - int(b[i]));
    if (diff > 12) return false;
    differing += diff != 0;
  }
  return double(differing) / double(a.size()) < 0.05;
}

class FrameCount : public ::testing::Test {
 protected:
  void SetUp() override { CancelFlag = 0; }
  void TearDown() override { CancelFlag = 0; }
};

// The frame count equals ffprobe's on every kind of stream, whether or not the stream ends
// with a sequence end code (ffmpeg writes none), through the time codes and the full pass; and
// the last frame is given, asked for directly and reached by stepping.
TEST_F(FrameCount, EveryDecodedFrameIsCounted) {
  for (const char* name : {"video_open.m2v", "video_closed.m2v", "video_open_first.m2v", "video_closed_lead.m2v",
                           "video_tff.m2v", "video_ntsc_df.m2v", "video_film.m2v", "video.m1v", "video_tools.m2v",
                           "video_long_gop.m2v", "video_gop6.m2v", "fields_tff.m2v", "fields_bff.m2v",
                           "ps_closed.mpg", "ps_open.mpg", "ps_bff.mpg", "ps_tff.mpg", "ps_timecode.mpg",
                           "ps_dvd.vob", "ts_188.ts", "ts_204.ts", "ts_video_e1.ts", "ts_pmt_before_pat.ts",
                           "ts_last_pes_short.ts"}) {
    const std::string fixture = ts::fixture(name);
    const std::string ext = fixture.substr(fixture.rfind('.'));
    std::vector<std::string> variants{fixture};
    if (ext == ".m2v" || ext == ".m1v") {
      // The same stream with a sequence end code added, or taken away.
      Bytes b = ts::read_file(fixture);
      if (ends_with_sequence_end(b))
        b.resize(b.size() - 4);
      else
        b.insert(b.end(), {0, 0, 1, 0xB7});
      variants.push_back(write_temp(b, std::string("other_end") + ext));
    }
    for (const std::string& path : variants) {
      SCOPED_TRACE(path);
      const int64_t want = ffprobe_frame_count(path);
      ASSERT_GT(want, 0);
      for (int32_t flags : {kAnyIndex, kFullPass}) {
        DecoderPtr d = open_with(path, flags);
        ASSERT_NE(d, nullptr) << "flags " << flags;
        EXPECT_EQ(d->frame_count, want) << "flags " << flags;
        const FrameCacheEntry* last = decoder_get_frame(d.get(), d->frame_count - 1);
        ASSERT_NE(last, nullptr) << "flags " << flags;
        EXPECT_EQ(last->frame.frame_number, d->frame_count - 1);
        EXPECT_EQ(decoder_get_frame(d.get(), d->frame_count), nullptr);
      }
      DecoderPtr d = open_with(path, kFullPass);
      ASSERT_NE(d, nullptr);
      EXPECT_EQ(static_cast<int64_t>(stepped_frames(d.get()).size()), d->frame_count);
    }
  }
}

// 3:2 pulldown: the flagged pictures alternate top_field_first, and those whose first field
// has the output field order (top first) give an extra frame. With the stream top field first
// and bottom field first (top_field_first flipped in every picture), every frame reached by
// stepping equals the frame asked for directly, the counts follow the one rule, and each frame
// is ffmpeg's picture (an extra frame the picture before it again).
TEST_F(FrameCount, RepeatedFieldsGiveTheSameFrameWhicheverWayReached) {
  for (const char* name : {"pulldown_tff.m2v", "pulldown_bff.m2v"}) {
    SCOPED_TRACE(name);
    const std::string path = ts::fixture(name);
    const Bytes b = ts::read_file(path);
    // The pictures in display order are ffmpeg's; the flags come from the coding extensions,
    // matched to the pictures in coded order through their temporal references.
    int64_t extras = 0;
    for (size_t e : start_codes(b, 0xB5)) {
      if ((b[e + 4] >> 4) != 8) continue;
      const bool tff = (b[e + 7] & 0x80) != 0, rff = (b[e + 7] & 0x02) != 0;
      extras += rff && tff;  // the output field order of an interlaced stream: top first
    }
    const int64_t pictures = ffprobe_frame_count(path);
    ASSERT_GT(extras, 3);
    for (int32_t flags : {kAnyIndex, kFullPass}) {
      DecoderPtr d = open_with(path, flags);
      ASSERT_NE(d, nullptr);
      ASSERT_EQ(d->field_order, 1);
      EXPECT_EQ(d->frame_count, pictures + extras) << "flags " << flags;
      const std::vector<std::vector<uint8_t>> stepped = stepped_frames(d.get());
      ASSERT_EQ(static_cast<int64_t>(stepped.size()), d->frame_count);
      expect_direct_access_matches(d.get(), stepped);
      DecoderPtr fresh = open_with(path, flags);
      expect_direct_access_matches(fresh.get(), stepped);

      // Against ffmpeg: our frames are its pictures, an extra frame repeating the one before.
      const auto ref = ffmpeg_luma(path, d->sequence.horizontal_size, d->sequence.vertical_size);
      ASSERT_EQ(static_cast<int64_t>(ref.size()), pictures);
      size_t k = 0;
      for (size_t n = 0; n < stepped.size() && k < ref.size(); ++n) {
        const FrameCacheEntry* e = decoder_get_frame(d.get(), static_cast<int64_t>(n));
        ASSERT_NE(e, nullptr);
        if (n > 0 && e->frame.picture_coding_type == 3 && e->frame.repeat_first_field == 0 &&
            stepped[n] == stepped[n - 1] && !close_to(stepped[n], ref[k]))
          continue;  // the extra frame of the picture before
        EXPECT_TRUE(close_to(stepped[n], ref[k])) << "frame " << n << " picture " << k;
        ++k;
      }
      EXPECT_EQ(k, ref.size());
    }
  }
}

// Field pictures in both field orders: each pair of fields is one frame, the frame ffmpeg
// shows, stepped or asked for directly; the descriptor tells which field comes first.
TEST_F(FrameCount, FieldPicturesInBothFieldOrders) {
  for (const char* name : {"fields_tff.m2v", "fields_bff.m2v"}) {
    SCOPED_TRACE(name);
    const std::string path = ts::fixture(name);
    DecoderPtr d = open_with(path, kFullPass);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->frame_count, 12);
    const std::vector<std::vector<uint8_t>> stepped = stepped_frames(d.get());
    expect_direct_access_matches(d.get(), stepped);
    const auto ref = ffmpeg_luma(path, d->sequence.horizontal_size, d->sequence.vertical_size);
    ASSERT_EQ(ref.size(), stepped.size());
    for (size_t n = 0; n < ref.size(); ++n) EXPECT_EQ(stepped[n], ref[n]) << "frame " << n;
    const bool top_first = std::string(name) == "fields_tff.m2v";
    const FrameCacheEntry* e = decoder_get_frame(d.get(), 3);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->frame.top_field_first, top_first ? 1 : 0);
  }
}

// A recording cut between two fields: the field alone is a frame of its own (its missing lines
// repeat the lines it has), the next frame starts with the next field, and every frame is
// counted and reached the same way stepping and directly.
TEST_F(FrameCount, LoneFieldIsAFrameOfItsOwn) {
  const std::string path = ts::fixture("fields_lone.m2v");
  for (int32_t flags : {kAnyIndex, kFullPass}) {
    DecoderPtr d = open_with(path, flags);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->frame_count, 12);
    const std::vector<std::vector<uint8_t>> stepped = stepped_frames(d.get());
    ASSERT_EQ(stepped.size(), 12u);
    expect_direct_access_matches(d.get(), stepped);
    // Frames 0-4 and 6-11 are those of the whole stream; frame 5 is its first field twice.
    DecoderPtr whole = open_with(ts::fixture("fields_bff.m2v"), flags);
    ASSERT_NE(whole, nullptr);
    const std::vector<std::vector<uint8_t>> full = stepped_frames(whole.get());
    for (size_t n = 0; n < 12; ++n) {
      if (n == 5) continue;
      EXPECT_EQ(stepped[n], full[n]) << "frame " << n;
    }
    const int w = d->sequence.horizontal_size;
    for (int row = 0; row + 1 < d->sequence.vertical_size; row += 2) {
      // Bottom field first: the bottom lines were decoded, the top lines copy them.
      ASSERT_TRUE(std::equal(stepped[5].begin() + row * w, stepped[5].begin() + (row + 1) * w,
                             full[5].begin() + (row + 1) * w))
          << "row " << row;
    }
  }
}

// One damaged header or packet anywhere: the open succeeds without raising the cancel
// request, the damaged picture or group is passed over, every frame counted is reached the same
// way stepping and directly, and the frames before and after the damage are ffmpeg's.
TEST_F(FrameCount, DamageIsPassedOver) {
  struct Case {
    const char* name;
    const char* fixture;
    // Patches the stream; false when the fixture lacks what is to be damaged.
    bool (*damage)(Bytes& b);
  };
  auto p_picture_f_code_0 = [](Bytes& b) {
    // The picture coding extension of the first P picture at or after 40 % of the stream:
    // f_code[0][0] := 0.
    for (size_t at : start_codes(b, 0x00)) {
      if (((b[at + 5] >> 3) & 7) != 2 || at < b.size() * 2 / 5) continue;
      for (size_t e = at + 4; e + 8 < b.size(); ++e)
        if (b[e] == 0 && b[e + 1] == 0 && b[e + 2] == 1 && b[e + 3] == 0xB5 && (b[e + 4] >> 4) == 8) {
          b[e + 4] &= 0xF0;
          return true;
        }
    }
    return false;
  };
  auto width_0_in_ninth_sequence_header = [](Bytes& b) {
    const std::vector<size_t> seqs = start_codes(b, 0xB3);
    if (seqs.size() != 17) return false;
    b[seqs[8] + 4] = 0;
    b[seqs[8] + 5] &= 0x0F;
    return true;
  };
  // The first video packet at or after 40 % of the file.
  auto video_packet_at_40 = [](const Bytes& b) -> size_t {
    for (size_t at : start_codes(b, 0xE0))
      if (at >= b.size() * 2 / 5) return at;
    return 0;
  };
  static size_t (*packet)(const Bytes&) = video_packet_at_40;
  // A forbidden picture_coding_type (0 or 7) in the first P picture at or after 40 % of the
  // stream whose header lies whole in one packet: a flipped bit makes such pictures.
  static auto forbidden_type = [](Bytes& b, uint8_t type) {
    for (size_t at : start_codes(b, 0x00)) {
      if (at < b.size() * 2 / 5 || at + 12 > b.size() || ((b[at + 5] >> 3) & 7) != 2) continue;
      bool whole = true;
      for (size_t i = at + 1; i <= at + 5; ++i) whole = whole && !(b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1);
      if (!whole) continue;
      b[at + 5] = static_cast<uint8_t>((b[at + 5] & ~0x38) | (type << 3));
      return true;
    }
    return false;
  };
  const Case cases[] = {
      {"picture_coding_type 0 in one P picture", "video_closed.m2v", [](Bytes& b) { return forbidden_type(b, 0); }},
      {"picture_coding_type 7 in one P picture, open GOPs", "video_open.m2v", [](Bytes& b) { return forbidden_type(b, 7); }},
      {"picture_coding_type 0 in one P picture of a program stream", "ps_closed.mpg",
       [](Bytes& b) { return forbidden_type(b, 0); }},
      {"f_code 0 in one P picture", "video_closed.m2v", p_picture_f_code_0},
      {"f_code 0 in one P picture, open GOPs", "video_open.m2v", p_picture_f_code_0},
      {"width 0 in one of 17 sequence headers", "video_gop6.m2v", width_0_in_ninth_sequence_header},
      {"PES flags byte 0x00", "ps_closed.mpg", [](Bytes& b) { return (b[packet(b) + 6] = 0x00, packet(b) > 0); }},
      {"PES flags byte 0x0F", "ps_closed.mpg", [](Bytes& b) { return (b[packet(b) + 6] = 0x0F, packet(b) > 0); }},
      {"PES flags byte 0x40", "ps_closed.mpg", [](Bytes& b) { return (b[packet(b) + 6] = 0x40, packet(b) > 0); }},
      {"PES flags byte 0xFF", "ps_closed.mpg", [](Bytes& b) { return (b[packet(b) + 6] = 0xFF, packet(b) > 0); }},
      {"PES start code 00 00 00 E0", "ps_closed.mpg", [](Bytes& b) { return (b[packet(b) + 2] = 0x00, packet(b) > 0); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes b = ts::read_file(ts::fixture(c.fixture));
    ASSERT_TRUE(c.damage(b));
    const std::string ext = std::string(c.fixture).substr(std::string(c.fixture).rfind('.'));
    const std::string path = write_temp(b, std::string("damaged") + ext);
    for (int32_t flags : {kAnyIndex, kFullPass}) {
      CancelFlag = 0;
      DecoderPtr d = open_with(path, flags);
      ASSERT_NE(d, nullptr) << "flags " << flags;
      EXPECT_EQ(CancelFlag, 0);
      const int64_t whole = ffprobe_frame_count(ts::fixture(c.fixture));
      EXPECT_LE(d->frame_count, whole);
      EXPECT_GE(d->frame_count, whole - 2);
      const std::vector<std::vector<uint8_t>> stepped = stepped_frames(d.get());
      ASSERT_EQ(static_cast<int64_t>(stepped.size()), d->frame_count);
      expect_direct_access_matches(d.get(), stepped, 30);
      const auto ffmpeg = ffmpeg_luma(path, d->sequence.horizontal_size, d->sequence.vertical_size);
      ASSERT_GE(ffmpeg.size(), 20u);
      for (size_t n = 0; n < 10; ++n) EXPECT_TRUE(close_to(stepped[n], ffmpeg[n])) << "frame " << n;
      for (size_t back = 1; back <= 10; ++back)
        EXPECT_TRUE(close_to(stepped[stepped.size() - back], ffmpeg[ffmpeg.size() - back])) << "frame -" << back;
    }
  }
}

// Bits flipped in the middle of program streams (each case its own seed), as a bad copy or a
// bad recording leaves them: whatever the damage makes of packets and headers, the frames of
// the groups after it are numbered as the pictures are, whether reached by stepping from
// frame 0 or asked for directly, which seeks to the start of their group and decodes on from
// there, as the Select I-Frame dialog reaches them. (The damaged groups themselves may differ
// between the two: their concealment copies from whatever reference each way has.)
TEST_F(FrameCount, FlippedBitsKeepTheNumbering) {
  for (const char* name : {"ps_closed.mpg", "ps_open.mpg", "ps_dvd.vob"}) {
    for (uint32_t seed : {1u, 2u, 3u, 4u}) {
      SCOPED_TRACE(std::string(name) + " seed " + std::to_string(seed));
      Bytes b = ts::read_file(ts::fixture(name));
      std::mt19937 rng(seed);
      const size_t from = b.size() * 2 / 5, span = b.size() / 5;
      for (int k = 0; k < 24; ++k) b[from + rng() % span] ^= static_cast<uint8_t>(1u << (rng() % 8));
      const std::string path = write_temp(b, std::string("flipped") + std::string(name).substr(std::string(name).rfind('.')));
      for (int32_t flags : {kAnyIndex, kFullPass}) {
        SCOPED_TRACE(flags);
        CancelFlag = 0;
        DecoderPtr d = open_with(path, flags);
        ASSERT_NE(d, nullptr);
        const std::vector<std::vector<uint8_t>> stepped = stepped_frames(d.get());
        ASSERT_EQ(static_cast<int64_t>(stepped.size()), d->frame_count);
        // The last fifth of the frames: groups that begin after the damaged bytes.
        std::vector<int64_t> after;
        for (int64_t n = d->frame_count * 4 / 5; n < d->frame_count; ++n) after.push_back(n);
        std::shuffle(after.begin(), after.end(), std::mt19937(seed));
        DecoderPtr direct = open_with(path, flags);
        ASSERT_NE(direct, nullptr);
        for (int64_t n : after) {
          const FrameCacheEntry* e = decoder_get_frame(direct.get(), n);
          ASSERT_NE(e, nullptr) << "frame " << n;
          ASSERT_TRUE(luma_of(e, d->sequence.horizontal_size, d->sequence.vertical_size) == stepped[size_t(n)])
              << "frame " << n;
        }
      }
    }
  }
}

// A picture that the end of the file cuts off is still a frame, showing what there was with
// the rest concealed, but it is marked damaged; so is nothing else. The same frame is marked
// whether reached by stepping or asked for directly. Streams: an elementary stream cut inside
// its last coded picture, a program stream that ends inside a video packet, a transport stream
// whose last PES packet is cut short; and the whole streams, where no frame is damaged.
TEST_F(FrameCount, PictureCutOffByTheEndIsShownAndMarkedDamaged) {
  Bytes es = ts::read_file(ts::fixture("video_closed.m2v"));
  const size_t last_picture = start_codes(es, 0x00).back();
  es.resize(last_picture + (es.size() - last_picture) / 2);
  struct Case {
    std::string path;
    bool cut_off;
  };
  const Case cases[] = {{write_temp(es, "cut_off.m2v"), true},
                        {ts::fixture("ps_truncated.mpg"), true},
                        {ts::fixture("ts_last_pes_short.ts"), true},
                        {ts::fixture("video_closed.m2v"), false},
                        {ts::fixture("ps_closed.mpg"), false},
                        {ts::fixture("ts_video_e1.ts"), false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    for (int32_t flags : {kAnyIndex, kFullPass}) {
      SCOPED_TRACE(flags);
      DecoderPtr d = open_with(c.path, flags);
      ASSERT_NE(d, nullptr);
      std::vector<int64_t> damaged;
      for (int64_t n = 0; n < d->frame_count; ++n) {
        const FrameCacheEntry* e = decoder_get_frame(d.get(), n);
        ASSERT_NE(e, nullptr) << "frame " << n;
        if (e->frame.damaged) damaged.push_back(n);
      }
      if (!c.cut_off) {
        EXPECT_TRUE(damaged.empty()) << "frame " << damaged.front();
        continue;
      }
      // The picture coded last: one of the last frames shown (B pictures coded before it are
      // shown after it only when it is a reference picture).
      ASSERT_EQ(damaged.size(), 1u);
      EXPECT_GE(damaged[0], d->frame_count - 3);
      DecoderPtr direct = open_with(c.path, flags);
      ASSERT_NE(direct, nullptr);
      const FrameCacheEntry* e = decoder_get_frame(direct.get(), damaged[0]);
      ASSERT_NE(e, nullptr);
      EXPECT_NE(e->frame.damaged, 0);
      if (damaged[0] > 0) {
        e = decoder_get_frame(direct.get(), damaged[0] - 1);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->frame.damaged, 0);
      }
    }
  }
}

// A stream whose first packets are in MPEG-1 packet syntax is still refused; so is a file that
// opens on headers but holds no frame (39 bytes: the headers and a picture header cut short
// before its coding extension), while a few bytes more give the one frame ffmpeg gives.
TEST_F(FrameCount, RefusesWhatHoldsNoMpeg2Frame) {
  EXPECT_EQ(open_with(ts::fixture("mpeg1_system.mpg"), kAnyIndex), nullptr);
  CancelFlag = 0;
  const Bytes b = ts::read_file(ts::fixture("video_closed.m2v"));
  for (size_t size : {39u, 60u, 200u}) {
    const std::string path = write_temp(Bytes(b.begin(), b.begin() + size), "short.m2v");
    const int64_t want = ffprobe_frame_count(path);
    for (int32_t flags : {kAnyIndex, kFullPass}) {
      DecoderPtr d = open_with(path, flags);
      if (want <= 0) {
        EXPECT_EQ(d, nullptr) << size << " bytes";
      } else {
        ASSERT_NE(d, nullptr) << size << " bytes";
        EXPECT_EQ(d->frame_count, want) << size << " bytes";
      }
    }
  }
}

// Counts a decoder's index builds.
class BuildCounter : public UiHooks {
 public:
  void ShowIndexProgress() override { ++builds; }
  int builds = 0;
};

// An index file is used only for the stream it was made for: another stream of the same size
// and name, or the same stream counted by the older rules (two frames fewer without a sequence
// end code), makes the index built again and the file rewritten; a good file is used as it is.
TEST_F(FrameCount, IndexFileOfAnotherStreamIsNotTrusted) {
  Bytes a = ts::read_file(ts::fixture("video_closed.m2v"));
  Bytes other = ts::read_file(ts::fixture("video_open.m2v"));
  // Equal sizes: zero bytes after the shorter stream's end.
  const size_t size = std::max(a.size(), other.size());
  a.resize(size, 0);
  other.resize(size, 0);
  const std::string dir_a = ts::temp_dir(), dir_b = ts::temp_dir();
  const std::string path_a = dir_a + "/clip.m2v", path_b = dir_b + "/clip.m2v";
  ts::write_file(path_a, a);
  ts::write_file(path_b, other);
  const int64_t count_a = ffprobe_frame_count(path_a), count_b = ffprobe_frame_count(path_b);

  BuildCounter hooks;
  set_ui_hooks(&hooks);
  const DecoderOptions o = [] {
    DecoderOptions v{};
    init_decoder_options(&v);
    v.index_flags = kIndexNoTimeCodes;
    return v;
  }();
  {
    DecoderPtr d(decoder_open_with_options(path_a.c_str(), &o));
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->frame_count, count_a);
  }
  EXPECT_EQ(hooks.builds, 1);
  const Bytes index_a = ts::read_file(dir_a + "/clip.gop");
  ASSERT_FALSE(index_a.empty());
  {
    // Opened again: the file is used.
    DecoderPtr d(decoder_open_with_options(path_a.c_str(), &o));
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->frame_count, count_a);
  }
  EXPECT_EQ(hooks.builds, 1);

  // The other stream under the same name, with the first stream's index file beside it.
  ts::write_file(dir_b + "/clip.gop", index_a);
  {
    DecoderPtr d(decoder_open_with_options(path_b.c_str(), &o));
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->frame_count, count_b);
    const std::vector<std::vector<uint8_t>> stepped = stepped_frames(d.get());
    const auto ref = ffmpeg_luma(path_b, d->sequence.horizontal_size, d->sequence.vertical_size);
    ASSERT_EQ(stepped.size(), ref.size());
    // Its own frames, asked for directly too (the open GOPs of this stream put its groups
    // elsewhere than those of the first).
    expect_direct_access_matches(d.get(), stepped, 20);
    for (size_t n : {size_t{0}, stepped.size() / 2, stepped.size() - 1})
      EXPECT_TRUE(close_to(stepped[n], ref[n])) << "frame " << n;
  }
  EXPECT_EQ(hooks.builds, 2);
  EXPECT_NE(ts::read_file(dir_b + "/clip.gop"), index_a);

  // The first stream's index as the older rules counted it: the last group two frames short.
  Bytes old = index_a;
  const auto put64 = [&old](size_t at, int64_t v) {
    for (int i = 0; i < 8; ++i) old[at + i] = static_cast<uint8_t>(uint64_t(v) >> (8 * i));
  };
  const auto get64 = [&old](size_t at) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | old[at + i];
    return static_cast<int64_t>(v);
  };
  const int64_t entries = old[48] | (old[49] << 8);
  const size_t last_count = 56 + 28 * static_cast<size_t>(entries - 1) + 16;
  put64(40, get64(40) - 2);
  put64(last_count, get64(last_count) - 2);
  ts::write_file(dir_a + "/clip.gop", old);
  {
    DecoderPtr d(decoder_open_with_options(path_a.c_str(), &o));
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->frame_count, count_a);
  }
  EXPECT_EQ(hooks.builds, 3);
  EXPECT_EQ(ts::read_file(dir_a + "/clip.gop"), index_a);
  set_ui_hooks(nullptr);
}

}  // namespace


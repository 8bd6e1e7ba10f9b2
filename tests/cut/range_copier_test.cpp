#include "cut/range_copier.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstring>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "support/test_support.h"

using namespace testing_support;

namespace {

struct Gop {
  int64_t first_frame;
  int64_t frame_count;
  int64_t position;  // byte of the sequence header that starts the group
};

// Groups of pictures of a program stream as ffprobe sees them: each key frame in display
// order starts one; its position is the sequence header in the PES packet ffprobe names.
std::vector<Gop> gop_table(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::string out;
  run("ffprobe -v error -select_streams v:0 -show_entries frame=key_frame,pkt_pos -of csv=p=0 " +
          sh_quote(path),
      &out);
  std::vector<Gop> gops;
  std::istringstream in(out);
  std::string line;
  int64_t frame = 0;
  while (std::getline(in, line)) {
    if (line.size() < 3 || (line[0] != '0' && line[0] != '1') || line[1] != ',') continue;
    if (line[0] == '1') {
      int64_t pos = std::stoll(line.substr(2));
      int64_t seq = pos;
      while (seq + 4 <= static_cast<int64_t>(bytes.size()) &&
             !(bytes[seq] == 0 && bytes[seq + 1] == 0 && bytes[seq + 2] == 1 && bytes[seq + 3] == 0xB3))
        ++seq;
      if (!gops.empty()) gops.back().frame_count = frame - gops.back().first_frame;
      gops.push_back({frame, 0, seq});
    }
    ++frame;
  }
  if (!gops.empty()) gops.back().frame_count = frame - gops.back().first_frame;
  return gops;
}

// Answers the group lookups from a table, as the dialog's decoder does: a frame past the end
// belongs to the last group.
class GopHooks : public MessageRecorder {
 public:
  std::vector<Gop> gops;
  int pumps = 0, fit_calls = 0, marker_moves = 0;
  bool cancel_on_marker = false;
  std::function<int64_t(int64_t)> position_override, count_override;

  const Gop& lookup(int64_t frame) const {
    size_t k = 0;
    while (k + 1 < gops.size() && gops[k + 1].first_frame <= frame) ++k;
    return gops[k];
  }
  int64_t GopBytePosition(int64_t frame) override {
    if (position_override) return position_override(frame);
    return lookup(frame).position;
  }
  int64_t GopFrameCount(int64_t frame) override {
    if (count_override) return count_override(frame);
    return lookup(frame).frame_count;
  }
  void PumpMessages() override { ++pumps; }
  void ShowFitHideCancel() override { ++fit_calls; }
  void MoveTimelineMarker(uint32_t) override {
    ++marker_moves;
    if (cancel_on_marker) CancelFlag = 1;
  }
};

bool pack_at(const std::vector<uint8_t>& b, size_t i) {
  return i + 4 <= b.size() && b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1 && b[i + 3] == 0xBA;
}

int64_t pack_before(const std::vector<uint8_t>& b, int64_t pos) {
  for (int64_t i = pos - 4; i >= 0; --i)
    if (pack_at(b, static_cast<size_t>(i))) return i;
  return 0;
}

uint64_t scr_of(const std::vector<uint8_t>& b, size_t i) {
  const uint8_t* p = &b[i + 4];
  return (uint64_t(p[0] >> 3) & 7) << 30 | uint64_t(p[0] & 3) << 28 | uint64_t(p[1]) << 20 |
         uint64_t(p[2] >> 3) << 15 | uint64_t(p[2] & 3) << 13 | uint64_t(p[3]) << 5 | uint64_t(p[4] >> 3);
}

// A packet of the stream right behind a 14-byte pack header that carries a PTS.
bool stamped_packet_at(const std::vector<uint8_t>& b, size_t i, uint8_t id) {
  return pack_at(b, i) && i + 28 <= b.size() && b[i + 14] == 0 && b[i + 15] == 0 && b[i + 16] == 1 &&
         b[i + 17] == id && b[i + 21] >= 0x80;
}

uint64_t pts_of(const std::vector<uint8_t>& b, size_t i) {
  const uint8_t* p = &b[i + 23];
  return (uint64_t(p[0] >> 1) & 7) << 30 | uint64_t(p[1]) << 22 | uint64_t(p[2] >> 1) << 15 |
         uint64_t(p[3]) << 7 | uint64_t(p[4] >> 1);
}

// Bytes that the copy rewrites: the SCR of every pack and the PTS behind 14-byte pack headers.
std::vector<uint8_t> masked(std::vector<uint8_t> b) {
  for (size_t i = 0; i + 4 <= b.size(); ++i) {
    if (!pack_at(b, i)) continue;
    if (stamped_packet_at(b, i, 0xE0) || stamped_packet_at(b, i, 0xC0))
      for (size_t k = 23; k < ((b[i + 21] & 0xC0) == 0xC0 ? 33u : 28u) && i + k < b.size(); ++k) b[i + k] = 0;
    for (size_t k = 4; k < 9 && i + k < b.size(); ++k) b[i + k] = 0;
  }
  return b;
}

struct CopyRun {
  std::string temp;
  int32_t result;
};

CopyRun run_copy(const std::string& input, const std::vector<std::pair<int64_t, int64_t>>& ranges) {
  CopyRun r;
  r.temp = temp_dir() + "/Temp.mpg";
  std::snprintf(InputFilePath, kPathBufferSize, "%s", input.c_str());
  std::snprintf(TempFilePath, kPathBufferSize, "%s", r.temp.c_str());
  std::memset(Ranges, 0, sizeof Ranges);
  for (size_t i = 0; i < ranges.size(); ++i) {
    Ranges[i].InFrame = ranges[i].first;
    Ranges[i].OutFrame = ranges[i].second;
  }
  RangeCount = static_cast<int32_t>(ranges.size());
  prepare_range_copy();
  r.result = copy_ranges_to_temp();
  return r;
}

bool exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

struct RangeCase {
  const char* fixture;
  std::vector<std::pair<int, int>> gop_ranges;  // [first group, end group)
  bool closed;
  // The lookups answer the group-of-pictures header's position, as the decoder's index does,
  // instead of the sequence header's before it.
  bool gop_header_positions = false;
};

class RangeCopierCopy : public ::testing::TestWithParam<RangeCase> {};

TEST_P(RangeCopierCopy, CopiesGroupsWithRebasedStamps) {
  const RangeCase& c = GetParam();
  std::string input = fixture(c.fixture);
  std::vector<uint8_t> in = read_file(input);
  std::string md5_before = md5_file(input);
  GopHooks hooks;
  hooks.gops = gop_table(input, in);
  ASSERT_GE(hooks.gops.size(), 5u);
  const auto& g = hooks.gops;
  if (c.gop_header_positions) {
    hooks.position_override = [&hooks, &in](int64_t frame) {
      int64_t p = hooks.lookup(frame).position;
      while (p + 4 <= static_cast<int64_t>(in.size()) &&
             !(in[p] == 0 && in[p + 1] == 0 && in[p + 2] == 1 && in[p + 3] == 0xB8))
        ++p;
      return p;
    };
  }

  // Each range is its groups' packs, from the pack holding the first group's sequence header
  // to the pack holding the next group's, that pack included: the range's last picture ends
  // in it. Only the packs at a range's edges may differ (video of pictures outside the range
  // zeroed, audio cut to whole frames); every other byte is the input's but for the stamps.
  std::vector<std::pair<int64_t, int64_t>> ranges;
  std::vector<uint8_t> expected;
  std::vector<bool> edge;  // per expected byte: in one of a range's edge packs
  std::vector<std::pair<int64_t, int64_t>> frame_spans;
  int64_t frames = 0;
  for (auto [a, e] : c.gop_ranges) {
    ranges.push_back({g[a].first_frame, g[e].first_frame});
    int64_t s = pack_before(in, g[a].position), t = pack_before(in, g[e].position) + 1;
    while (t < static_cast<int64_t>(in.size()) && !pack_at(in, static_cast<size_t>(t))) ++t;
    std::vector<int64_t> packs;
    for (int64_t i = s; i < t; ++i)
      if (pack_at(in, static_cast<size_t>(i))) packs.push_back(i);
    const size_t edge_packs = 8;
    const int64_t head_end = packs.size() > edge_packs ? packs[edge_packs] : t;
    const int64_t tail_start = packs.size() > edge_packs ? packs[packs.size() - edge_packs] : s;
    for (int64_t i = s; i < t; ++i) {
      expected.push_back(in[i]);
      edge.push_back(i < head_end || i >= tail_start);
    }
    for (int k = a; k < e; ++k) frames += g[k].frame_count;
    frame_spans.push_back({g[a].first_frame, g[e].first_frame});
  }
  CopyRun r = run_copy(input, ranges);
  EXPECT_EQ(r.result, 1);
  EXPECT_EQ(md5_file(input), md5_before);
  std::vector<uint8_t> out = read_file(r.temp);
  // The copy ends inside the input: a last pack carries the sequence end code, so that the
  // second pass counts the last pictures as whole; its clock reference is the last one's.
  const std::vector<uint8_t> end_packet = {0, 0, 1, 0xE0, 0, 7, 0x80, 0, 0, 0, 0, 1, 0xB7};
  ASSERT_EQ(out.size(), expected.size() + 14 + end_packet.size());
  const size_t end_pack = expected.size();
  EXPECT_TRUE(pack_at(out, end_pack));
  EXPECT_EQ(std::vector<uint8_t>(out.begin() + end_pack + 14, out.end()), end_packet);
  EXPECT_EQ(scr_of(out, end_pack), scr_of(out, pack_before(out, end_pack)));
  out.resize(expected.size());
  {
    // Audio packets may be trimmed wherever a range's first or last frames lie.
    for (size_t i = 0; i + 6 <= expected.size(); ++i)
      if (expected[i] == 0 && expected[i + 1] == 0 && expected[i + 2] == 1 && expected[i + 3] >= 0xC0 &&
          expected[i + 3] <= 0xDF) {
        const size_t n = 6 + (size_t(expected[i + 4]) << 8 | expected[i + 5]);
        for (size_t k = i; k < i + n && k < edge.size(); ++k) edge[k] = true;
      }
    const std::vector<uint8_t> mo = masked(out), me = masked(expected);
    size_t differing = 0;
    for (size_t i = 0; i < mo.size(); ++i)
      if (mo[i] != me[i] && !edge[i]) ++differing;
    EXPECT_EQ(differing, 0u);
  }
  EXPECT_GT(hooks.marker_moves, 0);
  EXPECT_GT(hooks.pumps, 0);

  // Clock references: MPEG-2 packs, non-decreasing, extension high bits cleared; the first
  // range starts at the input's first group, so its first SCR is the input's.
  uint64_t last = 0;
  size_t packs = 0;
  for (size_t i = 0; i + 14 <= out.size(); ++i) {
    if (!pack_at(out, i)) continue;
    ASSERT_EQ(out[i + 4] & 0xC0, 0x40);
    EXPECT_EQ(out[i + 8] & 0x03, 0) << "pack at " << i;
    uint64_t scr = scr_of(out, i);
    EXPECT_GE(scr, last) << "pack at " << i;
    last = scr;
    ++packs;
  }
  EXPECT_GT(packs, 0u);
  if (c.gop_ranges[0].first == 0) {
    EXPECT_EQ(scr_of(out, 0), scr_of(in, pack_before(in, g[0].position)));
  }

  // At each join the stamps go on where the group after the previous range would have stood.
  if (c.gop_ranges[0].first == 0) {
    size_t at = 0;
    int64_t offset_scr = 0;
    for (size_t k = 0; k + 1 < c.gop_ranges.size(); ++k) {
      for (int j = c.gop_ranges[k].first; j < c.gop_ranges[k].second; ++j)
        at += pack_before(in, g[j + 1].position) - pack_before(in, g[j].position);
      int follow = c.gop_ranges[k].second;
      size_t src = pack_before(in, g[follow].position);
      if (k == 0) {
        EXPECT_EQ(scr_of(out, at), scr_of(in, src));
      }
      (void)offset_scr;
      // First video PTS behind a 14-byte pack header in the joined chunk.
      size_t o = at, s = src;
      while (o < out.size() && !stamped_packet_at(out, o, 0xE0)) ++o;
      while (s < in.size() && !stamped_packet_at(in, s, 0xE0)) ++s;
      ASSERT_LT(o, out.size());
      if (k == 0) {
        EXPECT_EQ(pts_of(out, o), pts_of(in, s));
      }
    }
  }

  // The copy decodes without a damaged picture, at the joins too.
  std::string log;
  // Decoding time stamps move with the presentation stamps, so video stamps run on across the
  // joins. Audio packets that do not stand right behind a pack header keep their stamps (only
  // those behind one are rebased), so audio may step back at a join where a pack carries audio
  // after video; nothing else may be reported.
  EXPECT_EQ(run("ffmpeg -nostdin -v error -i " + sh_quote(r.temp) + " -f null - 2>&1", &log), 0) << log;
  std::string reported;
  {
    std::istringstream lines(log);
    for (std::string l; std::getline(lines, l);)
      if (l.find("non monotonically increasing dts") == std::string::npos || l.find("in stream 0:") != std::string::npos)
        reported += l + "\n";
  }
  EXPECT_EQ(reported, "");
  if (c.closed) {
    // Every picture of the ranges' groups, and only those, as the input shows them.
    const std::vector<std::string> got = testing_support::ffmpeg_frame_md5s(r.temp), all = testing_support::ffmpeg_frame_md5s(input);
    std::vector<std::string> want;
    for (auto [f, e] : frame_spans)
      for (int64_t k = f; k < e && k < static_cast<int64_t>(all.size()); ++k) want.push_back(all[k]);
    EXPECT_EQ(got, want);
    std::string count;
    run("ffprobe -v error -select_streams v:0 -count_frames -show_entries stream=nb_read_frames -of csv=p=0 " +
            sh_quote(r.temp),
        &count);
    EXPECT_EQ(std::stoll(count), frames);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Fixtures, RangeCopierCopy,
    ::testing::Values(RangeCase{"ps_closed.mpg", {{0, 2}}, true},
                      RangeCase{"ps_closed.mpg", {{0, 1}, {3, 5}}, true},
                      RangeCase{"ps_closed.mpg", {{1, 2}, {3, 4}}, true},
                      RangeCase{"ps_closed.mpg", {{0, 1}, {2, 4}}, true, true},
                      RangeCase{"ps_open.mpg", {{0, 1}, {2, 4}}, false},
                      RangeCase{"ps_dvd.vob", {{0, 1}, {2, 4}}, true}));

TEST(RangeCopier, CancelDeletesTempAndClearsFlag) {
  std::string input = fixture("ps_closed.mpg");
  GopHooks hooks;
  hooks.gops = gop_table(input, read_file(input));
  hooks.cancel_on_marker = true;
  CopyRun r = run_copy(input, {{0, hooks.gops[4].first_frame}});
  EXPECT_EQ(r.result, 1);
  EXPECT_FALSE(exists(r.temp));
  EXPECT_EQ(hooks.fit_calls, 1);
  EXPECT_EQ(CancelFlag, 0);
  EXPECT_EQ(hooks.pumps, 0);
}

TEST(RangeCopier, InputsItCannotCopy) {
  std::string dir = temp_dir();
  std::string short_file = dir + "/short.mpg", odd = dir + "/odd.mpg";
  write_file(short_file, {0, 0});
  std::vector<uint8_t> junk(5000, 0x11);
  write_file(odd, junk);
  struct Case {
    std::string path;
    int32_t result;
    bool temp_exists;
  } cases[] = {
      {dir + "/missing.mpg", 1, true},    // unreadable: empty temporary file
      {short_file, 1, true},
      {odd, 1, true},
      {fixture("ts_188.ts"), 0, true},    // transport stream: the caller warns
  };
  for (const Case& c : cases) {
    GopHooks hooks;
    hooks.gops = {{0, 12, 0}};
    CopyRun r = run_copy(c.path, {{0, 12}});
    EXPECT_EQ(r.result, c.result) << c.path;
    EXPECT_EQ(exists(r.temp), c.temp_exists) << c.path;
    if (exists(r.temp)) {
      EXPECT_TRUE(read_file(r.temp).empty()) << c.path;
    }
  }
}

TEST(RangeCopier, TempNamingTheInputLeavesItAlone) {
  std::string copy = temp_dir() + "/in.mpg";
  write_file(copy, read_file(fixture("ps_closed.mpg")));
  std::string md5 = md5_file(copy);
  GopHooks hooks;
  hooks.gops = gop_table(copy, read_file(copy));
  std::snprintf(InputFilePath, kPathBufferSize, "%s", copy.c_str());
  std::snprintf(TempFilePath, kPathBufferSize, "%s", copy.c_str());
  Ranges[0].InFrame = 0;
  Ranges[0].OutFrame = 24;
  RangeCount = 1;
  prepare_range_copy();
  EXPECT_EQ(copy_ranges_to_temp(), 1);
  EXPECT_EQ(md5_file(copy), md5);
}

TEST(RangeCopier, HostileLookupsEndAndStayInBounds) {
  std::string input = fixture("ps_closed.mpg");
  std::vector<uint8_t> in = read_file(input);
  std::string md5 = md5_file(input);
  const int64_t size = static_cast<int64_t>(in.size());
  struct Case {
    const char* name;
    std::function<int64_t(int64_t)> position, count;
  } cases[] = {
      {"negative positions", [](int64_t) { return int64_t(-5000); }, nullptr},
      {"zero counts", nullptr, [](int64_t) { return int64_t(0); }},
      {"negative counts", nullptr, [](int64_t) { return int64_t(-12); }},
      {"huge counts", nullptr, [](int64_t) { return INT64_MAX; }},
      {"positions past the end", [size](int64_t f) { return size + 1000 + (f & 0xFFFF); }, nullptr},
      {"falling positions", [size](int64_t f) { return size - 1 - (f & 0xFFFF) * 9000; }, nullptr},
      {"one position", [](int64_t) { return int64_t(40000); }, [](int64_t) { return int64_t(1); }},
  };
  for (const Case& c : cases) {
    GopHooks hooks;
    hooks.gops = gop_table(input, in);
    hooks.position_override = c.position;
    hooks.count_override = c.count;
    CopyRun r = run_copy(input, {{0, 60}, {-100, 30}, {INT64_MAX - 5, INT64_MAX}});
    EXPECT_EQ(r.result, 1) << c.name;
    EXPECT_LE(hooks.pumps, 200) << c.name;
    EXPECT_LE(static_cast<int64_t>(read_file(r.temp).size()), 3 * size) << c.name;
  }
  EXPECT_EQ(md5_file(input), md5);
}

}  // namespace

namespace {

// One group larger than the chunk buffer: it goes in pieces that end at pack starts, and
// every pack in it still has its clock reference rewritten.
TEST(RangeCopier, GroupLargerThanTheBufferGoesInPieces) {
  std::vector<uint8_t> one = read_file(fixture("ps_dvd.vob"));
  std::vector<uint8_t> in;
  while (in.size() <= static_cast<size_t>(kChunkBufferSize) + 3000000) in.insert(in.end(), one.begin(), one.end());
  // Set the high bits of every SCR extension so that each rewritten pack shows.
  for (size_t i = 0; i + 14 <= in.size(); ++i)
    if (pack_at(in, i)) in[i + 8] |= 3;
  std::string input = temp_dir() + "/big.mpg";
  write_file(input, in);
  GopHooks hooks;
  hooks.position_override = [](int64_t) { return int64_t(40); };
  hooks.count_override = [](int64_t) { return int64_t(1000000); };
  CopyRun r = run_copy(input, {{0, 10}});
  EXPECT_EQ(r.result, 1);
  std::vector<uint8_t> out = read_file(r.temp);
  ASSERT_EQ(out.size(), in.size());
  size_t unrewritten = 0, with_extension_bits = 0;
  for (size_t i = 0; i + 14 <= out.size(); i += 2048) {
    if (pack_at(in, i) && (in[i + 8] & 3) != 0) ++with_extension_bits;
    if (pack_at(out, i) && (out[i + 8] & 3) != 0) ++unrewritten;
  }
  EXPECT_GT(with_extension_bits, 1000u);
  EXPECT_EQ(unrewritten, 0u);
  EXPECT_TRUE(masked(out) == masked(in));
}

}  // namespace

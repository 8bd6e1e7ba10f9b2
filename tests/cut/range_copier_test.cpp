#include "cut/range_copier.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "ps_test_util.h"
#include "support/edit_checks.h"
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

uint64_t scr_of(const std::vector<uint8_t>& b, size_t i) {
  const uint8_t* p = &b[i + 4];
  return (uint64_t(p[0] >> 3) & 7) << 30 | uint64_t(p[0] & 3) << 28 | uint64_t(p[1]) << 20 |
         uint64_t(p[2] >> 3) << 15 | uint64_t(p[2] & 3) << 13 | uint64_t(p[3]) << 5 | uint64_t(p[4] >> 3);
}

// The payload bytes of every video packet, in order.
std::vector<uint8_t> video_payload(const std::vector<uint8_t>& b) {
  std::vector<uint8_t> v;
  size_t i = 0;
  while (i + 6 <= b.size()) {
    if (b[i] != 0 || b[i + 1] != 0 || b[i + 2] != 1) {
      ++i;
      continue;
    }
    const uint8_t id = b[i + 3];
    if (id == 0xBA) {
      i += 14 + (i + 13 < b.size() ? (b[i + 13] & 7) : 0);
      continue;
    }
    if (id < 0xBB) {
      ++i;
      continue;
    }
    const size_t n = 6 + (size_t(b[i + 4]) << 8 | b[i + 5]);
    if (id >= 0xE0 && id <= 0xEF && i + 9 <= b.size() && i + n <= b.size()) {
      const size_t payload = 9 + b[i + 8];
      if (payload < n) v.insert(v.end(), b.begin() + long(i + payload), b.begin() + long(i + n));
    }
    i += n;
  }
  return v;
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

// The GOP headers of a video elementary stream: closed_gop and broken_link of each.
std::vector<std::pair<bool, bool>> gop_flags(const std::vector<uint8_t>& es) {
  std::vector<std::pair<bool, bool>> flags;
  for (size_t i = 0; i + 8 <= es.size(); ++i)
    if (es[i] == 0 && es[i + 1] == 0 && es[i + 2] == 1 && es[i + 3] == 0xB8)
      flags.push_back({(es[i + 7] & 0x40) != 0, (es[i + 7] & 0x20) != 0});
  return flags;
}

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
  const std::vector<ProbedPicture> in_pictures = probe_pictures(input);
  std::vector<std::pair<int64_t, int64_t>> ranges;
  std::vector<TimeSpan> spans;
  std::vector<std::pair<int64_t, int64_t>> frame_spans;
  for (auto [a, e] : c.gop_ranges) {
    ranges.push_back({g[a].first_frame, g[e].first_frame});
    frame_spans.push_back({g[a].first_frame, g[e].first_frame});
    // The range's time ends where its last picture ends: the B pictures shown right before
    // the next group's I picture are that group's, and neither they nor their sound are copied.
    int64_t end = g[e].first_frame;
    while (end > g[a].first_frame && in_pictures[static_cast<size_t>(end) - 1].type == 'B') --end;
    spans.push_back({in_pictures[g[a].first_frame].pts, in_pictures[static_cast<size_t>(end)].pts});
  }
  CopyRun r = run_copy(input, ranges);
  EXPECT_EQ(r.result, 1);
  EXPECT_EQ(md5_file(input), md5_before);
  const std::vector<uint8_t> out = read_file(r.temp);
  ASSERT_GT(out.size(), 0u);
  EXPECT_GT(hooks.marker_moves, 0);
  EXPECT_GT(hooks.pumps, 0);

  // Clock references never go back; the first range starts at the input's first group (with
  // the navigation pack that leads it on a DVD), so its first clock reference is the input's.
  EXPECT_EQ(scr_faults(out), "");
  EXPECT_TRUE(pack_at(out, 0));
  if (c.gop_ranges[0].first == 0) {
    EXPECT_EQ(scr_of(out, 0), scr_of(in, 0));
  }
  // Every packet's stamps run on across the joins, video and audio alike.
  const std::vector<ProbedPacket> out_packets = probe_packets(r.temp);
  EXPECT_EQ(stamp_faults(out_packets), "");
  std::string log;
  EXPECT_EQ(run("ffmpeg -nostdin -v error -i " + sh_quote(r.temp) + " -f null - 2>&1", &log), 0);
  EXPECT_EQ(log, "");

  // The pictures shown run on one frame period after another, from where the input's first
  // group starts, across the joins too: the leading pictures of an open group that begins a
  // range are left out with their time, and so are those of the group after a range.
  const std::vector<ProbedPicture> out_pictures = probe_pictures(r.temp);
  ASSERT_FALSE(out_pictures.empty());
  int64_t first_shown = -1;
  for (const ProbedPicture& p : out_pictures)
    if (p.type == 'I') {
      first_shown = p.pts;
      break;
    }
  const int64_t period = in_pictures[1].pts - in_pictures[0].pts;
  for (size_t k = 1; k < out_pictures.size(); ++k)
    EXPECT_EQ(out_pictures[k].pts - out_pictures[k - 1].pts, period) << "picture " << k;
  EXPECT_EQ(first_shown, in_pictures[0].pts);
  if (c.closed) {
    // Every picture of the ranges' groups, and only those, as the input shows them.
    const std::vector<std::string> got = ffmpeg_frame_md5s(r.temp), all = ffmpeg_frame_md5s(input);
    std::vector<std::string> want;
    for (auto [f, e] : frame_spans)
      for (int64_t k = f; k < e && k < static_cast<int64_t>(all.size()); ++k) want.push_back(all[k]);
    EXPECT_EQ(got, want);
  }
  // The sound of each range is the input's sound of the range's time, wherever the input had
  // multiplexed it, placed as far from the pictures as it was in the input.
  EXPECT_EQ(audio_faults(probe_packets(input), out_packets, spans, first_shown), "");

  // The leading pictures of an open group that begins a range predict from a picture the copy
  // does not hold: the group is marked broken, so that the second pass drops them.
  const std::vector<uint8_t> in_es = ffmpeg_video_es(input), out_es = ffmpeg_video_es(r.temp);
  const auto in_gops = gop_flags(in_es), out_gops = gop_flags(out_es);
  size_t open_starts = 0, broken = 0;
  for (auto [a, e] : c.gop_ranges)
    if (static_cast<size_t>(a) < in_gops.size() && !in_gops[a].first) ++open_starts;
  for (auto [closed, broken_link] : out_gops) {
    if (broken_link) {
      ++broken;
      EXPECT_FALSE(closed);
    }
  }
  EXPECT_EQ(broken, open_starts);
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
      // Nothing is left behind: the temporary file made for the copy goes again.
      {dir + "/missing.mpg", 1, false},    // unreadable
      {short_file, 1, false},
      {odd, 1, false},
      {fixture("ts_188.ts"), 0, false},    // transport stream: the caller warns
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
    // At most the whole input for each range, with the headers a range that begins without
    // them is given.
    EXPECT_LE(static_cast<int64_t>(read_file(r.temp).size()), 3 * size + 3 * 4096) << c.name;
  }
  EXPECT_EQ(md5_file(input), md5);
}

}  // namespace

namespace {

// Private stream 1 whose substream headers and data are garbage (pointers, frame counts, LPCM
// formats, sizes of subpicture units, false sync words): the copy ends, stays in bounds and
// leaves the input as it was.
TEST(RangeCopier, HostileSubstreamsStayInBounds) {
  const std::string source = fixture("tracks_dvd.vob");
  std::vector<uint8_t> in = read_file(source);
  std::mt19937 rng(23);
  static const uint8_t kSubstreams[] = {0x80, 0x81, 0x88, 0xA0, 0xA1, 0x20, 0x3F};
  for (size_t i = 0; i + 9 < in.size();) {
    if (!(in[i] == 0 && in[i + 1] == 0 && in[i + 2] == 1 && in[i + 3] >= 0xBB)) {
      ++i;
      continue;
    }
    const size_t end = std::min(in.size(), i + 6 + (size_t{in[i + 4]} << 8 | in[i + 5]));
    const size_t payload = i + 9 + in[i + 8];
    if (in[i + 3] == 0xBD && payload + 8 < end) {
      in[payload] = kSubstreams[rng() % sizeof kSubstreams];
      for (size_t k = payload + 1; k < end; ++k)
        if (rng() % 3 == 0) in[k] = static_cast<uint8_t>(rng() % 4 == 0 ? 0x0B + 0x6C * (rng() % 2) : rng());
    }
    i = end;
  }
  const std::string input = temp_dir() + "/hostile_substreams.vob";
  write_file(input, in);
  const std::string md5 = md5_file(input);
  GopHooks hooks;
  hooks.gops = gop_table(input, in);
  ASSERT_GE(hooks.gops.size(), 4u);
  const CopyRun r = run_copy(input, {{hooks.gops[1].first_frame, hooks.gops[3].first_frame}, {0, 12}});
  EXPECT_EQ(r.result, 1);
  EXPECT_TRUE(exists(r.temp));
  EXPECT_LE(static_cast<int64_t>(read_file(r.temp).size()), 2 * static_cast<int64_t>(in.size()));
  // The second pass over the same input: an answer, never more than the input.
  const std::string out = temp_dir() + "/hostile_substreams_cut.mpg";
  const CutStatus status = ps_test::run_cut(input, out, hooks.gops[1].first_frame, hooks.gops[3].first_frame);
  EXPECT_TRUE(status == kCutOk || status == kCutInputDamaged) << cut_status_text(status);
  if (exists(out)) {
    EXPECT_LE(static_cast<int64_t>(read_file(out).size()), static_cast<int64_t>(in.size()));
  }
  EXPECT_EQ(md5_file(input), md5);
}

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
  int64_t sequence = 0;
  while (!(in[sequence] == 0 && in[sequence + 1] == 0 && in[sequence + 2] == 1 && in[sequence + 3] == 0xB3)) ++sequence;
  hooks.position_override = [sequence](int64_t) { return sequence; };
  hooks.count_override = [](int64_t) { return int64_t(1000000); };
  CopyRun r = run_copy(input, {{0, 10}});
  EXPECT_EQ(r.result, 1);
  std::vector<uint8_t> out = read_file(r.temp);
  // The input runs its clock from the start three times over: the copy's clock references
  // never go back, so every pack of every piece was rebased.
  size_t clock_steps_back = 0;
  for (size_t i = 0, last = 0; i + 14 <= in.size(); i += 2048)
    if (pack_at(in, i)) {
      if (scr_of(in, i) < last) ++clock_steps_back;
      last = scr_of(in, i);
    }
  EXPECT_GT(clock_steps_back, 0u);
  EXPECT_EQ(scr_faults(out), "");
  // The pictures are all there, byte for byte, and the sequence end code closes them.
  std::vector<uint8_t> want = video_payload(in);
  want.insert(want.end(), {0, 0, 1, 0xB7});
  EXPECT_TRUE(video_payload(out) == want);
}

}  // namespace

namespace {

// A damaged pack start code inside a range (00 00 00 BA): the copy resumes at the packet
// behind it, whose stamps are rebased with the rest, so the stamps still run on at the join.
TEST(RangeCopier, DamagedPackStartInsideARange) {
  std::vector<uint8_t> in = read_file(fixture("ps_closed.mpg"));
  const std::string input = temp_dir() + "/damaged.mpg";
  GopHooks hooks;
  hooks.gops = gop_table(fixture("ps_closed.mpg"), in);
  ASSERT_GE(hooks.gops.size(), 5u);
  const auto& g = hooks.gops;
  size_t damaged = static_cast<size_t>(g[2].position) + 5000;
  while (!pack_at(in, damaged)) ++damaged;
  ASSERT_LT(damaged, static_cast<size_t>(g[3].position));
  in[damaged + 2] = 0;
  write_file(input, in);
  CopyRun r = run_copy(input, {{g[0].first_frame, g[1].first_frame}, {g[2].first_frame, g[4].first_frame}});
  EXPECT_EQ(r.result, 1);
  EXPECT_EQ(stamp_faults(probe_packets(r.temp)), "");
  EXPECT_EQ(scr_faults(read_file(r.temp)), "");
}

}  // namespace

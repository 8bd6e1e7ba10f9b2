#include "cut/es_cutter.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace {

using testing_support::fixture;
using testing_support::md5_file;
using testing_support::read_file;
using testing_support::run;
using testing_support::sh_quote;
using testing_support::temp_dir;
using testing_support::write_file;

bool file_exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

// --- What ffmpeg and ffprobe say about a stream ---

// ffmpeg's md5 of every decoded frame, in display order.
std::vector<std::string> frame_md5s(const std::string& path) {
  std::string out;
  run("ffmpeg -nostdin -v error -threads 1 -i " + sh_quote(path) +
          " -f framemd5 -fps_mode passthrough -",
      &out);
  std::vector<std::string> md5s;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    if (line.empty() || line[0] == '#') continue;
    size_t comma = line.rfind(',');
    if (comma != std::string::npos) md5s.push_back(line.substr(comma + 2));
  }
  return md5s;
}

// Picture types ('I', 'P', 'B') of the decoded frames, in display order.
std::string picture_types(const std::string& path) {
  std::string out;
  run("ffprobe -v error -threads 1 -select_streams v:0 -show_entries frame=pict_type -of csv " +
          sh_quote(path),
      &out);
  std::string types;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);)
    if (line.rfind("frame,", 0) == 0 && line.size() > 6) types += line[6];
  return types;
}

// What ffmpeg prints at level "error" while decoding the whole stream.
std::string decode_errors(const std::string& path) {
  std::string out;
  run("ffmpeg -nostdin -v error -threads 1 -i " + sh_quote(path) + " -f null -", &out, true);
  return out;
}

// The input frames [start, stop) that a cut of [first, end) writes, in display order.
// It starts at first when that frame is an I frame or (leading_b) one of the B frames that a
// closed GOP displays before its I frame; otherwise at the next I frame. It ends with the first
// I or P frame at or after frame end - 1: the cut stops in front of the first I or P picture met
// once end frames have been read, so the B pictures coded after the last reference picture it
// wrote (those displayed just before it) are still in the output. Without such a frame it runs
// to the end of the input.
struct FrameRange {
  int64_t start;
  int64_t stop;
};
FrameRange expected_range(const std::string& types, int64_t first, int64_t end, bool leading_b) {
  int64_t n = static_cast<int64_t>(types.size());
  int64_t start = first;
  if (!leading_b)
    while (start < n && types[start] != 'I') ++start;
  int64_t stop = n;
  for (int64_t i = std::max<int64_t>(end - 1, start); i < n; ++i) {
    if (types[i] == 'I' || types[i] == 'P') {
      stop = i + 1;
      break;
    }
  }
  return {start, stop};
}

// --- Reading the cutter's output ---

struct GopHeader {
  int64_t frames;  // time code as a count of frames at the given rate
  int32_t drop_frame, closed, broken;
  int64_t pictures_before;  // pictures of the output before this GOP header
};
struct StreamLayout {
  std::vector<GopHeader> gops;
  std::vector<std::vector<int32_t>> trefs;  // per GOP, of the pictures present (not blanked)
  std::vector<char> types;                  // per picture present, in coded order
  int32_t end_codes = 0;
};

StreamLayout layout_of(const std::vector<uint8_t>& d, int32_t rate) {
  StreamLayout s;
  int64_t pictures = 0;
  for (size_t i = 0; i + 3 < d.size(); ++i) {
    if (d[i] != 0 || d[i + 1] != 0 || d[i + 2] != 1) continue;
    uint8_t code = d[i + 3];
    if (code == 0xB8 && i + 7 < d.size()) {
      const uint8_t* b = &d[i + 4];
      int64_t h = (b[0] >> 2) & 31, m = ((b[0] & 3) << 4) | (b[1] >> 4);
      int64_t sec = ((b[1] & 7) << 3) | (b[2] >> 5), f = ((b[2] & 31) << 1) | (b[3] >> 7);
      s.gops.push_back({((h * 60 + m) * 60 + sec) * rate + f, b[0] >> 7, (b[3] >> 6) & 1,
                        (b[3] >> 5) & 1, pictures});
      s.trefs.emplace_back();
    } else if (code == 0x00 && i + 5 < d.size()) {
      if (s.trefs.empty()) s.trefs.emplace_back();
      s.trefs.back().push_back(d[i + 4] << 2 | d[i + 5] >> 6);
      s.types.push_back(" IPBD"[(d[i + 5] >> 3) & 7]);
      ++pictures;
    } else if (code == 0xB7) {
      ++s.end_codes;
    }
  }
  return s;
}

struct CutResult {
  CutStatus status;
  std::string output;
  std::vector<int32_t> percents;
};

std::vector<int32_t>* g_percents = nullptr;
int32_t g_cancel_at = -1;  // answer nonzero at this call (0 = the first)
int32_t recording_progress(const char*, int32_t percent) {
  int32_t call = static_cast<int32_t>(g_percents->size());
  g_percents->push_back(percent);
  return call == g_cancel_at ? 1 : 0;
}

CutResult cut_file(const std::string& input, int64_t first, int64_t end,
                   const std::string& output_name = "out.m2v", int32_t cancel_at = -1,
                   const std::string& output_dir = "") {
  CutResult result;
  result.output = (output_dir.empty() ? temp_dir() : output_dir) + "/" + output_name;
  CutterOps ops;
  cutter_ops_defaults(&ops);
  g_percents = &result.percents;
  g_cancel_at = cancel_at;
  ops.progress = recording_progress;
  if (!es_cutter_open(input.c_str(), &ops)) {
    ADD_FAILURE() << "cannot open " << input;
    result.status = kCutNoStart;
    return result;
  }
  result.status = ops.cut(&ops, result.output.c_str(), first, end);
  ops.close(&ops);
  EXPECT_EQ(ops.reader, nullptr);
  EXPECT_EQ(ops.cut, &cutter_noop_cut);
  g_percents = nullptr;
  return result;
}

// --- Cuts of the fixture streams, checked against ffmpeg ---

struct CutCase {
  const char* fixture;
  int64_t first, end;
  int32_t rate;     // whole frames per second of the output's time codes
  bool leading_b;   // first is a leading B frame of a closed GOP
  const char* what;
};

void PrintTo(const CutCase& c, std::ostream* os) {
  *os << c.fixture << " [" << c.first << ", " << c.end << "): " << c.what;
}

class EsCutFixtures : public ::testing::TestWithParam<CutCase> {};

TEST_P(EsCutFixtures, OutputMatchesTheInputFramesOverTheRange) {
  const CutCase& c = GetParam();
  std::string input = fixture(c.fixture);
  std::string input_md5 = md5_file(input);
  std::vector<std::string> in_md5s = frame_md5s(input);
  std::string types = picture_types(input);
  ASSERT_FALSE(in_md5s.empty());
  ASSERT_EQ(in_md5s.size(), types.size());

  CutResult r = cut_file(input, c.first, c.end);
  ASSERT_EQ(r.status, kCutOk) << cut_status_text(r.status);
  EXPECT_EQ(md5_file(input), input_md5) << "the input was changed";

  // ffmpeg decodes the output cleanly, and its frames are exactly those of the range.
  EXPECT_EQ(decode_errors(r.output), "");
  FrameRange want = expected_range(types, c.first, c.end, c.leading_b);
  std::vector<std::string> out_md5s = frame_md5s(r.output);
  std::vector<std::string> want_md5s(in_md5s.begin() + want.start, in_md5s.begin() + want.stop);
  EXPECT_EQ(out_md5s.size(), want_md5s.size()) << "frames [" << want.start << ", " << want.stop << ")";
  for (size_t i = 0; i < std::min(out_md5s.size(), want_md5s.size()); ++i)
    EXPECT_EQ(out_md5s[i], want_md5s[i]) << "output frame " << i << " = input frame " << want.start + i;

  // One sequence end code, at the very end.
  std::vector<uint8_t> bytes = read_file(r.output);
  ASSERT_GE(bytes.size(), 4u);
  const uint8_t end_code[4] = {0, 0, 1, 0xB7};
  EXPECT_EQ(std::memcmp(bytes.data() + bytes.size() - 4, end_code, 4), 0);
  StreamLayout s = layout_of(bytes, c.rate);
  EXPECT_EQ(s.end_codes, 1);

  // GOP headers: time codes count the output's frames from 0 at the whole-number rate, no drop
  // frame, no broken link; temporal references run 0..n-1 over the pictures of each GOP.
  ASSERT_FALSE(s.gops.empty());
  for (size_t g = 0; g < s.gops.size(); ++g) {
    EXPECT_EQ(s.gops[g].frames, s.gops[g].pictures_before) << "GOP " << g;
    EXPECT_EQ(s.gops[g].broken, 0) << "GOP " << g;
    EXPECT_EQ(s.gops[g].drop_frame, 0) << "GOP " << g;
  }
  for (size_t g = 0; g < s.trefs.size(); ++g) {
    std::vector<int32_t> t = s.trefs[g];
    std::sort(t.begin(), t.end());
    for (size_t k = 0; k < t.size(); ++k) EXPECT_EQ(t[k], static_cast<int32_t>(k)) << "GOP " << g;
  }

  // Progress: never backwards, within 0..100, and 100 once at the end.
  ASSERT_FALSE(r.percents.empty());
  EXPECT_EQ(r.percents.back(), 100);
  EXPECT_EQ(std::count(r.percents.begin(), r.percents.end(), 100), 1);
  EXPECT_TRUE(std::is_sorted(r.percents.begin(), r.percents.end()));
}

const CutCase kCutCases[] = {
    {"video_closed.m2v", 0, 75, 25, false, "whole stream, closed GOPs, time codes"},
    {"video_closed.m2v", 12, 30, 25, false, "end on a B frame inside a GOP"},
    {"video_closed.m2v", 24, 28, 25, false, "end right after a P frame"},
    {"video_closed.m2v", 60, 1000, 25, false, "last GOPs, end beyond the input"},
    {"video_open.m2v", 0, 20, 25, false, "open GOPs from the start"},
    {"video_open.m2v", 24, 50, 25, false, "start on the I frame of an open GOP"},
    {"video_open.m2v", 22, 50, 25, false, "first on a leading B frame of an open GOP"},
    {"video_open.m2v", 36, 47, 25, false, "end on a leading B frame of the next GOP"},
    {"video_open.m2v", 72, 75, 25, false, "the last GOP"},
    {"video_tff.m2v", 12, 40, 25, false, "interlaced, top field first"},
    {"video_ntsc_df.m2v", 0, 90, 30, false, "29.97 drop-frame source"},
    {"video_ntsc_df.m2v", 30, 61, 30, false, "29.97, inside"},
    {"video_film.m2v", 12, 50, 24, false, "23.976"},
    {"video.m1v", 0, 75, 25, false, "MPEG-1 whole"},
    {"video.m1v", 24, 40, 25, false, "MPEG-1 inside"},
    {"video_open_first.m2v", 0, 30, 25, false, "stream begins with an open GOP"},
    {"video_open_first.m2v", 12, 40, 25, false, "stream begins with an open GOP, second GOP"},
    {"video_closed_lead.m2v", 0, 30, 25, true, "closed first GOP with leading B pictures"},
    {"video_closed_lead.m2v", 1, 30, 25, true, "start on its second leading B picture"},
    {"video_closed_lead.m2v", 2, 30, 25, false, "start on its I picture"},
    {"video_long_gop.m2v", 12, 40, 25, false, "I picture inside a GOP"},
    {"video_long_gop.m2v", 13, 40, 25, false, "first between I pictures inside a GOP"},
    {"video_long_gop.m2v", 1020, 1062, 25, false, "temporal references wrap at 1024"},
};

INSTANTIATE_TEST_SUITE_P(Table, EsCutFixtures, ::testing::ValuesIn(kCutCases),
                         [](const ::testing::TestParamInfo<CutCase>& info) {
                           std::string name = info.param.fixture;
                           name = name.substr(0, name.find('.')) + "_" +
                                  std::to_string(info.param.first) + "_" +
                                  std::to_string(info.param.end);
                           return name;
                         });

// --- Stops and failures ---

TEST(EsCutter, CancelAtTheFirstCallAfterTheStartKeepsTheHeadersAndTheStartPicture) {
  std::string input = fixture("video_closed.m2v");
  CutResult r = cut_file(input, 0, 75, "out.m2v", 0);
  EXPECT_EQ(r.status, kCutCancelled);
  ASSERT_EQ(r.percents.size(), 1u);
  // The input begins with a sequence header, a GOP header with time code 0 and I(0): the output
  // is the input up to its second picture, byte for byte, without a sequence end code.
  std::vector<uint8_t> in = read_file(input), out = read_file(r.output);
  const uint8_t picture[4] = {0, 0, 1, 0};
  auto first_picture = std::search(in.begin(), in.end(), picture, picture + 4);
  auto second_picture = std::search(first_picture + 4, in.end(), picture, picture + 4);
  ASSERT_NE(second_picture, in.end());
  EXPECT_EQ(out, std::vector<uint8_t>(in.begin(), second_picture));
}

TEST(EsCutter, FailuresAreReportedAndLeaveNoOutput) {
  std::string input = fixture("video_open.m2v");
  std::string input_md5 = md5_file(input);
  struct Case {
    const char* what;
    int64_t first;
    int32_t cancel_at;
    std::string dir, name;  // empty dir: a fresh folder
    CutStatus want;
  } cases[] = {
      {"cancel before the start", 24, 0, "", "out.m2v", kCutCancelled},
      {"no I frame at or after first", 1000, -1, "", "out.m2v", kCutNoStart},
      {"output folder missing", 0, -1, temp_dir() + "/missing", "out.m2v", kCutOutputNotCreated},
  };
  for (const Case& c : cases) {
    CutResult r = cut_file(input, c.first, 75, c.name, c.cancel_at, c.dir);
    EXPECT_EQ(r.status, c.want) << c.what;
    EXPECT_FALSE(file_exists(r.output)) << c.what;
    EXPECT_EQ(std::count(r.percents.begin(), r.percents.end(), 100), 0) << c.what;
  }
  EXPECT_EQ(md5_file(input), input_md5);
}

TEST(EsCutter, OutputNamingTheInputIsRefused) {
  std::string dir = temp_dir();
  std::string copy = dir + "/in.m2v";
  write_file(copy, read_file(fixture("video_closed.m2v")));
  std::string md5 = md5_file(copy);
  CutResult r = cut_file(copy, 0, 75, "in.m2v", -1, dir);
  EXPECT_EQ(r.status, kCutOutputNotCreated);
  EXPECT_EQ(md5_file(copy), md5);
}

TEST(EsCutter, WriteErrorIsNotSuccess) {
  if (!file_exists("/dev/full")) GTEST_SKIP() << "no /dev/full on this system";
  CutResult r = cut_file(fixture("video_closed.m2v"), 0, 75, "full", -1, "/dev");
  EXPECT_EQ(r.status, kCutWriteError);
  EXPECT_EQ(std::count(r.percents.begin(), r.percents.end(), 100), 0);
}

}  // namespace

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

std::vector<std::string> frame_md5s(const std::string& path) { return testing_support::ffmpeg_frame_md5s(path); }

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
// wrote (those displayed just before it) are still in the output. An I frame at or after end is
// never written, and the B frames displayed right before it, coded after it, go with it.
// Without such a frame it runs to the end of the input.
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
    if (types[i] == 'I' && i >= end) {
      stop = i;
      while (stop > start && types[stop - 1] == 'B') --stop;
      break;
    }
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

std::vector<uint8_t> cat(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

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
    {"video_open.m2v", 36, 47, 25, false, "end on a leading B frame of the next GOP: not written"},
    {"video_open.m2v", 36, 48, 25, false, "end at the next GOP's I frame"},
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

// --- Streams of headers, built byte by byte ---

// A video elementary stream of headers with a token slice in each picture: enough for the
// cutter, which reads and rewrites headers only.
struct EsBuilder {
  std::vector<uint8_t> b;
  void code(uint8_t c) { b.insert(b.end(), {0, 0, 1, c}); }
  // frame_rate_code; ext_n < 0 leaves out the sequence extension (MPEG-1).
  EsBuilder& seq(int frc = 3, int ext_n = 0, int ext_d = 0) {
    code(0xB3);
    b.insert(b.end(), {0x16, 0x01, 0x20, static_cast<uint8_t>(0x10 | frc), 0xFF, 0xFF, 0xE0, 0x18});
    if (ext_n >= 0) {
      code(0xB5);
      b.insert(b.end(), {0x14, 0x8A, 0x00, 0x01, 0x00,
                         static_cast<uint8_t>((ext_n & 3) << 5 | (ext_d & 31))});
    }
    return *this;
  }
  EsBuilder& gop(bool closed, bool broken = false) {
    code(0xB8);
    b.insert(b.end(), {0x00, 0x08, 0x00, static_cast<uint8_t>((closed ? 0x40 : 0) | (broken ? 0x20 : 0))});
    return *this;
  }
  // type 'I', 'P', 'B'; structure 3 frame, 1 top field, 2 bottom field; mpeg2 adds the picture
  // coding extension.
  EsBuilder& pic(char type, int tref, int structure = 3, bool rff = false, bool mpeg2 = true) {
    int t = type == 'I' ? 1 : type == 'P' ? 2 : 3;
    code(0x00);
    b.insert(b.end(), {static_cast<uint8_t>(tref >> 2), static_cast<uint8_t>((tref & 3) << 6 | t << 3 | 7),
                       0xFF, 0xF8});
    if (mpeg2) {
      code(0xB5);
      b.insert(b.end(), {0x8F, 0xFF, static_cast<uint8_t>(0xF0 | structure),
                         static_cast<uint8_t>(0x80 | (rff ? 2 : 0)), 0x80});
    }
    code(0x01);
    b.insert(b.end(), {0x12, 0x34, 0x56, 0x78});
    return *this;
  }
  EsBuilder& end() {
    code(0xB7);
    return *this;
  }
};

CutResult cut_bytes(const std::vector<uint8_t>& bytes, int64_t first, int64_t end) {
  std::string path = temp_dir() + "/in.m2v";
  write_file(path, bytes);
  return cut_file(path, first, end);
}

TEST(EsCutterUnits, FieldsCountedForTheTimeCodes) {
  struct Case {
    const char* what;
    EsBuilder first_gop;
    int64_t want_frames;
  } cases[] = {
      {"frame pictures", EsBuilder().seq().gop(true).pic('I', 0).pic('P', 3).pic('B', 1).pic('B', 2), 4},
      {"repeat_first_field", EsBuilder().seq().gop(true).pic('I', 0, 3, true).pic('P', 3, 3, true)
                                 .pic('B', 1).pic('B', 2), 5},
      {"field pairs", EsBuilder().seq().gop(true).pic('I', 0, 1).pic('I', 0, 2).pic('P', 2, 1)
                          .pic('P', 2, 2).pic('B', 1, 1).pic('B', 1, 2), 3},
      {"MPEG-1", EsBuilder().seq(3, -1).gop(true).pic('I', 0, 3, false, false)
                     .pic('P', 3, 3, false, false).pic('B', 1, 3, false, false)
                     .pic('B', 2, 3, false, false), 4},
  };
  for (Case& c : cases) {
    c.first_gop.gop(true).pic('I', 0).end();
    CutResult r = cut_bytes(c.first_gop.b, 0, 100);
    ASSERT_EQ(r.status, kCutOk) << c.what;
    StreamLayout s = layout_of(read_file(r.output), 25);
    ASSERT_EQ(s.gops.size(), 2u) << c.what;
    EXPECT_EQ(s.gops[0].frames, 0) << c.what;
    EXPECT_EQ(s.gops[1].frames, c.want_frames) << c.what;
  }
}

TEST(EsCutterUnits, TimeCodesAtTheRoundedRate) {
  struct Case {
    int frc, ext_n, ext_d;
    int64_t seconds, pictures;  // of 30 frames
  } cases[] = {
      {3, 0, 0, 1, 5},    // 25
      {4, 0, 0, 1, 0},    // 29.97 counts at 30
      {1, 0, 0, 1, 6},    // 23.976 counts at 24
      {3, 1, 0, 0, 30},   // 25 doubled by the extension: 50
      {7, -1, 0, 0, 30},  // 59.94 counts at 60
      {0, 0, 0, 1, 5},    // reserved code: counted at 25
      {15, 3, 0, 1, 5},   // reserved code with an extension: still 25
  };
  for (const Case& c : cases) {
    EsBuilder e;
    e.seq(c.frc, c.ext_n, c.ext_d).gop(true).pic('I', 0);
    for (int i = 1; i < 30; ++i) e.pic('P', i);
    e.gop(true).pic('I', 0).end();
    CutResult r = cut_bytes(e.b, 0, 100);
    ASSERT_EQ(r.status, kCutOk) << c.frc;
    std::vector<uint8_t> out = read_file(r.output);
    const uint8_t gop_code[4] = {0, 0, 1, 0xB8};
    auto first_gop = std::search(out.begin(), out.end(), gop_code, gop_code + 4);
    auto second = std::search(first_gop + 4, out.end(), gop_code, gop_code + 4);
    ASSERT_NE(second, out.end());
    const uint8_t* g = &*second + 4;
    EXPECT_EQ(g[0], 0) << "hours, minutes high bits, drop_frame_flag: rate code " << c.frc;
    EXPECT_EQ(g[1] & 0xF8, 0x08) << "minutes low bits and the marker bit: rate code " << c.frc;
    EXPECT_EQ(((g[1] & 7) << 3) | (g[2] >> 5), c.seconds) << "rate code " << c.frc;
    EXPECT_EQ(((g[2] & 31) << 1) | (g[3] >> 7), c.pictures) << "rate code " << c.frc;
  }

  // An hour of frames at 25.
  ChunkNode* node = chunk_new(nullptr, 8);
  const uint8_t header[8] = {0, 0, 1, 0xB8, 0xFF, 0xFF, 0xFF, 0x7F};
  std::memcpy(node->data, header, 8);
  node->used = 8;
  ChunkChain gop{8, node};
  gop_unit_set_time_code(&gop, 90000, 25);
  EXPECT_EQ(node->data[4], 1 << 2);  // 01 hours, drop_frame_flag 0
  EXPECT_EQ(node->data[5], 0x08);
  EXPECT_EQ(node->data[6], 0x00);
  EXPECT_EQ(node->data[7], 0x7F);  // closed_gop, broken_link and the rest kept
  chain_free(node);
}

TEST(EsCutterUnits, LeadingBPicturesWithoutTheirReferenceBecomeZeroBytes) {
  // A stream that begins with an open GOP, and a later GOP with broken_link: their leading B
  // pictures are written as zero bytes of the same length, the rest renumbered from the I.
  auto stream = [](bool cut) {
    EsBuilder e;
    e.seq().gop(false).pic('I', cut ? 0 : 2);
    size_t b_start = e.b.size();
    e.pic('B', 0).pic('B', 1);
    size_t b_end = e.b.size();
    e.pic('P', cut ? 3 : 5).pic('B', cut ? 1 : 3).pic('B', cut ? 2 : 4);
    e.gop(false, true).pic('I', cut ? 0 : 2);
    size_t b2_start = e.b.size();
    e.pic('B', 0).pic('B', 1);
    size_t b2_end = e.b.size();
    e.pic('P', cut ? 3 : 5).pic('B', cut ? 1 : 3).pic('B', cut ? 2 : 4).end();
    if (cut) {
      std::fill(e.b.begin() + b_start, e.b.begin() + b_end, 0);
      std::fill(e.b.begin() + b2_start, e.b.begin() + b2_end, 0);
    }
    return e.b;
  };
  CutResult r = cut_bytes(stream(false), 0, 100);
  ASSERT_EQ(r.status, kCutOk);
  std::vector<uint8_t> want = stream(true);
  // Second GOP: time code 4 frames at 25 (pictures field 4: byte 6 = 4 >> 1), broken_link cleared.
  const uint8_t gop_code[4] = {0, 0, 1, 0xB8};
  auto g1 = std::search(want.begin(), want.end(), gop_code, gop_code + 4);
  auto g2 = std::search(g1 + 4, want.end(), gop_code, gop_code + 4);
  g2[6] = 0x02;
  g2[7] = 0x00;
  EXPECT_EQ(read_file(r.output), want);
}

TEST(EsCutterUnits, EndOneFrameAfterTheStart) {
  EsBuilder in;
  in.seq().gop(true).pic('I', 0).pic('P', 3).pic('B', 1).pic('B', 2).end();
  EsBuilder want;
  want.seq().gop(true).pic('I', 0).end();
  CutResult r = cut_bytes(in.b, 0, 1);
  ASSERT_EQ(r.status, kCutOk);
  EXPECT_EQ(read_file(r.output), want.b);
}

TEST(EsCutterUnits, OneSequenceEndCodeWhateverTheInputEndsWith) {
  struct Case {
    const char* what;
    EsBuilder in;
  } cases[] = {
      {"sequence header then end code", EsBuilder().seq().gop(true).pic('I', 0).pic('P', 1).seq().end()},
      {"GOP header then end code", EsBuilder().seq().gop(true).pic('I', 0).pic('P', 1).gop(true).end()},
      {"end codes inside", EsBuilder().seq().gop(true).pic('I', 0).end().end().seq().gop(true)
                               .pic('I', 0).end()},
      {"no end code", EsBuilder().seq().gop(true).pic('I', 0).pic('P', 1)},
  };
  for (Case& c : cases) {
    CutResult r = cut_bytes(c.in.b, 0, 100);
    ASSERT_EQ(r.status, kCutOk) << c.what;
    std::vector<uint8_t> out = read_file(r.output);
    EXPECT_EQ(layout_of(out, 25).end_codes, 1) << c.what;
    ASSERT_GE(out.size(), 4u);
    EXPECT_EQ(out.back(), 0xB7) << c.what;
  }
}

// Hostile and odd inputs: the cut ends with a status, never a crash, and a complete output
// ends with the sequence end code.
TEST(EsCutterUnits, HostileInputs) {
  std::vector<uint8_t> random(200000);
  uint32_t x = 12345;
  for (auto& v : random) {
    x = x * 1103515245u + 12345u;
    v = static_cast<uint8_t>(x >> 24);
    if ((x & 0xFF) < 8) v = 0;  // zero runs make start codes
  }
  std::vector<uint8_t> codes;
  for (int i = 0; i < 2000; ++i) codes.insert(codes.end(), {0, 0, 1, static_cast<uint8_t>(i % 3 == 0 ? 0xB3 : 0)});
  std::vector<uint8_t> with_seq = EsBuilder().seq().b;
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    int64_t first, end;
    CutStatus failure = kCutNoStart;  // when the cut fails
  } cases[] = {
      {"a lone start code prefix", {0, 0, 1}, 0, 10},
      {"a sequence header only", with_seq, 0, 10},
      {"a picture start code at the end", cat(with_seq, {0, 0, 1, 0}), 0, 10},
      {"a truncated picture header", cat(with_seq, {0, 0, 1, 0, 0x00, 0x0F}), 0, 10},
      {"a first field without its second", EsBuilder().seq().gop(true).pic('I', 0, 1).b, 0, 10},
      {"a truncated GOP header", cat(cat(with_seq, {0, 0, 1, 0xB8, 0x00}),
                                     EsBuilder().pic('I', 0).b), 0, 10},
      {"start codes back to back", codes, 0, 100},
      {"random bytes", random, 0, 100},
      {"random bytes after a header", cat(EsBuilder().seq().gop(true).pic('I', 0).b, random), 5, 100},
      {"huge first", EsBuilder().seq().gop(true).pic('I', 0).pic('P', 1).end().b, INT64_MAX, INT64_MAX},
      {"negative range", EsBuilder().seq().gop(false).pic('I', 2).pic('B', 0).end().b, -5, INT64_MIN,
       kCutNoIFrameInRange},
      {"lowest first", EsBuilder().seq().gop(true).pic('I', 2).pic('B', 0).end().b, INT64_MIN, 10},
      {"end 0", EsBuilder().seq().gop(true).pic('I', 0).pic('P', 1).end().b, 0, 0, kCutNoIFrameInRange},
  };
  for (const Case& c : cases) {
    CutResult r = cut_bytes(c.bytes, c.first, c.end);
    if (r.status == kCutOk) {
      std::vector<uint8_t> out = read_file(r.output);
      ASSERT_GE(out.size(), 4u) << c.what;
      EXPECT_EQ(out[out.size() - 1], 0xB7) << c.what;
    } else {
      EXPECT_EQ(r.status, c.failure) << c.what << ": " << cut_status_text(r.status);
      EXPECT_FALSE(file_exists(r.output)) << c.what;
    }
  }
}

}  // namespace

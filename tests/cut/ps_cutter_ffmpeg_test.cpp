// The program-stream cutter against ffmpeg and ffprobe on the fixture streams.
//
// Frame numbers are display order with frame 0 the first I picture. The range a cut [first,
// end) writes is:
// - it starts at the first I picture at or after `first`;
// - it ends after the first reference picture (I or P) at or after frame end - 1: the cut stops
//   in front of the first reference picture met in coded order once end frames have been read,
//   so when end - 1 is a B picture the P picture displayed after it, which that B picture needs,
//   is written too. An I picture at or after end is never written: the cut stops in front of
//   it, and the B pictures displayed right before it, which are coded after it, are not written
//   either. When end - 1 is an I or P picture the end is exact; an end at or past the last
//   frame writes to the end of the file.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>

#include "ps_test_util.h"
#include "support/test_support.h"

namespace {

using namespace testing_support;
using namespace ps_test;

std::vector<std::string> frame_md5s(const std::string& path) { return testing_support::ffmpeg_frame_md5s(path); }

// Picture types in display order.
std::string picture_types(const std::string& path, const std::string& extra = "") {
  std::string out;
  run("ffprobe -v error -select_streams v:0 " + extra +
          " -show_entries frame=pict_type -of csv=p=0 " + sh_quote(path),
      &out);
  std::string types;
  for (const std::string& line : lines_of(out)) types += line.substr(0, 1);
  return types;
}

struct Expected {
  int64_t start, end;
};

Expected expected_range(const std::string& types, int64_t first, int64_t end) {
  const int64_t n = static_cast<int64_t>(types.size());
  int64_t start = first;
  while (start < n && types[start] != 'I') ++start;
  if (end >= n) return {start, n};
  int64_t a = std::max(end - 1, start);
  while (a < n && types[a] != 'I' && types[a] != 'P') ++a;
  if (a >= n || types[a] == 'P' || a < end) return {start, std::min(a + 1, n)};
  while (a > start && types[a - 1] == 'B') --a;
  return {start, a};
}

struct CutCase {
  const char* fixture;
  int64_t first, end;
  int32_t rate;  // whole frames per second of the GOP time codes
};

std::ostream& operator<<(std::ostream& os, const CutCase& c) {
  return os << c.fixture << " [" << c.first << ", " << c.end << ")";
}

class PsCutAgainstFfmpeg : public ::testing::TestWithParam<CutCase> {};

TEST_P(PsCutAgainstFfmpeg, OutputDecodesToTheInputsFrames) {
  const CutCase& c = GetParam();
  const std::string in = fixture(c.fixture);
  const std::string out = temp_dir() + "/out.mpg";
  const std::string md5_before = md5_file(in);

  ASSERT_EQ(run_cut(in, out, c.first, c.end), kCutOk);
  EXPECT_EQ(md5_file(in), md5_before) << "the input was changed";

  // Layout: a pack header first, the program end code last, SCR never decreasing.
  std::vector<uint8_t> bytes = read_file(out);
  std::vector<Pack> packs;
  bool end_code = false;
  std::string error;
  ASSERT_TRUE(parse_program_stream(bytes, &packs, &end_code, &error)) << error;
  ASSERT_GE(bytes.size(), 8u);
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.begin() + 4), (std::vector<uint8_t>{0, 0, 1, 0xBA}));
  EXPECT_TRUE(end_code) << "no 00 00 01 B9 at the end";
  for (size_t i = 1; i < packs.size(); ++i)
    EXPECT_GE(packs[i].scr, packs[i - 1].scr) << "SCR goes back at pack " << i;

  // ffmpeg decodes it without a complaint of its own (the input's own are allowed).
  std::vector<std::string> input_warnings = decode_warnings(in);
  for (const std::string& w : decode_warnings(out))
    EXPECT_NE(std::find(input_warnings.begin(), input_warnings.end(), w), input_warnings.end())
        << "ffmpeg: " << w;

  // The frames shown are exactly the input's frames over the expected range.
  const std::string in_types = picture_types(in);
  ASSERT_EQ(in_types.substr(0, 1), "I");
  Expected want = expected_range(in_types, c.first, c.end);
  std::vector<std::string> in_md5 = frame_md5s(in);
  ASSERT_EQ(in_md5.size(), in_types.size());
  std::vector<std::string> out_md5 = frame_md5s(out);
  std::vector<std::string> want_md5(in_md5.begin() + want.start, in_md5.begin() + want.end);
  EXPECT_EQ(out_md5, want_md5) << "expected input frames [" << want.start << ", " << want.end << ")";
  EXPECT_EQ(picture_types(out, "-read_intervals %+#1"), "I");

  // GOP headers: time codes count the frames written from 00:00:00:00, broken_link is clear,
  // and each GOP numbers its kept pictures 0..n-1.
  const std::string es = temp_dir() + "/video.m2v";
  ASSERT_EQ(run("ffmpeg -nostdin -v error -i " + sh_quote(out) + " -map 0:v -c copy -f mpeg2video " +
                sh_quote(es)),
            0);
  std::vector<EsPicture> pictures;
  std::vector<EsGop> gops;
  bool seq_end = false;
  scan_video_es(read_file(es), &pictures, &gops, &seq_end);
  ASSERT_FALSE(gops.empty());
  ASSERT_FALSE(pictures.empty());
  EXPECT_EQ(pictures[0].gop_index, 0) << "a picture before the first GOP header";
  std::vector<std::vector<int32_t>> trefs(gops.size());
  std::vector<int64_t> frames_before(gops.size(), 0);
  for (size_t i = 0; i < pictures.size(); ++i) {
    trefs[pictures[i].gop_index].push_back(pictures[i].tref);
    for (size_t g = pictures[i].gop_index + 1; g < gops.size(); ++g) frames_before[g] += 1;
  }
  for (size_t g = 0; g < gops.size(); ++g) {
    const EsGop& h = gops[g];
    int64_t f = frames_before[g];
    EXPECT_EQ(h.pictures + c.rate * (h.seconds + 60 * (h.minutes + 60 * h.hours)), f) << "GOP " << g;
    EXPECT_FALSE(h.broken) << "GOP " << g;
    EXPECT_FALSE(h.drop_frame) << "GOP " << g;
    std::vector<int32_t> sorted = trefs[g];
    std::sort(sorted.begin(), sorted.end());
    for (size_t k = 0; k < sorted.size(); ++k) EXPECT_EQ(sorted[k], int32_t(k)) << "GOP " << g;
  }

  // Time stamps: DTS never goes back and PTS >= DTS in every stream.
  std::string probe;
  run("ffprobe -v error -show_entries packet=stream_index,pts,dts -of csv=p=0 " + sh_quote(out), &probe);
  std::map<int, int64_t> last_dts;
  for (const std::string& line : lines_of(probe)) {
    int stream = 0;
    long long pts = 0, dts = 0;
    if (std::sscanf(line.c_str(), "%d,%lld,%lld", &stream, &pts, &dts) != 3) continue;
    EXPECT_GE(pts, dts) << line;
    if (last_dts.count(stream)) {
      EXPECT_GE(dts, last_dts[stream]) << line;
    }
    last_dts[stream] = dts;
  }

  // Every MPEG-audio stream is whole frames from its first byte to its last.
  for (int32_t id = 0xC0; id <= 0xDF; ++id) {
    std::vector<uint8_t> audio = stream_payload(bytes, packs, id);
    if (audio.empty()) continue;
    size_t at = 0;
    int frames = 0;
    while (at + 4 <= audio.size()) {
      int32_t len = mpa_frame_length(&audio[at], static_cast<int32_t>(audio.size() - at));
      ASSERT_GT(len, 0) << "no frame header at audio byte " << at << " of stream " << id;
      at += len;
      ++frames;
    }
    EXPECT_EQ(at, audio.size()) << "stream " << id << " ends inside a frame";
    EXPECT_GT(frames, 0);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Fixtures, PsCutAgainstFfmpeg,
    ::testing::Values(CutCase{"ps_closed.mpg", 0, 75, 25},    // the whole file from frame 0
                      CutCase{"ps_closed.mpg", 5, 30, 25},    // ends on a B picture in a GOP
                      CutCase{"ps_closed.mpg", 72, 75, 25},   // the last frames of the file
                      CutCase{"ps_open.mpg", 17, 40, 25},     // starts in the middle of an open GOP
                      CutCase{"ps_open.mpg", 0, 12, 25},      // up to the next GOP's I, without its leading B pictures
                      CutCase{"ps_open.mpg", 17, 48, 25},     // the same, later in the file
                      CutCase{"ps_open.mpg", 60, 75, 25},     // to the end
                      CutCase{"ps_open.mpg", 36, 37, 25},     // a single frame asked for: an I frame
                      CutCase{"ps_tff.mpg", 24, 36, 25},      // one GOP, interlaced top first
                      CutCase{"ps_bff.mpg", 13, 50, 25},      // interlaced bottom first
                      CutCase{"ps_422.mpg", 30, 60, 25},      // 4:2:2
                      CutCase{"ps_dvd.vob", 12, 40, 25},      // navigation and padding packs
                      CutCase{"ps_timecode.mpg", 0, 30, 25},  // the input's own time codes
                      CutCase{"ps_ntsc_df.mpg", 20, 70, 30},  // 29.97 drop-frame input
                      // Small packs: the header group and each audio frame span several packs.
                      CutCase{"ps_small_packs.mpg", 17, 40, 25},
                      CutCase{"ps_small_packs.mpg", 60, 75, 25},
                      CutCase{"ps_small_packs.mpg", 12, 13, 25}),
    [](const ::testing::TestParamInfo<CutCase>& info) {
      std::string name = info.param.fixture;
      name = name.substr(0, name.find('.')) + "_" + std::to_string(info.param.first) + "_" +
             std::to_string(info.param.end);
      return name;
    });

// A cut of the whole file from frame 0 changes nothing of the video of a stream that already
// starts with a system header, a sequence header and an I picture and counts its time codes
// from 0 at a whole frame rate: its video is the input's, byte for byte. Its audio is the
// input's frames that play during the video, one piece of the input's audio from its start.
TEST(PsCutWhole, CutFromFrameZeroToTheEndKeepsTheInputsStreams) {
  for (const char* name : {"ps_closed.mpg", "ps_open.mpg", "ps_tff.mpg", "ps_bff.mpg", "ps_422.mpg",
                           "ps_dvd.vob", "ps_timecode.mpg"}) {
    SCOPED_TRACE(name);
    const std::string out = temp_dir() + "/out.mpg";
    ASSERT_EQ(run_cut(fixture(name), out, 0, 1 << 20), kCutOk);
    const std::vector<uint8_t> in_bytes = read_file(fixture(name));
    const std::vector<uint8_t> out_bytes = read_file(out);
    std::vector<Pack> in_packs, out_packs;
    bool end_code = false;
    std::string error;
    ASSERT_TRUE(parse_program_stream(in_bytes, &in_packs, &end_code, &error)) << error;
    ASSERT_TRUE(parse_program_stream(out_bytes, &out_packs, &end_code, &error)) << error;
    EXPECT_TRUE(end_code);
    EXPECT_TRUE(stream_payload(out_bytes, out_packs, 0xE0) == stream_payload(in_bytes, in_packs, 0xE0));
    const std::vector<uint8_t> audio_in = stream_payload(in_bytes, in_packs, 0xC0);
    const std::vector<uint8_t> audio_out = stream_payload(out_bytes, out_packs, 0xC0);
    ASSERT_FALSE(audio_out.empty());
    EXPECT_TRUE(std::equal(audio_out.begin(), audio_out.end(), audio_in.begin()))
        << "the audio is not the input's from its first frame";
  }
}

// --- The audio edge trim on a real cut ---

// The cut writes its audio in packets of whole frames, so the edge trim that follows finds
// nothing to change: the recorded packets are the first and last audio packets of the output.
TEST(PsCutAudioTrim, AudioPacketsOfWholeFramesNeedNoTrim) {
  const std::string dir = temp_dir();
  const std::string out = dir + "/out.mpg";
  CutterOps ops;
  cutter_ops_defaults(&ops);
  ASSERT_TRUE(ps_cutter_open(fixture("ps_open.mpg").c_str(), &ops));
  AudioEdgeTable table;
  ASSERT_EQ(ps_cut_with_table(&ops, out.c_str(), 17, 40, &table, false), kCutOk);
  ops.close(&ops);
  std::vector<uint8_t> untrimmed = read_file(out);
  std::vector<Pack> packs;
  bool end_code;
  std::string error;
  ASSERT_TRUE(parse_program_stream(untrimmed, &packs, &end_code, &error)) << error;
  std::vector<size_t> audio;
  for (const Pack& p : packs)
    for (const Packet& k : p.packets)
      if (k.id == 0xC0) audio.push_back(k.offset);
  ASSERT_GE(audio.size(), 2u);
  ASSERT_EQ(table.first[0xC0], audio.front());
  ASSERT_EQ(table.last[0xC0], audio.back());
  ASSERT_TRUE(trim_audio_edges(out.c_str(), &table));
  EXPECT_TRUE(audio_edge_table_empty(&table));
  EXPECT_TRUE(read_file(out) == untrimmed);
}

// --- Status, progress and failures ---

int32_t calls = 0;
int32_t last_percent = -1;
bool percent_went_back = false;
int32_t stop_at_first(const char*, int32_t) { return ++calls >= 1; }
int32_t stop_at_fiftieth(const char*, int32_t) { return ++calls >= 50; }
int32_t hundreds = 0;
int32_t record_percent(const char*, int32_t percent) {
  if (percent < last_percent) percent_went_back = true;
  last_percent = percent;
  hundreds += percent == 100;
  ++calls;
  return 0;
}

TEST(PsCutStatus, CancelAtTheFirstCallWritesNothing) {
  const std::string out = temp_dir() + "/out.mpg";
  calls = 0;
  EXPECT_EQ(run_cut(fixture("ps_closed.mpg"), out, 0, 75, stop_at_first), kCutCancelled);
  EXPECT_EQ(calls, 1);
  EXPECT_NE(access(out.c_str(), F_OK), 0) << "an output file was made";
}

TEST(PsCutStatus, CancelAfterTheStartLeavesTheOutputAsItStands) {
  const std::string out = temp_dir() + "/out.mpg";
  calls = 0;
  EXPECT_EQ(run_cut(fixture("ps_closed.mpg"), out, 0, 75, stop_at_fiftieth), kCutCancelled);
  std::vector<uint8_t> bytes = read_file(out);
  ASSERT_GT(bytes.size(), 4u);
  EXPECT_NE(std::vector<uint8_t>(bytes.end() - 4, bytes.end()), (std::vector<uint8_t>{0, 0, 1, 0xB9}));
  EXPECT_LT(bytes.size(), read_file(fixture("ps_closed.mpg")).size());
}

TEST(PsCutStatus, ProgressRisesAndEndsWithOneHundred) {
  const std::string out = temp_dir() + "/out.mpg";
  calls = 0;
  last_percent = -1;
  percent_went_back = false;
  // The end lies in the last GOP: the packs read after it must not reach 100 before the end.
  for (int64_t end : {48, 72}) {
    calls = 0;
    hundreds = 0;
    last_percent = -1;
    EXPECT_EQ(run_cut(fixture("ps_closed.mpg"), out, 12, end, record_percent), kCutOk);
    EXPECT_GT(calls, 10);
    EXPECT_FALSE(percent_went_back);
    EXPECT_EQ(last_percent, 100);
    EXPECT_EQ(hundreds, 1) << "100 is reported once, for the complete output";
  }
}

TEST(PsCutStatus, OutputInAMissingFolderIsReported) {
  const std::string out = temp_dir() + "/no/such/folder/out.mpg";
  EXPECT_EQ(run_cut(fixture("ps_closed.mpg"), out, 0, 75), kCutOutputNotCreated);
  EXPECT_NE(access(out.c_str(), F_OK), 0);
}

TEST(PsCutStatus, StartPastTheLastIFrameIsReported) {
  const std::string out = temp_dir() + "/out.mpg";
  EXPECT_EQ(run_cut(fixture("ps_closed.mpg"), out, 73, 75), kCutNoStart);
  EXPECT_NE(access(out.c_str(), F_OK), 0);
  EXPECT_EQ(run_cut(fixture("ts_188.ts"), out, 0, 75), kCutNoStart);  // no pack header at all
}

TEST(PsCutStatus, WriteErrorIsReported) {
  if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
  calls = 0;
  hundreds = 0;
  EXPECT_EQ(run_cut(fixture("ps_closed.mpg"), "/dev/full", 0, 75, record_percent), kCutWriteError);
  EXPECT_EQ(hundreds, 0);
  EXPECT_EQ(access("/dev/full", W_OK), 0) << "the device must stay";
}

// ps_truncated.mpg ends inside a video packet: a cut that runs on to its end would hold a last
// picture cut off, and is damaged; one that ends before it is whole.
TEST(PsCutStatus, TruncatedInputIsDamagedAtItsEnd) {
  const std::string out = temp_dir() + "/out.mpg";
  EXPECT_EQ(run_cut(fixture("ps_truncated.mpg"), out, 12, 1000), kCutInputDamaged);
  EXPECT_NE(access(out.c_str(), F_OK), 0);
  ASSERT_EQ(run_cut(fixture("ps_truncated.mpg"), out, 12, 36), kCutOk);
  std::vector<uint8_t> bytes = read_file(out);
  std::vector<Pack> packs;
  bool end_code;
  std::string error;
  EXPECT_TRUE(parse_program_stream(bytes, &packs, &end_code, &error)) << error;
  EXPECT_TRUE(end_code);
}

// The start picture lies in the last video pack of the input: it must still be written.
TEST(PsCutStatus, StartInTheLastVideoPackIsWritten) {
  const std::string dir = temp_dir();
  std::vector<uint8_t> input = read_file(fixture("ps_closed.mpg"));
  std::vector<Pack> packs;
  bool end_code;
  std::string error;
  ASSERT_TRUE(parse_program_stream(input, &packs, &end_code, &error)) << error;
  // The pack in which the picture start code of the last I picture (frame 72) begins.
  std::string probe;
  run("ffprobe -v error -select_streams v -show_entries packet=pos,flags -of csv=p=0 " +
          sh_quote(fixture("ps_closed.mpg")),
      &probe);
  long long key_pos = -1;
  for (const std::string& line : lines_of(probe))
    if (line.find('K') != std::string::npos) key_pos = std::atoll(line.c_str());
  ASSERT_GT(key_pos, 0);
  size_t cut_at = 0;
  for (size_t i = 0; i < packs.size(); ++i)
    if (packs[i].offset > static_cast<size_t>(key_pos)) {
      cut_at = packs[i].offset;
      break;
    }
  ASSERT_GT(cut_at, 0u);
  // Keep the packs up to the one holding the I picture's start, then drop every later video
  // pack (other packs stay), so that pack is the last video pack.
  std::vector<uint8_t> shortened(input.begin(), input.begin() + cut_at);
  const std::string in = dir + "/short.mpg";
  write_file(in, shortened);
  const std::string out = dir + "/out.mpg";
  ASSERT_EQ(run_cut(in, out, 72, 75), kCutOk);
  std::vector<uint8_t> bytes = read_file(out);
  ASSERT_TRUE(parse_program_stream(bytes, &packs, &end_code, &error)) << error;
  EXPECT_TRUE(end_code);
  std::vector<uint8_t> video = stream_payload(bytes, packs, 0xE0);
  std::vector<EsPicture> pictures;
  std::vector<EsGop> gops;
  bool seq_end;
  scan_video_es(video, &pictures, &gops, &seq_end);
  ASSERT_FALSE(pictures.empty());
  EXPECT_EQ(pictures[0].type, 1);
}

}  // namespace

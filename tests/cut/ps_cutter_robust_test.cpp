// The program-stream cutter on damaged and unusual inputs: never a crash or a hang, and the
// input is never written.
#include <gtest/gtest.h>
#include <unistd.h>

#include <random>

#include "ps_test_util.h"
#include "support/test_support.h"

namespace {

using namespace testing_support;
using namespace ps_test;

TEST(PsCutRobust, DamagedStreamsNeverBreakTheCutter) {
  const std::vector<uint8_t> original = read_file(fixture("ps_open.mpg"));
  ASSERT_FALSE(original.empty());
  const std::string dir = temp_dir();
  std::mt19937 rng(12345);
  int completed = 0;
  for (int round = 0; round < 40; ++round) {
    std::vector<uint8_t> bytes = original;
    // Damage aimed at the syntax: start codes, their lengths and header fields.
    int hits = 1 + static_cast<int>(rng() % 40);
    for (int i = 0; i < hits; ++i) {
      size_t at = rng() % bytes.size();
      for (size_t k = at; k + 3 < bytes.size() && k < at + 4096; ++k)
        if (bytes[k] == 0 && bytes[k + 1] == 0 && bytes[k + 2] == 1) {
          at = k + 3 + rng() % 12;
          break;
        }
      if (at < bytes.size()) bytes[at] = static_cast<uint8_t>(rng());
    }
    if (round % 4 == 3) bytes.resize(rng() % bytes.size());
    const std::string in = dir + "/in.mpg";
    write_file(in, bytes);
    const std::string before = md5_file(in);
    int64_t first = rng() % 60;
    int64_t end = first + rng() % 40;
    CutStatus status = run_cut(in, dir + "/out.mpg", first, end);
    EXPECT_TRUE(status == kCutOk || status == kCutNoStart || status == kCutOutputNotCreated ||
                status == kCutInputDamaged || status == kCutNoIFrameInRange)
        << "round " << round << ": " << cut_status_text(status);
    EXPECT_EQ(md5_file(in), before) << "round " << round;
    if (status != kCutOk) {
      EXPECT_NE(access((dir + "/out.mpg").c_str(), F_OK), 0) << "round " << round;
    }
    unlink((dir + "/out.mpg").c_str());
    // A damaged pack start code is found and passed over: the cut still runs to its end.
    completed += status == kCutOk || status == kCutInputDamaged;
  }
  EXPECT_GT(completed, 10);  // most damage still leaves a stream that can be cut
}

// One pack start code damaged to 00 00 00 BA at 40 % of the file (about frame 30): the cutter
// finds the next pack header and carries on. A cut whose frames are read over the damage is
// reported damaged and leaves no output; one that ends before it is whole.
TEST(PsCutRobust, DamagedPackStartCodeIsPassedOverAndReported) {
  std::vector<uint8_t> bytes = read_file(fixture("ps_closed.mpg"));
  std::vector<Pack> packs;
  bool end_code = false;
  std::string error;
  ASSERT_TRUE(parse_program_stream(bytes, &packs, &end_code, &error)) << error;
  size_t at = 0;
  for (const Pack& p : packs)
    if (p.offset >= bytes.size() * 2 / 5) {
      at = p.offset;
      break;
    }
  ASSERT_GT(at, 0u);
  bytes[at + 2] = 0;
  const std::string dir = temp_dir();
  const std::string in = dir + "/damaged.mpg";
  write_file(in, bytes);
  struct Case {
    int64_t first, end;
    CutStatus status;
  } cases[] = {
      {0, 73, kCutInputDamaged},  // the damage lies inside the range
      {48, 73, kCutInputDamaged},  // before the start: the frames counted may be wrong
      {0, 12, kCutOk},            // the range ends before the damage
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "[" << c.first << ", " << c.end << ")");
    const std::string out = dir + "/out.mpg";
    EXPECT_EQ(run_cut(in, out, c.first, c.end), c.status);
    EXPECT_EQ(access(out.c_str(), F_OK) == 0, c.status == kCutOk);
    unlink(out.c_str());
  }
}

TEST(PsCutRobust, OutputOntoTheInputIsRefused) {
  const std::string dir = temp_dir();
  const std::string in = dir + "/same.mpg";
  write_file(in, read_file(fixture("ps_closed.mpg")));
  const std::string before = md5_file(in);
  EXPECT_EQ(run_cut(in, in, 0, 75), kCutOutputNotCreated);
  EXPECT_EQ(md5_file(in), before);
  // Also through another name of the same file.
  ASSERT_EQ(link(in.c_str(), (dir + "/other.mpg").c_str()), 0);
  EXPECT_EQ(run_cut(in, dir + "/other.mpg", 0, 75), kCutOutputNotCreated);
  EXPECT_EQ(md5_file(in), before);
}

TEST(PsCutRobust, StreamWithoutVideoHasNoStart) {
  const std::string dir = temp_dir();
  ASSERT_EQ(run("ffmpeg -nostdin -v error -i " + sh_quote(fixture("ps_closed.mpg")) +
                " -vn -c:a copy -f vob " + sh_quote(dir + "/audio.mpg")),
            0);
  EXPECT_EQ(run_cut(dir + "/audio.mpg", dir + "/out.mpg", 0, 75), kCutNoStart);
  EXPECT_NE(access((dir + "/out.mpg").c_str(), F_OK), 0);
}

TEST(PsCutRobust, PacksWithoutPacketsAndStreamsWithOddPackSizes) {
  // A pack with no packets between the video packs, and small packs (the video of a start code
  // with its header fields may spread over two packs, never more).
  EsBuilder es;
  for (int g = 0; g < 3; ++g) {
    es.sequence_header();
    es.gop(true);
    for (auto [tref, type] : {std::pair{0, 1}, {2, 2}, {1, 3}}) es.picture(tref, type, false, 25);
  }
  es.sequence_end();
  for (int chunk : {16, 17, 23, 64, 200}) {
    const std::string dir = temp_dir();
    std::vector<uint8_t> ps = mux_program_stream(es.bytes, chunk);
    // An empty pack (header only) after the first pack.
    std::vector<uint8_t> empty(ps.begin(), ps.begin() + 14);
    ASSERT_LT(size_t(14 + 9 + chunk), ps.size());
    ps.insert(ps.begin() + 14 + 9 + chunk, empty.begin(), empty.end());
    write_file(dir + "/in.mpg", ps);
    ASSERT_EQ(run_cut(dir + "/in.mpg", dir + "/out.mpg", 3, 6), kCutOk) << chunk;
    std::vector<uint8_t> out = read_file(dir + "/out.mpg");
    std::vector<Pack> packs;
    bool end_code = false;
    std::string error;
    ASSERT_TRUE(parse_program_stream(out, &packs, &end_code, &error)) << chunk << ": " << error;
    EXPECT_TRUE(end_code);
    std::vector<EsPicture> pictures;
    std::vector<EsGop> gops;
    bool seq_end = false;
    scan_video_es(stream_payload(out, packs, 0xE0), &pictures, &gops, &seq_end);
    ASSERT_EQ(pictures.size(), 3u) << chunk;  // the second GOP
    EXPECT_EQ(pictures[0].type, 1);
    EXPECT_TRUE(seq_end);
  }
  // Packs too small for that: whatever comes out, nothing breaks.
  for (int chunk : {1, 2, 3, 5}) {
    const std::string dir = temp_dir();
    write_file(dir + "/in.mpg", mux_program_stream(es.bytes, chunk));
    CutStatus status = run_cut(dir + "/in.mpg", dir + "/out.mpg", 3, 6);
    EXPECT_TRUE(status == kCutOk || status == kCutNoStart) << chunk;
  }
}

}  // namespace

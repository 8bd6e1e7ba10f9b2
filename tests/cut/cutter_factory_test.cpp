#include "cut/cutter_factory.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "cut/es_cutter.h"
#include "cut/ps_cutter.h"
#include "support/test_support.h"

namespace {

using testing_support::fixture;
using testing_support::read_file;
using testing_support::temp_dir;
using testing_support::write_file;

enum class Choice { kRefused, kProgramStream, kElementaryStream };

const char* choice_name(Choice c) {
  switch (c) {
    case Choice::kRefused: return "refused";
    case Choice::kProgramStream: return "program-stream cutter";
    case Choice::kElementaryStream: return "elementary-stream cutter";
  }
  return "?";
}

// The cutter create_cutter installs for the file, after checking that a refusal leaves the
// defaults and no reader, and that closing puts the defaults back.
Choice choice_for(const std::string& path) {
  CutterOps ops;
  ops.reader = reinterpret_cast<StreamReader*>(1);
  ops.cut = nullptr;
  ops.close = nullptr;
  ops.progress = nullptr;
  int32_t ok = create_cutter(path.c_str(), &ops);
  EXPECT_EQ(ops.progress, &cutter_noop_progress);
  Choice c = Choice::kRefused;
  if (!ok) {
    EXPECT_EQ(ops.reader, nullptr);
    EXPECT_EQ(ops.cut, &cutter_noop_cut);
    EXPECT_EQ(ops.close, &cutter_ops_reset);
    return c;
  }
  EXPECT_NE(ops.reader, nullptr);
  if (ops.cut == &ps_cut) c = Choice::kProgramStream;
  if (ops.cut == &es_cut) c = Choice::kElementaryStream;
  EXPECT_NE(c, Choice::kRefused) << "an unknown cut operation was installed";
  ops.close(&ops);
  EXPECT_EQ(ops.reader, nullptr);
  EXPECT_EQ(ops.cut, &cutter_noop_cut);
  return c;
}

std::vector<uint8_t> operator+(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(CutterFactory, ChoosesByTheFirstStartCodeAndRefusesTransportStreams) {
  std::string dir = temp_dir();
  auto made = [&](const std::string& name, const std::vector<uint8_t>& bytes) {
    write_file(dir + "/" + name, bytes);
    return dir + "/" + name;
  };
  std::vector<uint8_t> garbage(300, 0xFF);
  garbage[10] = 0x00;  // a lone zero and "00 00" do not make a start code
  garbage[20] = 0x00;
  garbage[21] = 0x00;
  struct Case {
    std::string path;
    Choice want;
  } cases[] = {
      {fixture("ps_closed.mpg"), Choice::kProgramStream},
      {fixture("ps_dvd.vob"), Choice::kProgramStream},
      {fixture("mpeg1_system.mpg"), Choice::kProgramStream},
      {fixture("video_closed.m2v"), Choice::kElementaryStream},
      {fixture("video.m1v"), Choice::kElementaryStream},
      {made("garbage_then_es.m2v", garbage + read_file(fixture("video_open.m2v"))),
       Choice::kElementaryStream},
      {made("garbage_then_ps.mpg", garbage + read_file(fixture("ps_open.mpg"))),
       Choice::kProgramStream},
      {made("end_code_first.m2v", std::vector<uint8_t>{0, 0, 1, 0xB9, 0, 0, 1, 0xBA}),
       Choice::kElementaryStream},
      {made("system_header_first.mpg", std::vector<uint8_t>{0, 0, 1, 0xBB, 0, 0}),
       Choice::kProgramStream},
      {made("no_start_code.bin", std::vector<uint8_t>(5000, 0x55) + std::vector<uint8_t>{0, 0}),
       Choice::kRefused},
      {made("empty.m2v", {}), Choice::kRefused},
      {dir + "/missing.m2v", Choice::kRefused},
      {dir, Choice::kRefused},
      {fixture("ts_188.ts"), Choice::kRefused},
      {fixture("ts_192.m2ts"), Choice::kRefused},
      {fixture("ts_204.ts"), Choice::kRefused},
      {fixture("ts_noisy.ts"), Choice::kRefused},
  };
  for (const Case& c : cases) {
    Choice got = choice_for(c.path);
    EXPECT_EQ(got, c.want) << c.path << ": " << choice_name(got) << ", want " << choice_name(c.want);
  }
}

TEST(CutterFactory, RefusedInputMakesNoOutput) {
  std::string out = temp_dir() + "/out.mpg";
  for (const char* name : {"ts_188.ts", "ts_noisy.ts"}) {
    CutterOps ops;
    ASSERT_EQ(create_cutter(fixture(name).c_str(), &ops), 0) << name;
    ops.cut(&ops, out.c_str(), 0, 75);
    ops.close(&ops);
    struct stat st;
    EXPECT_NE(stat(out.c_str(), &st), 0) << name;
  }
}

// Whether the gap count alone (most gaps between the 0x47 bytes of the first 460224 bytes have one
// length) would take the file for a transport stream.
bool gap_count_says_transport_stream(const std::string& path) {
  std::vector<uint8_t> d = read_file(path);
  d.resize(std::min<size_t>(d.size(), 460224));
  std::vector<size_t> counters(376, 0);
  size_t count = 0, prev = 0;
  bool seen = false;
  for (size_t i = 0; i < d.size(); ++i) {
    if (d[i] != 0x47) continue;
    if (!seen && i > 188) return false;
    size_t gap = seen ? i - prev : 0;
    if (gap >= 376) return false;
    ++counters[gap];
    ++count;
    prev = i;
    seen = true;
  }
  return seen && *std::max_element(counters.begin(), counters.end()) > count / 2;
}

// Compressed payload holds about one 0x47 byte in every 256, near one per packet, and each one
// splits a gap of a packet's length in two; so in real transport streams gaps of the packet
// length are often not the majority (on these fixtures the plain ones miss it; the noisy one,
// with more stuffing, may go either way). The packet boundaries decide.
TEST(CutterFactory, TransportStreamsThatDefeatTheGapCountAreRefused) {
  int defeated = 0;
  for (const char* name : {"ts_188.ts", "ts_192.m2ts", "ts_204.ts", "ts_noisy.ts"}) {
    if (!gap_count_says_transport_stream(fixture(name))) {
      ++defeated;
      std::printf("the gap count misses %s\n", name);
    }
    EXPECT_EQ(choice_for(fixture(name)), Choice::kRefused) << name;
  }
  EXPECT_GT(defeated, 0) << "no fixture shows the gap count failing";
}

TEST(CutterFactory, ProbeOfSyncBytes) {
  auto packets = [](int32_t size, int32_t sync_at, int32_t count, uint8_t fill) {
    std::vector<uint8_t> v(static_cast<size_t>(size) * count, fill);
    for (int32_t k = 0; k < count; ++k) v[static_cast<size_t>(k) * size + sync_at] = 0x47;
    return v;
  };
  std::vector<uint8_t> shifted = std::vector<uint8_t>(189, 0x11) + packets(188, 0, 40, 0x11);
  std::vector<uint8_t> gap = packets(188, 0, 5, 0x11) + std::vector<uint8_t>(400, 0x11) +
                             packets(188, 0, 40, 0x11);
  // Packets of 188 whose payload is full of 0x47 bytes still have a sync byte at every boundary.
  std::vector<uint8_t> busy = packets(188, 0, 40, 0x11);
  for (size_t i = 0; i < busy.size(); ++i)
    if (i % 188 != 0 && i % 3 == 0) busy[i] = 0x47;
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    bool want;
  } cases[] = {
      {"188-byte packets, no 0x47 in the payload", packets(188, 0, 40, 0x11), true},
      {"192-byte packets, sync after a 4-byte prefix", packets(192, 4, 40, 0x11), true},
      {"204-byte packets", packets(204, 0, 40, 0x11), true},
      {"188-byte packets with busy payload", busy, true},
      {"first 0x47 at offset 189", shifted, false},
      {"a gap of 400 bytes", gap, false},
      {"a program stream", read_file(fixture("ps_closed.mpg")), false},
      {"an elementary stream", read_file(fixture("video_open.m2v")), false},
      {"three bytes", std::vector<uint8_t>{0x11, 0x22, 0x33}, false},
  };
  std::string dir = temp_dir();
  for (const Case& c : cases) {
    std::string path = dir + "/probe.bin";
    write_file(path, c.bytes);
    StreamReader* r = sr_open(path.c_str());
    ASSERT_NE(r, nullptr) << c.what;
    sr_skip_bits(r, 16);
    EXPECT_EQ(probe_transport_stream(r), c.want) << c.what;
    EXPECT_EQ(sr_tell(r), 0) << c.what;
    EXPECT_EQ(sr_show_bits(r, 8), c.bytes[0]) << c.what;
    sr_close(r);
  }
}

}  // namespace

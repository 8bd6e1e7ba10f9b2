/*
 * Checks the PES packet assembler and the functions that read a packet once it is collected.
 * Assembler ties a PesAssembler to pes_init and pes_reset, and packet and header_with_stamps build
 * raw packets and MPEG-2 header bytes. pes_feed first searches for a start code and the six-byte
 * prefix, which leaves state at 0. It then collects the packet's bytes into buffer, and state
 * counts them. parse_pes_header, pes_timestamps, pes_classify, pes_payload_size and
 * pes_copy_payload then read that buffer. The last test compares each packet's stamps in the
 * program-stream fixtures with what ffprobe reports.
 */
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <sanitizer/asan_interface.h>

#include "input/stream_input.h"
#include "support/test_support.h"

using namespace testing_support;

namespace {

struct Assembler {
  PesAssembler a;
  Assembler() { pes_init(&a); }
  ~Assembler() { pes_reset(&a); }
  // Returns how many of the given bytes the assembler took. That can be fewer than given, 0 once a
  // packet is complete, or negative when bytes from an earlier feed belong to the next start code.
  int32_t feed(const std::vector<uint8_t>& bytes) {
    return pes_feed(&a, bytes.data(), static_cast<int32_t>(bytes.size()));
  }
};

// A complete packet: start code, stream id, length, then the bytes after the length field.
std::vector<uint8_t> packet(uint8_t id, const std::vector<uint8_t>& body) {
  // The 16-bit length is big-endian and counts only the bytes after the length field; for example
  // a 2000-byte body gives 0x07, 0xD0.
  std::vector<uint8_t> p{0, 0, 1, id, uint8_t(body.size() >> 8), uint8_t(body.size())};
  p.insert(p.end(), body.begin(), body.end());
  return p;
}

// MPEG-2 header flag bytes with a PTS (and DTS), then header_data_length bytes in all.
std::vector<uint8_t> header_with_stamps(int64_t pts, int64_t dts, int data_length) {
  // Packs a 33-bit time into five bytes: the 4-bit prefix with bits 32..30, then two groups of 15
  // bits. A marker bit of 1 follows each group.
  auto stamp = [](int prefix, int64_t t) {
    return std::vector<uint8_t>{uint8_t(prefix << 4 | ((t >> 29) & 0x0E) | 1), uint8_t(t >> 22),
                                uint8_t(((t >> 14) & 0xFE) | 1), uint8_t(t >> 7),
                                uint8_t(((t << 1) & 0xFE) | 1)};
  };
  // The first byte 0x80 carries the MPEG-2 '10' marker. Flags 0xC0 signal both PTS and DTS, and
  // 0x80 signals PTS alone. The PTS prefix is 3 or 2 to match.
  std::vector<uint8_t> h{0x80, uint8_t(dts >= 0 ? 0xC0 : 0x80), uint8_t(data_length)};
  auto p = stamp(dts >= 0 ? 3 : 2, pts);
  h.insert(h.end(), p.begin(), p.end());
  if (dts >= 0) {
    auto d = stamp(1, dts);
    h.insert(h.end(), d.begin(), d.end());
  }
  while (static_cast<int>(h.size()) < data_length + 3) h.push_back(0xFF);
  return h;
}

TEST(PesAssembly, StartSplitIntoOneByteFeeds) {
  Assembler s;
  // Every single byte is taken, and after the sixth the length 0x07D0 = 2000 is known. So the
  // start search keeps its progress across feeds.
  for (uint8_t b : {0x00, 0x00, 0x01, 0xE0, 0x07, 0xD0}) EXPECT_EQ(s.feed({b}), 1);
  EXPECT_EQ(s.a.state, 0);
  EXPECT_EQ(s.a.stream_id, 0xE0);
  EXPECT_EQ(s.a.length, 2000);
}

TEST(PesAssembly, StartsThatMustBeFoundOrPassedOver) {
  struct Case {
    std::vector<uint8_t> bytes;
    int32_t id;
    int32_t consumed;  // bytes taken up to state 0
  };
  // consumed is the index just after the six-byte prefix, length field included. For example, the
  // fourth case has five 7s before the start code, so 5 + 6 = 11.
  const Case cases[] = {
      {{0, 0, 0, 0, 1, 0xC0, 0, 0x10}, 0xC0, 8},                        // run of zeros before 01
      {{0, 0, 1, 0xBA, 0x44, 0, 0, 1, 0xB3, 0, 0, 1, 0xE0, 0, 4}, 0xE0, 15},  // pack, sequence passed
      {{0, 0, 1, 0, 0, 1, 0xE0, 0, 4}, 0xE0, 9},                        // zero after 01 starts it
      {{7, 7, 7, 7, 7, 0, 0, 1, 0xBD, 0, 0}, 0xBD, 11},
  };
  for (const Case& c : cases) {
    Assembler s;
    EXPECT_EQ(pes_feed_header(&s.a, c.bytes.data(), int32_t(c.bytes.size())), c.consumed);
    EXPECT_EQ(s.a.state, 0);
    EXPECT_EQ(s.a.stream_id, c.id);
  }
}

TEST(PesAssembly, FixedLengthPacketCompletes) {
  Assembler s;
  EXPECT_EQ(s.feed({0, 0, 1, 0xE0, 0, 10}), 6);
  EXPECT_EQ(s.feed({1, 2, 3, 4}), 4);
  EXPECT_EQ(s.feed({5, 6, 7, 8}), 4);
  // A length of 10 is filled by 4 + 4 + 2. Only 2 bytes of the third feed are taken, and later
  // feeds take nothing while state stays at 10.
  EXPECT_EQ(s.feed({9, 10, 11, 12}), 2);
  EXPECT_EQ(s.feed({13}), 0);
  EXPECT_EQ(s.a.state, 10);
}

TEST(PesAssembly, UnboundedPacketEndsAtTheNextPesStartCode) {
  std::vector<uint8_t> payload(184 * 3, 0x11);
  // Video start codes inside the payload do not end it.
  payload[10] = 0, payload[11] = 0, payload[12] = 1, payload[13] = 0x00;
  payload[200] = 0, payload[201] = 0, payload[202] = 1, payload[203] = 0xB3;
  Assembler s;
  // A length of 0 makes the packet unbounded. The three header bytes 0x80, 0, 0 count in state,
  // which is why the expected states below start with 3 +.
  std::vector<uint8_t> head{0, 0, 1, 0xE0, 0, 0, 0x80, 0, 0};
  EXPECT_EQ(s.feed(head), 9);
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(s.feed(std::vector<uint8_t>(payload.begin() + 184 * i, payload.begin() + 184 * (i + 1))), 184);
  // The 0xE0 start code ends the packet and none of it is taken. The 00 00 01 00 and 00 00 01 B3
  // codes in the payload were collected as data.
  EXPECT_EQ(s.feed({0, 0, 1, 0xE0, 0, 0}), 0);
  EXPECT_EQ(s.a.state, 3 + 552);

  // The next start code begins two bytes before the end of a feed: -2, and the count shrinks.
  Assembler t;
  t.feed(head);
  std::vector<uint8_t> tail(payload.begin(), payload.begin() + 100);
  tail.push_back(0);
  tail.push_back(0);
  EXPECT_EQ(t.feed(tail), 102);
  // State drops to 3 + 100, leaving out the two zeros taken earlier. The negative return counts
  // how many already-fed bytes belong to the next packet.
  EXPECT_EQ(t.feed({1, 0xC0, 0, 0}), -2);
  EXPECT_EQ(t.a.state, 3 + 100);
}

TEST(PesAssembly, UnboundedPacketWithoutAnEndIsCapped) {
  Assembler s;
  s.feed({0, 0, 1, 0xE0, 0, 0, 0x80, 0, 0});
  std::vector<uint8_t> chunk(1 << 20, 0x22);
  int64_t total = 3;
  // Feeds 1 MiB chunks until one is only partly taken. The three header bytes plus every byte
  // taken must add up to kMaxUnboundedPes, and the payload is that total minus those 3 header
  // bytes.
  for (int i = 0; i < 40; ++i) {
    int32_t r = s.feed(chunk);
    total += r;
    if (r < static_cast<int32_t>(chunk.size())) break;
  }
  EXPECT_EQ(total, kMaxUnboundedPes);
  EXPECT_TRUE(pes_unbounded_full(&s.a));
  EXPECT_EQ(s.feed(chunk), 0);
  EXPECT_EQ(pes_payload_size(&s.a), kMaxUnboundedPes - 3);
}

#if defined(__SANITIZE_ADDRESS__)
// Detects AddressSanitizer by GCC's macro or Clang's __has_feature, so the poison checks below run
// only when it is present.
constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif
#else
constexpr bool kAddressSanitizer = false;
#endif

// An assembler restarted between packets keeps its buffer for every packet that fits (the
// bytes past a shorter packet unaddressable under AddressSanitizer), takes a new one for a
// longer packet, and lets an unbounded packet grow in the kept one; each packet reads back whole.
TEST(PesAssembly, RestartKeepsTheBufferForPacketsThatFit) {
  Assembler s;
  auto body = [](size_t n, uint8_t v) { return std::vector<uint8_t>(n, v); };
  struct Step {
    size_t length;  // 0: an unbounded packet of 300 bytes, ended by the next start code
    bool same_buffer;
    bool tail_unaddressable;
  };
  // The buffer must grow for the first 1000-byte packet and for the 1500-byte one. The 400, 1000,
  // unbounded 300 and 200 packets fit and keep the buffer. The byte just past the payload is
  // checked for poison only after the 400 and 200 packets.
  const Step steps[] = {{1000, false, false}, {400, true, true}, {1000, true, false},
                        {1500, false, false}, {0, true, false},  {200, true, true}};
  const uint8_t* last = nullptr;
  uint8_t fill = 1;
  for (const Step& step : steps) {
    pes_restart(&s.a);
    std::vector<uint8_t> bytes;
    size_t payload = step.length;
    if (step.length) {
      bytes = packet(0xE0, body(step.length, fill));
    } else {
      bytes = {0, 0, 1, 0xE0, 0, 0};
      const std::vector<uint8_t> b = body(300, fill);
      bytes.insert(bytes.end(), b.begin(), b.end());
      // The trailing start code ends the unbounded packet after 300 payload bytes.
      bytes.insert(bytes.end(), {0, 0, 1, 0xE0});
      payload = 300;
    }
    s.feed(bytes);
    ASSERT_EQ(s.a.state, static_cast<int32_t>(payload)) << step.length;
    if (step.same_buffer) {
      EXPECT_EQ(s.a.buffer, last) << step.length;
    }
    EXPECT_GE(s.a.capacity, static_cast<int32_t>(payload));
    for (size_t i = 0; i < payload; ++i) ASSERT_EQ(s.a.buffer[i], fill) << step.length << " " << i;
    if constexpr (kAddressSanitizer) {
      // In every case the last payload byte must stay addressable.
      EXPECT_EQ(__asan_address_is_poisoned(s.a.buffer + payload - 1), 0);
      if (step.tail_unaddressable) {
        EXPECT_NE(__asan_address_is_poisoned(s.a.buffer + payload), 0) << step.length;
      }
    }
    last = s.a.buffer;
    ++fill;
  }
}

TEST(PesAssembly, NumberedSubstreamShorterThanItsFourBytes) {
  Assembler s;
  // Header length 0 puts the substream byte 0x80 right after the flags, but only one byte follows
  // it. That is fewer than the four substream bytes, so no payload remains.
  s.feed(packet(0xBD, {0x80, 0x00, 0, 0x80, 1}));
  EXPECT_EQ(pes_payload_size(&s.a), 0);
}

TEST(PesHeader, TimeStampsAndPayload) {
  Assembler s;
  // Data length 5 holds exactly one PTS, so the payload starts at 3 + 5 = 8 and is the bytes 1, 2,
  // 3. The PTS is the largest 33-bit value, which checks that the top bit survives.
  auto body = header_with_stamps(0x1FFFFFFFFLL, -1, 5);
  body.insert(body.end(), {1, 2, 3});
  s.feed(packet(0xE0, body));
  PesHeaderInfo info;
  ASSERT_EQ(parse_pes_header(&s.a, &info), 1);
  EXPECT_EQ(info.payload_offset, 8);
  EXPECT_EQ(info.pts, 0x1FFFFFFFFLL);
  EXPECT_EQ(info.dts, -1);
  EXPECT_EQ(pes_payload_size(&s.a), 3);
  uint8_t out[8];
  int32_t len = -1;
  EXPECT_EQ(pes_copy_payload(&s.a, out, &len), 3);
  EXPECT_EQ(len, 3);
  EXPECT_EQ(out[0], 1);
  // With a null output buffer nothing is copied and the result is 0.
  EXPECT_EQ(pes_copy_payload(&s.a, nullptr, &len), 0);

  Assembler t;
  // Stream id 0xC3 with both stamps must classify as audio with sub_id 3.
  t.feed(packet(0xC3, header_with_stamps(123456789, 123450000, 10)));
  int64_t pts = 0, dts = 0;
  EXPECT_EQ(pes_timestamps(&t.a, &pts, &dts), 1);
  EXPECT_EQ(pts, 123456789);
  EXPECT_EQ(dts, 123450000);
  StreamKind k;
  EXPECT_TRUE(pes_classify(&t.a, &k));
  EXPECT_EQ(k.kind, kStreamAudio);
  EXPECT_EQ(k.sub_id, 3);
  // A null PTS pointer makes pes_timestamps return 0.
  EXPECT_EQ(pes_timestamps(&t.a, nullptr, &dts), 0);
}

TEST(PesHeader, PrivateStreamOneSubstreams) {
  struct Case {
    uint8_t sub;
    int32_t kind, sub_id, payload;
  };
  // The header holds 5 stuffing bytes, so the substream byte sits at offset 8 of the 20-byte body.
  // Substreams 0x80 and 0x8F take sub_id 0 and 15 and lose four substream bytes, so the payload is
  // 20 - 8 - 4 = 8. 0xA0 and 0x20 classify as private-other with no payload.
  for (const Case& c : {Case{0x80, kStreamPrivateSub, 0, 20 - 8 - 4}, Case{0x8F, kStreamPrivateSub, 15, 8},
                        Case{0xA0, kStreamPrivateOther, -1, 0}, Case{0x20, kStreamPrivateOther, -1, 0}}) {
    std::vector<uint8_t> body{0x80, 0, 5, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, c.sub};
    body.resize(20, 0x33);
    Assembler s;
    s.feed(packet(0xBD, body));
    StreamKind k;
    EXPECT_EQ(pes_classify(&s.a, &k), c.kind == kStreamPrivateSub);
    EXPECT_EQ(k.kind, c.kind);
    EXPECT_EQ(k.sub_id, c.sub_id);
    EXPECT_EQ(pes_payload_size(&s.a), c.payload);
  }
}

// MPEG-1 packet headers, or damaged ones (stuffing, the STD buffer bits, no flags): no payload
// and no time stamps; whether the file is refused is the source's call, so the cancel request
// is left alone here.
TEST(PesHeader, HeadersOutOfMpeg2SyntaxGiveNoPayload) {
  // The first body is stuffing, then 0x0F, an MPEG-1 end of header. The second starts with 0x40,
  // the STD buffer bits. The third is a lone 0x0F. In the fourth, the first byte lacks the '10'
  // marker.
  for (std::vector<uint8_t> body : {std::vector<uint8_t>{0xFF, 0xFF, 0x0F, 1, 2},
                                    std::vector<uint8_t>{0x40, 0x00, 0x0F, 1, 2},
                                    std::vector<uint8_t>{0x0F}, std::vector<uint8_t>{0x00, 0x80, 0x05, 1, 2}}) {
    // CancelFlag is global, so each case clears it first and checks afterwards that parsing left
    // it at 0.
    CancelFlag = 0;
    Assembler s;
    s.feed(packet(0xE0, body));
    EXPECT_FALSE(pes_header_is_mpeg2(&s.a));
    EXPECT_EQ(pes_payload_size(&s.a), 0);
    int64_t pts = 0, dts = 0;
    pes_timestamps(&s.a, &pts, &dts);
    EXPECT_EQ(pts, -1);
    EXPECT_EQ(CancelFlag, 0);
  }
}

// Packets that carry no optional header are classified by their stream id alone.
TEST(PesHeader, PaddingAndNavigationPacketsLeaveTheCancelRequestAlone) {
  for (uint8_t id : {0xBE, 0xBF, 0xBC, 0xF0, 0xFF}) {
    CancelFlag = 0;
    Assembler s;
    // Padding 0xBE is filled with 0xFF and the other ids with zeros. Each must classify as other,
    // with no payload and a PTS of -1.
    s.feed(packet(id, std::vector<uint8_t>(50, id == 0xBE ? 0xFF : 0x00)));
    StreamKind k;
    EXPECT_FALSE(pes_classify(&s.a, &k));
    EXPECT_EQ(k.kind, kStreamOther);
    EXPECT_EQ(pes_payload_size(&s.a), 0);
    int64_t pts = 0, dts = 0;
    pes_timestamps(&s.a, &pts, &dts);
    EXPECT_EQ(pts, -1);
    EXPECT_EQ(CancelFlag, 0) << int(id);
  }
}

TEST(PesHeader, HostileHeadersStayInsideThePacket) {
  struct Case {
    uint8_t id;
    std::vector<uint8_t> body;
  };
  const Case cases[] = {
      {0xE0, {0x80, 0x80, 200, 1, 2}},         // header data past the packet
      {0xE0, {0x80, 0xC0, 2, 0x31, 0}},        // PTS and DTS flagged, no room for them
      {0xBD, {0x80, 0x00, 6, 0, 0, 0, 0, 0}},  // substream byte beyond the packet
      {0xBD, {0x80, 0x00, 0, 0x20, 1}},        // not a numbered substream
      {0xC0, {0x80}},
      {0xC0, {0x80, 0x80}},
      {0xE0, {}},
  };
  // Every accessor runs on each damaged case, and none may report a payload or a stamp. The 0xBD
  // cases still classify as private-other.
  for (const Case& c : cases) {
    CancelFlag = 0;
    Assembler s;
    s.feed(packet(c.id, c.body));
    StreamKind k;
    pes_classify(&s.a, &k);
    EXPECT_EQ(pes_payload_size(&s.a), 0);
    uint8_t out[64];
    int32_t len = -1;
    EXPECT_EQ(pes_copy_payload(&s.a, out, &len), 0);
    int64_t pts = 0, dts = 0;
    pes_timestamps(&s.a, &pts, &dts);
    EXPECT_EQ(pts, -1);
    if (c.id == 0xBD) {
      EXPECT_EQ(k.kind, kStreamPrivateOther);
    }
    EXPECT_EQ(CancelFlag, 0);
  }
}

TEST(MemBits, ZeroBitsPastTheEnd) {
  const uint8_t two[] = {0x12, 0x34};
  // Bytes past the end read as zero. total counts the bits requested, 32 here, though only 16
  // exist.
  MemBitReader r;
  mem_bits_init(&r, two, 2);
  EXPECT_EQ(mem_bits_get(&r, 8), 0x12u);
  EXPECT_EQ(mem_bits_get(&r, 8), 0x34u);
  EXPECT_EQ(mem_bits_get(&r, 8), 0u);
  EXPECT_EQ(mem_bits_get(&r, 8), 0u);
  EXPECT_EQ(r.total, 32);

  const uint8_t eight[] = {1, 2, 3, 4, 5, 6, 7, 8};
  mem_bits_init(&r, eight, 8);
  // Skipping 40 bits lands on byte 6. Skipping 3 bits of byte 7 then leaves its low five bits, 7 &
  // 0x1F = 7.
  mem_bits_skip(&r, 40);
  EXPECT_EQ(mem_bits_get(&r, 8), 6u);
  mem_bits_skip(&r, 3);
  EXPECT_EQ(mem_bits_show(&r, 5), 7u & 0x1F);
  mem_bits_init(&r, eight, 8);
  // A skip far past the end still reads as zeros.
  mem_bits_skip(&r, 1000000);
  EXPECT_EQ(mem_bits_get(&r, 25), 0u);
}

// Each PES packet of the program-stream fixtures, found by assembling the whole file, carries
// the stamps that ffprobe reads at the same file position.
class PesFixture : public ::testing::TestWithParam<const char*> {};

TEST_P(PesFixture, TimeStampsMatchFfprobe) {
  std::string path = fixture(GetParam());
  std::string out;
  // noparse and nofillin stop ffprobe from parsing the streams and filling in missing values, so
  // it reports the stamps as the packet headers carry them.
  ASSERT_EQ(run("ffprobe -v error -fflags +noparse+nofillin -show_entries packet=pos,pts,dts "
                "-of compact=p=0 " + sh_quote(path), &out), 0);
  std::map<int64_t, std::pair<int64_t, int64_t>> probe;  // pos -> (pts, dts)
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    int64_t vals[3] = {-1, -1, -1};
    std::istringstream fields(line);
    for (std::string f; std::getline(fields, f, '|');) {
      auto eq = f.find('=');
      std::string key = f.substr(0, eq), v = f.substr(eq + 1);
      int i = key == "pts" ? 0 : key == "dts" ? 1 : key == "pos" ? 2 : -1;
      // N/A keeps -1, the value pes_timestamps gives for a missing stamp.
      if (i >= 0 && v != "N/A") vals[i] = std::stoll(v);
    }
    // Keyed by pos, the file offset of the packet's start code.
    probe[vals[2]] = {vals[0], vals[1]};
  }
  std::vector<uint8_t> d = read_file(path);
  ASSERT_FALSE(d.empty());
  CancelFlag = 0;
  size_t at = 0, media = 0, others = 0;
  while (at < d.size()) {
    PesAssembler a;
    pes_init(&a);
    // Caps the count at 1 GiB so that it fits an int32_t.
    int32_t n = static_cast<int32_t>(std::min<size_t>(d.size() - at, 1 << 30));
    int32_t took = pes_feed_header(&a, d.data() + at, n);
    // A negative state after the header search means no further packet was found, which ends the
    // scan.
    if (a.state < 0) break;
    // took ends just after the six-byte prefix, so subtracting 6 gives the start code's offset,
    // the value ffprobe reports as pos.
    int64_t start = static_cast<int64_t>(at) + took - 6;
    at += took;
    // pes_feed takes the rest of the packet from the bytes that follow, and at advances by what it
    // took.
    at += pes_feed(&a, d.data() + at, static_cast<int32_t>(d.size() - at));
    StreamKind k;
    if (pes_classify(&a, &k)) {
      ++media;
      int64_t pts, dts;
      pes_timestamps(&a, &pts, &dts);
      auto it = probe.find(start);
      ASSERT_NE(it, probe.end()) << "no packet at " << start;
      EXPECT_EQ(pts, it->second.first) << start;
      // ffmpeg gives a packet with only a PTS that PTS as its DTS too.
      EXPECT_EQ(dts < 0 ? pts : dts, it->second.second) << start;
      EXPECT_GT(pes_payload_size(&a), 0);
    } else {
      ++others;
    }
    // Each packet gets a fresh assembler, which is reset before the next iteration.
    pes_reset(&a);
  }
  EXPECT_GT(media, 50u);
  EXPECT_EQ(CancelFlag, 0);
  if (std::string(GetParam()) == "ps_dvd.vob") {
    EXPECT_GT(others, 10u);  // navigation and padding packets
  }
}

// The whole comparison runs once for each fixture name.
INSTANTIATE_TEST_SUITE_P(ProgramStreams, PesFixture,
                         ::testing::Values("ps_closed.mpg", "ps_open.mpg", "ps_tff.mpg", "ps_422.mpg",
                                           "ps_dvd.vob", "ps_ntsc_df.mpg"));

}  // namespace

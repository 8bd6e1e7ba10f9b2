// The program-stream source: the video stream of every program-stream fixture against ffmpeg's
// copy of it, reads of one packet at most, tell/seek at packet edges, seeks into other packets,
// the systems-layer probe, damaged packets, and packets read in place or copied at the edge of
// the reader's block as the packet assembler collects them.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "input/stream_input.h"
#include "support/ps_builder.h"
#include "support/test_support.h"

using namespace testing_support;

namespace {

std::vector<uint8_t> read_all(PsReader* s, int32_t chunk = 0x80000) {
  std::vector<uint8_t> out;
  std::vector<uint8_t> buf(static_cast<size_t>(chunk));
  for (;;) {
    int32_t n = ps_source_read(s, buf.data(), chunk);
    if (n <= 0) break;
    out.insert(out.end(), buf.begin(), buf.begin() + n);
  }
  return out;
}

std::vector<uint8_t> read_n(PsReader* s, int32_t n) {
  std::vector<uint8_t> buf(static_cast<size_t>(n));
  int32_t got = ps_source_read(s, buf.data(), n);
  buf.resize(static_cast<size_t>(std::max(got, 0)));
  return buf;
}

std::vector<uint8_t> slice(const std::vector<uint8_t>& v, size_t from, size_t n) {
  return std::vector<uint8_t>(v.begin() + from, v.begin() + from + n);
}

std::string write_temp(const std::vector<uint8_t>& bytes, const std::string& name = "in.mpg") {
  std::string path = temp_dir() + "/" + name;
  write_file(path, bytes);
  return path;
}

// A small program stream: pack and system headers, video packets on 0xE0 between audio,
// padding, navigation and private stream 1 packets, and the program end code.
struct SmallStream {
  PsBuilder b;
  std::vector<uint8_t> v1, v2, v3, audio, sub80;
  size_t audio_packet = 0, padding_packet = 0, v2_packet = 0;
  SmallStream() {
    v1 = payload_bytes(2000, 1);
    v2 = payload_bytes(1500, 2);
    v3 = payload_bytes(2000, 3);
    audio = payload_bytes(300, 4);
    sub80 = payload_bytes(400, 5);
    b.pack();
    b.system_header();
    b.pes(0xE0, v1, true);
    audio_packet = b.bytes.size();
    b.pes(0xC0, audio, true);
    padding_packet = b.bytes.size();
    b.padding(0xBE, 100);
    b.padding(0xBF, 50);
    v2_packet = b.bytes.size();
    b.pes(0xE0, v2, false);
    b.pack();
    std::vector<uint8_t> sub = {0x80, 1, 0, 1};
    sub.insert(sub.end(), sub80.begin(), sub80.end());
    b.pes(0xBD, sub, true);
    b.pes(0xE0, v3, true);
    b.end_code();
  }
};

struct PsCloser {
  void operator()(PsReader* s) const { ps_source_close(s); }
};
using PsPtr = std::unique_ptr<PsReader, PsCloser>;

PsPtr open_ps(const std::string& path, int32_t kind = kStreamVideo) {
  PsReader* s = ps_source_open(path.c_str(), kind);
  return PsPtr(s == kPsSourceFailed ? nullptr : s);
}

}  // namespace

TEST(PsSource, VideoOfEveryFixtureEqualsFfmpegCopy) {
  // ps_truncated.mpg ends inside a video packet: ffmpeg keeps the part of it that is there,
  // and so does the source.
  const char* names[] = {"ps_closed.mpg", "ps_open.mpg",     "ps_tff.mpg",      "ps_bff.mpg",
                         "ps_422.mpg",    "ps_dvd.vob",      "ps_timecode.mpg", "ps_ntsc_df.mpg",
                         "ps_truncated.mpg"};
  for (const char* name : names) {
    SCOPED_TRACE(name);
    CancelFlag = 0;
    std::vector<uint8_t> expected = ffmpeg_video_es(fixture(name));
    ASSERT_FALSE(expected.empty());
    PsPtr s = open_ps(fixture(name));
    ASSERT_TRUE(s);
    EXPECT_EQ(s->start_code, 0x1E0);
    std::vector<uint8_t> got = read_all(s.get());
    EXPECT_TRUE(got == expected) << got.size() << " bytes against " << expected.size();
    EXPECT_EQ(CancelFlag, 0);
    // The same again after a seek to the start, in small reads.
    ps_source_seek(s.get(), 0, 0);
    EXPECT_TRUE(read_all(s.get(), 777) == expected);
  }
}

TEST(PsSource, DifferencesFromFfmpegExplained) {
  // An MPEG-1 system stream has MPEG-1 packet headers: the source opens (its packets are video
  // packets) but raises the cancel request, which turns the file away, and every packet is
  // refused, so no byte is delivered.
  CancelFlag = 0;
  PsPtr m1 = open_ps(fixture("mpeg1_system.mpg"));
  ASSERT_TRUE(m1);
  EXPECT_TRUE(read_all(m1.get()).empty());
  EXPECT_EQ(CancelFlag, 1);
  CancelFlag = 0;
}

TEST(PsSource, ReadsAndSeeksOnHandMadeStream) {
  SmallStream ss;
  const PsBuilder& b = ss.b;
  std::string path = write_temp(b.bytes);
  PsPtr s = open_ps(path);
  ASSERT_TRUE(s);
  EXPECT_EQ(ps_source_tell(s.get()), 0);  // rewound, nothing buffered

  // One packet's payload per read at most.
  EXPECT_EQ(read_n(s.get(), 0x80000), ss.v1);
  EXPECT_EQ(read_n(s.get(), 500), slice(ss.v2, 0, 500));
  EXPECT_EQ(read_n(s.get(), 0x80000), slice(ss.v2, 500, 1000));
  EXPECT_EQ(ps_source_tell(s.get()), b.payload_at[1] + 1500);
  EXPECT_EQ(read_n(s.get(), 0x80000), ss.v3);
  EXPECT_TRUE(read_n(s.get(), 0x80000).empty());

  struct SeekCase {
    const char* what;
    int64_t target;
    int64_t lands;                // tell after the seek
    std::vector<uint8_t> next;    // the next read
  };
  const int64_t x1 = b.payload_at[0], x2 = b.payload_at[1], x3 = b.payload_at[2];
  const SeekCase cases[] = {
      {"start of file", 0, x1, ss.v1},
      {"inside a payload", x1 + 100, x1 + 100, slice(ss.v1, 100, 1900)},
      {"last payload byte", x1 + 1999, x1 + 1999, slice(ss.v1, 1999, 1)},
      {"end of a payload", x1 + 2000, x1 + 2000, ss.v2},  // as tell gives it there
      {"inside an audio packet", static_cast<int64_t>(ss.audio_packet) + 20, x2, ss.v2},
      {"inside padding", static_cast<int64_t>(ss.padding_packet) + 7, x2, ss.v2},
      {"inside a video packet's header", static_cast<int64_t>(ss.v2_packet) + 5, x2, ss.v2},
      {"on a video packet's start code", static_cast<int64_t>(ss.v2_packet), x2, ss.v2},
      {"first byte of the last payload", x3, x3, ss.v3},
  };
  for (const SeekCase& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(ps_source_seek(s.get(), c.target, 0), c.lands);
    EXPECT_EQ(ps_source_tell(s.get()), c.lands);
    EXPECT_EQ(read_n(s.get(), 0x80000), c.next);
  }
  // Relative seeks count from the source's position.
  ps_source_seek(s.get(), x1 + 10, 0);
  EXPECT_EQ(ps_source_seek(s.get(), 5, 1), x1 + 15);
  // The end: the stream's last packet is followed by the end code only; the end position stays
  // the same on every seek to it, and nothing is read there. Beyond the end and before the
  // start the target is kept inside the file.
  int64_t end = ps_source_seek(s.get(), 0, 2);
  EXPECT_GE(end, x3 + 2000);
  EXPECT_LE(end, static_cast<int64_t>(b.bytes.size()));
  EXPECT_TRUE(read_n(s.get(), 0x80000).empty());
  EXPECT_EQ(ps_source_seek(s.get(), 0, 2), end);
  EXPECT_EQ(ps_source_seek(s.get(), 1 << 30, 0), end);
  EXPECT_EQ(ps_source_seek(s.get(), -50, 0), x1);

  // The other kinds of stream in the same file.
  PsPtr audio = open_ps(path, kStreamAudio);
  ASSERT_TRUE(audio);
  EXPECT_EQ(audio->start_code, 0x1C0);
  EXPECT_EQ(read_all(audio.get()), ss.audio);
  PsPtr sub = open_ps(path, kStreamPrivateSub);
  ASSERT_TRUE(sub);
  EXPECT_EQ(read_all(sub.get()), ss.sub80);

  // A file that ends with the stream's last packet measures its full size.
  PsBuilder tail = b;
  tail.bytes.resize(tail.bytes.size() - 4);
  PsPtr t = open_ps(write_temp(tail.bytes));
  ASSERT_TRUE(t);
  EXPECT_EQ(ps_source_seek(t.get(), 0, 2), static_cast<int64_t>(tail.bytes.size()));
}

// A seek to one of the last bytes of a packet's payload lands on that byte whatever follows the
// packet: the stream's next packet directly (whose start code then lies within the four bytes
// after the target), a pack header, another stream's packet, an empty packet. A seek onto the
// next packet's start code or header lands on its payload.
TEST(PsSource, SeeksAboutTheEndOfAPacket) {
  const std::vector<uint8_t> first = payload_bytes(300, 1), second = payload_bytes(200, 2);
  PsBuilder pack_header;
  pack_header.pack();
  PsBuilder audio;
  audio.pes(0xC0, payload_bytes(20, 3), true);
  struct Between {
    const char* what;
    std::vector<uint8_t> bytes;
  };
  const Between betweens[] = {
      {"nothing", {}},
      {"a pack header", pack_header.bytes},
      {"an audio packet", audio.bytes},
      {"an empty video packet", {0, 0, 1, 0xE0, 0, 0}},
      {"two bytes of stuffing", {0xFF, 0xFF}},
  };
  for (const Between& between : betweens) {
    SCOPED_TRACE(between.what);
    PsBuilder b;
    b.pack();
    b.pes(0xE0, first, true);
    const int64_t first_end = static_cast<int64_t>(b.bytes.size());
    b.bytes.insert(b.bytes.end(), between.bytes.begin(), between.bytes.end());
    const int64_t second_packet = static_cast<int64_t>(b.bytes.size());
    b.pes(0xE0, second, false);
    b.end_code();
    PsPtr s = open_ps(write_temp(b.bytes));
    ASSERT_TRUE(s);
    for (int64_t back = 1; back <= 8; ++back) {
      SCOPED_TRACE(std::to_string(back) + " bytes before the payload's end");
      EXPECT_EQ(ps_source_seek(s.get(), first_end - back, 0), first_end - back);
      const size_t n = static_cast<size_t>(back);
      EXPECT_EQ(read_n(s.get(), 0x80000), slice(first, first.size() - n, n));
      EXPECT_EQ(read_n(s.get(), 0x80000), second);
    }
    ps_source_seek(s.get(), first_end, 0);
    EXPECT_EQ(read_n(s.get(), 0x80000), second);
    for (int64_t t = std::max(second_packet, first_end + 1); t <= b.payload_at[1]; ++t) {
      EXPECT_EQ(ps_source_seek(s.get(), t, 0), b.payload_at[1]) << "at " << t;
      EXPECT_EQ(read_n(s.get(), 0x80000), second) << "at " << t;
    }
  }
}

TEST(PsSource, TellSeekRoundTripsOnFixture) {
  const std::string path = fixture("ps_dvd.vob");
  PsPtr s = open_ps(path);
  ASSERT_TRUE(s);
  // Positions at packet edges (reads of whole payloads) and inside payloads (odd reads).
  struct Mark {
    int64_t pos;
    std::vector<uint8_t> next;
  };
  std::vector<Mark> marks;
  ps_source_seek(s.get(), 0, 0);
  for (int i = 0;; ++i) {
    int64_t pos = ps_source_tell(s.get());
    std::vector<uint8_t> got = read_n(s.get(), (i % 3 == 0) ? 0x80000 : 333 + i % 1000);
    if (got.empty()) break;
    if (i % 7 == 0 && pos > 0) marks.push_back({pos, slice(got, 0, std::min<size_t>(got.size(), 64))});
  }
  ASSERT_GT(marks.size(), 50u);
  for (const Mark& m : marks) {
    ASSERT_EQ(ps_source_seek(s.get(), m.pos, 0), m.pos);
    std::vector<uint8_t> got = read_n(s.get(), static_cast<int32_t>(m.next.size()));
    ASSERT_EQ(got, m.next) << "at " << m.pos;
  }
}

TEST(PsSource, SystemLayerProbe) {
  // A video elementary stream has no systems layer.
  EXPECT_FALSE(open_ps(fixture("video_open.m2v")));
  EXPECT_FALSE(open_ps(temp_dir() + "/missing.mpg"));
  EXPECT_FALSE(open_ps(write_temp({})));
  EXPECT_FALSE(open_ps(write_temp({0, 0, 1})));
  // A program stream behind more than 8 MiB of video start codes is not taken for one.
  std::string late = write_temp(late_program_stream(), "late.mpg");
  EXPECT_FALSE(open_ps(late));
  // A program stream without a packet of the wanted kind.
  SmallStream ss;
  PsBuilder no_video;
  no_video.pack();
  no_video.pes(0xC0, ss.audio, true);
  EXPECT_FALSE(open_ps(write_temp(no_video.bytes)));
}

// A packet whose length runs past the end of the file gives the payload that is there, and a
// seek into that payload lands in it.
TEST(PsSource, PacketCutShortByTheEndOfTheFile) {
  SmallStream ss;
  PsBuilder cut;
  cut.pack();
  cut.pes(0xE0, ss.v1, true);
  cut.pes(0xE0, ss.v2, true);
  cut.bytes.resize(cut.bytes.size() - 10);
  PsPtr c = open_ps(write_temp(cut.bytes));
  ASSERT_TRUE(c);
  std::vector<uint8_t> kept = ss.v1;
  kept.insert(kept.end(), ss.v2.begin(), ss.v2.end() - 10);
  EXPECT_EQ(read_all(c.get()), kept);
  EXPECT_EQ(ps_source_tell(c.get()), static_cast<int64_t>(cut.bytes.size()));
  EXPECT_EQ(ps_source_seek(c.get(), cut.payload_at[1] + 5, 0), cut.payload_at[1] + 5);
  EXPECT_EQ(read_n(c.get(), 0x80000), slice(ss.v2, 5, ss.v2.size() - 15));
  EXPECT_TRUE(read_n(c.get(), 0x80000).empty());
  EXPECT_EQ(ps_source_seek(c.get(), 0, 0), cut.payload_at[0]);
}

// One damaged packet header further on (its flags byte, or its start code) is damage, not
// MPEG-1 syntax: the source opens without the cancel request and delivers every other packet.
TEST(PsSource, OneDamagedPacketFurtherOnIsPassed) {
  const std::vector<uint8_t> whole = read_file(fixture("ps_closed.mpg"));
  size_t at = 0;
  for (size_t i = whole.size() * 2 / 5; i + 4 < whole.size() && !at; ++i)
    if (whole[i] == 0 && whole[i + 1] == 0 && whole[i + 2] == 1 && whole[i + 3] == 0xE0) at = i;
  ASSERT_GT(at, 0u);
  const std::vector<uint8_t> expected = ffmpeg_video_es(fixture("ps_closed.mpg"));
  const size_t payload = ((whole[at + 4] << 8) | whole[at + 5]) - 3 - whole[at + 8];
  struct Damage {
    size_t offset;
    uint8_t value;
  };
  for (const Damage& damage : {Damage{6, 0x00}, Damage{6, 0x0F}, Damage{6, 0x40}, Damage{6, 0xFF}, Damage{2, 0x00}}) {
    SCOPED_TRACE(std::to_string(damage.offset) + "=" + std::to_string(damage.value));
    std::vector<uint8_t> b = whole;
    b[at + damage.offset] = damage.value;
    const std::string path = temp_dir() + "/damaged.mpg";
    write_file(path, b);
    CancelFlag = 0;
    PsPtr s = open_ps(path);
    ASSERT_TRUE(s);
    const std::vector<uint8_t> got = read_all(s.get());
    EXPECT_EQ(CancelFlag, 0);
    EXPECT_EQ(got.size(), expected.size() - payload);
  }
}

namespace {

// The payloads of the stream's packets as the packet assembler collects them (ps_next_pes over
// the whole file), each with the file offset after it: what the source must deliver, whether it
// reads a packet where it lies in the reader's block or copies it.
struct Delivered {
  std::vector<uint8_t> bytes;
  std::vector<int64_t> ends;  // tell after each read
};

Delivered assembled_payloads(const std::string& path, int32_t kind) {
  Delivered d;
  StreamReader* r = sr_open(path.c_str());
  EXPECT_TRUE(r);
  if (!r) return d;
  PesAssembler a;
  pes_init(&a);
  int32_t sub_id = -2;
  while (ps_next_pes(r, &a) > 0) {
    StreamKind k;
    pes_classify(&a, &k);
    if (k.kind != kind) continue;
    if (sub_id == -2) sub_id = k.sub_id;
    if (k.sub_id != sub_id) continue;
    const int32_t size = pes_payload_size(&a);
    if (size <= 0) continue;
    d.bytes.insert(d.bytes.end(), a.buffer + a.state - size, a.buffer + a.state);
    d.ends.push_back(sr_tell(r));
  }
  pes_reset(&a);
  sr_close(r);
  return d;
}

Delivered source_payloads(const std::string& path, int32_t kind) {
  Delivered d;
  PsPtr s = open_ps(path, kind);
  EXPECT_TRUE(s);
  if (!s) return d;
  std::vector<uint8_t> buf(0x10000);
  for (;;) {
    const int32_t n = ps_source_read(s.get(), buf.data(), static_cast<int32_t>(buf.size()));
    if (n <= 0) break;
    d.bytes.insert(d.bytes.end(), buf.begin(), buf.begin() + n);
    d.ends.push_back(ps_source_tell(s.get()));
  }
  return d;
}

// The same read in place: each packet's bytes as the source holds them, passed in two parts
// (the decoder's reader copies a packet's first bytes and reads the rest where it lies), the
// position told after each packet.
Delivered viewed_payloads(const std::string& path, int32_t kind) {
  Delivered d;
  PsPtr s = open_ps(path, kind);
  EXPECT_TRUE(s);
  if (!s) return d;
  for (;;) {
    int32_t n = 0;
    const uint8_t* p = ps_source_view(s.get(), &n);
    if (!p) break;
    EXPECT_GT(n, 0);
    const int32_t head = std::min(n, 16);
    d.bytes.insert(d.bytes.end(), p, p + head);
    const int64_t at = ps_source_tell(s.get());
    ps_source_pass(s.get(), head);
    EXPECT_EQ(ps_source_tell(s.get()), at + head);
    int32_t rest = 0;
    const uint8_t* q = head < n ? ps_source_view(s.get(), &rest) : p + n;
    EXPECT_EQ(q, p + head);
    EXPECT_EQ(rest, n - head);
    d.bytes.insert(d.bytes.end(), q, q + (n - head));
    ps_source_pass(s.get(), n - head);
    d.ends.push_back(ps_source_tell(s.get()));
  }
  return d;
}

// Padding packets up to the file offset `to` (at least 7 bytes on, or nothing).
void pad_to(PsBuilder& b, size_t to) {
  while (b.bytes.size() + 6 < to) {
    const size_t n = std::min<size_t>(to - b.bytes.size() - 6, 2000);
    b.padding(0xBE, static_cast<int>(n));
  }
  b.bytes.resize(to, 0xFF);  // the few bytes too short for a packet: stuffing between packets
}

}  // namespace

// The source reads a packet where it lies in the reader's block and copies only those the
// block's end cuts through: whichever byte of a video packet (its start code, length, header,
// payload, the byte after it) or of the audio and padding packets about it is the block's last,
// what is delivered, copied out or given where it lies, and the position after each read, are
// the packets as assembled.
TEST(PsSource, PacketsAtTheReadersBlockEdgeAsAssembled) {
  const std::vector<uint8_t> video = payload_bytes(1800, 7);
  const std::vector<uint8_t> audio = payload_bytes(400, 8);
  for (int edge : {-30, -7, -6, -1, 0, 1, 2, 3, 4, 5, 6, 9, 12, 13, 14, 900, 1812, 1813, 1814, 1819, 1820}) {
    SCOPED_TRACE("block end " + std::to_string(edge) + " bytes into the video packet");
    PsBuilder b;
    b.pack();
    b.system_header();
    while (b.bytes.size() < static_cast<size_t>(kStreamBlockSize) - 8000) {
      b.pack();
      b.pes(0xE0, video, true);
      b.pes(0xC0, audio, true);
    }
    b.pack();
    pad_to(b, static_cast<size_t>(kStreamBlockSize - edge));
    b.pes(0xE0, video, true);  // 6 + 8 + 1800 bytes
    b.pes(0xC0, audio, true);
    for (int i = 0; i < 4; ++i) {
      b.pack();
      b.pes(0xE0, video, i % 2 == 0);
    }
    b.end_code();
    const std::string path = write_temp(b.bytes);
    for (int32_t kind : {kStreamVideo, kStreamAudio}) {
      const Delivered want = assembled_payloads(path, kind);
      for (const Delivered& got : {source_payloads(path, kind), viewed_payloads(path, kind)}) {
        EXPECT_EQ(got.bytes, want.bytes);
        EXPECT_EQ(got.ends, want.ends);
      }
    }
  }
}

// Garbage about the packets: start codes below the packet codes, runs of zeros, 00 00 01 with
// no code byte of its own (one whose code byte begins a packet), packets of length 0 and lengths
// past the end of the file, in files that span several of the reader's blocks. The source's
// bytes and positions are the assembler's.
TEST(PsSource, GarbageAboutPacketsAsAssembled) {
  std::mt19937 rng(11);
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    PsBuilder b;
    b.pack();
    b.system_header();
    while (b.bytes.size() < static_cast<size_t>(kStreamBlockSize) * 2 + 5000) {
      switch (rng() % 8) {
        case 0: b.put({0, 0, 1, static_cast<uint8_t>(rng() % 0xBC)}); break;
        case 1: b.bytes.insert(b.bytes.end(), rng() % 40, 0); break;
        case 2: b.put({0, 0, 1}); break;
        case 5:  // 00 00 01 whose code byte is the packet's first zero: the packet is not seen
          b.put({0, 0, 1});
          b.pes(0xE0, payload_bytes(1 + rng() % 2000, round), true);
          break;
        case 3: b.pes(0xC0, payload_bytes(rng() % 3000, 3), rng() % 2 == 0); break;
        case 4: b.put({0, 0, 1, static_cast<uint8_t>(rng() % 2 ? 0xE0 : 0xBE), 0, 0}); break;
        default: b.pack(); b.pes(0xE0, payload_bytes(1 + rng() % 4000, round), rng() % 2 == 0); break;
      }
    }
    if (round % 2) b.bytes.resize(b.bytes.size() - rng() % 1000);  // the last packet cut short
    const std::string path = write_temp(b.bytes);
    const Delivered want = assembled_payloads(path, kStreamVideo);
    for (const Delivered& got : {source_payloads(path, kStreamVideo), viewed_payloads(path, kStreamVideo)}) {
      EXPECT_EQ(got.bytes, want.bytes);
      EXPECT_EQ(got.ends, want.ends);
    }
  }
}

// A packet of length 0 is legal and empty: reading, the open's search for the stream and seeks
// pass over it wherever it stands (first in the file, between the stream's packets, in a run
// longer than a read of the reader, last), whichever stream it is of.
TEST(PsSource, EmptyPacketsArePassedOver) {
  SmallStream ss;
  const std::vector<uint8_t> empty_video = {0, 0, 1, 0xE0, 0, 0};
  const std::vector<uint8_t> empty_padding = {0, 0, 1, 0xBE, 0, 0};
  const std::vector<uint8_t> empty_audio = {0, 0, 1, 0xC0, 0, 0};
  auto repeated = [](const std::vector<uint8_t>& one, int n) {
    std::vector<uint8_t> v;
    for (int i = 0; i < n; ++i) v.insert(v.end(), one.begin(), one.end());
    return v;
  };
  struct Case {
    const char* what;
    std::vector<uint8_t> before, between, after;
  };
  const Case cases[] = {
      {"one between the video packets", {}, empty_video, {}},
      {"a run between the video packets", {}, repeated(empty_video, 2000), {}},
      {"of other streams between", {}, empty_padding, {}},
      {"mixed between", {}, [&] {
         std::vector<uint8_t> v = empty_audio;
         v.insert(v.end(), empty_video.begin(), empty_video.end());
         v.insert(v.end(), empty_padding.begin(), empty_padding.end());
         return v;
       }(), {}},
      {"first in the file", repeated(empty_video, 3), {}, {}},
      {"last in the file", {}, {}, repeated(empty_video, 3)},
  };
  std::vector<uint8_t> both = ss.v1;
  both.insert(both.end(), ss.v2.begin(), ss.v2.end());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PsBuilder b;
    b.pack();
    b.bytes.insert(b.bytes.end(), c.before.begin(), c.before.end());
    b.pes(0xE0, ss.v1, true);
    const int64_t between_at = static_cast<int64_t>(b.bytes.size());
    b.bytes.insert(b.bytes.end(), c.between.begin(), c.between.end());
    b.pes(0xE0, ss.v2, true);
    const int64_t after_at = static_cast<int64_t>(b.bytes.size());
    b.bytes.insert(b.bytes.end(), c.after.begin(), c.after.end());
    const std::string path = write_temp(b.bytes);
    PsPtr s = open_ps(path);
    ASSERT_TRUE(s);
    EXPECT_EQ(read_n(s.get(), 0x80000), ss.v1);
    EXPECT_EQ(read_n(s.get(), 0x80000), ss.v2);
    EXPECT_TRUE(read_n(s.get(), 0x80000).empty());
    const Delivered viewed = viewed_payloads(path, kStreamVideo);
    EXPECT_EQ(viewed.bytes, both);
    EXPECT_EQ(viewed.ends, (std::vector<int64_t>{b.payload_at[0] + 2000, b.payload_at[1] + 1500}));
    // Seeks among the empty packets land on the next payload (one to the end of the payload
    // before them stays there, as tell gives it); a seek back over them finds the payload
    // before them.
    ps_source_seek(s.get(), between_at, 0);
    EXPECT_EQ(read_n(s.get(), 0x80000), ss.v2);
    for (int64_t t = between_at + 1; t < b.payload_at[1]; t += 7) {
      ASSERT_EQ(ps_source_seek(s.get(), t, 0), b.payload_at[1]) << "at " << t;
      ASSERT_EQ(read_n(s.get(), 0x80000), ss.v2) << "at " << t;
    }
    EXPECT_EQ(ps_source_seek(s.get(), between_at - 1, 0), between_at - 1);
    EXPECT_EQ(read_n(s.get(), 0x80000), slice(ss.v1, 1999, 1));
    for (int64_t t = after_at; t < static_cast<int64_t>(b.bytes.size()); t += 5) {
      ps_source_seek(s.get(), t, 0);
      ASSERT_TRUE(read_n(s.get(), 0x80000).empty()) << "at " << t;
    }
    EXPECT_EQ(ps_source_seek(s.get(), 0, 0), b.payload_at[0]);
  }
}

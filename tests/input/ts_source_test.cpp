// The transport-stream source: the video stream of the 188-, 192- and 204-byte fixtures against
// ffmpeg's copy, stream choice by the tables and by the PES packets, positions and seeks at
// packet edges and at the end, and hostile table and adaptation fields.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "input/stream_input.h"
#include "support/ps_builder.h"
#include "support/test_support.h"

using namespace testing_support;

namespace {

// Hand-made transport streams.
struct TsBuilder {
  int packet_size = 188;
  std::vector<uint8_t> bytes;
  std::map<int, int> cc;
  std::vector<int64_t> pes_at;  // file offset of the first packet of each PES packet made by pes()

  // One packet: header, an adaptation field of af_len bytes when af_len >= 0 (stuffing), then
  // the payload, which must fill the rest; or raw bytes after the 4-byte header.
  void packet(int pid, bool pusi, const std::vector<uint8_t>& payload, int af_len = -1,
              bool has_payload = true) {
    std::vector<uint8_t> p = {0x47, static_cast<uint8_t>((pusi ? 0x40 : 0) | (pid >> 8)),
                              static_cast<uint8_t>(pid)};
    int afc = (af_len >= 0 ? 2 : 0) | (has_payload ? 1 : 0);
    p.push_back(static_cast<uint8_t>((afc << 4) | (cc[pid]++ & 15)));
    if (af_len >= 0) {
      p.push_back(static_cast<uint8_t>(af_len));
      if (af_len > 0) {
        p.push_back(0);  // adaptation flags
        for (int i = 1; i < af_len && p.size() < 188; ++i) p.push_back(0xFF);
      }
    }
    p.insert(p.end(), payload.begin(), payload.end());
    p.resize(188, 0xFF);
    if (packet_size == 192) p.insert(p.begin(), {0, 0, 0, 0});
    if (packet_size == 204) p.insert(p.end(), 16, 0);
    bytes.insert(bytes.end(), p.begin(), p.end());
  }
  // A section in one packet, after a pointer_field of 0.
  void section(int pid, const std::vector<uint8_t>& sec) {
    std::vector<uint8_t> payload = {0};
    payload.insert(payload.end(), sec.begin(), sec.end());
    packet(pid, true, payload);
  }
  void pat(int pmt_pid) { pat_of({{1, pmt_pid}}); }
  // A PAT of several programmes: (program_number, PMT PID) in loop order.
  void pat_of(const std::vector<std::pair<int, int>>& programs) {
    const int section_length = 5 + 4 * static_cast<int>(programs.size()) + 4;
    std::vector<uint8_t> sec = {0x00, static_cast<uint8_t>(0xB0 | (section_length >> 8)),
                                static_cast<uint8_t>(section_length), 0, 1, 0xC1, 0, 0};
    for (const auto& [program, pid] : programs)
      sec.insert(sec.end(), {static_cast<uint8_t>(program >> 8), static_cast<uint8_t>(program),
                             static_cast<uint8_t>(0xE0 | (pid >> 8)), static_cast<uint8_t>(pid)});
    sec.insert(sec.end(), {1, 2, 3, 4});
    section(0, sec);
  }
  struct Entry {
    int type, pid, es_info;
  };
  void pmt(int pmt_pid, const std::vector<Entry>& entries, int program_info = 0) {
    std::vector<uint8_t> body = {0, 1, 0xC1, 0, 0, 0xE1, 0x00,
                                 static_cast<uint8_t>(0xF0 | (program_info >> 8)),
                                 static_cast<uint8_t>(program_info)};
    body.insert(body.end(), static_cast<size_t>(program_info), 0x55);
    for (const Entry& e : entries) {
      body.insert(body.end(), {static_cast<uint8_t>(e.type), static_cast<uint8_t>(0xE0 | (e.pid >> 8)),
                               static_cast<uint8_t>(e.pid), static_cast<uint8_t>(0xF0 | (e.es_info >> 8)),
                               static_cast<uint8_t>(e.es_info)});
      body.insert(body.end(), static_cast<size_t>(e.es_info), 0x0A);
    }
    int section_length = static_cast<int>(body.size()) + 4;
    std::vector<uint8_t> sec = {0x02, static_cast<uint8_t>(0xB0 | (section_length >> 8)),
                                static_cast<uint8_t>(section_length)};
    sec.insert(sec.end(), body.begin(), body.end());
    sec.insert(sec.end(), {1, 2, 3, 4});
    section(pmt_pid, sec);
  }
  // A PES packet with a PTS, cut into packets; the last one is filled up with stuffing in its
  // adaptation field. unbounded: PES_packet_length 0. Between its packets, `between` is called.
  template <typename F>
  void pes(int pid, int stream_id, const std::vector<uint8_t>& payload, bool unbounded, F between) {
    std::vector<uint8_t> pes = {0, 0, 1, static_cast<uint8_t>(stream_id), 0, 0, 0x80, 0x80, 5,
                                0x21, 0, 1, 0, 1};
    size_t length = payload.size() + 8;
    if (!unbounded) {
      pes[4] = static_cast<uint8_t>(length >> 8);
      pes[5] = static_cast<uint8_t>(length);
    }
    pes.insert(pes.end(), payload.begin(), payload.end());
    pes_at.push_back(static_cast<int64_t>(bytes.size()));
    for (size_t at = 0; at < pes.size();) {
      size_t n = std::min<size_t>(184, pes.size() - at);
      std::vector<uint8_t> part(pes.begin() + at, pes.begin() + at + n);
      if (n == 184)
        packet(pid, at == 0, part);
      else
        packet(pid, at == 0, part, static_cast<int>(183 - n));
      at += n;
      if (at < pes.size()) between();
    }
  }
  void pes(int pid, int stream_id, const std::vector<uint8_t>& payload, bool unbounded = false) {
    pes(pid, stream_id, payload, unbounded, [] {});
  }
};

struct TsCloser {
  void operator()(TsReader* s) const { ts_source_close(s); }
};
using TsPtr = std::unique_ptr<TsReader, TsCloser>;

TsPtr open_ts(const std::string& path, int32_t kind = kStreamVideo) {
  TsReader* s = ts_source_open(path.c_str(), kind);
  return TsPtr(s == kTsSourceFailed ? nullptr : s);
}

std::vector<uint8_t> read_all(TsReader* s, int32_t chunk = 0x80000) {
  std::vector<uint8_t> out, buf(static_cast<size_t>(chunk));
  for (int32_t n; (n = ts_source_read(s, buf.data(), chunk)) > 0;) out.insert(out.end(), buf.begin(), buf.begin() + n);
  return out;
}

std::vector<uint8_t> read_n(TsReader* s, int32_t n) {
  std::vector<uint8_t> buf(static_cast<size_t>(n));
  buf.resize(static_cast<size_t>(std::max(ts_source_read(s, buf.data(), n), 0)));
  return buf;
}

std::vector<uint8_t> slice(const std::vector<uint8_t>& v, size_t from, size_t n) {
  return std::vector<uint8_t>(v.begin() + from, v.begin() + from + n);
}

std::string write_temp(const std::vector<uint8_t>& bytes, const std::string& name = "in.ts") {
  std::string path = temp_dir() + "/" + name;
  write_file(path, bytes);
  return path;
}

}  // namespace

TEST(TsSource, VideoOfEveryFixtureEqualsFfmpegCopy) {
  struct Case {
    const char* name;
    int32_t packet_size;
    int32_t video_pid;  // as ffprobe reports it
  };
  // Video on stream id 0xE1; three programmes whose PMTs come before the PAT, the first of
  // sound alone, the video on 0xEA and 0xE4 (ffmpeg's first video stream is the second
  // programme's); a last PES packet cut short by the end of the file (ffmpeg keeps what is there).
  const Case cases[] = {{"ts_188.ts", 188, 0x100},          {"ts_192.m2ts", 192, 0x1011},
                        {"ts_204.ts", 204, 0x100},          {"ts_noisy.ts", 188, 0x100},
                        {"ts_video_e1.ts", 188, 0x100},     {"ts_pmt_before_pat.ts", 188, 0x101},
                        {"ts_last_pes_short.ts", 188, 0x100}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> expected = ffmpeg_video_es(fixture(c.name));
    ASSERT_FALSE(expected.empty());
    TsPtr s = open_ts(fixture(c.name));
    ASSERT_TRUE(s);
    EXPECT_EQ(s->packet_size, c.packet_size);
    EXPECT_EQ(s->selected_pid, c.video_pid);
    // All of it, the last picture's PES packet included.
    std::vector<uint8_t> got = read_all(s.get());
    EXPECT_TRUE(got == expected) << got.size() << " bytes against " << expected.size();
    // A seek to the end of a file of whole packets gives its size.
    EXPECT_EQ(ts_source_seek(s.get(), 0, 2), static_cast<int64_t>(read_file(fixture(c.name)).size()));
    EXPECT_TRUE(read_n(s.get(), 100).empty());
  }
  // A program stream and a video elementary stream are no transport streams.
  EXPECT_FALSE(open_ts(fixture("ps_closed.mpg")));
  EXPECT_FALSE(open_ts(fixture("video_open.m2v")));
  EXPECT_FALSE(open_ts(write_temp({})));
  EXPECT_FALSE(open_ts(write_temp({0, 0, 1})));
  EXPECT_FALSE(open_ts(temp_dir() + "/missing.ts"));
}

void positions_and_seeks(const std::string& path);

TEST(TsSource, PositionsAndSeeksOnFixture) {
  for (const char* name : {"ts_192.m2ts", "ts_188.ts", "ts_204.ts"}) {
    SCOPED_TRACE(name);
    positions_and_seeks(fixture(name));
  }
}

void positions_and_seeks(const std::string& path) {
  std::vector<uint8_t> file = read_file(path);
  TsPtr s = open_ts(path);
  ASSERT_TRUE(s);
  const size_t ps = static_cast<size_t>(s->packet_size);

  // A seek to 0 lands on the first payload byte of the first PES packet of the video PID: tell
  // is the file offset of its first transport packet (with its prefix, if any).
  int64_t first = -1;
  for (size_t at = 0; at + ps <= file.size() && first < 0; at += ps) {
    const uint8_t* p = &file[at + static_cast<size_t>(s->sync_offset)];
    if ((p[1] & 0x40) && (((p[1] & 0x1F) << 8) | p[2]) == s->selected_pid) first = static_cast<int64_t>(at);
  }
  EXPECT_EQ(ts_source_seek(s.get(), 0, 0), first);

  // After 100 bytes tell is the PES start + 100; after the rest of the payload, PES start + its
  // size. Positions taken with tell lead back to the same bytes.
  struct Mark {
    int64_t pos;
    std::vector<uint8_t> next;
  };
  std::vector<Mark> marks;
  for (;;) {
    std::vector<uint8_t> a = read_n(s.get(), 100);
    if (a.empty()) break;
    int64_t start = s->pes_start;  // each loop begins a PES packet
    marks.push_back({start, slice(a, 0, std::min<size_t>(a.size(), 32))});
    EXPECT_EQ(ts_source_tell(s.get()), start + static_cast<int64_t>(a.size()));
    int64_t mid = ts_source_tell(s.get());
    std::vector<uint8_t> rest = read_n(s.get(), 0x80000);
    if (rest.empty()) continue;
    marks.push_back({mid, slice(rest, 0, std::min<size_t>(rest.size(), 32))});
    EXPECT_EQ(ts_source_tell(s.get()), mid + static_cast<int64_t>(rest.size()));
  }
  ASSERT_GT(marks.size(), 100u);
  for (size_t i = 0; i < marks.size(); i += 3) {
    const Mark& m = marks[i];
    ASSERT_EQ(ts_source_seek(s.get(), m.pos, 0), m.pos);
    ASSERT_EQ(read_n(s.get(), static_cast<int32_t>(m.next.size())), m.next) << "at " << m.pos;
  }
  // Positions grow along the stream.
  for (size_t i = 1; i < marks.size(); ++i) ASSERT_LT(marks[i - 1].pos, marks[i].pos);

  // A trailing partial packet: the end is the size of the whole packets, and stays defined.
  for (size_t extra : {size_t{1}, size_t{100}, ps - 1}) {
    SCOPED_TRACE(extra);
    std::vector<uint8_t> cut = file;
    cut.insert(cut.end(), file.begin(), file.begin() + static_cast<std::ptrdiff_t>(extra));
    TsPtr t = open_ts(write_temp(cut));
    ASSERT_TRUE(t);
    EXPECT_EQ(ts_source_seek(t.get(), 0, 2), static_cast<int64_t>(file.size()));
    EXPECT_EQ(ts_source_tell(t.get()), static_cast<int64_t>(file.size()));
    EXPECT_TRUE(read_n(t.get(), 100).empty());
    EXPECT_EQ(ts_source_seek(t.get(), static_cast<int64_t>(cut.size()) - 1, 0), static_cast<int64_t>(file.size()));
    // Past the stream's last byte but inside the last whole packet: the last PES packets are
    // assembled and passed, and the source stands at that packet with nothing to deliver.
    int64_t last_packet = static_cast<int64_t>(file.size() - ps);
    EXPECT_EQ(ts_source_seek(t.get(), last_packet + static_cast<int64_t>(ps) - 1, 0), last_packet);
    EXPECT_TRUE(read_n(t.get(), 100).empty());
    EXPECT_EQ(ts_source_seek(t.get(), ts_source_tell(t.get()), 0), last_packet);
    EXPECT_EQ(ts_source_seek(t.get(), marks[5].pos, 0), marks[5].pos);
    EXPECT_EQ(read_n(t.get(), static_cast<int32_t>(marks[5].next.size())), marks[5].next);
  }
}

TEST(TsSource, StreamChoice) {
  std::vector<uint8_t> v1 = payload_bytes(1000, 1), v2 = payload_bytes(700, 2);
  auto build = [&](bool tables, int video_id) {
    TsBuilder b;
    if (tables) {
      b.pat(0x1000);
      b.pmt(0x1000, {{3, 0x101, 6}, {0x1B, 0x102, 0}, {2, 0x100, 3}, {1, 0x103, 0}});
    }
    b.pes(0x100, video_id, v1);
    b.pes(0x101, 0xC0, payload_bytes(300, 3));
    b.pes(0x100, video_id, v2);
    return b;
  };
  // By the tables: the first video entry (stream_type 2, past entries with descriptors).
  {
    TsPtr s = open_ts(write_temp(build(true, 0xE0).bytes));
    ASSERT_TRUE(s);
    EXPECT_EQ(s->selected_pid, 0x100);
    std::vector<uint8_t> all = v1;
    all.insert(all.end(), v2.begin(), v2.end());
    EXPECT_EQ(read_all(s.get()), all);
  }
  // The same with the video on stream ids 0xE1 and 0xEF: the PID's PES stream is the video,
  // whatever its stream id.
  for (int id : {0xE1, 0xEF}) {
    TsPtr s = open_ts(write_temp(build(true, id).bytes));
    ASSERT_TRUE(s);
    EXPECT_EQ(s->selected_pid, 0x100);
    std::vector<uint8_t> all = v1;
    all.insert(all.end(), v2.begin(), v2.end());
    EXPECT_EQ(read_all(s.get()), all);
  }
  // Without tables the PES packets choose, and then their sub id counts.
  {
    TsPtr s = open_ts(write_temp(build(false, 0xE1).bytes));
    ASSERT_TRUE(s);
    EXPECT_EQ(s->selected_pid, 0x100);
    EXPECT_EQ(s->sub_id, 1);
    EXPECT_EQ(read_all(s.get()).size(), v1.size() + v2.size());
  }
  // Two video PIDs and no tables: the one whose packet came last wins.
  {
    TsBuilder b;
    b.pes(0x200, 0xE0, v1);
    b.pes(0x300, 0xE0, v2);
    TsPtr s = open_ts(write_temp(b.bytes));
    ASSERT_TRUE(s);
    EXPECT_EQ(s->selected_pid, 0x300);
    EXPECT_EQ(read_all(s.get()), v2);
  }
  // No video at all.
  {
    TsBuilder b;
    b.pat(0x1000);
    b.pmt(0x1000, {{3, 0x101, 0}});
    b.pes(0x101, 0xC0, v1);
    EXPECT_FALSE(open_ts(write_temp(b.bytes)));
    TsPtr audio = open_ts(write_temp(b.bytes), kStreamAudio);
    ASSERT_TRUE(audio);
    EXPECT_EQ(read_all(audio.get()), v1);
  }
}

// Several programmes, their PMTs before the PAT and not sent again: the first programme in the
// PAT's order whose map names video gives the PID, wherever its PMT lies; a programme of sound
// alone is passed, and a later programme's video is not taken.
TEST(TsSource, FirstProgrammeWithVideoWhereverItsMapLies) {
  std::vector<uint8_t> radio = payload_bytes(400, 4), v2 = payload_bytes(900, 5), v3 = payload_bytes(600, 6);
  struct Case {
    const char* what;
    bool maps_first;           // the PMTs before the PAT
    bool third_map_first;      // the third programme's PMT before the second's
  };
  const Case cases[] = {{"maps after the PAT", false, false},
                        {"maps before the PAT", true, false},
                        {"maps before the PAT, the third programme's first", true, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TsBuilder b;
    auto maps = [&] {
      b.pmt(0x1000, {{3, 0x101, 0}});
      if (c.third_map_first) b.pmt(0x1002, {{3, 0x301, 0}, {2, 0x300, 0}});
      b.pmt(0x1001, {{3, 0x201, 0}, {2, 0x200, 2}});
      if (!c.third_map_first) b.pmt(0x1002, {{3, 0x301, 0}, {2, 0x300, 0}});
    };
    if (c.maps_first) maps();
    b.pat_of({{0, 0x10}, {1, 0x1000}, {2, 0x1001}, {3, 0x1002}});
    if (!c.maps_first) maps();
    // The third programme's video comes last, where a choice by the PES packets would take it.
    b.pes(0x101, 0xC0, radio);
    b.pes(0x200, 0xEA, v2);
    b.pes(0x300, 0xE4, v3);
    b.pes(0x200, 0xEA, v2);
    b.pes(0x300, 0xE4, v3);
    TsPtr s = open_ts(write_temp(b.bytes));
    ASSERT_TRUE(s);
    EXPECT_EQ(s->selected_pid, 0x200);
    std::vector<uint8_t> all = v2;
    all.insert(all.end(), v2.begin(), v2.end());
    EXPECT_EQ(read_all(s.get()), all);
    EXPECT_EQ(ts_source_seek(s.get(), 0, 0), b.pes_at[1]);
  }
  // No programme has video: the PES packets choose.
  TsBuilder b;
  b.pmt(0x1000, {{3, 0x101, 0}});
  b.pat_of({{1, 0x1000}});
  b.pes(0x101, 0xC0, radio);
  b.pes(0x200, 0xE3, v2);
  TsPtr s = open_ts(write_temp(b.bytes));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->selected_pid, 0x200);
  EXPECT_EQ(s->sub_id, 3);
  EXPECT_EQ(read_all(s.get()), v2);
}

TEST(TsSource, ReassemblyAcrossOddPackets) {
  std::vector<uint8_t> v1 = payload_bytes(3000, 1), v2 = payload_bytes(500, 2), v3 = payload_bytes(2000, 3);
  TsBuilder b;
  b.pat(0x1000);
  b.pmt(0x1000, {{2, 0x100, 0}});
  int odd = 0;
  // Between the video packets: audio, packets with an adaptation field only, and video packets
  // whose adaptation fields have assorted lengths.
  auto between = [&] {
    switch (odd++ % 4) {
      case 0: b.packet(0x101, false, payload_bytes(184, 9)); break;
      case 1: b.packet(0x100, false, {}, 183, false); break;
      case 2: b.packet(0x1FFF, false, payload_bytes(184, 8)); break;
      default: break;
    }
  };
  b.pes(0x100, 0xE0, v1, true, between);  // unbounded
  b.pes(0x100, 0xE0, {}, false, between);  // an empty payload, passed over
  b.pes(0x100, 0xE0, v2, false, between);
  b.pes(0x100, 0xE0, v3, true, between);  // unbounded and last: ends with the data
  TsPtr s = open_ts(write_temp(b.bytes));
  ASSERT_TRUE(s);
  EXPECT_EQ(read_n(s.get(), 0x80000), v1);
  EXPECT_EQ(read_n(s.get(), 0x80000), v2);
  EXPECT_EQ(read_n(s.get(), 0x80000), v3);
  EXPECT_TRUE(read_n(s.get(), 0x80000).empty());
  // The position after the end stays after the last byte delivered.
  EXPECT_EQ(ts_source_tell(s.get()), b.pes_at[3] + 2000);
  // A seek into the gap after a payload lands on the next payload's first byte.
  EXPECT_EQ(ts_source_seek(s.get(), b.pes_at[0] + 3000, 0), b.pes_at[2]);
  EXPECT_EQ(read_n(s.get(), 0x80000), v2);
  EXPECT_EQ(ts_source_seek(s.get(), b.pes_at[3] + 1999, 0), b.pes_at[3] + 1999);
  EXPECT_EQ(read_n(s.get(), 10), slice(v3, 1999, 1));
  // Relative seeks count from the source's position.
  ts_source_seek(s.get(), b.pes_at[2] + 10, 0);
  EXPECT_EQ(ts_source_seek(s.get(), 5, 1), b.pes_at[2] + 15);
  EXPECT_EQ(read_n(s.get(), 3), slice(v2, 15, 3));

  // A last PES packet of fixed length that the end of the file cuts short after three of its
  // transport packets: the payload that is there (184 x 3 less the 14 header bytes) is delivered,
  // and positions inside it lead back to it.
  TsBuilder c;
  c.pat(0x1000);
  c.pmt(0x1000, {{2, 0x100, 0}});
  c.pes(0x100, 0xE0, v2);
  c.pes(0x100, 0xE0, v1);
  c.bytes.resize(static_cast<size_t>(c.pes_at[1]) + 3 * 188);
  constexpr size_t kKept = 3 * 184 - 14;
  TsPtr t = open_ts(write_temp(c.bytes));
  ASSERT_TRUE(t);
  EXPECT_EQ(read_n(t.get(), 0x80000), v2);
  EXPECT_EQ(read_n(t.get(), 0x80000), slice(v1, 0, kKept));
  EXPECT_TRUE(read_n(t.get(), 0x80000).empty());
  EXPECT_EQ(ts_source_tell(t.get()), c.pes_at[1] + static_cast<int64_t>(kKept));
  EXPECT_EQ(ts_source_seek(t.get(), c.pes_at[1] + 100, 0), c.pes_at[1] + 100);
  EXPECT_EQ(read_n(t.get(), 0x80000), slice(v1, 100, kKept - 100));
}

TEST(TsSource, HostileFieldsRunClean) {
  std::vector<uint8_t> v1 = payload_bytes(1500, 1), v2 = payload_bytes(900, 2);
  struct Case {
    const char* what;
    std::function<void(TsBuilder&)> tables;
  };
  std::vector<uint8_t> junk(184, 0xFF);
  const Case cases[] = {
      {"adaptation length 255 on the PAT, PMT and video PIDs",
       [&](TsBuilder& b) {
         b.packet(0, true, {}, 255);
         b.packet(0x1000, true, {}, 255);
         b.packet(0x100, true, {0, 0, 1, 0xE0, 0, 0}, 255);
         b.pat(0x1000);
         b.pmt(0x1000, {{2, 0x100, 0}});
       }},
      {"pointer_field past the packet",
       [&](TsBuilder& b) {
         b.packet(0, true, {250, 0, 0xB0, 13});
         b.pat(0x1000);
         b.packet(0x1000, true, {183, 2});
         b.pmt(0x1000, {{2, 0x100, 0}});
       }},
      {"program_info_length 4095",
       [&](TsBuilder& b) {
         b.pat(0x1000);
         b.packet(0x1000, true, {0, 2, 0xBF, 0xFF, 0, 1, 0xC1, 0, 0, 0xE1, 0, 0xFF, 0xFF, 2, 0xE1, 0, 0xF0, 0});
         b.pmt(0x1000, {{2, 0x100, 0}});
       }},
      {"section_length 4095 and ES_info_length 4095",
       [&](TsBuilder& b) {
         b.packet(0, true, {0, 0, 0xBF, 0xFF, 0, 1, 0xC1, 0, 0});  // entries run to the packet's end
         b.pat(0x1000);
         b.packet(0x1000, true, {0, 2, 0xBF, 0xFF, 0, 1, 0xC1, 0, 0, 0xE1, 0, 0xF0, 0, 3, 0xE1, 1, 0xFF, 0xFF});
         b.pmt(0x1000, {{2, 0x100, 0}});
       }},
      {"a section cut short at the packet's end",
       [&](TsBuilder& b) {
         std::vector<uint8_t> long_pmt(184, 0);
         long_pmt[1] = 2;
         long_pmt[2] = 0xB3;
         long_pmt[3] = 0xFF;
         for (size_t i = 13; i + 5 <= long_pmt.size(); i += 5) long_pmt[i] = 4;
         b.pat(0x1000);
         b.packet(0x1000, true, long_pmt);
         b.pmt(0x1000, {{2, 0x100, 0}});
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TsBuilder b;
    c.tables(b);
    b.pes(0x100, 0xE0, v1, false, [&] { b.packet(0x100, false, junk, 255); });
    b.pes(0x100, 0xE0, v2);
    TsPtr s = open_ts(write_temp(b.bytes));
    ASSERT_TRUE(s);
    EXPECT_EQ(s->selected_pid, 0x100);
    std::vector<uint8_t> all = v1;
    all.insert(all.end(), v2.begin(), v2.end());
    EXPECT_EQ(read_all(s.get()), all);
    EXPECT_EQ(ts_source_seek(s.get(), b.pes_at[1] + 5, 0), b.pes_at[1] + 5);
    EXPECT_EQ(ts_source_seek(s.get(), 0, 2), static_cast<int64_t>(b.bytes.size()));
  }
  // The parsers bounded by the payload length alone.
  uint8_t table[kTsPidTableSize] = {};
  const uint8_t pat[] = {0, 0, 0x80, 0xFF, 0, 1, 0xC1, 0, 0, 0, 1, 0xE1, 0};
  ts_parse_pat(pat, 1, table);
  EXPECT_EQ(table[0], 0);
  ts_parse_pat(pat, sizeof pat, table);
  EXPECT_EQ(table[0], 1);
  EXPECT_EQ(table[0x100], 3);
  const uint8_t pmt[] = {0, 2, 0x80, 0xFF, 0, 1, 0xC1, 0, 0, 0xE1, 0, 0xF0, 0, 2, 0xE1, 0x23, 0xF0, 0};
  EXPECT_EQ(ts_parse_pmt(pmt, sizeof pmt, table, kStreamVideo), 0x123);
  EXPECT_EQ(ts_parse_pmt(pmt, sizeof pmt - 1, table, kStreamVideo), 0);
  EXPECT_EQ(ts_parse_pmt(pmt, sizeof pmt, table, kStreamAudio), 0);
}

TEST(TsSource, PacketLayoutFromTheFirstBytes) {
  // Sync bytes every `size` bytes from `offset` over n bytes; `spoil` clears the one at that
  // offset.
  auto synced = [](int32_t n, int32_t size, int32_t offset, int32_t spoil = -1) {
    std::vector<uint8_t> b(static_cast<size_t>(n), 0);
    for (int32_t at = offset; at < n; at += size) b[static_cast<size_t>(at)] = 0x47;
    if (spoil >= 0) b[static_cast<size_t>(spoil)] = 0;
    return b;
  };
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    bool accepted;
    int32_t packet_size, sync_offset;
  };
  const Case cases[] = {
      {"188-byte packets", synced(kTsProbeBytes, 188, 0), true, 188, 0},
      {"192-byte packets, sync after the 4-byte prefix", synced(kTsProbeBytes, 192, 4), true, 192, 4},
      {"204-byte packets", synced(kTsProbeBytes, 204, 0), true, 204, 0},
      {"one sync byte missing", synced(kTsProbeBytes, 188, 0, 188 * 20), false, 0, 0},
      {"a file of less than a packet", synced(100, 188, 0), true, 188, 0},
      {"a packet's prefix without its sync byte", synced(190, 192, 4, 4), false, 0, 0},
      {"no sync byte", std::vector<uint8_t>(kTsProbeBytes, 0), false, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    int32_t size = 0, offset = 0;
    ASSERT_EQ(ts_packet_layout(c.bytes.data(), static_cast<int32_t>(c.bytes.size()), &size, &offset), c.accepted);
    if (c.accepted) {
      EXPECT_EQ(size, c.packet_size);
      EXPECT_EQ(offset, c.sync_offset);
    }
  }
  // Bytes past the probe's reach are not looked at.
  std::vector<uint8_t> longer = synced(2 * kTsProbeBytes, 188, 0, 188 * (kTsProbeBytes / 188 + 1));
  int32_t size = 0, offset = 0;
  EXPECT_TRUE(ts_packet_layout(longer.data(), static_cast<int32_t>(longer.size()), &size, &offset));
}

// The audio edge trim on hand-made packets of MPEG-1 Layer II frames.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "cut/media_handle.h"
#include "support/test_support.h"

namespace {

using Bytes = std::vector<uint8_t>;
using testing_support::read_file;
using testing_support::temp_dir;
using testing_support::write_file;

TEST(AudioTrim, FrameLengths) {
  struct Case {
    Bytes header;
    int32_t length;
  } cases[] = {
      {{0xFF, 0xFD, 0xA4, 0x00}, 576},  // MPEG-1 Layer II, 192 kbit/s, 48 kHz
      {{0xFF, 0xFD, 0xA6, 0x00}, 577},  // the same with padding
      {{0xFF, 0xF5, 0xA4, 0x00}, 576},  // MPEG-2 Layer II, 96 kbit/s, 24 kHz
      {{0xFF, 0xF3, 0xA4, 0x00}, 288},  // MPEG-2 Layer III, 96 kbit/s, 24 kHz
      {{0xFF, 0xFF, 0x10, 0x00}, 32},   // MPEG-1 Layer I, 32 kbit/s, 44.1 kHz: (12 x 32000 / 44100) x 4
      {{0xFF, 0xFB, 0x90, 0x00}, 417},  // MPEG-1 Layer III, 128 kbit/s, 44.1 kHz
      {{0xFF, 0xFD, 0xAC, 0x00}, 0},    // sampling frequency index 3
      {{0xFF, 0xFD, 0x04, 0x00}, 0},    // free format: no length can be known
      {{0xFF, 0xFD, 0xF4, 0x00}, 0},    // bit-rate index 15 is forbidden
      {{0xFF, 0xFD, 0x06, 0x00}, 0},    // free format with padding: still no length
      {{0xFF, 0xFF, 0x02, 0x00}, 0},    // Layer I, free format, padding
      {{0xFF, 0xFD, 0xF6, 0x00}, 0},    // index 15 with padding
      {{0xFF, 0xEF, 0xA4, 0x00}, 0},    // reserved version
      {{0xFF, 0xF9, 0xA4, 0x00}, 0},    // reserved layer
      {{0xFE, 0xFD, 0xA4, 0x00}, 0},    // no sync
  };
  for (const Case& c : cases)
    EXPECT_EQ(mpa_frame_length(c.header.data(), 4), c.length) << std::hex << int(c.header[1]) << " " << int(c.header[2]);
  Bytes h = {0xFF, 0xFD, 0xA4};
  EXPECT_EQ(mpa_frame_length(h.data(), 3), 0);
  Bytes s = {1, 0xFF, 0x10, 0xFF, 0xE2, 0xFF};
  EXPECT_EQ(find_mpa_sync(s.data(), 6), s.data() + 3);
  EXPECT_EQ(find_mpa_sync(s.data(), 4), nullptr);  // the candidate's second byte is outside
}

// A Layer II frame of 576 bytes whose body holds no sync.
Bytes frame() {
  Bytes f(576, 0x5A);
  f[0] = 0xFF;
  f[1] = 0xFD;
  f[2] = 0xA4;
  f[3] = 0x00;
  return f;
}

Bytes audio_packet(const Bytes& payload) {
  size_t len = 3 + 5 + payload.size();
  Bytes b = {0, 0, 1, 0xC0, uint8_t(len >> 8), uint8_t(len), 0x81, 0x80, 5, 0x21, 0, 1, 0, 1};
  b.insert(b.end(), payload.begin(), payload.end());
  return b;
}

Bytes frames(size_t head_tail, int whole, size_t cut_frame) {
  Bytes p(head_tail, 0x5A);  // the end of a frame that began in an earlier packet
  for (int i = 0; i < whole; ++i) {
    Bytes f = frame();
    p.insert(p.end(), f.begin(), f.end());
  }
  Bytes f = frame();
  p.insert(p.end(), f.begin(), f.begin() + cut_frame);
  return p;
}

// Writes [16 bytes][packet][8 bytes] and trims the packet at offset 16.
Bytes trimmed(const Bytes& packet, bool first) {
  Bytes file(16, 0x77);
  file.insert(file.end(), packet.begin(), packet.end());
  file.insert(file.end(), 8, 0x77);
  const std::string path = temp_dir() + "/a.mpg";
  write_file(path, file);
  int fd = open(path.c_str(), O_RDWR);
  bool ok = first ? trim_first_audio_packet(fd, 0xC0, 16) : trim_last_audio_packet(fd, 0xC0, 16);
  close(fd);
  EXPECT_TRUE(ok);
  Bytes out = read_file(path);
  EXPECT_EQ(out.size(), file.size());
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 16), Bytes(16, 0x77));
  EXPECT_EQ(Bytes(out.end() - 8, out.end()), Bytes(8, 0x77));
  return Bytes(out.begin() + 16, out.end() - 8);
}

TEST(AudioTrim, FirstPacketStartsOnAWholeFrame) {
  {
    Bytes p = audio_packet(frames(100, 2, 0));
    Bytes t = trimmed(p, true);
    // 100 bytes of padding (length 94), then the same PES header in front of the first frame.
    EXPECT_EQ(Bytes(t.begin(), t.begin() + 6), (Bytes{0, 0, 1, 0xBE, 0, 94}));
    EXPECT_EQ(Bytes(t.begin() + 100, t.begin() + 104), (Bytes{0, 0, 1, 0xC0}));
    EXPECT_EQ((t[104] << 8 | t[105]) + 6, int(p.size()) - 100);
    EXPECT_EQ(Bytes(t.begin() + 106, t.begin() + 114), Bytes(p.begin() + 6, p.begin() + 14));
    EXPECT_EQ(t[114], 0xFF);
  }
  {
    Bytes p = audio_packet(frames(4, 1, 0));
    Bytes t = trimmed(p, true);
    EXPECT_EQ(Bytes(t.begin(), t.begin() + 4), Bytes(4, 0));  // too few for a padding packet
    EXPECT_EQ(Bytes(t.begin() + 4, t.begin() + 8), (Bytes{0, 0, 1, 0xC0}));
  }
  {
    Bytes p = audio_packet(frames(0, 2, 0));
    EXPECT_EQ(trimmed(p, true), p);
  }
}

TEST(AudioTrim, LastPacketEndsOnAWholeFrame) {
  {
    Bytes p = audio_packet(frames(0, 2, 0));
    EXPECT_EQ(trimmed(p, false), p);  // ends exactly with a frame
  }
  {
    Bytes p = audio_packet(frames(0, 2, 300));
    Bytes t = trimmed(p, false);
    size_t last = 14 + 2 * 576;
    EXPECT_EQ((t[4] << 8 | t[5]) + 6, int(last));
    EXPECT_EQ(Bytes(t.begin() + last, t.begin() + last + 6), (Bytes{0, 0, 1, 0xBE, 300 >> 8, (300 - 6) & 0xFF}));
    EXPECT_EQ(Bytes(t.begin() + 6, t.begin() + last), Bytes(p.begin() + 6, p.begin() + last));
  }
  {
    // Three bytes of a frame at the end cannot become a padding packet: the packet moves back
    // over them and they become zero stuffing in front of it, out of the audio data.
    Bytes p = audio_packet(frames(0, 1, 3));
    Bytes t = trimmed(p, false);
    EXPECT_EQ(Bytes(t.begin(), t.begin() + 3), Bytes(3, 0));
    EXPECT_EQ(Bytes(t.begin() + 3, t.begin() + 7), (Bytes{0, 0, 1, 0xC0}));
    EXPECT_EQ((t[7] << 8 | t[8]) + 6, int(p.size()) - 3);
    EXPECT_EQ(Bytes(t.begin() + 3 + 14, t.end()), frame());
  }
}

TEST(AudioTrim, APacketThatIsNotWholeOrNotTheStreamsIsLeftAlone) {
  // The file ends inside the packet: nothing may be written back (no stale bytes, no growth).
  Bytes p = audio_packet(frames(100, 3, 0));
  Bytes file(16, 0x77);
  file.insert(file.end(), p.begin(), p.begin() + 700);
  const std::string path = temp_dir() + "/short.mpg";
  write_file(path, file);
  int fd = open(path.c_str(), O_RDWR);
  EXPECT_TRUE(trim_first_audio_packet(fd, 0xC0, 16));
  EXPECT_TRUE(trim_last_audio_packet(fd, 0xC0, 16));
  close(fd);
  EXPECT_EQ(read_file(path), file);

  // Byte 3 is the stream id but the bytes before it are no start-code prefix.
  Bytes fake = audio_packet(frames(100, 1, 0));
  fake[1] = 0x55;
  Bytes t = trimmed(fake, true);
  EXPECT_EQ(t, fake);
  // Another stream's packet at the offset.
  Bytes other = audio_packet(frames(100, 1, 0));
  other[3] = 0xC1;
  EXPECT_EQ(trimmed(other, true), other);
}

// What counts as a whole packet at the offset: the header must be there, the length field's
// bytes must all be in the file, and a packet is judged on nine bytes at least (a packet of
// fewer is one only when the file goes on after it).
TEST(AudioTrim, AWholePacketIsItsLengthAndNeverFewerThanNineBytes) {
  struct Case {
    const char* what;
    Bytes at_offset;  // the file's bytes from the packet on
    AudioTrimResult result;
  };
  const Case cases[] = {
      {"the file ends inside the header", {0, 0, 1, 0xC0, 0}, kTrimNotThere},
      {"an 8-byte packet ends the file", {0, 0, 1, 0xC0, 0, 2, 0x0F, 0x0F}, kTrimNotThere},
      {"an 8-byte packet, the file going on", {0, 0, 1, 0xC0, 0, 2, 0x0F, 0x0F, 0x77}, kTrimDone},
      {"a 9-byte packet ends the file", {0, 0, 1, 0xC0, 0, 3, 0x0F, 0x0F, 0x0F}, kTrimDone},
      {"the length reaches one byte past the end", {0, 0, 1, 0xC0, 0, 4, 0x0F, 0x0F, 0x0F}, kTrimNotThere},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes file(16, 0x77);
    file.insert(file.end(), c.at_offset.begin(), c.at_offset.end());
    const std::string path = temp_dir() + "/edge_packet.mpg";
    write_file(path, file);
    int fd = open(path.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(pad_audio_packet(fd, 0xC0, 16), c.result);
    close(fd);
    Bytes out = read_file(path);
    if (c.result == kTrimDone) {
      const size_t size = 6 + (c.at_offset[4] << 8 | c.at_offset[5]);
      Bytes padding = {0, 0, 1, 0xBE, c.at_offset[4], c.at_offset[5]};
      padding.resize(size, 0xFF);
      file.erase(file.begin() + 16, file.begin() + 16 + static_cast<long>(size));
      file.insert(file.begin() + 16, padding.begin(), padding.end());
    }
    EXPECT_EQ(out, file);
  }
}

// A cut's audio of 500 bytes of a frame's end, 3 whole frames and 400 bytes of the next frame,
// in packets of several sizes: what is left of the stream is exactly the three whole frames.
// With packets smaller than a frame the edges lie in packets further in, and every packet that
// is wholly a piece of a cut-off frame becomes padding; a single packet is trimmed at its head
// and then at its tail, where the head trim moved it.
TEST(AudioTrim, EdgesAreWholeFramesWhateverThePacketSize) {
  const Bytes stream = frames(500, 3, 400);
  for (size_t packet_size : {size_t{150}, size_t{1000}, stream.size()}) {
    SCOPED_TRACE(testing::Message() << "packets of " << packet_size << " bytes");
    std::vector<Bytes> packets;
    for (size_t at = 0; at < stream.size(); at += packet_size)
      packets.push_back(audio_packet(
          Bytes(stream.begin() + at, stream.begin() + std::min(at + packet_size, stream.size()))));
    Bytes file = {0, 0, 1, 0xBA, 0x44, 0, 4, 0, 4, 1, 0x01, 0x89, 0xC3, 0xF8};
    AudioEdgeTable table;
    audio_edge_table_clear(&table);
    for (const Bytes& p : packets) {
      audio_edge_record(0xC0, file.size(), &table);
      file.insert(file.end(), p.begin(), p.end());
    }
    const std::string path = temp_dir() + "/edges.mpg";
    write_file(path, file);
    ASSERT_TRUE(trim_audio_edges(path.c_str(), &table));
    Bytes out = read_file(path);
    ASSERT_EQ(out.size(), file.size());
    // Collect what is left of the stream.
    Bytes audio;
    size_t at = 14;
    while (at + 6 <= out.size()) {
      while (at < out.size() && out[at] == 0 && !(out[at + 1] == 0 && out[at + 2] == 1)) ++at;
      ASSERT_EQ(Bytes(out.begin() + at, out.begin() + at + 3), (Bytes{0, 0, 1})) << at;
      size_t size = 6 + (out[at + 4] << 8 | out[at + 5]);
      if (out[at + 3] == 0xC0) audio.insert(audio.end(), out.begin() + at + 14, out.begin() + at + size);
      at += size;
    }
    Bytes want;
    for (int i = 0; i < 3; ++i) {
      Bytes f = frame();
      want.insert(want.end(), f.begin(), f.end());
    }
    EXPECT_EQ(audio, want);
  }
}

// Frames whose length cannot be known (free format) are never taken for the inside of a
// frame: their packets stay as they are.
TEST(AudioTrim, FreeFormatPacketsAreLeftAlone) {
  Bytes payload(100, 0x5A);
  for (size_t at = 10; at + 4 < payload.size(); at += 40) {
    payload[at] = 0xFF;
    payload[at + 1] = 0xFD;
    payload[at + 2] = 0x04;  // bit-rate index 0
  }
  Bytes file = {0, 0, 1, 0xBA, 0x44, 0, 4, 0, 4, 1, 0x01, 0x89, 0xC3, 0xF8};
  AudioEdgeTable table;
  audio_edge_table_clear(&table);
  for (int i = 0; i < 3; ++i) {
    audio_edge_record(0xC0, file.size(), &table);
    Bytes p = audio_packet(payload);
    file.insert(file.end(), p.begin(), p.end());
  }
  const std::string path = temp_dir() + "/free.mpg";
  write_file(path, file);
  ASSERT_TRUE(trim_audio_edges(path.c_str(), &table));
  EXPECT_EQ(read_file(path), file);
}

TEST(AudioTrim, TableRecordsFirstAndLastPackets) {
  AudioEdgeTable t;
  audio_edge_table_clear(&t);
  EXPECT_TRUE(audio_edge_table_empty(&t));
  audio_edge_record(0xC0, 100, &t);
  audio_edge_record(0xC0, 300, &t);
  audio_edge_record(0xC1, 200, &t);
  EXPECT_EQ(t.streams_seen, 2);
  EXPECT_EQ(audio_edge_first(0xC0, &t), 100u);
  EXPECT_EQ(audio_edge_last(0xC0, &t), 300u);
  audio_edge_forget(0xC0, &t);
  EXPECT_FALSE(audio_edge_seen(0xC0, &t));
  EXPECT_EQ(t.streams_seen, 1);
  EXPECT_EQ(trim_audio_edges((temp_dir() + "/missing.mpg").c_str(), &t), false);
}

}  // namespace

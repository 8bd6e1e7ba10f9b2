// The decoder's bit reader over the plain file: bits, start codes across buffer fills,
// positions in the look-behind, seeks back to told positions, the end of the data; and the
// file-name extension helpers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "input/stream_input.h"
#include "support/ps_builder.h"
#include "support/test_support.h"

using namespace testing_support;

namespace {

struct ReaderDeleter {
  void operator()(DecoderReader* d) const {
    decoder_close_source(d);
    delete d;
  }
};
using ReaderPtr = std::unique_ptr<DecoderReader, ReaderDeleter>;

ReaderPtr open_reader(const std::string& path, int32_t* result = nullptr) {
  ReaderPtr d(new DecoderReader);
  int32_t r = decoder_open_source(path.c_str(), d.get());
  if (result) *result = r;
  return d;
}

std::string write_temp(const std::vector<uint8_t>& bytes, const std::string& name = "in.m2v") {
  std::string path = temp_dir() + "/" + name;
  write_file(path, bytes);
  return path;
}

// Every offset of 00 00 01 in the bytes, by a plain walk.
std::vector<int64_t> start_codes_of(const std::vector<uint8_t>& b) {
  std::vector<int64_t> out;
  for (size_t i = 0; i + 2 < b.size(); ++i)
    if (b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1) out.push_back(static_cast<int64_t>(i));
  return out;
}

// Bytes that hold no 00 00 01 of their own.
std::vector<uint8_t> filler(size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(0x20 + (i * 7) % 0xC0);
  return v;
}

}  // namespace

TEST(DecoderReader, PlainFileBytesAndStartCodesMatchTheFile) {
  for (const char* name : {"video_open.m2v", "video.m1v"}) {
    SCOPED_TRACE(name);
    std::vector<uint8_t> bytes = read_file(fixture(name));
    ASSERT_GT(bytes.size(), static_cast<size_t>(kDecoderBufferSize));  // two buffer fills
    int32_t ok = 0;
    ReaderPtr d = open_reader(fixture(name), &ok);
    ASSERT_EQ(ok, 1);
    EXPECT_EQ(d->source_kind, kDecoderSourceFile);
    EXPECT_EQ(d->input_size, static_cast<int64_t>(bytes.size()));
    EXPECT_STREQ(d->path, fixture(name).c_str());

    // Every start code of the file, in order, at its file offset.
    std::vector<int64_t> expected = start_codes_of(bytes);
    std::vector<int64_t> found;
    while (next_start_code(d.get())) {
      int64_t at = reader_tell(d.get());
      found.push_back(at);
      ASSERT_EQ(show_bits(d.get(), 24), 1u);
      ASSERT_EQ(show_bits(d.get(), 32) & 0xFF, bytes[static_cast<size_t>(at) + 3]);
      get_bits(d.get(), 24);
    }
    EXPECT_EQ(found, expected);

    // The whole file again through bit fields of odd widths.
    reader_seek(d.get(), 0, 0);
    uint64_t acc = 0;
    int held = 0;
    size_t i = 0;
    const int widths[] = {1, 3, 7, 13, 32, 5, 24, 2, 17};
    for (int w = 0; i < bytes.size(); ++w) {
      int n = widths[w % 9];
      acc = (acc << n) | get_bits(d.get(), n);
      held += n;
      while (held >= 8 && i < bytes.size()) {
        held -= 8;
        ASSERT_EQ(static_cast<uint8_t>(acc >> held), bytes[i]) << "byte " << i;
        ++i;
      }
      acc &= (uint64_t{1} << held) - 1;
    }
  }
}

TEST(DecoderReader, StartCodeSplitAcrossBufferFills) {
  // The start code begins 1, 2 or 3 bytes before the end of the first buffer fill, or right at
  // the start of the second; its position may thus lie in the look-behind.
  for (int before_end : {1, 2, 3, 0}) {
    SCOPED_TRACE(before_end);
    std::vector<uint8_t> bytes = filler(2 * kDecoderBufferSize + 100);
    size_t at = kDecoderBufferSize - before_end;
    bytes[at] = 0;
    bytes[at + 1] = 0;
    bytes[at + 2] = 1;
    bytes[at + 3] = 0xB8;
    ReaderPtr d = open_reader(write_temp(bytes));
    get_bits(d.get(), 4);  // a partly read byte is dropped by the search
    ASSERT_EQ(next_start_code(d.get()), 1);
    EXPECT_EQ(reader_tell(d.get()), static_cast<int64_t>(at));
    EXPECT_EQ(show_bits(d.get(), 32), 0x000001B8u);
    // Found again while standing on it; then passed.
    ASSERT_EQ(next_start_code(d.get()), 1);
    EXPECT_EQ(reader_tell(d.get()), static_cast<int64_t>(at));
    skip_bits(d.get(), 8);
    EXPECT_EQ(reader_tell(d.get()), static_cast<int64_t>(at + 1));
    EXPECT_EQ(next_start_code(d.get()), 0);
    // At the end the cache and the position still agree.
    EXPECT_EQ(reader_tell(d.get()), static_cast<int64_t>(bytes.size()) - 2);
    EXPECT_EQ(show_bits(d.get(), 16), (uint32_t{bytes[bytes.size() - 2]} << 8) | bytes.back());
  }
}

TEST(DecoderReader, SeekToToldPositionGivesSameBits) {
  std::vector<uint8_t> bytes = read_file(fixture("video_closed.m2v"));
  ReaderPtr d = open_reader(fixture("video_closed.m2v"));
  struct Mark {
    int64_t pos;
    uint32_t next32;
  };
  std::vector<Mark> marks;
  // Positions right after start-code searches (some in the look-behind) and after bit reads
  // that crossed a buffer fill.
  while (next_start_code(d.get())) {
    marks.push_back({reader_tell(d.get()), show_bits(d.get(), 32)});
    get_bits(d.get(), 32);
    get_bits(d.get(), 11);
    get_bits(d.get(), 5);
    marks.push_back({reader_tell(d.get()), 0});
  }
  ASSERT_GT(marks.size(), 100u);
  for (const Mark& m : marks) {
    ASSERT_EQ(reader_seek(d.get(), m.pos, 0), m.pos);
    uint32_t expect = 0;
    for (int k = 0; k < 4; ++k) {
      size_t i = static_cast<size_t>(m.pos) + k;
      expect = (expect << 8) | (i < bytes.size() ? bytes[i] : 0);
    }
    ASSERT_EQ(show_bits(d.get(), 32), expect) << "at " << m.pos;
    if (m.next32) {
      ASSERT_EQ(m.next32, expect);
    }
  }
}

// Once the end of a plain file has been met, a seek back to any start code or to the end gives
// the file's own bytes, for files within one buffer and across several.
TEST(DecoderReader, SeeksAfterTheEndGiveTheFileBytes) {
  for (size_t size : {size_t{5}, size_t{3000}, size_t{kDecoderBufferSize} + 5000}) {
    std::vector<uint8_t> bytes = filler(size);
    for (size_t at : {size_t{0}, size / 3, size - 4}) {
      bytes[at] = 0;
      bytes[at + 1] = 0;
      bytes[at + 2] = 1;
      bytes[at + 3] = 0xB8;
    }
    const std::vector<int64_t> codes = start_codes_of(bytes);
    ReaderPtr d = open_reader(write_temp(bytes));
    while (next_start_code(d.get())) get_bits(d.get(), 32);
    EXPECT_EQ(reader_tell(d.get()), static_cast<int64_t>(size));
    for (auto at = codes.rbegin(); at != codes.rend(); ++at) {
      ASSERT_EQ(reader_seek(d.get(), *at, 0), *at) << size;
      EXPECT_EQ(get_bits(d.get(), 32), 0x000001B8u) << size << " at " << *at;
    }
    EXPECT_EQ(reader_seek(d.get(), static_cast<int64_t>(size), 0), static_cast<int64_t>(size));
    EXPECT_EQ(get_bits(d.get(), 8), 0u);
    EXPECT_EQ(reader_seek(d.get(), static_cast<int64_t>(size) - 2, 0), static_cast<int64_t>(size) - 2);
    EXPECT_EQ(get_bits(d.get(), 16), 0x01B8u);
  }
}

TEST(DecoderReader, EndOfData) {
  std::vector<uint8_t> bytes = {0x12, 0x34, 0x56};
  ReaderPtr d = open_reader(write_temp(bytes));
  EXPECT_EQ(d->input_size, 3);
  EXPECT_EQ(show_bits(d.get(), 32), 0x12345600u);
  EXPECT_EQ(skip_bits(d.get(), 20), 1);
  EXPECT_EQ(skip_bits(d.get(), 4), 1);  // exactly the bits left
  EXPECT_EQ(skip_bits(d.get(), 1), 0);
  reader_seek(d.get(), 0, 0);
  EXPECT_EQ(skip_bits(d.get(), 25), 0);
  reader_seek(d.get(), 1, 0);
  EXPECT_EQ(get_bits(d.get(), 32), 0x34560000u);
  EXPECT_EQ(get_bits(d.get(), 8), 0u);
  EXPECT_EQ(reader_seek(d.get(), 0, 2), 3);
  EXPECT_EQ(reader_seek(d.get(), 1, 0), 1);
  EXPECT_EQ(get_bits(d.get(), 8), 0x34u);

  // The 3-byte file 00 00 01 and the empty file open as plain files.
  ReaderPtr sc = open_reader(write_temp({0, 0, 1}));
  EXPECT_EQ(sc->source_kind, kDecoderSourceFile);
  EXPECT_EQ(show_bits(sc.get(), 32), 0x00000100u);
  EXPECT_EQ(next_start_code(sc.get()), 1);
  EXPECT_EQ(reader_tell(sc.get()), 0);

  int32_t ok = 0;
  ReaderPtr empty = open_reader(write_temp({}), &ok);
  EXPECT_EQ(ok, 1);
  EXPECT_EQ(empty->source_kind, kDecoderSourceFile);
  EXPECT_EQ(empty->input_size, 0);
  EXPECT_EQ(get_bits(empty.get(), 32), 0u);
  EXPECT_EQ(next_start_code(empty.get()), 0);
  EXPECT_EQ(reader_tell(empty.get()), 0);

  ReaderPtr missing = open_reader(temp_dir() + "/none.m2v", &ok);
  EXPECT_EQ(ok, 0);
  EXPECT_EQ(missing->source, kNoDecoderSource);
  ReaderPtr too_long = open_reader(std::string(300, 'a'), &ok);
  EXPECT_EQ(ok, 0);
}

TEST(DecoderOpenSource, ChoosesTheSource) {
  struct Case {
    std::string path;
    int32_t kind;
    int64_t input_size;  // -1: not a file size
  };
  auto size_of = [](const std::string& p) { return static_cast<int64_t>(read_file(p).size()); };
  const std::string late = write_temp(late_program_stream(), "late.mpg");
  const std::string three = write_temp({0, 0, 1}, "three.m2v");
  const std::string empty = write_temp({}, "empty.m2v");
  // A video stream with a pack start code in it: the program-stream probe takes it, finds no
  // video packet, and the plain file is opened again.
  std::vector<uint8_t> packed = read_file(fixture("video_open.m2v"));
  const uint8_t pack[] = {0, 0, 1, 0xBA};
  packed.insert(packed.begin() + 64, pack, pack + 4);
  const std::string with_pack = write_temp(packed, "with_pack.m2v");
  // Null transport packets at the start (the transport-stream probe takes the file, and finds
  // no stream in it) before a video stream.
  std::vector<uint8_t> nulls;
  for (int i = 0; i < 40; ++i) {
    const uint8_t header[] = {0x47, 0x1F, 0xFF, 0x10};
    nulls.insert(nulls.end(), header, header + 4);
    nulls.resize(nulls.size() + 184, 0xFF);
  }
  const std::vector<uint8_t> ves = read_file(fixture("video_open.m2v"));
  nulls.insert(nulls.end(), ves.begin(), ves.end());
  const std::string null_packets = write_temp(nulls, "null_packets.m2v");
  const Case cases[] = {
      {fixture("ps_closed.mpg"), kDecoderSourceProgram, -1},
      {fixture("ps_dvd.vob"), kDecoderSourceProgram, -1},
      {fixture("ts_188.ts"), kDecoderSourceTransport, size_of(fixture("ts_188.ts"))},
      {fixture("ts_192.m2ts"), kDecoderSourceTransport, size_of(fixture("ts_192.m2ts"))},
      {fixture("ts_204.ts"), kDecoderSourceTransport, size_of(fixture("ts_204.ts"))},
      {fixture("video_open.m2v"), kDecoderSourceFile, size_of(fixture("video_open.m2v"))},
      {late, kDecoderSourceFile, size_of(late)},
      {three, kDecoderSourceFile, 3},
      {empty, kDecoderSourceFile, 0},
      {with_pack, kDecoderSourceFile, size_of(with_pack)},
      {null_packets, kDecoderSourceFile, size_of(null_packets)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    CancelFlag = 0;
    int32_t ok = 0;
    ReaderPtr d = open_reader(c.path, &ok);
    ASSERT_EQ(ok, 1);
    EXPECT_EQ(d->source_kind, c.kind);
    if (c.input_size >= 0) {
      EXPECT_EQ(d->input_size, c.input_size);
    }
    if (c.kind == kDecoderSourceFile && c.input_size >= 4) {
      // The plain file's reader starts at its first byte.
      const std::vector<uint8_t> bytes = read_file(c.path);
      EXPECT_EQ(show_bits(d.get(), 32), uint32_t{bytes[0]} << 24 | uint32_t{bytes[1]} << 16 | uint32_t{bytes[2]} << 8 | bytes[3]);
      EXPECT_EQ(reader_tell(d.get()), 0);
    }
    EXPECT_EQ(CancelFlag, 0);
  }
  // Packet headers in MPEG-1 syntax raise the cancel request while the source opens.
  CancelFlag = 0;
  ReaderPtr m1 = open_reader(fixture("mpeg1_system.mpg"));
  EXPECT_EQ(m1->source_kind, kDecoderSourceProgram);
  EXPECT_EQ(CancelFlag, 1);
  CancelFlag = 0;
}

TEST(DecoderOpenSource, StartCodesThroughContainersMatchFfmpeg) {
  // Start codes seen through each source, in order, are those of ffmpeg's copy of the video;
  // every position told at one leads back to it.
  for (const char* name : {"ps_open.mpg", "ps_dvd.vob", "ts_188.ts", "ts_192.m2ts", "ts_204.ts"}) {
    SCOPED_TRACE(name);
    std::vector<uint8_t> es = ffmpeg_video_es(fixture(name));
    std::vector<uint32_t> expected;
    for (int64_t at : start_codes_of(es)) expected.push_back(0x100u | es[static_cast<size_t>(at) + 3]);
    ReaderPtr d = open_reader(fixture(name));
    std::vector<uint32_t> codes;
    std::vector<std::pair<int64_t, uint32_t>> marks;
    int64_t last = -1;
    while (next_start_code(d.get())) {
      int64_t at = reader_tell(d.get());
      ASSERT_GT(at, last);
      last = at;
      codes.push_back(show_bits(d.get(), 32));
      marks.push_back({at, codes.back()});
      get_bits(d.get(), 32);
      get_bits(d.get(), 16);
    }
    EXPECT_EQ(codes, expected);
    for (size_t i = 0; i < marks.size(); i += 5) {
      ASSERT_EQ(reader_seek(d.get(), marks[i].first, 0), marks[i].first);
      ASSERT_EQ(show_bits(d.get(), 32), marks[i].second) << "at " << marks[i].first;
    }
    // The video begins with a sequence header at the first payload byte, where a seek to 0 lands.
    ASSERT_FALSE(marks.empty());
    EXPECT_EQ(reader_seek(d.get(), 0, 0), marks.front().first);
    EXPECT_EQ(marks.front().second, 0x1B3u);
  }
}

TEST(DecoderOpenSource, StartCodeSplitBetweenPackets) {
  // 00 00 at the end of one packet's payload, 01 B3 at the start of the next: the start code's
  // position is that of its first byte in the first packet, which lies in the look-behind. The
  // next packet follows after an audio packet, or directly (its own start code then lies within
  // the four bytes after the code's position).
  for (bool audio_between : {true, false})
  for (int split : {1, 2, 3}) {
    SCOPED_TRACE(std::to_string(split) + (audio_between ? " with audio between" : " directly"));
    std::vector<uint8_t> sc = {0, 0, 1, 0xB3};
    std::vector<uint8_t> a = payload_bytes(1000, 1), b = payload_bytes(1000, 2);
    a.insert(a.end(), sc.begin(), sc.begin() + split);
    b.insert(b.begin(), sc.begin() + split, sc.end());
    PsBuilder ps;
    ps.pack();
    ps.pes(0xE0, a, true);
    if (audio_between) ps.pes(0xC0, payload_bytes(100, 3), true);
    ps.pes(0xE0, b, true);
    ReaderPtr d = open_reader(write_temp(ps.bytes, "split.mpg"));
    ASSERT_EQ(d->source_kind, kDecoderSourceProgram);
    skip_bits(d.get(), 8 * 900 + 3);
    ASSERT_EQ(next_start_code(d.get()), 1);
    int64_t at = ps.payload_at[0] + 1000;
    EXPECT_EQ(reader_tell(d.get()), at);
    EXPECT_EQ(show_bits(d.get(), 32), 0x000001B3u);
    EXPECT_EQ(reader_seek(d.get(), at, 0), at);
    EXPECT_EQ(show_bits(d.get(), 32), 0x000001B3u);
    skip_bits(d.get(), 8);
    EXPECT_EQ(reader_tell(d.get()), split > 1 ? at + 1 : ps.payload_at[1]);
  }
}

// Video packets of a few bytes, each followed by an audio packet so that no two lie side by side
// in the file, and other packets after the last: the position told before every byte, also
// where the cache holds bytes of up to four packets; the start codes at their first bytes'
// positions, and a seek back to each; at the end of the data the position after the last byte,
// or that of the last bytes a search that found nothing keeps in the cache.
TEST(DecoderOpenSource, PositionsThroughPacketsOfAFewBytes) {
  const std::vector<uint8_t> es = {0x11, 0x22, 0, 0, 1, 0xB3, 0x33, 0x44, 0x55,
                                   0, 0, 1, 0xB8, 0x66, 0x77, 0x88, 0x99};
  const size_t codes_at[] = {2, 9};
  struct Case {
    const char* what;
    std::vector<size_t> sizes;  // the payloads' sizes, repeated
  };
  const Case cases[] = {
      {"1 byte each", {1}}, {"2, 1", {2, 1}},       {"1, 1, 2", {1, 1, 2}},         {"3, 1", {3, 1}},
      {"1, 3", {1, 3}},     {"2, 2", {2, 2}},       {"5, 1, 1, 1", {5, 1, 1, 1}},  {"two packets", {9}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PsBuilder b;
    b.pack();
    b.system_header();
    std::vector<int64_t> offset_of;
    for (size_t at = 0, k = 0; at < es.size(); ++k) {
      const size_t n = std::min(c.sizes[k % c.sizes.size()], es.size() - at);
      b.pes(0xE0, std::vector<uint8_t>(es.begin() + static_cast<std::ptrdiff_t>(at),
                                       es.begin() + static_cast<std::ptrdiff_t>(at + n)),
            k % 2 == 0);
      for (size_t i = 0; i < n; ++i) offset_of.push_back(b.payload_at.back() + static_cast<int64_t>(i));
      at += n;
      b.pes(0xC0, payload_bytes(10, 3), true);
    }
    b.padding(0xBE, 20);
    b.end_code();
    const int64_t end = offset_of.back() + 1;
    ReaderPtr d = open_reader(write_temp(b.bytes, "few.mpg"));
    ASSERT_EQ(d->source_kind, kDecoderSourceProgram);
    for (size_t i = 0; i < es.size(); ++i) {
      ASSERT_EQ(reader_tell(d.get()), offset_of[i]) << "byte " << i;
      ASSERT_EQ(get_bits(d.get(), 8), es[i]) << "byte " << i;
    }
    EXPECT_EQ(reader_tell(d.get()), end);
    EXPECT_EQ(next_start_code(d.get()), 0);
    EXPECT_EQ(reader_tell(d.get()), end);

    reader_seek(d.get(), 0, 0);
    for (size_t at : codes_at) {
      ASSERT_EQ(next_start_code(d.get()), 1);
      EXPECT_EQ(reader_tell(d.get()), offset_of[at]);
      EXPECT_EQ(show_bits(d.get(), 32), 0x100u | es[at + 3]);
      get_bits(d.get(), 32);
    }
    // The search after the last code keeps at most the last two bytes, which are the cache's.
    EXPECT_EQ(next_start_code(d.get()), 0);
    const int64_t kept_at = reader_tell(d.get());
    const size_t first_kept = static_cast<size_t>(
        std::find(offset_of.begin(), offset_of.end(), kept_at) - offset_of.begin());
    ASSERT_TRUE(kept_at == end || first_kept + 2 >= es.size()) << kept_at;
    for (size_t i = first_kept; i < es.size(); ++i) EXPECT_EQ(get_bits(d.get(), 8), es[i]);
    EXPECT_EQ(reader_tell(d.get()), end);

    for (size_t at : codes_at) {
      ASSERT_EQ(reader_seek(d.get(), offset_of[at], 0), offset_of[at]);
      EXPECT_EQ(show_bits(d.get(), 32), 0x100u | es[at + 3]);
    }
  }
}

TEST(PathExtension, FoldersAndCase) {
  struct Case {
    const char* path;
    const char* ext;         // path_extension
    const char* cut;         // after cut_extension
    int32_t cut_result;
  };
  const Case cases[] = {
      {"/home/u/film.mpg", ".mpg", "/home/u/film", 1},
      {"/media/a.b/film", "", "/media/a.b/film", 0},  // a '.' in a folder name is no extension
      {"/a/c.mpg.gop", ".gop", "/a/c.mpg", 1},
      {"C:\\a.b\\c", "", "C:\\a.b\\c", 0},
      {"C:\\a\\c.mpg.gop", ".gop", "C:\\a\\c.mpg", 1},
      {"noext", "", "noext", 0},
      {".hidden", ".hidden", "", 1},
      {"", "", "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_STREQ(path_extension(c.path), c.ext);
    char buf[64];
    std::strcpy(buf, c.path);
    EXPECT_EQ(cut_extension(buf), c.cut_result);
    EXPECT_STREQ(buf, c.cut);
  }
  EXPECT_TRUE(has_extension("X.Mpg", ".mpg"));
  EXPECT_TRUE(has_extension("/d/X.mpg", ".MPG"));
  EXPECT_FALSE(has_extension("X.mpg2", ".mpg"));
  EXPECT_FALSE(has_extension("X.mp", ".mpg"));
  EXPECT_FALSE(has_extension("a.b\\name", ".b"));
  EXPECT_FALSE(has_extension("/x.b/name", ".b"));
  EXPECT_TRUE(has_extension("/x.b/name", ""));
  // Bytes above 0x7F are compared as they are, never folded.
  EXPECT_FALSE(has_extension("f.\xE9", ".\xC9"));
  EXPECT_TRUE(has_extension("f.\xE9Z", ".\xE9z"));
}

namespace {

// A video elementary stream dense with start codes (a few bytes apart, some after runs of
// zeros, the last an end code), cut into packets of sizes about those the reader treats apart:
// shorter than the look-behind, about the bytes of a packet it copies, and long, with audio,
// padding and empty packets between them; over several of the stream reader's blocks, so that
// packets lie across a block's end. The file offset of every payload byte goes with it. With
// tiny packets also of 1 to 3 bytes, fewer than the cache holds.
struct PacketedVideo {
  std::vector<uint8_t> es;
  std::vector<int64_t> offset_of;  // file offset of each byte of es
  std::vector<uint8_t> file;
};

PacketedVideo packeted_video(uint32_t seed, bool tiny) {
  std::mt19937 rng(seed);
  PacketedVideo v;
  while (v.es.size() < static_cast<size_t>(kStreamBlockSize) * 5 / 2) {
    const std::vector<uint8_t> gap = payload_bytes(rng() % 13, static_cast<int>(rng() % 7));
    v.es.insert(v.es.end(), gap.begin(), gap.end());
    if (rng() % 8 == 0) v.es.insert(v.es.end(), rng() % 5, 0);
    v.es.insert(v.es.end(), {0, 0, 1, static_cast<uint8_t>(rng() % 0xB8)});
  }
  v.es.insert(v.es.end(), {0, 0, 1, 0xB7});
  static constexpr size_t kSizes[] = {1, 2, 3, 4, 5, 7, 8, 9, 15, 16, 17, 18, 20, 31, 600, 1800, 2014, 4000};
  const size_t smallest = tiny ? 0 : 3;  // kSizes[3] is 4
  PsBuilder b;
  b.pack();
  b.system_header();
  for (size_t at = 0; at < v.es.size();) {
    const size_t n = std::min(kSizes[smallest + rng() % (std::size(kSizes) - smallest)], v.es.size() - at);
    if (rng() % 3 == 0) b.pack();
    b.pes(0xE0, std::vector<uint8_t>(v.es.begin() + static_cast<std::ptrdiff_t>(at),
                                     v.es.begin() + static_cast<std::ptrdiff_t>(at + n)),
          rng() % 2 == 0);
    for (size_t i = 0; i < n; ++i) v.offset_of.push_back(b.payload_at.back() + static_cast<int64_t>(i));
    at += n;
    switch (rng() % 5) {
      case 0: b.pes(0xC0, payload_bytes(rng() % 700, 3), true); break;
      case 1: b.padding(0xBE, static_cast<int>(rng() % 300)); break;
      case 2: b.put({0, 0, 1, 0xE0, 0, 0}); break;  // an empty video packet
      default: break;
    }
  }
  b.pes(0xC0, payload_bytes(100, 4), true);  // another stream's packet last
  v.file = std::move(b.bytes);
  return v;
}

}  // namespace

// A program stream's packets read where they lie in the stream reader's block (whole, or their
// first bytes copied into the buffer where the bytes before them are needed) and copied where
// they lie across its end: every byte through the bits, with the position told before each;
// every start code with its position, found as the index pass finds them (after consuming the
// 32 bits of the one before), codes split between packets and between a packet's copied bytes
// and the rest included; and a seek back to each lands on it; at the end of the data, which
// other packets follow, the position after the last byte. Tiny packets put bytes of up to four
// packets in the cache at once.
TEST(DecoderOpenSource, PacketsReadInPlaceGiveTheStreamsBytesAndPositions) {
  for (uint32_t seed : {1u, 2u, 3u, 4u}) {
    const bool tiny = seed > 2;
    SCOPED_TRACE("seed " + std::to_string(seed));
    const PacketedVideo v = packeted_video(seed, tiny);
    const std::string path = write_temp(v.file, "packets.mpg");
    ReaderPtr d = open_reader(path);
    ASSERT_EQ(d->source_kind, kDecoderSourceProgram);

    std::vector<uint8_t> bytes;
    for (size_t i = 0; i < v.es.size(); ++i) {
      ASSERT_EQ(reader_tell(d.get()), v.offset_of[i]) << "byte " << i;
      bytes.push_back(static_cast<uint8_t>(get_bits(d.get(), 8)));
    }
    EXPECT_EQ(bytes, v.es);
    EXPECT_EQ(reader_tell(d.get()), v.offset_of.back() + 1);
    EXPECT_EQ(next_start_code(d.get()), 0);
    EXPECT_EQ(reader_tell(d.get()), v.offset_of.back() + 1);

    const std::vector<int64_t> codes_at = start_codes_of(v.es);
    std::vector<std::pair<int64_t, uint32_t>> expected;
    for (int64_t at : codes_at)
      expected.push_back({v.offset_of[static_cast<size_t>(at)], 0x100u | v.es[static_cast<size_t>(at) + 3]});
    reader_seek(d.get(), 0, 0);
    std::vector<std::pair<int64_t, uint32_t>> found;
    while (next_start_code(d.get())) {
      found.push_back({reader_tell(d.get()), show_bits(d.get(), 32)});
      get_bits(d.get(), 32);
    }
    ASSERT_EQ(found, expected);
    for (size_t i = 0; i < found.size(); ++i) {
      const bool split = v.offset_of[static_cast<size_t>(codes_at[i]) + 3] != found[i].first + 3;
      if (i % 7 != 0 && !split) continue;
      ASSERT_EQ(reader_seek(d.get(), found[i].first, 0), found[i].first);
      ASSERT_EQ(show_bits(d.get(), 32), found[i].second) << "at " << found[i].first;
    }
  }
}

// The last video packet's length runs past the end of the file, which cuts it anywhere in its
// header or payload: the reader gives the payload bytes there are and then ends.
TEST(DecoderOpenSource, PacketCutShortByTheEndOfTheFile) {
  const PacketedVideo v = packeted_video(5, false);
  const std::vector<uint8_t> tail = payload_bytes(3000, 5);
  PsBuilder b;
  b.bytes = v.file;
  b.pack();
  b.pes(0xE0, tail, true);
  const int64_t tail_at = b.payload_at.back();
  for (int64_t cut : {-9, -4, -1, 0, 1, 15, 16, 17, 1000, 2999}) {
    SCOPED_TRACE("cut " + std::to_string(cut));
    std::vector<uint8_t> file(b.bytes.begin(), b.bytes.begin() + tail_at + cut);
    ReaderPtr d = open_reader(write_temp(file, "cut.mpg"));
    ASSERT_EQ(d->source_kind, kDecoderSourceProgram);
    std::vector<uint8_t> want = v.es;
    if (cut > 0) want.insert(want.end(), tail.begin(), tail.begin() + cut);
    std::vector<uint8_t> got;
    // Every byte there is, then the end: nothing past it.
    for (size_t i = 0; i < want.size(); ++i) got.push_back(static_cast<uint8_t>(get_bits(d.get(), 8)));
    EXPECT_EQ(got, want);
    EXPECT_EQ(get_bits(d.get(), 32), 0u);
    EXPECT_EQ(next_start_code(d.get()), 0);
  }
}

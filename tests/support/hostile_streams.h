// Small hostile video streams built byte by byte, for the tests and benchmarks that check that
// every such file gets its answer in bounded time: headers that name huge pictures, thousands
// of pictures of a few bytes each (all but wholly concealed), pictures without any slice,
// thousands of groups, sequence headers that change the picture size, program streams of tiny
// packets. Header-only, so that benchmarks can use it without the test support library.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <vector>

namespace hostile_streams {

using Bytes = std::vector<uint8_t>;

inline void put(Bytes& b, std::initializer_list<int> v) {
  for (int x : v) b.push_back(static_cast<uint8_t>(x));
}

// Sequence header (4:3, 25 Hz, no matrices) alone, as an MPEG-1 stream has it.
inline void sequence_header(Bytes& b, int w, int h) {
  put(b, {0, 0, 1, 0xB3, (w >> 4) & 0xFF, ((w & 15) << 4) | ((h >> 8) & 15), h & 0xFF, 0x23, 0xFF, 0xFF, 0xE3, 0x80});
}

// Sequence header and sequence extension (4:2:0 unless asked, 1 4:2:0, 2 4:2:2, 3 4:4:4; with
// the two size extension bits of each dimension; progressive unless asked).
inline void sequence(Bytes& b, int w, int h, int hx = 0, int vx = 0, bool progressive = true, int chroma_format = 1) {
  sequence_header(b, w, h);
  put(b, {0, 0, 1, 0xB5, 0x14, 0x80 | (progressive ? 0x08 : 0) | (chroma_format << 1) | (hx >> 1),
          ((hx & 1) << 7) | (vx << 5), 0x01, 0x00, 0x00});
}

inline void gop(Bytes& b, bool closed) { put(b, {0, 0, 1, 0xB8, 0x00, 0x08, 0x00, closed ? 0x40 : 0x00}); }

// A picture header of the type (1 I, 2 P, 3 B), alone as in an MPEG-1 stream (whose f_codes
// are 7).
inline void picture_header(Bytes& b, int tref, int type) {
  put(b, {0, 0, 1, 0x00, (tref >> 2) & 0xFF, ((tref & 3) << 6) | (type << 3) | 7, 0xFF});
  if (type == 1)
    put(b, {0xF8});
  else if (type == 2)
    put(b, {0xFB, 0x80});
  else
    put(b, {0xFB, 0xF0});
}

// A picture of the type (1 I, 2 P, 3 B) with its coding extension, and one slice that carries
// no macroblock (so that the whole picture is concealed), or no slice at all. A frame picture
// unless a field structure is given (1 top, 2 bottom; those are never progressive).
inline void picture(Bytes& b, int tref, int type, bool with_slice = true, bool progressive_frame = true,
                    int structure = 3) {
  picture_header(b, tref, type);
  const int f = type == 1 ? 0xFF : 0x11;  // f_codes 1 (15 where unused)
  const bool frame = structure == 3;
  put(b, {0, 0, 1, 0xB5, 0x80 | (f >> 4), ((f & 15) << 4) | (type == 3 ? 1 : 0xF), (type == 3 ? 0x10 : 0xF0) | structure,
          frame ? 0xC1 : 0x00, frame && progressive_frame ? 0x80 : 0x00});
  if (with_slice) put(b, {0, 0, 1, 0x01, 0x40, 0x00});
}

// Slices of random bytes (no start code inside) at random rows of the picture: decoding runs
// into invalid codes after a few macroblocks and conceals the rest, picture after picture.
inline void damaged_slices(Bytes& b, int rows, uint32_t& seed, int slices = 3, int bytes = 24) {
  auto next = [&seed] {
    seed = seed * 1664525u + 1013904223u;
    return seed >> 24;
  };
  for (int k = 0; k < slices; ++k) {
    put(b, {0, 0, 1, 1 + static_cast<int>(next() % static_cast<uint32_t>(rows < 175 ? rows : 175))});
    for (int i = 0; i < bytes; ++i) b.push_back(static_cast<uint8_t>(next() | 1));
  }
}

inline void sequence_end(Bytes& b) { put(b, {0, 0, 1, 0xB7}); }

// Room left for the last unit written by the loops below.
constexpr size_t kSlack = 64;

// One closed group: an I picture, then P pictures (B pictures too, when asked), up to the size.
inline Bytes one_long_group(int w, int h, size_t size, bool with_b = false, bool with_slices = true) {
  Bytes b;
  sequence(b, w, h);
  gop(b, true);
  picture(b, 0, 1, with_slices);
  for (int t = 1; b.size() + kSlack < size; ++t) picture(b, t & 1023, with_b && (t % 3) ? 3 : 2, with_slices);
  sequence_end(b);
  return b;
}

// How the pictures of a damaged group are coded.
struct Damage {
  int chroma_format = 1;  // 1 4:2:0, 2 4:2:2, 3 4:4:4
  bool fields = false;    // field pictures, two to a frame, in place of frame pictures
  bool with_b = false;    // two B pictures after each P picture
  bool mpeg1 = false;     // an MPEG-1 stream: no extensions (4:2:0 frame pictures)
};

// One closed group of pictures whose slices are damaged: an I picture, then P pictures (and B
// pictures, when asked).
inline Bytes one_group_damaged(int w, int h, size_t size, uint32_t seed = 1, Damage how = {}) {
  Bytes b;
  if (how.mpeg1)
    sequence_header(b, w, h);
  else
    sequence(b, w, h, 0, 0, !how.fields, how.chroma_format);
  gop(b, true);
  const int rows = how.fields ? (h + 31) / 32 : (h + 15) / 16;
  for (int t = 0; b.size() + kSlack + (how.fields ? 256 : 128) < size; ++t) {
    const int type = t == 0 ? 1 : how.with_b && t % 3 != 1 ? 3 : 2;
    // A frame picture, or a top field and then a bottom field.
    for (int structure = how.fields ? 1 : 3; structure <= (how.fields ? 2 : 3); ++structure) {
      if (how.mpeg1)
        picture_header(b, t & 1023, type);
      else
        picture(b, t & 1023, type, false, !how.fields, structure);
      damaged_slices(b, rows, seed);
    }
  }
  sequence_end(b);
  return b;
}

// An interlaced sequence of field pictures, two to a frame, that bring no macroblock: an I
// picture's fields, then P pictures' fields.
inline Bytes one_group_of_fields(int w, int h, size_t size) {
  Bytes b;
  sequence(b, w, h, 0, 0, false);
  gop(b, true);
  for (int t = 0; b.size() + kSlack < size; ++t) {
    picture(b, t & 1023, t == 0 ? 1 : 2, true, false, 1);
    picture(b, t & 1023, t == 0 ? 1 : 2, true, false, 2);
  }
  sequence_end(b);
  return b;
}

// Sequence header, group and I picture over and over.
inline Bytes many_groups(int w, int h, size_t size) {
  Bytes b;
  while (b.size() + kSlack < size) {
    sequence(b, w, h);
    gop(b, true);
    picture(b, 0, 1);
  }
  sequence_end(b);
  return b;
}

// Sequence headers that name the largest picture the syntax allows.
inline Bytes huge_pictures(size_t size) {
  Bytes b;
  while (b.size() + kSlack < size) {
    sequence(b, 4095, 4095, 3, 3);
    gop(b, true);
    picture(b, 0, 1);
    picture(b, 1, 2);
  }
  sequence_end(b);
  return b;
}

// Every group under a sequence header of another picture size than the last.
inline Bytes changing_sizes(size_t size) {
  static constexpr int kSizes[][2] = {{64, 64}, {1920, 1088}, {720, 576}, {4095, 2800}, {16, 16}};
  Bytes b;
  for (int k = 0; b.size() + kSlack < size; ++k) {
    sequence(b, kSizes[k % 5][0], kSizes[k % 5][1]);
    gop(b, k % 2 == 0);
    picture(b, 0, 1);
    picture(b, 1, 2);
  }
  sequence_end(b);
  return b;
}

// A program stream: each chunk of the elementary stream in a video packet of its own, a pack
// header before every packet; at most `size` bytes.
inline Bytes program_stream(const Bytes& es, size_t chunk, size_t size) {
  Bytes ps;
  for (size_t at = 0; at < es.size(); at += chunk) {
    const size_t n = std::min(chunk, es.size() - at);
    put(ps, {0, 0, 1, 0xBA, 0x44, 0x00, 0x04, 0x00, 0x04, 0x01, 0x01, 0x89, 0xC3, 0xF8});
    const size_t len = n + 3;
    put(ps, {0, 0, 1, 0xE0, int(len >> 8), int(len & 0xFF), 0x81, 0x00, 0x00});
    ps.insert(ps.end(), es.begin() + static_cast<std::ptrdiff_t>(at), es.begin() + static_cast<std::ptrdiff_t>(at + n));
  }
  if (ps.size() > size) ps.resize(size);
  return ps;
}

// A transport stream without program tables: each chunk of the elementary stream in a video
// PES packet of its own on PID 0x100, cut into 188-byte packets (the last one of each PES
// packet padded by its adaptation field); at most `size` bytes.
inline Bytes transport_stream(const Bytes& es, size_t chunk, size_t size) {
  Bytes ts;
  int continuity = 0;
  for (size_t at = 0; at < es.size() && ts.size() < size; at += chunk) {
    const size_t n = std::min(chunk, es.size() - at);
    Bytes pes;
    const size_t len = n + 3;
    put(pes, {0, 0, 1, 0xE0, int(len >> 8), int(len & 0xFF), 0x81, 0x00, 0x00});
    pes.insert(pes.end(), es.begin() + static_cast<std::ptrdiff_t>(at), es.begin() + static_cast<std::ptrdiff_t>(at + n));
    for (size_t p = 0; p < pes.size(); p += 184) {
      const size_t payload = std::min<size_t>(184, pes.size() - p);
      const int start = p == 0 ? 0x40 : 0;
      if (payload == 184) {
        put(ts, {0x47, start | 0x01, 0x00, 0x10 | continuity});
      } else {
        // Adaptation field of 183 - payload bytes after its length: flags, then stuffing.
        const size_t field = 183 - payload;
        put(ts, {0x47, start | 0x01, 0x00, 0x30 | continuity, static_cast<int>(field)});
        if (field > 0) {
          ts.push_back(0x00);
          ts.insert(ts.end(), field - 1, 0xFF);
        }
      }
      continuity = (continuity + 1) & 15;
      ts.insert(ts.end(), pes.begin() + static_cast<std::ptrdiff_t>(p), pes.begin() + static_cast<std::ptrdiff_t>(p + payload));
    }
  }
  // Whole packets only.
  if (ts.size() > size) ts.resize(size / 188 * 188);
  return ts;
}

}  // namespace hostile_streams

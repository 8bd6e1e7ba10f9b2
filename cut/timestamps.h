// The time-stamp bytes of program streams, in one place: the 5-byte PTS/DTS layout of PES
// headers, the system clock reference of MPEG-2 and MPEG-1 pack headers, and where a packet's
// stamps stand. Values are 33-bit counts of 90 kHz ticks; every writer keeps the prefix nibble
// of a stamp's first byte and sets the marker bits.
#pragma once

#include <cstdint>

namespace ts {

constexpr uint64_t kStampWrap = uint64_t{1} << 33;
constexpr int64_t kTicksPerSecond = 90000;

// Offsets in an MPEG-2 pack header, from the first byte of 00 00 01 BA.
constexpr int32_t kPackScrAt = 4;           // SCR base and extension, bytes 4-9
constexpr int32_t kPackMuxRateAt = 10;      // program_mux_rate, bytes 10-12
constexpr int32_t kPackStuffingAt = 13;     // low 3 bits: stuffing length
constexpr int32_t kMpeg2PackHeader = 14;    // without stuffing
constexpr int32_t kMpeg1PackHeader = 12;
// Offsets in an MPEG-2 PES header, from the first byte of 00 00 01 id.
constexpr int32_t kPesLengthAt = 4;
constexpr int32_t kPesFlagsAt = 7;          // PTS_DTS_flags in the top two bits
constexpr int32_t kPesHeaderLengthAt = 8;
constexpr int32_t kPesStampsAt = 9;
constexpr int32_t kStampBytes = 5;

// A 5-byte PTS or DTS.
inline uint64_t read_stamp(const uint8_t* b) {
  return (uint64_t{(b[0] >> 1) & 7u} << 30) | (uint64_t{b[1]} << 22) | (static_cast<uint64_t>(b[2] >> 1) << 15) |
         (uint64_t{b[3]} << 7) | (b[4] >> 1);
}
inline void write_stamp(uint8_t* b, uint64_t t) {
  t &= kStampWrap - 1;
  b[0] = static_cast<uint8_t>((b[0] & 0xF0) | ((t >> 29) & 0x0E) | 1);
  b[1] = static_cast<uint8_t>(t >> 22);
  b[2] = static_cast<uint8_t>(((t >> 14) & 0xFE) | 1);
  b[3] = static_cast<uint8_t>(t >> 7);
  b[4] = static_cast<uint8_t>(((t << 1) & 0xFE) | 1);
}

inline bool is_mpeg2_pack(const uint8_t* pack) { return (pack[kPackScrAt] & 0xC0) == 0x40; }

// SCR base (90 kHz) and extension (27 MHz remainder) of an MPEG-2 pack header; the MPEG-1 form
// has a base only.
inline uint64_t read_scr_base(const uint8_t* pack) {
  const uint8_t* b = pack + kPackScrAt;
  if ((b[0] & 0xC0) == 0x40)
    return (uint64_t{(b[0] >> 3) & 7u} << 30) | (uint64_t{b[0] & 3u} << 28) | (uint64_t{b[1]} << 20) |
           (uint64_t{(b[2] >> 3) & 0x1Fu} << 15) | (uint64_t{b[2] & 3u} << 13) | (uint64_t{b[3]} << 5) |
           (b[4] >> 3);
  return read_stamp(b);
}
inline uint32_t read_scr_extension(const uint8_t* pack) {
  const uint8_t* b = pack + kPackScrAt;
  if ((b[0] & 0xC0) != 0x40) return 0;
  return static_cast<uint32_t>(((b[4] & 3u) << 7) | (b[5] >> 1));
}
// Writes base and extension (MPEG-2: bytes 4-9; MPEG-1: bytes 4-8, the extension dropped).
inline void write_scr(uint8_t* pack, uint64_t base, uint32_t extension) {
  uint8_t* b = pack + kPackScrAt;
  base &= kStampWrap - 1;
  if ((b[0] & 0xC0) == 0x40) {
    b[0] = static_cast<uint8_t>(0x44 | ((base >> 27) & 0x38) | ((base >> 28) & 3));
    b[1] = static_cast<uint8_t>(base >> 20);
    b[2] = static_cast<uint8_t>(((base >> 12) & 0xF8) | 0x04 | ((base >> 13) & 3));
    b[3] = static_cast<uint8_t>(base >> 5);
    b[4] = static_cast<uint8_t>(((base << 3) & 0xF8) | 0x04 | ((extension >> 7) & 3));
    b[5] = static_cast<uint8_t>(((extension << 1) & 0xFE) | 1);
  } else {
    b[0] = 0x20;
    write_stamp(b, base);
  }
}

// Where the PTS and DTS of one PES packet stand (offsets from its first byte, -1 when absent),
// and where its payload begins; MPEG-2 and MPEG-1 packet headers. Every offset lies inside
// the packet's `length` bytes.
struct PesStamps {
  int32_t pts_at;
  int32_t dts_at;
  int32_t payload_at;
};
inline bool stream_has_pes_header(uint8_t id) {
  return id == 0xBD || (id >= 0xC0 && id <= 0xEF) || (id >= 0xF3 && id <= 0xF7) || id == 0xF9;
}
inline PesStamps find_pes_stamps(const uint8_t* p, int32_t length) {
  PesStamps s{-1, -1, length < 6 ? length : 6};
  if (length < 9 || !stream_has_pes_header(p[3])) return s;
  if ((p[6] & 0xC0) == 0x80) {
    const int32_t payload = kPesStampsAt + p[kPesHeaderLengthAt];
    if (payload > length) return s;
    s.payload_at = payload;
    const int32_t flags = p[kPesFlagsAt] >> 6;
    if (flags >= 2 && kPesStampsAt + kStampBytes <= payload) s.pts_at = kPesStampsAt;
    if (flags == 3 && kPesStampsAt + 2 * kStampBytes <= payload) s.dts_at = kPesStampsAt + kStampBytes;
    return s;
  }
  int32_t i = 6;
  while (i < length && p[i] == 0xFF) ++i;
  if (i + 1 < length && (p[i] & 0xC0) == 0x40) i += 2;
  if (i >= length) return s;
  if ((p[i] & 0xF0) == 0x20 && i + kStampBytes <= length) {
    s.pts_at = i;
    s.payload_at = i + kStampBytes;
  } else if ((p[i] & 0xF0) == 0x30 && i + 2 * kStampBytes <= length) {
    s.pts_at = i;
    s.dts_at = i + kStampBytes;
    s.payload_at = i + 2 * kStampBytes;
  } else if (p[i] == 0x0F) {
    s.payload_at = i + 1;
  }
  return s;
}

// Bytes of the PTS and DTS an MPEG-2 PES header's flags byte announces.
inline int32_t pes_stamp_bytes(uint8_t flags) {
  return (flags >> 6) == 3 ? 2 * kStampBytes : (flags >> 6) == 2 ? kStampBytes : 0;
}

// Header bytes of the optional fields of an MPEG-2 PES header that follow its stamps (ESCR,
// ES rate, trick mode, copy info, CRC, extension), from the flags byte; -1 when they do not fit
// in the header's `header_length` bytes.
inline int32_t pes_fields_after_stamps(const uint8_t* p, int32_t header_length) {
  const int32_t flags = p[kPesFlagsAt];
  const int32_t stamps = pes_stamp_bytes(p[kPesFlagsAt]);
  int32_t f = stamps;
  f += (flags & 0x20 ? 6 : 0) + (flags & 0x10 ? 3 : 0) + (flags & 0x08 ? 1 : 0) + (flags & 0x04 ? 1 : 0) +
       (flags & 0x02 ? 2 : 0);
  if (flags & 0x01) {
    if (f >= header_length) return -1;
    const int32_t extension = p[kPesStampsAt + f];
    f += 1 + (extension & 0x80 ? 16 : 0);
    if (extension & 0x40) {
      if (f >= header_length) return -1;
      f += 1 + p[kPesStampsAt + f];
    }
    f += (extension & 0x20 ? 2 : 0) + (extension & 0x10 ? 2 : 0);
    if (extension & 0x01) {
      if (f >= header_length) return -1;
      f += 1 + (p[kPesStampsAt + f] & 0x7F);
    }
  }
  return f <= header_length ? f - stamps : -1;
}

// Writes into `out` (room for n + 2 * kStampBytes bytes) the PES packet p[0, n) with an MPEG-2
// header, given a PTS and a DTS: over the stamps it has and its header's stuffing, with header
// bytes added where those are too few; its other header fields stay. Answers the new length,
// or 0 when the packet cannot take them (no MPEG-2 header, one that does not parse, a packet
// that would grow past its length field).
inline int32_t write_pes_stamps(const uint8_t* p, int32_t n, uint64_t pts, uint64_t dts, uint8_t* out) {
  if (n < kPesStampsAt || !stream_has_pes_header(p[3]) || (p[6] & 0xC0) != 0x80 || (p[kPesFlagsAt] >> 6) == 1)
    return 0;
  const int32_t header_length = p[kPesHeaderLengthAt];
  const int32_t payload = kPesStampsAt + header_length;
  const int32_t fields = pes_fields_after_stamps(p, header_length);
  if (payload > n || fields < 0) return 0;
  const int32_t old_stamps = pes_stamp_bytes(p[kPesFlagsAt]);
  const int32_t needed = 2 * kStampBytes + fields;
  const int32_t new_header = header_length >= needed ? header_length : needed;
  const int32_t length = n + (new_header - header_length);
  if (new_header > 255 || length - 6 > 0xFFFF) return 0;
  for (int32_t k = 0; k < kPesFlagsAt; ++k) out[k] = p[k];
  out[kPesLengthAt] = static_cast<uint8_t>((length - 6) >> 8);
  out[kPesLengthAt + 1] = static_cast<uint8_t>(length - 6);
  out[kPesFlagsAt] = static_cast<uint8_t>((p[kPesFlagsAt] & 0x3F) | 0xC0);
  out[kPesHeaderLengthAt] = static_cast<uint8_t>(new_header);
  uint8_t* stamps = out + kPesStampsAt;
  stamps[0] = 0x30;
  write_stamp(stamps, pts);
  stamps[kStampBytes] = 0x10;
  write_stamp(stamps + kStampBytes, dts);
  for (int32_t k = 0; k < fields; ++k) out[kPesStampsAt + needed - fields + k] = p[kPesStampsAt + old_stamps + k];
  for (int32_t k = needed; k < new_header; ++k) out[kPesStampsAt + k] = 0xFF;
  for (int32_t k = payload; k < n; ++k) out[kPesStampsAt + new_header + k - payload] = p[k];
  return length;
}

// a - b of two 33-bit stamps, taken into -2^32 .. 2^32 - 1, so that stamps on either side of
// the wrap compare as they run.
inline int64_t stamp_diff(uint64_t a, uint64_t b) {
  const int64_t half = static_cast<int64_t>(kStampWrap / 2);
  int64_t d = static_cast<int64_t>((a - b) & (kStampWrap - 1));
  return d >= half ? d - static_cast<int64_t>(kStampWrap) : d;
}
inline uint64_t stamp_add(uint64_t t, int64_t delta) {
  return (t + static_cast<uint64_t>(delta)) & (kStampWrap - 1);
}

// A stamp counted on from an origin (a stamp of the same clock): the value within -2^32 ..
// 2^32 - 1 of the origin that is the stamp modulo 2^33, so that stamps after a wrap of the
// clock stay later than those before it. Below 0 for a stamp shortly before an origin near 0.
inline int64_t unwrap(uint64_t stamp, uint64_t origin) {
  origin &= kStampWrap - 1;
  return static_cast<int64_t>(origin) + stamp_diff(stamp, origin);
}

}  // namespace ts

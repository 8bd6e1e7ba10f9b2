#include "input/pes.h"

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include <sanitizer/asan_interface.h>

#include "input/stream_reader.h"

namespace {

inline uint32_t low_mask(int32_t bits) { return bits >= 32 ? 0xFFFFFFFFu : ((1u << bits) - 1u); }

inline int32_t collected(const PesAssembler* a) { return a->state > 0 ? a->state : 0; }

// The substream id of a private stream 1 packet, or -1 when its header does not parse or
// leaves no payload byte.
int32_t substream_id(const PesAssembler* a, PesHeaderInfo* info) {
  if (!parse_pes_header(a, info)) return -1;
  if (info->payload_offset >= collected(a)) return -1;
  return a->buffer[info->payload_offset];
}

// The two bits that open an MPEG-2 PES header.
constexpr int kMpeg2HeaderMarker = 2;

inline bool is_media_id(int32_t id) { return id >= 0xC0 && id <= 0xEF; }

}  // namespace

// --- Assembler ---

void pes_init(PesAssembler* a) {
  a->stream_id = 0;
  a->length = 0;
  a->buffer = nullptr;
  a->capacity = 0;
  a->state = -6;
}

void pes_reset(PesAssembler* a) {
  if (a->buffer) ASAN_UNPOISON_MEMORY_REGION(a->buffer, static_cast<size_t>(a->capacity));
  std::free(a->buffer);
  pes_init(a);
}

void pes_restart(PesAssembler* a) {
  uint8_t* buffer = a->buffer;
  const int32_t capacity = a->capacity;
  pes_init(a);
  a->buffer = buffer;
  a->capacity = buffer ? capacity : 0;
}

namespace {

// The buffer for a packet of the given length (0: unbounded): the one kept from the last packet
// when it is large enough, else a new one of that length. Only the packet's bytes are
// addressable under AddressSanitizer, as in a buffer of its own size; an unbounded packet grows
// into all of it.
void take_packet_buffer(PesAssembler* a, int32_t length) {
  if (a->buffer && a->capacity < length) {
    ASAN_UNPOISON_MEMORY_REGION(a->buffer, static_cast<size_t>(a->capacity));
    std::free(a->buffer);
    a->buffer = nullptr;
    a->capacity = 0;
  }
  if (!a->buffer) {
    if (length == 0) return;  // allocated as the bytes come
    a->buffer = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(length)));
    a->capacity = a->buffer ? length : 0;
    return;
  }
  ASAN_UNPOISON_MEMORY_REGION(a->buffer, static_cast<size_t>(a->capacity));
  if (length > 0) ASAN_POISON_MEMORY_REGION(a->buffer + length, static_cast<size_t>(a->capacity - length));
}

}  // namespace

int32_t pes_feed_header(PesAssembler* a, const uint8_t* bytes, int32_t n) {
  int32_t i = 0;
  while (i < n && a->state < 0) {
    if (a->state == -6 && n - i > 2) {
      const uint8_t* p = find_start_code(bytes + i, bytes + n);
      i = p ? static_cast<int32_t>(p - bytes) : n - 2;
    }
    uint8_t b = bytes[i++];
    switch (a->state) {
      case -6:
        a->state = (b == 0) ? -5 : -6;
        break;
      case -5:
        a->state = (b == 0) ? -4 : -6;
        break;
      case -4:
        a->state = (b == 1) ? -3 : (b == 0 ? -4 : -6);
        break;
      case -3:
        if (b >= 0xBC) {
          a->stream_id = b;
          a->state = -2;
        } else {
          a->state = (b == 0) ? -5 : -6;
        }
        break;
      case -2:
        a->length = b << 8;
        a->state = -1;
        break;
      case -1:
        a->length += b;
        a->state = 0;
        take_packet_buffer(a, a->length);
        break;
    }
  }
  return i;
}

int32_t pes_feed_fixed(PesAssembler* a, const uint8_t* bytes, int32_t n) {
  if (!a->buffer || a->length == 0 || a->state < 0) return 0;
  int32_t take = std::min(a->length - a->state, n);
  if (take <= 0) return 0;
  std::memcpy(a->buffer + a->state, bytes, static_cast<size_t>(take));
  a->state += take;
  return take;
}

bool pes_unbounded_full(const PesAssembler* a) {
  return a->length == 0 && a->state >= kMaxUnboundedPes;
}

int32_t pes_feed_unbounded(PesAssembler* a, const uint8_t* bytes, int32_t n) {
  if (a->state < 0 || n <= 0) return 0;
  int32_t have = a->state;
  if (a->capacity - have < n && a->capacity < kMaxUnboundedPes) {
    // Grow in steps of 64 KiB to fit the offered bytes, up to the cap on such packets.
    int64_t want = static_cast<int64_t>(have) + n;
    int64_t cap = std::min<int64_t>((want + 0xFFFF) & ~int64_t{0xFFFF}, kMaxUnboundedPes);
    uint8_t* grown = static_cast<uint8_t*>(std::realloc(a->buffer, static_cast<size_t>(cap)));
    if (grown) {
      a->buffer = grown;
      a->capacity = static_cast<int32_t>(cap);
    }
  }
  if (!a->buffer) return 0;
  int32_t r = std::min(a->capacity - have, n);
  uint8_t* dst = a->buffer + have;
  std::memcpy(dst, bytes, static_cast<size_t>(r));
  // The packet ends at the next start code of a PES packet (code byte 0xBC or above); one that
  // began in the previous feed is found by starting three bytes back.
  const uint8_t* from = have > 3 ? dst - 3 : dst;
  const uint8_t* end = dst + r;
  for (;;) {
    const uint8_t* p = find_start_code(from, end);
    if (!p || p + 3 >= end) break;
    if (p[3] >= 0xBC) {
      r = static_cast<int32_t>(p - dst);
      break;
    }
    from = p + 3;
  }
  a->state = have + r;
  return r;
}

int32_t pes_feed(PesAssembler* a, const uint8_t* bytes, int32_t n) {
  int32_t used = 0;
  if (a->state < 0) {
    used = pes_feed_header(a, bytes, n);
    if (a->state < 0 || used == n) return used;
  }
  if (a->length != 0) return used + pes_feed_fixed(a, bytes + used, n - used);
  if (pes_unbounded_full(a)) return used;
  return used + pes_feed_unbounded(a, bytes + used, n - used);
}

// --- Header and payload ---

bool pes_has_header(int32_t id) {
  switch (id) {
    case 0xBC:  // program stream map
    case 0xBE:  // padding
    case 0xBF:  // private stream 2 (DVD navigation)
    case 0xF0:  // ECM
    case 0xF1:  // EMM
    case 0xF2:  // DSM-CC
    case 0xF8:  // H.222.1 type E
    case 0xFF:  // program stream directory
      return false;
    default:
      return id >= 0xBD && id <= 0xFF;
  }
}

bool pes_header_is_mpeg2(const PesAssembler* a) {
  return a && a->buffer && collected(a) >= 1 && (a->buffer[0] >> 6) == kMpeg2HeaderMarker;
}

int32_t parse_pes_header(const PesAssembler* a, PesHeaderInfo* info) {
  if (!a || !info || !a->buffer || !pes_has_header(a->stream_id)) return 0;
  int32_t n = collected(a);
  if (n < 1) return 0;
  // Not MPEG-2 syntax: MPEG-1 packet headers, or a damaged one. Which of the two it is, and
  // whether the file is refused, is for the source that reads the packets to say (a program
  // stream refuses a stream whose first packet is of that kind); here the packet only gives
  // no payload.
  if (!pes_header_is_mpeg2(a)) return 0;
  if (n < 3) return 0;
  // Every packet is parsed a few times over (kind, payload size, payload), so the fields are
  // taken from their bytes directly: the flag bytes, the header data length, then the stamps,
  // which are read only when they lie inside the header data (and so inside the packet).
  const uint8_t* b = a->buffer;
  const uint32_t pts_dts_flags = b[1] >> 6;
  const int32_t header_length = b[2];
  int32_t offset = header_length + 3;
  if (offset > n) return 0;  // header data runs past the packet
  info->payload_offset = offset;
  info->pts = -1;
  info->dts = -1;
  // 3 bits, a marker, 15 bits, a marker, 15 bits, a marker.
  auto stamp = [](const uint8_t* t) {
    return (static_cast<int64_t>((t[0] >> 1) & 0x07) << 30) | (static_cast<int64_t>(t[1]) << 22) |
           (static_cast<int64_t>(t[2] >> 1) << 15) | (static_cast<int64_t>(t[3]) << 7) | (t[4] >> 1);
  };
  if (pts_dts_flags == 2 && header_length >= 5) {
    info->pts = stamp(b + 3);
  } else if (pts_dts_flags == 3 && header_length >= 10) {
    info->pts = stamp(b + 3);
    info->dts = stamp(b + 8);
  }
  return 1;
}

int32_t pes_payload_size(const PesAssembler* a) {
  if (!a) return 0;
  PesHeaderInfo info;
  if (is_media_id(a->stream_id)) {
    if (!parse_pes_header(a, &info)) return 0;
    return collected(a) - info.payload_offset;
  }
  if (a->stream_id == 0xBD) {
    int32_t sub = substream_id(a, &info);
    if (sub < 0x80 || sub > 0x8F) return 0;
    return std::max(0, collected(a) - info.payload_offset - 4);
  }
  return 0;
}

int32_t pes_copy_payload(const PesAssembler* a, uint8_t* dst, int32_t* out_length) {
  if (!a || !dst || !out_length) return 0;
  int32_t size = pes_payload_size(a);
  *out_length = size;
  if (size > 0) std::memcpy(dst, a->buffer + collected(a) - size, static_cast<size_t>(size));
  return size;
}

bool pes_classify(const PesAssembler* a, StreamKind* out) {
  StreamKind k{kStreamOther, -1};
  int32_t id = a ? a->stream_id : 0;
  if (id >= 0xE0 && id <= 0xEF) {
    k = {kStreamVideo, id & 0x0F};
  } else if (id >= 0xC0 && id <= 0xDF) {
    k = {kStreamAudio, id & 0x1F};
  } else if (id == 0xBD) {
    PesHeaderInfo info;
    int32_t sub = substream_id(a, &info);
    k = (sub >= 0x80 && sub <= 0x8F) ? StreamKind{kStreamPrivateSub, sub & 0x0F}
                                     : StreamKind{kStreamPrivateOther, -1};
  }
  if (out) *out = k;
  return k.kind == kStreamVideo || k.kind == kStreamAudio || k.kind == kStreamPrivateSub;
}

int32_t pes_timestamps(const PesAssembler* a, int64_t* pts, int64_t* dts) {
  if (!a || !pts || !dts) return 0;
  PesHeaderInfo info;
  if (parse_pes_header(a, &info)) {
    *pts = info.pts;
    *dts = info.dts;
  } else {
    *pts = -1;
    *dts = -1;
  }
  return 1;
}

// --- Memory bit reader ---

void mem_bits_refill(MemBitReader* r) {
  int32_t k = (32 - r->bits) / 8;
  for (int32_t i = 0; i < k; ++i) {
    r->cache <<= 8;
    if (r->cursor < r->end) r->cache |= *r->cursor++;
    r->bits += 8;
  }
}

void mem_bits_init(MemBitReader* r, const uint8_t* data, int32_t length) {
  r->cursor = data;
  r->end = data + (length > 0 ? length : 0);
  r->cache = 0;
  r->bits = 0;
  r->total = 0;
  mem_bits_refill(r);
}

uint32_t mem_bits_get(MemBitReader* r, int32_t n) {
  r->bits -= n;
  uint32_t result = r->cache >> r->bits;
  r->cache &= low_mask(r->bits);
  r->total += n;
  mem_bits_refill(r);
  return result;
}

uint32_t mem_bits_show(const MemBitReader* r, int32_t n) { return r->cache >> (r->bits - n); }

void mem_bits_skip(MemBitReader* r, int32_t n) {
  r->total += n;
  if (n < r->bits) {
    r->bits -= n;
    r->cache &= low_mask(r->bits);
  } else {
    int32_t m = n - r->bits;
    int32_t keep = 8 - (m % 8);
    std::ptrdiff_t whole = m / 8;
    if (whole < r->end - r->cursor) {
      r->cursor += whole;
      r->cache = *r->cursor++ & low_mask(keep);
    } else {
      r->cursor = r->end;
      r->cache = 0;
    }
    r->bits = keep;
  }
  mem_bits_refill(r);
}

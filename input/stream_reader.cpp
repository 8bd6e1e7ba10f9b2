#include "input/stream_reader.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

#include "platform/kept_blocks.h"

namespace {

inline uint32_t low_mask(int32_t bits) { return bits >= 32 ? 0xFFFFFFFFu : ((1u << bits) - 1u); }

inline uint8_t* valid_end(StreamReader* r) { return r->data() + r->count; }

// Reads the block at the source's position: the one the reader stands on after a seek.
int32_t read_block(StreamReader* r) {
  r->count = r->source->read(r->source, r->data(), r->capacity);
  r->read_pointer = r->data();
  r->spare_valid = 0;
  return r->count;
}

// Reads the block that follows the current one. When the file has ended the current block
// stays, with the reader at its end (the same position), so that a seek back into it needs
// no read.
int32_t read_next_block(StreamReader* r) {
  if (r->count > 0) {
    const int32_t n = r->source->read(r->source, r->data(), r->capacity);
    r->spare_valid = 0;
    if (n <= 0) {
      r->read_pointer = valid_end(r);
      return 0;
    }
    r->count = n;
    r->read_pointer = r->data();
    return n;
  }
  return read_block(r);
}

// Next byte for the cache, reading the next block when the current one is used up; -1 at the
// end of the file.
inline int next_byte(StreamReader* r) {
  if (r->read_pointer < valid_end(r)) return *r->read_pointer++;
  if (read_next_block(r) == 0) return -1;
  return *r->read_pointer++;
}

// Fills the cache to 25..32 bits where the file allows. Bits above the held ones are cleared
// first, so that a cache emptied by a consuming call never leaks stale bits at the file's end.
int32_t top_up(StreamReader* r) {
  r->cache &= low_mask(r->bits);
  int32_t k = (32 - r->bits) / 8;
  // The bytes at hand in the block, as a rule: no test for its end byte by byte.
  if (valid_end(r) - r->read_pointer >= k) {
    uint32_t cache = r->cache;
    uint8_t* p = r->read_pointer;
    for (int32_t i = 0; i < k; ++i) cache = (cache << 8) | *p++;
    r->cache = cache;
    r->read_pointer = p;
    r->bits += 8 * k;
    return 1;
  }
  for (int32_t i = 0; i < k; ++i) {
    int b = next_byte(r);
    if (b < 0) return 0;
    r->cache = (r->cache << 8) | static_cast<uint32_t>(b);
    r->bits += 8;
  }
  return 1;
}

// Gives the whole bytes held in the cache back to the buffer, so that the read pointer is the
// reader's position. The cache is the authority for those bytes: after a block read they may
// no longer be in memory before the read pointer.
void push_back(StreamReader* r) {
  int32_t k = r->bits / 8;
  r->read_pointer -= k;
  if (r->read_pointer < r->data()) {
    for (int32_t i = 0; i < k; ++i)
      r->read_pointer[i] = static_cast<uint8_t>(r->cache >> (8 * (k - 1 - i)));
  }
  r->bits = 0;
  r->cache = 0;
}

// Keeps the last 8 valid bytes in the look-behind and reads the next block after them; the
// read pointer keeps pointing at the same file byte. Returns whether the block brought data.
bool forward_refill(StreamReader* r) {
  std::memmove(r->memory, valid_end(r) - kLookBehindSize, kLookBehindSize);
  std::ptrdiff_t keep = r->read_pointer - r->data() - r->count;
  if (read_next_block(r) == 0) {
    // The block stayed: the read pointer goes back to the same byte in it.
    r->read_pointer = valid_end(r) + keep;
    return false;
  }
  r->read_pointer = r->data() + keep;
  return true;
}

// Reads the block before the current one; the first 8 bytes of the current block go to the
// spare area after it. Returns false at the start of the file.
bool backward_refill(StreamReader* r) {
  int64_t here = r->source->tell(r->source);
  if (here < 0) return false;
  int64_t block_start = here - r->count;
  if (block_start <= 0) return false;
  int32_t n = block_start >= r->capacity ? r->capacity : static_cast<int32_t>(block_start);
  uint8_t saved[8];
  int32_t saved_count = std::min(r->count, 8);
  std::memcpy(saved, r->data(), 8);
  std::ptrdiff_t offset = r->read_pointer - r->data();
  if (r->source->seek(r->source, block_start - n, 0) != block_start - n) return false;
  int32_t got = r->source->read(r->source, r->data(), n);
  r->count = got;
  std::memcpy(r->data() + got, saved, 8);
  r->spare_valid = saved_count;
  r->read_pointer = r->data() + got + offset;
  return got == n;
}

}  // namespace

const uint8_t* find_start_code_reference(const uint8_t* from, const uint8_t* end) {
  // Bytes to step after testing a position, by the byte three on: a 00 there can be the
  // first zero of a start code two on, a 01 its last byte one on, any other byte rules out
  // starts at the next three positions.
  static constexpr auto kForwardSkip = [] {
    std::array<uint8_t, 256> t{};
    t.fill(4);
    t[0] = 2;
    t[1] = 1;
    return t;
  }();
  const uint8_t* p = from;
  while (end - p > 2) {
    if (p[0] == 0 && p[1] == 0 && p[2] == 1) return p;
    if (end - p <= 3) return nullptr;
    p += kForwardSkip[p[3]];
  }
  return nullptr;
}

namespace {

// The last few positions (and the whole scan without the vector unit) one at a time.
inline const uint8_t* scan_bytes(const uint8_t* p, const uint8_t* end) {
  for (; end - p >= 3; ++p)
    if (p[0] == 0 && p[1] == 0 && p[2] == 1) return p;
  return nullptr;
}

#if defined(__x86_64__) || defined(__i386__)
// Whether the processor has the 32-byte vector unit, asked once. (A scan that runs before this
// is set, from another file's static set-up, takes the 16-byte lanes: the same answer.)
const bool kHasAvx2 = [] {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") != 0;
}();
#endif

}  // namespace

// Sixty-four candidate positions at a time, in two steps. A start code's last two bytes are
// 00 01, and coded data holds that pair in only a few blocks of 64 bytes where a single 00 or
// 01 byte is in most of them: the first step tests the pair at every position of the block
// (two loads and two compares per 16 positions) and passes a block without it at once; the
// second tests the whole 00 00 01 in the sixteen positions where the pair was seen.
const uint8_t* find_start_code_sse2(const uint8_t* from, const uint8_t* end) {
  if (end - from < 3) return nullptr;
  const uint8_t* p = from;
#if defined(__SSE2__)
  const __m128i zero = _mm_setzero_si128();
  const __m128i one = _mm_set1_epi8(1);
  constexpr std::ptrdiff_t kLane = 16;
  constexpr std::ptrdiff_t kBlock = 4 * kLane;
  // The 00 01 pair of a start code at position q, taken at q + 1 and q + 2.
  const auto pair_at = [&](const uint8_t* q) {
    const __m128i second_zero = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q + 1));
    const __m128i last = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q + 2));
    return _mm_and_si128(_mm_cmpeq_epi8(second_zero, zero), _mm_cmpeq_epi8(last, one));
  };
  // Start codes among the 16 positions from q whose pair was seen.
  const auto codes_at = [&](const uint8_t* q, __m128i pair) {
    const __m128i first_zero = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q));
    return static_cast<unsigned>(_mm_movemask_epi8(_mm_and_si128(pair, _mm_cmpeq_epi8(first_zero, zero))));
  };
  // Many searches start a few bytes before their start code (the packet after a pack header):
  // the first lane alone before whole blocks.
  if (end - p >= kLane + 2) {
    if (unsigned m = codes_at(p, pair_at(p))) return p + __builtin_ctz(m);
    p += kLane;
  }
  // The loads of a block reach 2 bytes past its last candidate.
  while (end - p >= kBlock + 2) {
    const __m128i p0 = pair_at(p);
    const __m128i p1 = pair_at(p + kLane);
    const __m128i p2 = pair_at(p + 2 * kLane);
    const __m128i p3 = pair_at(p + 3 * kLane);
    const __m128i any = _mm_or_si128(_mm_or_si128(p0, p1), _mm_or_si128(p2, p3));
    if (_mm_movemask_epi8(any) != 0) {
      if (unsigned m = codes_at(p, p0)) return p + __builtin_ctz(m);
      if (unsigned m = codes_at(p + kLane, p1)) return p + kLane + __builtin_ctz(m);
      if (unsigned m = codes_at(p + 2 * kLane, p2)) return p + 2 * kLane + __builtin_ctz(m);
      if (unsigned m = codes_at(p + 3 * kLane, p3)) return p + 3 * kLane + __builtin_ctz(m);
    }
    p += kBlock;
  }
  while (end - p >= kLane + 2) {
    if (unsigned m = codes_at(p, pair_at(p))) return p + __builtin_ctz(m);
    p += kLane;
  }
  // 3 to 17 bytes left after a lane or more: the lane of the last 16 positions, less those
  // before p, instead of the bytes one at a time.
  if (end - p >= 3 && p != from) {
    const uint8_t* q = end - (kLane + 2);
    const unsigned m = codes_at(q, pair_at(q)) >> (p - q);
    return m ? p + __builtin_ctz(m) : nullptr;
  }
#endif
  return scan_bytes(p, end);
}

#if defined(__x86_64__) || defined(__i386__)
namespace {

#define TARVO_AVX2 __attribute__((target("avx2"), always_inline)) inline

// The 00 01 pair of a start code at position q, taken at q + 1 and q + 2, for 32 positions.
TARVO_AVX2 __m256i pair_at_32(const uint8_t* q) {
  const __m256i zero = _mm256_setzero_si256();
  const __m256i second_zero = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q + 1));
  const __m256i last = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q + 2));
  return _mm256_and_si256(_mm256_cmpeq_epi8(second_zero, zero), _mm256_cmpeq_epi8(last, _mm256_set1_epi8(1)));
}

// Start codes among the 32 positions from q whose pair was seen.
TARVO_AVX2 unsigned codes_at_32(const uint8_t* q, __m256i pair) {
  const __m256i first_zero = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q));
  return static_cast<unsigned>(
      _mm256_movemask_epi8(_mm256_and_si256(pair, _mm256_cmpeq_epi8(first_zero, _mm256_setzero_si256()))));
}

#undef TARVO_AVX2

}  // namespace

// The same two steps with 32-byte lanes.
__attribute__((target("avx2"))) const uint8_t* find_start_code_avx2(const uint8_t* from, const uint8_t* end) {
  if (end - from < 3) return nullptr;
  const uint8_t* p = from;
  constexpr std::ptrdiff_t kLane = 32;
  constexpr std::ptrdiff_t kBlock = 2 * kLane;
  if (end - p >= kLane + 2) {
    if (unsigned m = codes_at_32(p, pair_at_32(p))) return p + __builtin_ctz(m);
    p += kLane;
  }
  while (end - p >= kBlock + 2) {
    const __m256i p0 = pair_at_32(p);
    const __m256i p1 = pair_at_32(p + kLane);
    const __m256i any = _mm256_or_si256(p0, p1);
    if (!_mm256_testz_si256(any, any)) {
      if (unsigned m = codes_at_32(p, p0)) return p + __builtin_ctz(m);
      if (unsigned m = codes_at_32(p + kLane, p1)) return p + kLane + __builtin_ctz(m);
    }
    p += kBlock;
  }
  while (end - p >= kLane + 2) {
    if (unsigned m = codes_at_32(p, pair_at_32(p))) return p + __builtin_ctz(m);
    p += kLane;
  }
  // 3 to 33 bytes left after a lane or more (the end of every packet's search): the lane of
  // the last 32 positions, less those before p, which have been tested already. Else the
  // 16-byte lanes and then the bytes.
  if (end - p >= 3 && p != from) {
    const uint8_t* q = end - (kLane + 2);
    const unsigned m = codes_at_32(q, pair_at_32(q)) >> (p - q);
    return m ? p + __builtin_ctz(m) : nullptr;
  }
  return find_start_code_sse2(p, end);
}
#else
const uint8_t* find_start_code_avx2(const uint8_t* from, const uint8_t* end) { return find_start_code_sse2(from, end); }
#endif

bool start_code_scan_has_avx2() {
#if defined(__x86_64__) || defined(__i386__)
  return kHasAvx2;
#else
  return false;
#endif
}

const uint8_t* find_start_code(const uint8_t* from, const uint8_t* end) {
#if defined(__x86_64__) || defined(__i386__)
  if (kHasAvx2) return find_start_code_avx2(from, end);
#endif
  return find_start_code_sse2(from, end);
}

// The backward scan looks for the 01 byte with the C library's vectorised reverse byte search
// and then tests the two bytes before it; it runs only when a seek searches back for a packet.
const uint8_t* find_start_code_backward(const uint8_t* at, const uint8_t* begin) {
  const uint8_t* low = begin + 2;  // the 01 of a start code beginning at begin
  if (at < low) return nullptr;
  size_t n = static_cast<size_t>(at - low) + 1;
  while (n > 0) {
    const uint8_t* q = static_cast<const uint8_t*>(memrchr(low, 1, n));
    if (!q) return nullptr;
    if (q[-1] == 0 && q[-2] == 0) return q - 2;
    n = static_cast<size_t>(q - low);
  }
  return nullptr;
}

namespace {

// Readers are opened and closed again and again (a media open holds the decoder's and the audio
// track's at once; the cutters): the reader and its buffer are one block, kept when large.
size_t reader_block_size(int32_t capacity) {
  return sizeof(StreamReader) + static_cast<size_t>(kLookBehindSize) + static_cast<size_t>(capacity) + kSpareSize;
}

StreamReader* take_reader(int32_t capacity) {
  auto* block = static_cast<uint8_t*>(kept_block_take(reader_block_size(capacity)));
  if (!block) return nullptr;
  auto* r = new (block) StreamReader{};
  r->memory = block + sizeof(StreamReader);
  r->capacity = capacity;
  std::memset(r->memory, 0, kLookBehindSize);
  std::memset(r->data() + capacity, 0, kSpareSize);
  return r;
}

void give_back_reader(StreamReader* r) { kept_block_give(r, reader_block_size(r->capacity)); }

}  // namespace

StreamReader* sr_open(const char* path) { return sr_open_source(file_source_open(path)); }

StreamReader* sr_open_source(FileSource* source) {
  if (!source) return nullptr;
  if (source->seek(source, 0, 0) != 0) {
    source->close(source);
    return nullptr;
  }
  StreamReader* r = take_reader(file_buffer_size(source->segment_end(source, 0), kStreamBlockSize));
  if (!r) {
    source->close(source);
    return nullptr;
  }
  r->source = source;
  if (read_block(r) == 0) {
    source->close(source);
    give_back_reader(r);
    return nullptr;
  }
  r->bits = 0;
  r->cache = 0;
  top_up(r);
  return r;
}

void sr_close(StreamReader* reader) {
  if (!reader) return;
  if (reader->source) reader->source->close(reader->source);
  give_back_reader(reader);
}

int64_t sr_tell(const StreamReader* r) {
  int64_t block_start = r->source->tell(r->source) - r->count;
  return block_start + (r->read_pointer - r->data()) - r->bits / 8;
}

int32_t sr_read_bytes(StreamReader* r, uint8_t* dst, int32_t n) {
  push_back(r);
  int32_t total = 0;
  while (n > 0) {
    std::ptrdiff_t avail = valid_end(r) - r->read_pointer;
    if (avail >= n) {
      std::memcpy(dst, r->read_pointer, static_cast<size_t>(n));
      r->read_pointer += n;
      total += n;
      break;
    }
    if (avail > 0) {
      std::memcpy(dst, r->read_pointer, static_cast<size_t>(avail));
      dst += avail;
      n -= static_cast<int32_t>(avail);
      total += static_cast<int32_t>(avail);
    }
    if (read_next_block(r) == 0) break;
  }
  top_up(r);
  return total;
}

int64_t sr_seek(StreamReader* r, int64_t offset, int32_t whence) {
  if (whence == 1) {
    offset += sr_tell(r);
    whence = 0;
  }
  // The data buffer holds the file's bytes from (the source's tell - count) on: a target among
  // them needs no read (the spare bytes are let go, as a fresh block would), and the byte after
  // them is where the next block begins.
  const int64_t here = r->source->tell(r->source);
  const int64_t block_start = here - r->count;
  if (whence == 0 && offset >= block_start && offset - block_start < r->count) {
    r->read_pointer = r->data() + (offset - block_start);
    r->spare_valid = 0;
  } else if (whence == 0 && offset == here) {
    read_next_block(r);
  } else {
    r->source->seek(r->source, offset, whence);
    read_block(r);
  }
  r->bits = 0;
  r->cache = 0;
  top_up(r);
  return sr_tell(r);
}

int32_t sr_next_start_code(StreamReader* r) {
  push_back(r);
  for (;;) {
    const uint8_t* p = find_start_code(r->read_pointer, valid_end(r));
    if (p) {
      r->read_pointer = const_cast<uint8_t*>(p);
      top_up(r);
      return 1;
    }
    // The last two bytes may begin a start code that ends in the next block; never move back
    // before the reader's position.
    r->read_pointer = std::max(r->read_pointer, valid_end(r) - 2);
    if (!forward_refill(r)) {
      // The file ended first: the reader stands on its last two bytes (or fewer), which the
      // top-up takes into the cache, so the cache and the position stay consistent.
      top_up(r);
      return 0;
    }
  }
}

int32_t sr_prev_start_code(StreamReader* r) {
  for (;;) {
    // Never test bytes past what is known: the data, and the spare bytes a backward refill set.
    const uint8_t* last = valid_end(r) + r->spare_valid - 1;
    const uint8_t* at = std::min<const uint8_t*>(r->read_pointer, last);
    const uint8_t* p = find_start_code_backward(at, r->data());
    if (p) {
      r->read_pointer = const_cast<uint8_t*>(p);
      r->bits = 0;
      r->cache = 0;
      top_up(r);
      return 1;
    }
    if (r->read_pointer - r->data() > 2) r->read_pointer = r->data() + 2;
    if (!backward_refill(r)) {
      sr_seek(r, 0, 0);
      return 0;
    }
  }
}

uint32_t sr_show_bits(const StreamReader* r, int32_t n) {
  if (r->bits == 0) return 0;
  if (n <= r->bits) return r->cache >> (r->bits - n);
  return r->cache << (n - r->bits);
}

int32_t sr_skip_bits(StreamReader* r, int32_t n) {
  while (n > 0) {
    if (n < r->bits) {
      r->bits -= n;
      r->cache &= low_mask(r->bits);
      top_up(r);
      return 1;
    }
    n -= r->bits;
    r->bits = 0;
    top_up(r);
    if (r->bits == 0) return 0;
  }
  return 1;
}

uint32_t sr_get_bits(StreamReader* r, int32_t n) {
  uint32_t result = 0;
  while (n > 0) {
    if (n < r->bits) {
      result |= r->cache >> (r->bits - n);
      r->bits -= n;
      r->cache &= low_mask(r->bits);
      top_up(r);
      return result;
    }
    n -= r->bits;
    if (r->bits > 0) result |= r->cache << n;
    r->bits = 0;
    top_up(r);
    if (r->bits == 0) break;
  }
  return result;
}

int32_t sr_copy_to_start_code(StreamReader* r, uint8_t* dst, int32_t max) {
  int32_t pushed = r->bits / 8;
  push_back(r);
  if (r->count == 0 && pushed == 0 && r->read_pointer >= valid_end(r)) {
    top_up(r);
    return 0;
  }
  int32_t total = 0;
  auto take = [&](std::ptrdiff_t n) {
    std::memcpy(dst + total, r->read_pointer, static_cast<size_t>(n));
    r->read_pointer += n;
    total += static_cast<int32_t>(n);
    max -= static_cast<int32_t>(n);
  };
  for (;;) {
    const uint8_t* p = find_start_code(r->read_pointer, valid_end(r));
    if (p) {
      take(std::min<std::ptrdiff_t>(p - r->read_pointer, max));
      break;
    }
    std::ptrdiff_t a = (valid_end(r) - 2) - r->read_pointer;
    if (a >= max) {
      take(max);
      break;
    }
    if (a > 0) take(a);
    if (!forward_refill(r)) {
      std::ptrdiff_t rest = valid_end(r) - r->read_pointer;
      if (rest > 0) take(std::min<std::ptrdiff_t>(rest, max));
      break;
    }
  }
  top_up(r);
  return total;
}

const uint8_t* sr_bytes_at_hand(StreamReader* r, int32_t* n) {
  push_back(r);
  *n = static_cast<int32_t>(std::max<std::ptrdiff_t>(valid_end(r) - r->read_pointer, 0));
  return r->read_pointer;
}

void sr_pass_at_hand(StreamReader* r, int32_t n) {
  push_back(r);
  r->read_pointer += std::clamp<std::ptrdiff_t>(n, 0, valid_end(r) - r->read_pointer);
}

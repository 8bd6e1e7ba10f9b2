// A 64-bit window over the decoder reader's buffer, for a run of codes whose every bit is
// known to lie in the buffer already: each code is a shift of one register instead of a call
// that checks the cache and refills it. The window takes over the reader's position and hands
// it back when the run ends.
#pragma once

#include <cstdint>
#include <cstring>

#include "input/decoder_reader.h"

// Whether the next max_bits bits of the stream, and every load a BitWindow makes to read them,
// lie in the valid part of the reader's buffer. A top-up (with fewer than 56 bits held) loads 8
// bytes from at most (max_bits + 55) / 8 bytes past the read pointer, and the hand-back reads
// no further than that.
inline bool bits_lie_in_buffer(const DecoderReader* d, int32_t max_bits) {
  return d->buffer() + d->count - d->read_pointer >= (max_bits + 55) / 8 + 8;
}

struct BitWindow {
  uint64_t window;      // the next `held` stream bits, most significant first; below them stream bits or 0
  int32_t held;         // 0..63
  const uint8_t* next;  // the byte after the last one in the window

  // The reader's cached bits, then the buffer from its read pointer.
  explicit BitWindow(const DecoderReader* d) : BitWindow(d->cache, d->bits, d->read_pointer) {}
  // `held` cached bits (the low ones of cache), then the bytes from next on.
  BitWindow(uint32_t cache, int32_t cached, const uint8_t* from) : held(cached), next(from) {
    window = held ? uint64_t{cache & decoder_low_mask(held)} << (64 - held) : 0;
    top_up();
  }
  // Tops the window up to 56..63 bits: whole bytes, the next partial byte's bits below them
  // being the stream's own (a later top-up ORs the same bits in again).
  void top_up() {
    uint64_t w;
    std::memcpy(&w, next, sizeof w);
    window |= __builtin_bswap64(w) >> held;
    next += (63 - held) >> 3;
    held |= 56;
  }
  // At least `bits` (at most 56) bits held after it.
  void make_room(int32_t bits) {
    if (held < bits) top_up();
  }
  // n is 1..32 and no more than the bits held.
  uint32_t show(int32_t n) const { return static_cast<uint32_t>(window >> (64 - n)); }
  void skip(int32_t n) {
    window <<= n;
    held -= n;
  }
  uint32_t get(int32_t n) {
    const uint32_t v = show(n);
    skip(n);
    return v;
  }
  // Back to the reader at the window's position, with its cache holding 25..32 bits as after
  // any of its own reads: whole bytes beyond 32 bits return to the buffer, and a cache left
  // with fewer than 25 bits is topped up from the buffer (which bits_lie_in_buffer left
  // room for).
  void write_back(DecoderReader* d) const {
    int32_t bits = held;
    const uint8_t* p = next;
    if (bits > 32) {
      const int32_t back = (bits - 32 + 7) >> 3;
      bits -= 8 * back;
      p -= back;
    }
    d->cache = bits ? static_cast<uint32_t>(window >> (64 - bits)) : 0;
    d->bits = bits;
    d->read_pointer = const_cast<uint8_t*>(p);
    if (bits < 25) refill_bits(d);
  }
};

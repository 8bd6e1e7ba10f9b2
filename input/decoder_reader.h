// The video decoder's bit reader over whichever byte source the input needs (the video stream
// of a transport stream, of a program stream, or the file itself), and the choice of that
// source.
#pragma once

#include <climits>
#include <cstdint>

// The four operations through which the reader reaches its source; each takes the source
// handle first. read may deliver fewer than n bytes (0 means the end of the data); seek's
// whence is 0 from the start, 1 from the current position, 2 from the end.
struct SourceOps {
  int32_t (*close)(void* source);
  int32_t (*read)(void* source, uint8_t* dst, int32_t n);
  int64_t (*seek)(void* source, int64_t offset, int32_t whence);
  int64_t (*tell)(void* source);
  // Reading in place, for a source whose bytes lie in memory already (the program stream's
  // packets in its reader's block): view gives the bytes from the source's position to the end
  // of the packet that holds it (fetching the next packet when none is left), *n their count,
  // null at the end of the data; they stay where they are until the next call on the source,
  // and are never written through. pass consumes the first n of them (0 <= n <= *n). Null where
  // the source only copies.
  const uint8_t* (*view)(void* source, int32_t* n) = nullptr;
  void (*pass)(void* source, int32_t n) = nullptr;
};

constexpr int32_t kDecoderBufferSize = 0x80000;
constexpr int32_t kDecoderLookBehind = 8;
// Bytes of a packet read in place that are copied into the buffer after the look-behind: the
// rest of the packet is then read where it lies, the bytes before it (these, at least the
// look-behind's count) still the data's own.
constexpr int32_t kDecoderViewHead = 16;
static_assert(kDecoderViewHead >= kDecoderLookBehind);
constexpr int32_t kDecoderPathSize = PATH_MAX;  // the longest path this system takes

// Which byte source the reader opened.
enum DecoderSourceKind : int32_t {
  kDecoderSourceNone = 0,
  kDecoderSourceFile = 1,
  kDecoderSourceProgram = 2,
  kDecoderSourceTransport = 3,
};

struct DecoderReader {
  int64_t input_size;     // the source's seek (0, 2) at opening, in its own position scale
  // The position of the window's first byte, in the source's scale: where the source stood
  // after the read that gave the window, less its count; where the data ended, the end of the
  // bytes read before.
  int64_t window_position;
  uint32_t cache;         // unread bits are the lowest `bits`, most significant first
  void* source;           // TsReader, PsReader or FileSource; kNoDecoderSource when none
  int32_t count;          // valid bytes in the buffer
  int32_t bits;           // unread bits in the cache, 0..32
  uint8_t* read_pointer;  // next byte to enter the cache (buffer or look-behind)
  // The look-behind (last bytes of the previous buffer) directly followed by the buffer of
  // `capacity` bytes, which no read fills beyond: one block, owned, sized at opening to what
  // the input can fill (a reader set up by hand gets one of kDecoderBufferSize bytes at its
  // first read). Only the look-behind is cleared; the buffer holds what was read into it.
  uint8_t* memory = nullptr;
  int32_t capacity = 0;
  char path[kDecoderPathSize];
  SourceOps ops;
  int32_t source_kind;    // a DecoderSourceKind
  // Where the block cannot be had: a look-behind alone, so that the data simply ends.
  uint8_t no_block[kDecoderLookBehind];
  // The bytes the reader reads: the buffer in its block, or (for a source that reads in place)
  // a packet where the source holds it, whole or the rest after the head the buffer holds.
  // Never written through in place.
  uint8_t* window = nullptr;
  // How many of the bytes before the window in memory are the data's own (the look-behind's
  // count before the buffer, the head before the rest of a packet, none before a whole one).
  int32_t window_lead = 0;
  // Whether the source's next view is the rest of the packet whose head the buffer holds.
  bool view_continues = false;
  // The positions of the data's last bytes before the window, the nearest last: those the
  // cache's hand-back and a scan reach back to. They may have come from several windows (a
  // program stream's packets of a few bytes), which need not lie side by side in the file.
  int64_t lead_position[kDecoderLookBehind] = {};

  DecoderReader() = default;
  DecoderReader(const DecoderReader&) = delete;
  DecoderReader& operator=(const DecoderReader&) = delete;
  ~DecoderReader();

  uint8_t* buffer() { return window; }
  const uint8_t* buffer() const { return window; }
  uint8_t* own_buffer() { return memory + kDecoderLookBehind; }
};

// The handle value of a reader that has no source.
inline void* const kNoDecoderSource = reinterpret_cast<void*>(static_cast<intptr_t>(-1));

// Opens the input: the video stream of a transport stream, else of a program stream, else the
// plain file. 1 with the reader at the first position of its source, 0 (source
// kNoDecoderSource) when the file cannot be opened or the path does not fit the path field.
int32_t decoder_open_source(const char* path, DecoderReader* d);
// Closes the source and gives the buffer back; 1.
int32_t decoder_close_source(DecoderReader* d);

// Tops the cache up to 25..32 bits where the data allows; 0 when the data ended first.
// refill_bits takes the bytes from the buffer in one step when they are all there, and
// leaves reading the next buffer to refill_bits_slow.
inline int32_t refill_bits(DecoderReader* d);
int32_t refill_bits_slow(DecoderReader* d);
// Next n bits (1..32), consumed; at the end of the data the missing low bits are 0.
uint32_t get_bits_slow(DecoderReader* d, int32_t n);
// Consumes n bits; 0 when more were asked than the data held. Skipping exactly the bits that
// remain returns 1.
int32_t skip_bits_slow(DecoderReader* d, int32_t n);
// Moves to the first 00 00 01 at or after the next whole unread byte; 1 with show_bits (d, 32)
// giving 0x000001xx, 0 at the end of the data.
int32_t next_start_code(DecoderReader* d);
// Position of the next whole unread byte.
int64_t reader_tell(const DecoderReader* d);
// Seeks the source, reads a fresh buffer and tops up the cache; returns reader_tell. Over the
// plain file a target within the buffer is reached there, without reading it again.
int64_t reader_seek(DecoderReader* d, int64_t offset, int32_t whence);
// First 00 00 01 from the read pointer to the end of the valid data; null when none.
const uint8_t* find_start_code_in_buffer(const DecoderReader* d);

inline uint32_t decoder_low_mask(int32_t bits) {
  return static_cast<uint32_t>((uint64_t{1} << bits) - 1u);
}

inline int32_t refill_bits(DecoderReader* d) {
  const int32_t k = (32 - d->bits) >> 3;  // whole bytes that fit, 0..4
  if (d->buffer() + d->count - d->read_pointer >= 4) {
    // Four bytes at hand: the k wanted are the first k of them, most significant first.
    const uint8_t* p = d->read_pointer;
    const uint32_t word = (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
    const uint64_t cache = uint64_t{d->cache & decoder_low_mask(d->bits)} << (8 * k);
    d->cache = static_cast<uint32_t>(cache | (uint64_t{word} >> (32 - 8 * k)));
    d->read_pointer += k;
    d->bits += 8 * k;
    return 1;
  }
  return refill_bits_slow(d);
}

// Next n bits (1..32) without consuming them; bits not held come out as 0.
inline uint32_t show_bits(const DecoderReader* d, int32_t n) {
  if (n <= d->bits) return d->cache >> (d->bits - n);
  if (d->bits == 0) return 0;
  return d->cache << (n - d->bits);
}

inline uint32_t get_bits(DecoderReader* d, int32_t n) {
  if (n <= d->bits) {
    d->bits -= n;
    uint32_t result = d->cache >> d->bits;
    d->cache &= decoder_low_mask(d->bits);
    if (d->bits < 25) refill_bits(d);
    return result;
  }
  return get_bits_slow(d, n);
}

inline int32_t skip_bits(DecoderReader* d, int32_t n) {
  if (n <= d->bits) {
    d->bits -= n;
    d->cache &= decoder_low_mask(d->bits);
    if (d->bits < 25) refill_bits(d);
    return 1;
  }
  return skip_bits_slow(d, n);
}

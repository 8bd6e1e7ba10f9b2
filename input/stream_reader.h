// Start-code scans and the buffered byte and bit reader over a FileSource.
#pragma once

#include <cstdint>

#include "input/file_source.h"

// First 00 00 01 beginning at or after from whose three bytes lie before end; null if none.
const uint8_t* find_start_code(const uint8_t* from, const uint8_t* end);
// The same answer by the plain scan that tests one position and steps 1 to 4 bytes by the
// byte after it; the vector scans are checked against it.
const uint8_t* find_start_code_reference(const uint8_t* from, const uint8_t* end);
// The vector scans find_start_code chooses between: 16-byte lanes, and 32-byte lanes where
// the processor has them (start_code_scan_has_avx2; find_start_code_avx2 must not be called
// otherwise).
const uint8_t* find_start_code_sse2(const uint8_t* from, const uint8_t* end);
const uint8_t* find_start_code_avx2(const uint8_t* from, const uint8_t* end);
bool start_code_scan_has_avx2();
// First byte of the last 00 00 01 whose 01 lies at or before at and whose first byte lies at
// or after begin; null if none.
const uint8_t* find_start_code_backward(const uint8_t* at, const uint8_t* begin);

// 128 KiB, the size plain file tools read in: the bytes the system copies into the block are
// still in the processor's own cache when they are scanned and copied out (with blocks of
// 512 KiB, a whole second-level cache, the system's copy alone took a fifth longer), and a seek
// that looks at a few packets (the audio track's bisection) reads no more than this.
constexpr int32_t kStreamBlockSize = 0x20000;
constexpr int32_t kLookBehindSize = 8;
constexpr int32_t kSpareSize = 8;

struct StreamReader {
  FileSource* source;
  // Look-behind (8 bytes), the data buffer (`capacity` bytes: a block of the file, as much of
  // it as the file can fill) and 8 spare bytes, contiguous; they follow the reader in its own
  // allocation. Only the look-behind and the spare bytes are cleared at opening.
  uint8_t* memory;
  int32_t capacity;
  uint8_t* read_pointer;  // next byte to enter the cache
  uint32_t cache;         // unread bits are the lowest `bits`; every bit above them is 0
  int32_t count;          // valid bytes in the data buffer
  int32_t bits;           // unread bits in the cache, 0..32
  int32_t spare_valid;    // valid bytes in the spare area (set by a backward refill)

  uint8_t* data() { return memory + kLookBehindSize; }
  const uint8_t* data() const { return memory + kLookBehindSize; }
};

StreamReader* sr_open(const char* path);
// The same over a file already open, read from its start; the reader owns the source, which
// is closed when the reader cannot be made.
StreamReader* sr_open_source(FileSource* source);
void sr_close(StreamReader* reader);
int32_t sr_read_bytes(StreamReader* reader, uint8_t* dst, int32_t n);
int64_t sr_seek(StreamReader* reader, int64_t offset, int32_t whence);
int64_t sr_tell(const StreamReader* reader);
int32_t sr_next_start_code(StreamReader* reader);
int32_t sr_prev_start_code(StreamReader* reader);
uint32_t sr_show_bits(const StreamReader* reader, int32_t n);
int32_t sr_skip_bits(StreamReader* reader, int32_t n);
uint32_t sr_get_bits(StreamReader* reader, int32_t n);
int32_t sr_copy_to_start_code(StreamReader* reader, uint8_t* dst, int32_t max);
// Reading in place: the bytes from the reader's position to the end of its block (the cache
// given back first), *n their count. They stay as they are until the next call that reads or
// seeks.
const uint8_t* sr_bytes_at_hand(StreamReader* reader, int32_t* n);
// Moves the reader n of the bytes at hand on (0 <= n <= their count), reading nothing: the
// cache is left empty, so that sr_show_bits gives 0 until a call that reads tops it up.
void sr_pass_at_hand(StreamReader* reader, int32_t n);

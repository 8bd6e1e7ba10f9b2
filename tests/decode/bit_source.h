// Test helpers: a decoder bit reader over bytes in memory, and bytes written as bit strings.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "input/decoder_reader.h"

namespace decode_test {

// Bits written as '0'/'1' characters (anything else is ignored), packed MSB first; the last
// byte is filled up with pad bits.
inline std::vector<uint8_t> bits_to_bytes(const std::string& bits, int pad = 0) {
  std::vector<uint8_t> out;
  int n = 0;
  uint32_t acc = 0;
  for (char c : bits) {
    if (c != '0' && c != '1') continue;
    acc = (acc << 1) | static_cast<uint32_t>(c - '0');
    if (++n == 8) {
      out.push_back(static_cast<uint8_t>(acc));
      n = 0;
      acc = 0;
    }
  }
  if (n) {
    while (n < 8) {
      acc = (acc << 1) | static_cast<uint32_t>(pad & 1);
      ++n;
    }
    out.push_back(static_cast<uint8_t>(acc));
  }
  return out;
}

// Appends bits one string at a time; numbers of a given width too.
class BitWriter {
 public:
  BitWriter& bits(const std::string& s) {
    for (char c : s)
      if (c == '0' || c == '1') put(static_cast<uint32_t>(c - '0'), 1);
    return *this;
  }
  BitWriter& put(uint32_t value, int width) {
    for (int i = width - 1; i >= 0; --i) {
      acc_ = (acc_ << 1) | ((value >> i) & 1u);
      if (++n_ == 8) {
        bytes_.push_back(static_cast<uint8_t>(acc_));
        n_ = 0;
        acc_ = 0;
      }
    }
    return *this;
  }
  // Zero bits up to the next byte boundary.
  BitWriter& align() {
    while (n_ != 0) put(0, 1);
    return *this;
  }
  BitWriter& start_code(uint8_t code) {
    align();
    return put(0x000001, 24).put(code, 8);
  }
  std::vector<uint8_t> bytes() const {
    BitWriter copy = *this;
    copy.align();
    return copy.bytes_;
  }
  size_t bit_count() const { return bytes_.size() * 8 + n_; }

 private:
  std::vector<uint8_t> bytes_;
  uint32_t acc_ = 0;
  int n_ = 0;
};

struct MemorySource {
  std::vector<uint8_t> data;
  int64_t pos = 0;
  int32_t bytes_per_read = 0;  // the most one read delivers; 0 for no limit
};

inline int32_t memory_close(void*) { return 1; }
inline int32_t memory_read(void* s, uint8_t* dst, int32_t n) {
  MemorySource* m = static_cast<MemorySource*>(s);
  const int64_t left = static_cast<int64_t>(m->data.size()) - m->pos;
  if (m->bytes_per_read > 0) n = std::min(n, m->bytes_per_read);
  const int32_t k = static_cast<int32_t>(std::max<int64_t>(0, std::min<int64_t>(n, left)));
  if (k > 0) std::memcpy(dst, m->data.data() + m->pos, static_cast<size_t>(k));
  m->pos += k;
  return k;
}
inline int64_t memory_seek(void* s, int64_t offset, int32_t whence) {
  MemorySource* m = static_cast<MemorySource*>(s);
  const int64_t base = whence == 0 ? 0 : whence == 1 ? m->pos : static_cast<int64_t>(m->data.size());
  m->pos = std::clamp<int64_t>(base + offset, 0, static_cast<int64_t>(m->data.size()));
  return m->pos;
}
inline int64_t memory_tell(void* s) { return static_cast<MemorySource*>(s)->pos; }

// A DecoderReader reading the given bytes, positioned at the first; a source whose reads
// deliver at most bytes_per_read bytes each (0: all that is asked) when given.
struct MemoryReader {
  MemorySource source;
  DecoderReader reader;
  DecoderReader* get() { return &reader; }
};

inline std::unique_ptr<MemoryReader> reader_over(std::vector<uint8_t> bytes, int32_t bytes_per_read = 0) {
  auto m = std::make_unique<MemoryReader>();
  std::memset(static_cast<void*>(&m->reader), 0, sizeof m->reader);
  m->source.data = std::move(bytes);
  m->source.bytes_per_read = bytes_per_read;
  m->reader.source = &m->source;
  m->reader.ops = SourceOps{memory_close, memory_read, memory_seek, memory_tell};
  m->reader.source_kind = kDecoderSourceFile;
  m->reader.input_size = static_cast<int64_t>(m->source.data.size());
  reader_seek(&m->reader, 0, 0);
  return m;
}

inline std::unique_ptr<MemoryReader> reader_over_bits(const std::string& bits, int pad = 0) {
  return reader_over(bits_to_bytes(bits, pad));
}

// Bits consumed so far by a reader over memory.
inline int64_t bits_consumed(const MemoryReader& m) {
  // Every byte the source delivered went into the buffer; the read pointer and the cache
  // tell how much of it is used.
  const DecoderReader& r = m.reader;
  const int64_t bytes_taken = (r.read_pointer - r.buffer()) + (m.source.pos - r.count);
  return bytes_taken * 8 - r.bits;
}

}  // namespace decode_test

// Pieces the bit-level benchmarks share: a stream held in memory behind the decoder reader's
// source calls, and a writer of codes bit by bit into it.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

namespace bench_bits {

struct Memory {
  std::vector<uint8_t> data;
  int64_t pos = 0;
};
inline int32_t mem_close(void*) { return 1; }
inline int32_t mem_read(void* s, uint8_t* dst, int32_t n) {
  Memory* m = static_cast<Memory*>(s);
  int64_t k = static_cast<int64_t>(m->data.size()) - m->pos;
  if (k > n) k = n;
  if (k > 0) std::memcpy(dst, m->data.data() + m->pos, static_cast<size_t>(k));
  m->pos += k > 0 ? k : 0;
  return static_cast<int32_t>(k > 0 ? k : 0);
}
inline int64_t mem_seek(void* s, int64_t offset, int32_t whence) {
  Memory* m = static_cast<Memory*>(s);
  const int64_t size = static_cast<int64_t>(m->data.size());
  int64_t p = (whence == 0 ? 0 : whence == 1 ? m->pos : size) + offset;
  m->pos = p < 0 ? 0 : (p > size ? size : p);
  return m->pos;
}
inline int64_t mem_tell(void* s) { return static_cast<Memory*>(s)->pos; }

// Codes written most significant bit first; a last partial byte is not kept.
class Bits {
 public:
  void put(uint32_t v, int n) {
    for (int i = n - 1; i >= 0; --i) {
      acc_ = (acc_ << 1) | ((v >> i) & 1);
      if (++count_ == 8) bytes.push_back(static_cast<uint8_t>(acc_)), count_ = 0, acc_ = 0;
    }
  }
  std::vector<uint8_t> bytes;

 private:
  uint32_t acc_ = 0;
  int count_ = 0;
};

}  // namespace bench_bits

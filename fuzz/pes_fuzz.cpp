// Feeds arbitrary bytes to the PES assembler in pieces of varying size and reads every
// packet it completes.
#include <cstddef>
#include <cstdint>

#include "fuzz/fuzz_support.h"
#include "input/stream_input.h"
#include "platform/hooks.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  // Piece sizes run from 1 to 200 bytes, set by the first byte: 250 gives 1 + 250 % 200 = 51.
  int32_t piece = 1 + data[0] % 200;
  const uint8_t* p = data + 1;
  int32_t left = static_cast<int32_t>(size - 1);
  PesAssembler a;
  pes_init(&a);
  while (left > 0) {
    int32_t n = left < piece ? left : piece;
    int32_t r = pes_feed(&a, p, n);
    // A packet counts as done when the assembler takes less than it was offered, or when a.state
    // has reached a nonzero a.length.
    bool complete = r < n || (a.length != 0 && a.state == a.length);
    if (r < 0) r = 0;
    // Without this skip, a piece taken in no part would be offered again forever.
    if (r == 0 && !complete) r = n;
    p += r;
    left -= r;
    if (complete) {
      StreamKind k;
      pes_classify(&a, &k);
      int64_t pts, dts;
      pes_timestamps(&a, &pts, &dts);
      static uint8_t out[1 << 16];
      int32_t len;
      // The payload is copied only when it fits the 64 KiB buffer.
      if (pes_payload_size(&a) <= static_cast<int32_t>(sizeof out)) pes_copy_payload(&a, out, &len);
      pes_reset(&a);
    }
  }
  pes_reset(&a);
  CancelFlag = 0;
  return 0;
}

// Runs the stream reader's scans, bit reads and unit copies over an arbitrary file.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "input/stream_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_support::RunScratch scratch;
  static const std::string path = fuzz_support::scratch_path("in.bin");
  if (!fuzz_support::write_input(path, data, size)) return 0;
  StreamReader* r = sr_open(path.c_str());
  if (!r) return 0;
  // One 1 MiB buffer is kept across runs; each copy or read below asks for at most 1000 bytes of
  // it.
  static std::vector<uint8_t> unit(1 << 20);
  int guard = 0;
  // Each of the two scans stops after 100000 start codes at most, however many the input holds.
  while (sr_next_start_code(r) && guard++ < 100000) {
    sr_get_bits(r, 32);
    sr_get_bits(r, 13);
    sr_copy_to_start_code(r, unit.data(), 100);
  }
  // Seeks to the end of the file (whence 2) so that the backward search starts there.
  sr_seek(r, 0, 2);
  guard = 0;
  while (sr_prev_start_code(r) && guard++ < 100000) r->read_pointer -= 4;
  sr_seek(r, static_cast<int64_t>(size / 2), 0);
  sr_read_bytes(r, unit.data(), 1000);
  sr_close(r);
  return 0;
}

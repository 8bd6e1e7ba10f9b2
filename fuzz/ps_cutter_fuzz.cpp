// Program-stream cutter over arbitrary bytes: the first 4 bytes choose the frame range, the
// rest is the input file.
#include <cstdint>
#include <string>

#include "cut/media_handle.h"
#include "fuzz/fuzz_support.h"
#include "platform/hooks.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  if (fuzz_support::has_large_pictures(data + 4, size - 4)) return 0;
  fuzz_support::RunScratch scratch;
  CancelFlag = 0;
  static const std::string in = fuzz_support::scratch_path("in.mpg");
  static const std::string out = fuzz_support::scratch_path("out.mpg");
  const int64_t first = data[0] | data[1] << 8;
  const int64_t end = first + (data[2] | data[3] << 8);
  if (!fuzz_support::write_input(in, data + 4, size - 4)) return 0;
  CutterOps ops;
  cutter_ops_defaults(&ops);
  if (ps_cutter_open(in.c_str(), &ops)) {
    ops.cut(&ops, out.c_str(), first, end);
    ops.close(&ops);
  }
  CancelFlag = 0;
  return 0;
}

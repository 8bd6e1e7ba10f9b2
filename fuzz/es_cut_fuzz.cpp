// Feeds arbitrary bytes to the cutter factory and the elementary-stream cutter. The first 4
// bytes choose the frame range; the rest is the input file.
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
  const int64_t first = data[0] | (data[1] & 0x7F) << 8;
  const int64_t end = first + (data[2] | data[3] << 8) - 64;
  static const std::string in = fuzz_support::scratch_path("in.m2v");
  // One output file for both cutters, kept from run to run: each cutter empties it as it
  // opens it. On a disk file system that makes the run wait for the disk (a file with data
  // emptied is written out at once), so the target runs in memory (see fuzz_support.h).
  static const std::string out = [] {
    fuzz_support::keep_output("out.m2v");
    return fuzz_support::scratch_path("out.m2v");
  }();
  const std::string& es_out = out;
  if (!fuzz_support::write_input(in, data + 4, size - 4)) return 0;
  CutterOps ops;
  if (create_cutter(in.c_str(), &ops)) {
    ops.cut(&ops, out.c_str(), first, end);
    ops.close(&ops);
  }
  // The elementary-stream cutter also on inputs the factory gives to another cutter.
  if (es_cutter_open(in.c_str(), &ops)) {
    ops.cut(&ops, es_out.c_str(), first, end);
    ops.close(&ops);
  }
  CancelFlag = 0;
  return 0;
}

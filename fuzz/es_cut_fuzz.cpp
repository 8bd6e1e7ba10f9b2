// Feeds arbitrary bytes to the cutter factory and the elementary-stream cutter. The first 4
// bytes choose the frame range; the rest is the input file.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "cut/media_handle.h"

namespace {

std::string scratch(const char* name) {
  const char* tmp = std::getenv("TMPDIR");
  return std::string(tmp && *tmp ? tmp : "/tmp") + "/tarvo_fuzz_" + std::to_string(getpid()) + "_" + name;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  int64_t first = data[0] | (data[1] & 0x7F) << 8;
  int64_t end = first + (data[2] | data[3] << 8) - 64;
  static const std::string in = scratch("in.m2v");
  static const std::string out = scratch("out.m2v");
  FILE* f = std::fopen(in.c_str(), "wb");
  if (!f) return 0;
  std::fwrite(data + 4, 1, size - 4, f);
  std::fclose(f);
  CutterOps ops;
  if (create_cutter(in.c_str(), &ops)) {
    ops.cut(&ops, out.c_str(), first, end);
    ops.close(&ops);
  }
  // The elementary-stream cutter also on inputs the factory gives to another cutter.
  if (es_cutter_open(in.c_str(), &ops)) {
    ops.cut(&ops, out.c_str(), first, end);
    ops.close(&ops);
  }
  std::remove(out.c_str());
  return 0;
}

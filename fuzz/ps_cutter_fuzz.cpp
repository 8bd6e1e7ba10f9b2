// Program-stream cutter over arbitrary bytes: the first 4 bytes choose the frame range, the
// rest is the input file.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "cut/media_handle.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  static const std::string dir = [] {
    char tmpl[] = "/tmp/tarvo-fuzz-XXXXXX";
    const char* d = mkdtemp(tmpl);
    return std::string(d ? d : "/tmp");
  }();
  const std::string in = dir + "/in.mpg";
  const std::string out = dir + "/out.mpg";
  int64_t first = data[0] | data[1] << 8;
  int64_t end = first + (data[2] | data[3] << 8);
  FILE* f = std::fopen(in.c_str(), "wb");
  if (!f) return 0;
  std::fwrite(data + 4, 1, size - 4, f);
  std::fclose(f);
  CutterOps ops;
  cutter_ops_defaults(&ops);
  if (ps_cutter_open(in.c_str(), &ops)) {
    ops.cut(&ops, out.c_str(), first, end);
    ops.close(&ops);
  }
  unlink(out.c_str());
  return 0;
}

// Every picture of a file decoded through the slice layer and dropped, one file per process:
// the whole-process run that bench/whole_process_runs.sh decode times beside the plain
// decoders (and that callgrind counts). Prints the number of pictures.
//
//   bench_decode_run FILE
#include <cstdio>

#include "bench/slice_loop.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s FILE\n", argv[0]);
    return 2;
  }
  const int64_t pictures =
      bench_slices::decode_all(argv[1], idct_int_rows_cols, [](const PictureBuffer*, int32_t, int32_t) {});
  std::printf("%lld pictures\n", static_cast<long long>(pictures));
  return 0;
}

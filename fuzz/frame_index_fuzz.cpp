// Feeds arbitrary bytes to the frame indexes. First byte even: the rest is an index file,
// loaded and looked up; odd: the rest is a video stream, indexed both ways and looked up.
#include <cstdint>
#include <string>

#include "decode/mpeg2_decoder.h"
#include "fuzz/fuzz_support.h"
#include "platform/hooks.h"

namespace {

void look_up(GopEntry* (*lookup)(GopEntry*, void*, int64_t), void* index, int64_t total) {
  for (int64_t n : {int64_t{-1}, int64_t{0}, int64_t{1}, total / 3, total / 2, total - 1, total,
                    INT64_MAX, INT64_MIN}) {
    GopEntry e{};
    lookup(&e, index, n);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  fuzz_support::RunScratch scratch;
  CancelFlag = 0;
  const bool stream = data[0] & 1;
  static const std::string gop = fuzz_support::scratch_path("index.gop");
  static const std::string m2v = fuzz_support::scratch_path("in.m2v");
  const std::string& path = stream ? m2v : gop;
  if (!fuzz_support::write_input(path, data + 1, size - 1)) return 0;

  if (!stream) {
    if (GopIndex* index = gop_index_load(gop.c_str())) {
      look_up(gop_index_lookup, index, index->total_frames);
      gop_index_free(index);
    }
    return 0;
  }
  // One reader for every run (the open clears it): a fresh half-megabyte block per run costs
  // more than the indexing.
  static DecoderReader* const reader = new DecoderReader();
  if (decoder_open_source(m2v.c_str(), reader) != 1) return 0;
  SequenceHeaderInfo seq{};
  int32_t progressive = 1;
  int32_t first_tff = (data[0] >> 1) & 1;
  DecoderReader* d = reader;
  while (next_start_code(d))
    if (get_bits(d, 32) == kSequenceHeaderCode) {
      parse_sequence_header(d, &seq);
      progressive = sequence_progressive(&seq);
      break;
    }
  if (TimeCodeIndex* tc = tc_index_new(d, &seq, &progressive, first_tff)) {
    look_up(tc_index_lookup, tc, tc_index_total_frames(tc));
    tc_index_free(tc);
  }
  if (GopIndex* index = gop_index_build(d, &progressive, first_tff)) {
    look_up(gop_index_lookup, index, index->total_frames);
    if (gop_index_save(index, gop.c_str())) gop_index_free(gop_index_load(gop.c_str()));
    gop_index_free(index);
  }
  decoder_close_source(d);
  CancelFlag = 0;
  return 0;
}

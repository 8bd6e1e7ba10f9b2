// The index file kept beside an input, over arbitrary bytes: loaded, looked up at every entry's
// edges, saved and loaded again (which must give the same index), and offered to the decoder's
// index choice beside a stream, which uses it only when it checks out against that stream.
//
// Input: byte 0 flags (bit 0: the stored input size is set to the stream's, so that the
// check against the stream is reached); bytes 1-2 the index file's length L (big-endian, cut
// to what is left); then L bytes of index file; the rest is the video stream beside it.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "decode/index_file.h"
#include "decode/mpeg2_decoder.h"
#include "fuzz/fuzz_support.h"
#include "platform/hooks.h"

namespace {

[[noreturn]] void fault() { __builtin_trap(); }

constexpr size_t kPrefix = 3;
constexpr size_t kInputSizeAt = 32;  // in the index file, after the magic

void look_up(GopIndex* index) {
  const GopEntry* e = index->entries;
  for (int32_t i = 0; i < index->entry_count; ++i) {
    for (const int64_t n : {e[i].first_frame - 1, e[i].first_frame, e[i].first_frame + e[i].frame_count - 1}) {
      GopEntry found{};
      gop_index_lookup(&found, index, n);
    }
  }
  for (const int64_t n : {int64_t{-1}, index->total_frames - 1, index->total_frames, INT64_MAX, INT64_MIN}) {
    GopEntry found{};
    gop_index_lookup(&found, index, n);
  }
}

// A loaded index written out and read back is the same index.
void check_round_trip(const GopIndex* a, const std::string& path) {
  if (!gop_index_save(a, path.c_str())) return;  // the scratch folder is full: nothing to compare
  GopIndex* b = gop_index_load(path.c_str());
  if (!b) fault();
  if (a->input_size != b->input_size || a->total_frames != b->total_frames || a->entry_count != b->entry_count ||
      a->record_count != b->record_count)
    fault();
  for (int32_t i = 0; i < a->entry_count; ++i) {
    const GopEntry& x = a->entries[i];
    const GopEntry& y = b->entries[i];
    if (x.offset != y.offset || x.first_frame != y.first_frame || x.frame_count != y.frame_count ||
        x.sequence - a->records != y.sequence - b->records)
      fault();
  }
  for (int32_t i = 0; i < a->record_count; ++i)
    if (!sequence_records_equal(&a->records[i], &b->records[i])) fault();
  gop_index_free(b);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < kPrefix) return 0;
  const size_t index_length = std::min<size_t>(size_t{data[1]} << 8 | data[2], size - kPrefix);
  const uint8_t* file = data + kPrefix;
  const uint8_t* stream = file + index_length;
  const size_t stream_length = size - kPrefix - index_length;
  if (fuzz_support::has_large_pictures(stream, stream_length)) return 0;
  fuzz_support::RunScratch scratch;
  CancelFlag = 0;
  static const std::string input = fuzz_support::scratch_path("in.m2v");
  static const std::string beside = fuzz_support::scratch_path("in.gop");
  static const std::string again = fuzz_support::scratch_path("again.gop");

  std::string bytes(reinterpret_cast<const char*>(file), index_length);
  if ((data[0] & 1) && bytes.size() >= kInputSizeAt + 8)
    for (size_t k = 0; k < 8; ++k) bytes[kInputSizeAt + k] = static_cast<char>(uint64_t{stream_length} >> (8 * k));
  if (!fuzz_support::write_file(beside, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size())) return 0;

  if (GopIndex* index = gop_index_load(beside.c_str())) {
    look_up(index);
    check_round_trip(index, again);
    gop_index_free(index);
  }
  if (stream_length == 0) return 0;

  // The decoder's choice: the file beside the stream, or a pass over the stream.
  if (!fuzz_support::write_file(input, stream, stream_length)) return 0;
  static DecoderReader* const reader = new DecoderReader();
  if (decoder_open_source(input.c_str(), reader) != 1) return 0;
  const int32_t progressive = 1;
  if (GopIndex* index = gop_index_open(reader, input.c_str(), &progressive, 0, 0)) {
    look_up(index);
    gop_index_free(index);
  }
  decoder_close_source(reader);
  CancelFlag = 0;
  return 0;
}

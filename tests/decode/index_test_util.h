// Shared pieces of the frame-index tests: an input opened the way the decoder opens it for
// indexing, and the frame index a stream should have, worked out from ffprobe's frame list.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "decode/mpeg2_decoder.h"

namespace index_test {

// Owners that free the indexes when a test ends.
struct IndexDeleter {
  void operator()(GopIndex* index) const { gop_index_free(index); }
};
using GopIndexPtr = std::unique_ptr<GopIndex, IndexDeleter>;
struct TcDeleter {
  void operator()(TimeCodeIndex* index) const { tc_index_free(index); }
};
using TcIndexPtr = std::unique_ptr<TimeCodeIndex, TcDeleter>;

// A reader over an input with its first sequence header and the top_field_first of its
// first picture, the reader back at the start.
struct IndexInput {
  std::unique_ptr<DecoderReader> reader = std::make_unique<DecoderReader>();
  SequenceHeaderInfo seq{};
  int32_t progressive = 1;
  int32_t first_tff = 0;
  bool open = false;
  DecoderReader* d() { return reader.get(); }
  ~IndexInput();
};
std::unique_ptr<IndexInput> open_index_input(const std::string& path);

struct ExpectedEntry {
  int64_t first_frame;
  int64_t frame_count;
  int64_t es_start;  // elementary-stream position of the packet of the GOP's I picture
  int64_t es_next;   // position of the next coded picture's packet (or the stream's end)
};
struct ExpectedIndex {
  std::vector<ExpectedEntry> entries;
  int64_t total = 0;
  bool ok = false;
};
// Entry k holds the display frames from the first frame of GOP k on: its I picture, or in a
// closed GOP the leading B pictures coded after it; frame 0 is the first entry's first frame;
// every frame after it is counted, whether or not the stream ends with a sequence end code.
ExpectedIndex expected_index(const std::string& path);

// The video elementary stream of an input (the input itself when it is one).
std::string elementary_stream_of(const std::string& path);

std::string describe(const GopEntry& e);

}  // namespace index_test

// The first pass of a cut over arbitrary bytes: the marked ranges copied group by group into a
// temporary file with their clock references and time stamps rebased (counted on across the
// wrap of the 33-bit clock from the input's first clock reference), the sound and subtitles
// of each range taken by time. The group lookups, which the Select I-Frame dialog answers
// from its decoder's index, are answered from the input's own sequence and group headers.
//
// Input: byte 0 flags (bit 0: the lookups answer the group header's position rather than the
// sequence header's before it; bit 1: two ranges); bytes 1-4 the ranges' frames (first IN,
// first length, gap to the second, second length); the rest is the input file.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <unistd.h>

#include "cut/range_copier.h"
#include "fuzz/fuzz_support.h"
#include "input/file_source.h"
#include "input/stream_reader.h"
#include "platform/hooks.h"

namespace {

constexpr size_t kPrefix = 5;

struct Group {
  int64_t first_frame;
  int64_t frame_count;
  int64_t position;
};

// The groups of the input as an index would give them: each starts at a sequence header (or
// a group header with none before it since the last picture) and counts the pictures up to
// the next; groups without pictures join the next one.
std::vector<Group> groups_of(const uint8_t* b, size_t n, bool gop_positions) {
  std::vector<Group> groups;
  int64_t frame = 0, pending = -1, pending_gop = -1;
  for (const uint8_t* q = find_start_code(b, b + n); q && q + 4 <= b + n; q = find_start_code(q + 1, b + n)) {
    const size_t i = static_cast<size_t>(q - b);
    const uint8_t code = q[3];
    if (code == 0xB3 && pending < 0) pending = static_cast<int64_t>(i);
    if (code == 0xB8 && pending_gop < 0) pending_gop = static_cast<int64_t>(i);
    if (code != 0x00) continue;
    if (pending >= 0 || pending_gop >= 0) {
      const int64_t at = gop_positions && pending_gop >= 0 ? pending_gop : (pending >= 0 ? pending : pending_gop);
      if (!groups.empty()) groups.back().frame_count = frame - groups.back().first_frame;
      if (groups.empty() || at > groups.back().position) groups.push_back({frame, 0, at});
      pending = pending_gop = -1;
    }
    ++frame;
  }
  if (!groups.empty()) groups.back().frame_count = frame - groups.back().first_frame;
  return groups;
}

class GroupHooks : public UiHooks {
 public:
  std::vector<Group> groups;
  const Group* lookup(int64_t frame) const {
    if (groups.empty() || frame < 0) return nullptr;
    size_t k = 0;
    while (k + 1 < groups.size() && groups[k + 1].first_frame <= frame) ++k;
    return &groups[k];
  }
  int64_t GopBytePosition(int64_t frame) override {
    const Group* g = lookup(frame);
    return g ? g->position : 0;
  }
  int64_t GopFrameCount(int64_t frame) override {
    const Group* g = lookup(frame);
    return g ? g->frame_count : 0;
  }
  void MessageBox(const char*, const char*, MessageBoxStyle) override {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < kPrefix) return 0;
  fuzz_support::RunScratch scratch;
  CancelFlag = 0;
  static const std::string in = fuzz_support::scratch_path("in.mpg");
  static const std::string temp = fuzz_support::scratch_path("Temp.mpg");
  const uint8_t* file = data + kPrefix;
  const size_t length = size - kPrefix;
  if (!fuzz_support::write_input(in, file, length)) return 0;

  static GroupHooks* const hooks = new GroupHooks();
  hooks->groups = groups_of(file, length, data[0] & 1);
  set_ui_hooks(hooks);
  std::memset(Ranges, 0, sizeof Ranges);
  Ranges[0].InFrame = data[1];
  Ranges[0].OutFrame = Ranges[0].InFrame + data[2];
  Ranges[1].InFrame = Ranges[0].OutFrame + data[3];
  Ranges[1].OutFrame = Ranges[1].InFrame + data[4];
  RangeCount = (data[0] & 2) ? 2 : 1;

  // One chunk buffer for the process: it is 20 MiB.
  RangeCopyState& s = RangeCopy;
  if (!s.chunk.buffer) s.chunk.buffer = static_cast<uint8_t*>(std::malloc(kChunkBufferSize));
  if (!s.chunk.buffer) return 0;
  copy_program_stream_ranges(in.c_str(), temp.c_str());
  if (s.files.source != -1) FileClose(s.files.source);
  if (s.files.destination != -1) close(s.files.destination);
  s.files.source = s.files.destination = -1;
  set_ui_hooks(nullptr);
  CancelFlag = 0;
  return 0;
}

#include "cut/cutter_factory.h"

#include <algorithm>

#include "cut/es_cutter.h"
#include "cut/ps_cutter.h"
#include "platform/kept_blocks.h"

namespace {

constexpr int32_t kProbeBytes = 460224;  // 2448 packets of 188 bytes
constexpr int32_t kSyncProbeBytes = 6144;
constexpr uint8_t kSyncByte = 0x47;

// A sync byte at offset + size * k for every such offset in the first bytes (at least one).
bool sync_at_every_packet(const uint8_t* data, int32_t n, int32_t size, int32_t offset) {
  if (n > kSyncProbeBytes) n = kSyncProbeBytes;
  if (offset >= n) return false;
  for (int32_t i = offset; i < n; i += size)
    if (data[i] != kSyncByte) return false;
  return true;
}

// Most gaps between the 0x47 bytes of the buffer have one length, and none is 376 or more.
bool sync_gaps_agree(const uint8_t* data, int32_t n) {
  int32_t k = 0;
  while (k < n && data[k] != kSyncByte) ++k;
  if (k >= n || k > 188) return false;
  int32_t counters[376] = {};
  int32_t prev = k, count = 0;
  for (int32_t i = k; i < n; ++i) {
    if (data[i] != kSyncByte) continue;
    int32_t d = i - prev;
    if (d >= 376) return false;
    ++counters[d];
    ++count;
    prev = i;
  }
  int32_t largest = 0;
  for (int32_t c : counters) largest = c > largest ? c : largest;
  return largest > count / 2;
}

}  // namespace

bool probe_transport_stream(StreamReader* reader) {
  if (!reader) return false;
  // The start of the file, as much of it as there is.
  const int64_t file_size = reader->source->segment_end(reader->source, 0);
  const int32_t probe = static_cast<int32_t>(std::clamp<int64_t>(file_size, 1, kProbeBytes));
  uint8_t* d = static_cast<uint8_t*>(kept_block_take(static_cast<size_t>(probe)));
  if (!d) return false;
  sr_seek(reader, 0, 0);
  int32_t n = sr_read_bytes(reader, d, probe);
  sr_seek(reader, 0, 0);
  // The packet boundaries decide as they do for the transport-stream source; the payload of a
  // real stream may hold 0x47 bytes enough to outvote its sync bytes in the gap count.
  const bool transport = sync_at_every_packet(d, n, 188, 0) || sync_at_every_packet(d, n, 192, 4) ||
                         sync_at_every_packet(d, n, 204, 0) || sync_gaps_agree(d, n);
  kept_block_give(d, static_cast<size_t>(probe));
  return transport;
}

int32_t create_cutter(const char* input_path, CutterOps* ops) {
  if (!ops) return 0;
  cutter_ops_defaults(ops);
  if (!input_path) return 0;
  StreamReader* probe = sr_open(input_path);
  if (!probe) return 0;
  if (probe_transport_stream(probe) || !sr_next_start_code(probe)) {
    sr_close(probe);
    return 0;
  }
  uint32_t code = sr_show_bits(probe, 32);
  sr_close(probe);
  if (code >= 0x1BA) return ps_cutter_open(input_path, ops);
  return es_cutter_open(input_path, ops);
}

#include "input/ts_source.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <numeric>

#include "platform/kept_blocks.h"

namespace {

// The first payload buffer, where the file is larger; it grows with the packets.
constexpr int64_t kTsFirstPayload = 0x10000;
// The window's size where the file is larger.
constexpr int32_t kTsWindowSize = 0x80000;
constexpr int64_t kSelectLimit = 0x800000;
constexpr uint8_t kSync = 0x47;

enum PidMark : uint8_t { kPidNone = 0, kPidPatRead = 1, kPidNetwork = 2, kPidPmt = 3 };

inline bool is_stream_packet(const TsReader* s, const PesAssembler* a) {
  StreamKind k;
  pes_classify(a, &k);
  return k.kind == s->kind && (s->sub_id == kTsAnySubId || k.sub_id == s->sub_id);
}

// Whether a PES packet still under assembly when the data ends can be delivered: any packet
// that has collected bytes. One of fixed length that the end of the file cut short gives the
// payload that is there.
inline bool deliverable_at_end(const PesAssembler* a) { return a->state > 0; }

// Calls fn (program_number, PID) for each entry of the program loop of a PAT section in a
// packet payload of length bytes; false when the payload holds no PAT section.
template <typename Fn>
bool for_each_pat_entry(const uint8_t* payload, int32_t length, Fn fn) {
  if (length < 1) return false;
  int32_t p = 1 + payload[0];  // after the pointer_field
  if (p + 3 > length || payload[p] != 0) return false;
  int32_t section_length = ((payload[p + 1] & 0x0F) << 8) | payload[p + 2];
  int32_t loop = p + 8;
  int32_t end = std::min(loop + std::max(section_length - 5 - 4, 0), length);
  for (int32_t e = loop; e + 4 <= end; e += 4) {
    int32_t program = (payload[e] << 8) | payload[e + 1];
    int32_t pid = ((payload[e + 2] & 0x1F) << 8) | payload[e + 3];
    fn(program, pid);
  }
  return true;
}

// Rank of a PMT PID in the PAT's program loop: 1 for the first programme's, 0 for a PID that
// carries no programme's map.
constexpr uint16_t kNoProgramRank = 0;
constexpr uint16_t kFirstProgramRank = 1;

// Ranks the PMT PIDs of a PAT section by the order of their programmes in its loop; a PID that
// serves several programmes keeps the rank of its first.
void rank_programs(const uint8_t* payload, int32_t length, uint16_t* ranks) {
  uint16_t next = kFirstProgramRank;
  for_each_pat_entry(payload, length, [&](int32_t program, int32_t pid) {
    if (program != 0 && ranks[pid] == kNoProgramRank) ranks[pid] = next++;
  });
}

}  // namespace

void ts_parse_packet_header(const uint8_t* p, TsPacketHeader* h) {
  h->payload_unit_start_indicator = (p[1] >> 6) & 1;
  h->pid = ((p[1] & 0x1F) << 8) | p[2];
  h->adaptation_field_control = (p[3] >> 4) & 3;
}

bool ts_packet_payload(const uint8_t* p, const TsPacketHeader& h, const uint8_t** payload,
                       int32_t* length) {
  if (!(h.adaptation_field_control & 1)) return false;
  int32_t start = 4;
  // An adaptation field longer than the packet leaves no payload: such a packet is skipped.
  if (h.adaptation_field_control & 2) start = 5 + p[4];
  if (start >= kTsPacket) return false;
  *payload = p + start;
  *length = kTsPacket - start;
  return true;
}

// --- Window of packets ---

bool ts_packet_layout(const uint8_t* bytes, int32_t n, int32_t* packet_size, int32_t* sync_offset) {
  n = std::clamp(n, 0, kTsProbeBytes);
  auto syncs_every = [&](int32_t size, int32_t offset) {
    for (int32_t at = 0; at < n; at += size)
      if (at + offset >= n || bytes[at + offset] != kSync) return false;
    return true;
  };
  constexpr struct {
    int32_t size;
    int32_t offset;
  } kLayouts[] = {{188, 0}, {192, 4}, {204, 0}};
  for (const auto& layout : kLayouts) {
    if (syncs_every(layout.size, layout.offset)) {
      *packet_size = layout.size;
      *sync_offset = layout.offset;
      return true;
    }
  }
  return false;
}

bool ts_probe_packet_size(TsReader* s) {
  uint8_t probe[kTsProbeBytes];
  s->source->seek(s->source, 0, 0);
  int32_t n = s->source->read(s->source, probe, kTsProbeBytes);
  s->source->seek(s->source, 0, 0);
  return ts_packet_layout(probe, std::max(n, 0), &s->packet_size, &s->sync_offset);
}

bool ts_alloc_buffer(TsReader* s) {
  // Windows of whole packets, each starting at a multiple of 4096 where the file is large; a
  // file that fits one window needs no more than its own size in whole packets.
  int32_t step = s->packet_size / std::gcd(s->packet_size, 4096) * 4096;
  const int32_t normal = (kTsWindowSize + step - 1) / step * step;
  const int64_t packets = std::max<int64_t>((s->file_size + s->packet_size - 1) / s->packet_size, 1);
  s->buffer_size = static_cast<int32_t>(std::min<int64_t>(normal, packets * s->packet_size));
  s->packet_buffer = static_cast<uint8_t*>(kept_block_take(static_cast<size_t>(s->buffer_size)));
  return s->packet_buffer != nullptr;
}

void ts_file_size(TsReader* s) {
  // The size measured when the file was opened; the file is left at offset 0.
  s->file_size = std::max<int64_t>(s->source->segment_end(s->source, 0), 0);
  s->source->seek(s->source, 0, 0);
}

int32_t ts_fill_buffer(TsReader* s) {
  int32_t n = s->source->read(s->source, s->packet_buffer, s->buffer_size);
  s->bytes_in_buffer = std::clamp(n, 0, s->buffer_size);
  s->current_packet = 0;
  return s->bytes_in_buffer;
}

const uint8_t* ts_current_packet(const TsReader* s) {
  // A packet is there only when all of it was read: a partial packet at the end of the file is
  // no packet.
  if (s->current_packet < 0 || s->current_packet + s->packet_size > s->bytes_in_buffer) return nullptr;
  return s->packet_buffer + s->current_packet + s->sync_offset;
}

void ts_next_packet(TsReader* s) {
  s->current_packet += s->packet_size;
  if (s->current_packet >= s->bytes_in_buffer) {
    // The next window follows this one in the file.
    s->window_start += s->bytes_in_buffer;
    s->source->seek(s->source, s->window_start, 0);
    ts_fill_buffer(s);
  }
}

void ts_prev_packet(TsReader* s) {
  s->current_packet -= s->packet_size;
  ts_seek_raw(s, 0, 1);
}

int64_t ts_tell_raw(const TsReader* s) { return s->window_start + s->current_packet; }

int64_t ts_seek_raw(TsReader* s, int64_t offset, int32_t whence) {
  int64_t x;
  if (whence == 1)
    x = ts_tell_raw(s) + offset;
  else if (whence == 2)
    x = s->file_size + offset;
  else
    x = offset;
  x = std::clamp<int64_t>(x, 0, s->file_size);
  int64_t w = s->window_start;
  if (!(w <= x && x < w + s->bytes_in_buffer)) {
    w = x / s->buffer_size * s->buffer_size;
    s->window_start = w;
    s->source->seek(s->source, w, 0);
    ts_fill_buffer(s);
  }
  s->current_packet = static_cast<int32_t>(x - w);
  return x;
}

// --- Program tables ---

void ts_parse_pat(const uint8_t* payload, int32_t length, uint8_t* table) {
  const bool read = for_each_pat_entry(payload, length, [table](int32_t program, int32_t pid) {
    table[pid] = program == 0 ? kPidNetwork : kPidPmt;
  });
  if (read) table[0] = kPidPatRead;
}

int32_t ts_parse_pmt(const uint8_t* payload, int32_t length, const uint8_t* /*table*/, int32_t kind) {
  if (length < 1) return 0;
  int32_t p = 1 + payload[0];
  if (p + 12 > length || payload[p] != 2) return 0;
  int32_t section_length = ((payload[p + 1] & 0x0F) << 8) | payload[p + 2];
  int32_t program_info_length = ((payload[p + 10] & 0x0F) << 8) | payload[p + 11];
  int32_t loop = p + 12 + program_info_length;
  int32_t end = std::min(loop + std::max(section_length - 9 - program_info_length - 4, 0), length);
  for (int32_t e = loop; e + 5 <= end;) {
    int32_t stream_type = payload[e];
    int32_t pid = ((payload[e + 1] & 0x1F) << 8) | payload[e + 2];
    int32_t es_info_length = ((payload[e + 3] & 0x0F) << 8) | payload[e + 4];
    if (kind == kStreamVideo && (stream_type == 1 || stream_type == 2)) return pid;
    e += 5 + es_info_length;
  }
  return 0;
}

namespace {

// The video named by the program tables: after the first PAT within the limit, the PMTs of its
// programmes are looked for from the start of the file (a mux may send its PMTs before its
// PAT), and the first programme in the PAT's order whose map names a stream of the kind gives
// the PID. Its PES packets are the stream whatever their stream id within the kind.
bool select_by_tables(TsReader* s, uint8_t* table, uint16_t* ranks) {
  auto beyond_limit = [s]() { return ts_tell_raw(s) > kSelectLimit; };
  TsPacketHeader h;
  const uint8_t* payload = nullptr;
  int32_t length = 0;
  ts_seek_raw(s, 0, 0);
  for (const uint8_t* p; (p = ts_current_packet(s)) != nullptr;) {
    ts_parse_packet_header(p, &h);
    if (h.pid == 0 && ts_packet_payload(p, h, &payload, &length)) {
      ts_parse_pat(payload, length, table);
      if (table[0] == kPidPatRead) {
        rank_programs(payload, length, ranks);
        break;
      }
    }
    ts_next_packet(s);
    if (beyond_limit()) break;
  }
  if (table[0] != kPidPatRead) return false;

  int32_t best_pid = 0;
  uint32_t best_rank = UINT32_MAX;
  ts_seek_raw(s, 0, 0);
  for (const uint8_t* p; (p = ts_current_packet(s)) != nullptr;) {
    ts_parse_packet_header(p, &h);
    const uint16_t rank = ranks[h.pid];
    if (table[h.pid] == kPidPmt && rank != kNoProgramRank && rank < best_rank &&
        ts_packet_payload(p, h, &payload, &length)) {
      const int32_t pid = ts_parse_pmt(payload, length, table, s->kind);
      if (pid != 0) {
        best_pid = pid;
        best_rank = rank;
        if (rank == kFirstProgramRank) break;  // no programme comes before it
      }
    }
    ts_next_packet(s);
    if (beyond_limit()) break;
  }
  if (best_pid == 0) return false;
  s->selected_pid = best_pid;
  s->sub_id = kTsAnySubId;
  return true;
}

}  // namespace

bool ts_select_stream(TsReader* s) {
  uint8_t* table = static_cast<uint8_t*>(std::calloc(kTsPidTableSize, 1));
  uint16_t* ranks = static_cast<uint16_t*>(std::calloc(kTsPidTableSize, sizeof(uint16_t)));
  const bool by_tables = table && ranks && select_by_tables(s, table, ranks);
  std::free(table);
  std::free(ranks);
  if (by_tables) return true;
  auto beyond_limit = [s]() { return ts_tell_raw(s) > kSelectLimit; };
  TsPacketHeader h;
  const uint8_t* payload = nullptr;
  int32_t length = 0;
  bool selected = false;

  // No table names one: look at the PES packets of every PID. A packet is classified as soon as
  // its start has been read, and then let go, so that no PID holds more than one packet start.
  // Only the assemblers of PIDs that occur are set up (and let go at the end).
  constexpr size_t kAssemblersSize = size_t{kTsPidTableSize} * sizeof(PesAssembler);
  PesAssembler* assemblers = static_cast<PesAssembler*>(kept_block_take(kAssemblersSize));
  uint8_t* in_use = static_cast<uint8_t*>(std::calloc(kTsPidTableSize, 1));
  if (!assemblers || !in_use) {
    kept_block_give(assemblers, kAssemblersSize);
    std::free(in_use);
    return false;
  }
  ts_seek_raw(s, 0, 0);
  for (const uint8_t* p; (p = ts_current_packet(s)) != nullptr;) {
    ts_parse_packet_header(p, &h);
    if (h.pid >= 16 && h.pid < 0x1FFF && ts_packet_payload(p, h, &payload, &length)) {
      PesAssembler* a = &assemblers[h.pid];
      if (!in_use[h.pid]) {
        pes_init(a);
        in_use[h.pid] = 1;
      }
      pes_feed(a, payload, length);
      if (a->state >= 0) {
        StreamKind k;
        pes_classify(a, &k);
        if (k.kind == s->kind) {
          s->selected_pid = h.pid;
          s->sub_id = k.sub_id;
          selected = true;
        }
        pes_restart(a);
      }
    }
    ts_next_packet(s);
    if (beyond_limit()) break;
  }
  for (int32_t i = 0; i < kTsPidTableSize; ++i)
    if (in_use[i]) pes_reset(&assemblers[i]);
  std::free(in_use);
  kept_block_give(assemblers, kAssemblersSize);
  return selected;
}

// --- PES packets of the stream ---

int32_t ts_next_pes(TsReader* s, PesAssembler* a) {
  pes_restart(a);
  bool started = false;
  TsPacketHeader h;
  for (;;) {
    const uint8_t* p = ts_current_packet(s);
    if (!p) return started && deliverable_at_end(a) ? 1 : 0;
    ts_parse_packet_header(p, &h);
    if (h.pid != s->selected_pid) {
      ts_next_packet(s);
      continue;
    }
    const uint8_t* payload;
    int32_t length;
    bool has_payload = ts_packet_payload(p, h, &payload, &length);
    if (!started) {
      // A PES packet begins at a packet that starts a unit and carries payload.
      if (!h.payload_unit_start_indicator || !has_payload) {
        ts_next_packet(s);
        continue;
      }
      s->pes_start = ts_tell_raw(s);
      started = true;
    }
    if (has_payload) {
      int32_t used = pes_feed(a, payload, length);
      if (used < length) {
        // Complete. This packet may begin the next PES packet, unless this one began here.
        if (ts_tell_raw(s) == s->pes_start) ts_next_packet(s);
        return 1;
      }
    }
    ts_next_packet(s);
  }
}

bool ts_alloc_payload(TsReader* s, int32_t size) {
  size = std::max(size, 1);
  if (size > s->payload_capacity || !s->payload_buffer) {
    // The old buffer stays when no memory is to be had for the new one.
    uint8_t* fresh = static_cast<uint8_t*>(kept_block_take(static_cast<size_t>(size)));
    if (!fresh) return false;
    kept_block_give(s->payload_buffer, static_cast<size_t>(s->payload_capacity));
    s->payload_buffer = fresh;
    s->payload_capacity = size;
  }
  s->leftover = s->payload_buffer;
  s->leftover_count = 0;
  return true;
}

namespace {

// Takes the payload of a complete packet as the one being delivered; its size, or -1 when no
// memory was to be had for it.
int32_t take_payload(TsReader* s, const PesAssembler* a) {
  int32_t size = pes_payload_size(a);
  if (!ts_alloc_payload(s, size)) return -1;
  int32_t got = 0;
  if (size > 0) pes_copy_payload(a, s->payload_buffer, &got);
  return std::max(got, 0);
}

}  // namespace

// --- Source operations ---

TsReader* ts_source_open(const char* path, int32_t kind) { return ts_source_open_file(file_source_open(path), kind); }

TsReader* ts_source_open_file(FileSource* file, int32_t kind) {
  if (!file) return kTsSourceFailed;
  TsReader* s = static_cast<TsReader*>(std::calloc(1, sizeof(TsReader)));
  if (!s) {
    file->close(file);
    return kTsSourceFailed;
  }
  s->source = file;
  s->kind = kind;
  if (!ts_probe_packet_size(s)) {
    ts_source_close(s);
    return kTsSourceFailed;
  }
  ts_file_size(s);
  if (!ts_alloc_buffer(s) || !ts_alloc_payload(s, static_cast<int32_t>(std::min<int64_t>(kTsFirstPayload, s->file_size)))) {
    ts_source_close(s);
    return kTsSourceFailed;
  }
  s->window_start = 0;
  ts_fill_buffer(s);
  if (!ts_select_stream(s)) {
    ts_source_close(s);
    return kTsSourceFailed;
  }
  ts_source_seek(s, 0, 0);
  return s;
}

int32_t ts_source_close(TsReader* s) {
  if (!s || s == kTsSourceFailed) return 0;
  kept_block_give(s->packet_buffer, static_cast<size_t>(s->buffer_size));
  kept_block_give(s->payload_buffer, static_cast<size_t>(s->payload_capacity));
  if (s->source) s->source->close(s->source);
  std::free(s);
  return 1;
}

int64_t ts_source_tell(const TsReader* s) { return s->pes_start + (s->leftover - s->payload_buffer); }

int32_t ts_source_read(TsReader* s, uint8_t* dst, int32_t n) {
  if (n <= 0) return 0;
  if (s->leftover_count == 0) {
    // When the stream has ended the position stays after the last byte delivered.
    int64_t kept_start = s->pes_start;
    PesAssembler a;
    pes_init(&a);
    bool taken = false;
    while (ts_next_pes(s, &a)) {
      if (!is_stream_packet(s, &a)) continue;
      if (pes_payload_size(&a) <= 0) continue;  // an empty payload is passed over
      int32_t size = take_payload(s, &a);
      if (size <= 0) break;
      s->leftover_count = static_cast<uint32_t>(size);
      taken = true;
      break;
    }
    pes_reset(&a);
    if (!taken) {
      s->pes_start = kept_start;
      return 0;
    }
  }
  int32_t take = static_cast<int32_t>(std::min<uint32_t>(static_cast<uint32_t>(n), s->leftover_count));
  std::memcpy(dst, s->leftover, static_cast<size_t>(take));
  s->leftover += take;
  s->leftover_count -= static_cast<uint32_t>(take);
  return take;
}

int64_t ts_source_seek(TsReader* s, int64_t position, int32_t whence) {
  if (whence == 1) {
    position += ts_source_tell(s);
    whence = 0;
  }
  int64_t x = ts_seek_raw(s, position, whence);
  int64_t y = ts_seek_raw(s, -(x % s->packet_size), 1);
  s->pes_start = y;
  s->leftover = s->payload_buffer;
  s->leftover_count = 0;

  // Back to the stream's packet before the PES start at or before the target.
  TsPacketHeader h;
  bool seen_start = false;
  for (const uint8_t* p; (p = ts_current_packet(s)) != nullptr;) {
    ts_parse_packet_header(p, &h);
    if (h.pid == s->selected_pid) {
      if (seen_start) break;
      if (h.payload_unit_start_indicator) seen_start = true;
    }
    if (ts_tell_raw(s) == 0) break;
    ts_prev_packet(s);
    if (ts_tell_raw(s) == 0) break;
  }

  // Forward to the PES packet that holds the target, or the first one after it.
  PesAssembler a;
  pes_init(&a);
  bool found = false;
  while (ts_next_pes(s, &a)) {
    if (!is_stream_packet(s, &a)) continue;
    int64_t d = std::max<int64_t>(x - s->pes_start, 0);
    int32_t size = take_payload(s, &a);
    if (size < 0) break;
    if (size > d) {
      s->leftover = s->payload_buffer + d;
      s->leftover_count = static_cast<uint32_t>(size - d);
      found = true;
      break;
    }
  }
  pes_reset(&a);
  if (!found) {
    // Nothing of the stream at or after the target: the source stands at the end, at the
    // packet that holds the target, with nothing to deliver.
    s->pes_start = y;
    s->leftover = s->payload_buffer;
    s->leftover_count = 0;
  }
  return ts_source_tell(s);
}

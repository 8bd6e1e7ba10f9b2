/*
 * Reads program-stream packs into a header chain and a linked list of whole packet nodes, and
 * edits them in place. Unwanted packets are rewritten as padding packets (0xBE) of the same size,
 * so most edits keep a pack's byte count. The pack's SCR and its packets' PES stamps can be moved
 * together. A video stream's payload bytes, which are scattered over several packets, can be
 * gathered into one span, searched or changed, and then stored back in the same order. Packs are
 * chained in doubly linked PackListNode lists, whose clocks are restamped from a start value by
 * adding each pack's duration in turn.
 */
#include "cut/ps_pack.h"

#include <sanitizer/asan_interface.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "cut/timestamps.h"

namespace {

// MPEG video start codes, searched for in a stream's gathered payload rather than packet by
// packet, because a code may be split across two packets.
constexpr uint8_t kSequenceHeader[4] = {0, 0, 1, 0xB3};
constexpr uint8_t kSequenceEnd[4] = {0, 0, 1, 0xB7};

// The stream id is byte 3 of the start code. A node of three bytes or fewer gives -1, which
// matches no stream id.
inline int32_t packet_id(const ChunkNode* p) { return p->used > 3 ? p->data[3] : -1; }

// A packet node's bytes 4-5 := value.
inline void set_length_field(uint8_t* at, int32_t value) {
  // The length field is big-endian and counts only the bytes after the 6-byte start code and
  // length.
  at[4] = static_cast<uint8_t>(value >> 8);
  at[5] = static_cast<uint8_t>(value);
}

// Makes the bytes [0, size) a padding packet (size >= 6).
void write_padding(uint8_t* at, int32_t size) {
  // The length becomes size - 6 and the body is 0xFF, so the padding packet fills exactly the
  // bytes it replaces. For example, size 10 gives length 4.
  at[0] = 0;
  at[1] = 0;
  at[2] = 1;
  at[3] = 0xBE;
  set_length_field(at, size - 6);
  if (size > 6) std::memset(at + 6, 0xFF, static_cast<size_t>(size - 6));
}

// The first `n` bytes of the header chain (zeros past its end).
void header_bytes(const PackRecord* pack, uint8_t* out, int32_t n) {
  // The fast path is taken when the first node alone holds n bytes; otherwise the bytes are read
  // one at a time through the chain.
  const ChunkNode* h = pack->header;
  if (h && h->used >= n) {
    std::memcpy(out, h->data, static_cast<size_t>(n));
    return;
  }
  for (int32_t i = 0; i < n; ++i) out[i] = chain_get_byte(h, i);
}

uint64_t read_stamp(const uint8_t* b) { return ts::read_stamp(b); }

// The 5-byte time stamp layout; the 4-bit prefix of the first byte is kept, the markers set.
void write_stamp(uint8_t* b, uint64_t t) { ts::write_stamp(b, t); }

// The 6-byte ESCR field interleaves a 33-bit base and a 9-bit extension with marker bits. They are
// joined into one 27 MHz count, base*300+ext, shifted by delta modulo kPtsWrap*300, and split
// back. For example, base 0, ext 299 and delta 1 give v = 300, so base 1 and ext 0. The top two
// bits of b[0] are kept and the marker bits are set again.
void shift_escr(uint8_t* b, int64_t delta) {
  uint64_t base = (uint64_t{(b[0] >> 3) & 7u} << 30) | (uint64_t{b[0] & 3u} << 28) |
                  (uint64_t{b[1]} << 20) | (uint64_t{(b[2] >> 3) & 0x1Fu} << 15) |
                  (uint64_t{b[2] & 3u} << 13) | (uint64_t{b[3]} << 5) | (b[4] >> 3);
  uint64_t ext = (uint64_t{b[4] & 3u} << 7) | (b[5] >> 1);
  constexpr int64_t kRange = static_cast<int64_t>(kPtsWrap) * 300;
  int64_t v = (static_cast<int64_t>(base * 300 + ext) + delta) % kRange;
  // C++ % keeps the sign of a negative dividend, so the result is brought back into [0, kRange).
  if (v < 0) v += kRange;
  base = static_cast<uint64_t>(v) / 300;
  ext = static_cast<uint64_t>(v) % 300;
  b[0] = static_cast<uint8_t>((b[0] & 0xC0) | ((base >> 27) & 0x38) | 0x04 | ((base >> 28) & 3));
  b[1] = static_cast<uint8_t>(base >> 20);
  b[2] = static_cast<uint8_t>(((base >> 12) & 0xF8) | 0x04 | ((base >> 13) & 3));
  b[3] = static_cast<uint8_t>(base >> 5);
  b[4] = static_cast<uint8_t>(((base << 3) & 0xF8) | 0x04 | ((ext >> 7) & 3));
  b[5] = static_cast<uint8_t>(((ext << 1) & 0xFE) | 1);
}

// Offset after the stuffing and STD buffer fields of an MPEG-1 packet header, bounded by the
// packet's end.
int32_t mpeg1_header_cursor(const ChunkNode* p) {
  // In an MPEG-1 packet header, 0xFF stuffing bytes come first. Then comes an optional 2-byte STD
  // buffer field, which is marked by the top bits 01.
  int32_t i = 6;
  while (i < p->used && p->data[i] == 0xFF) ++i;
  if (i < p->used && (p->data[i] & 0xC0) == 0x40) i += 2;
  return i;
}

// The first header byte of an MPEG-2 PES packet begins with the bits 10. In MPEG-1, stuffing, the
// STD field or a stamp marker stands there instead.
inline bool is_mpeg2_pes(const ChunkNode* p) { return p->used > 6 && (p->data[6] & 0xC0) == 0x80; }

}  // namespace

// Only these stream ids carry the optional header with time stamps. Padding (0xBE), private stream
// 2 (0xBF) and the others are left alone by every stamp edit here.
bool pes_id_has_timestamps(int32_t id) {
  return id == 0xBD || (id >= 0xC0 && id <= 0xEF) || (id >= 0xF3 && id <= 0xF7) || id == 0xF9;
}

// The header of a pack (with its system header) ends at its first packet, and also where the
// next pack or the program end begins: a pack that holds no packet is a pack of its own, with
// its own clock reference.
bool is_pack_header_end(uint32_t next_bits) {
  // The system header (0x1BB) is not an end, so it stays part of the pack header chain. Any packet
  // id from 0x1BC up ends the header.
  constexpr uint32_t kPackStart = 0x1BA;
  constexpr uint32_t kProgramEnd = 0x1B9;
  return next_bits == kPackStart || next_bits == kProgramEnd || (next_bits >= 0x1BC && next_bits <= 0x1FF);
}

int32_t read_pack(StreamReader* reader, PackRecord* pack) {
  // The reader must stand on a pack start code. If the header cannot be read, 0 is returned and
  // the pack is left unchanged. The returned size is clamped to INT32_MAX.
  if (!reader || !pack || sr_show_bits(reader, 32) != 0x1BA) return 0;
  ChunkNode* header = read_unit_chain_limited(reader, 512, is_pack_header_end, kMaxPackHeaderUnit);
  if (!header) return 0;
  pack->header = header;
  pack->cut_short_id = 0;
  pack->packets = read_pack_packets(reader, &pack->cut_short_id);
  pack->duration = 0;
  int64_t n = pack_size(pack);
  return n > INT32_MAX ? INT32_MAX : static_cast<int32_t>(n);
}

ChunkNode* read_pack_packets(StreamReader* reader, int32_t* cut_short_id) {
  ChunkNode* head = nullptr;
  ChunkNode* tail = nullptr;
  for (;;) {
    uint32_t w = sr_show_bits(reader, 32);
    // Reading stops at anything that is not a packet start code with id 0xBC or higher, such as
    // the next pack, the program end code or a system header.
    if ((w >> 8) != 1 || (w & 0xFF) < 0xBC) break;
    uint8_t start[6];
    if (sr_read_bytes(reader, start, 6) != 6) {  // the file ended inside the packet
      if (cut_short_id) *cut_short_id = static_cast<int32_t>(w & 0xFF);
      break;
    }
    // The length field allows packets of 6 to 6 + 65535 bytes.
    int32_t size = 6 + (start[4] << 8 | start[5]);
    ChunkNode* node = chunk_new(tail, size);
    // If memory runs out, the packets read so far are kept and the list ends there.
    if (!node) break;
    std::memcpy(node->data, start, 6);
    int32_t got = size > 6 ? sr_read_bytes(reader, node->data + 6, size - 6) : 0;
    if (got != size - 6) {
      // A packet cut short by the end of the file is dropped: its length field would promise
      // bytes that are not there.
      if (tail) tail->next = nullptr;
      chain_free(node);
      if (cut_short_id) *cut_short_id = start[3];
      break;
    }
    node->used = size;
    if (!head) head = node;
    tail = node;
  }
  return head;
}

void pack_free_contents(PackRecord* pack) {
  // The pointers are set to null, so the record can be filled again or freed by pack_free without
  // a second free of its chains.
  if (!pack) return;
  chain_free(pack->header);
  chain_free(pack->packets);
  pack->header = nullptr;
  pack->packets = nullptr;
}

void pack_free(PackRecord* pack) {
  pack_free_contents(pack);
  std::free(pack);
}

// Deep-copies the header and packets, then turns every packet into padding of the same size. The
// copy keeps the header and SCR and has the source's exact byte count, but it carries no stream
// data. On a failed copy, whatever was copied is freed and false is returned.
bool pack_clone_as_padding(const PackRecord* source, PackRecord* destination) {
  if (!source || !destination) return false;
  destination->header = chain_clone(source->header);
  destination->packets = chain_clone(source->packets);
  destination->duration = 0;
  if ((source->header && !destination->header) || (source->packets && !destination->packets)) {
    pack_free_contents(destination);
    return false;
  }
  for (ChunkNode* p = destination->packets; p; p = p->next)
    if (p->used >= 6) write_padding(p->data, p->used);
  return true;
}

// Streams without time stamps, such as private stream 2, are kept along with keep_id. Only packets
// of 6 bytes or more can be rewritten as padding.
void pack_pad_other_streams(PackRecord* pack, int32_t keep_id) {
  if (!pack) return;
  for (ChunkNode* p = pack->packets; p; p = p->next) {
    int32_t id = packet_id(p);
    if (id != keep_id && pes_id_has_timestamps(id) && p->used >= 6) write_padding(p->data, p->used);
  }
}

bool pack_has_system_header(const PackRecord* pack) {
  static const uint8_t kSystem[4] = {0, 0, 1, 0xBB};
  // The system header is looked for anywhere in the header chain, not only right after the pack
  // header.
  return pack && chain_find(pack->header, 0, kSystem, 4) >= 0;
}

// Returns the first video stream id (0xE0-0xEF) among the packets, or 0 when the pack has none.
int32_t pack_video_stream_id(const PackRecord* pack) {
  if (!pack) return 0;
  for (const ChunkNode* p = pack->packets; p; p = p->next) {
    int32_t id = packet_id(p);
    if (id >= 0xE0 && id <= 0xEF) return id;
  }
  return 0;
}

bool pack_has_stream(const PackRecord* pack, int32_t id) {
  if (!pack) return false;
  for (const ChunkNode* p = pack->packets; p; p = p->next)
    if (packet_id(p) == id) return true;
  return false;
}

uint64_t pack_duration(const PackRecord* pack) { return pack ? pack->duration : 0; }

void pack_set_duration(PackRecord* pack, uint64_t duration) {
  if (pack) pack->duration = duration;
}

// This is the header chain's length plus each packet's used bytes, which equals the number of
// bytes the pack takes when written.
int64_t pack_size(const PackRecord* pack) {
  if (!pack) return 0;
  int64_t n = chain_length(pack->header);
  for (const ChunkNode* p = pack->packets; p; p = p->next) n += p->used;
  return n;
}

// The SCR as a 27 MHz count: its 90 kHz base times 300, plus its 0-299 extension.
uint64_t pack_header_scr(const uint8_t* b) {
  return ts::read_scr_base(b) * 300 + ts::read_scr_extension(b);
}

uint64_t pack_get_scr(const PackRecord* pack) {
  if (!pack) return 0;
  uint8_t b[10];
  // The SCR lies in bytes 4-9 of the pack header. A shorter header reads as zeros there.
  header_bytes(pack, b, 10);
  return pack_header_scr(b);
}

// For MPEG-2, the PTS flag bits must be set, and both the packet and the header length must reach
// byte 13. For MPEG-1, the byte after any stuffing and STD field must carry a stamp marker (top
// bits 001). If neither holds, false is returned and *pts is not written.
bool packet_pts(const ChunkNode* packet, uint64_t* pts) {
  if (!packet || packet->used <= 8 || !pes_id_has_timestamps(packet->data[3])) return false;
  const uint8_t* d = packet->data;
  int32_t at;
  if (is_mpeg2_pes(packet)) {
    if ((d[7] >> 6) < 2 || 14 > packet->used || 14 > 9 + d[8]) return false;
    at = 9;
  } else {
    at = mpeg1_header_cursor(packet);
    if (at + 5 > packet->used || (d[at] & 0xE0) != 0x20) return false;
  }
  *pts = read_stamp(d + at);
  return true;
}

void pes_stamp_write(uint8_t* at, uint32_t prefix, uint64_t stamp) {
  // The prefix goes into the high nibble first, because write_stamp keeps that nibble. For
  // example, prefix 2 gives 0x2_, a PTS alone.
  at[0] = static_cast<uint8_t>(prefix << 4);
  write_stamp(at, stamp);
}

void pack_set_scr(PackRecord* pack, uint64_t scr) {
  if (!pack || !pack->header) return;
  // The difference is taken before the SCR is overwritten. The unsigned wrap turns an earlier SCR
  // into a negative delta, and every packet's stamps then move by the same 27 MHz amount, so they
  // keep their distance from the clock.
  int64_t delta = static_cast<int64_t>(scr - pack_get_scr(pack));
  pack_set_scr_only(pack, scr);
  for (ChunkNode* p = pack->packets; p; p = p->next) shift_pes_timestamps(p, delta);
}

void pack_shift_time(PackRecord* pack, int64_t ticks) {
  if (!pack || !pack->header || ticks == 0) return;
  const uint64_t scr = pack_get_scr(pack);
  // Only the 90 kHz base moves, wrapping at kPtsWrap, and the extension is kept. For example, base
  // 100, ext 7 and ticks 50 give base 150, ext 7.
  const uint64_t base = (scr / 300 + static_cast<uint64_t>(ticks)) & (kPtsWrap - 1);
  pack_set_scr(pack, base * 300 + scr % 300);
}

int64_t stamp_difference(uint64_t a, uint64_t b) {
  // The 33-bit difference a - b is mapped into the signed half range. For example, a = 5 and b =
  // kPtsWrap - 5 gives 10, not a huge negative number.
  int64_t d = static_cast<int64_t>((a - b) & (kPtsWrap - 1));
  return d >= static_cast<int64_t>(kPtsWrap / 2) ? d - static_cast<int64_t>(kPtsWrap) : d;
}

bool pack_clock_steps(uint64_t previous_scr, uint64_t scr) {
  constexpr int64_t kBack = 90000;       // a second
  constexpr int64_t kAhead = 5 * 90000;  // five seconds
  // The SCRs are compared on their 90 kHz bases. A jump back of more than a second, or ahead by
  // more than five, counts as a step. For example, 900000 followed by 0 gives d = -900000, which
  // is a step.
  const int64_t d = stamp_difference(scr / 300, previous_scr / 300);
  return d < -kBack || d > kAhead;
}

void pack_set_scr_only(PackRecord* pack, uint64_t scr) {
  if (!pack || !pack->header) return;
  uint64_t base = (scr / 300) & (kPtsWrap - 1);
  uint64_t ext = scr % 300;
  uint8_t b[10];
  header_bytes(pack, b, 10);
  // MPEG-1 headers keep byte 9 (their mux rate).
  const int32_t n = ts::is_mpeg2_pack(b) ? 10 : 9;
  ts::write_scr(b, base, static_cast<uint32_t>(ext));
  for (int32_t i = 4; i < n; ++i) chain_set_byte(pack->header, i, b[i]);
}

void packet_strip_timestamps(ChunkNode* p) {
  if (!p || p->used <= 8 || !pes_id_has_timestamps(packet_id(p))) return;
  uint8_t* d = p->data;
  // Clearing byte 7 drops every optional-field flag, not only the PTS and DTS flags. The header
  // length is kept, so the header bytes after 9 become stuffing and the payload offset does not
  // change.
  if (is_mpeg2_pes(p)) {
    int32_t end = packet_payload_offset(p);
    d[7] = 0;
    if (end > 9) std::memset(d + 9, 0xFF, static_cast<size_t>(end - 9));
    return;
  }
  int32_t i = mpeg1_header_cursor(p);
  int32_t stamps = i < p->used ? ((d[i] & 0xF0) == 0x20 ? 1 : (d[i] & 0xF0) == 0x30 ? 2 : 0) : 0;
  if (stamps == 0 || i + 5 * stamps > p->used) return;
  // Stuffing may only stand in front of the STD buffer field, so that field moves to the end
  // of the header, in front of the byte that says "no time stamps".
  const int32_t end = i + 5 * stamps;
  // The STD field is the two bytes before the cursor when they begin with the bits 01. For
  // example, FF FF 41 23 followed by a PTS at 10 gives end 15: stuffing at 6-11, 41 23 at 12-13,
  // and 0F at 14.
  const bool std_field = i >= 8 && (d[i - 2] & 0xC0) == 0x40;
  uint8_t std0 = std_field ? d[i - 2] : 0, std1 = std_field ? d[i - 1] : 0;
  std::memset(d + 6, 0xFF, static_cast<size_t>(end - 6));
  if (std_field) {
    d[end - 3] = std0;
    d[end - 2] = std1;
  }
  d[end - 1] = 0x0F;
}

bool packet_give_stamps(ChunkNode* p, uint64_t pts, uint64_t dts) {
  if (!p || p->used < 9) return false;
  // ts::write_pes_stamps builds the stamped packet in a new buffer with room for two more 5-byte
  // stamps. The packet may grow, which changes its pack's size. A result that fits the node's
  // capacity is copied back; otherwise the new buffer replaces the node's data.
  const size_t room = static_cast<size_t>(p->used) + 2 * ts::kStampBytes;
  uint8_t* stamped = static_cast<uint8_t*>(std::malloc(room));
  if (!stamped) return false;
  const int32_t n = ts::write_pes_stamps(p->data, p->used, pts, dts, stamped);
  if (n <= 0) {
    std::free(stamped);
    return false;
  }
  if (n <= p->capacity) {
    std::memcpy(p->data, stamped, static_cast<size_t>(n));
    std::free(stamped);
  } else {
    std::free(p->data);
    p->data = stamped;
    p->capacity = static_cast<int32_t>(room);
  }
  p->used = n;
  return true;
}

// Strips the stamps from every packet of stream id in the pack; other streams are not touched.
void pack_strip_timestamps(PackRecord* pack, int32_t id) {
  if (!pack) return;
  for (ChunkNode* p = pack->packets; p; p = p->next)
    if (packet_id(p) == id) packet_strip_timestamps(p);
}

void shift_pes_timestamps(ChunkNode* packet, int64_t delta) {
  if (!packet || packet->used <= 8 || !pes_id_has_timestamps(packet->data[3])) return;
  uint8_t* d = packet->data;
  if (is_mpeg2_pes(packet)) {
    // Every field must lie inside both the header and the packet.
    int32_t limit = 9 + d[8];
    if (limit > packet->used) limit = packet->used;
    int32_t flags = d[7] >> 6;
    int32_t at = 9;
    // PTS and DTS are 90 kHz values, so the 27 MHz delta is divided by 300, with the remainder
    // dropped. The ESCR is 27 MHz and takes the full delta.
    int64_t step = delta / 300;
    if (flags == 2 || flags == 3) {
      int32_t stamps = flags == 3 ? 2 : 1;
      // Stamps that do not fit end the edit, and the ESCR is then left unshifted as well.
      if (at + 5 * stamps > limit) return;
      for (int32_t i = 0; i < stamps; ++i, at += 5)
        write_stamp(d + at, read_stamp(d + at) + static_cast<uint64_t>(step));
    }
    if ((d[7] & 0x20) && at + 6 <= limit) shift_escr(d + at, delta);
    return;
  }
  int32_t i = mpeg1_header_cursor(packet);
  if (i >= packet->used) return;
  int32_t stamps = (d[i] & 0xF0) == 0x20 ? 1 : (d[i] & 0xF0) == 0x30 ? 2 : 0;
  if (i + 5 * stamps > packet->used) return;
  for (int32_t k = 0; k < stamps; ++k, i += 5) {
    // The MPEG-1 stamp is moved through 27 MHz and divided back with truncation. For example,
    // stamp 10 and delta -150 give 2850/300 = 9.
    int64_t t = (static_cast<int64_t>(read_stamp(d + i)) * 300 + delta) / 300;
    write_stamp(d + i, static_cast<uint64_t>(t));
  }
}

// The node is inserted right after tail, even in the middle of a list. A null tail starts a new
// list. Null is returned when memory runs out, and the pack is then not owned by any list.
PackListNode* pack_list_append(PackListNode* tail, PackRecord* pack) {
  PackListNode* node = static_cast<PackListNode*>(std::calloc(1, sizeof(PackListNode)));
  if (!node) return nullptr;
  node->pack = pack;
  node->prev = tail;
  if (tail) {
    node->next = tail->next;
    if (tail->next) tail->next->prev = node;
    tail->next = node;
  }
  return node;
}

// The list owns its packs, so each pack is freed along with its node.
void pack_list_free(PackListNode* head) {
  while (head) {
    PackListNode* next = head->next;
    pack_free(head->pack);
    std::free(head);
    head = next;
  }
}

bool pack_list_contiguous(const PackListNode* tail, const PackRecord* pack) {
  if (!tail || !pack) return false;
  // Durations are in SCR units (27 MHz). The packs count as contiguous only when the tail's SCR
  // plus its duration equals the pack's SCR exactly.
  return pack_get_scr(tail->pack) + pack_duration(tail->pack) == pack_get_scr(pack);
}

uint64_t pack_list_duration(const PackListNode* head) {
  uint64_t total = 0;
  for (; head; head = head->next) total += pack_duration(head->pack);
  return total;
}

// Each pack's SCR becomes start plus the durations of the packs before it. For example, durations
// 100 and 200 from start 1000 give SCRs 1000, 1100 and 1300. PES stamps are not moved.
void pack_list_restamp_clock(PackListNode* head, uint64_t start) {
  for (; head; head = head->next) {
    pack_set_scr_only(head->pack, start);
    start += pack_duration(head->pack);
  }
}

// Uses the same schedule as pack_list_restamp_clock, but through pack_set_scr, so each packet's
// stamps move with its pack's clock.
void pack_list_restamp(PackListNode* head, uint64_t start) {
  for (; head; head = head->next) {
    pack_set_scr(head->pack, start);
    start += pack_duration(head->pack);
  }
}

int32_t packet_payload_offset(const ChunkNode* p) {
  if (!p) return 0;
  // For a padding packet, or one too short to have an optional header, the payload starts right
  // after the 6-byte start.
  if (p->used <= 8 || p->data[3] == 0xBE) return 6;
  int32_t offset;
  if (is_mpeg2_pes(p)) {
    offset = 9 + p->data[8];
  } else {
    int32_t i = mpeg1_header_cursor(p);
    uint8_t b = i < p->used ? p->data[i] : 0;
    // In MPEG-1 the payload follows 5 bytes (PTS), 10 bytes (PTS and DTS) or the single 0x0F byte
    // that marks no stamps.
    offset = (b & 0xF0) == 0x20 ? i + 5 : (b & 0xF0) == 0x30 ? i + 10 : i + 1;
  }
  // A header that claims more bytes than the packet holds leaves no payload.
  return offset < p->used ? offset : p->used;
}

int32_t packet_payload_length(const ChunkNode* p) {
  // Padding and packets under 9 bytes count as having no payload, which matches
  // packet_payload_offset's short-packet case.
  if (!p || p->used < 9 || p->data[3] == 0xBE) return 0;
  return p->used - packet_payload_offset(p);
}

ByteSpan* packet_payload_span(const ChunkNode* p) {
  if (!p || p->used < 9) return nullptr;
  // Returns a copy of the packet's payload, or null for a packet under 9 bytes.
  return span_copy_of(p->data + packet_payload_offset(p), packet_payload_length(p));
}

void packet_payload_store(ChunkNode* p, ByteSpan* span) {
  if (!p || !span || p->used <= 8) return;
  // Fills the packet's payload from the front of the span and removes what was used. Calls made in
  // turn over packets refill a stream in order. The span's data is freed once it has all been
  // used.
  int32_t n = packet_payload_length(p);
  if (n > span->length) n = span->length;
  if (n <= 0) return;
  std::memcpy(p->data + packet_payload_offset(p), span->data, static_cast<size_t>(n));
  if (n == span->length) {
    std::free(span->data);
    span->data = nullptr;
    span->length = 0;
  } else {
    std::memmove(span->data, span->data + n, static_cast<size_t>(span->length - n));
    span->length -= n;
  }
}

ByteSpan* gather_video_span(const PackRecord* pack, int32_t id) {
  // Gathers all of the stream's payload bytes in the pack, with no limit on their number.
  return gather_video_span_prefix(pack, id, INT32_MAX);
}

namespace {

// Bytes of the stream's payloads in the pack, at most max.
int32_t video_span_length(const PackRecord* pack, int32_t id, int32_t max) {
  int32_t total = 0;
  // Adding stops once the total reaches max, and a packet that crosses max is clamped to it.
  for (const ChunkNode* p = pack->packets; p && total < max; p = p->next)
    if (packet_id(p) == id) total += packet_payload_length(p);
  return total > max ? max : total;
}

// The first `total` bytes of the stream's payloads in the pack, to dst.
void copy_video_payloads(const PackRecord* pack, int32_t id, uint8_t* dst, int32_t total) {
  int32_t at = 0;
  for (const ChunkNode* p = pack->packets; p && at < total; p = p->next) {
    if (packet_id(p) != id) continue;
    int32_t n = packet_payload_length(p);
    if (n > total - at) n = total - at;
    if (n > 0) std::memcpy(dst + at, p->data + packet_payload_offset(p), static_cast<size_t>(n));
    at += n;
  }
}

// The span's bytes back into the stream's payloads of the pack, from the front.
void store_video_payloads(PackRecord* pack, int32_t id, const ByteSpan* span) {
  int32_t at = 0;
  for (ChunkNode* p = pack->packets; p && at < span->length; p = p->next) {
    // Packets of 8 bytes or fewer have no payload and are skipped, as in packet_payload_length.
    if (packet_id(p) != id || p->used <= 8) continue;
    int32_t n = packet_payload_length(p);
    if (n > span->length - at) n = span->length - at;
    if (n <= 0) continue;
    std::memcpy(p->data + packet_payload_offset(p), span->data + at, static_cast<size_t>(n));
    at += n;
  }
}

}  // namespace

ByteSpan* gather_video_span_prefix(const PackRecord* pack, int32_t id, int32_t max) {
  if (!pack) return nullptr;
  const int32_t total = video_span_length(pack, id, max);
  ByteSpan* span = static_cast<ByteSpan*>(std::calloc(1, sizeof(ByteSpan)));
  if (!span) return nullptr;
  // A stream with no payload gives an empty span (null data, length 0). Null is returned only for
  // a null pack or when memory runs out.
  if (total == 0) return span;
  span->data = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(total)));
  if (!span->data) {
    std::free(span);
    return nullptr;
  }
  copy_video_payloads(pack, id, span->data, total);
  span->length = total;
  return span;
}

void scatter_video_span(PackRecord* pack, int32_t id, ByteSpan* span) {
  if (!pack || !span) return;
  // The same as storing packet by packet from the front of the span, without moving the rest
  // of the span after each packet.
  store_video_payloads(pack, id, span);
  std::free(span->data);
  span->data = nullptr;
  span->length = 0;
}

void video_span_storage_release(VideoSpanStorage* storage) {
  if (!storage->data) return;
  // Part of the buffer may be poisoned by gather_video_span_kept, so the whole buffer is
  // unpoisoned before it is freed.
  ASAN_UNPOISON_MEMORY_REGION(storage->data, static_cast<size_t>(storage->capacity));
  std::free(storage->data);
  storage->data = nullptr;
  storage->capacity = 0;
}

bool gather_video_span_kept(const PackRecord* pack, int32_t id, int32_t max, VideoSpanStorage* storage,
                            ByteSpan* span) {
  span->data = nullptr;
  span->length = 0;
  if (!pack) return false;
  const int32_t total = video_span_length(pack, id, max);
  if (total == 0) return true;
  // The buffer is reused across calls and only grows. The span points into it and stays valid
  // until the next gather or the release. If the allocation fails, the storage is left empty and
  // false is returned.
  if (total > storage->capacity) {
    video_span_storage_release(storage);
    storage->data = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(total)));
    if (!storage->data) return false;
    storage->capacity = total;
  }
  ASAN_UNPOISON_MEMORY_REGION(storage->data, static_cast<size_t>(storage->capacity));
  // The bytes past total are poisoned, so under AddressSanitizer a read beyond the span is
  // reported.
  ASAN_POISON_MEMORY_REGION(storage->data + total, static_cast<size_t>(storage->capacity - total));
  copy_video_payloads(pack, id, storage->data, total);
  span->data = storage->data;
  span->length = total;
  return true;
}

void scatter_video_span_kept(PackRecord* pack, int32_t id, const ByteSpan* span) {
  // The span borrows the kept storage, so nothing is freed here.
  if (pack && span) store_video_payloads(pack, id, span);
}

void pad_video_before_sequence_header(PackRecord* pack, int32_t id) {
  if (!pack) return;
  ByteSpan* span = gather_video_span(pack, id);
  if (!span) return;
  ByteSpan pattern{const_cast<uint8_t*>(kSequenceHeader), 4};
  // idx is the sequence header's offset in the stream's joined payload.
  int32_t idx = span_find(span, nullptr, 0, &pattern);
  span_free(span);
  if (idx < 0) return;
  for (ChunkNode* p = pack->packets; p; p = p->next) {
    if (packet_id(p) != id) continue;
    int32_t len = packet_payload_length(p);
    if (idx < len) {
      // The packet's header moves forward by idx bytes, so its payload begins at the sequence
      // header, and the freed front becomes a padding packet. For example, with header size 14 and
      // idx 20, the header moves to bytes 20-33 and the payload starts at 34, where the code was.
      // A padding packet needs 6 bytes, so an idx below 6 leaves the packet as it is.
      if (idx >= 6) {
        int32_t h = packet_payload_offset(p);
        std::memmove(p->data + idx, p->data, static_cast<size_t>(h));
        set_length_field(p->data + idx, p->used - idx - 6);
        write_padding(p->data, idx);
      }
      return;
    }
    // Every packet of the stream before the one holding the code carries only bytes that come
    // before the sequence header, so it is padded whole.
    if (p->used >= 6) write_padding(p->data, p->used);
    idx -= len;
  }
}

void truncate_video_after_sequence_end(PackRecord* pack, int32_t id) {
  if (!pack) return;
  ByteSpan* span = gather_video_span(pack, id);
  if (!span) return;
  ByteSpan pattern{const_cast<uint8_t*>(kSequenceEnd), 4};
  int32_t found = span_find(span, nullptr, 0, &pattern);
  span_free(span);
  if (found < 0) return;
  int32_t e = found + 4;
  ChunkNode* p = pack->packets;
  for (; p; p = p->next) {
    if (packet_id(p) != id) continue;
    int32_t len = packet_payload_length(p);
    // This finds the packet in which the end code's last byte falls. Here e becomes the offset of
    // the first byte after the code within that packet's payload.
    if (e < len) break;
    e -= len;
  }
  if (!p) return;
  e += packet_payload_offset(p);
  int32_t size = p->used;
  int32_t rest = size - e;
  p->used = e;
  set_length_field(p->data, e - 6);
  ChunkNode* after = p;
  // A remainder larger than 6 bytes becomes a padding packet after the cut packet, which keeps the
  // pack's size. A remainder of 1 to 6 bytes is too short for padding and is dropped, so the pack
  // shrinks.
  if (rest > 6) {
    ChunkNode* pad = chunk_new(p, rest);
    if (pad) {
      write_padding(pad->data, rest);
      pad->used = rest;
      after = pad;
    }
  }
  // Later packets of the stream come after the sequence end, so they are padded.
  for (ChunkNode* q = after->next; q; q = q->next)
    if (packet_id(q) == id && q->used >= 6) write_padding(q->data, q->used);
}

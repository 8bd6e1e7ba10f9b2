#include "input/ps_source.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "platform/hooks.h"
#include "platform/kept_blocks.h"

namespace {

constexpr int64_t kSystemLayerProbeLimit = 0x800000;

// Whether a packet belongs to the source's stream.
bool is_stream_packet(const PsReader* s, const PesAssembler* a) {
  StreamKind k;
  pes_classify(a, &k);
  return k.kind == s->kind && k.sub_id == s->sub_id;
}

// Copies the packet's payload into the source's; its size (0 for one that would not fit).
int32_t copy_payload(PsReader* s, const PesAssembler* a) {
  if (pes_payload_size(a) > s->payload_capacity) return 0;
  int32_t size = 0;
  pes_copy_payload(a, s->payload, &size);
  return std::max(size, 0);
}

// Takes the packet's payload as the buffered one, all of it still to deliver.
void take_payload(PsReader* s, const PesAssembler* a) {
  s->left = static_cast<uint32_t>(copy_payload(s, a));
  s->read_pointer = s->payload;
}

// The record and its payload buffer are one block.
size_t source_block_size(int32_t payload_capacity) {
  return sizeof(PsReader) + static_cast<size_t>(payload_capacity);
}

PsReader* take_source(int64_t file_size) {
  const int32_t capacity = static_cast<int32_t>(std::min<int64_t>(std::max<int64_t>(file_size, 0), kPsPayloadSize));
  auto* block = static_cast<uint8_t*>(kept_block_take(source_block_size(capacity)));
  if (!block) return nullptr;
  auto* s = new (block) PsReader{};
  pes_init(&s->packet);
  s->payload = block + sizeof(PsReader);
  s->payload_capacity = capacity;
  return s;
}

void give_back_source(PsReader* s) {
  if (!s) return;
  pes_reset(&s->packet);
  kept_block_give(s, source_block_size(s->payload_capacity));
}

// Reads packets until one of the stream with payload; it becomes the buffered payload. Nothing
// is buffered when the packets run out.
void forward_search(PsReader* s) {
  PesAssembler* a = &s->packet;
  while (ps_next_pes(s->reader, a) > 0) {
    if (is_stream_packet(s, a)) {
      take_payload(s, a);
      if (s->left > 0) break;
    }
  }
}

// Whether the packet whose start code the reader has just found (held in its cache) holds
// anything: a length other than 0 (a packet the end of the file cuts short is read as far as it
// goes). Answers -1 when the length bytes are not at hand in the buffer.
int32_t packet_would_read(const PsReader* s) {
  const StreamReader* r = s->reader;
  if (r->bits != 32 || r->read_pointer + 2 > r->data() + r->count) return -1;
  int32_t length = (r->read_pointer[0] << 8) | r->read_pointer[1];
  return length != 0;
}

// Bytes of a packet before its contents: the start code and the length field.
constexpr int32_t kPacketOpening = 6;
constexpr uint32_t kFirstPacketCode = 0xBC;

// What a step of the search for the stream's next payload came to.
enum class PacketStep {
  kPayload,     // a packet of the stream with payload, delivered in place
  kPassed,      // a packet read in place and passed over (another stream's, no payload, or
                // a packet of length 0)
  kNotAtHand,   // the next packet does not lie whole in the reader's block: the reader stands
                // at its start code (or where the search for it goes on), for ps_next_pes
};

// The next packet read where it lies in the reader's block, as ps_next_pes would read it: the
// start codes below the packet codes are passed over (the search resuming after each code's
// four bytes), and a packet that lies whole in the block is taken from there without a copy.
PacketStep next_packet_in_place(PsReader* s) {
  StreamReader* r = s->reader;
  int32_t n = 0;
  const uint8_t* at = sr_bytes_at_hand(r, &n);
  const uint8_t* end = at + n;
  const uint8_t* from = at;
  const uint8_t* p = find_start_code(from, end);
  while (p && end - p >= 4 && p[3] < kFirstPacketCode) {
    from = p + 4;
    p = find_start_code(from, end);
  }
  if (!p) {
    // The last bytes may begin a code that ends in the next block.
    sr_pass_at_hand(r, static_cast<int32_t>(std::max(from, end - 2) - at));
    return PacketStep::kNotAtHand;
  }
  sr_pass_at_hand(r, static_cast<int32_t>(p - at));
  if (end - p < kPacketOpening) return PacketStep::kNotAtHand;
  const int32_t length = (p[4] << 8) | p[5];
  if (length == 0) {
    sr_pass_at_hand(r, kPacketOpening);
    return PacketStep::kPassed;
  }
  if (end - p - kPacketOpening < length) return PacketStep::kNotAtHand;
  // The packet as the assembler would hold it, its bytes left where they are (and never
  // written through the view).
  PesAssembler view{p[3], length, const_cast<uint8_t*>(p + kPacketOpening), length, length};
  sr_pass_at_hand(r, kPacketOpening + length);
  if (!is_stream_packet(s, &view)) return PacketStep::kPassed;
  const int32_t size = pes_payload_size(&view);
  if (size <= 0 || size > s->payload_capacity) return PacketStep::kPassed;
  s->read_pointer = view.buffer + (length - size);
  s->left = static_cast<uint32_t>(size);
  return PacketStep::kPayload;
}

// Makes the next payload of the stream the buffered one: read in place where its packet lies
// whole in the reader's block, else copied through the packet assembler. False at the end of
// the file.
bool next_payload(PsReader* s) {
  while (s->left == 0) {
    switch (next_packet_in_place(s)) {
      case PacketStep::kPayload: return true;
      case PacketStep::kPassed: break;
      case PacketStep::kNotAtHand:
        if (ps_next_pes(s->reader, &s->packet) <= 0) return false;
        if (is_stream_packet(s, &s->packet)) take_payload(s, &s->packet);
        break;
    }
  }
  return true;
}

}  // namespace

bool ps_probe_system_layer(StreamReader* reader) {
  while (sr_next_start_code(reader)) {
    uint32_t code = sr_get_bits(reader, 32);
    if (code > 0x1B8) {
      sr_seek(reader, 0, 0);
      return true;
    }
    if (sr_tell(reader) > kSystemLayerProbeLimit) return false;
  }
  return false;
}

int32_t ps_next_pes(StreamReader* reader, PesAssembler* a) {
  uint32_t code;
  uint32_t length;
  do {
    do {
      if (!sr_next_start_code(reader)) return 0;
      code = sr_get_bits(reader, 32);
    } while (code < 0x1BC);
    // A packet of length 0 is legal and holds nothing: the search goes on after its length.
    length = sr_get_bits(reader, 16);
  } while (length == 0);
  pes_restart(a);
  const uint8_t opening[6] = {0, 0, 1, static_cast<uint8_t>(code), static_cast<uint8_t>(length >> 8),
                              static_cast<uint8_t>(length)};
  pes_feed(a, opening, 6);
  if (a->state != 0 || a->length == 0) return 0;
  if (!a->buffer) return 0;  // no memory for the packet
  while (a->state < a->length) {
    int32_t got = sr_read_bytes(reader, a->buffer + a->state, a->length - a->state);
    if (got <= 0) break;  // the end of the file: the packet keeps what it has
    a->state += got;
  }
  return a->state;
}

PsReader* ps_source_open(const char* path, int32_t kind) { return ps_source_open_file(file_source_open(path), kind); }

PsReader* ps_source_open_file(FileSource* file, int32_t kind) {
  StreamReader* reader = sr_open_source(file);
  if (!reader) return kPsSourceFailed;
  const int64_t file_size = reader->source->segment_end(reader->source, 0);
  PsReader* s = ps_probe_system_layer(reader) ? take_source(file_size) : nullptr;
  if (!s) {
    sr_close(reader);
    return kPsSourceFailed;
  }
  s->reader = reader;
  s->kind = kind;
  s->read_pointer = s->payload;
  s->file_size = file_size;
  bool found = false;
  PesAssembler a;
  pes_init(&a);
  while (!found && ps_next_pes(reader, &a) > 0) {
    StreamKind k;
    if (pes_classify(&a, &k) && k.kind == kind) {
      s->sub_id = k.sub_id;
      s->start_code = 0x100 + a.stream_id;
      found = true;
      // A stream that opens in MPEG-1 packet syntax is turned away through the cancel request
      // that stops the open. A header out of syntax further on is damage: that packet alone
      // gives no payload.
      if (pes_has_header(a.stream_id) && !pes_header_is_mpeg2(&a)) CancelFlag = 1;
    }
  }
  pes_reset(&a);
  if (!found) {
    ps_source_close(s);
    return kPsSourceFailed;
  }
  sr_seek(reader, 0, 0);
  return s;
}

int32_t ps_source_close(PsReader* s) {
  if (!s || s == kPsSourceFailed) return 0;
  sr_close(s->reader);
  give_back_source(s);
  return 1;
}

int32_t ps_source_read(PsReader* s, uint8_t* dst, int32_t n) {
  if (n <= 0) return 0;
  if (s->left == 0 && !next_payload(s)) return 0;
  int32_t take = static_cast<int32_t>(std::min<uint32_t>(static_cast<uint32_t>(n), s->left));
  std::memcpy(dst, s->read_pointer, static_cast<size_t>(take));
  s->read_pointer += take;
  s->left -= static_cast<uint32_t>(take);
  return take;
}

const uint8_t* ps_source_view(PsReader* s, int32_t* n) {
  if (s->left == 0 && !next_payload(s)) {
    *n = 0;
    return nullptr;
  }
  *n = static_cast<int32_t>(s->left);
  return s->read_pointer;
}

void ps_source_pass(PsReader* s, int32_t n) {
  const uint32_t take = std::min<uint32_t>(static_cast<uint32_t>(std::max(n, 0)), s->left);
  s->read_pointer += take;
  s->left -= take;
}

int64_t ps_source_tell(const PsReader* s) { return sr_tell(s->reader) - s->left; }

int64_t ps_source_seek(PsReader* s, int64_t offset, int32_t whence) {
  int64_t target = offset;
  if (whence == 1) target = ps_source_tell(s) + offset;
  if (whence == 2) target = s->file_size + offset;
  target = std::clamp<int64_t>(target, 0, s->file_size);
  int64_t t = sr_seek(s->reader, target, 0);
  s->left = 0;
  s->read_pointer = s->payload;

  StreamReader* r = s->reader;
  PesAssembler* a = &s->packet;
  while (sr_prev_start_code(r)) {
    // The backward search begins at the bytes the reader holds after the target, where the
    // start code of a packet that follows the target's own directly may lie: only a packet
    // that begins at or before the target can hold it.
    const int64_t p = sr_tell(r);
    if (p > t || sr_show_bits(r, 32) != static_cast<uint32_t>(s->start_code)) {
      r->read_pointer -= 4;
      continue;
    }
    // A packet of length 0 holds nothing: it is passed over without reading it (the usual case,
    // told from its length bytes in memory). Otherwise the packet is read, and where nothing
    // can be read the reader goes back before it.
    int32_t would = packet_would_read(s);
    if (would == 0) {
      r->read_pointer -= 4;
      continue;
    }
    if (ps_next_pes(r, a) == 0) {
      sr_seek(r, std::max<int64_t>(p - 4, 0), 0);
      if (p < 4) break;  // nothing before it to search
      continue;
    }
    if (!is_stream_packet(s, a)) break;
    // A packet that ends exactly at the target keeps that position (the one tell gives after
    // its last byte); the next read then takes the following packet.
    int64_t e = sr_tell(r);
    if (e < t) break;
    const int32_t size = copy_payload(s, a);
    int64_t left = std::min<int64_t>(e - t, size);
    s->left = static_cast<uint32_t>(left);
    s->read_pointer = s->payload + (size - left);
    return ps_source_tell(s);
  }
  forward_search(s);
  return ps_source_tell(s);
}

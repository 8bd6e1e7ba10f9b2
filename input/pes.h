// PES packet assembly, header parsing and classification, and the memory bit reader.
#pragma once

#include <cstdint>

// Largest packet of unbounded length (PES_packet_length 0) that is collected; at this size the
// packet counts as complete.
constexpr int32_t kMaxUnboundedPes = 16 * 1024 * 1024;

struct PesAssembler {
  int32_t stream_id;  // 0xBC..0xFF
  int32_t length;     // PES_packet_length; 0 = unbounded
  uint8_t* buffer;    // bytes after the length field; owned
  int32_t capacity;   // bytes the buffer holds, at least the packet's length
  int32_t state;      // -6..-1 while looking for the start; >= 0 bytes collected
};

struct PesHeaderInfo {
  int32_t payload_offset;  // PES_header_data_length + 3
  int64_t pts;             // -1 when absent
  int64_t dts;             // -1 when absent
};

// Kinds of stream a packet belongs to.
enum StreamKindValue : int32_t {
  kStreamOther = 0,
  kStreamVideo = 1,
  kStreamAudio = 2,
  kStreamPrivateOther = 3,
  kStreamPrivateSub = 4,
};

struct StreamKind {
  int32_t kind;
  int32_t sub_id;
};

void pes_init(PesAssembler* a);
// Lets the packet and its buffer go; the assembler looks for the next packet's start.
void pes_reset(PesAssembler* a);
// The same, but keeps the buffer for the next packet, which takes it when it is large enough:
// for loops over packets, which then allocate once, not once per packet. Beyond a packet's
// length the kept buffer is unaddressable under AddressSanitizer, as a buffer of the packet's
// own size would be. pes_reset still lets it go at the end.
void pes_restart(PesAssembler* a);
int32_t pes_feed(PesAssembler* a, const uint8_t* bytes, int32_t n);
int32_t pes_feed_header(PesAssembler* a, const uint8_t* bytes, int32_t n);
int32_t pes_feed_fixed(PesAssembler* a, const uint8_t* bytes, int32_t n);
int32_t pes_feed_unbounded(PesAssembler* a, const uint8_t* bytes, int32_t n);
// Whether an unbounded packet has reached the size at which it is taken as complete.
bool pes_unbounded_full(const PesAssembler* a);

// Whether packets of this stream id carry the optional PES header (flags, time stamps).
bool pes_has_header(int32_t stream_id);
// Whether the collected header opens with the bits 10 of MPEG-2 syntax.
bool pes_header_is_mpeg2(const PesAssembler* a);
// Parses the optional header of the collected packet: 1 when it parses, 0 when it is absent,
// runs past the packet or is not in MPEG-2 syntax. It never touches the cancel request: whether
// a header out of syntax refuses the file is for the source that reads the packets to say.
int32_t parse_pes_header(const PesAssembler* a, PesHeaderInfo* info);
int32_t pes_payload_size(const PesAssembler* a);
int32_t pes_copy_payload(const PesAssembler* a, uint8_t* dst, int32_t* out_length);
bool pes_classify(const PesAssembler* a, StreamKind* out);
int32_t pes_timestamps(const PesAssembler* a, int64_t* pts, int64_t* dts);

// MSB-first bit reader over memory; zero bits past the end, never a read outside the block.
struct MemBitReader {
  int32_t bits;
  uint32_t cache;
  int32_t total;
  const uint8_t* cursor;
  const uint8_t* end;
};

void mem_bits_init(MemBitReader* r, const uint8_t* data, int32_t length);
uint32_t mem_bits_get(MemBitReader* r, int32_t n);
uint32_t mem_bits_show(const MemBitReader* r, int32_t n);
void mem_bits_skip(MemBitReader* r, int32_t n);
void mem_bits_refill(MemBitReader* r);

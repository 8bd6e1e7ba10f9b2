// Packs of a program stream held in memory: reading, padding copies, clock references and time
// stamps, pack lists, PES payload access, and the two surgeries on a pack's video packets.
#pragma once

#include <cstdint>

#include "cut/cutter_ops.h"
#include "input/stream_reader.h"

struct PackRecord {
  ChunkNode* header;   // 00 00 01 BA and everything up to the first PES packet start code
  ChunkNode* packets;  // one node per PES packet; a node holds the whole packet
  uint64_t duration;   // 27 MHz ticks to the SCR of the pack read after this one
  // Stream id of a packet that the end of the file cut short (it is left out), 0 for none.
  int32_t cut_short_id;
};

struct PackListNode {
  PackRecord* pack;  // owned by the list
  PackListNode* prev;
  PackListNode* next;
};

// Largest pack header unit kept (pack header, system header, stray units before the packets).
constexpr int32_t kMaxPackHeaderUnit = 1 << 20;
constexpr uint64_t kPtsWrap = uint64_t{1} << 33;

// Whether PES packets of this stream id carry the optional header with time stamps.
bool pes_id_has_timestamps(int32_t stream_id);
// Stop predicate of a pack header unit: a PES packet start code (0x1BC or higher).
bool is_pack_header_end(uint32_t next_bits);

int32_t read_pack(StreamReader* reader, PackRecord* pack);
// The whole PES packets from the reader on. A packet cut short by the end of the file is left
// out, and its stream id stored in *cut_short_id (when given).
ChunkNode* read_pack_packets(StreamReader* reader, int32_t* cut_short_id = nullptr);
void pack_free_contents(PackRecord* pack);
// Frees contents and record.
void pack_free(PackRecord* pack);
// The destination gets a copy of the source whose every packet is a padding packet of its size.
// False when memory ran out (the destination is then left empty).
bool pack_clone_as_padding(const PackRecord* source, PackRecord* destination);
// Turns every packet of a time-stamped stream other than keep_id into padding of its size.
void pack_pad_other_streams(PackRecord* pack, int32_t keep_id);
bool pack_has_system_header(const PackRecord* pack);
int32_t pack_video_stream_id(const PackRecord* pack);
bool pack_has_stream(const PackRecord* pack, int32_t stream_id);
uint64_t pack_duration(const PackRecord* pack);
void pack_set_duration(PackRecord* pack, uint64_t duration);
// Bytes of the whole pack: header unit and packets.
int64_t pack_size(const PackRecord* pack);

uint64_t pack_get_scr(const PackRecord* pack);
// The SCR (27 MHz) of a pack header's first 10 bytes, MPEG-2 or MPEG-1 form.
uint64_t pack_header_scr(const uint8_t* header);
// The PTS of a PES packet of a time-stamped stream (90 kHz), MPEG-2 or MPEG-1 header; false
// when it carries none.
bool packet_pts(const ChunkNode* packet, uint64_t* pts);
// Writes a 5-byte PTS or DTS field: `prefix` in the top nibble, the marker bits set.
void pes_stamp_write(uint8_t* at, uint32_t prefix, uint64_t stamp);
void pack_set_scr(PackRecord* pack, uint64_t scr);
void shift_pes_timestamps(ChunkNode* packet, int64_t delta);
// Moves the pack's clock reference and every time stamp of its packets by `ticks` (90 kHz),
// across the 33-bit wrap.
void pack_shift_time(PackRecord* pack, int64_t ticks);

// Whether the input's clock steps between two packs read one after the other (recordings
// joined, a channel switch): the second pack's SCR (27 MHz) is more than a second before the
// first's, or further after it than any multiplexer leaves between two packs. Both readers of a
// cut apply this one rule, so that they agree on where the stretches of the input begin.
bool pack_clock_steps(uint64_t previous_scr, uint64_t scr);
// The difference of two 33-bit time stamps (90 kHz), a - b, taken across their wrap.
int64_t stamp_difference(uint64_t a, uint64_t b);

PackListNode* pack_list_append(PackListNode* tail, PackRecord* pack);
void pack_list_free(PackListNode* head);
bool pack_list_contiguous(const PackListNode* tail, const PackRecord* pack);
uint64_t pack_list_duration(const PackListNode* head);
void pack_list_restamp(PackListNode* head, uint64_t start);
// The same for the clock references alone: the packets' time stamps are left as they are.
void pack_set_scr_only(PackRecord* pack, uint64_t scr);
void pack_list_restamp_clock(PackListNode* head, uint64_t start);
// Takes the time stamps (and the other optional header fields) out of every packet of the
// stream: the flags are cleared and the fields' bytes become stuffing, so no size changes.
void pack_strip_timestamps(PackRecord* pack, int32_t stream_id);
// The same for one packet of a time-stamped stream.
void packet_strip_timestamps(ChunkNode* packet);
// Gives a packet with an MPEG-2 PES header a PTS and a DTS (over those it has and its header's
// stuffing, the header made longer where they do not fit); false when it cannot take them.
bool packet_give_stamps(ChunkNode* packet, uint64_t pts, uint64_t dts);

// Offset of the first payload byte; never beyond the packet's end.
int32_t packet_payload_offset(const ChunkNode* packet);
int32_t packet_payload_length(const ChunkNode* packet);
ByteSpan* packet_payload_span(const ChunkNode* packet);
void packet_payload_store(ChunkNode* packet, ByteSpan* span);
ByteSpan* gather_video_span(const PackRecord* pack, int32_t stream_id);
// The first `max` bytes of what gather_video_span gives (all of it when shorter).
ByteSpan* gather_video_span_prefix(const PackRecord* pack, int32_t stream_id, int32_t max);
void scatter_video_span(PackRecord* pack, int32_t stream_id, ByteSpan* span);

// Storage for the video of one pack after another, grown to the largest and kept, so that
// walking a stream pack by pack does not allocate per pack. Beyond the span in use it is
// unaddressable under AddressSanitizer, as a buffer of the span's own size would be.
struct VideoSpanStorage {
  uint8_t* data;
  int32_t capacity;
};
void video_span_storage_release(VideoSpanStorage* storage);
// As gather_video_span_prefix, into `span`, whose bytes then lie in the storage (it owns them,
// not the span: span_free is not for it). False, with the span empty, when memory runs out.
bool gather_video_span_kept(const PackRecord* pack, int32_t stream_id, int32_t max, VideoSpanStorage* storage,
                            ByteSpan* span);
// As scatter_video_span, for a span of kept storage, which stays.
void scatter_video_span_kept(PackRecord* pack, int32_t stream_id, const ByteSpan* span);

void pad_video_before_sequence_header(PackRecord* pack, int32_t stream_id);
void truncate_video_after_sequence_end(PackRecord* pack, int32_t stream_id);

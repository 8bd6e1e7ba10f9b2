// The transport-stream source: one elementary stream of a transport stream of 188-, 192- or
// 204-byte packets as a byte source. A position is the file offset of the first transport
// packet of a PES packet of the stream plus the index of the byte in that packet's payload.
#pragma once

#include <cstdint>

#include "input/file_source.h"
#include "input/pes.h"

struct TsReader {
  FileSource* source;        // the file; owned
  uint8_t* packet_buffer;    // a window of whole packets; owned
  int32_t current_packet;    // index in the window of the current packet (its prefix, if any)
  int32_t bytes_in_buffer;   // bytes read into the window
  int32_t buffer_size;       // the window's capacity
  int32_t selected_pid;
  int32_t packet_size;       // 188, 192 or 204
  int32_t sync_offset;       // 4 for 192-byte packets, else 0
  int64_t file_size;
  int32_t kind;              // the StreamKind asked for
  int32_t sub_id;            // sub id the stream's PES packets must have, or kTsAnySubId
  uint8_t* leftover;         // next payload byte to deliver
  uint32_t leftover_count;   // payload bytes not yet delivered
  int64_t pes_start;         // file offset of the first transport packet of that PES packet
  uint8_t* payload_buffer;   // the payload of that PES packet; owned
  int32_t payload_capacity;  // bytes allocated for it
  int64_t window_start;      // file offset of the window's first byte
};

struct TsPacketHeader {
  int32_t payload_unit_start_indicator;
  int32_t pid;
  int32_t adaptation_field_control;
};

// The sub id of a stream chosen by the program tables: every PES packet of its PID whose kind
// is the stream's belongs to it (video on any stream id 0xE0..0xEF). A stream chosen by looking
// at its PES packets keeps the sub id of the packet that chose it.
constexpr int32_t kTsAnySubId = -1;

// The failure value of ts_source_open (never null).
inline TsReader* const kTsSourceFailed = reinterpret_cast<TsReader*>(static_cast<intptr_t>(-1));

constexpr int32_t kTsPacket = 188;
constexpr int32_t kTsPidTableSize = 0x2000;

TsReader* ts_source_open(const char* path, int32_t kind);
// The same over a file already open; the source owns the file, which is closed when the open
// fails.
TsReader* ts_source_open_file(FileSource* file, int32_t kind);
int32_t ts_source_close(TsReader* source);
// Up to n payload bytes of the stream, never more than what is left of one PES packet; 0 at
// the end of the stream.
int32_t ts_source_read(TsReader* source, uint8_t* dst, int32_t n);
// Positions the source on the stream byte of the position (whence 0 start, 1 the source's
// position, 2 end of the file) or the first one after it; returns ts_source_tell.
int64_t ts_source_seek(TsReader* source, int64_t position, int32_t whence);
int64_t ts_source_tell(const TsReader* source);

// The bytes at the start of a file that tell its packet size: a sync byte at the same place in
// every packet that begins within them.
constexpr int32_t kTsProbeBytes = 6144;
// The packet size (188, 192 or 204) and the sync byte's offset in a packet (4 for 192-byte
// packets, else 0) of a file whose first n bytes (n at most kTsProbeBytes, fewer only where
// the file is shorter) are given; false when they are no transport stream.
bool ts_packet_layout(const uint8_t* bytes, int32_t n, int32_t* packet_size, int32_t* sync_offset);
bool ts_probe_packet_size(TsReader* source);
bool ts_alloc_buffer(TsReader* source);
void ts_file_size(TsReader* source);
int32_t ts_fill_buffer(TsReader* source);
// The current packet's sync byte, or null when no whole packet is left in the file.
const uint8_t* ts_current_packet(const TsReader* source);
void ts_next_packet(TsReader* source);
void ts_prev_packet(TsReader* source);
int64_t ts_seek_raw(TsReader* source, int64_t offset, int32_t whence);
int64_t ts_tell_raw(const TsReader* source);
void ts_parse_packet_header(const uint8_t* packet, TsPacketHeader* header);
// The payload of the packet at its sync byte: its first byte and length; false when the packet
// carries none (no payload flag, or an adaptation field that fills or overruns the packet).
bool ts_packet_payload(const uint8_t* packet, const TsPacketHeader& header, const uint8_t** payload,
                       int32_t* length);
// Assembles the next PES packet of the selected PID and records its PES start; 1 or 0.
int32_t ts_next_pes(TsReader* source, PesAssembler* assembler);
bool ts_alloc_payload(TsReader* source, int32_t size);
// Chooses the stream: by the program tables (the first programme of the PAT whose PMT names a
// stream of the kind, its PMT found anywhere within the first 8 MiB), else by the PES packets.
bool ts_select_stream(TsReader* source);
// A PAT or PMT section in a packet payload of length bytes; every field is checked against
// that length. The PMT answer is the PID of the first video stream (kind 1), else 0.
void ts_parse_pat(const uint8_t* payload, int32_t length, uint8_t* pid_table);
int32_t ts_parse_pmt(const uint8_t* payload, int32_t length, const uint8_t* pid_table, int32_t kind);

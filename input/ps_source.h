// The program-stream source: one elementary stream of a program stream as a byte source.
// Its positions are the file offsets of the stream's payload bytes.
#pragma once

#include <cstdint>

#include "input/pes.h"
#include "input/stream_reader.h"

constexpr int32_t kPsPayloadSize = 0x10000;

struct PsReader {
  StreamReader* reader;  // the file; owned
  int32_t kind;          // the StreamKind asked for
  int32_t sub_id;        // the sub id of the first packet of that kind
  // Room for the payload of a packet copied out of the file: payload_capacity bytes
  // (kPsPayloadSize, or the file's size when that is less, which no packet of the file can
  // exceed) after the record. A packet that lies whole in the reader's block is delivered from
  // there instead, without a copy; one across the block's end, and one a seek lands in, is
  // copied here.
  uint8_t* payload;
  int32_t payload_capacity;
  const uint8_t* read_pointer;      // next payload byte to deliver (reader's block or payload)
  uint32_t left;                    // payload bytes not yet delivered
  int32_t start_code;               // 0x100 + the stream id of the chosen stream
  int64_t file_size;                // measured at opening
  // The packet last read, whose buffer the next packet takes over: reading the stream packet
  // by packet allocates once, not once per packet.
  PesAssembler packet;
};

// The failure value of ps_source_open (never null).
inline PsReader* const kPsSourceFailed = reinterpret_cast<PsReader*>(static_cast<intptr_t>(-1));

// Opens the stream of the kind (a StreamKindValue) in the program stream at path; the first
// packet of that kind chooses the stream. kPsSourceFailed when the file cannot be opened,
// has no systems layer within its first 8 MiB of start codes, or holds no such packet.
PsReader* ps_source_open(const char* path, int32_t kind);
// The same over a file already open; the source owns the file, which is closed when the open
// fails.
PsReader* ps_source_open_file(FileSource* file, int32_t kind);
int32_t ps_source_close(PsReader* source);
// Up to n payload bytes, never more than what is left of one packet; 0 at the end.
int32_t ps_source_read(PsReader* source, uint8_t* dst, int32_t n);
// The same bytes where they lie: the payload from the source's position to the end of its
// packet (the next packet's when none is left), *n their count, in the reader's block or in the
// source's copy of a packet across the block's end; null with *n 0 at the end. They stay as
// they are until the next call on the source. ps_source_pass consumes the first n of them
// (n is kept within what is left of the packet).
const uint8_t* ps_source_view(PsReader* source, int32_t* n);
void ps_source_pass(PsReader* source, int32_t n);
// Positions the source on the first payload byte of the stream at or after the target file
// offset (whence 0 start, 1 current position, 2 end; the target is kept within the file) and
// returns ps_source_tell.
int64_t ps_source_seek(PsReader* source, int64_t offset, int32_t whence);
int64_t ps_source_tell(const PsReader* source);

// Whether a systems-layer start code (above 0x1B8) begins after nothing but video start codes
// within about the first 8 MiB; on success the reader is rewound to offset 0.
bool ps_probe_system_layer(StreamReader* reader);
// Reads the next PES packet into the assembler, passing over packets of length 0 (which hold
// nothing); the bytes collected (its length, or less for a packet the end of the file cuts
// short, which keeps the bytes there are), or 0 at the end of the file.
int32_t ps_next_pes(StreamReader* reader, PesAssembler* assembler);

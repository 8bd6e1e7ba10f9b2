// Trims the first and last packet of each MPEG-audio stream of a finished program-stream cut
// to whole audio frames: the bytes outside the whole frames become padding, in place, so no
// other byte of the file moves.
#pragma once

#include <cstdint>

#include "cut/ps_pack.h"

// Packets of each MPEG-audio stream remembered at either edge: small packets may hold no frame
// header at all, and the edge then lies in a packet further in.
constexpr int32_t kAudioEdgePackets = 32;

struct AudioEdgeTable {
  uint64_t first[256];  // output offset of each stream's first packet; 0 = none
  uint64_t last[256];   // output offset of each stream's last packet so far
  int32_t streams_seen;
  // For the stream ids 0xC0-0xDF: the offsets of their first packets, and a ring of their last.
  uint64_t early[32][kAudioEdgePackets];
  int32_t early_count[32];
  uint64_t recent[32][kAudioEdgePackets];
  int64_t recent_count[32];  // packets recorded; the newest is at (count - 1) mod the ring size
};

void audio_edge_table_clear(AudioEdgeTable* table);
void audio_edge_record(int32_t stream_id, uint64_t offset, AudioEdgeTable* table);
void audio_edge_forget(int32_t stream_id, AudioEdgeTable* table);
bool audio_edge_seen(int32_t stream_id, const AudioEdgeTable* table);
bool audio_edge_table_empty(const AudioEdgeTable* table);
uint64_t audio_edge_first(int32_t stream_id, const AudioEdgeTable* table);
uint64_t audio_edge_last(int32_t stream_id, const AudioEdgeTable* table);
// Records the offsets of the pack's MPEG-audio packets, the pack standing at `offset`.
void record_pack_audio_offsets(const PackRecord* pack, uint64_t offset, AudioEdgeTable* table);

// Trims every recorded stream of the output file. True when the file could be opened and every
// rewrite and the close succeeded.
bool trim_audio_edges(const char* output_path, AudioEdgeTable* table);
// Each rewrites one packet in place; false only when a seek or write failed (a packet that is
// not the stream's, is cut short or needs no trim is left alone and answers true).
bool trim_first_audio_packet(int32_t descriptor, int32_t stream_id, uint64_t offset);
bool trim_last_audio_packet(int32_t descriptor, int32_t stream_id, uint64_t offset);
// How a packet looked to a trim.
enum AudioTrimResult : int32_t {
  kTrimDone = 0,     // trimmed, or already on whole frames
  kTrimNoFrame = 1,  // no frame sync in the payload: the packet lies inside one frame
  kTrimNotThere = 2,  // no whole packet of the stream at the offset
  kTrimFailed = 3,   // a seek or write failed
};
// The head trim moves the packet behind the padding it leaves: *moved_to (when given) receives
// the packet's new offset (the old one when it did not move).
AudioTrimResult trim_first_audio_packet_at(int32_t descriptor, int32_t stream_id, uint64_t offset,
                                           uint64_t* moved_to = nullptr);
AudioTrimResult trim_last_audio_packet_at(int32_t descriptor, int32_t stream_id, uint64_t offset);
// Turns a whole packet of the stream into padding.
AudioTrimResult pad_audio_packet(int32_t descriptor, int32_t stream_id, uint64_t offset);

// First byte b with b = 0xFF and the next byte 0xE0 or more; null when there is none.
const uint8_t* find_mpa_sync(const uint8_t* bytes, int32_t length);
// Length in bytes of the frame whose header starts at bytes; 0 for no valid header.
int32_t mpa_frame_length(const uint8_t* bytes, int32_t length);
// Samples per channel of the frame and its sampling frequency in Hz; 0 for no valid header.
int32_t mpa_frame_samples(const uint8_t* bytes, int32_t length);
int32_t mpa_sample_rate(const uint8_t* bytes, int32_t length);

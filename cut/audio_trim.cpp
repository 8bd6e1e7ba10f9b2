#include "cut/audio_trim.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "input/file_source.h"

namespace {

// A packet's start code, stream id and length field.
constexpr int32_t kPacketHeaderBytes = 6;
// The fewest bytes a packet of the stream is judged on: its header and the flags and header
// length of an MPEG-2 packet header.
constexpr int32_t kLeastPacketBytes = 9;

// Bit rates in kbit/s by bitrate_index (index 0, free format, and 15 give 0).
constexpr int16_t kRateMpeg1[3][16] = {
    {0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448, 0},  // Layer I
    {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384, 0},     // Layer II
    {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 0},      // Layer III
};
constexpr int16_t kRateMpeg2[2][16] = {
    {0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256, 0},  // Layer I
    {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, 0},       // Layers II, III
};
constexpr int32_t kSampling[3][3] = {
    {44100, 48000, 32000}, {22050, 24000, 16000}, {11025, 12000, 8000}};

inline bool is_sync(const uint8_t* p) { return p[0] == 0xFF && p[1] >= 0xE0; }

// One audio packet read for a trim. The bytes are kept from packet to packet by the trims of
// one file, so that each packet costs a read of its own length and no fresh buffer.
struct AudioPacket {
  std::vector<uint8_t> bytes;
  int32_t size;     // 6 + PES_packet_length
  int32_t payload;  // offset of the first payload byte
};

// Reads up to `count` bytes at the descriptor's position into `to`; the number read (short at
// the end of the file or on an error).
int32_t read_up_to(int32_t fd, uint8_t* to, int32_t count) {
  int32_t got = 0;
  while (got < count) {
    ssize_t r = read(fd, to + got, static_cast<size_t>(count - got));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    got += static_cast<int32_t>(r);
  }
  return got;
}

// Reads the packet at offset; false when it is not a whole packet of the stream. The header
// comes first, then the rest of the packet as its length field gives it (and never fewer than
// the bytes a packet is judged on).
bool read_audio_packet(int32_t fd, int32_t id, uint64_t offset, AudioPacket* out) {
  if (FileSeek64(fd, static_cast<int64_t>(offset), 0) < 0) return false;
  if (out->bytes.size() < static_cast<size_t>(kLeastPacketBytes)) out->bytes.resize(kLeastPacketBytes);
  int32_t got = read_up_to(fd, out->bytes.data(), kPacketHeaderBytes);
  if (got < kPacketHeaderBytes) return false;
  const uint8_t* b = out->bytes.data();
  if (b[0] != 0 || b[1] != 0 || b[2] != 1 || b[3] != id) return false;
  const int32_t size = kPacketHeaderBytes + (b[4] << 8 | b[5]);
  const int32_t wanted = size > kLeastPacketBytes ? size : kLeastPacketBytes;
  if (out->bytes.size() < static_cast<size_t>(wanted)) out->bytes.resize(static_cast<size_t>(wanted));
  got += read_up_to(fd, out->bytes.data() + got, wanted - got);
  if (got < kLeastPacketBytes) return false;
  out->size = size;
  if (out->size > got) return false;  // cut short: judging it would use stale bytes
  ChunkNode node{out->bytes.data(), out->size, nullptr, nullptr, out->size};
  out->payload = packet_payload_offset(&node);
  return true;
}

bool write_back(int32_t fd, uint64_t offset, const AudioPacket& packet) {
  if (FileSeek64(fd, static_cast<int64_t>(offset), 0) < 0) return false;
  int32_t done = 0;
  while (done < packet.size) {
    ssize_t w = write(fd, packet.bytes.data() + done, static_cast<size_t>(packet.size - done));
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    done += static_cast<int32_t>(w);
  }
  return true;
}

void put_padding(uint8_t* at, int32_t size) {
  at[0] = 0;
  at[1] = 0;
  at[2] = 1;
  at[3] = 0xBE;
  at[4] = static_cast<uint8_t>((size - 6) >> 8);
  at[5] = static_cast<uint8_t>(size - 6);
  std::memset(at + 6, 0xFF, static_cast<size_t>(size - 6));
}

}  // namespace

void audio_edge_table_clear(AudioEdgeTable* t) {
  if (t) std::memset(t, 0, sizeof(*t));
}

void audio_edge_record(int32_t id, uint64_t offset, AudioEdgeTable* t) {
  if (!t || id < 0 || id > 255) return;
  if (t->first[id] == 0) {
    t->streams_seen += 1;
    t->first[id] = offset;
  }
  t->last[id] = offset;
  if (id < 0xC0 || id > 0xDF) return;
  int32_t k = id - 0xC0;
  if (t->early_count[k] < kAudioEdgePackets) t->early[k][t->early_count[k]++] = offset;
  t->recent[k][t->recent_count[k] % kAudioEdgePackets] = offset;
  t->recent_count[k] += 1;
}

void audio_edge_forget(int32_t id, AudioEdgeTable* t) {
  if (!t || id < 0 || id > 255) return;
  if (t->first[id] != 0) t->streams_seen -= 1;
  t->first[id] = 0;
  t->last[id] = 0;
  if (id >= 0xC0 && id <= 0xDF) {
    t->early_count[id - 0xC0] = 0;
    t->recent_count[id - 0xC0] = 0;
  }
}

bool audio_edge_seen(int32_t id, const AudioEdgeTable* t) {
  return t && id >= 0 && id <= 255 && t->first[id] != 0;
}

bool audio_edge_table_empty(const AudioEdgeTable* t) { return !t || t->streams_seen <= 0; }

uint64_t audio_edge_first(int32_t id, const AudioEdgeTable* t) {
  return t && id >= 0 && id <= 255 ? t->first[id] : 0;
}

uint64_t audio_edge_last(int32_t id, const AudioEdgeTable* t) {
  return t && id >= 0 && id <= 255 ? t->last[id] : 0;
}

void record_pack_audio_offsets(const PackRecord* pack, uint64_t offset, AudioEdgeTable* t) {
  if (!pack || !t) return;
  offset += static_cast<uint64_t>(chain_length(pack->header));
  for (const ChunkNode* p = pack->packets; p; p = p->next) {
    if (p->used > 3 && p->data[3] >= 0xC0 && p->data[3] <= 0xDF)
      audio_edge_record(p->data[3], offset, t);
    offset += static_cast<uint64_t>(p->used);
  }
}

const uint8_t* find_mpa_sync(const uint8_t* bytes, int32_t length) {
  if (!bytes) return nullptr;
  const uint8_t* p = bytes;
  const uint8_t* last = bytes + length - 1;  // a sync needs the byte after it
  while (p < last) {
    p = static_cast<const uint8_t*>(std::memchr(p, 0xFF, static_cast<size_t>(last - p)));
    if (!p) return nullptr;
    if (p[1] >= 0xE0) return p;
    ++p;
  }
  return nullptr;
}

int32_t mpa_frame_length(const uint8_t* h, int32_t length) {
  if (!h || length < 4 || !is_sync(h)) return 0;
  int32_t version = (h[1] >> 3) & 3;  // 3 MPEG-1, 2 MPEG-2, 0 the halved rates, 1 reserved
  int32_t layer = (h[1] >> 1) & 3;    // 3 Layer I, 2 Layer II, 1 Layer III, 0 reserved
  int32_t rate_index = h[2] >> 4;
  int32_t sf_index = (h[2] >> 2) & 3;
  int32_t padding = (h[2] >> 1) & 1;
  if (version == 1 || layer == 0 || sf_index == 3) return 0;
  int32_t kbits;
  if (version == 3)
    kbits = kRateMpeg1[3 - layer][rate_index];
  else
    kbits = kRateMpeg2[layer == 3 ? 0 : 1][rate_index];
  if (kbits == 0) return 0;  // free format or a forbidden index: no length can be known
  int64_t r = int64_t{kbits} * 1000;
  int64_t f = kSampling[version == 3 ? 0 : version == 2 ? 1 : 2][sf_index];
  if (layer == 3) return static_cast<int32_t>((12 * r / f + padding) * 4);
  if (layer == 2 || version == 3) return static_cast<int32_t>(144 * r / f + padding);
  return static_cast<int32_t>(72 * r / f + padding);
}

int32_t mpa_sample_rate(const uint8_t* h, int32_t length) {
  if (mpa_frame_length(h, length) == 0) return 0;
  const int32_t version = (h[1] >> 3) & 3;
  return kSampling[version == 3 ? 0 : version == 2 ? 1 : 2][(h[2] >> 2) & 3];
}

int32_t mpa_frame_samples(const uint8_t* h, int32_t length) {
  if (mpa_frame_length(h, length) == 0) return 0;
  const int32_t version = (h[1] >> 3) & 3;
  const int32_t layer = (h[1] >> 1) & 3;
  if (layer == 3) return 384;                    // Layer I
  if (layer == 1 && version != 3) return 576;    // Layer III at the lower rates
  return 1152;
}

namespace {

// The trims of one packet, read into `pk`.
AudioTrimResult trim_first_packet(int32_t fd, int32_t id, uint64_t offset, uint64_t* moved_to, AudioPacket& pk) {
  if (moved_to) *moved_to = offset;
  if (!read_audio_packet(fd, id, offset, &pk)) return kTrimNotThere;
  uint8_t* b = pk.bytes.data();
  const int32_t size = pk.size;
  const int32_t h = pk.payload;
  int32_t p = h;
  bool found = false;
  bool any_sync = false;
  while (p < size) {
    const uint8_t* q = find_mpa_sync(b + p, size - p);
    if (!q) break;
    any_sync = true;
    p = static_cast<int32_t>(q - b);
    int32_t len = mpa_frame_length(b + p, size - p);
    if (len > 0 && (p + len + 1 >= size || is_sync(b + p + len))) {
      found = true;
      break;
    }
    p += 1;
  }
  // Without any sync the packet lies inside one frame; with syncs but no frame that can be
  // measured (a free-format stream, say) it is left alone.
  if (!found) return any_sync ? kTrimDone : kTrimNoFrame;
  int32_t s = p - h;
  if (s == 0) return kTrimDone;
  std::memmove(b + s, b, static_cast<size_t>(h));
  b[s + 4] = static_cast<uint8_t>((size - s - 6) >> 8);
  b[s + 5] = static_cast<uint8_t>(size - s - 6);
  if (s - 6 >= 1)
    put_padding(b, s);
  else
    std::memset(b, 0, static_cast<size_t>(s));
  if (!write_back(fd, offset, pk)) return kTrimFailed;
  if (moved_to) *moved_to = offset + static_cast<uint64_t>(s);
  return kTrimDone;
}

AudioTrimResult trim_last_packet(int32_t fd, int32_t id, uint64_t offset, AudioPacket& pk) {
  if (!read_audio_packet(fd, id, offset, &pk)) return kTrimNotThere;
  uint8_t* b = pk.bytes.data();
  const int32_t size = pk.size;
  int32_t last = 0;
  bool any_length = false;
  int32_t p = pk.payload;
  while (p < size) {
    const uint8_t* q = find_mpa_sync(b + p, size - p);
    if (!q) break;
    p = static_cast<int32_t>(q - b);
    last = p;
    int32_t len = mpa_frame_length(b + p, size - p);
    any_length = any_length || len > 0;
    if (len == 0)
      p += 1;
    else if (p + len + 1 >= size || is_sync(b + p + len))
      p += len;
    else
      p += 1;
  }
  if (last == 0) return kTrimNoFrame;
  // Where no frame's length can be known (free format) nothing can be judged: left alone.
  if (p == size || !any_length) return kTrimDone;
  int32_t tail = size - last - 6;
  if (tail >= 1) {
    b[4] = static_cast<uint8_t>((last - 6) >> 8);
    b[5] = static_cast<uint8_t>(last - 6);
    put_padding(b + last, size - last);
  } else {
    // Too few bytes for a padding packet. Left in the payload they would reach the decoder as
    // a damaged frame; the packet moves back over them instead and they stand, as zero
    // stuffing, in front of its start code.
    int32_t t = size - last;
    std::memmove(b + t, b, static_cast<size_t>(last));
    std::memset(b, 0, static_cast<size_t>(t));
    b[t + 4] = static_cast<uint8_t>((last - 6) >> 8);
    b[t + 5] = static_cast<uint8_t>(last - 6);
  }
  return write_back(fd, offset, pk) ? kTrimDone : kTrimFailed;
}

AudioTrimResult pad_packet(int32_t fd, int32_t id, uint64_t offset, AudioPacket& pk) {
  if (!read_audio_packet(fd, id, offset, &pk)) return kTrimNotThere;
  put_padding(pk.bytes.data(), pk.size);
  return write_back(fd, offset, pk) ? kTrimDone : kTrimFailed;
}

}  // namespace

AudioTrimResult trim_first_audio_packet_at(int32_t fd, int32_t id, uint64_t offset, uint64_t* moved_to) {
  AudioPacket pk;
  return trim_first_packet(fd, id, offset, moved_to, pk);
}

AudioTrimResult trim_last_audio_packet_at(int32_t fd, int32_t id, uint64_t offset) {
  AudioPacket pk;
  return trim_last_packet(fd, id, offset, pk);
}

AudioTrimResult pad_audio_packet(int32_t fd, int32_t id, uint64_t offset) {
  AudioPacket pk;
  return pad_packet(fd, id, offset, pk);
}

bool trim_first_audio_packet(int32_t fd, int32_t id, uint64_t offset) {
  return trim_first_audio_packet_at(fd, id, offset) != kTrimFailed;
}

bool trim_last_audio_packet(int32_t fd, int32_t id, uint64_t offset) {
  return trim_last_audio_packet_at(fd, id, offset) != kTrimFailed;
}

bool trim_audio_edges(const char* output_path, AudioEdgeTable* t) {
  if (!output_path || !t) return false;
  int fd = open(output_path, O_RDWR | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = true;
  AudioPacket pk;  // one buffer for every packet of the file
  for (int32_t id = 0xC0; id <= 0xDF; ++id) {
    if (!audio_edge_seen(id, t)) continue;
    const int32_t k = id - 0xC0;
    // The head: packets that lie wholly inside the frame the cut began in become padding, up
    // to the packet in which the first whole frame begins.
    for (int32_t i = 0; i < t->early_count[k]; ++i) {
      uint64_t moved_to = t->early[k][i];
      AudioTrimResult r = trim_first_packet(fd, id, t->early[k][i], &moved_to, pk);
      if (r == kTrimFailed) ok = false;
      // A packet that is also one of the last (a short cut) is trimmed at its tail where it
      // now stands.
      for (int32_t j = 0; j < kAudioEdgePackets; ++j)
        if (t->recent[k][j] == t->early[k][i]) t->recent[k][j] = moved_to;
      if (r != kTrimNoFrame) break;
      if (pad_packet(fd, id, t->early[k][i], pk) == kTrimFailed) ok = false;
    }
    // The tail likewise, from the last packet back.
    int64_t kept = t->recent_count[k] < kAudioEdgePackets ? t->recent_count[k] : kAudioEdgePackets;
    for (int64_t i = 0; i < kept; ++i) {
      uint64_t at = t->recent[k][(t->recent_count[k] - 1 - i) % kAudioEdgePackets];
      AudioTrimResult r = trim_last_packet(fd, id, at, pk);
      if (r == kTrimFailed) ok = false;
      if (r != kTrimNoFrame) break;
      if (pad_packet(fd, id, at, pk) == kTrimFailed) ok = false;
    }
    audio_edge_forget(id, t);
  }
  return close(fd) == 0 && ok;
}

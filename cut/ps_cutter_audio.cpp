#include "cut/ps_cutter_audio.h"

#include <cstdlib>
#include <cstring>
#include <deque>
#include <new>
#include <vector>

#include "cut/audio_trim.h"

namespace {

constexpr int32_t kFirstAudioId = 0xC0;
constexpr int32_t kLastAudioId = 0xDF;
constexpr int32_t kAudioStreams = kLastAudioId - kFirstAudioId + 1;
constexpr int64_t kTicksPerSecond = 90000;
// The audio reader keeps this far ahead of the video's time (by the SCR of the packs it reads):
// in a stream a decoder can play, audio arrives before its time, so everything that begins
// before the video's time has then been read.
constexpr int64_t kReadAhead = kTicksPerSecond;
// Bounds of what a damaged stream can make the audio hold: frames waiting for their video.
constexpr int64_t kMaxQueuedBytes = int64_t{32} << 20;
// Payload of one new audio packet: whole frames up to this many bytes (a larger frame goes
// alone).
constexpr int32_t kMaxPacketPayload = 2016;
constexpr int32_t kMpeg2PesHeader = 14;  // start code, length, flags, header length, PTS
constexpr int32_t kMpeg1PesHeader = 11;  // start code, length, PTS
constexpr uint32_t kPtsOnlyPrefix = 2;
constexpr int32_t kMpeg2PackHeader = 14;
constexpr int32_t kMpeg1PackHeader = 12;
constexpr uint32_t kPackStartCode = 0x1BA;
constexpr uint32_t kFirstLengthCode = 0x1BB;  // system header and every PES packet
constexpr int32_t kMaxPes = 6 + 0xFFFF;

struct AudioFrame {
  int64_t time;      // 90 kHz ticks after the video's start
  int64_t duration;  // 90 kHz ticks, rounded down
  std::vector<uint8_t> bytes;
};

// Whether frame b plays right after frame a, so that one packet's PTS times both: the time of a
// frame is rounded down from its samples, so the two may differ by a tick.
bool plays_on(const AudioFrame& a, const AudioFrame& b) {
  const int64_t gap = b.time - (a.time + a.duration);
  return gap >= -1 && gap <= 1;
}

// Where a packet's payload begins in its stream's bytes, and its PTS.
struct PacketStamp {
  int64_t position;
  bool has_time;
  int64_t time;
};

struct AudioTrack {
  std::vector<uint8_t> bytes;  // payload not yet split into frames
  int64_t consumed = 0;        // stream position of bytes[0]
  std::deque<PacketStamp> stamps;
  PacketStamp current{-1, false, 0};  // the packet in which the next frame begins
  bool anchored = false;
  int64_t anchor = 0;        // time of the frame the last PTS belonged to
  int64_t since_anchor = 0;  // samples since then
  int32_t anchor_rate = 0;
  std::deque<AudioFrame> ready;
};

inline bool is_sync(const uint8_t* p) { return p[0] == 0xFF && p[1] >= 0xE0; }

}  // namespace

struct CutAudio {
  StreamReader* reader = nullptr;
  uint64_t video_start = 0;
  uint8_t pack_header[kMpeg2PackHeader] = {};
  int32_t pack_header_size = 0;
  bool mpeg1 = false;
  bool at_end = true;
  bool failed = false;
  int64_t reader_time = 0;  // SCR of the last pack header read, as a time after the start
  int64_t queued = 0;       // bytes of the ready frames
  AudioTrack tracks[kAudioStreams];
  std::vector<uint8_t> packet;
};

namespace {

// A 33-bit time stamp as ticks after the video's start (-2^32 .. 2^32).
int64_t relative_time(const CutAudio* a, uint64_t stamp) {
  int64_t d = static_cast<int64_t>((stamp - a->video_start) & (kPtsWrap - 1));
  return d >= static_cast<int64_t>(kPtsWrap / 2) ? d - static_cast<int64_t>(kPtsWrap) : d;
}

// The packet stamp of the packet in which stream position `at` lies.
void advance_stamps(AudioTrack* t, int64_t at) {
  while (!t->stamps.empty() && t->stamps.front().position <= at) {
    t->current = t->stamps.front();
    t->stamps.pop_front();
  }
}

// A whole frame begins at stream position `at`: it is timed and kept when it plays after the
// video's start.
void take_frame(CutAudio* a, AudioTrack* t, int64_t at, const uint8_t* frame, int32_t length) {
  advance_stamps(t, at);
  const int32_t rate = mpa_sample_rate(frame, length);
  const int32_t samples = mpa_frame_samples(frame, length);
  if (t->current.has_time) {
    t->anchored = true;
    t->anchor = t->current.time;
    t->since_anchor = 0;
    t->anchor_rate = rate;
    t->current.has_time = false;  // a PTS times the first frame that begins in its packet
  } else if (t->anchored && rate != t->anchor_rate) {
    t->anchor += t->since_anchor * kTicksPerSecond / t->anchor_rate;
    t->since_anchor = 0;
    t->anchor_rate = rate;
  }
  if (!t->anchored || rate <= 0) return;  // no time known yet: it cannot be placed
  const int64_t time = t->anchor + t->since_anchor * kTicksPerSecond / rate;
  t->since_anchor += samples;
  const int64_t duration = int64_t{samples} * kTicksPerSecond / rate;
  if (time + duration <= 0) return;  // over before the video begins
  AudioFrame f;
  f.time = time;
  f.duration = duration;
  try {
    f.bytes.assign(frame, frame + length);
    t->ready.push_back(std::move(f));
  } catch (const std::bad_alloc&) {
    a->failed = true;
    return;
  }
  a->queued += length;
}

// Splits the track's bytes into frames. A frame is taken when the next frame's sync follows it
// (or the input has ended behind it); bytes that begin no such frame are passed over.
void split_frames(CutAudio* a, AudioTrack* t) {
  const uint8_t* b = t->bytes.data();
  const int32_t n = static_cast<int32_t>(t->bytes.size());
  int32_t p = 0;
  while (n - p >= 4) {
    if (!is_sync(b + p)) {
      const uint8_t* q = find_mpa_sync(b + p + 1, n - p - 1);
      if (!q) {
        p = n - 1;  // the last byte may begin a sync
        break;
      }
      p = static_cast<int32_t>(q - b);
      continue;
    }
    const int32_t length = mpa_frame_length(b + p, n - p);
    if (length == 0) {
      ++p;
      continue;
    }
    if (p + length + 2 > n) {
      if (!(a->at_end && p + length <= n)) break;  // its end, or the next sync, is still to come
    } else if (!is_sync(b + p + length)) {
      ++p;  // a false sync inside the data
      continue;
    }
    take_frame(a, t, t->consumed + p, b + p, length);
    p += length;
  }
  if (p > 0) {
    t->bytes.erase(t->bytes.begin(), t->bytes.begin() + p);
    t->consumed += p;
  }
  advance_stamps(t, t->consumed);
}

void take_audio_packet(CutAudio* a, const uint8_t* data, int32_t size) {
  AudioTrack* t = &a->tracks[data[3] - kFirstAudioId];
  ChunkNode node{const_cast<uint8_t*>(data), size, nullptr, nullptr, size};
  const int32_t offset = packet_payload_offset(&node);
  uint64_t pts = 0;
  const bool has_time = packet_pts(&node, &pts);
  try {
    t->stamps.push_back(PacketStamp{t->consumed + static_cast<int64_t>(t->bytes.size()), has_time,
                                    has_time ? relative_time(a, pts) : 0});
    t->bytes.insert(t->bytes.end(), data + offset, data + size);
  } catch (const std::bad_alloc&) {
    a->failed = true;
    return;
  }
  split_frames(a, t);
}

// Reads the next unit of the input: a pack header (its SCR is noted), a packet (an audio packet
// is taken apart, any other passed over), or a stray start code. False at the end of the input.
bool read_unit(CutAudio* a) {
  StreamReader* r = a->reader;
  if (sr_next_start_code(r) == 0) return false;
  const uint32_t code = sr_show_bits(r, 32);
  if (code == kPackStartCode) {
    uint8_t h[kMpeg2PackHeader] = {};
    if (sr_read_bytes(r, h, kMpeg1PackHeader) != kMpeg1PackHeader) return false;
    if ((h[4] & 0xC0) == 0x40 && sr_read_bytes(r, h + kMpeg1PackHeader, 2) != 2) return false;
    a->reader_time = relative_time(a, pack_header_scr(h) / 300);
    return true;
  }
  if (code < kFirstLengthCode) {
    sr_skip_bits(r, 32);
    return true;
  }
  uint8_t* d = a->packet.data();
  if (sr_read_bytes(r, d, 6) != 6) return false;
  const int32_t size = 6 + (d[4] << 8 | d[5]);
  if (!cut_audio_stream(d[3])) {
    // Passed over in pieces, through the packet buffer.
    int32_t left = size - 6;
    while (left > 0) {
      const int32_t got = sr_read_bytes(r, d + 6, left);
      if (got <= 0) return false;
      left -= got;
    }
    return true;
  }
  const int32_t got = sr_read_bytes(r, d + 6, size - 6);
  if (got != size - 6) return false;  // cut short by the end of the input: left out
  take_audio_packet(a, d, size);
  return true;
}

// Reads on until the audio that begins before `until` has been read.
void read_ahead(CutAudio* a, int64_t until) {
  while (!a->at_end && a->queued < kMaxQueuedBytes && a->reader_time < until + kReadAhead) {
    if (!read_unit(a)) {
      a->at_end = true;
      // What waited for the next frame's sync can now be taken.
      for (AudioTrack& t : a->tracks) split_frames(a, &t);
    }
  }
}

// One packet of the track's due frames, linked after `tail`; null when none is due.
ChunkNode* make_packet(CutAudio* a, int32_t index, int64_t until, ChunkNode* tail) {
  AudioTrack& t = a->tracks[index];
  int32_t payload = 0;
  size_t count = 0;
  while (count < t.ready.size() && t.ready[count].time < until) {
    const int32_t size = static_cast<int32_t>(t.ready[count].bytes.size());
    if (count > 0 && payload + size > kMaxPacketPayload) break;
    // A frame that does not follow the one before without a gap (a join of an edit) begins a
    // packet of its own, so that its own time stamp goes with it.
    if (count > 0 && !plays_on(t.ready[count - 1], t.ready[count])) break;
    payload += size;
    ++count;
  }
  if (count == 0) return nullptr;
  const int32_t header = a->mpeg1 ? kMpeg1PesHeader : kMpeg2PesHeader;
  ChunkNode* node = chunk_new(tail, header + payload);
  if (!node) {
    a->failed = true;
    return nullptr;
  }
  uint8_t* d = node->data;
  const int32_t length = header - 6 + payload;
  d[0] = 0;
  d[1] = 0;
  d[2] = 1;
  d[3] = static_cast<uint8_t>(kFirstAudioId + index);
  d[4] = static_cast<uint8_t>(length >> 8);
  d[5] = static_cast<uint8_t>(length);
  uint8_t* stamp = d + 6;
  if (!a->mpeg1) {
    d[6] = 0x81;  // MPEG-2 PES header, data aligned
    d[7] = 0x80;  // PTS only
    d[8] = 5;
    stamp = d + 9;
  }
  pes_stamp_write(stamp, kPtsOnlyPrefix,
                  a->video_start + static_cast<uint64_t>(t.ready.front().time));
  uint8_t* at = d + header;
  for (size_t i = 0; i < count; ++i) {
    const std::vector<uint8_t>& bytes = t.ready.front().bytes;
    std::memcpy(at, bytes.data(), bytes.size());
    at += bytes.size();
    a->queued -= static_cast<int64_t>(bytes.size());
    t.ready.pop_front();
  }
  node->used = header + payload;
  return node;
}

}  // namespace

bool cut_audio_stream(int32_t id) { return id >= kFirstAudioId && id <= kLastAudioId; }

CutAudio* cut_audio_open(const char* input_path) {
  CutAudio* a = new (std::nothrow) CutAudio;
  if (!a) return nullptr;
  try {
    a->packet.resize(kMaxPes);
  } catch (const std::bad_alloc&) {
    delete a;
    return nullptr;
  }
  a->reader = sr_open(input_path);
  if (!a->reader) {
    delete a;
    return nullptr;
  }
  return a;
}

void cut_audio_close(CutAudio* a) {
  if (!a) return;
  sr_close(a->reader);
  delete a;
}

void cut_audio_begin(CutAudio* a, int64_t from, uint64_t video_start,
                     const PackRecord* pack_template) {
  if (!a) return;
  a->video_start = video_start & (kPtsWrap - 1);
  uint8_t h[kMpeg2PackHeader];
  for (int32_t i = 0; i < kMpeg2PackHeader; ++i)
    h[i] = chain_get_byte(pack_template ? pack_template->header : nullptr, i);
  a->mpeg1 = (h[4] & 0xC0) != 0x40;
  a->pack_header_size = a->mpeg1 ? kMpeg1PackHeader : kMpeg2PackHeader;
  std::memcpy(a->pack_header, h, static_cast<size_t>(a->pack_header_size));
  a->pack_header[0] = 0;
  a->pack_header[1] = 0;
  a->pack_header[2] = 1;
  a->pack_header[3] = 0xBA;
  if (!a->mpeg1) a->pack_header[13] = 0xF8;  // reserved bits, no stuffing
  sr_seek(a->reader, from < 0 ? 0 : from, 0);
  a->at_end = false;
  a->reader_time = INT64_MIN / 2;
}

PackRecord* cut_audio_next_pack(CutAudio* a, int64_t until, uint64_t scr) {
  if (!a) return nullptr;
  read_ahead(a, until);
  ChunkNode* head = nullptr;
  ChunkNode* tail = nullptr;
  for (int32_t i = 0; i < kAudioStreams; ++i) {
    ChunkNode* node = make_packet(a, i, until, tail);
    if (!node) continue;
    if (!head) head = node;
    tail = node;
  }
  if (!head) return nullptr;
  PackRecord* pack = static_cast<PackRecord*>(std::calloc(1, sizeof(PackRecord)));
  ChunkNode* header = pack ? chunk_new(nullptr, a->pack_header_size) : nullptr;
  if (!header) {
    std::free(pack);
    chain_free(head);
    a->failed = true;
    return nullptr;
  }
  std::memcpy(header->data, a->pack_header, static_cast<size_t>(a->pack_header_size));
  header->used = a->pack_header_size;
  pack->header = header;
  pack->packets = head;
  pack_set_scr_only(pack, scr);
  return pack;
}

bool cut_audio_failed(const CutAudio* a) { return a && a->failed; }

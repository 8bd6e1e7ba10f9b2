#include "cut/ps_cutter_audio.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <new>
#include <utility>
#include <vector>

#include "cut/audio_trim.h"
#include "cut/track_units.h"
#include "input/file_source.h"
#include "platform/kept_blocks.h"

namespace {

constexpr int64_t kTicksPerSecond = 90000;
// The audio reader keeps this far ahead of the video's time (by the SCR of the packs it reads):
// in a stream a decoder can play, audio arrives before its time, so everything that begins
// before the video's time has then been read.
constexpr int64_t kReadAhead = kTicksPerSecond;
// Bounds of what a damaged stream can make the audio hold: units waiting for their video.
constexpr int64_t kMaxQueuedBytes = int64_t{32} << 20;
constexpr int32_t kMpeg2PesHeader = 14;  // start code, length, flags, header length, PTS
constexpr int32_t kMpeg1PesHeader = 11;  // start code, length, PTS
constexpr int32_t kMpeg2PesHeaderUnstamped = 9;
constexpr int32_t kMpeg1PesHeaderUnstamped = 7;
constexpr uint32_t kPtsOnlyPrefix = 2;
constexpr int32_t kMpeg2PackHeader = 14;
constexpr int32_t kMpeg1PackHeader = 12;
constexpr uint32_t kPackStartCode = 0x1BA;
constexpr uint32_t kFirstLengthCode = 0x1BB;  // system header and every PES packet
constexpr int32_t kMaxPes = 6 + 0xFFFF;

struct AudioTrack {
  explicit AudioTrack(tracks::TrackKind kind) : framer(kind) {}
  tracks::TrackFramer framer;
  std::deque<tracks::TrackUnit> ready;  // units that play after the video's start, in order
};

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
  int64_t queued = 0;       // bytes of the ready units
  // Where the input's clock steps, as the cut's reader found it: the input offset of the pack
  // from which a shift holds, in order; and how far that reader has read.
  std::deque<std::pair<int64_t, int64_t>> steps;
  int64_t shift = 0;  // 90 kHz ticks added to every stamp read, from the last step on
  int64_t read_by_cut = 0;
  uint64_t last_scr = 0;  // the input's own SCR of the last pack header read
  bool have_scr = false;
  // A slot's track is made when its stream first appears: an input carries a few of the slots,
  // and each track's queues take memory as soon as they are made.
  std::unique_ptr<AudioTrack> tracks[tracks::kTrackSlots];
  // Slots in the order their streams first appeared: new packs hold them in that order, so that a
  // player that takes the first stream it meets takes the input's first.
  std::vector<int32_t> order;
  // The packet being read (one PES packet at most): a kept block, as cuts follow one another.
  uint8_t* packet = nullptr;

  CutAudio() = default;
  CutAudio(const CutAudio&) = delete;
  CutAudio& operator=(const CutAudio&) = delete;
  ~CutAudio() { kept_block_give(packet, kMaxPes); }
};

namespace {

// A 33-bit time stamp as ticks after the video's start (-2^32 .. 2^32).
int64_t relative_time(const CutAudio* a, uint64_t stamp) {
  int64_t d = static_cast<int64_t>((stamp - a->video_start) & (kPtsWrap - 1));
  return d >= static_cast<int64_t>(kPtsWrap / 2) ? d - static_cast<int64_t>(kPtsWrap) : d;
}

// Splits the track's bytes into units; those that play after the video's start are kept.
void split_units(CutAudio* a, AudioTrack* t) {
  t->framer.split(a->at_end, [&](tracks::TrackUnit&& u) {
    const int64_t time = relative_time(a, u.pts);
    // Over before the video begins (a subpicture shown before it).
    if (time + std::max<int64_t>(u.duration, 1) <= 0) return;
    const int64_t size = static_cast<int64_t>(u.bytes.size());
    try {
      t->ready.push_back(std::move(u));
    } catch (const std::bad_alloc&) {
      a->failed = true;
      return;
    }
    a->queued += size;
  });
}

// The slot's track, made when its stream first appears; null when memory ran out.
AudioTrack* track_of(CutAudio* a, const tracks::PacketTrack& track) {
  std::unique_ptr<AudioTrack>& t = a->tracks[track.slot];
  if (t) return t.get();
  try {
    auto made = std::make_unique<AudioTrack>(track.kind);
    a->order.push_back(track.slot);
    t = std::move(made);
  } catch (const std::bad_alloc&) {
    a->failed = true;
    return nullptr;
  }
  return t.get();
}

void take_track_packet(CutAudio* a, const tracks::PacketTrack& track, const uint8_t* data, int32_t size) {
  AudioTrack* t = track_of(a, track);
  if (!t) return;
  if (!t->framer.feed(track, data, size)) {
    a->failed = true;
    return;
  }
  split_units(a, t);
}

enum class ReadResult { kRead, kEnd, kWaitForCut };

// A pack header: its SCR is noted, and where the input's clock steps, the shift that the cut's
// reader found there takes effect. A step that reader has not come to yet is waited for.
ReadResult read_pack_header(CutAudio* a) {
  StreamReader* r = a->reader;
  const int64_t at = sr_tell(r);
  uint8_t h[kMpeg2PackHeader] = {};
  if (sr_read_bytes(r, h, kMpeg1PackHeader) != kMpeg1PackHeader) return ReadResult::kEnd;
  if ((h[4] & 0xC0) == 0x40 && sr_read_bytes(r, h + kMpeg1PackHeader, 2) != 2) return ReadResult::kEnd;
  const uint64_t scr = pack_header_scr(h);
  bool noted_here = false;
  while (!a->steps.empty() && a->steps.front().first <= at) {
    noted_here = a->steps.front().first == at;
    a->shift = a->steps.front().second;
    a->steps.pop_front();
  }
  if (!noted_here && a->have_scr && at >= a->read_by_cut && pack_clock_steps(a->last_scr, scr)) {
    sr_seek(r, at, 0);
    return ReadResult::kWaitForCut;
  }
  a->last_scr = scr;
  a->have_scr = true;
  a->reader_time = relative_time(a, scr / 300 + static_cast<uint64_t>(a->shift));
  return ReadResult::kRead;
}

// Reads the next unit of the input: a pack header, a packet (an audio packet is taken apart,
// any other passed over), or a stray start code.
ReadResult read_unit(CutAudio* a) {
  StreamReader* r = a->reader;
  if (sr_next_start_code(r) == 0) return ReadResult::kEnd;
  const uint32_t code = sr_show_bits(r, 32);
  if (code == kPackStartCode) return read_pack_header(a);
  if (code < kFirstLengthCode) {
    sr_skip_bits(r, 32);
    return ReadResult::kRead;
  }
  uint8_t* d = a->packet;
  if (sr_read_bytes(r, d, 6) != 6) return ReadResult::kEnd;
  const int32_t size = 6 + (d[4] << 8 | d[5]);
  if (!tracks::may_carry_track(d[3])) {
    // Passed over without a copy: within the reader's block the seek only moves its pointer.
    // A packet cut short by the end of the input ends the reading, as a read of it would.
    const int64_t after = sr_tell(r) + (size - 6);
    const FileSource* src = r->source;
    if (!src || !src->table || after > src->table->total_size) return ReadResult::kEnd;
    return sr_seek(r, after, 0) == after ? ReadResult::kRead : ReadResult::kEnd;
  }
  const int32_t got = sr_read_bytes(r, d + 6, size - 6);
  if (got != size - 6) return ReadResult::kEnd;  // cut short by the end of the input: left out
  if (a->shift != 0) {
    ChunkNode packet{d, size, nullptr, nullptr, size};
    shift_pes_timestamps(&packet, a->shift * 300);
  }
  const tracks::PacketTrack track = tracks::classify_packet(d, size);
  if (track.slot >= 0) take_track_packet(a, track, d, size);
  return ReadResult::kRead;
}

// Reads on until the audio that begins before `until` has been read.
void read_ahead(CutAudio* a, int64_t until) {
  while (!a->at_end && a->queued < kMaxQueuedBytes && a->reader_time < until + kReadAhead) {
    const ReadResult got = read_unit(a);
    if (got == ReadResult::kWaitForCut) break;
    if (got == ReadResult::kEnd) {
      a->at_end = true;
      // What waited for the next unit's header can now be taken.
      for (const std::unique_ptr<AudioTrack>& t : a->tracks)
        if (t) split_units(a, t.get());
    }
  }
}

// The packets of the track's next due units, linked after `tail`; the last node made, or null
// when none is due.
ChunkNode* make_packets(CutAudio* a, int32_t slot, int64_t until, ChunkNode* tail) {
  AudioTrack& t = *a->tracks[slot];
  size_t due = 0;
  while (due < t.ready.size() && relative_time(a, t.ready[due].pts) < until) ++due;
  const size_t count = tracks::units_for_packet(t.framer.kind(), t.ready, 0, due);
  if (count == 0) return nullptr;
  std::vector<std::vector<uint8_t>> payloads;
  try {
    tracks::packet_payloads(slot, t.ready, 0, count, &payloads);
  } catch (const std::bad_alloc&) {
    a->failed = true;
    return nullptr;
  }
  ChunkNode* last = nullptr;
  for (size_t k = 0; k < payloads.size(); ++k) {
    const bool stamped = k == 0;
    const int32_t header = a->mpeg1 ? (stamped ? kMpeg1PesHeader : kMpeg1PesHeaderUnstamped)
                                    : (stamped ? kMpeg2PesHeader : kMpeg2PesHeaderUnstamped);
    const int32_t payload = static_cast<int32_t>(payloads[k].size());
    ChunkNode* node = chunk_new(last ? last : tail, header + payload);
    if (!node) {
      a->failed = true;
      break;
    }
    uint8_t* d = node->data;
    const int32_t length = header - 6 + payload;
    d[0] = 0;
    d[1] = 0;
    d[2] = 1;
    d[3] = tracks::slot_stream_id(slot);
    d[4] = static_cast<uint8_t>(length >> 8);
    d[5] = static_cast<uint8_t>(length);
    uint8_t* stamp = d + 6;
    if (!a->mpeg1) {
      d[6] = 0x81;  // MPEG-2 PES header, data aligned
      d[7] = stamped ? 0x80 : 0;  // PTS only
      d[8] = stamped ? 5 : 0;
      stamp = d + 9;
    }
    if (stamped)
      pes_stamp_write(stamp, kPtsOnlyPrefix, t.ready.front().pts);
    else if (a->mpeg1)
      *stamp = 0x0F;
    std::memcpy(d + header, payloads[k].data(), payloads[k].size());
    node->used = header + payload;
    last = node;
  }
  for (size_t i = 0; i < count; ++i) {
    a->queued -= static_cast<int64_t>(t.ready.front().bytes.size());
    t.ready.pop_front();
  }
  return last;
}

}  // namespace

bool cut_audio_packet(const uint8_t* packet, int32_t length) {
  return tracks::classify_packet(packet, length).slot >= 0;
}

CutAudio* cut_audio_open(const char* input_path) {
  CutAudio* a = new (std::nothrow) CutAudio;
  if (!a) return nullptr;
  a->packet = static_cast<uint8_t*>(kept_block_take(kMaxPes));
  a->reader = a->packet ? sr_open(input_path) : nullptr;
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
  a->steps.clear();
  a->shift = 0;
  a->read_by_cut = 0;
  a->have_scr = false;
}

void cut_audio_note_step(CutAudio* a, int64_t at, int64_t shift) {
  if (!a) return;
  try {
    a->steps.emplace_back(at, shift);
  } catch (const std::bad_alloc&) {
    a->failed = true;
  }
}

void cut_audio_note_read(CutAudio* a, int64_t at) {
  if (a && at > a->read_by_cut) a->read_by_cut = at;
}

PackRecord* cut_audio_next_pack(CutAudio* a, int64_t until, uint64_t scr) {
  if (!a) return nullptr;
  read_ahead(a, until);
  ChunkNode* head = nullptr;
  ChunkNode* tail = nullptr;
  for (int32_t i : a->order) {
    ChunkNode* node = make_packets(a, i, until, tail);
    if (!node) continue;
    if (!head) {
      head = node;
      while (head->prev) head = head->prev;
    }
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

void cut_audio_read_ahead(CutAudio* a, int64_t until) {
  if (a) read_ahead(a, until - kReadAhead);
}

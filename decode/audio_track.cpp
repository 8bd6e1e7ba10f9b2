// MPEG-audio track source: finds the first Layer II stream of a program stream, its start time
// and length, and serves its frames from any sample position.
#include "decode/audio_track.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "decode/layer2.h"
#include "input/file_source.h"
#include "platform/kept_blocks.h"

namespace {

constexpr int64_t kTicksPerSecond = 90000;
constexpr int32_t kDetectBytes = 0x10000;
// The most payload one packet carries (its 16-bit length less the smallest header).
constexpr int32_t kMaxPacketPayload = 0xFFFF;
// Stream detection collects packets until more than kDetectBytes are held.
constexpr int32_t kScratchSize = kDetectBytes + kMaxPacketPayload;
// The start-stamp scan: one packet's payload and the few bytes of a start code not yet whole.
constexpr int32_t kScanBufferSize = kMaxPacketPayload + 16;
constexpr int64_t kBisectStop = 256;
constexpr int64_t kJoinTolerance = 450;
constexpr int32_t kBackChunk = 0x80000;

inline uint32_t be32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

inline bool is_sync(const uint8_t* p) { return p[0] == 0xFF && (p[1] & 0xF0) == 0xF0; }

inline int32_t collected(const PesAssembler* a) { return a->state > 0 ? a->state : 0; }

// The track reads only audio and video packets, whose kind its stream id tells. A damaged audio
// or video header makes its packet unusable here; parsing it never raises the cancel request,
// so the audio cannot fail the open around it.
inline bool is_audio_id(int32_t id) { return id >= 0xC0 && id <= 0xDF; }
inline bool is_video_id(int32_t id) { return id >= 0xE0 && id <= 0xEF; }

// The payload of the collected audio or video packet (empty for any other packet).
inline const uint8_t* payload_of(const PesAssembler* a, int32_t* size) {
  const int32_t have = collected(a);
  PesHeaderInfo info;
  int32_t n = 0;
  if ((is_audio_id(a->stream_id) || is_video_id(a->stream_id)) && parse_pes_header(a, &info))
    n = have - info.payload_offset;
  if (n < 0 || n > have || !a->buffer) n = 0;
  *size = n;
  return a->buffer ? a->buffer + (have - n) : nullptr;
}

inline int64_t packet_pts(const PesAssembler* a) {
  PesHeaderInfo info;
  return parse_pes_header(a, &info) ? info.pts : -1;
}

inline bool is_track_packet(const MpaTrack* t, const PesAssembler* a) {
  return a->stream_id == t->stream_id;
}

// Bytes of the file the track reads: where its last segment ends.
inline int64_t file_bytes(StreamReader* r) {
  return file_source_segment_end(r->source, file_source_segment_count(r->source) - 1);
}

// A buffer for at most `most` bytes taken from the file: never larger than the file, whose
// bytes are all it can receive (at least one byte, for an empty file).
inline int32_t buffer_for_file(StreamReader* r, int32_t most) {
  return static_cast<int32_t>(std::clamp<int64_t>(file_bytes(r), 1, most));
}

// The track's frame position nearest to sample s: a packet's stamp is rounded to 90 kHz ticks
// and turned into samples with truncation, so it can name a position a sample or so beside the
// one that counting frames from the first gives. Seeks land on the counted positions, so that
// a read after a seek gives the samples of a sequential read at the same position.
int64_t on_frame_grid(const MpaTrack* t, int64_t s) {
  const int64_t d = s - t->frame_grid + kMpaFrameSamples / 2;
  int64_t k = d / kMpaFrameSamples;
  if (d % kMpaFrameSamples < 0) k -= 1;
  return t->frame_grid + k * kMpaFrameSamples;
}

// Sample position of the first frame that begins in a packet of segment k stamped pts.
int64_t packet_sample(const MpaTrack* t, int32_t k, int64_t pts) {
  const MpaSegmentStart& e = t->segments[k];
  return on_frame_grid(t, pts_to_samples(pts - e.first_stamp + e.start_time, t->sample_rate));
}

// Reads packets until one of the track's stream that carries a time stamp; 0 when none is left.
int32_t read_stamped_track_packet(MpaTrack* t, PesAssembler* a, int64_t* pts) {
  while (read_stream_packet(t->reader, a)) {
    if (!is_track_packet(t, a)) continue;
    *pts = packet_pts(a);
    if (*pts != -1) return 1;
  }
  return 0;
}

// Reads packets until one of the track's stream and queues its payload. Returns the bytes
// appended, or -1 when no packet is left or memory ran out.
int32_t append_next_track_packet(MpaTrack* t) {
  PesAssembler a;
  pes_init(&a);
  int32_t result = -1;
  while (read_stream_packet(t->reader, &a)) {
    if (!is_track_packet(t, &a)) continue;
    int32_t size = 0;
    const uint8_t* payload = payload_of(&a, &size);
    result = grow_buffer_append(&t->frame_bytes, payload, size) ? size : -1;
    break;
  }
  pes_reset(&a);
  return result;
}

// Confirmed frame at the queue's read position, stepping over bytes that do not form one.
uint8_t* mpa_find_frame_sync(MpaTrack* t) {
  GrowBuffer* b = &t->frame_bytes;
  for (;;) {
    uint8_t* p = grow_buffer_find_mpa_sync(b);
    if (!p) return nullptr;
    const int64_t left = (b->start + b->used) - p;
    if (left <= 4) return nullptr;
    MpaFrameHeader h;
    if (parse_mpa_header(be32(p), &h)) {
      const int64_t f = h.frame_length;
      if (f == left) return p;                // the frame ends with the bytes held
      if (f + 1 >= left) return nullptr;      // more bytes are needed to confirm it
      if (is_sync(p + f)) return p;
    }
    b->read += 1;
  }
}

int32_t mpa_track_find_stream(MpaTrack* t) {
  StreamReader* r = t->reader;
  PesAssembler a;
  pes_init(&a);
  sr_seek(r, 0, 0);
  t->stream_id = 0;
  while (read_stream_packet(r, &a)) {
    if (is_audio_id(a.stream_id)) {
      t->stream_id = a.stream_id;
      break;
    }
    if (sr_tell(r) > kMpaSearchLimit) break;
  }
  if (t->stream_id == 0) {
    pes_reset(&a);
    return 0;
  }
  // The payloads collected are bytes of the file: a scratch area of the file's size holds all
  // that one of the full size would.
  const int32_t scratch_size = buffer_for_file(r, kScratchSize);
  uint8_t* scratch = static_cast<uint8_t*>(kept_block_take(static_cast<size_t>(scratch_size)));
  if (!scratch) {
    pes_reset(&a);
    return 0;
  }
  int32_t have = 0;
  for (;;) {
    int32_t size = 0;
    const uint8_t* payload = payload_of(&a, &size);
    if (size > 0 && have + size <= scratch_size) {
      std::memcpy(scratch + have, payload, static_cast<size_t>(size));
      have += size;
    }
    // Further packets of the same stream, until enough bytes are collected.
    bool more = false;
    while (have <= kDetectBytes && sr_tell(r) <= kMpaSearchLimit && read_stream_packet(r, &a)) {
      if (a.stream_id == t->stream_id) {
        more = true;
        break;
      }
    }
    if (!more) break;
  }
  pes_reset(&a);

  // A run of frames, each confirmed by the sync of the one after it.
  int32_t run = 0;
  MpaFrameHeader last{};
  const int64_t end = static_cast<int64_t>(have) - 3;
  int64_t p = 0;
  while (p < end) {
    if (is_sync(scratch + p)) {
      MpaFrameHeader h;
      if (!parse_mpa_header(be32(scratch + p), &h)) {
        run = 0;
        p += 1;
        continue;
      }
      last = h;
      const int64_t f = h.frame_length;
      if (p + f >= end) break;
      if (is_sync(scratch + p + f)) {
        run += 1;
        p += f;
      } else {
        run = 0;
        p += 1;
      }
    } else {
      run = 0;
      p += 1;
    }
  }
  kept_block_give(scratch, static_cast<size_t>(scratch_size));
  if (run == 0) return 0;
  t->sample_rate = last.sample_rate;
  t->channels = last.channels;
  return 1;
}

// Presentation-order start of the video, scanned from the coded pictures' headers.
struct StartScan {
  int64_t a = -1, b = -1, c = -1;
  int32_t closed = 0;
  int64_t p = 0;  // scan position in the video buffer
  int64_t video_start = -1;

  void shift() {
    if (b != -1) {
      a = b;
      b = -1;
    } else {
      a = -1;
    }
  }

  void scan(const uint8_t* buf, int64_t end) {
    for (;;) {
      const uint8_t* q = find_start_code(buf + p, buf + end);
      if (!q) {
        p = std::max<int64_t>(0, end - 2);
        return;
      }
      const int64_t at = q - buf;
      if (at + 3 >= end) {
        p = at;
        return;
      }
      const uint8_t code = q[3];
      if (code == 0xB8) {
        if (at + 7 >= end) {
          p = at;
          return;
        }
        closed = (q[7] >> 6) & 1;
        p = at + 7;
      } else if (code == 0x00) {
        if (at + 5 >= end) {
          p = at;
          return;
        }
        const int32_t type = (q[5] >> 3) & 7;
        // A reference picture after the I-picture of a closed group: that I-picture is shown
        // first (an intra-only stream gives I after I).
        if ((type == 1 || type == 2) && c != -1) {
          video_start = c;
          p = at;
          return;
        }
        if (type == 1 && !closed) {
          p = at;  // taken up again here when A is not known yet
          video_start = a;
          return;
        }
        if (type == 3 && c != -1) {
          p = at;
          video_start = a;
          return;
        }
        if (type == 1) c = a;
        if (type >= 1 && type <= 3) shift();
        p = at + 5;
      } else {
        p = at + 3;
      }
    }
  }
};

int32_t mpa_track_find_start_pts(MpaTrack* t) {
  StreamReader* r = t->reader;
  // The scan never looks back before its position, so the buffer holds only the bytes from
  // there (a start code not yet whole) and the next packet's payload; the 8 MiB bound on the
  // video payload searched is kept as a count.
  // What it holds are bytes of the file (the few kept and the packet's payload, read from
  // different places), so a buffer of the file's size never fills where the full one would not.
  const int32_t buf_size = buffer_for_file(r, kScanBufferSize);
  uint8_t* buf = static_cast<uint8_t*>(kept_block_take(static_cast<size_t>(buf_size)));
  if (!buf) return 0;
  sr_seek(r, 0, 0);
  int64_t audio_stamp = -1;
  int64_t buf_end = 0;
  int64_t searched = 0;
  int32_t video_sub = -1;
  StartScan s;
  PesAssembler a;
  pes_init(&a);
  while (read_stream_packet(r, &a)) {
    // Packets of other kinds are passed over, but still subject to the end test below.
    if (a.stream_id == t->stream_id) {
      if (audio_stamp == -1) audio_stamp = packet_pts(&a);
    } else if (is_video_id(a.stream_id)) {
      const int32_t sub = a.stream_id & 0x0F;
      if (video_sub == -1) video_sub = sub;
      if (sub != video_sub) continue;
      if (s.video_start == -1) {
        const int64_t pts = packet_pts(&a);
        int32_t size = 0;
        const uint8_t* payload = payload_of(&a, &size);
        if (searched + size > kMpaSearchLimit) break;
        searched += size;
        const int64_t keep = buf_end - s.p;
        // The scan keeps a few bytes, except where it waits at an I-picture for a stamp that
        // packet after packet lacks: that search ends here.
        if (keep + size > buf_size) break;
        std::memmove(buf, buf + s.p, static_cast<size_t>(keep));
        buf_end = keep;
        s.p = 0;
        if (size > 0) std::memcpy(buf + buf_end, payload, static_cast<size_t>(size));
        buf_end += size;
        if (pts != -1) {
          if (s.a == -1)
            s.a = pts;
          else
            s.b = pts;
        }
        s.scan(buf, buf_end);
      }
    }
    if (audio_stamp != -1 && s.video_start != -1) break;
    if (sr_tell(r) > kMpaSearchLimit) break;
  }
  pes_reset(&a);
  kept_block_give(buf, static_cast<size_t>(buf_size));
  const int64_t start = (s.video_start != -1 && audio_stamp != -1) ? s.video_start : audio_stamp;
  t->segments[0].first_stamp = start;
  // The frames run on from the first stamped packet, 1152 samples each.
  t->frame_grid = audio_stamp != -1 ? pts_to_samples(audio_stamp - start, t->sample_rate) : 0;
  return start != -1;
}

// Fills entry k + 1 from the last packet of the track that holds frames before the end of
// segment k, and from the first stamped packet after it.
int32_t mpa_track_segment_start(MpaTrack* t, int32_t k) {
  StreamReader* r = t->reader;
  const int64_t seg_end = file_source_segment_end(r->source, k);
  MpaSegmentStart& here = t->segments[k];
  MpaSegmentStart& next = t->segments[k + 1];
  const int64_t chunk = std::min<int64_t>(kBackChunk, std::max<int64_t>(seg_end, 1));
  uint8_t* buf = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(chunk) + 3));
  if (!buf) return 0;
  PesAssembler a;
  pes_init(&a);
  int32_t tries = 0;
  int32_t found = 0;
  bool failed = false;
  // Backward over the file in blocks; each block is read 3 bytes past its end so that a start
  // code beginning in it is seen whole.
  for (int64_t hi = seg_end; hi > 0 && !found && !failed;) {
    const int64_t lo = std::max<int64_t>(0, hi - chunk);
    sr_seek(r, lo, 0);
    const int32_t n = sr_read_bytes(r, buf, static_cast<int32_t>(hi - lo + 3));
    if (n <= 0) break;
    const int64_t span = std::min<int64_t>(n, hi - lo);
    const uint8_t* at = buf + std::min<int64_t>(n - 1, span + 1);
    for (;;) {
      const uint8_t* p = find_start_code_backward(at, buf);
      if (!p) break;
      at = p + 1;
      if (p - buf >= span || p + 3 >= buf + n) continue;
      if (p[3] != t->stream_id) continue;
      // A packet that lies whole in the block is taken from it; a longer one is read from the
      // file. Either way the packet is the one that begins at this start code.
      if (p + 5 >= buf + n) continue;
      const int32_t length = (int32_t{p[4]} << 8) | p[5];
      if (length == 0) continue;
      if (p + 6 + length <= buf + n) {
        pes_restart(&a);
        pes_feed(&a, p, 6 + length);
      } else {
        sr_seek(r, lo + (p - buf), 0);
        if (!read_stream_packet(r, &a) || !is_track_packet(t, &a)) continue;
      }
      const int64_t pts = packet_pts(&a);
      if (pts == -1) continue;
      const int64_t m = static_cast<int64_t>(count_mpa_frames(&a)) * kMpaFrameSamples;
      if (m == 0) {
        if (++tries >= 5) {
          failed = true;
          break;
        }
        continue;
      }
      next.start_time = pts - here.first_stamp + here.start_time + samples_to_pts(m, t->sample_rate);
      found = 1;
      break;
    }
    hi = lo;
  }
  std::free(buf);
  if (!found) {
    pes_reset(&a);
    return 0;
  }
  // The first stamped packet after the segment's end, where another segment follows.
  sr_seek(r, seg_end, 0);
  int64_t pts = -1;
  if (read_stamped_track_packet(t, &a, &pts)) {
    next.first_stamp = pts;
    const int64_t d = (next.start_time - here.start_time) - (next.first_stamp - here.first_stamp);
    if ((d < 0 ? -d : d) < kJoinTolerance)
      next.start_time = next.first_stamp - here.first_stamp + here.start_time;
  }
  pes_reset(&a);
  return 1;
}

int32_t mpa_track_build_segments(MpaTrack* t) {
  for (int32_t k = 0; k < t->segment_count; ++k)
    if (!mpa_track_segment_start(t, k)) return 0;
  t->data_end = file_source_segment_end(t->reader->source, t->segment_count - 1);
  // The track ends where its last frame does, on the frames' positions like every seek.
  t->total_samples = on_frame_grid(t, pts_to_samples(t->segments[t->segment_count].start_time, t->sample_rate));
  return 1;
}

void mpa_track_free(MpaTrack* t) {
  if (!t) return;
  if (t->reader) sr_close(t->reader);
  grow_buffer_free(&t->frame_bytes);
  std::free(t->segments);
  std::free(t);
}

MpaTrack* mpa_track_create(const char* path) {
  MpaTrack* t = static_cast<MpaTrack*>(std::calloc(1, sizeof(MpaTrack)));
  if (!t) return nullptr;
  t->reader = sr_open(path);
  if (!t->reader) {
    std::free(t);
    return nullptr;
  }
  const int32_t n = file_source_segment_count(t->reader->source);
  if (n < 1) {
    mpa_track_free(t);
    return nullptr;
  }
  t->segment_count = n;
  t->segments = static_cast<MpaSegmentStart*>(std::calloc(static_cast<size_t>(n) + 1, sizeof(MpaSegmentStart)));
  if (!t->segments) {
    mpa_track_free(t);
    return nullptr;
  }
  for (int32_t k = 0; k < n; ++k) t->segments[k] = {-1, 0};
  if (!mpa_track_find_stream(t) || !mpa_track_find_start_pts(t) || !mpa_track_build_segments(t)) {
    mpa_track_free(t);
    return nullptr;
  }
  grow_buffer_init(&t->frame_bytes);
  mpa_track_seek(t, 0);
  return t;
}

}  // namespace

int64_t pts_to_samples(int64_t t, int32_t rate) {
  return (t / kTicksPerSecond) * rate + ((t % kTicksPerSecond) * rate) / kTicksPerSecond;
}

int64_t samples_to_pts(int64_t s, int32_t rate) {
  if (rate <= 0) return 0;
  return (s / rate) * kTicksPerSecond + ((s % rate) * kTicksPerSecond) / rate;
}

int32_t read_stream_packet(StreamReader* r, PesAssembler* a) {
  for (;;) {
    if (!sr_next_start_code(r)) return 0;
    const uint32_t code = sr_get_bits(r, 32);
    if (code < 0x1BC) continue;
    const uint32_t length = sr_get_bits(r, 16);
    pes_restart(a);
    // A packet longer than the rest of the file cannot be read whole: the read ends at the end
    // of the data, as reading its bytes up to there would, with no buffer of its length made.
    if (static_cast<int64_t>(length) > file_bytes(r) - sr_tell(r)) {
      sr_seek(r, file_bytes(r), 0);
      return 0;
    }
    const uint8_t head[6] = {0, 0, 1, static_cast<uint8_t>(code & 0xFF), static_cast<uint8_t>(length >> 8),
                             static_cast<uint8_t>(length & 0xFF)};
    pes_feed(a, head, 6);
    if (length == 0 || !a->buffer) return 0;
    while (a->state < a->length) {
      const int32_t got = sr_read_bytes(r, a->buffer + a->state, a->length - a->state);
      if (got <= 0) return 0;
      a->state += got;
    }
    return a->length;
  }
}

int32_t count_mpa_frames(const PesAssembler* a) {
  int32_t size = 0;
  const uint8_t* base = payload_of(a, &size);
  const int64_t end = static_cast<int64_t>(size) - 3;
  int64_t p = 0;
  int32_t count = 0;
  while (p < end) {
    if (is_sync(base + p)) {
      MpaFrameHeader h;
      if (!parse_mpa_header(be32(base + p), &h)) {
        p += 1;
        continue;
      }
      const int64_t f = h.frame_length;
      if (p + f >= end) break;
      if (is_sync(base + p + f)) {
        count += 1;
        p += f;
      } else {
        p += 1;
      }
    } else {
      p += 1;
    }
  }
  if (p != end) count += 1;  // the last frame, which runs past the payload
  return count;
}

int32_t probe_audio_packets(const uint8_t* bytes, int32_t n) {
  if (!bytes || n < 1) return 0;
  const uint8_t* end = bytes + n;
  const uint8_t* from = bytes;
  while (const uint8_t* q = find_start_code(from, end)) {
    const int64_t left = end - q;
    if (left > 5 && (q[3] & 0xE0) == 0xC0) {
      const int64_t l = 6 + ((int64_t{q[4]} << 8) | q[5]);
      if (l + 4 < left && q[l] == 0 && q[l + 1] == 0 && (q[l + 2] == 1 || q[l + 2] == 0)) return 1;
    }
    from = q + 4;
    if (from >= end) break;
  }
  return 0;
}

void grow_buffer_init(GrowBuffer* b) {
  b->start = nullptr;
  b->read = nullptr;
  b->used = 0;
  b->capacity = 0;
}

void grow_buffer_free(GrowBuffer* b) {
  std::free(b->start);
  grow_buffer_init(b);
}

int32_t grow_buffer_append(GrowBuffer* b, const uint8_t* bytes, int32_t n) {
  if (n <= 0) return 1;
  auto rounded = [](int64_t v) { return (v + 4095) & ~int64_t{4095}; };
  if (!b->start) {
    const int64_t cap = rounded(n);
    b->start = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(cap)));
    if (!b->start) return 0;
    std::memcpy(b->start, bytes, static_cast<size_t>(n));
    b->read = b->start;
    b->used = n;
    b->capacity = static_cast<int32_t>(cap);
    return 1;
  }
  if (static_cast<int64_t>(b->used) + n < b->capacity) {
    std::memcpy(b->start + b->used, bytes, static_cast<size_t>(n));
    b->used += n;
    return 1;
  }
  const int32_t keep = b->used - static_cast<int32_t>(b->read - b->start);
  const int64_t need = static_cast<int64_t>(keep) + n;
  if (need < b->capacity) {
    std::memmove(b->start, b->read, static_cast<size_t>(keep));
    std::memcpy(b->start + keep, bytes, static_cast<size_t>(n));
    b->used = static_cast<int32_t>(need);
    b->read = b->start;
    return 1;
  }
  const int64_t cap = rounded(need);
  if (cap > 0x7FFFF000) return 0;
  uint8_t* grown = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(cap)));
  if (!grown) return 0;
  std::memcpy(grown, b->read, static_cast<size_t>(keep));
  std::memcpy(grown + keep, bytes, static_cast<size_t>(n));
  std::free(b->start);
  b->start = b->read = grown;
  b->used = static_cast<int32_t>(need);
  b->capacity = static_cast<int32_t>(cap);
  return 1;
}

uint8_t* grow_buffer_find_mpa_sync(GrowBuffer* b) {
  if (!b->start) return nullptr;
  uint8_t* last = b->start + b->used - 1;
  while (b->read < last) {
    if (is_sync(b->read)) return b->read;
    b->read += 1;
  }
  return nullptr;
}

void mpa_track_close(MpaTrackOps* ops) {
  if (!ops) return;
  mpa_track_free(ops->object);
  std::free(ops);
}

int64_t mpa_track_tell(MpaTrack* t) { return t->current_sample; }

int64_t mpa_track_seek(MpaTrack* t, int64_t target) {
  grow_buffer_free(&t->frame_bytes);
  StreamReader* r = t->reader;
  const int32_t n = t->segment_count;
  int64_t lo = 0, hi = t->data_end;
  int32_t k = 0;
  for (; k < n - 1; ++k) {
    if (target < pts_to_samples(t->segments[k + 1].start_time, t->sample_rate)) {
      hi = file_source_segment_end(r->source, k);
      break;
    }
    lo = file_source_segment_end(r->source, k);
  }
  const int64_t e = hi;
  const int64_t wanted = target;
  if (target >= kMpaFrameSamples) target -= kMpaFrameSamples;
  int64_t fallback = 0;
  PesAssembler a;
  pes_init(&a);
  bool found = false;
  int64_t s = 0;
  while (!found && hi - lo >= kBisectStop) {
    const int64_t mid = lo + (hi - lo) / 2;
    sr_seek(r, mid, 0);
    int64_t pts = -1;
    if (!read_stamped_track_packet(t, &a, &pts) || sr_tell(r) > e) {
      hi = mid;
      continue;
    }
    s = packet_sample(t, k, pts);
    const int64_t x = s + (static_cast<int64_t>(count_mpa_frames(&a)) + 1) * kMpaFrameSamples;
    if (s <= target && target < x)
      found = true;
    else if (target < s)
      hi = mid;
    else
      lo = fallback = sr_tell(r);
  }
  if (!found) {
    sr_seek(r, fallback, 0);
    int64_t pts = -1;
    if (read_stamped_track_packet(t, &a, &pts)) {
      s = packet_sample(t, k, pts);
      found = true;
    }
  }
  if (!found) {
    // Nothing of the track follows: the reader stands at the end and no frame will be found.
    pes_reset(&a);
    t->current_sample = wanted;
    return wanted;
  }
  t->current_sample = s;
  int32_t size = 0;
  const uint8_t* payload = payload_of(&a, &size);
  grow_buffer_append(&t->frame_bytes, payload, size);
  pes_reset(&a);
  return s;
}

int32_t mpa_track_read_frame(MpaTrack* t, uint8_t* dst, int32_t length) {
  if (length <= 0) return 0;
  GrowBuffer* b = &t->frame_bytes;
  for (;;) {
    if (b->start && (b->start + b->used) - b->read >= length) {
      std::memcpy(dst, b->read, static_cast<size_t>(length));
      b->read += length;
      t->current_sample += kMpaFrameSamples;
      return length;
    }
    if (append_next_track_packet(t) < 0) break;
  }
  std::memset(dst, 0, static_cast<size_t>(length));
  return 0;
}

uint32_t mpa_track_peek_header(MpaTrack* t) {
  for (;;) {
    if (const uint8_t* p = mpa_find_frame_sync(t)) return be32(p);
    // A packet of the track with an empty payload is stepped over like any packet without a
    // frame; only the end of the data ends the track.
    if (append_next_track_packet(t) < 0) return 0;
  }
}

void mpa_track_info(MpaTrack* t, MpaTrackInfo* info) {
  info->total_samples = t->total_samples;
  info->sample_rate = t->sample_rate;
  info->channels = t->channels;
}

MpaTrackOps* mpa_source_open(const char* path) {
  if (!path) return nullptr;
  // Only a regular file is read; the open does not wait on a FIFO.
  const int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return nullptr;
  // The probe's buffer is as large as the part of the file it reads.
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return nullptr;
  }
  int64_t want = std::min<int64_t>(kMpaProbeSize, st.st_size);
  uint8_t* probe = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(std::max<int64_t>(want, 1))));
  int32_t got = 0;
  if (probe) {
    while (got < want) {
      const ssize_t k = ::read(fd, probe + got, static_cast<size_t>(want - got));
      if (k <= 0) break;
      got += static_cast<int32_t>(k);
    }
  }
  ::close(fd);
  if (!probe) return nullptr;
  MpaTrackOps* ops = static_cast<MpaTrackOps*>(std::calloc(1, sizeof(MpaTrackOps)));
  if (ops && probe_audio_packets(probe, got)) {
    ops->object = mpa_track_create(path);
    ops->close = mpa_track_close;
    ops->tell = mpa_track_tell;
    ops->seek = mpa_track_seek;
    ops->read_frame = mpa_track_read_frame;
    ops->peek_header = mpa_track_peek_header;
    ops->info = mpa_track_info;
  }
  std::free(probe);
  if (ops && !ops->object) {
    std::free(ops);
    return nullptr;
  }
  return ops;
}

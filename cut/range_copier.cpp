#include "cut/range_copier.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#include "cut/audio_trim.h"
#include "input/file_source.h"
#include "platform/hooks.h"

TimeRange Ranges[kMaxRanges] = {};
int32_t RangeCount = 0;

RangeCopyState RangeCopy = {{}, {}, -1, -1, nullptr, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                            0, 0, 0, nullptr, 0, 0, 0, 0, 0, false, 0, 0, 0, 0, {}};

namespace {

// Fixed part of an MPEG-2 pack header; no pack can start inside it.
constexpr int32_t kPackHeaderLength = 14;
// Bytes a match needs inside the piece: the SCR (bytes 4-8) or the PTS (bytes 23-27).
constexpr int32_t kScrSpan = 10;
constexpr int32_t kPtsSpan = 28;

std::vector<uint8_t> g_search_window;
// One table of audio packets per range written, for trimming its edges to whole frames.
std::vector<std::unique_ptr<AudioEdgeTable>> g_range_audio;

constexpr int64_t kNoLimit = std::numeric_limits<int64_t>::max();
// How far back the headers that lead a group are looked for.
constexpr int32_t kHeaderLookBack = 65536;

// Calls fn(stream id, packet offset, packet length) for each whole packet of the packs in
// b[0, len); stops at the first bytes that are not a pack header or a packet.
template <class Fn>
void for_each_packet(const uint8_t* b, int32_t len, Fn fn) {
  int32_t i = 0;
  while (i + 6 <= len && b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1) {
    const uint8_t id = b[i + 3];
    if (id == 0xBA) {
      if ((b[i + 4] & 0xC0) == 0x40) {
        if (i + 14 > len) return;
        i += 14 + (b[i + 13] & 7);
      } else if ((b[i + 4] & 0xF0) == 0x20) {
        i += 12;
      } else {
        return;
      }
      continue;
    }
    if (id == 0xB9) {
      i += 4;
      continue;
    }
    if (id < 0xBB) return;
    const int32_t n = 6 + (b[i + 4] << 8 | b[i + 5]);
    if (n > len - i) return;
    fn(id, i, n);
    i += n;
  }
}

bool is_pack_start(const uint8_t* p) {
  return p[0] == 0 && p[1] == 0 && p[2] == 1 && p[3] == 0xBA;
}

void copy_path(char* dst, const char* src) {
  std::strncpy(dst, src ? src : "", 599);
  dst[599] = '\0';
}

int64_t saturating_add(int64_t a, int64_t b) {
  if (b > 0 && a > std::numeric_limits<int64_t>::max() - b) return std::numeric_limits<int64_t>::max();
  if (b < 0 && a < std::numeric_limits<int64_t>::min() - b) return std::numeric_limits<int64_t>::min();
  return a + b;
}

void delete_destination(const char* path) {
  unlink(path);
  ForceDeleteFile(path);
}

bool find_packet_pts(uint8_t stream_id) {
  RangeCopyState& s = RangeCopy;
  const uint8_t* b = s.chunk_buffer;
  while (s.scan + kPtsSpan <= s.piece_length) {
    const uint8_t* p = b + s.scan;
    if (is_pack_start(p) && p[14] == 0 && p[15] == 0 && p[16] == 1 && p[17] == stream_id && p[21] >= 0x80)
      return true;
    ++s.scan;
  }
  return false;
}

// Cuts a piece that does not reach the chunk's end back to its last pack start, so that no
// pack header is split between two pieces.
int32_t trim_piece_to_pack(const uint8_t* b, int32_t got) {
  for (int32_t i = got - 4; i > 0; --i)
    if (is_pack_start(b + i)) return i;
  return got;
}

// The end of the input without a trailing program end code.
int64_t input_end() {
  RangeCopyState& s = RangeCopy;
  int64_t end = s.source_size;
  if (end >= 4 && FileSeek64(s.source, end - 4, 0) == end - 4) {
    uint8_t tail[4];
    if (FileReadChecked(s.source, tail, 4) == 4 && tail[0] == 0 && tail[1] == 0 && tail[2] == 1 &&
        tail[3] == 0xB9)
      end -= 4;
  }
  return end;
}

}  // namespace

uint32_t extract_byte_bits(uint8_t byte, int32_t highest_bit, int32_t n) {
  return (static_cast<uint32_t>(byte) >> (highest_bit - n + 1)) & ((1u << n) - 1u);
}

uint32_t chunk_peek_bits(int32_t n) {
  RangeCopyState& s = RangeCopy;
  uint32_t v = 0;
  int64_t pos = s.bit_position;
  for (int32_t left = n; left > 0;) {
    uint8_t byte = s.bits[pos >> 3];
    int32_t avail = 8 - static_cast<int32_t>(pos & 7);
    int32_t take = left < avail ? left : avail;
    v = (v << take) | extract_byte_bits(byte, avail - 1, take);
    left -= take;
    pos += take;
  }
  return v;
}

uint32_t chunk_read_bits(int32_t n) {
  uint32_t v = chunk_peek_bits(n);
  RangeCopy.bit_position += n;
  return v;
}

bool find_chunk_pack() {
  RangeCopyState& s = RangeCopy;
  while (s.scan + kScrSpan <= s.piece_length) {
    if (is_pack_start(s.chunk_buffer + s.scan)) return true;
    ++s.scan;
  }
  return false;
}

bool find_chunk_video_pts() { return find_packet_pts(0xE0); }
bool find_chunk_audio_pts() { return find_packet_pts(0xC0); }

uint64_t read_chunk_scr() {
  RangeCopyState& s = RangeCopy;
  s.bits = s.chunk_buffer + s.scan + 4;
  s.bit_position = 0;
  if (chunk_read_bits(2) != 1) return 0;
  uint64_t base = static_cast<uint64_t>(chunk_read_bits(3)) << 30;
  chunk_read_bits(1);
  base |= static_cast<uint64_t>(chunk_read_bits(15)) << 15;
  chunk_read_bits(1);
  base |= chunk_read_bits(15);
  MoveTimelineMarker(static_cast<uint32_t>(base / 90));
  return base;
}

void write_chunk_scr(uint64_t v) {
  RangeCopyState& s = RangeCopy;
  uint8_t* p = s.chunk_buffer + s.scan;
  if (!is_pack_start(p) || (p[4] & 0xC0) != 0x40) return;
  p[4] = static_cast<uint8_t>(0x44 | ((v >> 30) & 7) << 3 | ((v >> 28) & 3));
  p[5] = static_cast<uint8_t>((v >> 20) & 0xFF);
  p[6] = static_cast<uint8_t>(((v >> 15) & 0x1F) << 3 | 0x04 | ((v >> 13) & 3));
  p[7] = static_cast<uint8_t>((v >> 5) & 0xFF);
  p[8] = static_cast<uint8_t>((v & 0x1F) << 3 | 0x04);
}

uint64_t read_chunk_pts() {
  RangeCopyState& s = RangeCopy;
  const uint8_t* p = s.chunk_buffer + s.scan + 23;
  s.pts_lead_byte = p[0];
  return (static_cast<uint64_t>(p[0] >> 1) & 7) << 30 | static_cast<uint64_t>(p[1]) << 22 |
         static_cast<uint64_t>(p[2] >> 1) << 15 | static_cast<uint64_t>(p[3]) << 7 |
         static_cast<uint64_t>(p[4] >> 1);
}

void write_chunk_pts(uint64_t v) {
  RangeCopyState& s = RangeCopy;
  uint8_t* p = s.chunk_buffer + s.scan + 23;
  p[0] = static_cast<uint8_t>((s.pts_lead_byte & 0xF0) | ((v >> 30) & 7) << 1 | 1);
  p[1] = static_cast<uint8_t>((v >> 22) & 0xFF);
  p[2] = static_cast<uint8_t>(((v >> 15) & 0x7F) << 1 | 1);
  p[3] = static_cast<uint8_t>((v >> 7) & 0xFF);
  p[4] = static_cast<uint8_t>((v & 0x7F) << 1 | 1);
}

// The decoding time stamp of the packet whose presentation stamp was just rebased moves with
// it: left as it was, it jumped at every join and could stand after its own PTS, and the
// cut's second pass keeps the stamps it is given.
void rebase_chunk_dts(int64_t offset) {
  RangeCopyState& s = RangeCopy;
  uint8_t* p = s.chunk_buffer + s.scan;
  if ((p[21] & 0xC0) != 0xC0 || p[22] < 10 || s.scan + 33 > s.piece_length) return;
  uint8_t* d = p + 28;
  const uint64_t dts = (static_cast<uint64_t>(d[0] >> 1) & 7) << 30 | static_cast<uint64_t>(d[1]) << 22 |
                       static_cast<uint64_t>(d[2] >> 1) << 15 | static_cast<uint64_t>(d[3]) << 7 |
                       static_cast<uint64_t>(d[4] >> 1);
  int64_t v = static_cast<int64_t>(dts) - offset;
  const uint64_t u = v < 0 ? 0 : static_cast<uint64_t>(v);
  d[0] = static_cast<uint8_t>((d[0] & 0xF0) | ((u >> 30) & 7) << 1 | 1);
  d[1] = static_cast<uint8_t>((u >> 22) & 0xFF);
  d[2] = static_cast<uint8_t>(((u >> 15) & 0x7F) << 1 | 1);
  d[3] = static_cast<uint8_t>((u >> 7) & 0xFF);
  d[4] = static_cast<uint8_t>((u & 0x7F) << 1 | 1);
}

int64_t find_pack_start_before(int64_t position) {
  RangeCopyState& s = RangeCopy;
  if (position > s.source_size) position = s.source_size;
  if (position <= 0) return 0;
  int64_t w = 2048;
  int64_t end = position;
  for (;;) {
    int64_t start = end > w ? end - w : 0;
    int32_t len = static_cast<int32_t>(end - start);
    if (g_search_window.size() < static_cast<size_t>(len)) g_search_window.resize(static_cast<size_t>(len));
    int32_t got = 0;
    if (FileSeek64(s.source, start, 0) == start) got = FileReadChecked(s.source, g_search_window.data(), len);
    for (int32_t i = got - 4; i >= 0; --i)
      if (is_pack_start(g_search_window.data() + i)) return start + i;
    if (start == 0) return 0;
    if (w * 2 <= kChunkBufferSize) {
      w *= 2;
    } else {
      // The window stays at the scratch size and slides back, overlapping by 3 bytes so that
      // a start code across its start is seen whole.
      end = start + 3;
    }
  }
}

int64_t group_header_start(int64_t position) {
  RangeCopyState& s = RangeCopy;
  if (position <= 0 || position > s.source_size) return position;
  const int64_t from = position > kHeaderLookBack ? position - kHeaderLookBack : 0;
  const int32_t len = static_cast<int32_t>(position - from);
  if (g_search_window.size() < static_cast<size_t>(len) + 3) g_search_window.resize(static_cast<size_t>(len) + 3);
  uint8_t* w = g_search_window.data();
  if (FileSeek64(s.source, from, 0) != from) return position;
  const int32_t got = FileReadChecked(s.source, w, len);
  if (got != len) return position;
  // Back over the start codes before the position: system codes (packs and packets in
  // between) are passed, header units extend the group, anything else ends it.
  int64_t start = position;
  for (int32_t i = len - 4; i >= 0; --i) {
    if (w[i + 2] != 1 || w[i + 1] != 0 || w[i] != 0) continue;
    const uint8_t code = w[i + 3];
    if (code >= 0xB9) continue;
    if (code == 0xB3 || code == 0xB5 || code == 0xB2 || code == 0xB8)
      start = from + i;
    else
      break;
  }
  return start;
}

void blank_video_outside_keep() {
  RangeCopyState& s = RangeCopy;
  if (s.video_keep_from == std::numeric_limits<int64_t>::min() && s.video_keep_to == kNoLimit) return;
  uint8_t* b = s.chunk_buffer;
  for_each_packet(b, s.piece_length, [&](uint8_t id, int32_t at, int32_t n) {
    if (id < 0xE0 || id > 0xEF || n < 9 || (b[at + 6] & 0xC0) != 0x80) return;
    const int32_t payload = 9 + b[at + 8];
    if (payload > n) return;
    auto outside = [&](int32_t k) {
      const int64_t offset = s.piece_start + at + k;
      return offset < s.video_keep_from || offset >= s.video_keep_to;
    };
    // The packet's time stamps belong to the first picture that starts in it; when that
    // picture is zeroed they would stand on the next one kept and repeat its stamps.
    bool stamps_lost = false;
    for (int32_t k = payload; k + 4 <= n; ++k)
      if (b[at + k] == 0 && b[at + k + 1] == 0 && b[at + k + 2] == 1 && b[at + k + 3] == 0) {
        stamps_lost = outside(k);
        break;
      }
    bool zeroed = false;
    for (int32_t k = payload; k < n; ++k)
      if (outside(k)) {
        b[at + k] = 0;
        zeroed = true;
      }
    if (zeroed && stamps_lost && (b[at + 7] & 0xC0) != 0 && (b[at + 7] & 0x3F) == 0) {
      // Only stamps in the header: they become stuffing bytes.
      b[at + 7] = 0;
      std::memset(b + at + 9, 0xFF, static_cast<size_t>(payload - 9));
    }
  });
}

// The next pack start after the one at `pack`, or the input's end.
int64_t find_pack_start_after(int64_t pack) {
  RangeCopyState& s = RangeCopy;
  uint8_t w[4096];
  int64_t at = pack + kPackHeaderLength;
  while (at < s.source_size) {
    if (FileSeek64(s.source, at, 0) != at) return input_end();
    const int32_t got = FileReadChecked(s.source, w, sizeof w);
    if (got < 4) break;
    for (int32_t i = 0; i + 4 <= got; ++i)
      if (is_pack_start(w + i)) return at + i;
    at += got - 3;
  }
  return input_end();
}

void locate_gop_chunk(int64_t frame) {
  RangeCopyState& s = RangeCopy;
  s.chunk_first_frame = frame;
  int64_t count = GopFrameCount(frame);
  int64_t position = GopBytePosition(frame);
  s.chunk_length = 0;
  if (count < 1 || position >= s.source_size) {
    // No group there: nothing to copy and no way forward.
    s.chunk_next_frame = frame;
    s.chunk_start = s.chunk_end = 0;
    s.range_done = true;
    return;
  }
  s.chunk_next_frame = saturating_add(frame, count);
  if (position < 0) position = 0;
  int64_t next_position = GopBytePosition(s.chunk_next_frame);
  const int64_t group_start = group_header_start(position);
  s.chunk_start = find_pack_start_before(group_start);
  // Video bytes of the pack that leads the range but come before its group belong to the
  // picture before it: they become zero stuffing, which a decoder passes over.
  s.video_keep_from = frame == s.range_start ? group_start : std::numeric_limits<int64_t>::min();
  s.video_keep_to = kNoLimit;
  if (next_position == position || next_position >= s.source_size) {
    // The last group: it runs to the input's end.
    s.chunk_end = input_end();
    if (next_position == position) s.range_done = true;
  } else {
    const int64_t next_group = next_position > position ? group_header_start(next_position) : next_position;
    s.chunk_end = find_pack_start_before(next_group);
    if (s.chunk_next_frame >= s.range_end && s.chunk_end < s.source_size) {
      // The range ends here: its last picture runs on into the pack that holds the next
      // group's headers. That pack is taken whole and the next group's bytes in it are zeroed.
      s.chunk_end = find_pack_start_after(s.chunk_end);
      s.video_keep_to = next_group;
    }
  }
  s.chunk_length = s.chunk_end > s.chunk_start ? s.chunk_end - s.chunk_start : 0;
  s.piece_start = s.chunk_start;
}

void read_gop_chunk() {
  RangeCopyState& s = RangeCopy;
  s.piece_length = 0;
  int64_t left = s.chunk_start + s.chunk_length - s.piece_start;
  if (left <= 0 || !s.chunk_buffer) return;
  int32_t want = left < kChunkBufferSize ? static_cast<int32_t>(left) : kChunkBufferSize;
  if (FileSeek64(s.source, s.piece_start, 0) != s.piece_start) return;
  int32_t got = FileReadChecked(s.source, s.chunk_buffer, want);
  if (got <= 0) return;
  if (got < left) got = trim_piece_to_pack(s.chunk_buffer, got);
  s.piece_length = got;
}

void write_gop_chunk() {
  RangeCopyState& s = RangeCopy;
  int32_t done = 0;
  while (done < s.piece_length) {
    ssize_t r = write(s.destination, s.chunk_buffer + done, static_cast<size_t>(s.piece_length - done));
    if (r < 0) {
      if (errno == EINTR) continue;
      ShowSystemError(errno);
      break;
    }
    done += static_cast<int32_t>(r);
  }
  s.output_offset += done;
}

namespace {

// Remembers where the piece about to be written puts each MPEG-audio packet.
void record_piece_audio(AudioEdgeTable* table) {
  RangeCopyState& s = RangeCopy;
  for_each_packet(s.chunk_buffer, s.piece_length, [&](uint8_t id, int32_t at, int32_t) {
    if (id >= 0xC0 && id <= 0xDF) audio_edge_record(id, static_cast<uint64_t>(s.output_offset + at), table);
  });
}

}  // namespace

void sample_chunk_stamps(int64_t frame) {
  RangeCopyState& s = RangeCopy;
  locate_gop_chunk(frame);
  read_gop_chunk();
  s.scan = 0;
  if (s.piece_length >= kScrSpan && is_pack_start(s.chunk_buffer)) s.scr_sample = read_chunk_scr();
  s.scan = 0;
  if (find_chunk_video_pts()) s.video_pts_sample = read_chunk_pts();
  s.scan = 0;
  if (find_chunk_audio_pts()) s.audio_pts_sample = read_chunk_pts();
}

namespace {

uint64_t lowered(uint64_t stamp, int64_t offset) {
  int64_t v = static_cast<int64_t>(stamp) - offset;
  return v < 0 ? 0 : static_cast<uint64_t>(v);
}

}  // namespace

void rebase_chunk_stamps() {
  RangeCopyState& s = RangeCopy;
  for (s.scan = 0; find_chunk_pack(); s.scan += kPackHeaderLength)
    write_chunk_scr(lowered(read_chunk_scr(), s.scr_offset));
  for (s.scan = 0; find_chunk_video_pts(); s.scan += kPackHeaderLength) {
    write_chunk_pts(lowered(read_chunk_pts(), s.video_pts_offset));
    rebase_chunk_dts(s.video_pts_offset);
  }
  for (s.scan = 0; find_chunk_audio_pts(); s.scan += kPackHeaderLength)
    write_chunk_pts(lowered(read_chunk_pts(), s.audio_pts_offset));
}

namespace {

// A pack holding only a video packet with the sequence end code, with the clock reference of
// the last pack written (already rebased).
void append_sequence_end(RangeCopyState& s) {
  uint8_t pack[kPackHeaderLength + 13];
  std::memcpy(pack, s.last_pack_header, kPackHeaderLength);
  if (!is_pack_start(pack) || (pack[4] & 0xC0) != 0x40) return;
  pack[13] = 0xF8;  // no stuffing
  const uint8_t packet[13] = {0, 0, 1, 0xE0, 0, 7, 0x80, 0, 0, 0, 0, 1, 0xB7};
  std::memcpy(pack + kPackHeaderLength, packet, sizeof packet);
  size_t done = 0;
  while (done < sizeof pack) {
    ssize_t r = write(s.destination, pack + done, sizeof pack - done);
    if (r < 0) {
      if (errno == EINTR) continue;
      ShowSystemError(errno);
      return;
    }
    done += static_cast<size_t>(r);
  }
  s.output_offset += static_cast<int64_t>(done);
}

}  // namespace

int32_t copy_rebased_gops(const char* destination_path) {
  RangeCopyState& s = RangeCopy;
  s.scr_offset = s.video_pts_offset = s.audio_pts_offset = 0;
  s.scr_sample = s.video_pts_sample = s.audio_pts_sample = 0;
  int64_t frame = 0;
  sample_chunk_stamps(0);
  uint64_t scr_base = s.scr_sample, video_base = s.video_pts_sample, audio_base = s.audio_pts_sample;
  int32_t count = RangeCount < 0 ? 0 : (RangeCount > kMaxRanges ? kMaxRanges : RangeCount);
  s.output_offset = 0;
  s.last_chunk_end = 0;
  std::memset(s.last_pack_header, 0, sizeof s.last_pack_header);
  g_range_audio.clear();
  for (int32_t i = 0; i < count; ++i) {
    g_range_audio.push_back(std::make_unique<AudioEdgeTable>());
    AudioEdgeTable* audio = g_range_audio.back().get();
    audio_edge_table_clear(audio);
    if (i > 0) {
      sample_chunk_stamps(frame);
      scr_base = s.scr_sample;
      video_base = s.video_pts_sample;
      audio_base = s.audio_pts_sample;
    }
    s.range_start = Ranges[i].InFrame;
    s.range_end = Ranges[i].OutFrame;
    frame = s.range_start;
    sample_chunk_stamps(frame);
    s.scr_offset += static_cast<int64_t>(s.scr_sample - scr_base);
    s.video_pts_offset += static_cast<int64_t>(s.video_pts_sample - video_base);
    s.audio_pts_offset += static_cast<int64_t>(s.audio_pts_sample - audio_base);
    s.range_done = false;
    while (frame < s.range_end) {
      locate_gop_chunk(frame);
      // A chunk larger than the buffer goes in pieces that each end at a pack start.
      while (s.piece_start < s.chunk_start + s.chunk_length) {
        read_gop_chunk();
        if (s.piece_length <= 0) break;
        blank_video_outside_keep();
        rebase_chunk_stamps();
        record_piece_audio(audio);
        for (int32_t i = s.piece_length - kPackHeaderLength; i >= 0; --i)
          if (is_pack_start(s.chunk_buffer + i) && (s.chunk_buffer[i + 4] & 0xC0) == 0x40) {
            std::memcpy(s.last_pack_header, s.chunk_buffer + i, kPackHeaderLength);
            break;
          }
        write_gop_chunk();
        s.last_chunk_end = s.piece_start + s.piece_length;
        s.piece_start += s.piece_length;
      }
      frame = s.chunk_next_frame;
      if (CancelFlag) {
        if (s.source != -1) FileClose(s.source);
        if (s.destination != -1) close(s.destination);
        s.source = s.destination = -1;
        delete_destination(destination_path);
        ui_hooks().ShowFitHideCancel();
        CancelFlag = 0;
        return 1;
      }
      PumpMessages();
      if (s.range_done) break;
    }
  }
  // The copy ends inside the input, so its video has no sequence end code: without one the
  // frame index of the second pass cannot tell that its last pictures are whole and leaves
  // them out. A last pack carries one, unless the last group ran to the input's own end.
  if (s.destination != -1 && s.output_offset > 0 && s.last_chunk_end < input_end()) append_sequence_end(s);
  // Each range begins and ends inside audio frames: as at the edges of a cut, the packets at
  // either end of every range keep whole frames only, so no broken frame stands at a join.
  if (s.destination != -1) close(s.destination);
  s.destination = -1;
  for (const auto& table : g_range_audio) trim_audio_edges(destination_path, table.get());
  g_range_audio.clear();
  return 1;
}

int32_t copy_program_stream_ranges(const char* source_path, const char* destination_path) {
  RangeCopyState& s = RangeCopy;
  s.source = FileOpenChecked(source_path);
  s.source_size = 0;
  if (s.source != -1) {
    int64_t size = FileSeek64(s.source, 0, 2);
    s.source_size = size > 0 ? size : 0;
    FileSeek64(s.source, 0, 0);
  }
  // The temporary file must never be the input itself: deleting it would destroy the input.
  struct stat src_st, dst_st;
  if (s.source != -1 && fstat(s.source, &src_st) == 0 && stat(destination_path, &dst_st) == 0 &&
      src_st.st_dev == dst_st.st_dev && src_st.st_ino == dst_st.st_ino)
    return 101;
  delete_destination(destination_path);
  s.destination = open(destination_path, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, S_IRUSR | S_IWUSR);
  if (s.destination == -1) return 101;
  uint8_t head[4] = {};
  if (s.source == -1 || FileReadChecked(s.source, head, 4) < 4) return 102;
  if (head[0] == 0 && head[1] == 0 && head[2] == 1 && head[3] == 0xBA) return copy_rebased_gops(destination_path);
  if (head[0] == 0x47) return 0;
  return 103;
}

void close_range_copy() {
  RangeCopyState& s = RangeCopy;
  std::free(s.chunk_buffer);
  s.chunk_buffer = nullptr;
  if (s.source != -1) FileClose(s.source);
  if (s.destination != -1) close(s.destination);
  s.source = s.destination = -1;
}

int32_t prepare_range_copy() {
  RangeCopyState& s = RangeCopy;
  copy_path(s.source_path, InputFilePath);
  s.range_start = s.range_end = 0;
  std::free(s.chunk_buffer);
  s.chunk_buffer = static_cast<uint8_t*>(std::malloc(kChunkBufferSize));
  return 0;
}

int32_t copy_ranges_to_temp() {
  RangeCopyState& s = RangeCopy;
  copy_path(s.destination_path, TempFilePath);
  if (!s.chunk_buffer) s.chunk_buffer = static_cast<uint8_t*>(std::malloc(kChunkBufferSize));
  if (!s.chunk_buffer) {
    // Without a buffer nothing can be copied; the caller finds no temporary file.
    delete_destination(s.destination_path);
    return 1;
  }
  int32_t result = copy_program_stream_ranges(s.source_path, s.destination_path);
  close_range_copy();
  return result == 0 ? 0 : 1;
}

#include "cut/range_copier.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <limits>
#include <map>
#include <vector>

#include "cut/audio_trim.h"
#include "cut/copy_index.h"
#include "cut/timestamps.h"
#include "cut/track_units.h"
#include "input/file_source.h"
#include "input/stream_reader.h"
#include "platform/hooks.h"

TimeRange Ranges[kMaxRanges] = {};
int32_t RangeCount = 0;

RangeCopyState RangeCopy = {{{}, {}, -1, -1, 0, 0}, {}, {}, {}, {}, {kRangeCopyDone, 0}};

namespace {

// --- Units of a program stream in memory ------------------------------------------------------

constexpr uint8_t kPackCode = 0xBA;
constexpr uint8_t kSystemHeaderCode = 0xBB;
constexpr uint8_t kProgramEndCode = 0xB9;
constexpr uint8_t kSequenceHeaderCode = 0xB3;
constexpr uint8_t kExtensionCode = 0xB5;
constexpr uint8_t kUserDataCode = 0xB2;
constexpr uint8_t kGopCode = 0xB8;
constexpr uint8_t kSequenceEndCode = 0xB7;
constexpr uint8_t kPictureCode = 0x00;
// Byte 7 of a group-of-pictures header (from its start code): closed_gop and broken_link.
constexpr int32_t kGopFlagsAt = 7;
constexpr uint8_t kClosedGopBit = 0x40;
constexpr uint8_t kBrokenLinkBit = 0x20;

bool is_video_stream(uint8_t id) { return id >= 0xE0 && id <= 0xEF; }
bool is_audio_stream(uint8_t id) { return id >= 0xC0 && id <= 0xDF; }

bool start_code_at(const uint8_t* p, uint8_t code) { return p[0] == 0 && p[1] == 0 && p[2] == 1 && p[3] == code; }
bool is_pack_start(const uint8_t* p) { return start_code_at(p, kPackCode); }

// Offset of the first start code with this code byte whose four bytes lie in b[from, len), or
// -1; jumps from 00 00 01 to 00 00 01.
int32_t next_code_at(const uint8_t* b, int32_t from, int32_t len, uint8_t code) {
  for (const uint8_t* q = find_start_code(b + from, b + len); q && q + 4 <= b + len;
       q = find_start_code(q + 1, b + len))
    if (q[3] == code) return static_cast<int32_t>(q - b);
  return -1;
}

// Offset of the last start code with this code byte whose four bytes lie in b[from, len), or
// -1; jumps back from 00 00 01 to 00 00 01.
int32_t last_code_at(const uint8_t* b, int32_t from, int32_t len, uint8_t code) {
  if (len - from < 4) return -1;
  // The 01 of a start code whose code byte is the last byte.
  for (const uint8_t* q = find_start_code_backward(b + len - 2, b + from); q;
       q = find_start_code_backward(q + 1, b + from))
    if (q[3] == code) return static_cast<int32_t>(q - b);
  return -1;
}

enum class UnitKind { kPack, kPacket, kEnd, kOther };

// A start code where the walk over packs and packets can resume.
bool resumes_units(const uint8_t* p) {
  return p[0] == 0 && p[1] == 0 && p[2] == 1 && (p[3] == kPackCode || p[3] >= kSystemHeaderCode);
}

// Length of a pack header (with its stuffing) at b; 0 when it is not whole in len bytes or not
// a pack header of either form.
int32_t pack_header_length(const uint8_t* b, int32_t len) {
  if (len < ts::kMpeg1PackHeader) return 0;
  if (ts::is_mpeg2_pack(b)) {
    if (len < ts::kMpeg2PackHeader) return 0;
    const int32_t n = ts::kMpeg2PackHeader + (b[ts::kPackStuffingAt] & 7);
    return n <= len ? n : 0;
  }
  return (b[ts::kPackScrAt] & 0xF0) == 0x20 ? ts::kMpeg1PackHeader : 0;
}

// Calls fn(kind, at, n) for every unit of b[0, len) in order: pack headers, packets (system
// header included), the program end code, and the bytes between that are none of these (up
// to the next pack start). With more_follows, a unit cut short at the end is not reported and
// its offset is returned; otherwise len.
template <class Fn>
int32_t walk_units(const uint8_t* b, int32_t len, bool more_follows, Fn&& fn) {
  int32_t i = 0;
  while (i < len) {
    if (len - i < 6) {
      if (more_follows) return i;
      fn(UnitKind::kOther, i, len - i);
      return len;
    }
    const uint8_t* p = b + i;
    if (p[0] == 0 && p[1] == 0 && p[2] == 1) {
      const uint8_t code = p[3];
      if (code == kPackCode) {
        const int32_t n = pack_header_length(p, len - i);
        if (n > 0) {
          fn(UnitKind::kPack, i, n);
          i += n;
          continue;
        }
        if (more_follows && len - i < ts::kMpeg2PackHeader + 7) return i;
      } else if (code == kProgramEndCode) {
        fn(UnitKind::kEnd, i, 4);
        i += 4;
        continue;
      } else if (code >= kSystemHeaderCode) {
        const int32_t n = 6 + (p[4] << 8 | p[5]);
        if (n <= len - i) {
          fn(UnitKind::kPacket, i, n);
          i += n;
          continue;
        }
        if (more_follows) return i;
      }
    }
    // Bytes that are no unit (a damaged header, stray data): passed on as they are, up to the
    // next pack header or packet start code.
    int32_t j = i + 1;
    while (j + 4 <= len) {
      const uint8_t* q = find_start_code(b + j, b + len);
      if (!q || q + 4 > b + len) {
        j = std::max(j, len - 3);
        break;
      }
      j = static_cast<int32_t>(q - b);
      if (resumes_units(q)) break;
      ++j;
    }
    if (j + 4 > len) {
      if (more_follows) {
        const int32_t keep = len - 3 > i ? len - 3 : i + 1;
        fn(UnitKind::kOther, i, keep - i);
        i = keep;
        return i;
      }
      j = len;
    }
    fn(UnitKind::kOther, i, j - i);
    i = j;
  }
  return len;
}

// --- Reading the input ---------------------------------------------------------------------

std::vector<uint8_t> g_search_window;

// The first failure of a copy is the one kept: what follows it is its consequence.
void note_copy_failure(RangeCopyStatus status, int error) {
  RangeCopyOutcome& o = RangeCopy.outcome;
  if (o.status == kRangeCopyDone) o = RangeCopyOutcome{status, error};
}

bool copy_failed() { return RangeCopy.outcome.status != kRangeCopyDone; }

// Reads up to n bytes at an input offset. Bytes the input held when the copy began and no longer
// holds mean that another program shortened it: the copy fails with that reason.
int32_t read_at(int64_t at, uint8_t* out, int32_t n) {
  const CopyFiles& f = RangeCopy.files;
  if (at < 0 || n <= 0 || f.source < 0) return 0;
  int32_t got = 0;
  while (got < n) {
    const ssize_t r = pread(f.source, out + got, static_cast<size_t>(n - got), static_cast<off_t>(at + got));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      note_copy_failure(kRangeCopyInputUnreadable, errno);
      break;
    }
    if (r == 0) {
      if (at <= f.source_size - n) note_copy_failure(kRangeCopyInputChanged, 0);
      break;
    }
    got += static_cast<int32_t>(r);
  }
  return got;
}

// Walks the units of the input from `from` (a pack start) up to `to`, in blocks, calling
// fn(kind, bytes, n, input offset); fn answers false to stop.
template <class Fn>
void walk_input(int64_t from, int64_t to, Fn&& fn) {
  constexpr int32_t kFirstBlock = 1 << 17;
  constexpr int32_t kBlock = 1 << 20;
  constexpr int32_t kSlack = 65542;  // the largest packet, kept whole across blocks
  int64_t at = from;
  to = std::min(to, RangeCopy.files.source_size);
  if (at >= to) return;
  // No larger than what is read: most walks look at a few packs, so the blocks begin small and
  // grow.
  std::vector<uint8_t> block;
  int32_t step = kFirstBlock;
  while (at < to) {
    const int32_t want = static_cast<int32_t>(std::min<int64_t>(to - at, step + kSlack));
    if (block.size() < static_cast<size_t>(want)) block.resize(static_cast<size_t>(want));
    step = std::min(step * 2, kBlock);
    const int32_t got = read_at(at, block.data(), want);
    if (got <= 0) return;
    const bool more = at + got < to;
    bool stop = false;
    const int32_t used = walk_units(block.data(), got, more, [&](UnitKind kind, int32_t i, int32_t n) {
      if (!stop && !fn(kind, block.data() + i, n, at + i)) stop = true;
    });
    if (stop || used <= 0) return;
    at += used;
  }
}

int64_t input_end() {
  CopyFiles& f = RangeCopy.files;
  int64_t end = f.source_size;
  uint8_t tail[4];
  if (end >= 4 && read_at(end - 4, tail, 4) == 4 && start_code_at(tail, kProgramEndCode)) end -= 4;
  return end;
}

// Whether the input's last bytes hold a sequence end code.
bool input_ends_with_sequence_end() {
  constexpr int32_t kTail = 65536;
  const int64_t size = RangeCopy.files.source_size;
  const int64_t from = size > kTail ? size - kTail : 0;
  std::vector<uint8_t> tail(static_cast<size_t>(size - from));
  const int32_t got = read_at(from, tail.data(), static_cast<int32_t>(size - from));
  return last_code_at(tail.data(), 0, got, kSequenceEndCode) >= 0;
}

// The next pack start after the one at `pack`, or the input's end.
int64_t find_pack_start_after(int64_t pack) {
  uint8_t w[4096];
  int64_t at = pack + ts::kMpeg1PackHeader;
  while (at < RangeCopy.files.source_size) {
    const int32_t got = read_at(at, w, sizeof w);
    if (got < 4) break;
    const int32_t i = next_code_at(w, 0, got, kPackCode);
    if (i >= 0) return at + i;
    at += got - 3;
  }
  return input_end();
}

// The SCR (90 kHz) of the first pack at or after `position`; false when none is found soon.
bool scr_near(int64_t position, uint64_t* scr, int64_t* pack) {
  uint8_t w[4096];
  const int32_t got = read_at(position, w, sizeof w);
  for (int32_t i = next_code_at(w, 0, got, kPackCode); i >= 0 && i + ts::kMpeg2PackHeader <= got;
       i = next_code_at(w, i + 1, got, kPackCode))
    if (pack_header_length(w + i, got - i) > 0) {
      *scr = ts::read_scr_base(w + i);
      *pack = position + i;
      return true;
    }
  return false;
}

// --- The video of the input ----------------------------------------------------------------

// The video elementary stream of a stretch of the input: its bytes, and for each packet where
// its payload begins in the input and in the bytes, and its presentation stamp.
struct VideoStretch {
  std::vector<uint8_t> bytes;
  struct Packet {
    int64_t input_offset;
    size_t at;
    int64_t pts;  // -1 when the packet carries none
  };
  std::vector<Packet> packets;
  // The packet the byte at index k came from.
  size_t packet_of(size_t k) const {
    auto it = std::upper_bound(packets.begin(), packets.end(), k,
                               [](size_t v, const Packet& p) { return v < p.at; });
    return it == packets.begin() ? 0 : static_cast<size_t>(it - packets.begin()) - 1;
  }
  // The input offset of the byte at index k.
  int64_t offset_of(size_t k) const {
    const Packet& p = packets[packet_of(k)];
    return p.input_offset + static_cast<int64_t>(k - p.at);
  }
  // Index of the byte that stood at an input offset, or bytes.size() when none did.
  size_t index_of(int64_t input_offset) const {
    for (size_t i = 0; i < packets.size(); ++i) {
      const size_t end = i + 1 < packets.size() ? packets[i + 1].at : bytes.size();
      const int64_t first = packets[i].input_offset;
      if (input_offset >= first && input_offset < first + static_cast<int64_t>(end - packets[i].at))
        return packets[i].at + static_cast<size_t>(input_offset - first);
    }
    return bytes.size();
  }
};

VideoStretch read_video(int64_t from_pack, int64_t bytes_at_most) {
  VideoStretch v;
  int32_t video_id = -1;
  walk_input(from_pack, from_pack + bytes_at_most, [&](UnitKind kind, const uint8_t* p, int32_t n, int64_t at) {
    if (kind != UnitKind::kPacket || !is_video_stream(p[3])) return true;
    if (video_id < 0) video_id = p[3];
    if (p[3] != video_id) return true;
    const ts::PesStamps st = ts::find_pes_stamps(p, n);
    if (st.payload_at >= n) return true;
    v.packets.push_back({at + st.payload_at, v.bytes.size(),
                         st.pts_at >= 0 ? static_cast<int64_t>(ts::read_stamp(p + st.pts_at)) : -1});
    v.bytes.insert(v.bytes.end(), p + st.payload_at, p + n);
    return true;
  });
  return v;
}

// Offset of the next start code 00 00 01 in b[from, len) whose code byte lies in b too, or len.
size_t next_start_code(const std::vector<uint8_t>& b, size_t from) {
  if (from + 3 >= b.size()) return b.size();
  const uint8_t* p = find_start_code(b.data() + from, b.data() + b.size() - 1);
  return p ? static_cast<size_t>(p - b.data()) : b.size();
}

// 90 kHz ticks of one frame period for a frame_rate_code (25 frames a second when unknown).
int64_t frame_period(int32_t code) {
  static const int64_t kPeriods[9] = {3600, 3754, 3750, 3600, 3003, 3000, 1800, 1502, 1500};
  return code >= 1 && code <= 8 ? kPeriods[code] : 3600;
}

constexpr int64_t kVideoLookAhead = 4 << 20;

// --- Video without stamps ------------------------------------------------------------------

// Where the input's video carries no stamp at all, its pictures are timed by the one walk over
// the whole video made when the copy begins: the first picture shown at the input's first sound
// stamp, each later one by the fields shown before it.
tracks::UnstampedClock g_unstamped;

void read_unstamped_clock() {
  // The first sound stamp is looked for near the start only.
  constexpr int64_t kSoundLook = 4 << 20;
  g_unstamped = tracks::UnstampedClock{};
  tracks::PictureScan scan;
  int32_t video_id = -1;
  bool stamped = false, have_sound = false;
  uint64_t first_sound = 0;
  walk_input(0, RangeCopy.files.source_size, [&](UnitKind kind, const uint8_t* p, int32_t n, int64_t at) {
    if (kind != UnitKind::kPacket) return true;
    if (at < kSoundLook) tracks::note_sound_stamp(p, n, &have_sound, &first_sound);
    if (!is_video_stream(p[3])) return true;
    if (video_id < 0) video_id = p[3];
    if (p[3] != video_id) return true;
    const ts::PesStamps st = ts::find_pes_stamps(p, n);
    stamped = st.pts_at >= 0;
    if (stamped) return false;  // a video with stamps times its pictures by them
    if (st.payload_at < n) scan.feed(p + st.payload_at, n - st.payload_at, at + st.payload_at, false, 0);
    return !scan.full();
  });
  if (stamped || !have_sound || copy_failed()) return;
  scan.finish();
  g_unstamped = tracks::unstamped_clock(scan, first_sound);
}

// The time of the first picture at or after `position` on the clock of a video without stamps.
bool unstamped_picture_time(int64_t position, uint64_t* time) {
  const int64_t k = tracks::clock_picture_in(g_unstamped, position, std::numeric_limits<int64_t>::max());
  if (k < 0) return false;
  *time = g_unstamped.shown[static_cast<size_t>(k)];
  return true;
}

// The end of the last picture shown of those from `position` up to `limit`, on that clock.
bool unstamped_video_end(int64_t position, int64_t limit, uint64_t* time) {
  const tracks::UnstampedClock& c = g_unstamped;
  const int64_t k = tracks::clock_picture_in(c, position, limit);
  if (k < 0) return false;
  const uint64_t first = c.shown[static_cast<size_t>(k)];
  int64_t end = 0;
  for (auto i = static_cast<size_t>(k); i < c.offsets.size() && c.offsets[i] < limit; ++i)
    end = std::max(end, ts::stamp_diff(c.shown[i], first) + c.lasts[i]);
  *time = ts::stamp_add(first, end);
  return true;
}

// A video packet of the input (at input offset `at`) in which a picture begins, given that
// picture's stamps from the clock into `out`; its new length, 0 when it keeps its bytes.
int32_t stamp_unstamped_packet(const uint8_t* p, int32_t n, int64_t at, std::vector<uint8_t>& out) {
  if (!g_unstamped.active) return 0;
  const ts::PesStamps st = ts::find_pes_stamps(p, n);
  const int64_t k = tracks::clock_picture_in(g_unstamped, at + st.payload_at, at + n);
  if (k < 0 || st.pts_at >= 0) return 0;
  out.resize(static_cast<size_t>(n) + 2 * ts::kStampBytes);
  return ts::write_pes_stamps(p, n, g_unstamped.shown[static_cast<size_t>(k)], g_unstamped.decoded[static_cast<size_t>(k)],
                              out.data());
}

// Presentation time of the first picture at or after `position` (a group's position): the
// stamp of the packet in which that picture begins when the picture is the first to begin
// there, else from the next stamped picture and the temporal references. False when none.
bool picture_time_in(const VideoStretch& v, int64_t position, uint64_t* time) {
  size_t k = v.index_of(position);
  if (k >= v.bytes.size()) return false;
  int32_t period_code = 0;
  size_t last_stamped_packet = std::numeric_limits<size_t>::max();
  // Earlier pictures of the same packet take its stamp.
  for (size_t j = v.packets[v.packet_of(k)].at; j < k;) {
    j = next_start_code(v.bytes, j);
    if (j >= k) break;
    if (j + 3 < v.bytes.size() && v.bytes[j + 3] == kPictureCode) last_stamped_packet = v.packet_of(j);
    j += 3;
  }
  // Where each picture is shown, counted in frames from the first: the temporal reference
  // within its group, on from the previous group's last picture in the next.
  int64_t base = 0;
  int32_t max_tref = -1;
  bool first_seen = false;
  for (int32_t pictures = 0; pictures < 64;) {
    k = next_start_code(v.bytes, k);
    if (k + 6 > v.bytes.size()) return false;
    const uint8_t code = v.bytes[k + 3];
    if (code == kSequenceHeaderCode && k + 8 < v.bytes.size() && period_code == 0) period_code = v.bytes[k + 7] & 0x0F;
    if (code == kGopCode && first_seen) {
      base += max_tref + 1;
      max_tref = -1;
    }
    if (code == kPictureCode) {
      const int32_t tref = v.bytes[k + 4] << 2 | v.bytes[k + 5] >> 6;
      if (!first_seen) base = -tref;
      first_seen = true;
      max_tref = std::max(max_tref, tref);
      const size_t pk = v.packet_of(k);
      if (pk != last_stamped_packet && v.packets[pk].pts >= 0) {
        const int64_t shown = base + tref;
        *time = ts::stamp_add(static_cast<uint64_t>(v.packets[pk].pts), -shown * frame_period(period_code));
        return true;
      }
      last_stamped_packet = pk;
      ++pictures;
    }
    k += 4;
  }
  return false;
}

bool picture_time_at(int64_t position, uint64_t* time) {
  if (g_unstamped.active) return unstamped_picture_time(position, time);
  const int64_t pack = find_pack_start_before(position + 1);
  // Most groups show their first stamp within a few packs; a longer look only when needed.
  for (int64_t look : {int64_t{1} << 15, int64_t{1} << 18, kVideoLookAhead})
    if (picture_time_in(read_video(pack, look), position, time)) return true;
  return false;
}

// Where the video that starts at `position` ends in time: the end of the last picture shown,
// each picture timed from the last stamp before it and the fields since (multiplexers stamp
// some pictures only; some none after a point), or by the input's picture clock when its video
// carries no stamps.
bool video_end_time(int64_t position, uint64_t* time, int64_t limit = std::numeric_limits<int64_t>::max()) {
  if (unstamped_video_end(position, limit, time)) return true;
  constexpr int64_t kLook = int64_t{64} << 20;
  tracks::PictureScan scan;
  int32_t video_id = -1;
  walk_input(find_pack_start_before(position + 1), std::min(position + kLook, limit), [&](UnitKind kind, const uint8_t* p, int32_t n, int64_t at) {
    if (kind != UnitKind::kPacket || !is_video_stream(p[3])) return true;
    if (video_id < 0) video_id = p[3];
    if (p[3] != video_id) return true;
    const ts::PesStamps st = ts::find_pes_stamps(p, n);
    if (st.payload_at >= n) return true;
    scan.feed(p + st.payload_at, n - st.payload_at, at + st.payload_at, st.pts_at >= 0,
              st.pts_at >= 0 ? ts::read_stamp(p + st.pts_at) : 0);
    return !scan.full();
  });
  scan.finish();
  // The pictures from the position on.
  std::vector<tracks::CodedPicture> pictures;
  for (const tracks::CodedPicture& pic : scan.pictures())
    if (pic.offset >= position) pictures.push_back(pic);
  const std::vector<int64_t> times =
      tracks::picture_times(pictures, scan.rate_code(), scan.rate_extension_n(), scan.rate_extension_d(), nullptr);
  if (times.empty()) return false;
  int64_t end = std::numeric_limits<int64_t>::min();
  for (size_t k = 0; k < pictures.size(); ++k)
    end = std::max(end, times[k] + tracks::fields_ticks(pictures[k].fields, scan.rate_code(), scan.rate_extension_n(),
                                                        scan.rate_extension_d()));
  *time = ts::stamp_add(scan.origin(), end);
  return true;
}

// The sequence header units (header with its matrices, extensions, user data) that begin at
// index k of the video bytes; empty when no sequence header stands there.
std::vector<uint8_t> sequence_header_units(const std::vector<uint8_t>& b, size_t k) {
  constexpr size_t kMaxHeader = 4096;
  if (k + 12 > b.size() || !start_code_at(b.data() + k, kSequenceHeaderCode)) return {};
  size_t end = k + 4;
  for (;;) {
    end = next_start_code(b, end);
    if (end + 4 > b.size()) return {};
    const uint8_t code = b[end + 3];
    if (code != kExtensionCode && code != kUserDataCode) break;
    end += 4;
  }
  if (end - k > kMaxHeader) return {};
  return std::vector<uint8_t>(b.begin() + static_cast<std::ptrdiff_t>(k), b.begin() + static_cast<std::ptrdiff_t>(end));
}

// The sequence header in force at `position`: the last one before it in the video, looked for
// backward over a bounded stretch, else the input's first.
std::vector<uint8_t> sequence_header_before(int64_t position) {
  constexpr int32_t kWindow = 1 << 20;
  constexpr int64_t kLookBack = int64_t{64} << 20;
  // Start codes that are no video sequence header (inside other streams' data) are looked at
  // only so often.
  constexpr int32_t kMaxCandidates = 64;
  int32_t candidates = 0;
  int64_t end = std::min(position, RangeCopy.files.source_size);
  const int64_t stop = position > kLookBack ? position - kLookBack : 0;
  std::vector<uint8_t> w(static_cast<size_t>(std::clamp<int64_t>(end - stop, 0, kWindow)) + 3);
  while (end > stop && candidates < kMaxCandidates) {
    const int64_t from = std::max(stop, end - kWindow);
    const int32_t got = read_at(from, w.data(), static_cast<int32_t>(std::min<int64_t>(end - from + 3, kWindow + 3)));
    // Sequence header codes that begin before `end`, from the last one back.
    const int32_t limit = std::min<int32_t>(got, static_cast<int32_t>(end - from) + 3);
    for (int32_t i = last_code_at(w.data(), 0, limit, kSequenceHeaderCode); i >= 0;
         i = last_code_at(w.data(), 0, i + 3, kSequenceHeaderCode)) {
      if (++candidates > kMaxCandidates) break;
      const int64_t at = from + i;
      const VideoStretch v = read_video(find_pack_start_before(at + 1), 1 << 18);
      std::vector<uint8_t> units = sequence_header_units(v.bytes, v.index_of(at));
      if (!units.empty()) return units;
    }
    end = from;
  }
  const VideoStretch v = read_video(0, kVideoLookAhead);
  for (size_t k = next_start_code(v.bytes, 0); k < v.bytes.size(); k = next_start_code(v.bytes, k + 4))
    if (v.bytes[k + 3] == kSequenceHeaderCode) return sequence_header_units(v.bytes, k);
  return {};
}

// The start code of the first unit of the video at or after a position; -1 when none is near.
int32_t first_video_code_at(int64_t position) {
  const VideoStretch v = read_video(find_pack_start_before(position + 1), 1 << 18);
  for (size_t i = 0; i < v.packets.size(); ++i) {
    const size_t end = i + 1 < v.packets.size() ? v.packets[i + 1].at : v.bytes.size();
    const int64_t first = v.packets[i].input_offset;
    if (first + static_cast<int64_t>(end - v.packets[i].at) <= position) continue;
    const size_t from = v.packets[i].at + static_cast<size_t>(position > first ? position - first : 0);
    const size_t k = next_start_code(v.bytes, from);
    return k + 3 < v.bytes.size() ? v.bytes[k + 3] : -1;
  }
  return -1;
}

// The frame rate of a sequence header's units: its code, and the extension's factors.
struct FrameRate {
  int32_t code = -1;  // -1: no sequence header seen
  int32_t extension_n = 0;
  int32_t extension_d = 0;
};

// Notes the frame rate a unit at b (a start code with at least 10 bytes) gives.
void note_frame_rate(const uint8_t* b, FrameRate* rate) {
  constexpr int32_t kSequenceExtensionId = 1;
  if (b[3] == kSequenceHeaderCode) {
    *rate = FrameRate{b[7] & 0x0F, 0, 0};
  } else if (b[3] == kExtensionCode && rate->code >= 0 && (b[4] >> 4) == kSequenceExtensionId) {
    rate->extension_n = (b[9] >> 5) & 3;
    rate->extension_d = b[9] & 0x1F;
  }
}

// The pictures of a group shown before its first coded picture (its I picture): the B pictures
// that follow it in coded order with a lower temporal reference.
struct GroupLead {
  int64_t ticks = 0;  // the time they show, each for its fields (repeat_first_field adds one)
  bool closed = false;  // closed_gop: the leading pictures can be shown without the group before
  // Input offsets: the first picture's start code, and the video bytes of the leading pictures
  // (from the first one's start code to the start code after the last one).
  int64_t first_picture = -1;
  int64_t from = 0;
  int64_t to = 0;
};

// Reads the leading pictures of the group at `position` in a video stretch; false when the
// stretch ends before they do.
bool group_lead_in(const VideoStretch& v, int64_t position, GroupLead* lead) {
  constexpr int32_t kPictureCodingExtensionId = 8;
  constexpr int32_t kBPicture = 3;
  constexpr int32_t kMaxUnits = 4096;
  size_t k = v.index_of(position);
  if (k >= v.bytes.size()) return false;
  FrameRate rate;
  int32_t first_tref = -1;
  int64_t fields = 0;
  // The last picture seen is a leading B picture, and whether its coding extension was met.
  bool in_lead = false, lead_counted = false;
  auto end_lead_picture = [&] {
    if (in_lead && !lead_counted) fields += 2;  // an MPEG-1 picture: one frame
    in_lead = false;
  };
  bool decided = false, lead_seen = false;
  for (int32_t units = 0; units < kMaxUnits && !decided; ++units) {
    k = next_start_code(v.bytes, k);
    if (k + 10 > v.bytes.size()) return false;
    const uint8_t* u = v.bytes.data() + k;
    const uint8_t code = u[3];
    if (code == kSequenceHeaderCode || code == kGopCode || code == kSequenceEndCode) {
      decided = first_tref >= 0;
      if (decided) break;
      if (code == kGopCode) lead->closed = (u[kGopFlagsAt] & kClosedGopBit) != 0;
      note_frame_rate(u, &rate);
    } else if (code == kExtensionCode) {
      if (first_tref < 0) note_frame_rate(u, &rate);
      if (in_lead && !lead_counted && (u[4] >> 4) == kPictureCodingExtensionId) {
        fields += tracks::picture_fields(u, false);
        lead_counted = true;
      }
    } else if (code == kPictureCode) {
      end_lead_picture();
      const int32_t tref = u[4] << 2 | u[5] >> 6;
      const int32_t type = (u[5] >> 3) & 7;
      if (first_tref < 0) {
        first_tref = tref;
        lead->first_picture = v.offset_of(k);
      } else if (tref != first_tref) {  // not the second field of the first picture
        decided = type != kBPicture || tref > first_tref;
        if (decided) break;
        if (!lead_seen) lead->from = v.offset_of(k);
        lead_seen = in_lead = true;
        lead_counted = false;
      }
    }
    k += 4;
  }
  if (!decided) return false;
  end_lead_picture();
  if (lead_seen) lead->to = v.offset_of(k);
  if (fields > 0 && rate.code < 0) {
    // A group without a sequence header of its own plays at the rate of the one in force.
    const std::vector<uint8_t> units = sequence_header_before(position);
    for (size_t j = 0; j + 10 <= units.size(); j = next_start_code(units, j + 4)) note_frame_rate(units.data() + j, &rate);
  }
  lead->ticks = tracks::fields_ticks(fields, rate.code, rate.extension_n, rate.extension_d);
  return true;
}

// The leading pictures of the group at `position`; none when they cannot be read (the second
// pass then drops those of a broken group, and their time stays).
GroupLead group_lead_at(int64_t position) {
  const int64_t pack = find_pack_start_before(position + 1);
  for (int64_t look : {int64_t{1} << 18, kVideoLookAhead}) {
    GroupLead lead;
    if (group_lead_in(read_video(pack, look), position, &lead)) return lead;
  }
  return GroupLead{};
}

// A picture coding extension's fields (from its start code): structure, top_field_first and
// repeat_first_field.
constexpr int32_t kPictureCodingExtensionId = 8;
constexpr int32_t kFramePicture = 3;
bool is_picture_coding_extension(const uint8_t* u) { return u[3] == kExtensionCode && (u[4] >> 4) == kPictureCodingExtensionId; }
int32_t picture_structure_of(const uint8_t* ext) { return ext[6] & 3; }
int32_t top_field_first_of(const uint8_t* ext) { return ext[7] >> 7; }
int32_t repeat_first_field_of(const uint8_t* ext) { return (ext[7] >> 1) & 1; }

// The first picture at or after index k of a stretch: its coding type, and its coding
// extension's index (bytes.size() when it has none). False when the stretch ends first.
struct PictureAt {
  size_t header;
  size_t extension;
  int32_t type;
};
bool picture_from(const VideoStretch& v, size_t k, PictureAt* pic) {
  for (k = next_start_code(v.bytes, k); k + 10 <= v.bytes.size(); k = next_start_code(v.bytes, k + 4)) {
    if (v.bytes[k + 3] != kPictureCode) continue;
    pic->header = k;
    pic->type = (v.bytes[k + 5] >> 3) & 7;
    const size_t next = next_start_code(v.bytes, k + 4);
    if (next + 10 > v.bytes.size()) return false;
    pic->extension = is_picture_coding_extension(v.bytes.data() + next) ? next : v.bytes.size();
    return true;
  }
  return false;
}

// top_field_first of the first picture at or after an input offset of the video (the input's
// start at 0): 0 or 1, -1 for a picture without a coding extension, -2 when none is found.
int32_t top_field_first_at(int64_t position) {
  const int64_t pack = find_pack_start_before(position + 1);
  for (int64_t look : {int64_t{1} << 15, int64_t{1} << 18, kVideoLookAhead}) {
    const VideoStretch v = read_video(pack, look);
    const size_t k = position <= 0 ? 0 : v.index_of(position);
    PictureAt pic{};
    if (k >= v.bytes.size() || !picture_from(v, k, &pic)) continue;
    return pic.extension < v.bytes.size() ? top_field_first_of(v.bytes.data() + pic.extension) : -1;
  }
  return -2;
}

// The frames the frame index numbers the leading pictures of the group at `position` with, as
// it counts them shown before the group (with the group before it): none for a closed group or
// a broken one, else one for each B picture between its I picture and the next I or P picture.
// -1 where the index could count otherwise: the position is no group header, a picture is a
// field picture, repeats a field or has no coding extension; kLeadCutShort when the stretch
// ends first.
constexpr int64_t kLeadCutShort = -2;

int64_t leading_frames_in(const VideoStretch& v, int64_t position) {
  constexpr int32_t kIPicture = 1, kBPicture = 3;
  constexpr int32_t kMaxPictures = 256;
  const size_t k = v.index_of(position);
  if (k + 8 > v.bytes.size()) return kLeadCutShort;
  if (!start_code_at(v.bytes.data() + k, kGopCode)) return -1;
  const uint8_t flags = v.bytes[k + kGopFlagsAt];
  if (flags & (kClosedGopBit | kBrokenLinkBit)) return 0;
  auto plain_frame = [&](const PictureAt& pic) {
    if (pic.extension >= v.bytes.size()) return false;
    const uint8_t* ext = v.bytes.data() + pic.extension;
    return picture_structure_of(ext) == kFramePicture && repeat_first_field_of(ext) == 0;
  };
  PictureAt pic{};
  if (!picture_from(v, k + 4, &pic)) return kLeadCutShort;
  if (pic.type != kIPicture || !plain_frame(pic)) return -1;
  int64_t frames = 0;
  for (int32_t n = 0; n < kMaxPictures; ++n) {
    if (!picture_from(v, pic.header + 4, &pic)) return kLeadCutShort;
    if (pic.type != kBPicture) return frames;
    if (!plain_frame(pic)) return -1;
    ++frames;
  }
  return -1;
}

int64_t leading_frames_at(int64_t position) {
  const int64_t pack = find_pack_start_before(position + 1);
  for (int64_t look : {int64_t{1} << 18, kVideoLookAhead}) {
    const int64_t frames = leading_frames_in(read_video(pack, look), position);
    if (frames != kLeadCutShort) return frames;
  }
  return -1;
}

// --- Audio by time -------------------------------------------------------------------------

// One stream taken by time (MPEG audio, or an AC-3, DTS, LPCM or subpicture substream), framed
// again: the units whose time lies in the range are kept whole, with their input stamps.
struct AudioStream {
  int32_t slot = -1;
  tracks::TrackFramer framer;
  bool past_end = false;  // a unit at or after the range's end was seen
  std::deque<tracks::TrackUnit> kept;  // waiting to be written
};

struct AudioPicker {
  uint64_t from = 0, to = 0;
  bool active = false;
  std::vector<AudioStream> streams;
  // Slots in the order their streams first appeared in the input since the copy began: the
  // copy writes them in that order, so that a player that takes the first stream it meets takes
  // the input's first.
  std::vector<int32_t> order;

  AudioStream& stream(const tracks::PacketTrack& t) {
    for (AudioStream& s : streams)
      if (s.slot == t.slot) return s;
    if (std::find(order.begin(), order.end(), t.slot) == order.end()) order.push_back(t.slot);
    streams.emplace_back();
    streams.back().slot = t.slot;
    streams.back().framer = tracks::TrackFramer(t.kind);
    return streams.back();
  }
  void begin(uint64_t in, uint64_t out) {
    from = in;
    to = out;
    active = true;
    streams.clear();
  }
  // Every sound stream has shown a unit past the range's end (subpictures are too sparse to
  // wait for).
  bool all_past_end() const {
    bool any = false;
    for (const AudioStream& s : streams) {
      if (s.framer.kind() == tracks::kTrackSubpicture) continue;
      if (!s.past_end) return false;
      any = true;
    }
    return any;
  }
  void split(AudioStream& s, bool at_end) {
    s.framer.split(at_end, [&](tracks::TrackUnit&& u) {
      if (tracks::unit_past_end(u, to)) s.past_end = true;
      if (tracks::unit_in_range(u, from, to)) s.kept.push_back(std::move(u));
    });
  }
  // Takes a packet of a stream that goes by time; false for any other packet.
  bool feed(const uint8_t* packet, int32_t n) {
    if (!active) return false;
    const tracks::PacketTrack t = tracks::classify_packet(packet, n);
    if (t.slot < 0) return false;
    AudioStream& s = stream(t);
    s.framer.feed(t, packet, n);
    split(s, false);
    return true;
  }
  void finish() {
    for (AudioStream& s : streams) {
      split(s, true);
      // Bytes enough for several units and none found: a stream this framer cannot read. It is
      // left out rather than cut through its frames.
      if (s.framer.units_found() == 0 && s.framer.bytes_passed_over() >= kUnreadableBytes && s.slot >= 0)
        RangeCopy.left_out.bits[s.slot / 64] |= uint64_t{1} << (s.slot % 64);
    }
  }
  static constexpr int64_t kUnreadableBytes = 16384;
};

AudioPicker g_audio;

// --- Writing -------------------------------------------------------------------------------

// What goes to the temporary file next, as runs of bytes. Bytes of the lent block (the piece
// being rebased, which stays as it is until it is written) are taken where they stand; any
// others are copied in. The runs are written with one gathered write, so the piece's bytes are
// copied once, by the system, instead of first into a buffer of their own.
class OutputRuns {
 public:
  // Where an insert goes: always the end.
  struct End {};
  End end() const { return End{}; }

  void lend(const uint8_t* block, size_t n) {
    lent_begin_ = block;
    lent_end_ = block + n;
  }
  // Empties the runs; the block lent before is let go.
  void clear() {
    runs_.clear();
    made_.clear();
    size_ = 0;
    lent_begin_ = lent_end_ = nullptr;
  }
  size_t size() const { return size_; }

  void insert(End, const uint8_t* first, const uint8_t* last) {
    const size_t n = static_cast<size_t>(last - first);
    if (n == 0) return;
    size_ += n;
    if (first >= lent_begin_ && last <= lent_end_) {
      // A run of the lent block that goes on where the last one ended grows it.
      if (!runs_.empty() && runs_.back().lent && runs_.back().at + runs_.back().n == first)
        runs_.back().n += n;
      else
        runs_.push_back(Run{first, 0, n, true});
      return;
    }
    if (!runs_.empty() && !runs_.back().lent)
      runs_.back().n += n;
    else
      runs_.push_back(Run{nullptr, made_.size(), n, false});
    made_.insert(made_.end(), first, last);
  }

  // The runs as system buffers, the copied bytes resolved now that they no longer move.
  const std::vector<iovec>& buffers() {
    buffers_.clear();
    for (const Run& r : runs_) {
      const uint8_t* at = r.lent ? r.at : made_.data() + r.made_at;
      buffers_.push_back(iovec{const_cast<uint8_t*>(at), r.n});
    }
    return buffers_;
  }

 private:
  struct Run {
    const uint8_t* at;  // lent: the bytes
    size_t made_at;     // copied: where they begin in made_
    size_t n;
    bool lent;
  };
  std::vector<Run> runs_;
  std::vector<uint8_t> made_;
  std::vector<iovec> buffers_;
  size_t size_ = 0;
  const uint8_t* lent_begin_ = nullptr;
  const uint8_t* lent_end_ = nullptr;
};

// Appends the runs to the temporary file. After the first failed write nothing more is
// written: the copy stops at its next check.
bool write_all(OutputRuns& out) {
  CopyFiles& f = RangeCopy.files;
  if (copy_failed() || f.destination < 0) return false;
  const std::vector<iovec>& all = out.buffers();
  // The system takes at most IOV_MAX buffers in one call; a short write resumes inside one.
  constexpr size_t kMaxBuffers = 1024;
  size_t k = 0, into = 0, done = 0;
  while (k < all.size()) {
    iovec part[kMaxBuffers];
    size_t count = 0;
    for (size_t i = k; i < all.size() && count < kMaxBuffers; ++i, ++count) {
      part[count] = all[i];
      if (i == k) {
        part[count].iov_base = static_cast<uint8_t*>(part[count].iov_base) + into;
        part[count].iov_len -= into;
      }
    }
    const ssize_t r = writev(f.destination, part, static_cast<int>(count));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) {
      note_copy_failure(kRangeCopyWriteFailed, r < 0 ? errno : EIO);
      break;
    }
    done += static_cast<size_t>(r);
    // Past the buffers written whole, into the one written in part.
    size_t left = static_cast<size_t>(r);
    while (k < all.size() && left >= all[k].iov_len - into) {
      left -= all[k].iov_len - into;
      into = 0;
      ++k;
    }
    into += left;
  }
  f.output_offset += static_cast<int64_t>(done);
  return done == out.size();
}

// Stamps are 33-bit and a recording's clock may pass 2^33 (every 26.5 hours): each is counted
// on from the input's first clock reference, so that those after the wrap stay later than those
// before it, and the copy's value is written back modulo 2^33.
uint64_t g_time_origin = 0;
int64_t unwrapped(uint64_t stamp) { return ts::unwrap(stamp, g_time_origin); }

uint64_t lowered(uint64_t stamp, int64_t offset) {
  const int64_t v = unwrapped(stamp) - offset;
  return v < 0 ? 0 : static_cast<uint64_t>(v) & (ts::kStampWrap - 1);
}

// The PTS and DTS of one packet lowered by the range's offset.
void rebase_packet_stamps(uint8_t* p, int32_t n, int64_t offset) {
  const ts::PesStamps st = ts::find_pes_stamps(p, n);
  if (st.pts_at >= 0) ts::write_stamp(p + st.pts_at, lowered(ts::read_stamp(p + st.pts_at), offset));
  if (st.dts_at >= 0) ts::write_stamp(p + st.dts_at, lowered(ts::read_stamp(p + st.dts_at), offset));
}

// 27 MHz ticks that `bytes` bytes take at the program_mux_rate of a pack header (50 bytes a
// second each); 0 when the header gives no rate.
int64_t mux_time(const uint8_t* pack, int64_t bytes) {
  constexpr int64_t kTicksPer50Bytes = 27000000 / 50;
  const uint8_t* r = pack + ts::kPackMuxRateAt;
  const int64_t rate = ts::is_mpeg2_pack(pack) ? (int64_t{r[0]} << 14 | r[1] << 6 | r[2] >> 2)
                                               : (int64_t{pack[9] & 0x7F} << 15 | pack[10] << 7 | pack[11] >> 1);
  return rate > 0 && bytes > 0 ? bytes * kTicksPer50Bytes / rate : 0;
}

// The clock reference of one pack header (standing at output offset `at`) lowered by the
// offset, never below the last one written; remembered as the last pack header. Where it would
// step back (after a join, where the next range's packs were multiplexed for a time the copy
// has shortened), it runs on from the last one at the pack's mux rate, so that the packs are
// not delivered faster than the input's rate allows.
void rebase_pack_scr(uint8_t* p, int32_t n, int64_t at) {
  StampRebase& st = RangeCopy.stamps;
  RangeJoins& j = RangeCopy.joins;
  const int64_t full = unwrapped(ts::read_scr_base(p)) * 300 + ts::read_scr_extension(p);
  int64_t v = full - st.offset * 300;
  if (v < 0) v = 0;
  if (st.scr_written && static_cast<uint64_t>(v) < st.last_scr)
    v = static_cast<int64_t>(st.last_scr) + mux_time(p, at - st.last_pack_at);
  ts::write_scr(p, (static_cast<uint64_t>(v) / 300) & (ts::kStampWrap - 1),
               static_cast<uint32_t>(static_cast<uint64_t>(v) % 300));
  st.last_scr = static_cast<uint64_t>(v);
  st.last_pack_at = at;
  st.scr_written = true;
  const int32_t keep = std::min<int32_t>(n, static_cast<int32_t>(sizeof j.last_pack_header));
  std::memcpy(j.last_pack_header, p, static_cast<size_t>(keep));
  j.last_pack_header_length = keep;
}

// A pack header like the last one written (same form, rate), without stuffing.
size_t model_pack_header(uint8_t* out) {
  const RangeJoins& j = RangeCopy.joins;
  if (j.last_pack_header_length >= ts::kMpeg2PackHeader && ts::is_mpeg2_pack(j.last_pack_header)) {
    std::memcpy(out, j.last_pack_header, ts::kMpeg2PackHeader);
    out[ts::kPackStuffingAt] = 0xF8;
    return ts::kMpeg2PackHeader;
  }
  if (j.last_pack_header_length >= ts::kMpeg1PackHeader) {
    std::memcpy(out, j.last_pack_header, ts::kMpeg1PackHeader);
    return ts::kMpeg1PackHeader;
  }
  // Nothing written yet: an MPEG-2 pack header at SCR 0 and 10.08 Mbit/s.
  static const uint8_t kDefault[ts::kMpeg2PackHeader] = {0, 0, 1, 0xBA, 0x44, 0, 4, 0, 4, 1, 0x01, 0x89, 0xC3, 0xF8};
  std::memcpy(out, kDefault, sizeof kDefault);
  return sizeof kDefault;
}

// One PES packet of `id` with `payload`, its PTS given or none, in a pack of its own or behind
// the units written last.
void append_packet(OutputRuns& out, uint8_t id, const uint8_t* payload, size_t n, const uint64_t* pts,
                   bool new_pack) {
  uint8_t head[ts::kMpeg2PackHeader + 14];
  const size_t h = model_pack_header(head);
  const bool mpeg2 = h == ts::kMpeg2PackHeader;
  size_t k = new_pack ? h : 0;
  head[k++] = 0;
  head[k++] = 0;
  head[k++] = 1;
  head[k++] = id;
  const size_t length_at = k;
  k += 2;
  if (mpeg2) {
    head[k++] = 0x81;
    head[k++] = pts ? 0x80 : 0;
    head[k++] = pts ? ts::kStampBytes : 0;
  }
  if (pts) {
    head[k] = 0x20;
    ts::write_stamp(head + k, *pts);
    k += ts::kStampBytes;
  } else if (!mpeg2) {
    head[k++] = 0x0F;
  }
  const size_t length = k - length_at - 2 + n;
  head[length_at] = static_cast<uint8_t>(length >> 8);
  head[length_at + 1] = static_cast<uint8_t>(length);
  out.insert(out.end(), head, head + k);
  out.insert(out.end(), payload, payload + n);
}

// The kept units of every stream, written behind the last pack as one pack of packets of whole
// units.
void append_kept_audio(OutputRuns& out) {
  const int64_t offset = RangeCopy.stamps.offset;
  bool header_written = false;
  std::vector<std::vector<uint8_t>> payloads;
  for (int32_t slot : g_audio.order) {
    auto it = std::find_if(g_audio.streams.begin(), g_audio.streams.end(),
                           [&](const AudioStream& a) { return a.slot == slot; });
    if (it == g_audio.streams.end()) continue;
    AudioStream& s = *it;
    const uint8_t id = tracks::slot_stream_id(s.slot);
    for (size_t f = 0; f < s.kept.size();) {
      const size_t count = tracks::units_for_packet(s.framer.kind(), s.kept, f, s.kept.size());
      tracks::packet_payloads(s.slot, s.kept, f, count, &payloads);
      const uint64_t pts = lowered(s.kept[f].pts, offset);
      for (size_t k = 0; k < payloads.size(); ++k) {
        append_packet(out, id, payloads[k].data(), payloads[k].size(), k == 0 ? &pts : nullptr, !header_written);
        header_written = true;
      }
      f += count;
    }
    s.kept.clear();
  }
}

// --- The chunk -----------------------------------------------------------------------------

// Zeroes the video payload bytes of a packet outside the keep window; the packet's stamps go
// when the picture they belong to is zeroed.
void blank_video_packet(uint8_t* p, int32_t n, int64_t input_offset, const ChunkWindow& c) {
  const ts::PesStamps st = ts::find_pes_stamps(p, n);
  const int32_t payload = st.payload_at;
  auto outside = [&](int32_t k) {
    const int64_t at = input_offset + k;
    return at < c.keep_from || at >= c.keep_to || (at >= c.drop_from && at < c.drop_to);
  };
  const bool meets_drop = input_offset + payload < c.drop_to && input_offset + n > c.drop_from;
  if (!outside(payload) && !outside(n - 1) && !meets_drop) return;
  bool stamps_lost = false;
  for (int32_t k = payload; k + 4 <= n; ++k)
    if (start_code_at(p + k, kPictureCode)) {
      stamps_lost = outside(k);
      break;
    }
  for (int32_t k = payload; k < n; ++k)
    if (outside(k)) p[k] = 0;
  if (stamps_lost && st.pts_at >= 0 && (p[6] & 0xC0) == 0x80 && (p[ts::kPesFlagsAt] & 0x3F) == 0) {
    p[ts::kPesFlagsAt] = 0;
    std::memset(p + ts::kPesStampsAt, 0xFF, static_cast<size_t>(payload - ts::kPesStampsAt));
  }
}

// The decoding time of the chunk's first picture moves on by the chunk's decode delay, never
// past its presentation time. Its stamps stand in the packet in which its headers or the
// picture itself begin: a packet whose payload meets the bytes from the group's headers to the
// picture's start code.
void delay_first_picture(uint8_t* p, int32_t n, int64_t input_offset, const ChunkWindow& c) {
  if (c.decode_delay <= 0 || c.first_picture < 0) return;
  const ts::PesStamps st = ts::find_pes_stamps(p, n);
  if (st.dts_at < 0 || st.pts_at < 0) return;
  if (input_offset + n <= c.keep_from || input_offset + st.payload_at >= c.first_picture + 4) return;
  const uint64_t pts = ts::read_stamp(p + st.pts_at);
  const uint64_t dts = ts::stamp_add(ts::read_stamp(p + st.dts_at), c.decode_delay);
  ts::write_stamp(p + st.dts_at, ts::stamp_diff(dts, pts) > 0 ? pts : dts);
}

// Sets broken_link in the first group-of-pictures header of the piece's video at or after the
// keep window's start, when that group is open: its leading B pictures predict from a picture
// the copy does not hold, and the second pass drops them. The header may span packets.
void mark_open_group_broken(uint8_t* b, int32_t len, int64_t piece_start, int64_t keep_from) {
  // The first video payload bytes of the piece from keep_from on; the header stands there.
  constexpr size_t kLook = 65536;
  std::vector<uint8_t*> video;
  walk_units(b, len, false, [&](UnitKind kind, int32_t i, int32_t n) {
    if (kind != UnitKind::kPacket || !is_video_stream(b[i + 3])) return;
    const ts::PesStamps st = ts::find_pes_stamps(b + i, n);
    for (int32_t k = st.payload_at; k < n && video.size() < kLook; ++k)
      if (piece_start + i + k >= keep_from) video.push_back(b + i + k);
  });
  for (size_t k = 0; k + kGopFlagsAt < video.size(); ++k) {
    if (*video[k] != 0 || *video[k + 1] != 0 || *video[k + 2] != 1) continue;
    const uint8_t code = *video[k + 3];
    if (code == kPictureCode) return;  // a picture before any group header
    if (code != kGopCode) continue;
    uint8_t& flags = *video[k + kGopFlagsAt];
    if (!(flags & kClosedGopBit)) flags |= kBrokenLinkBit;
    return;
  }
}

// Cuts a piece that does not reach the chunk's end back to its last pack start.
int32_t trim_piece_to_pack(const uint8_t* b, int32_t got) {
  const int32_t i = last_code_at(b, 1, got, kPackCode);
  return i > 0 ? i : got;
}

int64_t saturating_add(int64_t a, int64_t b) {
  if (b > 0 && a > std::numeric_limits<int64_t>::max() - b) return std::numeric_limits<int64_t>::max();
  if (b < 0 && a < std::numeric_limits<int64_t>::min() - b) return std::numeric_limits<int64_t>::min();
  return a + b;
}

// One group of a range as the lookups give it.
struct GroupSpan {
  int64_t first_frame;
  int64_t next_frame;
  int64_t position;
  int64_t next_position;  // -1: the group runs to the input's end
};

// The groups of a range, asking the lookups once per group. Stops at a group that is not
// there, at the input's end, at positions that do not move forward, and at the group of the
// range's OUT I-frame when OUT lies inside it: a group may count the B pictures shown before
// its I picture among its frames (the lookups do so for an I picture without a GOP header
// after a closed group), and those lie before OUT but are coded after it. (An OUT that is the
// frame count may answer the last group, which ends at OUT and is copied.)
std::vector<GroupSpan> plan_range_groups(int64_t range_start, int64_t range_end) {
  constexpr size_t kMaxGroups = 1 << 20;
  std::vector<GroupSpan> groups;
  const int64_t size = RangeCopy.files.source_size;
  const int64_t out_group = GopBytePosition(range_end);
  int64_t frame = range_start;
  int64_t position = GopBytePosition(frame);
  while (frame < range_end && groups.size() < kMaxGroups) {
    const int64_t count = GopFrameCount(frame);
    if (count < 1 || position >= size) break;
    if (!groups.empty() && position == out_group && saturating_add(frame, count) > range_end) break;
    if (position < 0) position = 0;
    const int64_t next = saturating_add(frame, count);
    int64_t next_position = GopBytePosition(next);
    // The frame count answers no group (offset 0), the last group answers itself: both end
    // the input's video.
    const bool last = next_position <= position || next_position >= size;
    if (last) next_position = -1;
    groups.push_back({frame, next, position, next_position});
    if (last) break;
    frame = next;
    position = next_position;
  }
  return groups;
}

// Finds the chunk of one group: from the pack before the headers that lead it to the pack
// before the next group's headers, or, at a range's end, through the pack holding them.
// Where a group's headers and the pack before them begin, kept for the next chunk, which
// begins where this one ends.
struct GroupEdge {
  int64_t position = -1;
  int64_t headers = 0;
  int64_t pack = 0;
  int64_t lead = 0;  // the navigation packs right before `pack`, which belong to the group
};
GroupEdge g_next_edge;
// Every edge found in this copy, by position: the clock check of a range and its copy both ask
// for each group's edge, and each search reads back from the group over the stuffing before it.
std::map<int64_t, GroupEdge> g_edges;

// Whether the pack at b[0, n) is a navigation pack: private stream 2 data (a system header
// beside it), no audio or video.
bool is_navigation_pack(const uint8_t* b, int32_t n) {
  bool navigation = false, media = false;
  walk_units(b, n, false, [&](UnitKind kind, int32_t i, int32_t) {
    if (kind != UnitKind::kPacket) return;
    const uint8_t id = b[i + 3];
    if (id == 0xBF) navigation = true;
    if (is_video_stream(id) || is_audio_stream(id) || id == 0xBD) media = true;
  });
  return navigation && !media;
}

GroupEdge find_group_edge(int64_t position) {
  constexpr int32_t kMaxNavigationPack = 8192;
  GroupEdge e;
  e.position = position;
  e.headers = group_header_start(position);
  e.pack = find_pack_start_before(e.headers + 1);
  e.lead = e.pack;
  uint8_t pack[kMaxNavigationPack];
  for (int32_t k = 0; k < 2 && e.lead > 0; ++k) {
    const int64_t before = find_pack_start_before(e.lead);
    const int64_t n = e.lead - before;
    if (n <= 0 || n > kMaxNavigationPack || read_at(before, pack, static_cast<int32_t>(n)) != n ||
        !is_navigation_pack(pack, static_cast<int32_t>(n)))
      break;
    e.lead = before;
  }
  return e;
}

GroupEdge group_edge(int64_t position) {
  if (g_next_edge.position == position && position >= 0) return g_next_edge;
  const auto known = g_edges.find(position);
  if (known != g_edges.end()) return known->second;
  const GroupEdge e = find_group_edge(position);
  g_edges.emplace(position, e);
  return e;
}

void locate_chunk(const GroupSpan& g, bool first, bool last) {
  ChunkWindow& c = RangeCopy.chunk;
  c.first_frame = g.first_frame;
  c.next_frame = g.next_frame;
  const GroupEdge edge = group_edge(g.position);
  const int64_t group_start = edge.headers;
  c.start = edge.lead;
  c.skip_from = c.skip_to = 0;
  c.drop_from = c.drop_to = 0;
  c.first_picture = -1;
  c.decode_delay = 0;
  c.keep_from = first ? group_start : std::numeric_limits<int64_t>::min();
  c.keep_to = std::numeric_limits<int64_t>::max();
  c.first_of_range = first;
  c.last_of_range = last;
  if (g.next_position < 0) {
    c.end = input_end();
  } else {
    g_next_edge = group_edge(g.next_position);
    const int64_t next_group = g_next_edge.headers;
    c.end = g_next_edge.lead;
    if (last && c.end < RangeCopy.files.source_size) {
      // The range's last picture runs on into the pack that holds the next group's headers:
      // that pack is taken whole and the next group's bytes in it are zeroed.
      // The navigation packs in front of it lead the next group and are left out.
      c.skip_from = g_next_edge.lead;
      c.skip_to = g_next_edge.pack;
      c.end = find_pack_start_after(g_next_edge.pack);
      c.keep_to = next_group;
    }
  }
  if (c.end < c.start) c.end = c.start;
  c.length = c.end - c.start;
  c.piece_start = c.start;
}

// The leading pictures of a range's first group go with the copy when the group is open: they
// cannot be shown, and their time is not the range's. The I picture is then decoded in the
// place of the first of them, so that decoding times still run on from the range before.
void drop_leading_pictures(const GroupLead& lead) {
  ChunkWindow& c = RangeCopy.chunk;
  if (lead.closed || lead.to <= lead.from || lead.first_picture < 0) return;
  c.drop_from = lead.from;
  c.drop_to = lead.to;
  c.first_picture = lead.first_picture;
  c.decode_delay = lead.ticks;
}

}  // namespace

int64_t find_pack_start_before(int64_t position) {
  const CopyFiles& f = RangeCopy.files;
  if (position > f.source_size) position = f.source_size;
  if (position <= 0) return 0;
  int64_t w = 2048;
  int64_t end = position;
  for (;;) {
    const int64_t start = end > w ? end - w : 0;
    const int32_t len = static_cast<int32_t>(end - start);
    if (g_search_window.size() < static_cast<size_t>(len)) g_search_window.resize(static_cast<size_t>(len));
    const int32_t got = read_at(start, g_search_window.data(), len);
    const int32_t i = last_code_at(g_search_window.data(), 0, got, kPackCode);
    if (i >= 0) return start + i;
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
  if (position <= 0 || position > RangeCopy.files.source_size) return position;
  // The headers stand right before the position: a small window first, a wider one only when
  // the headers run on to its start.
  for (int32_t look : {4096, 65536}) {
    const int64_t from = position > look ? position - look : 0;
    const int32_t len = static_cast<int32_t>(position - from);
    if (g_search_window.size() < static_cast<size_t>(len) + 3) g_search_window.resize(static_cast<size_t>(len) + 3);
    uint8_t* w = g_search_window.data();
    if (read_at(from, w, len) != len) return position;
    // Back over the start codes before the position: system codes (packs and packets in
    // between) are passed, header units extend the group, anything else ends it.
    int64_t start = position;
    bool ended = false;
    for (int32_t i = len - 4; i >= 0; --i) {
      if (w[i + 2] != 1 || w[i + 1] != 0 || w[i] != 0) continue;
      const uint8_t code = w[i + 3];
      if (code >= kProgramEndCode) continue;
      if (code == kSequenceHeaderCode || code == kExtensionCode || code == kUserDataCode || code == kGopCode) {
        start = from + i;
      } else {
        ended = true;
        break;
      }
    }
    if (ended || from == 0) return start;
  }
  return position;
}

namespace {

// Reads the next piece of the chunk into the buffer.
void read_piece() {
  ChunkWindow& c = RangeCopy.chunk;
  c.piece_length = 0;
  const int64_t left = c.start + c.length - c.piece_start;
  if (left <= 0 || !c.buffer) return;
  const int32_t want = left < kChunkBufferSize ? static_cast<int32_t>(left) : kChunkBufferSize;
  int32_t got = read_at(c.piece_start, c.buffer, want);
  if (got <= 0) return;
  if (got < left) got = trim_piece_to_pack(c.buffer, got);
  c.piece_length = got;
}

// A video packet given stamps, which may be longer than the input's.
std::vector<uint8_t> g_stamped_packet;

// The groups copied so far, for the copy's own frame index; the last one is being copied.
std::vector<CopiedGroup> g_copied;

// The start code at the entry of the group being copied, gathered across the packets it spans.
struct EntryCode {
  uint8_t bytes[4];
  int32_t have = 4;    // below 4 while bytes are still to come
  uint8_t stream = 0;  // the video stream they come in
};
EntryCode g_entry_code;

// Notes where the entry of the group being copied lands in the copy, once the video packet
// that holds it is written, and whether a group header begins there: p[0, n) stands for the
// input's bytes from `base` on, and goes to the copy at `output_at`.
void note_group_entry(const uint8_t* p, int32_t n, int64_t base, int64_t output_at) {
  if (g_copied.empty()) return;
  CopiedGroup& g = g_copied.back();
  if (g.output_position >= 0 && (g_entry_code.have >= 4 || p[3] != g_entry_code.stream)) return;
  const int32_t payload = ts::find_pes_stamps(p, n).payload_at;
  int64_t from = payload;
  if (g.output_position < 0) {
    from = g.input_position - base;
    if (from < payload || from >= n) return;
    g.output_position = output_at + from;
    g_entry_code.have = 0;
    g_entry_code.stream = p[3];
  }
  for (int64_t k = from; k < n && g_entry_code.have < 4; ++k) g_entry_code.bytes[g_entry_code.have++] = p[k];
  if (g_entry_code.have == 4) g.at_group_header = start_code_at(g_entry_code.bytes, kGopCode);
}

// One pass over the piece: clock references and stamps rebased, the range's own audio taken
// out of its packets (it is written again, by time, behind each pack), program end codes
// dropped; the result goes to `out`.
void rebase_piece(OutputRuns& out) {
  ChunkWindow& c = RangeCopy.chunk;
  const int64_t offset = RangeCopy.stamps.offset;
  uint8_t* b = c.buffer;
  // The current pack's header, written with the first unit the pack keeps: a pack that held
  // only audio is left out.
  const uint8_t* header = nullptr;
  int32_t header_length = 0;
  bool in_pack = false;
  uint64_t clock = 0;
  auto open_pack = [&] {
    if (header) out.insert(out.end(), header, header + header_length);
    header = nullptr;
  };
  out.clear();
  out.lend(b, static_cast<size_t>(c.piece_length));
  walk_units(b, c.piece_length, false, [&](UnitKind kind, int32_t i, int32_t n) {
    uint8_t* p = b + i;
    const int64_t at = c.piece_start + i;
    if (at >= c.skip_from && at < c.skip_to) return;
    switch (kind) {
      case UnitKind::kPack:
        // The frames completed in the pack before (and, behind the range's first pack, those
        // found in front of the range) follow it.
        if (in_pack) append_kept_audio(out);
        clock = ts::read_scr_base(p);
        rebase_pack_scr(p, n, RangeCopy.files.output_offset + static_cast<int64_t>(out.size()));
        header = p;
        header_length = n;
        in_pack = true;
        return;
      case UnitKind::kEnd:
        return;
      case UnitKind::kOther:
        open_pack();
        out.insert(out.end(), p, p + n);
        return;
      case UnitKind::kPacket:
        break;
    }
    const uint8_t id = p[3];
    if (g_audio.feed(p, n)) return;
    open_pack();
    if (is_video_stream(id)) {
      // A picture of a video without stamps gets its own; header bytes added move the
      // packet's payload on by as many.
      int64_t payload_shift = 0;
      if (const int32_t stamped = stamp_unstamped_packet(p, n, at, g_stamped_packet); stamped > 0) {
        payload_shift = stamped - n;
        p = g_stamped_packet.data();
        n = stamped;
      }
      blank_video_packet(p, n, at - payload_shift, c);
      delay_first_picture(p, n, at - payload_shift, c);
      note_group_entry(p, n, at - payload_shift, RangeCopy.files.output_offset + static_cast<int64_t>(out.size()));
    }
    rebase_packet_stamps(p, n, offset);
    out.insert(out.end(), p, p + n);
  });
  if (in_pack) append_kept_audio(out);
  // The timeline's marker shows how far the copy has come in the input.
  MoveTimelineMarker(static_cast<uint32_t>(clock / 90));
}

// A pack holding only a video packet with the sequence end code, at the last clock reference.
void append_sequence_end(OutputRuns& out) {
  static const uint8_t kEnd[4] = {0, 0, 1, kSequenceEndCode};
  append_packet(out, 0xE0, kEnd, sizeof kEnd, nullptr, true);
}

// Audio packs of the range's own frames muxed before its first pack.
constexpr int64_t kAudioLeadMax = 2 * ts::kTicksPerSecond;
// Beyond the range's video end, audio of the range can stand only in packs whose clock is
// below its presentation time; a margin for multiplexers that are late.
constexpr int64_t kAudioLagMax = ts::kTicksPerSecond / 2;
constexpr int64_t kAudioScanBytes = int64_t{48} << 20;

// The first pack whose clock reference is at least `scr`, searched by halving between
// `low` and `high` (pack starts).
int64_t first_pack_at_clock(int64_t low, int64_t high, uint64_t scr) {
  while (high - low > 4096) {
    const int64_t mid = low + (high - low) / 2;
    uint64_t s = 0;
    int64_t pack = 0;
    if (scr_near(mid, &s, &pack) && pack < high && ts::stamp_diff(s, scr) < 0)
      low = pack;
    else
      high = mid;
  }
  return low;
}

// Feeds the audio packets of the input between two positions to the picker; stops early at a
// pack whose clock reference reaches `stop_scr` (when given) or when every stream is past the
// range's end.
void scan_audio(int64_t from, int64_t to, const uint64_t* stop_scr) {
  walk_input(from, to, [&](UnitKind kind, const uint8_t* p, int32_t n, int64_t) {
    if (kind == UnitKind::kPack && stop_scr) {
      if (ts::stamp_diff(ts::read_scr_base(p), *stop_scr) >= 0) return false;
      if (g_audio.all_past_end()) return false;
    }
    if (kind == UnitKind::kPacket) g_audio.feed(p, n);
    return true;
  });
}

// Closes both files and removes the temporary file, which this copy created.
void remove_destination(const char* destination_path) {
  CopyFiles& f = RangeCopy.files;
  if (f.source != -1) FileClose(f.source);
  if (f.destination != -1) close(f.destination);
  f.source = f.destination = -1;
  unlink(destination_path);
}

// Whether the copy stops here: on the cancel request, or after a failure. Either way the
// temporary file goes.
bool cancelled(const char* destination_path) {
  if (!CancelFlag && !copy_failed()) return false;
  remove_destination(destination_path);
  if (CancelFlag) {
    ui_hooks().ShowFitHideCancel();
    CancelFlag = 0;
    note_copy_failure(kRangeCopyCancelled, 0);
  }
  return true;
}

// The times of a range's video: where its first picture shown begins, and where its last
// picture shown ends. The leading pictures of the group after the range are not copied: the
// range ends that long before that group's I picture, so that the next range follows on from its
// last picture and the sound of those pictures is left out with them. The leading pictures of
// the range's own first group are copied only when the group is closed; those of an open one
// are left out with their time (drop_leading_pictures).
// A stretch that ends where the input's clock steps (the next group's times belong to another
// recording) ends with its own last picture.
bool range_times(const std::vector<GroupSpan>& groups, const GroupLead& first, uint64_t* in, uint64_t* out,
                 bool ends_at_step = false) {
  if (!picture_time_at(groups.front().position, in)) return false;
  if (first.closed) *in = ts::stamp_add(*in, -first.ticks);
  const GroupSpan& last = groups.back();
  if (ends_at_step) return video_end_time(last.position, out, last.next_position);
  if (last.next_position >= 0 && picture_time_at(last.next_position, out)) {
    *out = ts::stamp_add(*out, -group_lead_at(last.next_position).ticks);
    return true;
  }
  return video_end_time(last.position, out);
}

// Writes, before a range whose first group has no sequence header of its own, the one in
// force (with its extensions and matrices), and a group header when the range begins at a
// picture; at the clock of the range's first pack.
void write_missing_headers(int64_t group_start, int64_t first_pack) {
  const int32_t code = first_video_code_at(group_start);
  if (code == kSequenceHeaderCode) return;
  std::vector<uint8_t> units = sequence_header_before(group_start);
  if (code != kGopCode) {
    // Time code 0 with its marker bit; an open group whose leading pictures are broken.
    static const uint8_t kGop[8] = {0, 0, 1, kGopCode, 0x00, 0x08, 0x00, kBrokenLinkBit};
    units.insert(units.end(), kGop, kGop + sizeof kGop);
  }
  uint8_t first[ts::kMpeg2PackHeader];
  const int32_t got = read_at(first_pack, first, sizeof first);
  const int32_t n = pack_header_length(first, got);
  if (n > 0) rebase_pack_scr(first, n, RangeCopy.files.output_offset);
  OutputRuns pack;
  append_packet(pack, 0xE0, units.data(), units.size(), nullptr, true);
  write_all(pack);
}

// Copies one range; false when the copy was cancelled (the destination is gone then).
// Where the input's clock steps inside a range (recordings joined, a channel switch): the
// indexes of the groups that begin a stretch, with 0 first and the group count last. A group
// whose first pack's clock is more than a second before the group before it, or further after
// it than its pictures and a margin, begins one.
std::vector<size_t> clock_steps(const std::vector<GroupSpan>& groups) {
  constexpr int64_t kBack = ts::kTicksPerSecond;
  constexpr int64_t kAhead = 5 * ts::kTicksPerSecond;
  constexpr int64_t kLongestFrame = 3754 * 3 / 2;  // 23.976 frames a second, a field repeated
  std::vector<size_t> steps{0};
  uint64_t previous = 0;
  bool have = false;
  for (size_t g = 0; g < groups.size(); ++g) {
    uint64_t scr = 0;
    int64_t pack = 0;
    const bool clocked = scr_near(group_edge(groups[g].position).pack, &scr, &pack);
    if (clocked && have && g > 0) {
      const int64_t d = ts::stamp_diff(scr, previous);
      const int64_t frames = groups[g - 1].next_frame - groups[g - 1].first_frame;
      if (d < -kBack || d > frames * kLongestFrame + kAhead) steps.push_back(g);
    }
    if (clocked) previous = scr;
    have = have || clocked;
  }
  steps.push_back(groups.size());
  return steps;
}

// Copies one stretch of a range (the whole range, unless the input's clock steps inside it);
// false when the copy was cancelled (the destination is gone then). Only the range's own edges
// cut pictures: at a clock step inside it the video runs on.
bool copy_range(const std::vector<GroupSpan>& groups, const GroupLead& first_lead, const char* destination_path,
                OutputRuns& out, bool range_start = true, bool range_end = true) {
  RangeCopyState& s = RangeCopy;
  ChunkWindow& c = s.chunk;
  RangeJoins& j = s.joins;
  const size_t count = groups.size();
  locate_chunk(groups[0], range_start, count == 1 && range_end);
  if (range_start) drop_leading_pictures(first_lead);
  const int64_t range_first_pack = c.start;
  g_audio.active = false;
  g_audio.streams.clear();
  if (j.has_times && !range_start) {
    // A recording that begins at a clock step has no sound in front of its first pack.
    g_audio.begin(j.video_in, j.video_out);
  } else if (j.has_times) {
    // The sound of the range, by time: first what stands in the input in front of its first
    // pack (it is written behind that pack).
    g_audio.begin(j.video_in, j.video_out);
    uint64_t scr = 0;
    int64_t pack = 0;
    if (scr_near(range_first_pack, &scr, &pack)) {
      const int64_t low =
          range_first_pack > kAudioScanBytes ? find_pack_start_before(range_first_pack - kAudioScanBytes) : 0;
      scan_audio(first_pack_at_clock(low, range_first_pack, ts::stamp_add(scr, -kAudioLeadMax)), range_first_pack,
                 nullptr);
    }
  }
  if (range_start) write_missing_headers(c.keep_from, range_first_pack);
  for (size_t g = 0; g < count; ++g) {
    if (g > 0) locate_chunk(groups[g], false, g + 1 == count && range_end);
    const bool ends_range = g + 1 == count && range_end;
    g_copied.push_back(CopiedGroup{groups[g].position, -1, groups[g].first_frame, groups[g].next_frame,
                                   g == 0 && range_start, ends_range, false,
                                   ends_range && groups[g].next_position >= 0 ? leading_frames_at(groups[g].next_position) : -1});
    while (c.piece_start < c.start + c.length) {
      read_piece();
      if (c.piece_length <= 0) break;
      if (c.first_of_range && c.piece_start == c.start)
        mark_open_group_broken(c.buffer, c.piece_length, c.piece_start, c.keep_from);
      rebase_piece(out);
      if (!write_all(out)) break;
      j.last_chunk_end = c.piece_start + c.piece_length;
      c.piece_start += c.piece_length;
    }
    if (cancelled(destination_path)) return false;
    PumpMessages();
  }
  // Then the sound multiplexed after the range's video, up to where none of it can stand.
  if (g_audio.active) {
    // Before a clock step the input's next packs are the next recording's.
    const uint64_t stop = ts::stamp_add(j.video_out, kAudioLagMax);
    if (range_end) scan_audio(j.last_chunk_end, j.last_chunk_end + kAudioScanBytes, &stop);
    g_audio.finish();
    out.clear();
    append_kept_audio(out);
    write_all(out);
  }
  g_audio.active = false;
  return true;
}

}  // namespace

bool range_copy_left_out_tracks() { return RangeCopy.left_out.bits[0] != 0 || RangeCopy.left_out.bits[1] != 0; }

std::string range_copy_left_out_text() {
  static const char* const kKinds[] = {"", "MPEG audio", "AC-3", "DTS", "LPCM", "subpicture"};
  std::string text;
  char id[8];
  for (int32_t slot = 0; slot < tracks::kTrackSlots; ++slot) {
    if (!(RangeCopy.left_out.bits[slot / 64] >> (slot % 64) & 1)) continue;
    const tracks::TrackKind kind = tracks::slot_kind(slot);
    std::snprintf(id, sizeof id, "0x%02X", kind == tracks::kTrackMpegAudio ? tracks::slot_stream_id(slot)
                                                                            : tracks::slot_substream(slot));
    if (!text.empty()) text += ", ";
    text += std::string(kKinds[kind]) + " " + id;
  }
  return text;
}

namespace {

// Writes the copy's frame index beside it, under the name the second pass's open looks for,
// made from the input's own index file (which the open of the input left there). Only where
// nothing stands at that name, and only when the copy's first picture gives the field order
// the input's first picture gave, by which the input's index counted repeated fields. Without
// it the second pass indexes the copy itself.
void save_copy_index(const char* destination_path) {
  const CopyFiles& f = RangeCopy.files;
  if (g_copied.empty() || top_field_first_at(0) != top_field_first_at(g_copied.front().input_position)) return;
  copy_index_save(f.source_path, f.source_size, g_copied, destination_path, f.output_offset);
}

}  // namespace

int32_t copy_rebased_gops(const char* destination_path) {
  RangeCopyState& s = RangeCopy;
  g_copied.clear();
  g_entry_code = EntryCode{};
  s.stamps = StampRebase{0, 0, 0, false};
  s.joins = RangeJoins{};
  s.files.output_offset = 0;
  g_next_edge = GroupEdge{};
  g_edges.clear();
  g_audio.order.clear();
  read_unstamped_clock();
  // The input's own start: the first group's first picture and the first clock reference.
  uint64_t input_video = 0, input_scr = 0;
  int64_t first_pack = 0;
  const bool input_timed = picture_time_at(std::max<int64_t>(GopBytePosition(0), 0), &input_video);
  const bool input_clocked = scr_near(0, &input_scr, &first_pack);
  g_time_origin = input_clocked ? input_scr : input_video;
  const int32_t count = RangeCount < 0 ? 0 : (RangeCount > kMaxRanges ? kMaxRanges : RangeCount);
  OutputRuns out;
  bool have_previous = false;
  uint64_t previous_out = 0;
  for (int32_t i = 0; i < count; ++i) {
    RangeJoins& j = s.joins;
    j.range_start = Ranges[i].InFrame;
    j.range_end = Ranges[i].OutFrame;
    const std::vector<GroupSpan> groups = plan_range_groups(j.range_start, j.range_end);
    if (groups.empty()) continue;
    // Each stretch between the input's clock steps (recordings joined) has its own time: one
    // offset for every stamp of a stretch. The first range starts where the input's first group
    // starts, each later range and stretch where the one before it ended.
    const std::vector<size_t> steps = clock_steps(groups);
    for (size_t k = 0; k + 1 < steps.size(); ++k) {
      const bool range_start = k == 0, range_end = k + 2 == steps.size();
      const std::vector<GroupSpan> stretch(groups.begin() + static_cast<std::ptrdiff_t>(steps[k]),
                                           groups.begin() + static_cast<std::ptrdiff_t>(steps[k + 1]));
      const GroupLead first_lead = range_start ? group_lead_at(stretch[0].position) : GroupLead{};
      j.has_times = range_times(stretch, first_lead, &j.video_in, &j.video_out, !range_end);
      if (j.has_times) {
        if (have_previous) {
          s.stamps.offset += ts::stamp_diff(j.video_in, previous_out);
        } else if (input_timed) {
          int64_t offset = ts::stamp_diff(j.video_in, input_video);
          uint64_t scr = 0;
          int64_t pack = 0;
          if (input_clocked &&
              scr_near(find_pack_start_before(group_header_start(stretch[0].position) + 1), &scr, &pack))
            offset = std::min(offset, ts::stamp_diff(scr, input_scr));
          s.stamps.offset = std::max<int64_t>(offset, 0);
        }
        previous_out = j.video_out;
        have_previous = true;
      }
      if (!copy_range(stretch, first_lead, destination_path, out, range_start, range_end)) return 1;
    }
    ++j.ranges_written;
  }
  // Without a sequence end code the frame index of the second pass cannot tell that the last
  // pictures are whole and leaves them out, and the second pass would end before the sound
  // written behind them. A last pack carries one, unless the copy ends with the input's own.
  if (s.files.destination != -1 && s.files.output_offset > 0 &&
      !(s.joins.last_chunk_end >= input_end() && input_ends_with_sequence_end())) {
    out.clear();
    append_sequence_end(out);
    write_all(out);
  }
  if (s.files.destination != -1 && close(s.files.destination) != 0)
    note_copy_failure(kRangeCopyWriteFailed, errno);
  s.files.destination = -1;
  if (copy_failed())
    remove_destination(destination_path);
  else
    save_copy_index(destination_path);
  return 1;
}

namespace {

// Opens the input for reading without waiting on it (a FIFO would block the open): only a
// regular file is taken. -1 with the failure noted otherwise.
int32_t open_input(const char* path, int64_t* size) {
  const int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    note_copy_failure(kRangeCopyInputUnreadable, errno);
    return -1;
  }
  struct stat st;
  if (fstat(fd, &st) != 0) {
    note_copy_failure(kRangeCopyInputUnreadable, errno);
    close(fd);
    return -1;
  }
  if (!S_ISREG(st.st_mode)) {
    note_copy_failure(kRangeCopyInputNotRegular, 0);
    close(fd);
    return -1;
  }
  *size = static_cast<int64_t>(st.st_size);
  return fd;
}

// The copy ends before any range was copied: the temporary file it made goes.
int32_t end_before_copy(int32_t code, RangeCopyStatus status, int error, const char* destination_path) {
  note_copy_failure(status, error);
  remove_destination(destination_path);
  return code;
}

}  // namespace

int32_t copy_program_stream_ranges(const char* source_path, const char* destination_path) {
  CopyFiles& f = RangeCopy.files;
  RangeCopy.left_out = LeftOutTracks{};
  f.source_size = 0;
  f.source = open_input(source_path, &f.source_size);
  // The temporary file is made anew, and only where no file stands: an existing file (even the
  // input itself, or a link) is never truncated, written or deleted.
  f.destination = open(destination_path, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, S_IRUSR | S_IWUSR);
  if (f.destination == -1) {
    note_copy_failure(kRangeCopyNotCreated, errno);
    if (f.source != -1) FileClose(f.source);
    f.source = -1;
    return 101;
  }
  uint8_t head[4] = {};
  if (f.source == -1) return end_before_copy(102, kRangeCopyInputUnreadable, 0, destination_path);
  if (read_at(0, head, 4) < 4) return end_before_copy(102, kRangeCopyInputUnreadable, 0, destination_path);
  if (is_pack_start(head)) return copy_rebased_gops(destination_path);
  if (head[0] == 0x47) return end_before_copy(0, kRangeCopyTransportStream, 0, destination_path);
  return end_before_copy(103, kRangeCopyNotProgramStream, 0, destination_path);
}

void close_range_copy() {
  RangeCopyState& s = RangeCopy;
  std::free(s.chunk.buffer);
  s.chunk.buffer = nullptr;
  if (s.files.source != -1) FileClose(s.files.source);
  if (s.files.destination != -1) close(s.files.destination);
  s.files.source = s.files.destination = -1;
}

int32_t prepare_range_copy() {
  RangeCopyState& s = RangeCopy;
  std::snprintf(s.files.source_path, sizeof s.files.source_path, "%s", InputFilePath);
  s.joins.range_start = s.joins.range_end = 0;
  std::free(s.chunk.buffer);
  s.chunk.buffer = static_cast<uint8_t*>(std::malloc(kChunkBufferSize));
  return 0;
}

int32_t copy_ranges_to_temp() {
  RangeCopyState& s = RangeCopy;
  s.outcome = RangeCopyOutcome{kRangeCopyDone, 0};
  std::snprintf(s.files.destination_path, sizeof s.files.destination_path, "%s", TempFilePath);
  if (!s.chunk.buffer) s.chunk.buffer = static_cast<uint8_t*>(std::malloc(kChunkBufferSize));
  if (!s.chunk.buffer) {
    // Without a buffer nothing can be copied, and nothing is made.
    note_copy_failure(kRangeCopyNoBuffer, ENOMEM);
    return 1;
  }
  const int32_t result = copy_program_stream_ranges(s.files.source_path, s.files.destination_path);
  close_range_copy();
  return result == 0 ? 0 : 1;
}

RangeCopyOutcome range_copy_outcome() { return RangeCopy.outcome; }

std::string range_copy_failure_text() {
  const RangeCopyOutcome o = RangeCopy.outcome;
  const std::string source = RangeCopy.files.source_path;
  const std::string temp = RangeCopy.files.destination_path;
  const std::string reason = o.error != 0 ? std::string(": ") + std::strerror(o.error) : std::string();
  switch (o.status) {
    case kRangeCopyDone:
    case kRangeCopyCancelled:
    case kRangeCopyTransportStream:
      return std::string();
    case kRangeCopyNotCreated:
      return "The temporary file " + temp + " could not be created" + reason + ".";
    case kRangeCopyInputUnreadable:
      return "The input file " + source + " could not be read" +
             (o.error != 0 ? reason : std::string(": it is too short")) + ".";
    case kRangeCopyInputNotRegular:
      return "The input file " + source + " is not a regular file.";
    case kRangeCopyNotProgramStream:
      return "The input file " + source + " does not begin as an MPEG-2 program stream.";
    case kRangeCopyWriteFailed:
      return "Writing the temporary file " + temp + " failed" + reason + ".";
    case kRangeCopyInputChanged:
      return "The input file " + source + " became shorter while it was copied: another program changed it.";
    case kRangeCopyNoBuffer:
      return "The first pass could not get its buffer" + reason + ".";
  }
  return std::string();
}

/*
 * Measures the playing time of an MPEG program stream or video elementary stream by reading a head
 * and a tail window of the file, each at most 4 MiB, or the whole file in 1 MiB chunks when
 * pictures are counted. MeasureMpegDurationNs opens the file, picks the stream kind from the first
 * start code, and needs a frame rate from a sequence header in the head. A program stream then
 * goes to ProgramStreamTicks, which compares the lowest video time stamp in the head with the
 * highest in the tail. An elementary stream goes to CountPictures, or to TimeCodeFrames above
 * count_limit bytes. Every scanner walks start codes through NextStartCode and gives -1 when it
 * finds no usable figure, which the entry point turns into 0.
 */
#include "platform/gui/playback_duration.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

// A file smaller than the window is read whole, once for the head and once for the tail.
constexpr int64_t kWindowBytes = int64_t{4} << 20;         // head and tail windows
// Time stamps are 33-bit counters, so differences are taken modulo 2^33 to survive one wrap.
constexpr int64_t kPtsModulus = int64_t{1} << 33;
// 48 hours of the 90 kHz time stamp clock; a longer span is taken as a misread.
constexpr int64_t kMaxPlausibleTicks = int64_t{90000} * 3600 * 48;

// Closes the file on every return path of MeasureMpegDurationNs.
struct File {
  std::FILE* f = nullptr;
  ~File() {
    if (f != nullptr) std::fclose(f);
  }
};

// A failed seek or a short read gives false.
bool ReadAt(std::FILE* f, int64_t offset, int64_t count, std::vector<uint8_t>* out) {
  out->resize(static_cast<size_t>(count));
  if (fseeko(f, static_cast<off_t>(offset), SEEK_SET) != 0) return false;
  return std::fread(out->data(), 1, out->size(), f) == out->size();
}

// Offset of the next 00 00 01 prefix at or after from, or -1.
int64_t NextStartCode(const uint8_t* p, int64_t n, int64_t from) {
  for (int64_t i = from; i + 3 <= n;) {
    // Finds the next 01 byte at i + 2 or later and accepts it only when the two bytes before it
    // are 00: in 00 00 00 01 the 01 at 3 gives the offset 1.
    const void* hit = std::memchr(p + i + 2, 1, static_cast<size_t>(n - i - 2));
    if (hit == nullptr) return -1;
    const int64_t k = static_cast<const uint8_t*>(hit) - p;  // the 01 byte
    if (p[k - 1] == 0 && p[k - 2] == 0) return k - 2;
    // The next memchr then starts at k + 1, just past the rejected 01 byte.
    i = k - 1;
  }
  return -1;
}

// Frames per second of the first sequence header in the buffer, 0 when none.
double FrameRate(const uint8_t* p, int64_t n) {
  // Indexed by the low four bits of the byte after the 12-bit width, 12-bit height and 4-bit
  // aspect ratio; codes that map to 0 are skipped, so a later sequence header can still supply the
  // rate.
  static const double kRates[16] = {0, 24000.0 / 1001, 24, 25, 30000.0 / 1001, 30, 50,
                                    60000.0 / 1001, 60, 0, 0, 0, 0, 0, 0, 0};
  for (int64_t i = NextStartCode(p, n, 0); i >= 0; i = NextStartCode(p, n, i + 3)) {
    // i + 8 <= n makes sure byte i + 7 is inside the buffer.
    if (i + 8 <= n && p[i + 3] == 0xB3) {
      const double rate = kRates[p[i + 7] & 0x0F];
      if (rate > 0) return rate;
    }
  }
  return 0;
}

// The presentation time stamp of the video PES packet whose start code is at i, or -1.
int64_t PesPts(const uint8_t* p, int64_t n, int64_t i) {
  // Skips the prefix, the stream id and the 16-bit packet length to the first header byte.
  int64_t j = i + 6;
  if (j >= n) return -1;
  if ((p[j] & 0xC0) == 0x80) {  // MPEG-2 header
    // The high bit of the second flags byte says a time stamp is present; j += 3 skips both flags
    // bytes and the header length byte.
    if (j + 8 > n || (p[j + 1] & 0x80) == 0) return -1;
    j += 3;
  } else {  // MPEG-1 header: stuffing, buffer size, then the time stamps
    for (int k = 0; k < 16 && j < n && p[j] == 0xFF; ++k) ++j;
    if (j < n && (p[j] & 0xC0) == 0x40) j += 2;
    // At most 16 stuffing bytes are skipped, a 2-byte buffer-size field is passed over when
    // present, and the time stamp field must then begin with the bits 001.
    if (j >= n || (p[j] & 0xE0) != 0x20) return -1;
  }
  if (j + 5 > n) return -1;
  const uint8_t* t = p + j;
  // The three marker bits must all be set, or these bytes are not taken as a time stamp.
  if ((t[0] & 1) == 0 || (t[2] & 1) == 0 || (t[4] & 1) == 0) return -1;
  // Joins 3 + 8 + 7 + 8 + 7 bits into the 33-bit value, leaving out the marker bits.
  return (int64_t{(t[0] >> 1) & 7} << 30) | (int64_t{t[1]} << 22) | (int64_t{t[2] >> 1} << 15) |
         (int64_t{t[3]} << 7) | (t[4] >> 1);
}

// Lowest (first) or highest (last) video time stamp in the buffer; -1 when none.
int64_t VideoPts(const uint8_t* p, int64_t n, bool highest) {
  int64_t best = -1;
  for (int64_t i = NextStartCode(p, n, 0); i >= 0; i = NextStartCode(p, n, i + 3)) {
    if (i + 3 < n && (p[i + 3] & 0xF0) == 0xE0) {
      const int64_t pts = PesPts(p, n, i);
      // Keeps the minimum or maximum rather than the first or last one seen, because pictures
      // stored in decoding order carry their time stamps out of order.
      if (pts >= 0 && (best < 0 || (highest ? pts > best : pts < best))) best = pts;
    }
  }
  return best;
}

// A GOP time code at the GOP start code at i, in frames at the nominal rate; -1 when none.
int64_t GopFrames(const uint8_t* p, int64_t n, int64_t i, double rate) {
  if (i + 8 > n) return -1;
  // From the top bit down: drop flag, 5-bit hours, 6-bit minutes, a marker bit, 6-bit seconds and
  // 6-bit pictures.
  const uint32_t v = (uint32_t{p[i + 4]} << 24) | (uint32_t{p[i + 5]} << 16) |
                     (uint32_t{p[i + 6]} << 8) | p[i + 7];
  const bool drop = (v >> 31) & 1;
  const int64_t hours = (v >> 26) & 31, minutes = (v >> 20) & 63, seconds = (v >> 13) & 63;
  const int64_t pictures = (v >> 7) & 63;
  if (((v >> 19) & 1) == 0 || minutes > 59 || seconds > 59) return -1;
  // Rounds the rate to a whole number, so 29.97 becomes 30 and 23.976 becomes 24.
  const int64_t nominal = static_cast<int64_t>(rate + 0.5);
  const int64_t total_minutes = hours * 60 + minutes;
  int64_t frames = (total_minutes * 60 + seconds) * nominal + pictures;
  // At 30 two frame numbers are skipped each minute except every tenth one: at 0:10:00 that is 2 *
  // (10 - 1) = 18, giving 18000 - 18 = 17982.
  if (drop && nominal == 30) frames -= 2 * (total_minutes - total_minutes / 10);
  return frames;
}

int64_t ProgramStreamTicks(std::FILE* f, int64_t size, const std::vector<uint8_t>& head) {
  const int64_t first = VideoPts(head.data(), static_cast<int64_t>(head.size()), false);
  if (first < 0) return -1;
  std::vector<uint8_t> tail;
  const int64_t tail_size = size < kWindowBytes ? size : kWindowBytes;
  if (!ReadAt(f, size - tail_size, tail_size, &tail)) return -1;
  const int64_t last = VideoPts(tail.data(), tail_size, true);
  if (last < 0) return -1;
  // Taken modulo 2^33 so a wrap is handled: a first stamp of 2^33 - 90000 and a last stamp of
  // 90000 give 180000 ticks, which is 2 s.
  const int64_t ticks = ((last - first) % kPtsModulus + kPtsModulus) % kPtsModulus;
  return ticks < kMaxPlausibleTicks ? ticks : -1;
}

int64_t CountPictures(std::FILE* f, int64_t size) {
  constexpr int64_t kChunk = int64_t{1} << 20;
  std::vector<uint8_t> buf;
  int64_t count = 0;
  // Chunks overlap by three bytes so that no start code is split; each is counted once, in
  // the chunk where it begins before the overlap.
  for (int64_t at = 0; at < size; at += kChunk) {
    // Each read covers its chunk plus three bytes, and the last read is cut off at the end of the
    // file.
    const int64_t n = std::min<int64_t>(kChunk + 3, size - at);
    if (!ReadAt(f, at, n, &buf)) return -1;
    for (int64_t i = NextStartCode(buf.data(), n, 0); i >= 0 && i < kChunk;
         i = NextStartCode(buf.data(), n, i + 3)) {
      // A 00 after the prefix marks a picture start, so each picture is counted once.
      if (i + 3 < n && buf[i + 3] == 0x00) ++count;
    }
  }
  return count;
}

int64_t TimeCodeFrames(std::FILE* f, int64_t size, const std::vector<uint8_t>& head, double rate) {
  const auto* p = head.data();
  const int64_t n = static_cast<int64_t>(head.size());
  int64_t first = -1;
  for (int64_t i = NextStartCode(p, n, 0); i >= 0 && first < 0; i = NextStartCode(p, n, i + 3))
    if (i + 3 < n && p[i + 3] == 0xB8) first = GopFrames(p, n, i, rate);
  if (first < 0) return -1;
  std::vector<uint8_t> tail;
  const int64_t m = std::min(size, kWindowBytes);
  if (!ReadAt(f, size - m, m, &tail)) return -1;
  // after counts the pictures from the latest GOP header on, so the figure reaches that GOP's last
  // picture: a last GOP at frame 100 that holds 12 pictures gives 100 - first + 12.
  int64_t last = -1, after = 0;
  for (int64_t i = NextStartCode(tail.data(), m, 0); i >= 0; i = NextStartCode(tail.data(), m, i + 3)) {
    // A prefix right at the end of the tail has no code byte, so the scan stops there.
    if (i + 3 >= m) break;
    if (tail[i + 3] == 0xB8) {
      last = GopFrames(tail.data(), m, i, rate);
      after = 0;
    } else if (tail[i + 3] == 0x00 && last >= 0) {
      ++after;
    }
  }
  // Also rejects a tail with no readable GOP time code, where last is -1.
  if (last < first) return -1;
  return last - first + after;
}

}  // namespace

// An unreadable file, a file under 16 bytes, or a start that is neither a pack header nor a
// sequence header gives 0.
int64_t MeasureMpegDurationNs(const std::string& path, int64_t count_limit) {
  File file;
  file.f = std::fopen(path.c_str(), "rb");
  if (file.f == nullptr || fseeko(file.f, 0, SEEK_END) != 0) return 0;
  const int64_t size = ftello(file.f);
  if (size < 16) return 0;
  std::vector<uint8_t> head;
  if (!ReadAt(file.f, 0, size < kWindowBytes ? size : kWindowBytes, &head)) return 0;
  const int64_t n = static_cast<int64_t>(head.size());
  // The kind from the first start code, which may follow a few zero bytes.
  int64_t i = 0;
  while (i < n && i < 4096 && head[i] == 0) ++i;
  // Needs at least two zero bytes before the 01, and gives up once 4096 leading zeros have passed.
  if (i < 2 || i >= n || head[i] != 1) return 0;
  const uint8_t code = i + 1 < n ? head[i + 1] : 0;
  const double rate = FrameRate(head.data(), n);
  if (rate <= 0) return 0;
  if (code == 0xBA) {
    const int64_t ticks = ProgramStreamTicks(file.f, size, head);
    if (ticks < 0) return 0;
    // ticks * 100000 / 9 turns 90 kHz ticks into nanoseconds (90000 ticks give 1e9 ns). One frame
    // is added because the last stamp marks the start of the last picture: 10 s of stamps at 25
    // fps gives 10.04 s.
    return ticks * 100000 / 9 + static_cast<int64_t>(1e9 / rate);
  }
  if (code == 0xB3) {
    const int64_t frames = size <= count_limit ? CountPictures(file.f, size)
                                                    : TimeCodeFrames(file.f, size, head, rate);
    if (frames <= 0) return 0;
    // 250 frames at 25 fps give 10 s.
    return static_cast<int64_t>(static_cast<double>(frames) * 1e9 / rate);
  }
  return 0;
}

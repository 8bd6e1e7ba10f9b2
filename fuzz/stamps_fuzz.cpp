// The time-stamp arithmetic of the cutters over arbitrary bytes: 33-bit stamps compared and
// moved across the wrap at 2^33, stamps counted on from an origin (as the first pass counts a
// recording's stamps from its first clock reference), the 5-byte stamp and the pack headers'
// clock references written and read back, where a packet's stamps stand, and whether units of
// a track play on and fall in a range. Each result is checked against what it must be.
//
// Input: byte 0 chooses the origin's source (bit 0: the first pack header's clock reference,
// else the first stamp); the rest is read as a program stream: every pack header and every PES
// packet in it (wherever a start code stands) is taken, and the stamps met are unwrapped from
// the origin in turn.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "cut/timestamps.h"
#include "cut/track_units.h"
#include "fuzz/asan_options.h"

namespace {

[[noreturn]] void fault() { __builtin_trap(); }

constexpr uint64_t kMask = ts::kStampWrap - 1;
constexpr int64_t kHalf = static_cast<int64_t>(ts::kStampWrap / 2);

void check_pair(uint64_t a, uint64_t b, uint64_t origin) {
  const int64_t d = ts::stamp_diff(a, b);
  if (d < -kHalf || d >= kHalf) fault();
  if (ts::stamp_add(b, d) != (a & kMask)) fault();
  // The other way round is the same distance (but at exactly half the wrap).
  if (d != -kHalf && ts::stamp_diff(b, a) != -d) fault();
  const int64_t ua = ts::unwrap(a, origin), ub = ts::unwrap(b, origin);
  for (const int64_t u : {ua, ub}) {
    if (u - static_cast<int64_t>(origin & kMask) < -kHalf || u - static_cast<int64_t>(origin & kMask) >= kHalf) fault();
  }
  if ((static_cast<uint64_t>(ua) & kMask) != (a & kMask)) fault();
  // Stamps near the origin keep their order and distance across the wrap.
  const int64_t near = kHalf / 2;
  const int64_t o = static_cast<int64_t>(origin & kMask);
  if (ua - o > -near && ua - o < near && ub - o > -near && ub - o < near && ua - ub != d) fault();
}

void check_stamp_bytes(uint64_t t, uint8_t prefix) {
  uint8_t b[ts::kStampBytes] = {prefix, 0, 0, 0, 0};
  ts::write_stamp(b, t);
  if (ts::read_stamp(b) != (t & kMask)) fault();
  if ((b[0] & 0xF0) != (prefix & 0xF0) || !(b[0] & 1) || !(b[2] & 1) || !(b[4] & 1)) fault();
}

void check_scr(const uint8_t* pack_header, uint64_t base, uint32_t extension) {
  uint8_t p[ts::kMpeg2PackHeader];
  std::memcpy(p, pack_header, sizeof p);
  const bool mpeg2 = ts::is_mpeg2_pack(p);
  ts::write_scr(p, base, extension % 300);
  if (ts::is_mpeg2_pack(p) != mpeg2) fault();
  if (ts::read_scr_base(p) != (base & kMask)) fault();
  if (ts::read_scr_extension(p) != (mpeg2 ? extension % 300 : 0)) fault();
  // The mux rate after the clock reference stays.
  if (std::memcmp(p + ts::kPackMuxRateAt, pack_header + ts::kPackMuxRateAt, 3) != 0 && mpeg2) fault();
}

uint64_t word40(const uint8_t* b) {
  return uint64_t{b[0]} << 32 | uint64_t{b[1]} << 24 | uint64_t{b[2]} << 16 | uint64_t{b[3]} << 8 | b[4];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const bool from_clock = data[0] & 1;
  const uint8_t* b = data + 1;
  const size_t n = size - 1;

  // The stamps of the stream in order: clock references and PTS/DTS.
  std::vector<uint64_t> stamps;
  bool have_origin = false;
  uint64_t origin = 0;
  for (size_t i = 0; i + 6 <= n;) {
    const uint8_t* p = b + i;
    if (p[0] != 0 || p[1] != 0 || p[2] != 1) {
      ++i;
      continue;
    }
    if (p[3] == 0xBA) {
      if (n - i < ts::kMpeg2PackHeader) break;
      const uint64_t base = ts::read_scr_base(p);
      if (base > kMask) fault();
      if (ts::read_scr_extension(p) > 511) fault();
      check_scr(p, base + word40(p + 4), static_cast<uint32_t>(p[9]) << 1 | p[8]);
      if (from_clock && !have_origin) origin = base, have_origin = true;
      stamps.push_back(base);
      i += ts::kMpeg2PackHeader;
      continue;
    }
    if (p[3] < 0xBB) {
      i += 3;
      continue;
    }
    const int32_t length = static_cast<int32_t>(std::min<size_t>(6 + (size_t{p[4]} << 8 | p[5]), n - i));
    const ts::PesStamps st = ts::find_pes_stamps(p, length);
    if (st.payload_at < 0 || st.payload_at > length) fault();
    for (const int32_t at : {st.pts_at, st.dts_at}) {
      if (at < 0) continue;
      if (at + ts::kStampBytes > length || at >= st.payload_at) fault();
      const uint64_t t = ts::read_stamp(p + at);
      if (t > kMask) fault();
      check_stamp_bytes(t, p[at]);
      if (!have_origin) origin = t, have_origin = true;
      stamps.push_back(t);
    }
    if (st.dts_at >= 0 && st.pts_at < 0) fault();
    const tracks::PacketTrack t = tracks::classify_packet(p, length);
    if (t.slot >= 0 && (t.media_at > length || t.media_at < st.payload_at)) fault();
    i += static_cast<size_t>(length);
  }

  // Every pair of neighbours, and each against the first and the origin.
  for (size_t k = 0; k < stamps.size(); ++k) {
    const uint64_t a = stamps[k];
    check_pair(a, k > 0 ? stamps[k - 1] : origin, origin);
    check_pair(a, stamps[0], origin);
    check_stamp_bytes(a + origin, 0x31);
    // A unit starting at one stamp and playing up to the next.
    if (k > 0) {
      tracks::TrackUnit u{};
      u.pts = stamps[k - 1];
      const int64_t gap = ts::stamp_diff(a, u.pts);
      u.duration = gap > 0 ? gap : 0;
      if (!tracks::plays_on(u.pts, u.duration, a) && u.duration == gap) fault();
      // A unit that plays exactly up to the end of the range ends before it when it starts
      // in it: in the range, not past its end.
      if (u.duration > 0 && (!tracks::unit_in_range(u, u.pts, a) || tracks::unit_past_end(u, a))) fault();
    }
  }
  // The raw bytes as stamps too: every 40-bit word against the origin.
  for (size_t i = 0; i + 5 <= n; i += 5) check_pair(word40(b + i), word40(b + n - 5), origin);
  return 0;
}

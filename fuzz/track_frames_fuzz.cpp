// The frame parsers of the sound and subtitle tracks taken by time (AC-3, DTS, MPEG audio, LPCM
// blocks, subpicture units) and the framer over them, without the program stream around them:
// the input is one track's bytes in packets whose headers the target writes, so that mutations
// go to the frames themselves. Every unit handed out is checked against its own header.
//
// Input: byte 0 the track's slot (mod the slot count), bytes 1-3 the LPCM format bytes; then
// packets, each a 9-byte record and its media bytes:
//   0-1  media length (big-endian, cut to what is left)
//   2    bit 0: the packet has a PTS; bit 1: bit 32 of the PTS; bit 2: the pointer below is
//        written as given (else it points right after the substream header)
//   3-6  PTS bits 31-0
//   7-8  pointer to the first unit that begins in the packet (AC-3, DTS, LPCM)
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <vector>

#include "cut/track_units.h"
#include "fuzz/asan_options.h"

namespace {

constexpr size_t kPrefix = 4;
constexpr size_t kRecord = 9;

[[noreturn]] void fault() { __builtin_trap(); }

// A PES packet of the slot around the media bytes, as the multiplexers write it.
void build_packet(int32_t slot, const uint8_t* record, const uint8_t* media, size_t n,
                  const uint8_t lpcm_format[tracks::kLpcmFormatBytes], std::vector<uint8_t>* out) {
  const tracks::TrackKind kind = tracks::slot_kind(slot);
  const bool stamped = record[2] & 1;
  const uint64_t pts = (uint64_t{record[2] >> 1 & 1u} << 32) | uint64_t{record[3]} << 24 | uint64_t{record[4]} << 16 |
                       uint64_t{record[5]} << 8 | record[6];
  std::vector<uint8_t>& p = *out;
  p.assign({0, 0, 1, tracks::slot_stream_id(slot), 0, 0, 0x81, static_cast<uint8_t>(stamped ? 0x80 : 0),
            static_cast<uint8_t>(stamped ? 5 : 0)});
  if (stamped) {
    p.push_back(static_cast<uint8_t>(0x21 | (pts >> 29 & 0x0E)));
    p.push_back(static_cast<uint8_t>(pts >> 22));
    p.push_back(static_cast<uint8_t>(pts >> 14 | 1));
    p.push_back(static_cast<uint8_t>(pts >> 7));
    p.push_back(static_cast<uint8_t>(pts << 1 | 1));
  }
  if (kind != tracks::kTrackMpegAudio) {
    p.push_back(tracks::slot_substream(slot));
    if (kind != tracks::kTrackSubpicture) {
      const bool given = record[2] & 4;
      const int32_t after = kind == tracks::kTrackLpcm ? 1 + tracks::kLpcmFormatBytes : 1;
      p.push_back(1);
      p.push_back(given ? record[7] : static_cast<uint8_t>(after >> 8));
      p.push_back(given ? record[8] : static_cast<uint8_t>(after));
      if (kind == tracks::kTrackLpcm) p.insert(p.end(), lpcm_format, lpcm_format + tracks::kLpcmFormatBytes);
    }
  }
  p.insert(p.end(), media, media + n);
  const size_t length = p.size() - 6;
  p[4] = static_cast<uint8_t>(length >> 8);
  p[5] = static_cast<uint8_t>(length);
}

// A unit is one whole frame, LPCM block or subpicture unit as its own header gives it.
void check_unit(tracks::TrackKind kind, const uint8_t lpcm_format[tracks::kLpcmFormatBytes],
                const tracks::TrackUnit& u) {
  const uint8_t* b = u.bytes.data();
  const int32_t n = static_cast<int32_t>(u.bytes.size());
  if (n <= 0) fault();
  tracks::FrameHeader h{};
  switch (kind) {
    case tracks::kTrackMpegAudio: h = tracks::mpa_frame_header(b, n); break;
    case tracks::kTrackAc3: h = tracks::ac3_frame_header(b, n); break;
    case tracks::kTrackDts: h = tracks::dts_frame_header(b, n); break;
    case tracks::kTrackLpcm: {
      // The format of the unit's own packet, or of the track's first.
      tracks::LpcmLayout l = tracks::lpcm_layout(u.lpcm_format);
      if (l.group_bytes == 0) l = tracks::lpcm_layout(lpcm_format);
      if (l.group_bytes == 0 || n % l.group_bytes != 0) fault();
      return;
    }
    case tracks::kTrackSubpicture:
      if (n < 4 || (b[0] << 8 | b[1]) != n || (b[2] << 8 | b[3]) >= n) fault();
      return;
    default: fault();
  }
  if (h.length != n || h.samples != u.samples || h.rate <= 0) fault();
  if (u.duration != int64_t{h.samples} * 90000 / h.rate) fault();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < kPrefix) return 0;
  const int32_t slot = data[0] % tracks::kTrackSlots;
  const tracks::TrackKind kind = tracks::slot_kind(slot);
  uint8_t format[tracks::kLpcmFormatBytes];
  std::memcpy(format, data + 1, sizeof format);
  tracks::lpcm_layout(format);

  tracks::TrackFramer framer(kind);
  std::deque<tracks::TrackUnit> units;
  int64_t fed = 0, taken = 0;
  auto take = [&](tracks::TrackUnit&& u) {
    check_unit(kind, format, u);
    taken += static_cast<int64_t>(u.bytes.size());
    tracks::unit_in_range(u, 0, u.pts);
    tracks::unit_past_end(u, u.pts);
    units.push_back(std::move(u));
  };
  std::vector<uint8_t> packet;
  for (size_t at = kPrefix; at + kRecord <= size;) {
    const uint8_t* record = data + at;
    at += kRecord;
    const size_t n = std::min<size_t>(size_t{record[0]} << 8 | record[1], size - at);
    build_packet(slot, record, data + at, n, format, &packet);
    at += n;
    const tracks::PacketTrack t = tracks::classify_packet(packet.data(), static_cast<int32_t>(packet.size()));
    if (t.slot != slot) {
      // Every packet written here belongs to its slot, media bytes or not.
      if (t.slot >= 0 || n > 0) fault();
      continue;
    }
    framer.feed(t, packet.data(), static_cast<int32_t>(packet.size()));
    fed += static_cast<int64_t>(n);
    framer.split(false, take);
  }
  framer.split(true, take);
  // What was handed out and what was passed over come from the bytes fed, each once.
  if (taken + framer.bytes_passed_over() > fed) fault();

  // The new packets of what was found: every unit in exactly one, in order.
  std::vector<std::vector<uint8_t>> payloads;
  size_t packed = 0;
  for (size_t first = 0; first < units.size();) {
    const size_t count = tracks::units_for_packet(kind, units, first, units.size());
    if (count == 0 || first + count > units.size()) fault();
    tracks::packet_payloads(slot, units, first, count, &payloads);
    if (payloads.empty()) fault();
    if (first + 1 < units.size())
      tracks::plays_on(units[first].pts, units[first].duration, units[first + 1].pts);
    first += count;
    packed += count;
  }
  if (packed != units.size()) fault();
  return 0;
}

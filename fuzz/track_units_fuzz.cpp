// Splits every sound and subtitle stream of a program stream in memory into its units, as both
// passes of a cut do, and builds the new packets' payloads of what it found.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <vector>

#include "cut/track_units.h"
#include "fuzz/asan_options.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::map<int32_t, tracks::TrackFramer> framers;
  std::map<int32_t, std::deque<tracks::TrackUnit>> units;
  auto take = [&](int32_t slot) {
    return [&units, slot](tracks::TrackUnit&& u) {
      std::deque<tracks::TrackUnit>& q = units[slot];
      q.push_back(std::move(u));
      // Whole-unit packets of what is there, then the units are let go.
      std::vector<std::vector<uint8_t>> payloads;
      for (size_t at = 0; at < q.size();) {
        const size_t n = tracks::units_for_packet(tracks::slot_kind(slot), q, at, q.size());
        tracks::packet_payloads(slot, q, at, n, &payloads);
        at += n;
      }
      if (q.size() > 8) q.clear();
    };
  };
  // Packets wherever a PES start code with a length stands.
  for (size_t i = 0; i + 6 <= size;) {
    const uint8_t* p = data + i;
    if (!(p[0] == 0 && p[1] == 0 && p[2] == 1 && p[3] >= 0xBB)) {
      ++i;
      continue;
    }
    const size_t n = 6 + (size_t{p[4]} << 8 | p[5]);
    const size_t length = n <= size - i ? n : size - i;
    const tracks::PacketTrack t = tracks::classify_packet(p, static_cast<int32_t>(length));
    if (t.slot >= 0) {
      auto it = framers.emplace(t.slot, tracks::TrackFramer(t.kind)).first;
      it->second.feed(t, p, static_cast<int32_t>(length));
      it->second.split(false, take(t.slot));
    }
    i += length;
  }
  for (auto& [slot, framer] : framers) framer.split(true, take(slot));
  return 0;
}

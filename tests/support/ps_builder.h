// Hand-made program streams for the tests: MPEG-2 pack headers, a system header, PES packets
// with MPEG-2 headers, padding and navigation packets, the end code.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace testing_support {

// n payload bytes that hold no 00 00 01, different for each seed.
inline std::vector<uint8_t> payload_bytes(size_t n, int seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(0x10 + (i * 13 + seed * 37 + i / 200) % 0xE0);
  return v;
}

struct PsBuilder {
  std::vector<uint8_t> bytes;
  std::vector<int64_t> payload_at;  // file offset of the payload of each packet of stream 0xE0

  void put(std::initializer_list<uint8_t> b) { bytes.insert(bytes.end(), b); }
  void pack() { put({0, 0, 1, 0xBA, 0x44, 0, 4, 0, 4, 1, 1, 0x89, 0xC3, 0xF8}); }
  void system_header() { put({0, 0, 1, 0xBB, 0, 6, 0x80, 0, 1, 4, 0xE1, 0xFF}); }
  void end_code() { put({0, 0, 1, 0xB9}); }
  // A PES packet with an MPEG-2 header, with or without a PTS.
  void pes(int id, const std::vector<uint8_t>& payload, bool pts) {
    size_t header = pts ? 8 : 3;
    size_t length = header + payload.size();
    put({0, 0, 1, static_cast<uint8_t>(id), static_cast<uint8_t>(length >> 8),
         static_cast<uint8_t>(length)});
    if (pts)
      put({0x81, 0x80, 5, 0x21, 0, 1, 0, 1});
    else
      put({0x81, 0, 0});
    if (id == 0xE0) payload_at.push_back(static_cast<int64_t>(bytes.size()));
    bytes.insert(bytes.end(), payload.begin(), payload.end());
  }
  // A packet without the optional header (padding 0xBE, navigation 0xBF).
  void padding(int id, int n) {
    put({0, 0, 1, static_cast<uint8_t>(id), static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)});
    bytes.insert(bytes.end(), static_cast<size_t>(n), 0xFF);
  }
};

// A program stream behind more than 8 MiB of a video elementary stream: its first
// systems-layer start code lies beyond 8 MiB.
inline std::vector<uint8_t> late_program_stream() {
  std::vector<uint8_t> ves = read_file(fixture("video_open.m2v"));
  std::vector<uint8_t> out;
  while (out.size() <= 0x800000 + 0x10000) out.insert(out.end(), ves.begin(), ves.end());
  std::vector<uint8_t> ps = read_file(fixture("ps_closed.mpg"));
  out.insert(out.end(), ps.begin(), ps.end());
  return out;
}

}  // namespace testing_support

// Helpers of the program-stream cutter tests: running a cut, walking a program stream's packs
// and packets, and building small synthetic program streams.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "cut/media_handle.h"

namespace ps_test {

struct Packet {
  int32_t id;
  size_t offset;  // of its start code in the file
  size_t size;    // 6 + PES_packet_length
  size_t payload;  // offset in the file of the first payload byte
};

struct Pack {
  size_t offset;
  uint64_t scr;  // 27 MHz
  bool system_header;
  std::vector<Packet> packets;
};

// Splits an MPEG-2 program stream into packs; false (with a message) where the layout breaks.
// ends_with_end_code tells whether the last four bytes are 00 00 01 B9.
bool parse_program_stream(const std::vector<uint8_t>& file, std::vector<Pack>* packs,
                          bool* ends_with_end_code, std::string* error);

// The payload bytes of every packet of one stream, in file order.
std::vector<uint8_t> stream_payload(const std::vector<uint8_t>& file,
                                    const std::vector<Pack>& packs, int32_t id);

// What ffmpeg complains about while decoding a file, with the addresses taken out.
std::vector<std::string> decode_warnings(const std::string& path);

// Runs the program-stream cutter on input into output.
CutStatus run_cut(const std::string& input, const std::string& output, int64_t first, int64_t end,
                  CutProgressFn progress = nullptr);

// A small MPEG-2 video elementary stream made by hand (headers with placeholder slices), and
// a program stream made of it: one pack per PES packet of at most `chunk` payload bytes.
struct EsBuilder {
  std::vector<uint8_t> bytes;
  void sequence_header(int32_t frame_rate_code = 3);
  void gop(bool closed, bool broken = false, int32_t hours = 1);
  // A frame picture (structure 3) with its coding extension and a slice of `slice_bytes`.
  void picture(int32_t tref, int32_t type, bool repeat_first_field = false,
               int32_t slice_bytes = 40, int32_t structure = 3);
  void sequence_end();
};
// With pts, every packet carries a PTS: 90000 + 1000 x the packet's index.
std::vector<uint8_t> mux_program_stream(const std::vector<uint8_t>& es, int32_t chunk,
                                        bool pts = false);

// Pictures of a video elementary stream in coded order, with the GOP header before each.
struct EsPicture {
  int32_t tref;
  int32_t type;
  int32_t gop_index;  // which GOP header it follows (-1 before any)
};
struct EsGop {
  int32_t hours, minutes, seconds, pictures;
  bool drop_frame, closed, broken;
};
void scan_video_es(const std::vector<uint8_t>& es, std::vector<EsPicture>* pictures,
                   std::vector<EsGop>* gops, bool* has_sequence_end);

}  // namespace ps_test

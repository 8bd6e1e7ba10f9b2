/*
 * Test helpers for program streams: a strict parser that splits a file into packs and packets, a
 * gatherer of one stream's payload, a wrapper that runs the cutter, and builders for synthetic
 * MPEG-2 video and its muxing into packs. Tests build an elementary stream with EsBuilder, wrap it
 * with mux_program_stream, cut it with run_cut, then check the output with parse_program_stream,
 * stream_payload and scan_video_es. decode_warnings gathers ffmpeg's decoder complaints about a
 * file.
 */
#include "ps_test_util.h"

#include <algorithm>
#include <cctype>
#include <sstream>

#include "support/test_support.h"

namespace ps_test {

// Walks the file start code by start code and stops at the first fault, reporting its offset; true
// means every byte up to the end was accounted for.
bool parse_program_stream(const std::vector<uint8_t>& f, std::vector<Pack>* packs,
                          bool* ends_with_end_code, std::string* error) {
  packs->clear();
  *ends_with_end_code = false;
  size_t i = 0;
  // Captures i by reference, so the offset reported is where parsing stood when it failed.
  auto fail = [&](const std::string& why) {
    *error = why + " at " + std::to_string(i);
    return false;
  };
  while (i < f.size()) {
    // Zero bytes are stuffing in front of a start code.
    if (f[i] == 0 && !(i + 2 < f.size() && f[i + 1] == 0 && f[i + 2] == 1)) {
      ++i;
      continue;
    }
    if (i + 4 > f.size() || f[i] != 0 || f[i + 1] != 0 || f[i + 2] != 1) return fail("no start code");
    int32_t code = f[i + 3];
    // Only an end code in the file's last four bytes counts; parsing goes on after any end code,
    // and a later one overwrites the flag.
    if (code == 0xB9) {
      *ends_with_end_code = i + 4 == f.size();
      i += 4;
      continue;
    }
    // Only the MPEG-2 form ('01' prefix, 14 bytes) is accepted; the 33-bit base skips the marker
    // bits, and the clock is kept in 27 MHz units as base * 300 + extension.
    if (code == 0xBA) {
      if (i + 14 > f.size() || (f[i + 4] & 0xC0) != 0x40) return fail("bad pack header");
      const uint8_t* b = &f[i];
      uint64_t base = (uint64_t((b[4] >> 3) & 7) << 30) | (uint64_t(b[4] & 3) << 28) |
                      (uint64_t(b[5]) << 20) | (uint64_t(b[6] >> 3) << 15) |
                      (uint64_t(b[6] & 3) << 13) | (uint64_t(b[7]) << 5) | (b[8] >> 3);
      uint64_t ext = (uint64_t(b[8] & 3) << 7) | (b[9] >> 1);
      packs->push_back({i, base * 300 + ext, false, {}});
      // The low three bits of byte 13 give the stuffing length; the muxer below writes 0xF8 there,
      // so its packs are exactly 14 bytes.
      i += 14 + (b[13] & 7);
      continue;
    }
    // Any code below 0xBB other than the pack and end codes handled above is rejected.
    if (code < 0xBB) return fail("unexpected start code");
    if (packs->empty()) return fail("packet before the first pack");
    if (i + 6 > f.size()) return fail("short packet");
    // The 6 bytes of start code and length field plus PES_packet_length.
    size_t size = 6 + (f[i + 4] << 8 | f[i + 5]);
    if (i + size > f.size()) return fail("packet runs past the end");
    if (code == 0xBB) {
      packs->back().system_header = true;
    } else {
      size_t payload = 6;
      // Padding (0xBE) and private stream 2 (0xBF) carry no extension header; other packets put
      // their payload after 9 + header_data_length bytes.
      if (code != 0xBE && code != 0xBF && size >= 9) payload = 9 + f[i + 8];
      packs->back().packets.push_back({code, i, size, i + payload});
    }
    i += size;
  }
  return true;
}

std::vector<uint8_t> stream_payload(const std::vector<uint8_t>& f, const std::vector<Pack>& packs,
                                    int32_t id) {
  std::vector<uint8_t> out;
  // Concatenates the payloads of every packet with this id, in file order.
  for (const Pack& p : packs)
    for (const Packet& k : p.packets)
      if (k.id == id) out.insert(out.end(), f.begin() + k.payload, f.begin() + k.offset + k.size);
  return out;
}

CutStatus run_cut(const std::string& input, const std::string& output, int64_t first, int64_t end,
                  CutProgressFn progress) {
  CutterOps ops;
  cutter_ops_defaults(&ops);
  if (progress) ops.progress = progress;
  // Failing to open is reported as kCutNoStart; after a cut the cutter is always closed.
  if (!ps_cutter_open(input.c_str(), &ops)) return kCutNoStart;
  CutStatus status = ops.cut(&ops, output.c_str(), first, end);
  ops.close(&ops);
  return status;
}

namespace {
void put(std::vector<uint8_t>& v, std::initializer_list<int> bytes) {
  for (int b : bytes) v.push_back(static_cast<uint8_t>(b));
}
}  // namespace

void EsBuilder::sequence_header(int32_t frame_rate_code) {
  // 352x288, aspect 1:1, the given frame rate, then a sequence extension (4:2:0, progressive).
  put(bytes, {0, 0, 1, 0xB3, 0x16, 0x01, 0x20, 0x10 | frame_rate_code, 0xFF, 0xFF, 0xE0, 0x18});
  put(bytes, {0, 0, 1, 0xB5, 0x14, 0x8A, 0x00, 0x01, 0x00, 0x00});
}

void EsBuilder::gop(bool closed, bool broken, int32_t hours) {
  // A time code of hours:00:00:00, so that a rewrite shows.
  put(bytes, {0, 0, 1, 0xB8, hours << 2, 0x08, 0x00, (closed ? 0x40 : 0) | (broken ? 0x20 : 0)});
}

void EsBuilder::picture(int32_t tref, int32_t type, bool rff, int32_t slice_bytes,
                        int32_t structure) {
  // The 10-bit temporal reference spans bytes 4-5, followed by the 3-bit coding type (1 = I, 2 =
  // P, 3 = B).
  put(bytes, {0, 0, 1, 0x00, (tref >> 2) & 0xFF, ((tref & 3) << 6) | (type << 3), 0xFF, 0xF8});
  // Picture coding extension: f_codes, then intra_dc_precision, picture_structure, and
  // top_field_first / repeat_first_field / progressive_frame.
  put(bytes, {0, 0, 1, 0xB5, 0x8F, 0xFF, 0xF0 | structure, (rff ? 0x02 : 0x00) | 0x80, 0x80});
  put(bytes, {0, 0, 1, 0x01});
  // Filler cycles through 0x40 to 0x7F, so it never contains a zero byte and cannot form a start
  // code.
  for (int32_t i = 0; i < slice_bytes; ++i) bytes.push_back(static_cast<uint8_t>(0x40 + i % 64));
}

void EsBuilder::sequence_end() { put(bytes, {0, 0, 1, 0xB7}); }

std::vector<uint8_t> mux_program_stream(const std::vector<uint8_t>& es, int32_t chunk, bool pts) {
  std::vector<uint8_t> out;
  uint64_t scr = 27000000;  // 1 s
  uint64_t index = 0;
  // One pack with one 0xE0 packet per chunk; the clock starts at 1 s and steps 27000 (1 ms) per
  // pack. A 100-byte stream with chunk 16 gives 7 packs, the last holding 4 bytes.
  for (size_t at = 0; at < es.size(); at += chunk, scr += 27000, ++index) {
    size_t n = std::min<size_t>(chunk, es.size() - at);
    uint64_t base = scr / 300, ext = scr % 300;
    put(out, {0, 0, 1, 0xBA,
              static_cast<int>(0x44 | ((base >> 27) & 0x38) | ((base >> 28) & 3)),
              static_cast<int>((base >> 20) & 0xFF),
              static_cast<int>(((base >> 12) & 0xF8) | 4 | ((base >> 13) & 3)),
              static_cast<int>((base >> 5) & 0xFF),
              static_cast<int>(((base << 3) & 0xF8) | 4 | ((ext >> 7) & 3)),
              static_cast<int>(((ext << 1) & 0xFE) | 1), 0x01, 0x89, 0xC3, 0xF8});
    // The length field is 16 bits, so chunk must keep this at or below 65535.
    size_t len = 3 + n + (pts ? 5 : 0);
    put(out, {0, 0, 1, 0xE0, static_cast<int>(len >> 8), static_cast<int>(len & 0xFF), 0x81,
              pts ? 0x80 : 0x00, pts ? 5 : 0});
    if (pts) {
      // PTS in 90 kHz units, starting at 1 s and stepping 1000 per pack, with prefix 0010 and
      // markers.
      uint64_t t = 90000 + 1000 * index;
      put(out, {static_cast<int>(0x21 | ((t >> 29) & 0x0E)), static_cast<int>((t >> 22) & 0xFF),
                static_cast<int>(((t >> 14) & 0xFE) | 1), static_cast<int>((t >> 7) & 0xFF),
                static_cast<int>(((t << 1) & 0xFE) | 1)});
    }
    out.insert(out.end(), es.begin() + at, es.begin() + at + n);
  }
  put(out, {0, 0, 1, 0xB9});
  return out;
}

void scan_video_es(const std::vector<uint8_t>& es, std::vector<EsPicture>* pictures,
                   std::vector<EsGop>* gops, bool* has_sequence_end) {
  pictures->clear();
  gops->clear();
  *has_sequence_end = false;
  // Needs 8 bytes from each start code, so pictures or GOPs starting in the last 7 bytes are
  // skipped; each picture records the index of the last GOP seen, or -1 before any.
  for (size_t i = 0; i + 8 <= es.size(); ++i) {
    if (es[i] != 0 || es[i + 1] != 0 || es[i + 2] != 1) continue;
    const uint8_t* b = &es[i];
    if (b[3] == 0x00) {
      pictures->push_back({b[4] << 2 | b[5] >> 6, (b[5] >> 3) & 7, int32_t(gops->size()) - 1});
    } else if (b[3] == 0xB8) {
      gops->push_back({(b[4] >> 2) & 0x1F, (b[4] & 3) << 4 | b[5] >> 4, (b[5] & 7) << 3 | b[6] >> 5,
                       (b[6] & 0x1F) << 1 | b[7] >> 7, (b[4] & 0x80) != 0, (b[7] & 0x40) != 0,
                       (b[7] & 0x20) != 0});
    }
  }
  // A separate pass because the sequence end code needs only its own 4 bytes.
  for (size_t i = 0; i + 4 <= es.size(); ++i)
    if (es[i] == 0 && es[i + 1] == 0 && es[i + 2] == 1 && es[i + 3] == 0xB7) *has_sequence_end = true;
}

std::vector<std::string> decode_warnings(const std::string& path) {
  std::string out;
  testing_support::run("ffmpeg -nostdin -v warning -i " + testing_support::sh_quote(path) + " -f null -",
                       &out, true);
  std::vector<std::string> lines;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    if (line.empty()) continue;
    // Replaces each hex number after "0x" with bare "0x", so lines compare equal whatever hex
    // values ffmpeg prints.
    for (size_t at = line.find("0x"); at != std::string::npos; at = line.find("0x", at + 2)) {
      size_t end = at + 2;
      while (end < line.size() && std::isxdigit(static_cast<unsigned char>(line[end]))) ++end;
      line.replace(at, end - at, "0x");
    }
    lines.push_back(line);
  }
  return lines;
}

}  // namespace ps_test

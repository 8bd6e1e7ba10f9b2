#include "tests/decode/index_test_util.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "tests/support/test_support.h"

namespace ts = testing_support;

namespace index_test {

IndexInput::~IndexInput() {
  // Only a source that opened is closed, so a failed open leaves nothing to release.
  if (open) decoder_close_source(reader.get());
}

std::unique_ptr<IndexInput> open_index_input(const std::string& path) {
  auto in = std::make_unique<IndexInput>();
  // On failure the input is still returned, with `open` false.
  if (decoder_open_source(path.c_str(), in->d()) != 1) return in;
  in->open = true;
  DecoderReader* d = in->d();
  bool have_seq = false;
  while (next_start_code(d)) {
    const uint32_t code = get_bits(d, 32);
    if (!have_seq && code == kSequenceHeaderCode) {
      if (!parse_sequence_header(d, &in->seq)) break;
      in->progressive = sequence_progressive(&in->seq);
      have_seq = true;
    } else if (have_seq && code == kPictureStartCode) {
      PictureHeaderInfo pic{};
      if (parse_picture_header(d, &pic, &in->progressive))
        in->first_tff = pic.has_coding_extension ? pic.coding.top_field_first : 0;
      break;
    }
  }
  // Rewinds so the caller reads from the first byte, not from where the header probe stopped.
  reader_seek(d, 0, 0);
  return in;
}

std::string elementary_stream_of(const std::string& path) {
  // A path of four characters or fewer has no extension to test. Other containers are copied by
  // ffmpeg to one fixed temporary file, which each call overwrites.
  const std::string ext = path.size() > 4 ? path.substr(path.size() - 4) : "";
  if (ext == ".m2v" || ext == ".m1v") return path;
  const std::string out = ts::temp_dir() + "/video.m2v";
  EXPECT_EQ(ts::run("ffmpeg -nostdin -v error -y -i " + ts::sh_quote(path) +
                    " -map 0:v:0 -c copy -f mpeg2video " + ts::sh_quote(out)),
            0);
  return out;
}

ExpectedIndex expected_index(const std::string& path) {
  ExpectedIndex out;
  const std::string es = elementary_stream_of(path);
  const std::vector<uint8_t> bytes = ts::read_file(es);
  std::string text;
  if (ts::run("ffprobe -v error -select_streams v:0 -show_entries frame=pkt_pos,pict_type -of "
              "csv=p=0 " + ts::sh_quote(es),
              &text) != 0)
    return out;
  struct Frame {
    int64_t pos;
    char type;
  };
  std::vector<Frame> display;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    const size_t comma = line.find(',');
    if (comma == std::string::npos) continue;
    std::string a = line.substr(0, comma), b = line.substr(comma + 1);
    while (!b.empty() && (b.back() == ',' || b.back() == ' ')) b.pop_back();
    if (b.empty()) continue;
    display.push_back(Frame{std::stoll(a), b[0]});
  }
  if (display.empty()) return out;

  // GOP headers (position, closed_gop) and the last start code.
  std::vector<std::pair<int64_t, bool>> gops;
  uint8_t last_code = 0;
  for (size_t i = 0; i + 3 < bytes.size(); ++i) {
    if (bytes[i] != 0 || bytes[i + 1] != 0 || bytes[i + 2] != 1) continue;
    last_code = bytes[i + 3];
    // The closed_gop bit sits at mask 0x40 of the fourth byte after the 0xB8 code.
    if (last_code == 0xB8 && i + 7 < bytes.size()) gops.emplace_back(i, (bytes[i + 7] & 0x40) != 0);
  }

  std::vector<size_t> coded(display.size());
  for (size_t i = 0; i < coded.size(); ++i) coded[i] = i;
  // Sorting indices by byte position gives coding order, so coded[c] is the display index of the
  // c-th coded frame.
  std::stable_sort(coded.begin(), coded.end(),
                   [&](size_t a, size_t b) { return display[a].pos < display[b].pos; });

  std::vector<int64_t> starts;
  for (size_t c = 0; c < coded.size(); ++c) {
    if (display[coded[c]].type != 'I') continue;
    const int64_t pos = display[coded[c]].pos;
    const int64_t next = c + 1 < coded.size() ? display[coded[c + 1]].pos
                                              : static_cast<int64_t>(bytes.size());
    bool closed = false;
    // The entry takes the flag of the last GOP header before the next coded frame.
    for (const auto& g : gops)
      if (g.first < next) closed = g.second;
    int64_t start = static_cast<int64_t>(coded[c]);
    if (closed) {
      for (size_t k = c + 1; k < coded.size() && display[coded[k]].type != 'I'; ++k)
        start = std::min<int64_t>(start, static_cast<int64_t>(coded[k]));
    }
    starts.push_back(start);
    out.entries.push_back(ExpectedEntry{start, 0, pos, next});
  }
  if (starts.empty()) return out;
  // Entries are rebased to the first one. For example, starts {2, 14} over 20 frames give total 18
  // and entries (0, 12) and (12, 6).
  const int64_t base = starts[0];
  out.total = static_cast<int64_t>(display.size()) - base;
  for (size_t k = 0; k < out.entries.size(); ++k) {
    out.entries[k].first_frame = starts[k] - base;
    const int64_t end = k + 1 < starts.size() ? starts[k + 1] - base : out.total;
    out.entries[k].frame_count = end - out.entries[k].first_frame;
  }
  out.ok = true;
  return out;
}

std::string describe(const GopEntry& e) {
  std::ostringstream s;
  s << "{offset " << e.offset << ", first " << e.first_frame << ", count " << e.frame_count
    << "}";
  return s.str();
}

}  // namespace index_test

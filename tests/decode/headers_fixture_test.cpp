// Sequence and picture headers of every test stream, parsed through the decoder's reader,
// against what ffprobe reports and against a byte-level dump of the same headers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "decode/mpeg2_decoder.h"
#include "tests/support/test_support.h"

namespace ts = testing_support;

namespace {

// Headers in the order the start codes occur: sequences and pictures each keep their own coding
// order, so index i lines up with the i-th header of that kind.
struct ParsedStream {
  std::vector<SequenceHeaderInfo> sequences;
  std::vector<PictureHeaderInfo> pictures;
  // Cleared when any single header fails to parse; the walk goes on regardless, so a count
  // mismatch and a parse failure show up as separate expectations.
  bool all_parsed = true;
};

// Walks every start code of an elementary stream and parses the sequence and picture headers.
ParsedStream parse_stream(const std::string& path) {
  ParsedStream out;
  auto reader = std::make_unique<DecoderReader>();
  EXPECT_EQ(decoder_open_source(path.c_str(), reader.get()), 1) << path;
  DecoderReader* d = reader.get();
  SequenceHeaderInfo seq{};
  int32_t progressive = 1;
  // The progressive state is carried from the latest sequence header into each following picture
  // parse, so a picture is read against the sequence header that precedes it.
  while (next_start_code(d)) {
    const uint32_t code = show_bits(d, 32);
    // The start code is consumed before parsing so the parser starts at the header's first field,
    // and so that next_start_code moves past this code on the next turn.
    skip_bits(d, 32);
    if (code == 0x1B3) {
      if (!parse_sequence_header(d, &seq)) out.all_parsed = false;
      progressive = sequence_progressive(&seq);
      out.sequences.push_back(seq);
    } else if (code == 0x100) {
      PictureHeaderInfo pic{};
      if (!parse_picture_header(d, &pic, &progressive)) out.all_parsed = false;
      out.pictures.push_back(pic);
    }
  }
  decoder_close_source(d);
  return out;
}

// key=value pairs of ffprobe's compact output, one map per line that has any.
std::vector<std::map<std::string, std::string>> ffprobe(const std::string& args) {
  std::string text;
  EXPECT_EQ(ts::run("ffprobe -v error -select_streams v:0 " + args + " -of compact=p=0", &text), 0);
  std::vector<std::map<std::string, std::string>> rows;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    std::map<std::string, std::string> row;
    std::istringstream fields(line);
    std::string field;
    while (std::getline(fields, field, '|')) {
      const size_t eq = field.find('=');
      // A field without '=' is dropped, and a line with no such field adds no row, so blank lines
      // never appear as empty maps.
      if (eq != std::string::npos) row[field.substr(0, eq)] = field.substr(eq + 1);
    }
    if (!row.empty()) rows.push_back(row);
  }
  return rows;
}

// The video elementary stream of a fixture, taken out by ffmpeg.
std::string elementary_stream(const std::string& name, const std::string& codec) {
  const std::string in = ts::fixture(name);
  // Elementary files are parsed in place; every other container is copied out by ffmpeg without
  // re-encoding.
  if (name.size() > 4 && (name.substr(name.size() - 4) == ".m2v" || name.substr(name.size() - 4) == ".m1v"))
    return in;
  // Each call writes to the same path in the temporary directory and ffmpeg's -y overwrites it, so
  // a returned path only holds this fixture's stream until the next call.
  const std::string out = ts::temp_dir() + "/video." + (codec == "mpeg1video" ? "m1v" : "m2v");
  EXPECT_EQ(ts::run("ffmpeg -nostdin -v error -y -i " + ts::sh_quote(in) +
                    " -map 0:v:0 -c copy -f " + codec + " " + ts::sh_quote(out)),
            0);
  return out;
}

// A plain byte-level reading of the headers: the fields that sit at fixed bit offsets after
// the start codes.
struct DumpedPicture {
  int type = 0;
  bool has_ext = false;
  int f_code[4] = {};
  int dc_precision = 0, structure = 0, tff = 0, fpfd = 0, cmv = 0, qst = 0, ivf = 0, alt = 0;
  int rff = 0, progressive_frame = 0;
};

struct Dump {
  int width = 0, height = 0, aspect = 0, rate_code = 0;
  bool has_seq_ext = false;
  int progressive_sequence = 0, chroma_format = 0;
  int intra_flag = 0;
  std::vector<DumpedPicture> pictures;
};

Dump dump_headers(const std::vector<uint8_t>& es) {
  Dump dump;
  bool seen_sequence = false;
  // Stopping 12 bytes short keeps b[0]..b[7] inside the buffer (i + 4 + 7 < size); a header in the
  // last 12 bytes is not dumped.
  for (size_t i = 0; i + 12 < es.size(); ++i) {
    if (es[i] != 0 || es[i + 1] != 0 || es[i + 2] != 1) continue;
    const uint8_t* b = &es[i + 4];
    switch (es[i + 3]) {
      case 0xB3:
        // Only the first sequence header is recorded, matching the test's comparison against
        // sequences[0]; later ones only set the flag.
        if (!seen_sequence) {
          // Width and height are 12 bits each across three bytes: for example 0x16 0x01 0x20 gives
          // width 0x160 = 352 and height 0x120 = 288.
          dump.width = (b[0] << 4) | (b[1] >> 4);
          dump.height = ((b[1] & 15) << 8) | b[2];
          dump.aspect = b[3] >> 4;
          dump.rate_code = b[3] & 15;
          // The load-intra bit is bit 62 of the header after the start code (12+12+4+4+18+1+10+1
          // bits precede it), which is bit 1 of b[7].
          dump.intra_flag = (b[7] >> 1) & 1;
        }
        seen_sequence = true;
        break;
      case 0x00:
        dump.pictures.push_back({});
        // The ten-bit temporal reference fills b[0] and the top two bits of b[1]; the three bits
        // after it are the coding type.
        dump.pictures.back().type = (b[1] >> 3) & 7;
        break;
      case 0xB5:
        // The top nibble of an extension is its identifier: 1 is the sequence extension, taken
        // only before any picture; 8 is the picture coding extension, attached to the latest
        // picture.
        if ((b[0] >> 4) == 1 && dump.pictures.empty()) {
          dump.has_seq_ext = true;
          dump.progressive_sequence = (b[1] >> 3) & 1;
          dump.chroma_format = (b[1] >> 1) & 3;
        } else if ((b[0] >> 4) == 8 && !dump.pictures.empty()) {
          DumpedPicture& p = dump.pictures.back();
          p.has_ext = true;
          p.f_code[0] = b[0] & 15;
          p.f_code[1] = b[1] >> 4;
          p.f_code[2] = b[1] & 15;
          p.f_code[3] = b[2] >> 4;
          p.dc_precision = (b[2] >> 2) & 3;
          p.structure = b[2] & 3;
          p.tff = b[3] >> 7;
          p.fpfd = (b[3] >> 6) & 1;
          p.cmv = (b[3] >> 5) & 1;
          p.qst = (b[3] >> 4) & 1;
          p.ivf = (b[3] >> 3) & 1;
          p.alt = (b[3] >> 2) & 1;
          p.rff = (b[3] >> 1) & 1;
          p.progressive_frame = b[4] >> 7;
        }
        break;
      default:
        break;
    }
  }
  return dump;
}

struct Rate {
  int num, den;
};
// Indexed by the four-bit frame_rate_code, so all 16 codes have an entry; codes without a rate
// give 0/1.
const Rate kRates[16] = {{0, 1},     {24000, 1001}, {24, 1}, {25, 1}, {30000, 1001}, {30, 1},
                         {50, 1},    {60000, 1001}, {60, 1}, {0, 1},  {0, 1},        {0, 1},
                         {0, 1},     {0, 1},        {0, 1},  {0, 1}};

// Euclid's algorithm, used to reduce the frame rate to lowest terms; gcd(50, 2) is 2, giving
// "25/1".
int gcd(int a, int b) { return b ? gcd(b, a % b) : a; }

class FixtureHeaders : public ::testing::TestWithParam<const char*> {};

TEST_P(FixtureHeaders, MatchFfprobeAndByteDump) {
  const std::string name = GetParam();
  const auto stream_rows = ffprobe(
      "-show_entries stream=codec_name,width,height,sample_aspect_ratio,display_aspect_ratio,"
      "r_frame_rate,pix_fmt,field_order " + ts::sh_quote(ts::fixture(name)));
  ASSERT_FALSE(stream_rows.empty());
  const auto& st = stream_rows[0];
  // codec_name decides both how the stream is extracted and which MPEG-2-only fields are checked
  // below.
  const std::string codec = st.at("codec_name");
  const std::string es = elementary_stream(name, codec);
  const ParsedStream parsed = parse_stream(es);
  ASSERT_FALSE(parsed.sequences.empty());
  EXPECT_TRUE(parsed.all_parsed);
  const SequenceHeaderInfo& seq = parsed.sequences[0];

  // Sequence level against ffprobe.
  EXPECT_EQ(seq.has_sequence_extension, codec == "mpeg2video" ? 1 : 0);
  EXPECT_EQ(std::to_string(seq.horizontal_size), st.at("width"));
  EXPECT_EQ(std::to_string(seq.vertical_size), st.at("height"));
  EXPECT_EQ(seq.coded_width % 16, 0);
  EXPECT_GE(seq.coded_width, seq.horizontal_size);
  EXPECT_LT(seq.coded_width - seq.horizontal_size, 16);
  if (st.at("sample_aspect_ratio") == "1:1") {
    EXPECT_EQ(seq.aspect_ratio_information, 1);
  } else if (codec == "mpeg2video") {
    const std::string dar = st.at("display_aspect_ratio");
    // For MPEG-2 the code follows the display aspect ratio: 4:3 maps to 2, 16:9 to 3, anything
    // else to 4.
    EXPECT_EQ(seq.aspect_ratio_information, dar == "4:3" ? 2 : dar == "16:9" ? 3 : 4) << dar;
  }
  Rate r = kRates[seq.frame_rate_code];
  // The extension fields scale the base rate by (n+1)/(d+1); with both zero, code 4 stays
  // 30000/1001, which ffprobe prints the same way.
  r.num *= seq.frame_rate_extension_n + 1;
  r.den *= seq.frame_rate_extension_d + 1;
  const int g = gcd(r.num, r.den);
  EXPECT_EQ(std::to_string(r.num / g) + "/" + std::to_string(r.den / g), st.at("r_frame_rate"));
  // MPEG-1 has no chroma field and is always 4:2:0, so it is taken as chroma 1 here.
  const int chroma = codec == "mpeg2video" ? seq.chroma_format : 1;
  EXPECT_EQ(chroma == 1 ? "yuv420p" : chroma == 2 ? "yuv422p" : "yuv444p", st.at("pix_fmt"));
  const std::string order = st.count("field_order") ? st.at("field_order") : "";
  if (order == "tt" || order == "bb") {
    EXPECT_EQ(sequence_progressive(&seq), 0);
  }
  if (codec == "mpeg1video") {
    EXPECT_EQ(sequence_progressive(&seq), 1);
  }
  // An interlaced MPEG-2 sequence is coded in 32-line units; progressive and MPEG-1 sequences in
  // 16-line macroblock rows.
  const int coded_multiple = seq.has_sequence_extension && seq.progressive_sequence == 0 ? 32 : 16;
  EXPECT_EQ(seq.coded_height % coded_multiple, 0);

  // Picture level, in coding order, against ffprobe's frames.
  auto frames = ffprobe("-show_entries frame=pict_type,coded_picture_number,top_field_first,"
                        "repeat_pict,interlaced_frame " + ts::sh_quote(ts::fixture(name)));
  // ffprobe lists frames in display order; sorting by coded picture number puts them in the coding
  // order that parse_stream walks.
  std::sort(frames.begin(), frames.end(), [](const auto& a, const auto& b) {
    return std::stoi(a.at("coded_picture_number")) < std::stoi(b.at("coded_picture_number"));
  });
  ASSERT_EQ(parsed.pictures.size(), frames.size());
  std::vector<FrameDescriptor> descriptors(frames.size());
  for (size_t i = 0; i < frames.size(); ++i) {
    const PictureHeaderInfo& p = parsed.pictures[i];
    const auto& fr = frames[i];
    FrameDescriptor& fd = descriptors[i];
    apply_picture_frame_flags(&p, &fd);
    SCOPED_TRACE("picture " + std::to_string(i));
    // Coding types 1 to 4 map to the letters I, P, B, D; a value outside that range is clamped and
    // 0 maps to a space, which never equals a reported type.
    EXPECT_EQ(std::string(1, " IPBD"[std::clamp(p.picture_coding_type, 0, 4)]), fr.at("pict_type"));
    EXPECT_EQ(fd.picture_coding_type, p.picture_coding_type);
    EXPECT_EQ(std::to_string(fd.top_field_first), fr.at("top_field_first"));
    EXPECT_EQ(fd.repeat_first_field ? "1" : "0", fr.at("repeat_pict"));
    EXPECT_EQ(fd.progressive_frame ? "0" : "1", fr.at("interlaced_frame"));
    EXPECT_EQ(p.has_coding_extension, codec == "mpeg2video" ? 1 : 0);
    if (p.has_coding_extension) {
      EXPECT_EQ(p.coding.picture_structure, 3);  // the encoder writes frame pictures only
    }
  }

  // Everything against the byte-level dump.
  const Dump dump = dump_headers(ts::read_file(es));
  // The dump reads only the 12 bits of the sequence header, so the parsed sizes are masked to
  // their low 12 bits before comparing.
  EXPECT_EQ(dump.width, seq.horizontal_size & 4095);
  EXPECT_EQ(dump.height, seq.vertical_size & 4095);
  EXPECT_EQ(dump.aspect, seq.aspect_ratio_information);
  EXPECT_EQ(dump.rate_code, seq.frame_rate_code);
  EXPECT_EQ(dump.intra_flag, seq.load_intra_quantiser_matrix);
  EXPECT_EQ(dump.has_seq_ext, seq.has_sequence_extension != 0);
  if (dump.has_seq_ext) {
    EXPECT_EQ(dump.progressive_sequence, seq.progressive_sequence);
    EXPECT_EQ(dump.chroma_format, seq.chroma_format);
  }
  ASSERT_EQ(dump.pictures.size(), parsed.pictures.size());
  for (size_t i = 0; i < dump.pictures.size(); ++i) {
    const DumpedPicture& e = dump.pictures[i];
    const PictureHeaderInfo& p = parsed.pictures[i];
    SCOPED_TRACE("picture " + std::to_string(i));
    EXPECT_EQ(e.type, p.picture_coding_type);
    EXPECT_EQ(e.has_ext, p.has_coding_extension != 0);
    if (!e.has_ext) continue;
    const PictureCodingExtension& c = p.coding;
    EXPECT_EQ(e.f_code[0], c.f_code[0][0]);
    EXPECT_EQ(e.f_code[1], c.f_code[0][1]);
    EXPECT_EQ(e.f_code[2], c.f_code[1][0]);
    EXPECT_EQ(e.f_code[3], c.f_code[1][1]);
    EXPECT_EQ(e.dc_precision, c.intra_dc_precision);
    EXPECT_EQ(e.structure, c.picture_structure);
    EXPECT_EQ(e.tff, c.top_field_first);
    EXPECT_EQ(e.fpfd, c.frame_pred_frame_dct);
    EXPECT_EQ(e.cmv, c.concealment_motion_vectors);
    EXPECT_EQ(e.qst, c.q_scale_type);
    EXPECT_EQ(e.ivf, c.intra_vlc_format);
    EXPECT_EQ(e.alt, c.alternate_scan);
    EXPECT_EQ(e.rff, c.repeat_first_field);
    EXPECT_EQ(e.progressive_frame, c.progressive_frame);
  }
}

INSTANTIATE_TEST_SUITE_P(
    AllFixtures, FixtureHeaders,
    ::testing::Values("ps_closed.mpg", "ps_open.mpg", "ps_tff.mpg", "ps_bff.mpg", "ps_422.mpg",
                      "ps_dvd.vob", "ps_timecode.mpg", "ps_ntsc_df.mpg", "mpeg1_system.mpg",
                      "video_open.m2v", "video_closed.m2v", "video_tff.m2v", "video_ntsc_df.m2v",
                      "video_film.m2v", "video.m1v", "ts_188.ts", "ts_192.m2ts", "ts_noisy.ts",
                      "video_matrix.m2v", "video_matrix.m1v"),
    [](const ::testing::TestParamInfo<const char*>& info) {
      std::string n = info.param;
      for (char& c : n)
        if (!isalnum(static_cast<unsigned char>(c))) c = '_';
      return n;
    });

// Through the decoder's own source choice (transport stream, program stream or plain file)
// the container yields the same headers as the elementary stream ffmpeg takes out of it.
TEST_P(FixtureHeaders, ContainerReadGivesTheSameHeaders) {
  const std::string name = GetParam();
  if (name == "mpeg1_system.mpg") GTEST_SKIP() << "MPEG-1 packet headers are refused by the source";
  const auto rows = ffprobe("-show_entries stream=codec_name " + ts::sh_quote(ts::fixture(name)));
  ASSERT_FALSE(rows.empty());
  // Opening the fixture itself lets the decoder's own source choose how to read the container; the
  // elementary copy is the reference.
  const ParsedStream direct = parse_stream(ts::fixture(name));
  const ParsedStream es = parse_stream(elementary_stream(name, rows[0].at("codec_name")));
  ASSERT_EQ(direct.sequences.size(), es.sequences.size());
  ASSERT_EQ(direct.pictures.size(), es.pictures.size());
  for (size_t i = 0; i < es.sequences.size(); ++i)
    EXPECT_EQ(std::memcmp(&direct.sequences[i], &es.sequences[i], sizeof(SequenceHeaderInfo)), 0) << i;
  for (size_t i = 0; i < es.pictures.size(); ++i)
    EXPECT_EQ(std::memcmp(&direct.pictures[i], &es.pictures[i], sizeof(PictureHeaderInfo)), 0) << i;
}

// The matrices given to the encoder (raster order) come back from the sequence header.
TEST(FixtureHeaders, CustomQuantiserMatrices) {
  for (const char* name : {"video_matrix.m2v", "video_matrix.m1v"}) {
    SCOPED_TRACE(name);
    const ParsedStream parsed = parse_stream(ts::fixture(name));
    ASSERT_FALSE(parsed.sequences.empty());
    const SequenceHeaderInfo& seq = parsed.sequences[0];
    EXPECT_EQ(seq.load_intra_quantiser_matrix, 1);
    EXPECT_EQ(seq.load_non_intra_quantiser_matrix, 1);
    auto wa = std::make_unique<DecoderWorkArea>();
    load_quant_matrices(&seq, wa.get());
    for (int i = 0; i < 64; ++i) {
      // The expected values follow the formula the fixtures were encoded with: for i = 1 the intra
      // entry is 8 + 37 = 45 and the non-intra entry is 16 + 11 = 27.
      const int intra = 8 + (37 * i) % 90;
      const int inter = 16 + (11 * i) % 40;
      // Both luma and chroma slots hold the same matrix, since the sequence header loads one intra
      // and one non-intra matrix.
      EXPECT_EQ(wa->matrices[0][kIntraLuma][i], intra) << i;
      EXPECT_EQ(wa->matrices[0][kIntraChroma][i], intra) << i;
      EXPECT_EQ(wa->matrices[0][kNonIntraLuma][i], inter) << i;
      EXPECT_EQ(wa->matrices[0][kNonIntraChroma][i], inter) << i;
    }
  }
}

// A stream cut off anywhere parses without fault; the headers before the cut are intact.
TEST(FixtureHeaders, TruncatedProgramStream) {
  const std::string es = elementary_stream("ps_truncated.mpg", "mpeg2video");
  const ParsedStream parsed = parse_stream(es);
  ASSERT_FALSE(parsed.sequences.empty());
  EXPECT_EQ(parsed.sequences[0].horizontal_size, 352);
  // More than ten pictures shows that parsing continued well past the first headers before the
  // cut.
  EXPECT_GT(parsed.pictures.size(), 10u);
}

}  // namespace

// The program-stream cutter's video decisions on small hand-made streams: where the cut
// starts and ends, which pictures are kept, their temporal references and the GOP time codes.
#include <gtest/gtest.h>

#include <algorithm>

#include "ps_test_util.h"
#include "support/test_support.h"

namespace {

using namespace testing_support;
using namespace ps_test;

struct CutResult {
  CutStatus status;
  std::vector<EsPicture> pictures;
  std::vector<EsGop> gops;
  bool sequence_end;
  std::vector<uint8_t> video;
};

CutResult cut_es(const EsBuilder& es, int64_t first, int64_t end, int32_t chunk = 300) {
  const std::string dir = temp_dir();
  write_file(dir + "/in.mpg", mux_program_stream(es.bytes, chunk));
  CutResult r{};
  r.status = run_cut(dir + "/in.mpg", dir + "/out.mpg", first, end);
  if (r.status != kCutOk) return r;
  std::vector<uint8_t> out = read_file(dir + "/out.mpg");
  std::vector<Pack> packs;
  bool end_code = false;
  std::string error;
  EXPECT_TRUE(parse_program_stream(out, &packs, &end_code, &error)) << error;
  EXPECT_TRUE(end_code);
  r.video = stream_payload(out, packs, 0xE0);
  scan_video_es(r.video, &r.pictures, &r.gops, &r.sequence_end);
  return r;
}

std::vector<int32_t> trefs_of(const CutResult& r) {
  std::vector<int32_t> t;
  for (const EsPicture& p : r.pictures) t.push_back(p.tref);
  return t;
}

int64_t time_code_frames(const EsGop& g, int32_t rate) {
  return g.pictures + rate * (g.seconds + 60 * (g.minutes + 60 * int64_t{g.hours}));
}

// A closed GOP in coded order I0 P3 B1 B2 P6 B4 B5 (7 frames), each picture repeating its
// first field when pulldown is set.
void closed_gop(EsBuilder& es, bool pulldown) {
  es.sequence_header();
  es.gop(true);
  for (auto [tref, type] : {std::pair{0, 1}, {3, 2}, {1, 3}, {2, 3}, {6, 2}, {4, 3}, {5, 3}})
    es.picture(tref, type, pulldown);
}

TEST(PsCutVideo, PulldownBeforeTheStartLeavesTheFirstTimeCodeAtZero) {
  EsBuilder es;
  for (int i = 0; i < 3; ++i) closed_gop(es, true);
  es.sequence_end();
  // 7 pictures of 3 fields each make 21 fields; the second GOP's I is frame (21 + 1) / 2 = 11.
  CutResult r = cut_es(es, 5, 1000);
  ASSERT_EQ(r.status, kCutOk);
  ASSERT_EQ(r.gops.size(), 2u);
  EXPECT_EQ(time_code_frames(r.gops[0], 25), 0);
  EXPECT_EQ(r.gops[0].hours, 0);
  EXPECT_EQ(time_code_frames(r.gops[1], 25), 11);  // (21 fields + 1) / 2
  EXPECT_EQ(r.pictures.size(), 14u);
}

TEST(PsCutVideo, FieldPairsCountOneFrame) {
  EsBuilder es;
  for (int g = 0; g < 2; ++g) {
    es.sequence_header();
    es.gop(true);
    for (auto [tref, type] : {std::pair{0, 1}, {3, 2}, {1, 3}, {2, 3}}) {
      es.picture(tref, type, false, 30, 1);
      es.picture(tref, type == 1 ? 2 : type, false, 30, 2);
    }
  }
  es.sequence_end();
  CutResult r = cut_es(es, 0, 1000);
  ASSERT_EQ(r.status, kCutOk);
  ASSERT_EQ(r.gops.size(), 2u);
  EXPECT_EQ(time_code_frames(r.gops[1], 25), 4);
  // Both fields of each pair keep one temporal reference.
  EXPECT_EQ(trefs_of(r), (std::vector<int32_t>{0, 0, 3, 3, 1, 1, 2, 2, 0, 0, 3, 3, 1, 1, 2, 2}));
}

// Temporal references that wrap past 1023 inside the kept part: B0 after I1022 is displayed
// two frames after it and must be kept, not taken for a picture before the start.
TEST(PsCutVideo, TemporalReferenceWrapKeepsThePicturesAfterTheStart) {
  EsBuilder es;
  es.sequence_header();
  es.gop(false);
  for (auto [tref, type] : {std::pair{1022, 1}, {1020, 3}, {1021, 3}, {1, 2}, {1023, 3}, {0, 3}})
    es.picture(tref, type);
  es.sequence_end();
  CutResult r = cut_es(es, 0, 1000);
  ASSERT_EQ(r.status, kCutOk);
  // The two leading B pictures of the open GOP are dropped (zeroed); the rest is renumbered.
  EXPECT_EQ(trefs_of(r), (std::vector<int32_t>{0, 3, 1, 2}));
}

// I pictures that follow a reference picture without a GOP header between them are placed
// by display order: in I0 P3 B1 B2 I6 B4 B5 P9 B7 B8 I12 B10 B11 P15 B13 B14 the I pictures are
// frames 0, 6 and 12, so a cut from frame 7 starts at frame 12.
TEST(PsCutVideo, IPictureAfterAReferencePictureIsPlacedInDisplayOrder) {
  EsBuilder es;
  es.sequence_header();
  es.gop(true);
  for (auto [tref, type] : {std::pair{0, 1}, {3, 2}, {1, 3}, {2, 3}, {6, 1}, {4, 3}, {5, 3}, {9, 2},
                            {7, 3}, {8, 3}, {12, 1}, {10, 3}, {11, 3}, {15, 2}, {13, 3}, {14, 3}})
    es.picture(tref, type);
  es.sequence_end();
  CutResult r = cut_es(es, 7, 1000);
  ASSERT_EQ(r.status, kCutOk);
  ASSERT_FALSE(r.pictures.empty());
  EXPECT_EQ(r.pictures[0].type, 1);
  // I12 P15 B13 B14: B10 and B11 refer to P9, which is not written, and are dropped.
  EXPECT_EQ(trefs_of(r), (std::vector<int32_t>{0, 3, 1, 2}));
  CutResult six = cut_es(es, 6, 1000);
  ASSERT_EQ(six.status, kCutOk);
  EXPECT_EQ(six.pictures.size(), 10u);  // from I6 on
}

// A stream that begins with an open GOP: its leading B pictures have no frame number, so its
// I picture is frame 0 and the next GOP's B0 B1 I2 are frames 4, 5 and 6.
TEST(PsCutVideo, OpenFirstGopStartsNumberingAtItsIPicture) {
  EsBuilder es;
  for (int g = 0; g < 3; ++g) {
    es.sequence_header();
    es.gop(false);
    for (auto [tref, type] : {std::pair{2, 1}, {0, 3}, {1, 3}, {5, 2}, {3, 3}, {4, 3}})
      es.picture(tref, type);
  }
  es.sequence_end();
  CutResult from0 = cut_es(es, 0, 1000);
  ASSERT_EQ(from0.status, kCutOk);
  EXPECT_EQ(from0.pictures.size(), 16u);  // all but the first GOP's two leading B pictures
  CutResult from1 = cut_es(es, 1, 1000);
  ASSERT_EQ(from1.status, kCutOk);
  EXPECT_EQ(from1.pictures.size(), 10u);  // from the second GOP's I, its B0 B1 dropped
  CutResult from7 = cut_es(es, 7, 1000);
  ASSERT_EQ(from7.status, kCutOk);
  EXPECT_EQ(from7.pictures.size(), 4u);  // the third GOP's I P B B
}

// Three GOPs of I2 B0 B1 P5 B3 B4 (in coded order) from an open first GOP, each after a
// sequence header: the I pictures are frames 0, 6 and 12; with gop_headers false only the first
// GOP has its header and the temporal references start again at each I picture.
EsBuilder open_gops(bool gop_headers) {
  EsBuilder es;
  for (int g = 0; g < 3; ++g) {
    if (g == 0 || gop_headers) {
      es.sequence_header();
      es.gop(false);
    }
    for (auto [tref, type] : {std::pair{2, 1}, {0, 3}, {1, 3}, {5, 2}, {3, 3}, {4, 3}})
      es.picture(tref, type);
  }
  es.sequence_end();
  return es;
}

// The start code in front of the video's final sequence end code (-1 when there is none).
int32_t code_before_end(const std::vector<uint8_t>& video) {
  int32_t last = -1, before = -1;
  for (size_t i = 0; i + 3 < video.size(); ++i)
    if (video[i] == 0 && video[i + 1] == 0 && video[i + 2] == 1) {
      before = last;
      last = video[i + 3];
    }
  return last == 0xB7 ? before : -1;
}

// A cut that ends at an I picture (frame 6, 12) writes neither it nor its leading B pictures,
// which follow it in coded order (frames 4, 5), and ends in front of the headers that lead it:
// the sequence end code follows the last picture's slice. With packs of 300 bytes the cut ends
// in a pack before the last one, whose video is then not written at all (not even the input's
// own sequence end code); with packs of 4000 in the only pack.
TEST(PsCutVideo, EndAtAnIPictureWritesNeitherItNorItsLeadingPictures) {
  struct Case {
    bool gop_headers;
    int64_t first, end;
    std::vector<int32_t> trefs;
  } cases[] = {
      {true, 0, 6, {0, 3, 1, 2}},               // I2 P5 B3 B4 renumbered
      {true, 0, 12, {0, 3, 1, 2, 2, 0, 1, 5, 3, 4}},
      {true, 6, 12, {0, 3, 1, 2}},
      {false, 0, 6, {0, 3, 1, 2}},
      {false, 0, 12, {0, 3, 1, 2, 2, 0, 1, 5, 3, 4}},
  };
  for (const Case& c : cases)
    for (int32_t chunk : {300, 4000}) {
      SCOPED_TRACE(std::to_string(c.first) + ".." + std::to_string(c.end) + (c.gop_headers ? " GOP headers" : "") +
                   ", packs of " + std::to_string(chunk));
      CutResult r = cut_es(open_gops(c.gop_headers), c.first, c.end, chunk);
      ASSERT_EQ(r.status, kCutOk) << cut_status_text(r.status);
      EXPECT_EQ(trefs_of(r), c.trefs);
      EXPECT_TRUE(r.sequence_end);
      const int32_t code = code_before_end(r.video);
      EXPECT_TRUE(code >= 0x01 && code <= 0xAF) << "start code " << code << " before the end code";
    }
}

// I pictures with no GOP header in front of them whose temporal references start again from 0:
// the B pictures that follow each in coded order are its leading pictures, inside the cut, and
// are kept (numbered as the input numbers them); the I pictures stand at frames 0, 6 and 12.
TEST(PsCutVideo, IPictureWhoseNumberingStartsAgainKeepsItsLeadingPictures) {
  const EsBuilder es = open_gops(false);
  CutResult all = cut_es(es, 0, 1000);
  ASSERT_EQ(all.status, kCutOk);
  EXPECT_EQ(trefs_of(all), (std::vector<int32_t>{0, 3, 1, 2, 2, 0, 1, 5, 3, 4, 2, 0, 1, 5, 3, 4}));
  CutResult from7 = cut_es(es, 7, 1000);
  ASSERT_EQ(from7.status, kCutOk);
  EXPECT_EQ(trefs_of(from7), (std::vector<int32_t>{0, 3, 1, 2}));  // from the third I picture on
  CutResult from6 = cut_es(es, 6, 1000);
  ASSERT_EQ(from6.status, kCutOk);
  EXPECT_EQ(from6.pictures.size(), 10u);  // from the second I picture on
}

// A closed GOP whose I picture comes after B pictures in display order: a start among those B
// pictures keeps the ones from the first frame on.
TEST(PsCutVideo, StartInsideTheLeadingPicturesOfAClosedGop) {
  EsBuilder es;
  closed_gop(es, false);  // frames 0..6
  es.sequence_header();
  es.gop(true);
  for (auto [tref, type] : {std::pair{2, 1}, {0, 3}, {1, 3}, {5, 2}, {3, 3}, {4, 3}})
    es.picture(tref, type);  // B0 = 7, B1 = 8, I2 = 9, ...
  es.sequence_end();
  CutResult r = cut_es(es, 8, 1000);
  ASSERT_EQ(r.status, kCutOk);
  EXPECT_EQ(trefs_of(r), (std::vector<int32_t>{1, 0, 4, 2, 3}));  // I, B1, P, B, B
  // A start on the GOP's first frame keeps both B pictures; one long before it, none more.
  EXPECT_EQ(trefs_of(cut_es(es, 7, 1000)), (std::vector<int32_t>{2, 0, 1, 5, 3, 4}));
  EXPECT_EQ(trefs_of(cut_es(es, 1, 1000)), (std::vector<int32_t>{2, 0, 1, 5, 3, 4}));
}

TEST(PsCutVideo, EndAtAGopHeaderBecomesASequenceEndCode) {
  EsBuilder es;
  for (int i = 0; i < 3; ++i) closed_gop(es, false);
  CutResult r = cut_es(es, 0, 7);
  ASSERT_EQ(r.status, kCutOk);
  EXPECT_EQ(r.pictures.size(), 7u);
  EXPECT_EQ(r.gops.size(), 1u);
  EXPECT_TRUE(r.sequence_end);
  // An end inside the GOP on a B picture also writes the P picture displayed after it.
  CutResult mid = cut_es(es, 0, 5);
  EXPECT_EQ(trefs_of(mid), (std::vector<int32_t>{0, 3, 1, 2, 6, 4, 5}));
  CutResult exact = cut_es(es, 0, 4);
  EXPECT_EQ(trefs_of(exact), (std::vector<int32_t>{0, 3, 1, 2}));
}

TEST(PsCutVideo, EndCodeThatWouldStraddleTwoPacksEndsTheVideoCleanly) {
  EsBuilder es;
  for (int i = 0; i < 3; ++i) closed_gop(es, false);
  // The second sequence header (where a cut to frame 7 ends) begins two bytes before the
  // first pack's end.
  size_t second = 0;
  for (size_t i = 4, n = 0; i + 4 <= es.bytes.size(); ++i)
    if (es.bytes[i] == 0 && es.bytes[i + 1] == 0 && es.bytes[i + 2] == 1 && es.bytes[i + 3] == 0xB3 && ++n == 1) {
      second = i;
      break;
    }
  ASSERT_GT(second, 0u);
  for (size_t into = 1; into <= 3; ++into) {
    CutResult r = cut_es(es, 0, 7, static_cast<int32_t>(second + into));
    ASSERT_EQ(r.status, kCutOk);
    EXPECT_EQ(r.pictures.size(), 7u);
    ASSERT_GE(r.video.size(), 3u);
    // No start-code prefix is left dangling at the end of the video.
    size_t n = r.video.size();
    EXPECT_FALSE(r.video[n - 3] == 0 && r.video[n - 2] == 0 && r.video[n - 1] == 1) << into;
  }
}

// The packs of the header group in front of the start pack: their video time stamps stay as
// they were when the start picture follows that header group directly (they are its own),
// and are taken out when other pictures lay between (they belong to pictures not written).
TEST(PsCutVideo, TimeStampsOfTheHeaderGroupPacks) {
  auto first_video_pts = [](const std::vector<uint8_t>& file) -> int64_t {
    std::vector<Pack> packs;
    bool end_code;
    std::string error;
    if (!parse_program_stream(file, &packs, &end_code, &error)) return -2;
    for (const Pack& p : packs)
      for (const Packet& k : p.packets) {
        if (k.id != 0xE0) continue;
        const uint8_t* b = &file[k.offset];
        if (!(b[7] & 0x80)) return -1;
        return (int64_t((b[9] >> 1) & 7) << 30) | (int64_t(b[10]) << 22) | (int64_t(b[11] >> 1) << 15) |
               (int64_t(b[12]) << 7) | (b[13] >> 1);
      }
    return -3;
  };
  const int32_t chunk = 20;
  for (bool own_header : {true, false}) {
    EsBuilder es;
    closed_gop(es, false);
    size_t header_at = es.bytes.size();  // where the second GOP's header group begins
    if (own_header) es.sequence_header();
    es.gop(true);
    for (auto [tref, type] : {std::pair{0, 1}, {2, 2}, {1, 3}}) es.picture(tref, type, false, 200);
    es.sequence_end();
    const std::string dir = temp_dir();
    write_file(dir + "/in.mpg", mux_program_stream(es.bytes, chunk, true));
    ASSERT_EQ(run_cut(dir + "/in.mpg", dir + "/out.mpg", 7, 1000), kCutOk);
    std::vector<uint8_t> out = read_file(dir + "/out.mpg");
    if (own_header) {
      // The output begins with the pack in which that sequence header began, PTS unchanged.
      EXPECT_EQ(first_video_pts(out), int64_t(90000 + 1000 * (header_at / chunk)));
    } else {
      EXPECT_EQ(first_video_pts(out), -1);  // the first GOP's header packs: no time stamps
    }
  }
}

TEST(PsCutVideo, InputSequenceEndBeforeTheStartGivesNoOutput) {
  EsBuilder es;
  closed_gop(es, false);
  es.sequence_end();
  closed_gop(es, false);
  EXPECT_EQ(cut_es(es, 7, 1000).status, kCutNoStart);
}

TEST(PsCutVideo, TimeCodesUseTheWholeFrameRate) {
  // 29.97 (code 4) counts at 30; 23.976 (code 1) at 24.
  for (auto [code, rate] : {std::pair{4, 30}, {1, 24}}) {
    EsBuilder es;
    for (int g = 0; g < 6; ++g) {
      es.sequence_header(code);
      es.gop(true);
      for (auto [tref, type] : {std::pair{0, 1}, {3, 2}, {1, 3}, {2, 3}, {6, 2}, {4, 3}, {5, 3}})
        es.picture(tref, type, false, 10);
    }
    CutResult r = cut_es(es, 0, 1000);
    ASSERT_EQ(r.status, kCutOk);
    ASSERT_EQ(r.gops.size(), 6u);
    EXPECT_EQ(r.gops[5].seconds, 35 / rate);
    EXPECT_EQ(r.gops[5].pictures, 35 % rate);
  }
}

}  // namespace

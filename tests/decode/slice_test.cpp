// Whole pictures through the slice layer (I, P and B, with their references kept here the way
// frame access keeps them) against ffmpeg's decoding, and damaged slices: missing, repeated,
// cut short and overwritten.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "decode/mpeg2_decoder.h"
#include "tests/support/hostile_streams.h"
#include "tests/support/test_support.h"

namespace ts = testing_support;

namespace {

struct Decoded {
  int width = 0, height = 0;              // display size
  int coded_width = 0, coded_height = 0;  // picture buffer size
  int chroma_format = 1;
  std::vector<std::vector<uint8_t>> frames;  // planar, cropped to the display size
  std::vector<int32_t> results;              // decode_picture_slices per coded picture
  std::vector<uint32_t> next_codes;          // the start code found after each picture
  std::vector<PictureBuffer*> kept;          // every decoded picture, when asked for
};

int chroma_w(const Decoded& o) { return o.chroma_format == 3 ? o.width : (o.width + 1) / 2; }
int chroma_h(const Decoded& o) { return o.chroma_format == 1 ? (o.height + 1) / 2 : o.height; }

void output(Decoded* o, const PictureBuffer* p) {
  std::vector<uint8_t> f;
  const int cw = chroma_w(*o), ch = chroma_h(*o);
  for (int comp = 0; comp < 3; ++comp) {
    const uint8_t* plane = comp == 0 ? p->y : comp == 1 ? p->cb : p->cr;
    const int pw = comp ? cw : o->width, ph = comp ? ch : o->height;
    for (int y = 0; y < ph; ++y) f.insert(f.end(), plane + y * p->width, plane + y * p->width + pw);
  }
  o->frames.push_back(std::move(f));
}

// What each new picture holds before decoding: zeros; stale memory whose black fill is
// deferred, as frame access makes its pictures (settled after decoding); or black at once.
enum class Fill { kZeroed, kDeferred, kBlack };

// Decodes up to max_frames frames in display order, each picture made as `fill` says. predict
// is the component prediction routine put in the slot.
bool decode_frames(const std::string& path, size_t max_frames, Decoded* out, Fill fill = Fill::kZeroed,
                   ComponentPredictionFn predict = form_component_prediction) {
  const bool defer_fill = fill == Fill::kDeferred;
  auto reader = std::make_unique<DecoderReader>();
  if (!decoder_open_source(path.c_str(), reader.get())) return false;
  DecoderReader* d = reader.get();
  auto wa_holder = std::make_unique<DecoderWorkArea>();
  DecoderWorkArea* wa = wa_holder.get();
  wa->scale_matrices = scale_quant_matrices;
  wa->idct = idct_reference;
  wa->store_block = store_block;
  wa->prediction.component_prediction = predict;
  SequenceHeaderInfo seq{};
  PictureHeaderInfo pic{};
  int32_t progressive = 1;
  bool have_seq = false;
  PictureBuffer *older = nullptr, *newer = nullptr, *current = nullptr;
  ReferenceSet refs{};
  int32_t type = 0;
  while (out->frames.size() < max_frames && next_start_code(d)) {
    const uint32_t code = show_bits(d, 32);
    skip_bits(d, 32);
    if (code == 0x1B3) {
      if (!parse_sequence_header(d, &seq)) continue;
      sequence_height_info(&seq, &wa->slice);
      sequence_format_info(&seq, &wa->macroblock);
      load_quant_matrices(&seq, wa);
      sequence_chroma_format(&seq, &wa->prediction);
      progressive = sequence_progressive(&seq);
      out->width = seq.horizontal_size;
      out->height = seq.vertical_size;
      out->coded_width = seq.coded_width;
      out->coded_height = seq.coded_height;
      out->chroma_format = wa->chroma_format;
      have_seq = true;
      continue;
    }
    if (code != 0x100 || !have_seq) continue;
    if (!parse_picture_header(d, &pic, &progressive)) continue;
    apply_picture_prediction(&pic, &wa->macroblock);
    apply_picture_quantisation(&pic, wa);
    apply_picture_slices(&pic, &wa->prediction);
    const bool frame = wa->macroblock.picture_structure == 3;
    const bool second_field = !frame && !wa->prediction.first_field;
    if (!second_field || current == nullptr) {
      type = pic.picture_coding_type;
      if (type == 3 && (older == nullptr || newer == nullptr)) continue;  // leading B
      current = picture_new(seq.coded_width, seq.coded_height);
      if (!current) return false;
      std::memset(current->raw, defer_fill ? 0x5A : 0, static_cast<size_t>(3) * current->width * current->height);
      if (defer_fill) picture_defer_fill(current, wa->chroma_format);
      if (fill == Fill::kBlack) picture_fill_black_decoded(current, wa->chroma_format);
      if (type == 3)
        refs = {older, newer, current};
      else
        refs = {newer, current, current};
    }
    out->results.push_back(decode_picture_slices(d, &refs, wa));
    if (defer_fill && (frame || !wa->prediction.first_field)) picture_settle(current);
    out->next_codes.push_back(next_start_code(d) ? show_bits(d, 32) : 0);
    if (!frame && wa->prediction.first_field) continue;  // the second field follows
    if (type == 3) {
      output(out, current);
      out->kept.push_back(current);
    } else {
      if (newer) output(out, newer);
      if (older) out->kept.push_back(older);
      older = newer;
      newer = current;
    }
    current = nullptr;
  }
  if (newer && out->frames.size() < max_frames) output(out, newer);
  if (older) out->kept.push_back(older);
  if (newer) out->kept.push_back(newer);
  if (current) out->kept.push_back(current);
  for (PictureBuffer* p : out->kept) picture_release(p);
  out->kept.clear();
  decoder_close_source(d);
  return true;
}

// Every decoded picture once, in display order: without passthrough ffmpeg fits the frames to a
// constant rate from their time stamps and repeats or drops some (it does so on video.m1v).
std::vector<uint8_t> ffmpeg_frames(const std::string& path, const Decoded& o, size_t n) {
  const std::string pix_fmt = o.chroma_format == 1 ? "yuv420p" : o.chroma_format == 2 ? "yuv422p" : "yuv444p";
  const std::string raw = ts::temp_dir() + "/frames.yuv";
  EXPECT_EQ(ts::run("ffmpeg -nostdin -v error -y -idct simple -i " + ts::sh_quote(path) +
                    " -frames:v " + std::to_string(n) + " -fps_mode passthrough -f rawvideo -pix_fmt " + pix_fmt + " " +
                    ts::sh_quote(raw)),
            0);
  return ts::read_file(raw);
}

struct StreamCase {
  const char* fixture;
  size_t frames;
  double differing_share;  // of the samples that may differ a little
};

class WholePictures : public ::testing::TestWithParam<StreamCase> {};

// I, P and B pictures in display order. The two decoders' inverse DCTs differ by one now and
// then, and a P or B picture carries its references' differences on (interlaced field
// predictions and streams full of coefficients spread them most), so a few per cent of the
// samples may differ, by at most 12; a
// wrong macroblock shows as large errors over a whole block.
TEST_P(WholePictures, MatchFfmpeg) {
  const StreamCase c = GetParam();
  const std::string path = ts::fixture(c.fixture);
  Decoded ours;
  ASSERT_TRUE(decode_frames(path, c.frames, &ours));
  ASSERT_EQ(ours.frames.size(), c.frames);
  for (int32_t r : ours.results) EXPECT_EQ(r, 1);
  const std::vector<uint8_t> ref = ffmpeg_frames(path, ours, c.frames);
  const size_t frame_size = static_cast<size_t>(ours.width * ours.height + 2 * chroma_w(ours) * chroma_h(ours));
  ASSERT_EQ(ref.size(), frame_size * c.frames);
  for (size_t f = 0; f < c.frames; ++f) {
    int max_diff = 0;
    size_t differing = 0;
    long first_bad = -1;
    ASSERT_EQ(ours.frames[f].size(), frame_size);
    for (size_t i = 0; i < frame_size; ++i) {
      const int diff = std::abs(int(ours.frames[f][i]) - int(ref[f * frame_size + i]));
      if (diff > 12 && first_bad < 0) first_bad = static_cast<long>(i);
      max_diff = std::max(max_diff, diff);
      differing += diff != 0;
    }
    EXPECT_LE(max_diff, 12) << "frame " << f << " first at " << first_bad;
    EXPECT_LT(static_cast<double>(differing) / static_cast<double>(frame_size), c.differing_share) << "frame " << f;
  }
}

INSTANTIATE_TEST_SUITE_P(Streams, WholePictures,
                         ::testing::Values(StreamCase{"video_open.m2v", 14, 0.02}, StreamCase{"video.m1v", 14, 0.02}, StreamCase{"video_matrix.m1v", 12, 0.02},
                                           StreamCase{"video_tff.m2v", 30, 0.02}, StreamCase{"ps_422.mpg", 14, 0.02},
                                           StreamCase{"video_tools.m2v", 12, 0.05}),
                         [](const ::testing::TestParamInfo<StreamCase>& info) {
                           std::string n = info.param.fixture;
                           for (char& ch : n)
                             if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           return n;
                         });

// Offsets of every start code (00 00 01 xx) in bytes.
std::vector<size_t> start_codes(const std::vector<uint8_t>& b) {
  std::vector<size_t> at;
  for (size_t i = 0; i + 3 < b.size(); ++i)
    if (b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1) at.push_back(i);
  return at;
}

// The slices of the first picture: offset and end of each, by its start code.
struct FirstPicture {
  size_t picture = 0;                        // picture start code
  std::vector<std::pair<size_t, size_t>> slices;  // [begin, end) per slice, in order
  uint32_t code_after = 0;                   // the start code that follows the last slice
};

FirstPicture first_picture(const std::vector<uint8_t>& b) {
  FirstPicture fp;
  const std::vector<size_t> at = start_codes(b);
  size_t k = 0;
  while (k < at.size() && b[at[k] + 3] != 0x00) ++k;
  fp.picture = at[k];
  for (++k; k < at.size() && b[at[k] + 3] == 0xB5; ++k) {}
  for (; k < at.size() && b[at[k] + 3] >= 0x01 && b[at[k] + 3] <= 0xAF; ++k)
    fp.slices.emplace_back(at[k], k + 1 < at.size() ? at[k + 1] : b.size());
  fp.code_after = k < at.size() ? 0x100u | b[at[k] + 3] : 0;
  return fp;
}

std::string write_temp(const std::vector<uint8_t>& b, const std::string& name) {
  const std::string path = ts::temp_dir() + "/" + name;
  ts::write_file(path, b);
  return path;
}

// Rows of 16 luma lines; the stream is 352x288 with one slice per macroblock row.
class DamagedSlices : public ::testing::Test {
 protected:
  void SetUp() override {
    clean_ = ts::read_file(ts::fixture("video_open.m2v"));
    ASSERT_FALSE(clean_.empty());
    fp_ = first_picture(clean_);
    ASSERT_EQ(fp_.slices.size(), 18u);
    ASSERT_TRUE(decode_frames(write_temp(clean_, "clean.m2v"), 1, &reference_));
    ASSERT_EQ(reference_.frames.size(), 1u);
  }
  std::vector<uint8_t> clean_;
  FirstPicture fp_;
  Decoded reference_;
};

// Slice of row 4 (index 3) missing in an I picture with no forward reference: the last
// macroblock of row 3 and all of row 4 turn black, everything else decodes as before.
TEST_F(DamagedSlices, MissingSliceWithoutReferenceIsBlack) {
  std::vector<uint8_t> b = clean_;
  b.erase(b.begin() + static_cast<long>(fp_.slices[3].first), b.begin() + static_cast<long>(fp_.slices[3].second));
  Decoded ours;
  ASSERT_TRUE(decode_frames(write_temp(b, "missing.m2v"), 1, &ours));
  ASSERT_EQ(ours.frames.size(), 1u);
  EXPECT_EQ(ours.results[0], 1);
  const int w = 352, h = 288;
  const std::vector<uint8_t>& f = ours.frames[0];
  const std::vector<uint8_t>& r = reference_.frames[0];
  auto concealed = [](int x, int y) { return (y >= 32 && y < 48 && x >= 336) || (y >= 48 && y < 64); };
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const size_t i = static_cast<size_t>(y * w + x);
      if (concealed(x, y))
        ASSERT_EQ(f[i], 16) << x << "," << y;
      else
        ASSERT_EQ(f[i], r[i]) << x << "," << y;
    }
  for (int comp = 0; comp < 2; ++comp)
    for (int y = 0; y < h / 2; ++y)
      for (int x = 0; x < w / 2; ++x) {
        const size_t i = static_cast<size_t>(w * h + comp * (w / 2) * (h / 2) + y * (w / 2) + x);
        if (concealed(2 * x, 2 * y))
          ASSERT_EQ(f[i], 128) << comp << ":" << x << "," << y;
        else
          ASSERT_EQ(f[i], r[i]) << comp << ":" << x << "," << y;
      }
}

// A slice cut short inside its row, then that row's slice again: the row is decoded again
// from its start and the picture comes out as if nothing had happened.
TEST_F(DamagedSlices, RepeatedSliceRedecodesItsRow) {
  std::vector<uint8_t> b = clean_;
  const size_t begin = fp_.slices[5].first, end = fp_.slices[5].second;
  const std::vector<uint8_t> part(clean_.begin() + static_cast<long>(begin),
                                  clean_.begin() + static_cast<long>(begin + (end - begin) / 2));
  b.insert(b.begin() + static_cast<long>(begin), part.begin(), part.end());
  Decoded ours;
  ASSERT_TRUE(decode_frames(write_temp(b, "repeated.m2v"), 1, &ours));
  EXPECT_EQ(ours.results[0], 1);
  EXPECT_TRUE(ours.frames[0] == reference_.frames[0]);
}

// The last slices missing: the picture is concealed to its end, and the start code that ended
// it is the next one the caller finds.
TEST_F(DamagedSlices, PictureEndedEarlyLeavesItsEndingStartCode) {
  std::vector<uint8_t> b = clean_;
  b.erase(b.begin() + static_cast<long>(fp_.slices[12].first), b.begin() + static_cast<long>(fp_.slices.back().second));
  Decoded ours;
  ASSERT_TRUE(decode_frames(write_temp(b, "ended.m2v"), 1, &ours));
  ASSERT_FALSE(ours.results.empty());
  EXPECT_EQ(ours.results[0], 0);
  EXPECT_EQ(ours.next_codes[0], fp_.code_after);
  const int w = 352;
  const std::vector<uint8_t>& f = ours.frames[0];
  const std::vector<uint8_t>& r = reference_.frames[0];
  // Rows 1-12 as before but for the last macroblock of row 12; black from there.
  for (int y = 0; y < 192; ++y)
    for (int x = 0; x < w; ++x) {
      const size_t i = static_cast<size_t>(y * w + x);
      ASSERT_EQ(f[i], y >= 192 - 16 && x >= 336 ? 16 : r[i]) << x << "," << y;
    }
  for (int y = 192; y < 288; ++y)
    for (int x = 0; x < w; ++x) ASSERT_EQ(f[static_cast<size_t>(y * w + x)], 16);
}

// The data ending inside a picture whose black fill is deferred: what decoding reached is as
// before, everything below is black, never the memory's old content; and a picture decoded
// whole is the same with or without the deferral.
TEST_F(DamagedSlices, DataEndingInsideAPictureLeavesTheRestBlack) {
  Decoded whole;
  ASSERT_TRUE(decode_frames(write_temp(clean_, "whole.m2v"), 1, &whole, Fill::kDeferred));
  ASSERT_EQ(whole.frames.size(), 1u);
  EXPECT_TRUE(whole.frames[0] == reference_.frames[0]);
  for (size_t into : {size_t{0}, size_t{9}, size_t{40}}) {
    SCOPED_TRACE(into);
    std::vector<uint8_t> b(clean_.begin(), clean_.begin() + static_cast<long>(fp_.slices[12].first + into));
    Decoded ours;
    ASSERT_TRUE(decode_frames(write_temp(b, "cut_short.m2v"), 1, &ours, Fill::kDeferred));
    ASSERT_EQ(ours.frames.size(), 1u);
    const int w = 352, h = 288;
    const std::vector<uint8_t>& f = ours.frames[0];
    const std::vector<uint8_t>& r = reference_.frames[0];
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        const size_t i = static_cast<size_t>(y * w + x);
        if (y < 192) {
          ASSERT_EQ(f[i], r[i]) << x << "," << y;
        } else if (y >= 208) {
          ASSERT_EQ(f[i], 16) << x << "," << y;
        }
      }
    for (size_t i = size_t(w) * h + size_t(w / 2) * 104; i < size_t(w) * h + size_t(w / 2) * (h / 2); ++i)
      ASSERT_EQ(f[i], 128) << "Cb " << i;
  }
}

// Truncated and overwritten slices across I, P and B pictures: every picture is decoded or
// concealed without a read or write outside the buffers (ASan and UBSan watch), and the walk
// always reaches the end.
TEST_F(DamagedSlices, GarbageAndTruncationConcealWithoutFaults) {
  std::mt19937 rng(5);
  for (int trial = 0; trial < 24; ++trial) {
    std::vector<uint8_t> b = clean_;
    const size_t limit = std::min<size_t>(b.size(), 120000);
    b.resize(limit);
    const int kind = trial % 3;
    if (kind == 0) {
      b.resize(fp_.slices[0].first + rng() % (limit - fp_.slices[0].first));
    } else if (kind == 1) {
      for (int k = 0; k < 40; ++k) b[fp_.slices[0].first + 4 + rng() % (limit - fp_.slices[0].first - 4)] = static_cast<uint8_t>(rng());
    } else {
      const size_t at = fp_.slices[0].first + 4 + rng() % (limit / 2);
      for (size_t k = 0; k < 600 && at + k < b.size(); ++k) b[at + k] = static_cast<uint8_t>(rng());
    }
    Decoded ours;
    ASSERT_TRUE(decode_frames(write_temp(b, "garbage.m2v"), 20, &ours)) << trial;
    for (const auto& f : ours.frames) ASSERT_EQ(f.size(), static_cast<size_t>(352 * 288 * 3 / 2));
  }
}

// The decoder's own component prediction behind another address: with it in the slot the
// slice layer conceals macroblock by macroblock, through the slot, as it does for any routine
// not its own.
void predict_each_macroblock(PictureBuffer* source, PictureBuffer* destination, int32_t mode, int32_t dx,
                             int32_t dy, int32_t bx, int32_t by, int32_t store, int32_t chroma_format) {
  form_component_prediction(source, destination, mode, dx, dy, bx, by, store, chroma_format);
}

// Concealment by runs (copies of whole rows and of the rest of a picture, once the edges have
// clamped the motion to zero) gives the samples of concealment macroblock by macroblock, over
// groups whose slices are random bytes: P pictures whose gaps take the last macroblock's
// motion or none, B pictures, field pictures, the three chroma formats, MPEG-1, and pictures
// made as frame access makes them (fill deferred, concealed whole pictures sharing their
// reference's samples).
TEST(DamagedGroups, ConcealmentByRunsMatchesMacroblockWiseConcealment) {
  using hostile_streams::Damage;
  struct Case {
    const char* name;
    int width, height;
    Damage how;
    bool defer_fill;
  } cases[] = {
      {"p_420", 176, 144, {}, false},
      {"p_420_deferred", 176, 144, {}, true},
      {"p_422", 176, 144, {2, false, false, false}, false},
      {"p_444", 176, 144, {3, false, false, false}, false},
      {"with_b", 176, 144, {1, false, true, false}, false},
      {"fields_420", 176, 160, {1, true, false, false}, false},
      {"fields_422_deferred", 176, 160, {2, true, false, false}, true},
      {"fields_with_b", 176, 160, {1, true, true, false}, false},
      {"mpeg1", 176, 144, {1, false, false, true}, false},
      {"wide_row_stretches", 720, 64, {}, true},
  };
  for (const Case& c : cases) {
    for (uint32_t seed = 1; seed <= 3; ++seed) {
      SCOPED_TRACE(testing::Message() << c.name << " seed " << seed);
      const std::string path =
          write_temp(hostile_streams::one_group_damaged(c.width, c.height, 6 * 1024, seed, c.how), "damaged_group.m2v");
      Decoded by_runs, each;
      const Fill fill = c.defer_fill ? Fill::kDeferred : Fill::kZeroed;
      ASSERT_TRUE(decode_frames(path, 200, &by_runs, fill));
      ASSERT_TRUE(decode_frames(path, 200, &each, fill, predict_each_macroblock));
      ASSERT_GT(by_runs.frames.size(), 10u);
      ASSERT_EQ(by_runs.frames.size(), each.frames.size());
      EXPECT_EQ(by_runs.results, each.results);
      for (size_t k = 0; k < each.frames.size(); ++k) ASSERT_TRUE(by_runs.frames[k] == each.frames[k]) << "frame " << k;
    }
  }
}

using hostile_streams::Bytes;

// The same stream with interlaced frame pictures whose motion type each macroblock codes
// (frame_pred_frame_dct 0) in place of progressive ones.
Bytes with_coded_frame_motion(Bytes b) {
  for (size_t i = 0; i + 9 < b.size(); ++i) {
    if (b[i] != 0 || b[i + 1] != 0 || b[i + 2] != 1 || b[i + 3] != 0xB5) continue;
    if ((b[i + 4] >> 4) == 1) b[i + 5] &= static_cast<uint8_t>(~0x08);  // progressive_sequence
    if ((b[i + 4] >> 4) == 8 && (b[i + 6] & 3) == 3) {
      b[i + 7] &= static_cast<uint8_t>(~0x40);  // frame_pred_frame_dct
      b[i + 8] &= static_cast<uint8_t>(~0x80);  // progressive_frame
    }
  }
  return b;
}

// A picture whose black fill is deferred comes out as one made black at once, over damaged
// groups: what decoding and concealment write in place of the fill must cover what they leave
// unwritten, also where a prediction writes nothing (a motion type that a damaged header left
// unset), in field pairs whose fields each take the fill of their own lines (a second field
// predicting from the first, a first field alone), in every chroma format.
TEST(DamagedGroups, DeferredFillGivesTheSamplesOfAFillAtOnce) {
  using hostile_streams::Damage;
  struct Case {
    const char* name;
    int width, height;
    Damage how;
    bool coded_frame_motion;
  } cases[] = {
      {"p_420", 176, 144, {}, false},
      {"interlaced_frames", 176, 144, {}, true},
      {"interlaced_frames_with_b", 176, 144, {1, false, true, false}, true},
      {"fields_420", 176, 160, {1, true, false, false}, false},
      {"fields_422", 176, 160, {2, true, false, false}, false},
      {"fields_444", 176, 160, {3, true, false, false}, false},
      {"fields_with_b", 176, 160, {1, true, true, false}, false},
  };
  for (const Case& c : cases) {
    for (uint32_t seed = 1; seed <= 4; ++seed) {
      SCOPED_TRACE(testing::Message() << c.name << " seed " << seed);
      Bytes b = hostile_streams::one_group_damaged(c.width, c.height, 6 * 1024, seed, c.how);
      if (c.coded_frame_motion) b = with_coded_frame_motion(b);
      // The group cut inside its last pictures too: a field pair without its second field, or a
      // picture that the data leaves unfinished.
      for (size_t cut : {size_t{0}, size_t{40}, size_t{100}}) {
        const Bytes part(b.begin(), b.end() - static_cast<ptrdiff_t>(cut));
        const std::string path = write_temp(part, "deferred_fill.m2v");
        Decoded deferred, black;
        ASSERT_TRUE(decode_frames(path, 200, &deferred, Fill::kDeferred));
        ASSERT_TRUE(decode_frames(path, 200, &black, Fill::kBlack));
        ASSERT_GT(black.frames.size(), 10u);
        ASSERT_EQ(deferred.frames.size(), black.frames.size());
        for (size_t k = 0; k < black.frames.size(); ++k)
          ASSERT_TRUE(deferred.frames[k] == black.frames[k]) << "frame " << k << " cut " << cut;
      }
    }
  }
}

}  // namespace

namespace {

// A field picture that brings no slice is concealed whole by a zero-motion prediction from the
// field of its own parity in the forward reference (black without one): exactly that field's
// lines of the reference, in luma and in the chroma that the format decodes, and the other
// field's lines untouched, whether it is the first field or the second.
TEST(FieldConcealment, WholeFieldRepeatsTheSameFieldOfTheReference) {
  const std::string path = write_temp({0, 0, 1, 0, 0, 0, 1, 0xB7}, "picture_start.m2v");
  const int w = 64, h = 64;
  struct Case {
    int structure, first_field, chroma_format, type;
    bool with_reference;
  } cases[] = {{1, 1, 1, 2, true},  {2, 1, 1, 2, true},  {1, 0, 1, 2, true}, {2, 0, 1, 2, true},
               {2, 1, 2, 2, true},  {1, 1, 3, 2, true},  {1, 1, 1, 3, true}, {2, 0, 1, 3, true},
               {1, 1, 1, 2, false}, {2, 0, 2, 2, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "structure " << c.structure << " first " << c.first_field << " chroma "
                                    << c.chroma_format << " type " << c.type << (c.with_reference ? "" : " no reference"));
    auto reader = std::make_unique<DecoderReader>();
    ASSERT_TRUE(decoder_open_source(path.c_str(), reader.get()));
    auto wa = std::make_unique<DecoderWorkArea>();
    wa->prediction.component_prediction = form_component_prediction;
    wa->prediction.chroma_format = c.chroma_format;
    wa->prediction.picture_structure = c.structure;
    wa->prediction.picture_coding_type = c.type;
    wa->prediction.first_field = c.first_field;
    wa->chroma_format = c.chroma_format;
    wa->picture_structure = c.structure;
    wa->macroblock.picture_structure = c.structure;
    wa->macroblock.picture_coding_type = c.type;
    wa->macroblock.chroma_format = c.chroma_format;
    PictureBuffer* forward = picture_new(w, h);
    PictureBuffer* backward = picture_new(w, h);
    PictureBuffer* current = picture_new(w, h);
    std::mt19937 rng(3);
    for (int i = 0; i < 3 * w * h; ++i) forward->y[i] = static_cast<uint8_t>(rng());
    std::memset(backward->y, 200, 3 * w * h);
    std::memset(current->y, 0x33, 3 * w * h);
    ReferenceSet refs = c.type == 3 ? ReferenceSet{forward, backward, current}
                                    : ReferenceSet{c.with_reference ? forward : nullptr, current, current};
    decode_picture_slices(reader.get(), &refs, wa.get());
    const int parity = c.structure == 2 ? 1 : 0;
    const int cw = c.chroma_format == 3 ? w : w / 2, ch = c.chroma_format == 1 ? h / 2 : h;
    for (int comp = 0; comp < 3; ++comp) {
      const uint8_t* got = comp == 0 ? current->y : comp == 1 ? current->cb : current->cr;
      const uint8_t* ref = comp == 0 ? forward->y : comp == 1 ? forward->cb : forward->cr;
      const int pw = comp ? cw : w, ph = comp ? ch : h;
      const uint8_t black = comp ? 128 : 16;
      for (int y = 0; y < ph; ++y)
        for (int x = 0; x < pw; ++x) {
          const size_t i = static_cast<size_t>(y * w + x);
          const uint8_t want = (y & 1) != parity ? 0x33 : c.with_reference ? ref[i] : black;
          ASSERT_EQ(got[i], want) << "plane " << comp << " at " << x << "," << y;
        }
    }
    for (PictureBuffer* p : {forward, backward, current}) picture_release(p);
    decoder_close_source(reader.get());
  }
}

}  // namespace

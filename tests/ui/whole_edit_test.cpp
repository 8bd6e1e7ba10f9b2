// Whole edits through the editor's own road, headless: ranges on I-frames that the Select
// I-Frame dialog's file answers, the first pass walking them through the dialog's GOP lookups,
// the second pass cutting the temporary file through media_open and media_cut. Each output is
// checked against its input with ffmpeg: the pictures, the sound, the stamps.
#include <cstring>
#include <filesystem>

#include "cut/media_handle.h"
#include "decode/syntax_gen.h"
#include "editor_fixture.h"
#include "support/edit_checks.h"
#include "ui/Editing.h"

using namespace testing_support;

namespace {

class QuietHooks : public EditorHooks {
 public:
  explicit QuietHooks(TForm1* form) : EditorHooks(form) {}
  void MessageBox(const char* text, const char* caption, MessageBoxStyle) override {
    messages.push_back(std::string(caption) + ": " + text);
  }
  std::vector<std::string> messages;
};

// A range end point: the k-th I-frame of the file, counted from the end when negative (-1 the
// last), or the frame count.
struct Point {
  int32_t iframe;
  bool frame_count = false;
};
constexpr Point kFrameCount{0, true};

struct EditCase {
  const char* fixture;
  std::vector<std::pair<Point, Point>> ranges;
  const char* name;
};

// The encoders the fixtures come from write frame pictures only. This stream is made here: every
// frame two field pictures, groups of I, P and B pictures each beginning with a sequence header,
// and 48 kHz sound muxed beside it.
constexpr const char* kFieldPictureStream = "field_pictures.mpg";

std::string make_field_picture_stream(const std::string& dir) {
  syntax_gen::StreamConfig config{"edit_fields", 41, 176, 144, 1, false, syntax_gen::Structure::kField,
                                  true, "IBBPBBPBBP|IBBPBBPBBP|IBBPBBPBBP|IBBPBBPBBP|IBBPBBPBBP|IBBPBBPBBP|IBBPBBPBBP|IBBPBBPBBP",
                                  syntax_gen::kFieldMotion | syntax_gen::kMotion16x8, true, 25, 8, 30};
  const std::string es = dir + "/fields.m2v", sound = dir + "/fields.mp2", out = dir + "/" + kFieldPictureStream;
  write_file(es, syntax_gen::generate_stream(config).bytes);
  // ffmpeg would mux the elementary stream without the PTS of its I and P pictures.
  const int status =
      run("ffmpeg -nostdin -v error -y -f lavfi -i sine=frequency=440:sample_rate=48000:duration=4 -c:a mp2"
          " -b:a 128k -fflags +bitexact " + sh_quote(sound) + " && mplex -v 0 -f 3 -o " + sh_quote(out) + " " +
          sh_quote(es) + " " + sh_quote(sound));
  return status == 0 ? out : std::string();
}

class WholeEditRoad : public EditorTest {
 protected:
  void SetUp() override {
    EditorTest::SetUp();
    WriteSettings("ShowMessage=0\n");
    MakeForms();
    hooks = std::make_unique<QuietHooks>(form.get());
    set_ui_hooks(hooks.get());
    CancelFlag = 0;
    std::memset(Ranges, 0, sizeof Ranges);
    RangeCount = 0;
  }
  void TearDown() override {
    set_ui_hooks(nullptr);
    EditorTest::TearDown();
    std::memset(Ranges, 0, sizeof Ranges);
    RangeCount = 0;
  }
  // What opening a file for playback leaves behind for editing, then Edit.
  void EditCopyOf(const std::string& name, const std::string& input) {
    const std::string source = name == kFieldPictureStream ? make_field_picture_stream(dir) : fixture(name);
    ASSERT_FALSE(source.empty()) << name;
    std::filesystem::copy_file(source, input);
    form->FFileName = input;
    std::strcpy(InputFilePath, input.c_str());
    GetInputFileSize();
    prepare_range_copy();
    form->FDurationMs = 3000;
    form->FTimelineReady = true;
    form->DrawTimeline();
    form->SpeedButton4->Click();  // Edit
  }
  std::unique_ptr<QuietHooks> hooks;
};

class WholeEditTable : public WholeEditRoad, public ::testing::WithParamInterface<EditCase> {};

// The frame the decoder numbers each picture with, in display order: repeated fields count,
// a picture taking the number of the frame its first field falls in, rounded up.
std::vector<int64_t> decoder_numbers(const std::vector<ProbedPicture>& pictures) {
  std::vector<int64_t> numbers;
  int64_t fields = 0;
  for (const ProbedPicture& p : pictures) {
    numbers.push_back((fields + 1) / 2);
    fields += 2 + (p.repeat > 0 ? 1 : 0);
  }
  return numbers;
}

TEST_P(WholeEditTable, KeepsTheMarkedFramesAndTheirSound) {
  const EditCase& c = GetParam();
  const std::string input = dir + "/clip.mpg";
  EditCopyOf(c.fixture, input);
  const std::string input_md5 = md5_file(input);
  ASSERT_TRUE(Form11->FReady) << c.fixture;

  // The ranges, on the I-frames the dialog's file answers.
  const int64_t count = Form11->FVideoInfo.frame_count;
  std::vector<int64_t> iframes;
  for (int64_t k = 0; k < count; ++k) {
    FrameTypeQuery q{kFrameTypeQuerySize, k, 0};
    if (media_get_frame_type(Form11->FVideo, &q) == 0 && q.flags == 3) iframes.push_back(k);
  }
  ASSERT_GE(iframes.size(), 6u);
  auto frame_of = [&](Point p) {
    if (p.frame_count) return count;
    return p.iframe >= 0 ? iframes[static_cast<size_t>(p.iframe)] : iframes[iframes.size() + p.iframe];
  };
  std::vector<std::pair<int64_t, int64_t>> marked;
  for (auto [in, out] : c.ranges) {
    Ranges[RangeCount].InFrame = frame_of(in);
    Ranges[RangeCount].OutFrame = frame_of(out);
    marked.push_back({frame_of(in), frame_of(out)});
    ++RangeCount;
  }
  form->SpeedButton3->SetEnabled(true);

  const std::string output = dir + "/out/Edited_clip.mpg";
  std::filesystem::create_directories(dir + "/out");
  dialog_answer = output;
  form->SpeedButton3->Click();  // Cut
  EXPECT_TRUE(hooks->messages.empty()) << hooks->messages.front();
  EXPECT_EQ(form->Caption(), "Done");
  EXPECT_EQ(md5_file(input), input_md5);
  ASSERT_TRUE(std::filesystem::exists(output));

  // The pictures: the input's over the ranges' groups, but for the B pictures shown right
  // before the next group's I-frame, which are coded after it. A range that ends at the frame
  // count keeps the whole group that holds its last frame.
  const std::vector<ProbedPicture> in_pictures = probe_pictures(input);
  const std::vector<int64_t> numbers = decoder_numbers(in_pictures);
  auto picture_of = [&](int64_t frame) {
    size_t i = 0;
    while (i < numbers.size() && numbers[i] < frame) ++i;
    return i;
  };
  const std::vector<std::string> in_md5 = ffmpeg_frame_md5s(input), out_md5 = ffmpeg_frame_md5s(output);
  ASSERT_EQ(in_md5.size(), in_pictures.size());
  std::vector<std::string> want;
  std::vector<TimeSpan> spans;
  const int64_t period = in_pictures[1].pts - in_pictures[0].pts;
  for (auto [in, out] : marked) {
    const size_t a = picture_of(in);
    size_t e = picture_of(out);
    if (out >= count)
      while (e < in_pictures.size() && in_pictures[e].type != 'I') ++e;
    const int64_t to = e < in_pictures.size() ? in_pictures[e].pts : in_pictures.back().pts + period;
    spans.push_back({in_pictures[a].pts, to});
    if (e < in_pictures.size())
      while (e > a && in_pictures[e - 1].type == 'B') --e;
    for (size_t k = a; k < e; ++k) want.push_back(in_md5[k]);
    // The sound of the B pictures lost at an OUT plays on over the join; at the end of the
    // edit nothing follows, and the sound ends with the last picture kept.
    if (spans.size() == marked.size() && e > a && e < in_pictures.size())
      spans.back().to = in_pictures[e - 1].pts + period * (2 + (in_pictures[e - 1].repeat > 0 ? 1 : 0)) / 2;
  }
  EXPECT_EQ(out_md5, want);

  // The sound decodes.
  std::string audio_errors;
  run("ffmpeg -nostdin -v error -i " + sh_quote(output) + " -map 0:a -f null - 2>&1", &audio_errors);
  EXPECT_EQ(audio_errors, "");
  // What follows judges the output by the input's stamps, which only stamps in order allow: the
  // muxer that writes the stream of field pictures gives both fields of a frame one stamp.
  const std::vector<ProbedPacket> in_packets = probe_packets(input);
  if (stamp_faults(in_packets).empty()) {
    // Nothing that ffmpeg says of the output it does not say of the input.
    EXPECT_EQ(new_warnings(input, output), "");
    // The sound of the ranges, no other, placed as the input placed it beside its pictures.
    const std::vector<ProbedPacket> out_packets = probe_packets(output);
    const std::vector<ProbedPicture> out_pictures = probe_pictures(output);
    int64_t first_shown = -1;
    for (const ProbedPicture& p : out_pictures)
      if (p.type == 'I') {
        first_shown = p.pts;
        break;
      }
    EXPECT_EQ(audio_faults(in_packets, out_packets, spans, first_shown), "");
    EXPECT_EQ(stamp_faults(out_packets), "");
  } else {
    EXPECT_EQ(std::string(c.fixture), kFieldPictureStream);
  }
  EXPECT_EQ(scr_faults(read_file(output)), "");
}

// A second pass that cannot write its output: the user learns why in an "Error" box, the
// ranges stay for another try, nothing of the output or the temporary files is left, and the
// caption never says "Done".
TEST_F(WholeEditRoad, AFailedSecondPassSaysSoAndKeepsTheRanges) {
  const std::string input = dir + "/clip.mpg";
  EditCopyOf("ps_closed.mpg", input);
  ASSERT_TRUE(Form11->FReady);
  Ranges[0].InFrame = 12;
  Ranges[0].OutFrame = 36;
  Ranges[1].InFrame = 48;
  Ranges[1].OutFrame = 60;
  RangeCount = 2;
  const TimeRange kept[2] = {Ranges[0], Ranges[1]};
  form->SpeedButton3->SetEnabled(true);
  // The chosen output is a folder: the cut cannot create it.
  const std::string output = dir + "/Edited_clip.mpg";
  std::filesystem::create_directories(output);
  dialog_answer = output;
  form->SpeedButton3->Click();
  ASSERT_EQ(hooks->messages.size(), 1u);
  EXPECT_EQ(hooks->messages[0], "Error: The cut failed: output not created.");
  EXPECT_NE(form->Caption(), "Done");
  EXPECT_EQ(RangeCount, 2);
  EXPECT_EQ(std::memcmp(&Ranges[0], &kept[0], sizeof kept), 0);
  EXPECT_TRUE(std::filesystem::is_directory(output));
  EXPECT_FALSE(std::filesystem::exists(dir + "/Temp.mpg"));
  EXPECT_FALSE(std::filesystem::exists(dir + "/Temp.gop"));
  EXPECT_FALSE(form->ProgressBar1->Visible());
  EXPECT_FALSE(form->SpeedButton10->Visible());
  ASSERT_NE(Form11->FVideo, nullptr);
  EXPECT_STREQ(Form11->FVideo->video->reader.path, input.c_str());
  // Another try into a file the cut can write succeeds, and only then are the ranges cleared.
  hooks->messages.clear();
  dialog_answer = dir + "/Edited_clip_2.mpg";
  form->SpeedButton3->Click();
  EXPECT_TRUE(hooks->messages.empty());
  EXPECT_EQ(form->Caption(), "Done");
  EXPECT_EQ(RangeCount, 0);
  EXPECT_EQ(ffmpeg_frame_md5s(dialog_answer).size(), 36u);
}

const Point kFirst{0}, kSecond{1}, kThird{2}, kFourth{3}, kLast{-1}, kBeforeLast{-2};

std::vector<EditCase> Cases() {
  const char* fixtures[] = {"ps_closed.mpg",          "ps_open.mpg",           "ps_edit_b1.mpg",
                            "ps_edit_b3.mpg",         "ps_422.mpg",            "ps_edit_ippp.mpg",
                            "ps_edit_intra.mpg",      "ps_edit_pulldown.mpg",  "ps_edit_one_header.mpg",
                            "ps_dvd.vob",             "ps_edit_704_44k.mpg",   "ps_audio_late.mpg",
                            "ps_tff.mpg",             "ps_audio_muxed_early.mpg", "ps_audio_muxed_late.mpg",
                            "ps_sparse_gop_headers.mpg", kFieldPictureStream};
  std::vector<EditCase> cases;
  for (const char* f : fixtures) {
    // Two ranges: from the first I-frame, and one in the middle to the last I-frame.
    cases.push_back({f, {{kFirst, kSecond}, {kThird, kLast}}, "two"});
    // Three: one in the middle, one from the first I-frame, one to the frame count.
    cases.push_back({f, {{kSecond, kThird}, {kFirst, kSecond}, {kBeforeLast, kFrameCount}}, "three"});
  }
  // I-frames without a GOP header in front of them: one inside a range (its leading B pictures
  // are kept), one that a range starts at and one that it ends at.
  cases.push_back({"ps_sparse_gop_headers.mpg", {{Point{10}, kLast}, {kSecond, Point{11}}}, "headerless"});
  (void)kFourth;
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Streams, WholeEditTable, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<EditCase>& info) {
                           std::string n = std::string(info.param.fixture) + "_" + info.param.name;
                           for (char& ch : n)
                             if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           return n;
                         });

}  // namespace

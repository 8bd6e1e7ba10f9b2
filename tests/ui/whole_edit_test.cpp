// Whole edits through the editor's own road, headless: ranges on I-frames that the Select
// I-Frame dialog's file answers, the first pass walking them through the dialog's GOP lookups,
// the second pass cutting the temporary file through media_open and media_cut. Each output is
// checked against its input with ffmpeg: the pictures, the sound, the stamps.
#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <tuple>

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
  // One range cut straight from the input with media_cut, as the media handle offers it,
  // instead of the editor's two passes.
  bool direct = false;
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
    MakeFormsPastStartup();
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
    // A name that is a path names a stream the test made.
    const std::string source = name == kFieldPictureStream ? make_field_picture_stream(dir)
                               : name.front() == '/'       ? name
                                                           : fixture(name);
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
  // The I-frames of the dialog's file, as it numbers them.
  std::vector<int64_t> DialogIFrames() const {
    std::vector<int64_t> iframes;
    for (int64_t k = 0; k < Form11->FVideoInfo.frame_count; ++k) {
      FrameTypeQuery q{kFrameTypeQuerySize, k, 0};
      if (media_get_frame_type(Form11->FVideo, &q) == 0 && q.flags == 3) iframes.push_back(k);
    }
    return iframes;
  }
  // Checks an edit's output against its input with ffmpeg: the pictures of the marked ranges
  // (frame numbers as the dialog's file counts them, count its frames), the sound of the ranges
  // in every track, the stamps and the clock. direct: one range cut straight from the input.
  void CheckEdit(const std::string& fixture_name, const std::string& input, const std::string& output,
                 const std::vector<std::pair<int64_t, int64_t>>& marked, int64_t count, bool direct);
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

void WholeEditRoad::CheckEdit(const std::string& fixture_name, const std::string& input, const std::string& output,
                              const std::vector<std::pair<int64_t, int64_t>>& marked, int64_t count, bool direct) {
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
  std::vector<size_t> range_starts;  // where each range's pictures begin in the output
  // One frame period: the shortest step between pictures shown (a repeated field makes some
  // steps longer), and the time a picture shows, its repeated field counted.
  int64_t period = 0;
  for (size_t k = 1; k < in_pictures.size(); ++k) {
    const int64_t step = in_pictures[k].pts - in_pictures[k - 1].pts;
    if (step > 0 && (period == 0 || step < period)) period = step;
  }
  ASSERT_GT(period, 0);
  auto shown_time = [period](const ProbedPicture& p) { return period * (2 + (p.repeat > 0 ? 1 : 0)) / 2; };
  for (auto [in, out] : marked) {
    const size_t a = picture_of(in);
    size_t e = picture_of(out);
    if (out >= count)
      while (e < in_pictures.size() && in_pictures[e].type != 'I') ++e;
    if (e < in_pictures.size())
      while (e > a && in_pictures[e - 1].type == 'B') --e;
    ASSERT_GT(e, a);
    range_starts.push_back(want.size());
    for (size_t k = a; k < e; ++k) want.push_back(in_md5[k]);
    // The sound of the B pictures lost at an OUT is lost with them: every range's sound ends
    // with its last picture kept, at a join as at the end of the edit.
    spans.push_back({in_pictures[a].pts, in_pictures[e - 1].pts + shown_time(in_pictures[e - 1])});
  }
  EXPECT_EQ(out_md5, want);

  // The sound decodes.
  std::string audio_errors;
  run("ffmpeg -nostdin -v error -i " + sh_quote(output) + " -map 0:a -f null - 2>&1", &audio_errors);
  EXPECT_EQ(audio_errors, "");
  // What follows judges the output by the input's stamps, which only stamps in order allow: the
  // muxer that writes the stream of field pictures gives both fields of a frame one stamp.
  std::vector<ProbedPacket> in_packets = probe_packets(input);
  // A video without stamps is timed as ffmpeg times it (probe_pictures): its packets take the
  // pictures' times, for the offset of the sound to the pictures.
  if (std::none_of(in_packets.begin(), in_packets.end(), [](const ProbedPacket& p) { return p.kind == 'v' && p.pts >= 0; })) {
    size_t k = 0;
    for (ProbedPacket& p : in_packets)
      if (p.kind == 'v' && k < in_pictures.size()) p.pts = in_pictures[k++].pts;
  }
  if (stamp_faults(in_packets).empty()) {
    // Nothing that ffmpeg says of the output it does not say of the input.
    EXPECT_EQ(new_warnings(input, output), "");
    // The sound of the ranges, no other, placed as the input placed it beside its pictures:
    // every track, matched by its stream id; frame by frame, LPCM sample by sample, subtitle
    // units by time.
    const std::vector<ProbedPacket> out_packets = probe_packets(output);
    const std::vector<ProbedPicture> out_pictures = probe_pictures(output);
    int64_t first_shown = -1;
    for (const ProbedPicture& p : out_pictures)
      if (p.type == 'I') {
        first_shown = p.pts;
        break;
      }
    const std::vector<ProbedTrack> in_tracks = probe_tracks(input), out_tracks = probe_tracks(output);
    for (const ProbedTrack& t : in_tracks) {
      if (t.kind != 'a' && t.kind != 's') continue;
      const ProbedTrack* o = matching_track(out_tracks, t);
      if (!o) {
        ADD_FAILURE() << t.codec << " track " << t.id << " is missing from the output";
        continue;
      }
      if (t.kind == 'a' && t.codec != "pcm_dvd") {
        EXPECT_EQ(audio_faults(packets_of(in_packets, t.stream), packets_of(out_packets, o->stream), spans,
                               first_shown),
                  "")
            << t.codec << " track " << t.id;
      }
    }
    EXPECT_EQ(lpcm_faults(input, output, spans, first_shown), "");
    EXPECT_EQ(subtitle_faults(in_packets, out_packets, spans, first_shown), "");
    EXPECT_EQ(audio_offset_faults(in_packets, out_packets, spans, first_shown), "");
    EXPECT_EQ(stamp_faults(out_packets), "");
    // The pictures shown follow one another without a pause or an overlap: each is stamped
    // where the one before it ends, across a join as within a range, so a player that follows
    // the stamps and a tool that takes the pictures one after another agree.
    ASSERT_EQ(out_pictures.size(), want.size());
    for (size_t k = 1; k < out_pictures.size(); ++k)
      EXPECT_GT(out_pictures[k].pts, out_pictures[k - 1].pts) << "picture " << k;
    for (size_t r = 1; r < range_starts.size(); ++r) {
      const ProbedPicture& before = out_pictures[range_starts[r] - 1];
      EXPECT_NEAR(out_pictures[range_starts[r]].pts - before.pts, shown_time(before), 1) << "join " << r;
    }
  } else {
    EXPECT_EQ(fixture_name, kFieldPictureStream);
  }
  EXPECT_EQ(scr_faults(read_file(output)), "");
  // Nor does the clock hold still for longer than the input's: the packs after a join are not
  // delivered all at one instant, only the audio written beside a pack may share its clock.
  // That audio is what each sound track plays over about two pictures: a packet or two, more
  // of LPCM.
  constexpr int64_t kAudioBesideAPack = 2 * 2048;
  int64_t beside = 0;
  for (const ProbedTrack& t : probe_tracks(output))
    if (t.kind == 'a')
      beside += t.codec == "pcm_dvd" ? std::max<int64_t>(kAudioBesideAPack, int64_t{t.sample_rate} * t.channels * 2 / 12)
                                     : kAudioBesideAPack;
  // A cut straight from the input writes the input's packs as they are, each with the sound
  // beside it: up to twice the input's own run where the input's packs are large.
  const int64_t input_burst = largest_clock_burst(read_file(input));
  EXPECT_LE(largest_clock_burst(read_file(output)), (direct ? 2 : 1) * input_burst + std::max(beside, kAudioBesideAPack));
}

TEST_P(WholeEditTable, KeepsTheMarkedFramesAndTheirSound) {
  const EditCase& c = GetParam();
  const std::string input = dir + "/clip.mpg";
  EditCopyOf(c.fixture, input);
  const std::string input_md5 = md5_file(input);
  ASSERT_TRUE(Form11->FReady) << c.fixture;

  // The ranges, on the I-frames the dialog's file answers.
  const int64_t count = Form11->FVideoInfo.frame_count;
  const std::vector<int64_t> iframes = DialogIFrames();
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
  const std::string output = dir + "/out/Edited_clip.mpg";
  std::filesystem::create_directories(dir + "/out");
  if (c.direct) {
    ASSERT_EQ(marked.size(), 1u);
    CutRequest request{kCutRequestSize, output.c_str(), marked[0].first, marked[0].second, nullptr};
    EXPECT_EQ(media_cut(Form11->FVideo, &request), 0) << cut_status_text(media_last_cut_status(Form11->FVideo));
  } else {
    form->SpeedButton3->SetEnabled(true);
    dialog_answer = output;
    form->SpeedButton3->Click();  // Cut
    EXPECT_TRUE(hooks->messages.empty()) << hooks->messages.front();
    EXPECT_EQ(form->Caption(), "Done");
  }
  EXPECT_EQ(md5_file(input), input_md5);
  ASSERT_TRUE(std::filesystem::exists(output));

  CheckEdit(c.fixture, input, output, marked, count, c.direct);
}

// A sound track whose frames cannot be read is left out whole, never cut through its frames,
// and the user is told which; the other tracks are cut as ever.
TEST_F(WholeEditRoad, AnUnreadableTrackIsLeftOutAndSaidSo) {
  // The three-track stream with every AC-3 sync word broken.
  std::vector<uint8_t> b = read_file(fixture("tracks_dvd.vob"));
  for (size_t i = 0; i + 9 < b.size();) {
    if (!(b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1 && b[i + 3] >= 0xBB)) {
      ++i;
      continue;
    }
    const size_t end = std::min(b.size(), i + 6 + (size_t{b[i + 4]} << 8 | b[i + 5]));
    const size_t payload = i + 9 + b[i + 8];
    if (b[i + 3] == 0xBD && payload < end && b[payload] == 0x80)
      for (size_t k = payload; k + 1 < end; ++k)
        if (b[k] == 0x0B && b[k + 1] == 0x77) b[k + 1] = 0;
    i = end;
  }
  const std::string broken = dir + "/broken_ac3.vob";
  write_file(broken, b);
  const std::string input = dir + "/clip.vob";
  EditCopyOf(broken, input);
  ASSERT_TRUE(Form11->FReady);
  Ranges[0].InFrame = 12;
  Ranges[0].OutFrame = 48;
  RangeCount = 1;
  form->SpeedButton3->SetEnabled(true);
  const std::string output = dir + "/Edited_clip.mpg";
  dialog_answer = output;
  form->SpeedButton3->Click();
  EXPECT_EQ(form->Caption(), "Done");
  ASSERT_EQ(hooks->messages.size(), 1u);
  EXPECT_EQ(hooks->messages[0], "Warning: The cut left out the streams whose frames could not be read: AC-3 0x80.");
  std::vector<std::string> codecs;
  for (const ProbedTrack& t : probe_tracks(output))
    if (t.kind == 'a') codecs.push_back(t.codec);
  EXPECT_EQ(codecs, (std::vector<std::string>{"mp2", "pcm_dvd"}));
  EXPECT_EQ(ffmpeg_frame_md5s(output).size(), 34u);
}

// Two recordings joined byte-wise, the second's stamps starting again or an hour on: a range
// across the join keeps both stretches' pictures and each stretch's own sound, placed beside its
// own pictures, and the output's stamps run on. Through the editor's two passes, and cut
// straight from the input with media_cut.
class JoinedRecordings : public WholeEditRoad,
                         public ::testing::WithParamInterface<std::tuple<const char*, bool>> {};

TEST_P(JoinedRecordings, ARangeAcrossTheJoinKeepsEachStretchsSound) {
  const auto [fixture, direct] = GetParam();
  const std::string input = dir + "/clip.mpg";
  EditCopyOf(fixture, input);
  ASSERT_TRUE(Form11->FReady);
  const std::vector<int64_t> iframes = DialogIFrames();
  ASSERT_GE(iframes.size(), 8u);
  const std::string output = dir + "/Edited_clip.mpg";
  if (direct) {
    CutRequest request{kCutRequestSize, output.c_str(), iframes[1], iframes[iframes.size() - 2], nullptr};
    EXPECT_EQ(media_cut(Form11->FVideo, &request), 0) << cut_status_text(media_last_cut_status(Form11->FVideo));
  } else {
    Ranges[0].InFrame = iframes[1];
    Ranges[0].OutFrame = iframes[iframes.size() - 2];
    RangeCount = 1;
    form->SpeedButton3->SetEnabled(true);
    dialog_answer = output;
    form->SpeedButton3->Click();
    EXPECT_TRUE(hooks->messages.empty()) << hooks->messages.front();
  }
  ASSERT_TRUE(std::filesystem::exists(output));

  // Where the second recording begins: the first picture or audio frame whose stamp goes back
  // or leaps on.
  auto second_from = [](const std::vector<int64_t>& stamps) {
    for (size_t i = 1; i < stamps.size(); ++i)
      if (stamps[i] < stamps[i - 1] - 90000 || stamps[i] > stamps[i - 1] + 10 * 90000) return i;
    return stamps.size();
  };
  const std::vector<ProbedPicture> in_pictures = probe_pictures(input), out_pictures = probe_pictures(output);
  const std::vector<std::string> in_md5 = ffmpeg_frame_md5s(input), out_md5 = ffmpeg_frame_md5s(output);
  ASSERT_EQ(in_md5.size(), in_pictures.size());
  ASSERT_EQ(out_md5.size(), out_pictures.size());
  std::vector<int64_t> picture_stamps;
  for (const ProbedPicture& p : in_pictures) picture_stamps.push_back(p.pts);
  const size_t second_picture = second_from(picture_stamps);
  ASSERT_LT(second_picture, in_pictures.size());
  // The pictures: the range's, less the B pictures coded after its OUT I-frame. ffmpeg shows
  // one picture fewer of the first recording than it holds (the last reference picture before
  // the new sequence), so its pictures are found by their I-frames.
  std::vector<size_t> shown_iframes;
  for (size_t k = 0; k < in_pictures.size(); ++k)
    if (in_pictures[k].type == 'I') shown_iframes.push_back(k);
  ASSERT_EQ(shown_iframes.size(), iframes.size());
  size_t a = shown_iframes[1], e = shown_iframes[shown_iframes.size() - 2];
  while (e > a && in_pictures[e - 1].type == 'B') --e;
  const std::vector<std::string> want(in_md5.begin() + static_cast<std::ptrdiff_t>(a),
                                      in_md5.begin() + static_cast<std::ptrdiff_t>(e));
  size_t same = 0;
  while (same < want.size() && same < out_md5.size() && want[same] == out_md5[same]) ++same;
  EXPECT_EQ(out_md5, want) << "the same up to picture " << same << " of " << want.size() << " (output "
                           << out_md5.size() << "); the second recording begins at picture " << second_picture;
  const std::vector<ProbedPacket> in_packets = probe_packets(input), out_packets = probe_packets(output);
  EXPECT_EQ(stamp_faults(out_packets), "");
  EXPECT_EQ(scr_faults(read_file(output)), "");
  // Each output picture's place: its input picture and stretch.
  struct Place {
    size_t stretch;
    int64_t input_pts;
    int64_t output_pts;
  };
  std::vector<Place> places;
  for (size_t k = 0; k < out_md5.size() && a + k < in_pictures.size(); ++k)
    places.push_back({a + k >= second_picture ? 1u : 0u, in_pictures[a + k].pts, out_pictures[k].pts});
  // The sound: every output frame is an input frame of its stretch, at the place beside its
  // own pictures; one frame either way.
  std::vector<const ProbedPacket*> in_audio, out_audio;
  for (const ProbedPacket& p : in_packets)
    if (p.kind == 'a') in_audio.push_back(&p);
  for (const ProbedPacket& p : out_packets)
    if (p.kind == 'a') out_audio.push_back(&p);
  std::vector<int64_t> audio_stamps;
  for (const ProbedPacket* p : in_audio) audio_stamps.push_back(p->pts);
  const size_t second_audio = second_from(audio_stamps);
  ASSERT_LT(second_audio, in_audio.size());
  const int64_t frame = in_audio.front()->duration;
  ASSERT_GT(frame, 0);
  std::array<int32_t, 2> per_stretch{};
  std::string misplaced;
  for (const ProbedPacket* o : out_audio) {
    size_t i = 0;
    while (i < in_audio.size() && in_audio[i]->md5 != o->md5) ++i;
    if (i == in_audio.size()) {
      misplaced += "no input frame like the output's at " + std::to_string(o->pts) + "\n";
      continue;
    }
    const size_t stretch = i >= second_audio ? 1 : 0;
    ++per_stretch[stretch];
    const Place* near = nullptr;
    for (const Place& pl : places)
      if (pl.stretch == stretch && (!near || std::llabs(pl.input_pts - in_audio[i]->pts) < std::llabs(near->input_pts - in_audio[i]->pts)))
        near = &pl;
    ASSERT_NE(near, nullptr);
    const int64_t expected = near->output_pts + (in_audio[i]->pts - near->input_pts);
    if (std::llabs(o->pts - expected) > frame)
      misplaced += "frame at " + std::to_string(o->pts) + " belongs at " + std::to_string(expected) + "\n";
  }
  EXPECT_EQ(misplaced, "");
  // Both stretches' sound, as long as their pictures, a frame either way at each end.
  const int64_t period = in_pictures[1].pts - in_pictures[0].pts;
  for (size_t stretch : {0u, 1u}) {
    int64_t pictures = 0;
    for (const Place& pl : places) pictures += pl.stretch == stretch;
    EXPECT_NEAR(per_stretch[stretch], static_cast<double>(pictures * period) / static_cast<double>(frame), 2.0)
        << "stretch " << stretch;
  }
}

INSTANTIATE_TEST_SUITE_P(Roads, JoinedRecordings,
                         ::testing::Combine(::testing::Values("rec_joined_reset.mpg", "rec_joined_ahead.mpg"),
                                            ::testing::Bool()),
                         [](const ::testing::TestParamInfo<std::tuple<const char*, bool>>& info) {
                           std::string n = std::get<0>(info.param);
                           n = n.substr(4, n.size() - 8) + (std::get<1>(info.param) ? "_media_cut" : "_two_passes");
                           return n;
                         });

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
  // The chosen output is a folder: the cut refuses it and says why.
  const std::string output = dir + "/Edited_clip.mpg";
  std::filesystem::create_directories(output);
  dialog_answer = output;
  form->SpeedButton3->Click();
  ASSERT_EQ(hooks->messages.size(), 1u);
  EXPECT_EQ(hooks->messages[0], "Error: The cut failed: the output is not a regular file.");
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
                            "ps_edit_512.mpg",        "ps_small_packs.mpg",    "ps_sparse_gop_headers.mpg", "tracks_dvd.vob",
                            "tracks_wrap.mpg",        kFieldPictureStream,
                            // Made the way recordings are made: DVD and DVB muxes, other tools. (The
                            // stream with GOP headers on some I-frames is ps_sparse_gop_headers.mpg:
                            // rec_gop_headers_some.mpg was muxed after its temporal references were
                            // renumbered, and its own stamps repeat.)
                            "rec_dvd_ac3.vob", "rec_dvd_lpcm.vob", "rec_dvd_two_tracks.vob", "rec_dvd_subs.vob",
                            "rec_dvdauthor.vob", "rec_mplex_f8.mpg", "rec_mpegpsmux.mpg", "rec_packets_512.mpg",
                            "rec_packets_16k.mpg", "rec_svcd.mpg", "rec_audio_ahead.mpg", "rec_audio_behind.mpg",
                            "rec_gop30_mpeg2enc.mpg", "rec_one_seqhdr.mpg",
                            "rec_wrap.mpg", "rec_pulldown_ac3.mpg", "rec_ts_to_ps.mpg", "rec_1080i_ac3.mpg",
                            // Video without any stamp: the pictures timed from the first sound stamp.
                            "unstamped_video_mp2.mpg", "unstamped_video_ac3.vob"};
  std::vector<EditCase> cases;
  for (const char* f : fixtures) {
    // Two ranges: from the first I-frame, and one in the middle to the last I-frame.
    cases.push_back({f, {{kFirst, kSecond}, {kThird, kLast}}, "two"});
    // Three: one in the middle, one from the first I-frame, one to the frame count.
    cases.push_back({f, {{kSecond, kThird}, {kFirst, kSecond}, {kBeforeLast, kFrameCount}}, "three"});
    // One range in the middle, cut straight from the input. (In the stream of 16 KiB packets a
    // packet holds several pictures: the stamps of the one in which the cut's first picture
    // begins belong to a picture before it.)
    cases.push_back({f, {{kSecond, kFourth}}, "middle_cut", true});
  }
  // I-frames without a GOP header in front of them: one inside a range (its leading B pictures
  // are kept), one that a range starts at and one that it ends at.
  cases.push_back({"ps_sparse_gop_headers.mpg", {{Point{10}, kLast}, {kSecond, Point{11}}}, "headerless"});
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Streams, WholeEditTable, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<EditCase>& info) {
                           std::string n = std::string(info.param.fixture) + "_" + info.param.name;
                           for (char& ch : n)
                             if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           return n;
                         });

// The most common edit: the start cut away, the rest kept to the end of the file. IN and OUT are
// chosen in the dialog as the user chooses them, OUT by "Next I-frame" from the last I-frame,
// which leads to the end of the file; the range keeps every frame to the end, and the sound of
// every track to its end.
class WholeEditToTheEnd : public WholeEditRoad, public ::testing::WithParamInterface<const char*> {};

TEST_P(WholeEditToTheEnd, KeepsEveryFrameAndTheSoundToTheEnd) {
  const std::string input = dir + "/clip.mpg";
  EditCopyOf(GetParam(), input);
  ASSERT_TRUE(Form11->FReady);
  const int64_t count = Form11->FVideoInfo.frame_count;
  const std::vector<int64_t> iframes = DialogIFrames();
  ASSERT_GE(iframes.size(), 3u);
  // The player half a frame into a frame: the dialog starts from that frame.
  auto play_at = [&](int64_t frame) { form->FPositionMs = MillisecondsOfFrame(frame, FramesPerSecond) + 20; };

  // IN is enabled once a file is open for playback.
  form->SpeedButton1->SetEnabled(true);
  play_at(iframes[1]);
  modal_answer = [&](TForm&) {
    EXPECT_EQ(Form11->FCurrentFrame, iframes[1]);
    Form11->BitBtn10->Click();
    return Form11->ModalResult();
  };
  form->SpeedButton1->Click();  // IN
  ASSERT_EQ(Ranges[0].InFrame, iframes[1]);

  play_at(iframes.back());
  modal_answer = [&](TForm&) {
    EXPECT_EQ(Form11->FCurrentFrame, iframes.back());
    Form11->BitBtn3->Click();  // Next I-frame: the end of the file
    Form11->Timer1->Fire();
    EXPECT_TRUE(Form11->FAtEnd);
    EXPECT_EQ(Form11->FCurrentFrame, count - 1);
    EXPECT_TRUE(Form11->BitBtn10->isEnabled());
    Form11->BitBtn10->Click();
    return Form11->ModalResult();
  };
  form->SpeedButton2->Click();  // OUT
  ASSERT_EQ(RangeCount, 1);
  EXPECT_EQ(Ranges[0].OutFrame, count);
  // The range's end is the time of the end of the file.
  const SplitTime end = SplitMilliseconds(MillisecondsOfFrame(count, FramesPerSecond));
  EXPECT_EQ(Ranges[0].OutMinutes * 60000u + Ranges[0].OutSeconds * 1000u + Ranges[0].OutMilliseconds,
            end.minutes * 60000u + end.seconds * 1000u + end.milliseconds);
  EXPECT_TRUE(form->SpeedButton3->Enabled());
  modal_answer = nullptr;

  const std::string output = dir + "/out/Edited_clip.mpg";
  std::filesystem::create_directories(dir + "/out");
  dialog_answer = output;
  form->SpeedButton3->Click();  // Cut
  EXPECT_TRUE(hooks->messages.empty()) << hooks->messages.front();
  EXPECT_EQ(form->Caption(), "Done");
  ASSERT_TRUE(std::filesystem::exists(output));
  CheckEdit(GetParam(), input, output, {{iframes[1], count}}, count, false);

  // The sound runs to the end: each track's last frame in the output is the input's last frame
  // that begins before the last picture has been shown, one frame either way.
  const std::vector<ProbedPicture> pictures = probe_pictures(input);
  ASSERT_GE(pictures.size(), 2u);
  const int64_t video_end = pictures.back().pts + (pictures.back().pts - pictures[pictures.size() - 2].pts);
  const std::vector<ProbedPacket> in_packets = probe_packets(input), out_packets = probe_packets(output);
  const std::vector<ProbedTrack> out_tracks = probe_tracks(output);
  for (const ProbedTrack& t : probe_tracks(input)) {
    if (t.kind != 'a' || t.codec == "pcm_dvd") continue;
    SCOPED_TRACE(t.codec + " track " + std::to_string(t.id));
    const ProbedTrack* o = matching_track(out_tracks, t);
    ASSERT_NE(o, nullptr);
    const std::vector<ProbedPacket> in = packets_of(in_packets, t.stream), out = packets_of(out_packets, o->stream);
    ASSERT_FALSE(out.empty());
    int64_t last_before_end = -1, found = -1;
    for (size_t i = 0; i < in.size(); ++i) {
      if (in[i].pts < video_end) last_before_end = static_cast<int64_t>(i);
      if (in[i].md5 == out.back().md5) found = static_cast<int64_t>(i);
    }
    ASSERT_GE(found, 0) << "the output's last frame is none of the input's";
    EXPECT_LE(std::llabs(found - last_before_end), 1) << "input frames " << in.size() << ", last kept " << found;
  }
}

INSTANTIATE_TEST_SUITE_P(Streams, WholeEditToTheEnd,
                         ::testing::Values("ps_closed.mpg", "ps_open.mpg", "rec_dvd_ac3.vob", "rec_dvd_two_tracks.vob",
                                           "rec_audio_behind.mpg", "rec_1080i_ac3.mpg"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           std::string n = info.param;
                           for (char& ch : n)
                             if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           return n;
                         });

}  // namespace

// The editing road of the main window driven headless: Edit, IN and OUT through the Select
// I-Frame dialog, Cut in two passes into a temporary folder, and the failures on the way.
// The output is checked with ffmpeg: it decodes cleanly and its frames are the input's frames
// of the marked ranges.
#include <QDir>
#include <QTest>

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>

#include "editing_test_util.h"
#include "support/file_limits.h"
#include "editor_fixture.h"
#include "ui/Editing.h"

using namespace testing_support;
using namespace editing_test;

namespace {

// The editor's own upcalls (the dialog's GOP lookups, progress, the timeline), with message
// boxes recorded and a hook into message pumping, where a user's click would run.
class RecordingHooks : public EditorHooks {
 public:
  explicit RecordingHooks(TForm1* form) : EditorHooks(form) {}
  void PumpMessages() override {
    EditorHooks::PumpMessages();
    if (on_pump) on_pump();
  }
  void MessageBox(const char* text, const char* caption, MessageBoxStyle) override {
    messages.push_back({text, caption});
  }
  std::function<void()> on_pump;
  std::vector<MessageRecorder::Message> messages;
};

// ffmpeg's complaints about decoding, without those of its null muxer about time stamps.
std::string DecoderComplaints(const std::string& log) {
  std::string kept;
  size_t at = 0;
  while (at < log.size()) {
    size_t end = log.find('\n', at);
    if (end == std::string::npos) end = log.size();
    std::string line = log.substr(at, end - at);
    if (!line.empty() && line.rfind("[null @", 0) != 0) kept += line + "\n";
    at = end + 1;
  }
  return kept;
}

struct Buttons {
  bool in_visible, in_enabled, out_visible, out_enabled, cut_visible, cut_enabled, edit_visible;
};

class EditingRoad : public EditorTest {
 protected:
  void SetUp() override {
    EditorTest::SetUp();
    EnsureQtApp();
    WriteSettings("ShowMessage=0\n");
    MakeFormsPastStartup();
    hooks = std::make_unique<RecordingHooks>(form.get());
    set_ui_hooks(hooks.get());
    CancelFlag = 0;
    std::memset(Ranges, 0, sizeof Ranges);
    RangeCount = 0;
    // The dialog answers as a user who presses OK whenever it is enabled.
    modal_answer = [](TForm& f) {
      auto* d = dynamic_cast<TForm11*>(&f);
      return d && d->BitBtn10->isEnabled() ? int(mrOk) : int(mrCancel);
    };
    TCommonFileDialog::ExecuteHook = [this](TCommonFileDialog& d) {
      proposed_name = d.FileName;
      proposed_folder = d.InitialDir;
      proposed_ext = d.DefaultExt;
      ++save_dialogs;
      if (dialog_answer.empty()) return false;
      d.FileName = dialog_answer;
      return true;
    };
  }
  void TearDown() override {
    set_ui_hooks(nullptr);
    EditorTest::TearDown();
    std::memset(Ranges, 0, sizeof Ranges);
    RangeCount = 0;
  }

  // What opening a file for playback leaves behind for editing (the playback engine itself is
  // not what these tests are about): the names, the size, the armed first pass, the buttons.
  void OpenForEditing(const std::string& path) {
    form->FFileName = path;
    ASSERT_LT(path.size(), static_cast<size_t>(kPathBufferSize));
    std::strcpy(InputFilePath, path.c_str());
    GetInputFileSize();
    prepare_range_copy();
    form->FDurationMs = 3000;
    form->FPositionMs = 0;
    form->FTimelineReady = true;
    form->DrawTimeline();
    form->SpeedButton1->SetEnabled(true);
    form->SpeedButton1->SetVisible(false);
    form->SpeedButton2->SetVisible(false);
    form->SpeedButton3->SetVisible(false);
    form->SpeedButton4->SetVisible(true);
  }
  // A copy of a fixture in the test's folder, so that nothing the editor writes beside its
  // input lands among the fixtures.
  std::string CopyOf(const std::string& name, const std::string& as) {
    std::string path = dir + "/" + as;
    std::filesystem::copy_file(fixture(name), path);
    return path;
  }
  // IN or OUT with the player at a time (the player, when it has the file, is moved there so
  // that its position refresh reads the same time back).
  void MarkAt(TSpeedButton* button, uint32_t ms) {
    form->PausePlayback();
    form->FPositionMs = ms;
    form->SeekTo();
    if (form->DShow()->GetGraphCreated()) {
      for (int i = 0; i < 100; ++i) {
        QTest::qWait(30);
        form->UpdatePosition();
        if (form->FPositionMs + 60 > ms && form->FPositionMs < ms + 60) break;
      }
    }
    form->FPositionMs = ms;
    button->Click();
  }
  void ExpectButtons(const Buttons& b, const char* moment) {
    EXPECT_EQ(form->SpeedButton1->Visible(), b.in_visible) << moment;
    EXPECT_EQ(form->SpeedButton1->Enabled(), b.in_enabled) << moment;
    EXPECT_EQ(form->SpeedButton2->Visible(), b.out_visible) << moment;
    EXPECT_EQ(form->SpeedButton2->Enabled(), b.out_enabled) << moment;
    EXPECT_EQ(form->SpeedButton3->Visible(), b.cut_visible) << moment;
    EXPECT_EQ(form->SpeedButton3->Enabled(), b.cut_enabled) << moment;
    EXPECT_EQ(form->SpeedButton4->Visible(), b.edit_visible) << moment;
  }
  void ExpectRangesCleared() {
    EXPECT_EQ(RangeCount, 0);
    static const TimeRange zero{};
    for (int i = 0; i < kMaxRanges; ++i)
      EXPECT_EQ(std::memcmp(&Ranges[i], &zero, sizeof zero), 0) << "range " << i;
  }
  // The end of every cut: the caption, the temporary files, the buttons, the ranges, the
  // dialog holding the input again.
  void ExpectEndSteps(const std::string& folder, const std::string& input) {
    EXPECT_EQ(form->Caption(), "Done");
    EXPECT_FALSE(std::filesystem::exists(folder + "Temp.mpg"));
    EXPECT_FALSE(std::filesystem::exists(folder + "Temp.gop"));
    EXPECT_FALSE(form->SpeedButton10->Visible());
    EXPECT_TRUE(form->SpeedButton5->Visible());
    ExpectRangesCleared();
    EXPECT_EQ(CancelFlag, 0);
    ASSERT_NE(Form11->FVideo, nullptr);
    EXPECT_STREQ(Form11->FVideo->video->reader.path, input.c_str());
  }

  std::unique_ptr<RecordingHooks> hooks;
  std::string proposed_name, proposed_folder, proposed_ext;
  int save_dialogs = 0;
};

class WholeEdit : public EditingRoad, public ::testing::WithParamInterface<const char*> {};

TEST_P(WholeEdit, OfTwoRangesCutInTwoPasses) {
  // A DVD-style stream, whose groups of pictures begin in packs of their own, and one whose
  // groups begin inside packs; the extension in capitals.
  const std::string input = CopyOf(GetParam(), "holiday.VOB");
  const std::string input_md5 = md5_file(input);
  const std::string out_folder = dir + "/out/";
  QDir().mkpath(QString::fromStdString(out_folder));
  OpenForEditing(input);
  ExpectButtons({false, true, false, false, false, false, true}, "after the open");

  form->SpeedButton4->Click();  // Edit
  ASSERT_TRUE(Form11->FReady);
  EXPECT_TRUE(hooks->messages.empty());
  ExpectButtons({true, true, true, false, true, false, false}, "after Edit");
  EXPECT_EQ(Form11->TrackBar1->Frequency(), 12);

  // IN at 1 s: frame 25, settled on the I-frame 24, whose time is 960 ms.
  MarkAt(form->SpeedButton1, 1000);
  EXPECT_EQ(form->Caption(), kProductName);
  EXPECT_EQ(Ranges[0].InFrame, 24);
  EXPECT_EQ(Ranges[0].InSeconds, 0u);
  EXPECT_EQ(Ranges[0].InMilliseconds, 960u);
  ExpectButtons({true, false, true, true, true, false, false}, "after IN");
  // OUT at 2 s: frame 50, settled on 48 (1 s 920 ms).
  MarkAt(form->SpeedButton2, 2000);
  EXPECT_EQ(Ranges[0].OutFrame, 48);
  EXPECT_EQ(Ranges[0].OutSeconds, 1u);
  EXPECT_EQ(Ranges[0].OutMilliseconds, 920u);
  EXPECT_EQ(RangeCount, 1);
  ExpectButtons({true, true, true, false, true, true, false}, "after OUT");
  // The second range: 2.4 s (frame 60) to 2.9 s (frame 72).
  MarkAt(form->SpeedButton1, 2400);
  MarkAt(form->SpeedButton2, 2900);
  ASSERT_EQ(RangeCount, 2);
  EXPECT_EQ(Ranges[1].InFrame, 60);
  EXPECT_EQ(Ranges[1].OutFrame, 72);
  // The range bars are drawn in red over the axis.
  EXPECT_EQ(form->PaintBox1->Canvas()->Pixel(35 + (form->Width() - 70) / 6, 40), clRed);

  // Cut.
  const std::string output = out_folder + "Edited_holiday.VOB";
  dialog_answer = output;
  std::vector<std::string> captions;
  hooks->on_pump = [&] {
    if (captions.empty() || captions.back() != form->Caption()) captions.push_back(form->Caption());

  };
  form->SpeedButton3->Click();
  hooks->on_pump = nullptr;
  EXPECT_EQ(save_dialogs, 1);
  EXPECT_EQ(proposed_name, "Edited_holiday.VOB");
  EXPECT_EQ(proposed_ext, "MPG");
  EXPECT_TRUE(hooks->messages.empty());
  EXPECT_NE(std::find(captions.begin(), captions.end(), "Pass 1 of 2    Wait please..."), captions.end());
  EXPECT_NE(std::find(captions.begin(), captions.end(), "Pass 2 of 2    Wait please..."), captions.end());
  EXPECT_EQ(OutputPath, out_folder);
  EXPECT_TRUE(SettingsHas("OutputPath=" + out_folder));
  EXPECT_STREQ(OutputFilePath, output.c_str());
  ExpectEndSteps(out_folder, input);
  EXPECT_FALSE(form->ProgressBar1->Visible());
  EXPECT_EQ(input_md5, md5_file(input));  // the input is never written

  // The output: a whole program stream whose video ffmpeg decodes without a complaint, made
  // of the input's frames 24..47 and 60..71, every one of them.
  std::vector<uint8_t> out = read_file(output);
  ASSERT_GE(out.size(), 4u);
  EXPECT_EQ(std::vector<uint8_t>(out.end() - 4, out.end()), (std::vector<uint8_t>{0, 0, 1, 0xB9}));
  std::string errors;
  EXPECT_EQ(run("ffmpeg -nostdin -v error -i " + sh_quote(output) + " -map 0:v:0 -f null - 2>&1", &errors), 0);
  EXPECT_EQ(DecoderComplaints(errors), "");
  // Its audio too: whole frames at both ends and at the join.
  std::string audio_errors;
  EXPECT_EQ(run("ffmpeg -nostdin -v error -i " + sh_quote(output) + " -map 0:a:0 -f null - 2>&1", &audio_errors), 0);
  EXPECT_EQ(audio_errors, "");
  std::vector<std::string> in_frames = FrameMd5s(input);
  std::vector<std::string> out_frames = FrameMd5s(output);
  ASSERT_GE(in_frames.size(), 72u);
  std::vector<std::string> want(in_frames.begin() + 24, in_frames.begin() + 48);
  want.insert(want.end(), in_frames.begin() + 60, in_frames.begin() + 72);
  EXPECT_EQ(out_frames, want);

  // The road starts again at IN, on the input; Cut waits for a range.
  ExpectButtons({true, true, true, false, true, false, false}, "after the cut");
  MarkAt(form->SpeedButton1, 1000);
  EXPECT_EQ(form->Caption(), kProductName);
  EXPECT_EQ(Ranges[0].InFrame, 24);
}

INSTANTIATE_TEST_SUITE_P(Streams, WholeEdit, ::testing::Values("ps_dvd.vob", "ps_closed.mpg"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           std::string n = info.param;
                           for (char& c : n)
                             if (c == '.') c = '_';
                           return n;
                         });

TEST_F(EditingRoad, CancelDuringTheFirstPass) {
  const std::string input = CopyOf("ps_dvd.vob", "holiday.vob");
  const std::string input_md5 = md5_file(input);
  OpenForEditing(input);
  form->SpeedButton4->Click();
  ASSERT_TRUE(Form11->FReady);
  MarkAt(form->SpeedButton1, 0);
  MarkAt(form->SpeedButton2, 2800);
  ASSERT_EQ(RangeCount, 1);
  ASSERT_GE(Ranges[0].OutFrame - Ranges[0].InFrame, 36);

  const std::string output = dir + "/Edited_holiday.vob";
  dialog_answer = output;
  int clicks = 0;
  // The user presses the cancel button once the copy is under way.
  hooks->on_pump = [&] {
    if (form->Caption().rfind("Pass 1", 0) == 0 && form->SpeedButton10->Visible() &&
        std::filesystem::exists(dir + "/Temp.mpg") && std::filesystem::file_size(dir + "/Temp.mpg") > 0) {
      ++clicks;
      form->SpeedButton10->Click();
    }
  };
  const TimeRange marked = Ranges[0];
  form->SpeedButton3->Click();
  hooks->on_pump = nullptr;
  EXPECT_EQ(clicks, 1);
  EXPECT_EQ(proposed_name, "Edited_holiday.vob");
  EXPECT_FALSE(std::filesystem::exists(output));
  // The cancel is said, never "Done"; the range stays for another try.
  ASSERT_EQ(hooks->messages.size(), 1u);
  EXPECT_EQ(hooks->messages[0].text, "The cut was cancelled: nothing was saved.");
  EXPECT_NE(form->Caption(), "Done");
  ASSERT_EQ(RangeCount, 1);
  EXPECT_EQ(std::memcmp(&Ranges[0], &marked, sizeof marked), 0);
  EXPECT_FALSE(std::filesystem::exists(dir + "/Temp.mpg"));
  EXPECT_FALSE(std::filesystem::exists(dir + "/Temp.gop"));
  EXPECT_FALSE(form->SpeedButton10->Visible());
  EXPECT_TRUE(form->SpeedButton5->Visible());
  EXPECT_EQ(CancelFlag, 0);
  EXPECT_EQ(input_md5, md5_file(input));
}

TEST_F(EditingRoad, EditOnAFileTheDialogCannotOpen) {
  const std::string bad = dir + "/noise.mpg";
  std::vector<uint8_t> noise(50000);
  for (size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<uint8_t>(i * 2654435761u >> 13);
  write_file(bad, noise);
  OpenForEditing(bad);
  form->SpeedButton4->Click();
  ASSERT_EQ(hooks->messages.size(), 1u);
  EXPECT_EQ(hooks->messages[0].text, "MPEG2 Program Stream format is supported only.");
  EXPECT_EQ(hooks->messages[0].caption, "Warning");
  EXPECT_EQ(Form11->FVideo, nullptr);
  EXPECT_EQ(CancelFlag, 0);
  ExpectButtons({false, true, false, false, false, false, true}, "after a failed open");
  EXPECT_FALSE(form->Label1->Visible());
  EXPECT_FALSE(form->ProgressBar1->Visible());
}

TEST_F(EditingRoad, EditBeforeAnyFileDoesNothing) {
  form->SpeedButton4->Click();
  EXPECT_EQ(Form11->FVideo, nullptr);
  EXPECT_TRUE(hooks->messages.empty());
  ExpectButtons({false, false, false, false, false, false, true}, "at start");
}

TEST_F(EditingRoad, OutCancelledLeavesTheRangePending) {
  OpenForEditing(CopyOf("ps_closed.mpg", "clip.mpg"));
  form->SpeedButton4->Click();
  MarkAt(form->SpeedButton1, 1000);
  modal_answer = [](TForm&) { return int(mrCancel); };
  MarkAt(form->SpeedButton2, 2000);
  EXPECT_EQ(RangeCount, 0);
  EXPECT_EQ(Ranges[0].InFrame, 24);
  EXPECT_EQ(Ranges[0].OutFrame, 0);
  ExpectButtons({true, false, true, true, true, false, false}, "after a cancelled OUT");
  // ClearRanges empties everything, enables IN, disables OUT and leaves Cut.
  form->ClearRanges(false);
  ExpectRangesCleared();
  ExpectButtons({true, true, true, false, true, false, false}, "after ClearRanges");
}

TEST_F(EditingRoad, NoRangeIsStartedBeyondTheHundredth) {
  OpenForEditing(CopyOf("ps_closed.mpg", "clip.mpg"));
  form->SpeedButton4->Click();
  RangeCount = kMaxRanges;
  form->FPositionMs = 1000;
  form->SpeedButton1Click();
  form->SpeedButton2Click();
  EXPECT_EQ(RangeCount, kMaxRanges);
  EXPECT_TRUE(shown.empty());
  ASSERT_EQ(hooks->messages.size(), 1u);
}

TEST_F(EditingRoad, CutRefusals) {
  // Only ".mpg" and ".vob" are cut, though the dialog opens an ".m2p" file.
  const std::string m2p = CopyOf("ps_closed.mpg", "clip.m2p");
  OpenForEditing(m2p);
  form->SpeedButton4->Click();
  ASSERT_TRUE(Form11->FReady);
  MarkAt(form->SpeedButton1, 0);
  MarkAt(form->SpeedButton2, 1000);
  form->SpeedButton3->Click();
  EXPECT_EQ(save_dialogs, 0);
  ASSERT_EQ(hooks->messages.size(), 1u);
  EXPECT_EQ(hooks->messages[0].text, "MPEG2 Program Stream format is supported only.");
  EXPECT_EQ(hooks->messages[0].caption, "Warning");
  EXPECT_EQ(RangeCount, 1);
  form->ClearRanges(false);

  // A save dialog cancelled: nothing more.
  const std::string input = CopyOf("ps_closed.mpg", "clip.mpg");
  const std::string input_md5 = md5_file(input);
  OpenForEditing(input);
  form->SpeedButton4->Click();
  MarkAt(form->SpeedButton1, 0);
  MarkAt(form->SpeedButton2, 1000);
  hooks->messages.clear();
  dialog_answer.clear();
  form->SpeedButton3Click();
  EXPECT_EQ(save_dialogs, 1);
  EXPECT_EQ(RangeCount, 1);
  EXPECT_NE(form->Caption(), "Done");

  // Outputs that would destroy the input or be destroyed by the cut itself.
  for (const std::string& answer : {input, dir + "/Temp.mpg", dir + "/Temp.gop"}) {
    hooks->messages.clear();
    dialog_answer = answer;
    form->SpeedButton3Click();
    EXPECT_EQ(hooks->messages.size(), 1u) << answer;
    EXPECT_EQ(RangeCount, 1) << answer;
    EXPECT_NE(form->Caption(), "Done") << answer;
    EXPECT_FALSE(std::filesystem::exists(dir + "/Temp.mpg")) << answer;
  }
  EXPECT_EQ(input_md5, md5_file(input));
}

TEST_F(EditingRoad, InputNamedLikeTheTemporaryFileIsKept) {
  const std::string input = CopyOf("ps_closed.mpg", "Temp.mpg");
  const std::string input_md5 = md5_file(input);
  OpenForEditing(input);
  form->SpeedButton4->Click();
  MarkAt(form->SpeedButton1, 0);
  MarkAt(form->SpeedButton2, 1000);
  dialog_answer = dir + "/Edited_Temp.mpg";
  form->SpeedButton3Click();
  EXPECT_EQ(hooks->messages.size(), 1u);
  EXPECT_FALSE(std::filesystem::exists(dialog_answer));
  ASSERT_TRUE(std::filesystem::exists(input));
  EXPECT_EQ(input_md5, md5_file(input));
}

TEST_F(EditingRoad, CutWithoutACompletedRange) {
  // Cut is disabled until a range is complete (also after a cut, and with an IN pending);
  // asked all the same, it says why and does nothing: no save dialog, no temporary file, no
  // "Done", the pending IN kept.
  const std::string input = CopyOf("ps_closed.mpg", "clip.mpg");
  OpenForEditing(input);
  form->SpeedButton4->Click();
  ASSERT_TRUE(Form11->FReady);
  EXPECT_FALSE(form->SpeedButton3->Enabled());
  MarkAt(form->SpeedButton1, 1000);
  ExpectButtons({true, false, true, true, true, false, false}, "with an IN pending");
  dialog_answer = dir + "/Edited_clip.mpg";
  form->SpeedButton3->Click();  // disabled: no click
  EXPECT_TRUE(hooks->messages.empty());
  form->SpeedButton3Click();
  ASSERT_EQ(hooks->messages.size(), 1u);
  EXPECT_EQ(hooks->messages[0].text, "No range is marked: mark an IN and an OUT point first.");
  EXPECT_EQ(hooks->messages[0].caption, "Warning");
  EXPECT_EQ(save_dialogs, 0);
  EXPECT_FALSE(std::filesystem::exists(dialog_answer));
  EXPECT_FALSE(std::filesystem::exists(dir + "/Temp.mpg"));
  EXPECT_NE(form->Caption(), "Done");
  EXPECT_EQ(Ranges[0].InFrame, 24);
  ExpectButtons({true, false, true, true, true, false, false}, "after the refused cut");
}

TEST_F(EditingRoad, CutProgressMovesTheGauge) {
  form->ProgressBar1->SetVisible(true);
  EXPECT_EQ(form->CutProgressCallback("x", 99), 0);
  EXPECT_EQ(form->ProgressBar1->Progress(), 99);
  EXPECT_TRUE(form->ProgressBar1->Visible());
  EXPECT_EQ(form->CutProgressCallback("x", 100), 0);
  EXPECT_FALSE(form->ProgressBar1->Visible());
}

}  // namespace

namespace {

// Edit on a stream whose time codes do not serve (an open first GOP): the frame index is
// built by one pass, with the progress display, and may be cancelled.
TEST_F(EditingRoad, IndexBuildingDisplayWhileEditOpensTheFile) {
  const std::string input = CopyOf("video_open_first.m2v", "clip.m2v");
  OpenForEditing(input);
  int pumps_while_building = 0;
  bool display_right = true;
  hooks->on_pump = [&] {
    if (!form->Label1->Visible()) return;
    ++pumps_while_building;
    display_right = display_right && form->ProgressBar1->Visible() && form->SpeedButton10->Visible() &&
                    !form->SpeedButton5->Visible() && !form->SpeedButton1->Visible() &&
                    !form->SpeedButton2->Visible() && !form->SpeedButton3->Visible();
  };
  form->SpeedButton4->Click();
  hooks->on_pump = nullptr;
  EXPECT_GT(pumps_while_building, 0);
  EXPECT_TRUE(display_right);
  ASSERT_TRUE(Form11->FReady);
  EXPECT_TRUE(std::filesystem::exists(dir + "/clip.gop"));
  EXPECT_FALSE(form->Label1->Visible());
  EXPECT_FALSE(form->ProgressBar1->Visible());
  EXPECT_FALSE(form->SpeedButton10->Visible());
  EXPECT_TRUE(form->SpeedButton5->Visible());
  ExpectButtons({true, true, true, false, true, false, false}, "after Edit with an index pass");
  EXPECT_TRUE(hooks->messages.empty());
}

TEST_F(EditingRoad, CancelWhileTheIndexIsBuilt) {
  const std::string input = CopyOf("video_open_first.m2v", "clip.m2v");
  OpenForEditing(input);
  int clicks = 0;
  hooks->on_pump = [&] {
    if (form->Label1->Visible() && form->SpeedButton10->Visible()) {
      ++clicks;
      form->SpeedButton10->Click();
    }
  };
  form->SpeedButton4->Click();
  hooks->on_pump = nullptr;
  EXPECT_EQ(clicks, 1);
  EXPECT_EQ(Form11->FVideo, nullptr);
  EXPECT_EQ(CancelFlag, 0);
  // The user's cancel is told apart from a file that cannot be opened.
  ASSERT_EQ(hooks->messages.size(), 1u);
  EXPECT_EQ(hooks->messages[0].text, "GOP list creation cancelled.");
  EXPECT_EQ(hooks->messages[0].caption, "Warning");
  EXPECT_FALSE(form->Label1->Visible());
  EXPECT_FALSE(form->ProgressBar1->Visible());
  EXPECT_FALSE(form->SpeedButton10->Visible());
  EXPECT_TRUE(form->SpeedButton5->Visible());
  ExpectButtons({false, true, false, false, false, false, true}, "after a cancelled index pass");
  // Edit again builds the index to its end.
  hooks->messages.clear();
  form->SpeedButton4->Click();
  EXPECT_TRUE(Form11->FReady);
  EXPECT_TRUE(hooks->messages.empty());
}

}  // namespace

namespace {

// A range of open GOPs: the temporary file begins with leading B pictures, so its time codes
// do not serve and the second pass indexes it by one pass into "Temp.gop", which the end
// steps delete with "Temp.mpg".
TEST_F(EditingRoad, SecondPassIndexFileIsDeleted) {
  const std::string input = CopyOf("ps_open.mpg", "clip.mpg");
  const std::string input_md5 = md5_file(input);
  OpenForEditing(input);
  form->SpeedButton4->Click();
  ASSERT_TRUE(Form11->FReady);
  MarkAt(form->SpeedButton1, 1000);
  MarkAt(form->SpeedButton2, 2500);
  ASSERT_EQ(RangeCount, 1);
  const std::string output = dir + "/Edited_clip.mpg";
  dialog_answer = output;
  bool index_seen = false;
  hooks->on_pump = [&] {
    if (std::filesystem::exists(dir + "/Temp.gop")) index_seen = true;
  };
  form->SpeedButton3->Click();
  hooks->on_pump = nullptr;
  EXPECT_TRUE(index_seen);
  EXPECT_TRUE(hooks->messages.empty());
  ExpectEndSteps(dir + "/", input);
  ASSERT_TRUE(std::filesystem::exists(output));
  std::string errors;
  EXPECT_EQ(run("ffmpeg -nostdin -v error -i " + sh_quote(output) + " -map 0:v:0 -f null - 2>&1", &errors), 0);
  EXPECT_GT(FrameMd5s(output).size(), 20u);
  EXPECT_EQ(input_md5, md5_file(input));
}

}  // namespace

namespace {

// Transport streams are played but not cut: Edit refuses them at once (whatever their name),
// instead of letting IN and OUT be marked for a cut that must fail.
TEST_F(EditingRoad, TransportStreamIsRefusedAtEdit) {
  for (const char* name : {"broadcast.mpg", "broadcast.ts"}) {
    SCOPED_TRACE(name);
    hooks->messages.clear();
    const std::string input = CopyOf("ts_188.ts", name);
    OpenForEditing(input);
    form->SpeedButton4->Click();
    EXPECT_EQ(Form11->FVideo, nullptr);
    EXPECT_FALSE(Form11->FReady);
    EXPECT_EQ(CancelFlag, 0);
    ASSERT_EQ(hooks->messages.size(), 1u);
    EXPECT_EQ(hooks->messages[0].text, "MPEG2 Program Stream format is supported only.");
    EXPECT_EQ(hooks->messages[0].caption, "Warning");
    ExpectButtons({false, true, false, false, false, false, true}, "after Edit on a transport stream");
  }
  // A program stream opens as before.
  hooks->messages.clear();
  OpenForEditing(CopyOf("ps_closed.mpg", "clip.mpg"));
  form->SpeedButton4->Click();
  EXPECT_TRUE(Form11->FReady);
  EXPECT_TRUE(hooks->messages.empty());
}

}  // namespace

namespace {

// The buttons that start a long operation or change what it works on.
std::vector<TSpeedButton*> StartButtons(TForm1& f) {
  return {f.SpeedButton9, f.SpeedButton4, f.SpeedButton1, f.SpeedButton2, f.SpeedButton3};
}

// While a pass runs, the user presses everything that would start another operation: nothing
// happens (no second save dialog, no nested cut, no other file), the window does not close,
// and the buttons come back in their own state afterwards.
TEST_F(EditingRoad, NothingStartsWhileACutRuns) {
  const std::string input = CopyOf("ps_closed.mpg", "clip.mpg");
  const std::string other = CopyOf("ps_open.mpg", "other.mpg");
  OpenForEditing(input);
  form->SpeedButton4->Click();
  ASSERT_TRUE(Form11->FReady);
  MarkAt(form->SpeedButton1, 0);
  MarkAt(form->SpeedButton2, 2000);
  ASSERT_EQ(RangeCount, 1);
  const std::string output = dir + "/Edited_clip.mpg";
  dialog_answer = output;
  int tries = 0;
  bool all_blocked = true, close_refused = true;
  std::vector<std::string> captions;
  hooks->on_pump = [&] {
    if (!form->Busy()) return;
    ++tries;
    if (captions.empty() || captions.back() != form->Caption()) captions.push_back(form->Caption());
    for (TSpeedButton* b : StartButtons(*form)) {
      all_blocked = all_blocked && b->Blocked() && !b->isEnabled();
      b->Click();
    }
    // The handlers themselves, as a key or a stray event would reach them.
    form->SpeedButton9Click();
    form->SpeedButton4Click();
    form->SpeedButton1Click();
    form->SpeedButton2Click();
    form->SpeedButton3Click();
    form->FileReceiver1OpenFile(form->FileReceiver1, other);
    close_refused = close_refused && !form->close();
  };
  form->SpeedButton3->Click();
  hooks->on_pump = nullptr;
  EXPECT_GT(tries, 0);
  EXPECT_TRUE(all_blocked);
  EXPECT_TRUE(close_refused);
  EXPECT_EQ(save_dialogs, 1);  // the cut's own, and no Load dialog
  EXPECT_TRUE(shown.empty() || std::all_of(shown.begin(), shown.end(), [&](TForm* f) { return f == Form11; }));
  EXPECT_NE(std::find(captions.begin(), captions.end(), "Pass 2 of 2    Wait please..."), captions.end());
  EXPECT_EQ(form->FFileName, input);
  EXPECT_TRUE(hooks->messages.empty());
  ASSERT_TRUE(std::filesystem::exists(output));
  EXPECT_GT(FrameMd5s(output).size(), 20u);
  ExpectEndSteps(dir + "/", input);
  EXPECT_FALSE(form->Busy());
  for (TSpeedButton* b : StartButtons(*form)) EXPECT_FALSE(b->Blocked());
  ExpectButtons({true, true, true, false, true, false, false}, "after the cut");
  EXPECT_TRUE(form->SpeedButton1->isEnabled());
  EXPECT_TRUE(form->SpeedButton9->isEnabled());
}

TEST_F(EditingRoad, NothingStartsWhileTheIndexIsBuilt) {
  const std::string input = CopyOf("video_open_first.m2v", "clip.m2v");
  const std::string other = CopyOf("ps_closed.mpg", "other.mpg");
  OpenForEditing(input);
  int tries = 0;
  bool load_blocked = true;
  hooks->on_pump = [&] {
    if (!form->Label1->Visible()) return;
    ++tries;
    load_blocked = load_blocked && form->SpeedButton9->Blocked() && !form->SpeedButton9->isEnabled();
    form->SpeedButton9->Click();
    form->SpeedButton9Click();
    form->SpeedButton4Click();
    form->FileReceiver1OpenFile(form->FileReceiver1, other);
  };
  form->SpeedButton4->Click();
  hooks->on_pump = nullptr;
  EXPECT_GT(tries, 0);
  EXPECT_TRUE(load_blocked);
  EXPECT_EQ(save_dialogs, 0);
  EXPECT_EQ(form->FFileName, input);
  ASSERT_TRUE(Form11->FReady);
  EXPECT_STREQ(Form11->FVideo->video->reader.path, input.c_str());
  EXPECT_TRUE(hooks->messages.empty());
  EXPECT_FALSE(form->SpeedButton9->Blocked());
  EXPECT_TRUE(form->SpeedButton9->isEnabled());
}

// Opening another file clears what was marked on the one before, a pending IN too: OUT on
// the new file never completes a range with the old file's IN.
TEST_F(EditingRoad, LoadingAFileClearsAPendingIn) {
  const std::string first = CopyOf("ps_closed.mpg", "first.mpg");
  const std::string second = CopyOf("ps_dvd.vob", "second.vob");
  struct Case {
    const char* what;
    int complete;  // ranges completed before the pending IN
  } cases[] = {{"an IN alone", 0}, {"a range and an IN", 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    OpenForEditing(first);
    form->SpeedButton4->Click();
    ASSERT_TRUE(Form11->FReady);
    for (int i = 0; i < c.complete; ++i) {
      MarkAt(form->SpeedButton1, 0);
      MarkAt(form->SpeedButton2, 1000);
    }
    MarkAt(form->SpeedButton1, 2000);
    ASSERT_EQ(RangeCount, c.complete);
    ASSERT_EQ(Ranges[c.complete].InFrame, 48);
    // A file dropped on the window opens as Load opens one.
    form->FileReceiver1OpenFile(form->FileReceiver1, second);
    EXPECT_EQ(form->FFileName, second);
    ExpectRangesCleared();
    ExpectButtons({false, true, false, false, false, false, true}, "after the open");
    // Edit on the new file: OUT waits for an IN of its own.
    form->SpeedButton4->Click();
    ASSERT_TRUE(Form11->FReady);
    form->FPositionMs = 1000;
    form->SpeedButton2->Click();
    EXPECT_EQ(RangeCount, 0);
    EXPECT_EQ(Ranges[0].OutFrame, 0);
    form->DisconnectVideo();
    form->Timer1->SetEnabled(false);
  }
}

}  // namespace

namespace {

// What stands in a folder, by name: the md5 of each regular file, "dir" for a folder.
std::map<std::string, std::string> FolderState(const std::string& folder) {
  std::map<std::string, std::string> state;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(folder, ec)) {
    const std::string name = e.path().filename().string();
    state[name] = e.is_regular_file() ? md5_file(e.path().string()) : "dir";
  }
  return state;
}

// A cut that cannot be done, case by case: the one message and its text, the caption never
// "Done", the ranges kept, nothing left behind in the folder and the folder not stored for the
// next cut; and a cut beside temporary files of another's, which it leaves as they were.
struct CutCase {
  const char* what;
  const char* fixture;
  // Makes the output folder's state; returns the output the user chooses.
  std::function<std::string(const std::string& dir)> prepare;
  // When the user presses Stop: during "Pass 1", or while "Pass 2" indexes the temporary file.
  const char* stop_in;
  rlim_t size_limit;  // 0: none
  const char* message_part;  // in the one message; null: the cut succeeds without a message
  bool needs_non_root = false;
};

TEST_F(EditingRoad, CutsThatFailOrStopSayWhyAndKeepTheRanges) {
  const bool root = geteuid() == 0;
  const CutCase cases[] = {
      {"an output folder that is missing", "ps_dvd.vob",
       [](const std::string& d) { return d + "/misspelt/Edited_holiday.vob"; }, nullptr, 0,
       "could not be created: No such file or directory"},
      {"an output folder that is read-only", "ps_dvd.vob",
       [](const std::string& d) {
         std::filesystem::create_directory(d + "/ro");
         std::filesystem::permissions(d + "/ro", std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
         return d + "/ro/Edited_holiday.vob";
       },
       nullptr, 0, "could not be created: Permission denied", true},
      {"an output folder that is a file", "ps_dvd.vob",
       [](const std::string& d) {
         write_file(d + "/notes", {1, 2});
         return d + "/notes/Edited_holiday.vob";
       },
       nullptr, 0, "could not be created: Not a directory"},
      {"Stop during the first pass", "ps_dvd.vob", [](const std::string& d) { return d + "/Edited_holiday.vob"; },
       "Pass 1", 0, "The cut was cancelled: nothing was saved."},
      {"Stop while the second pass indexes the temporary file", "ps_open.mpg",
       [](const std::string& d) { return d + "/Edited_holiday.vob"; }, "Pass 2", 0, "GOP list creation cancelled."},
      {"a full disk in the first pass", "ps_dvd.vob", [](const std::string& d) { return d + "/Edited_holiday.vob"; },
       nullptr, 8192, "failed: File too large"},
      {"Temp.mpg and Temp.gop of another program stand in the folder", "ps_dvd.vob",
       [](const std::string& d) {
         write_file(d + "/Temp.mpg", {1, 1, 1});
         write_file(d + "/Temp.gop", {2, 2, 2});
         return d + "/Edited_holiday.vob";
       },
       nullptr, 0, nullptr},
  };
  for (const CutCase& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.needs_non_root && root) {
      // Permissions do not bind root: the folder that is a file carries a creation failure.
      std::printf("[ row skipped ] %s: running as root, permissions are not checked\n", c.what);
      continue;
    }
    const std::string folder = testing_support::temp_dir();
    const std::string input = folder + "/holiday.vob";
    std::filesystem::copy_file(fixture(c.fixture), input);
    OpenForEditing(input);
    form->SpeedButton4->Click();
    ASSERT_TRUE(Form11->FReady);
    MarkAt(form->SpeedButton1, 1000);
    MarkAt(form->SpeedButton2, 2500);
    ASSERT_EQ(RangeCount, 1);
    const TimeRange marked = Ranges[0];
    const std::string output = c.prepare(folder);
    const std::string output_folder = output.substr(0, output.rfind('/') + 1);
    const auto before = FolderState(folder);
    const std::string settings_before = SettingsText();
    hooks->messages.clear();
    dialog_answer = output;
    int clicks = 0;
    if (c.stop_in) {
      const std::string pass = c.stop_in;
      hooks->on_pump = [&, pass] {
        const bool in_pass = form->Caption().rfind(pass, 0) == 0 && form->SpeedButton10->Visible();
        const bool ready = pass == "Pass 1" ? std::filesystem::exists(folder + "/Temp.mpg") : form->Label1->Visible();
        if (in_pass && ready && clicks == 0) {
          ++clicks;
          form->SpeedButton10->Click();
        }
      };
    }
    {
      std::unique_ptr<FileSizeLimit> limit(c.size_limit ? new FileSizeLimit(c.size_limit) : nullptr);
      form->SpeedButton3->Click();
    }
    hooks->on_pump = nullptr;
    const auto after = FolderState(folder);
    if (c.stop_in) {
      EXPECT_EQ(clicks, 1);
    }
    if (!c.message_part) {
      // Done, into the output, beside the other program's files, which are as they were.
      EXPECT_TRUE(hooks->messages.empty());
      EXPECT_EQ(form->Caption(), "Done");
      EXPECT_EQ(RangeCount, 0);
      ASSERT_TRUE(std::filesystem::exists(output));
      EXPECT_GT(FrameMd5s(output).size(), 20u);
      auto expected = before;
      expected.erase("Edited_holiday.vob");
      auto got = after;
      got.erase("Edited_holiday.vob");
      EXPECT_EQ(got, expected);
      continue;
    }
    ASSERT_EQ(hooks->messages.size(), 1u);
    EXPECT_NE(hooks->messages[0].text.find(c.message_part), std::string::npos) << hooks->messages[0].text;
    EXPECT_NE(form->Caption(), "Done");
    ASSERT_EQ(RangeCount, 1);
    EXPECT_EQ(std::memcmp(&Ranges[0], &marked, sizeof marked), 0);
    // Nothing left behind, the input unchanged, the folder not kept for the next cut.
    EXPECT_EQ(after, before);
    EXPECT_EQ(SettingsText(), settings_before);
    EXPECT_EQ(SettingsText().find("OutputPath=" + output_folder), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(output));
    EXPECT_EQ(CancelFlag, 0);
    EXPECT_FALSE(form->SpeedButton10->Visible());
    EXPECT_TRUE(form->SpeedButton5->Visible());
    std::memset(Ranges, 0, sizeof Ranges);
    RangeCount = 0;
  }
}

}  // namespace

#include "ui/Editing.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <unistd.h>

#include "cut/cutter_ops.h"
#include "cut/media_handle.h"
#include "cut/range_copier.h"
#include "input/file_source.h"
#include "platform/hooks.h"
#include "ui/Unit1.h"
#include "ui/Unit11.h"

namespace {

constexpr const char* kFormatWarning = "MPEG2 Program Stream format is supported only.";

// Copies a path into one of the shared 255-byte buffers; false (buffer untouched) when it does
// not fit with its terminating NUL.
bool CopyToPathBuffer(char* buffer, const std::string& path) {
  if (path.size() >= static_cast<size_t>(kPathBufferSize)) return false;
  std::memcpy(buffer, path.c_str(), path.size() + 1);
  return true;
}

void DeleteTempFile(const std::string& path) {
  unlink(path.c_str());
  ForceDeleteFile(path.c_str());
}

std::string LowerCase(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

bool FileExists(const std::string& path) {
  std::error_code ec;
  return std::filesystem::exists(path, ec);
}

bool IsRegularFile(const std::string& path) {
  std::error_code ec;
  return std::filesystem::is_regular_file(path, ec);
}

// The text of a failed second pass, from the status the cut left in the handle.
// What the user reads when the second pass failed: the cutter's own reason.
std::string CutFailureText(const MediaHandle* handle) {
  const CutStatus status = handle ? media_last_cut_status(handle) : kCutOutputNotCreated;
  if (status == kCutOk) return "The cut failed: the output file was not made.";
  return std::string("The cut failed: ") + cut_status_text(status) + ".";
}

}  // namespace

SplitTime SplitMilliseconds(uint32_t ms) {
  uint32_t s = ms / 1000u;
  uint32_t minutes = s / 60u;
  return {minutes / 60u, minutes % 60u, s % 60u, ms % 1000u};
}

int64_t FrameAtMilliseconds(uint32_t ms, double frames_per_second) {
  return static_cast<int64_t>(std::trunc(ms * frames_per_second * 0.001));
}

uint32_t MillisecondsOfFrame(int64_t frame, double frames_per_second) {
  double ms = std::trunc(static_cast<double>(frame) * 1000.0 / frames_per_second);
  if (!(ms >= 0)) return 0;
  if (ms > 4294967295.0) return UINT32_MAX;
  return static_cast<uint32_t>(ms);
}

bool SameFile(const std::string& a, const std::string& b) {
  std::error_code ec;
  if (!std::filesystem::exists(a, ec) || !std::filesystem::exists(b, ec)) return false;
  bool same = std::filesystem::equivalent(a, b, ec);
  return !ec && same;
}

std::string CutPathConflict(const std::string& input, const std::string& output,
                            const std::string& output_folder) {
  const std::string temp_mpg = output_folder + "Temp.mpg";
  const std::string temp_gop = output_folder + "Temp.gop";
  if (SameFile(output, input)) return "The output file must not be the input file.";
  if (SameFile(temp_mpg, input) || SameFile(temp_gop, input))
    return "The input file lies where the cut keeps its temporary files; choose another folder.";
  // The temporary file is read while the output is written, and both are deleted at the end.
  if (output == temp_mpg || output == temp_gop || SameFile(output, temp_mpg) || SameFile(output, temp_gop))
    return "The output file must not be one of the cut's temporary files.";
  return std::string();
}

void EditPlayingFile(TForm1& form) {
  if (!form.FTimelineReady) return;
  form.PausePlayback();
  form.SpeedButton1->SetVisible(true);
  form.SpeedButton2->SetVisible(true);
  form.SpeedButton3->SetVisible(true);
  form.SpeedButton4->SetVisible(false);
  if (!Form11) return;
  Form11->CloseVideo();
  Form11->OpenVideo(form.FFileName);
  if (Form11->FVideo) Form11->MeasureGopLength();
  form.StartPlayback();
}

namespace {

// Shows the dialog at the frame of the playing position to choose an IN or an OUT point; true
// when it ended with OK.
bool ChoosePoint(TForm1& form, IFramePoint kind) {
  form.PausePlayback();
  PumpMessages();
  Form11->BitBtn10->setEnabled(false);
  Form11->TrackBar1->SetRange(0, 600);
  Form11->TrackBar1->SetPosition(300);
  int64_t frame = FrameAtMilliseconds(form.FPositionMs, FramesPerSecond);
  Form11->FCurrentFrame = frame;
  Form11->FTrackBase = frame;
  Form11->FPointKind = kind;
  Form11->FAtEnd = false;
  bool ok = Form11->ShowModal() == mrOk;
  // The end of the file as OUT is the time of the frame count: the range reaches the end.
  if (ok) form.FPositionMs = MillisecondsOfFrame(Form11->PointTimeFrame(), FramesPerSecond);
  return ok;
}

}  // namespace

void MarkInPoint(TForm1& form) {
  form.SetCaption(kProductName);
  if (!Form11) return;
  // Ranges holds 100 ranges; once they are all complete no further range is started.
  if (RangeCount >= kMaxRanges) {
    ShowMessageBox("No more ranges can be marked.", "Warning", kMessageInformation);
    return;
  }
  if (ChoosePoint(form, IFramePoint::kIn)) {
    TimeRange& range = Ranges[RangeCount];
    SplitTime t = SplitMilliseconds(form.FPositionMs);
    range.InHours = t.hours;
    range.InMinutes = t.minutes;
    range.InSeconds = t.seconds;
    range.InMilliseconds = t.milliseconds;
    range.InFrame = Form11->FSelectedFrame;
    form.SpeedButton2->SetEnabled(true);
    form.SpeedButton3->SetEnabled(false);
    form.SpeedButton1->SetEnabled(false);
  }
  form.StartPlayback();
  PumpMessages();
}

void MarkOutPoint(TForm1& form) {
  if (!Form11 || RangeCount >= kMaxRanges) return;
  if (ChoosePoint(form, IFramePoint::kOut)) {
    TimeRange& range = Ranges[RangeCount];
    SplitTime t = SplitMilliseconds(form.FPositionMs);
    range.OutHours = t.hours;
    range.OutMinutes = t.minutes;
    range.OutSeconds = t.seconds;
    range.OutMilliseconds = t.milliseconds;
    range.OutFrame = Form11->FSelectedFrame;
    form.SpeedButton3->SetEnabled(true);
    form.SpeedButton2->SetEnabled(false);
    form.SpeedButton1->SetEnabled(true);
    form.DrawRanges();
    ++RangeCount;
  }
  form.StartPlayback();
  PumpMessages();
}

void CutMarkedRanges(TForm1& form) {
  // 1. Program streams only.
  std::string ext = LowerCase(ExtractFileExt(form.FFileName));
  if (ext != ".vob" && ext != ".mpg") {
    ShowMessageBox(kFormatWarning, "Warning", kMessageInformation);
    return;
  }
  if (!Form11) return;
  // 2. The player stops.
  form.SpeedButton6Click();
  PumpMessages();
  // 3. The output file.
  form.SaveDialog1->DefaultExt = "MPG";
  form.SaveDialog1->InitialDir = OutputPath;
  form.SaveDialog1->FileName = "Edited_" + ExtractFileName(form.FFileName);
  if (!form.SaveDialog1->Execute(&form)) return;
  PumpMessages();
  const std::string output = form.SaveDialog1->FileName;
  const std::string folder = ExtractFilePath(output);
  const std::string temp = folder + "Temp.mpg";
  // The input is never overwritten or deleted, and every path fits its shared buffer.
  std::string conflict = CutPathConflict(form.FFileName, output, folder);
  if (conflict.empty() && (temp.size() >= static_cast<size_t>(kPathBufferSize) ||
                           output.size() >= static_cast<size_t>(kPathBufferSize)))
    conflict = "The path of the output file is too long.";
  if (!conflict.empty()) {
    ShowMessageBox(conflict.c_str(), "Warning", kMessageInformation);
    return;
  }
  // 4.
  OutputPath = folder;
  SaveSettings();
  CopyToPathBuffer(TempFilePath, temp);
  // 5.
  ShowPassCaption(1);
  form.SpeedButton10->SetVisible(true);
  form.SpeedButton5->SetVisible(false);
  PumpMessages();
  // 6. First pass.
  int32_t copied = copy_ranges_to_temp();
  if (copied == 0) ShowMessageBox(kFormatWarning, "Warning", kMessageInformation);
  // 7. Second pass.
  std::string failure;
  if (copied != 0 && FileExists(temp)) {
    ShowPassCaption(2);
    PumpMessages();
    Form11->CloseVideo();
    PumpMessages();
    Form11->OpenVideo(temp);
    PumpMessages();
    if (Form11->FVideo) {
      CopyToPathBuffer(OutputFilePath, output);
      form.ProgressBar1->SetVisible(true);
      const int32_t cut = Form11->CutToFile(OutputFilePath);
      // A cut that failed, or that answered success without making the file, is no cut.
      if (cut != 0 || !IsRegularFile(output)) failure = CutFailureText(Form11->FVideo);
      Form11->CloseVideo();
    }
  }
  // 8. End. A failed cut leaves no output, keeps the ranges for another try and says why.
  if (!failure.empty()) {
    form.ProgressBar1->SetVisible(false);
    DeleteTempFile(output);
    form.SetCaption(kProductName);
    ShowMessageBox(failure.c_str(), "Error", kMessageError);
  } else {
    ShowPassCaption(3);
    if (range_copy_left_out_tracks()) {
      const std::string left_out =
          "The cut left out the streams whose frames could not be read: " + range_copy_left_out_text() + ".";
      ShowMessageBox(left_out.c_str(), "Warning", kMessageInformation);
    }
  }
  PumpMessages();
  DeleteTempFile(temp);
  DeleteTempFile(folder + "Temp.gop");
  form.SpeedButton10->SetVisible(false);
  form.SpeedButton5->SetVisible(true);
  Form11->CloseVideo();
  Form11->OpenVideo(form.FFileName);
  if (failure.empty()) {
    form.ClearRanges(false);
  } else {
    form.StartPlayback();
  }
  prepare_range_copy();
}

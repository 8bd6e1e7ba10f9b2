#include "ui/Editing.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <sys/stat.h>
#include <unistd.h>

#include "cut/cutter_ops.h"
#include "cut/media_handle.h"
#include "cut/range_copier.h"
#include "decode/index_file.h"
#include "input/file_source.h"
#include "platform/hooks.h"
#include "ui/Unit1.h"
#include "ui/Unit11.h"

namespace {

constexpr const char* kFormatWarning = "MPEG2 Program Stream format is supported only.";

// Copies a path into one of the shared path buffers; false (buffer untouched) when it does
// not fit with its terminating NUL.
bool CopyToPathBuffer(char* buffer, const std::string& path) {
  if (path.size() >= static_cast<size_t>(kPathBufferSize)) return false;
  std::memcpy(buffer, path.c_str(), path.size() + 1);
  return true;
}

constexpr const char* kCutCancelledText = "The cut was cancelled: nothing was saved.";

// Whether nothing stands at a path (no file, no link, not even a dangling one). A path that
// cannot be looked at counts as free: creating the file there then fails with the reason.
bool NameIsFree(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) != 0;
}

// The names of a cut's temporary files in the output folder: "Temp.mpg" and its index
// "Temp.gop" when both are free, else the first free pair "Temp_1.mpg"/"Temp_1.gop", ... . A
// file that stands there already is never used, and neither is the output's own name. Empty
// names when no pair is free.
struct TempNames {
  std::string mpg, gop;
};
constexpr int kMaxTempNameTries = 1000;

TempNames FreeTempNames(const std::string& folder, const std::string& output) {
  for (int k = 0; k < kMaxTempNameTries; ++k) {
    const std::string stem = folder + (k == 0 ? std::string("Temp") : "Temp_" + std::to_string(k));
    TempNames names{stem + ".mpg", stem + ".gop"};
    if (names.mpg != output && names.gop != output && NameIsFree(names.mpg) && NameIsFree(names.gop))
      return names;
  }
  return TempNames{};
}

// The input's own index file: the name under which the next open of the input keeps it.
std::string IndexFileOf(const std::string& input) {
  std::string name(input.size() + 5, '\0');
  if (gop_index_file_name(input.c_str(), name.data(), static_cast<int32_t>(name.size())) != 1) return {};
  name.resize(std::strlen(name.c_str()));
  return name;
}

std::string LowerCase(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

bool IsRegularFile(const std::string& path) {
  std::error_code ec;
  return std::filesystem::is_regular_file(path, ec);
}

// What the user reads when the second pass failed: the cutter's own reason, with the system's
// where there is one.
std::string CutFailureText(const MediaHandle* handle) {
  const CutStatus status = handle ? media_last_cut_status(handle) : kCutOutputNotCreated;
  if (status == kCutOk) return "The cut failed: the output file was not made.";
  return std::string("The cut failed: ") + media_last_cut_text(handle) + ".";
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
  // The next open of the input would take that file for its index and replace it.
  const std::string index = IndexFileOf(input);
  if (!index.empty() && (output == index || SameFile(output, index)))
    return "The output file must not be the input file's index file.";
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
  // The input is never overwritten or deleted, and every path fits its shared buffer.
  std::string conflict = CutPathConflict(form.FFileName, output, folder);
  const TempNames temp = FreeTempNames(folder, output);
  if (conflict.empty() && temp.mpg.empty())
    conflict = "The folder " + folder + " has no free name for the cut's temporary files.";
  if (conflict.empty() && (temp.mpg.size() >= static_cast<size_t>(kPathBufferSize) ||
                           output.size() >= static_cast<size_t>(kPathBufferSize)))
    conflict = "The path of the output file is too long: " + std::string(std::strerror(ENAMETOOLONG)) + ".";
  if (!conflict.empty()) {
    ShowMessageBox(conflict.c_str(), "Warning", kMessageInformation);
    return;
  }
  // 4. The folder is kept for the next cut once a cut into it has succeeded.
  CopyToPathBuffer(TempFilePath, temp.mpg);
  // 5.
  ShowPassCaption(1);
  form.SpeedButton10->SetVisible(true);
  form.SpeedButton5->SetVisible(false);
  PumpMessages();
  // 6. First pass. Every way it can end but a complete copy ends the cut with one message.
  const int32_t copied = copy_ranges_to_temp();
  const RangeCopyOutcome first_pass = range_copy_outcome();
  std::string failure;
  const char* failure_caption = "Error";
  bool failed = false;
  if (copied == 0) {
    failure = kFormatWarning;
    failure_caption = "Warning";
  } else if (first_pass.status == kRangeCopyCancelled) {
    failure = kCutCancelledText;
    failure_caption = "Warning";
  } else if (first_pass.status != kRangeCopyDone) {
    failure = range_copy_failure_text();
  } else if (!IsRegularFile(temp.mpg)) {
    failure = "The first pass made no temporary file.";
  } else {
    // 7. Second pass.
    ShowPassCaption(2);
    PumpMessages();
    Form11->CloseVideo();
    PumpMessages();
    Form11->OpenVideo(temp.mpg);
    PumpMessages();
    if (!Form11->FVideo) {
      // The dialog has said why (a cancelled index pass, or a file it cannot open).
      failed = true;
    } else {
      CopyToPathBuffer(OutputFilePath, output);
      form.ProgressBar1->SetVisible(true);
      const int32_t cut = Form11->CutToFile(OutputFilePath);
      // A cut that failed, or that answered success without making the file, is no cut.
      if (cut != 0 || !IsRegularFile(output)) failure = CutFailureText(Form11->FVideo);
      Form11->CloseVideo();
    }
  }
  failed = failed || !failure.empty();
  // 8. End. A failed or cancelled cut keeps the ranges for another try and says what happened;
  // the cut itself leaves no output behind and keeps an output that stood there before.
  if (failed) {
    form.ProgressBar1->SetVisible(false);
    form.SetCaption(kProductName);
    if (!failure.empty())
      ShowMessageBox(failure.c_str(), failure_caption,
                     std::strcmp(failure_caption, "Error") == 0 ? kMessageError : kMessageInformation);
  } else {
    ShowPassCaption(3);
    OutputPath = folder;
    SaveSettings();
    if (range_copy_left_out_tracks()) {
      const std::string left_out =
          "The cut left out the streams whose frames could not be read: " + range_copy_left_out_text() + ".";
      ShowMessageBox(left_out.c_str(), "Warning", kMessageInformation);
    }
  }
  PumpMessages();
  // Only what this cut made goes: a first pass that did not end complete has removed its file
  // itself, and the index name was free when the cut began.
  if (first_pass.status == kRangeCopyDone) {
    unlink(temp.mpg.c_str());
    unlink(temp.gop.c_str());
  }
  form.SpeedButton10->SetVisible(false);
  form.SpeedButton5->SetVisible(true);
  Form11->CloseVideo();
  Form11->OpenVideo(form.FFileName);
  if (!failed) {
    form.ClearRanges(false);
  } else {
    form.StartPlayback();
  }
  prepare_range_copy();
}

// The main window's playback: opening a file, the two players (the view's playback graph and
// the fallback media player), the transport buttons, zoom, speed, seeking and the position.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "input/file_source.h"
#include "ui/Unit1.h"

namespace {

// Copies a path into one of the shared path buffers; false (buffer emptied) when it does
// not fit with its terminating NUL.
bool CopyPathBuffer(char* buffer, const std::string& path) {
  // The path needs size()+1 bytes with its NUL; for example, with a buffer of 8 bytes a
  // 7-character path fits and an 8-character one is refused.
  if (path.size() >= static_cast<size_t>(kPathBufferSize)) {
    buffer[0] = 0;
    return false;
  }
  std::memcpy(buffer, path.c_str(), path.size() + 1);
  return true;
}

}  // namespace

void TForm1::ConnectVideo() {
  TIEDirectShow* ds = DShow();
  // Only one graph is built: calls made while it exists, or before any file is named, do nothing,
  // so StartPlayback can call this on every start.
  if (ds->GetGraphCreated() || FFileName.empty()) return;
  // The input and the grabber and audio options must be set before Connect builds the graph.
  ds->SetFileInput(FFileName);
  ds->SetEnableSampleGrabber(true);
  ds->SetRenderAudio(true);
  ds->Connect();
  UpdatePosition();
}

void TForm1::DisconnectVideo() { DShow()->Disconnect(); }

// FUseMci chooses the player; afterwards Stop and Pause are enabled and Play is disabled, the
// reverse of PausePlayback's Pause.
void TForm1::StartPlayback() {
  if (FUseMci) {
    MediaPlayer1->Play();
  } else {
    ConnectVideo();
    DShow()->Run();
  }
  SpeedButton6->SetEnabled(true);
  SpeedButton7->SetEnabled(true);
  SpeedButton8->SetEnabled(false);
}

void TForm1::PausePlayback() {
  if (FUseMci)
    MediaPlayer1->Pause();
  else
    DShow()->Pause();
  SpeedButton6->SetEnabled(true);
  SpeedButton8->SetEnabled(true);
  SpeedButton7->SetEnabled(false);
}

void TForm1::SeekTo() {
  UpdateMarker();
  // The fallback player seeks and then resumes playing; the graph instead grabs the frame at the
  // new position.
  if (FUseMci) {
    MediaPlayer1->SetPosition(FPositionMs);
    MediaPlayer1->Play();
    UpdatePosition();
    return;
  }
  if (!DShow()->GetGraphCreated()) return;
  // Milliseconds become the graph's 100-nanosecond units, so 1500 ms becomes 15,000,000. The cast
  // to 64 bits comes before the multiply so that long positions do not overflow 32 bits.
  DShow()->SetPosition(int64_t(FPositionMs) * 10000);
  GrabFrame();
  UpdatePosition();
}

void TForm1::UpdatePosition() {
  if (FUseMci)
    FPositionMs = static_cast<uint32_t>(MediaPlayer1->Position());
  else
    FPositionMs = static_cast<uint32_t>(DShow()->GetPosition() / 10000);
  Label2->SetCaption(FormatTime(FPositionMs));
  UpdateMarker();
}

void TForm1::GrabFrame() {
  TIELayer* layer = ImageEnView1->GetLayer(0);
  // The current sample is copied into layer 0's bitmap only when that layer has one; the view is
  // repainted either way.
  if (layer && layer->Bitmap) DShow()->GetSample(layer->Bitmap);
  ImageEnView1->Update();
}

void TForm1::SetMciDisplay(int w, int h) {
  MciRect r;
  // The w×h picture is centred in the view and clamped at 0 when it is larger. For example, with a
  // 640×480 view and a 320×240 picture, Left is 160 and Top is 120. Right and Bottom take w and h
  // as given.
  r.Left = std::max(0, (ImageEnView1->width() - w) / 2);
  r.Top = std::max(0, (ImageEnView1->height() - h) / 2);
  r.Right = w;
  r.Bottom = h;
  MediaPlayer1->SetDisplayRect(r);
}

void TForm1::OpenInputFile(const std::string& path) {
  // 1. The file's name; one that does not fit the shared buffer is refused.
  if (path.size() >= static_cast<size_t>(kPathBufferSize)) {
    ShowMessageBox(("The path is too long to be opened (" + std::string(std::strerror(ENAMETOOLONG)) + "): " + path).c_str(),
                   "Error", kMessageError);
    return;
  }
  FFileName = path;
  CopyPathBuffer(InputFilePath, path);
  // 2. Blank the view.
  TIEBitmap* shown = ImageEnView1->GetIEBitmap();
  TCanvas* canvas = shown->GetCanvas();
  canvas->Brush.Color = ToQColor(clGray);
  canvas->Pen.Color = ToQColor(clGray);
  // A gray polygon covering 2000×1700 pixels blanks whatever the view held.
  canvas->Polygon({QPoint(0, 0), QPoint(2000, 0), QPoint(2000, 1700), QPoint(0, 1700)});
  ImageEnView1->Update();
  // 3-5.
  MediaPlayer1->Close();
  FUseMci = false;
  // The ranges and a pending IN (OUT enabled) belong to the file that was open.
  if (RangeCount != 0 || SpeedButton2->Enabled()) ClearRanges(true);
  // 6.
  GetInputFileSize();
  prepare_range_copy();
  // 7.
  ConnectVideo();
  // A graph that reports no duration sends the file to the fallback player.
  FDurationMs = static_cast<uint32_t>(DShow()->GetDuration() / 10000);
  // 8. The fallback player.
  if (FDurationMs == 0) {
    DisconnectVideo();
    MediaPlayer1->SetFileName(path);
    MediaPlayer1->SetDeviceType(dtAutoSelect);
    MediaPlayer1->SetDisplay(ImageEnView1);
    MediaPlayer1->SetShareable(true);
    MediaPlayer1->SetVisibleButtons(TButtonSet());
    try {
      MediaPlayer1->Open();
    } catch (const EMCIDeviceError&) {
      std::string text = "Error " + std::to_string(MediaPlayer1->Error()) + ": " + MediaPlayer1->ErrorMessage();
      ShowMessageBox(text.c_str(), "", kMessageInformation);
      // A failed open returns before the timeline is set up, and FUseMci stays false.
      return;
    }
    MediaPlayer1->SetTimeFormat(tfMilliseconds);
    FDurationMs = static_cast<uint32_t>(std::max<int64_t>(0, MediaPlayer1->TrackLength(1)));
    MciRect r = MediaPlayer1->DisplayRect();
    FVideoWidth = r.Right - r.Left;
    FVideoHeight = r.Bottom - r.Top;
    SetMciDisplay(FVideoWidth, FVideoHeight);
    FUseMci = true;
  }
  // 9-12.
  if (FDurationMs == 0) FDurationMs = 1;
  FPositionMs = 0;
  FDragging = false;
  FTimelineReady = true;
  DrawTimeline();
  SpeedButton1->SetEnabled(true);
  SpeedButton6->SetEnabled(true);
  SpeedButton7->SetEnabled(true);
  SpeedButton8->SetEnabled(false);
  Edit1->SetFocus();
  TrackBar2->SetPosition(100);
  ImageEnView1->SetZoom(100);
  StartPlayback();
  Timer1->SetEnabled(true);
}

void TForm1::OpenedButtons() {
  // After a file is opened, only Edit is offered; IN, OUT and Cut stay hidden until editing
  // starts.
  SpeedButton1->SetVisible(false);
  SpeedButton2->SetVisible(false);
  SpeedButton3->SetVisible(false);
  SpeedButton4->SetVisible(true);
}

void TForm1::SpeedButton9Click() {
  if (Busy()) return;
  DisconnectVideo();
  OpenDialog1->DefaultExt = "MPG";
  OpenDialog1->InitialDir = InputPath;
  if (!OpenDialog1->Execute(this)) return;
  PumpMessages();
  // The chosen file's folder is saved as the start folder for the next dialog.
  InputPath = ExtractFilePath(OpenDialog1->FileName);
  SaveSettings();
  OpenInputFile(OpenDialog1->FileName);
  OpenedButtons();
}

void TForm1::FormShow() {
  std::vector<std::string> params = Application::Params();
  if (params.empty()) return;
  PumpMessages();
  DisconnectVideo();
  // Only the first command-line parameter is opened.
  OpenInputFile(params[0]);
  OpenedButtons();
}

void TForm1::FileReceiver1OpenFile(TFileReceiver*, const std::string& file_name) {
  // A file dropped while a pass or an index build runs would pull the file from under it.
  if (Busy()) return;
  DisconnectVideo();
  OpenInputFile(file_name);
  OpenedButtons();
}

void TForm1::FormClose() {
  if (DShow()->GetGraphCreated()) DisconnectVideo();
}

void TForm1::SpeedButton8Click() { StartPlayback(); }

void TForm1::SpeedButton7Click() { PausePlayback(); }

void TForm1::SpeedButton6Click() {
  if (FUseMci)
    MediaPlayer1->Stop();
  else
    DShow()->Stop();
  // Stop rewinds the position to 0 and leaves only Play enabled.
  FPositionMs = 0;
  SpeedButton6->SetEnabled(false);
  SpeedButton7->SetEnabled(false);
  SpeedButton8->SetEnabled(true);
}

void TForm1::SpeedButton5Click() {
  if (!FUseMci) {
    ImageEnView1->Fit();
    TrackBar2->SetPosition(static_cast<int>(ImageEnView1->Zoom()));
    return;
  }
  const int vw = ImageEnView1->width();
  const int vh = ImageEnView1->height();
  if (vw <= 0 || vh <= 0 || FVideoWidth <= 0 || FVideoHeight <= 0) return;
  float rw = static_cast<float>(FVideoWidth) / vw;
  float rh = static_cast<float>(FVideoHeight) / vh;
  int w, h;
  float r;
  // The side with the larger ratio fills the view. For example, a 720×576 video in a 640×480 view
  // gives rw 1.125 and rh 1.2, so the picture is 600×480 and the zoom bar shows 83.
  if (rw > rh) {
    w = vw;
    h = static_cast<int>(FVideoHeight / rw);
    r = rw;
  } else {
    w = static_cast<int>(FVideoWidth / rh);
    h = vh;
    r = rh;
  }
  TrackBar2->SetPosition(static_cast<int>(100 / r));
  SetMciDisplay(w, h);
}

void TForm1::TrackBar2Change() {
  const int p = TrackBar2->Position();
  if (!FUseMci) {
    ImageEnView1->SetZoom(p);
  } else {
    // The zoom bar is a percentage of the video's size: at 50 a 720×576 video is shown at 360×288.
    int w = static_cast<int>(p * FVideoWidth * 0.01);
    int h = static_cast<int>(p * FVideoHeight * 0.01);
    SetMciDisplay(w, h);
  }
  Edit1->SetFocus();
}

void TForm1::TrackBar3Change() {
  // The speed bar is a percentage of normal speed: 100 gives a rate of 1.0.
  DShow()->SetRate(TrackBar3->Position() * 0.01);
  Edit1->SetFocus();
}

void TForm1::Timer1Timer() {
  if (FDurationMs != 0) UpdatePosition();
}

void TForm1::ImageEnView1DShowNewFrame() {
  TIEDirectShow* ds = DShow();
  // Frames are handled only while the graph runs; the position is read only when the graph knows a
  // duration.
  if (!ds->GetGraphCreated() || ds->State() != kGraphStateRunning) return;
  if (ds->GetDuration() != 0) UpdatePosition();
  GrabFrame();
}

void TForm1::ImageEnView1DShowEvent() {
  TIEDirectShow* ds = DShow();
  if (!ds->GetGraphCreated()) return;
  int code = 0;
  // Every queued event is drained; a completed stream acts like pressing Stop.
  while (ds->GetEventCode(code))
    if (code == kGraphEventComplete) SpeedButton6Click();
}

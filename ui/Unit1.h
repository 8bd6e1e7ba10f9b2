// The main window: tool bar, timeline strip, video view, playback, settings, and the services
// the media code calls upward while it works (message pumping, progress, the timeline marker).
#pragma once

#include <cstdint>
#include <string>

#include "cut/range_copier.h"
#include "platform/gui/application.h"
#include "platform/gui/controls.h"
#include "platform/gui/image_view.h"
#include "platform/gui/media_player.h"
#include "platform/hooks.h"
#include "ui/FileRcvr.h"

class TForm1;

// The product name: the application's title and the main window's caption.
extern const char* const kProductName;
// Registry key and section of the settings.
extern const char* const kSettingsKey;
extern const char* const kSettingsSection;

// Settings, read once at start (LoadSettings) and written by SaveSettings.
extern bool ShowMessageSetting;
extern std::string InputPath;
extern std::string OutputPath;
// The rate at which the editor turns milliseconds into frame numbers and back.
extern double FramesPerSecond;

// The settings' default folder: the user's home folder, with its trailing '/'.
std::string DefaultFolder();
void LoadSettings();
void SaveSettings();
// Caption of the main window for the stages of a cut: 1 and 2 the passes, 3 "Done".
void ShowPassCaption(int32_t stage);
void UpdateFrameRate();
// The application's name, the product name. No display name is set: Qt would append it to
// every window's caption ("Done — ...").
void InitApplication();
// The time HH.MM.SS.mmm of a count of milliseconds (hours not wrapped).
std::string FormatTime(uint32_t ms);

// The main window's side of the media code's upcalls.
class EditorHooks : public QtUiHooks {
 public:
  explicit EditorHooks(TForm1* form) : FForm(form) {}
  void ShowIndexProgress() override;
  void HideIndexProgress() override;
  void SetIndexProgress(int32_t percent) override;
  void MoveTimelineMarker(uint32_t ms) override;
  int32_t CutProgressCallback(const char* output_path, int32_t percent) override;
  int64_t GopBytePosition(int64_t frame) override;
  int64_t GopFrameCount(int64_t frame) override;
  void ShowFitHideCancel() override;
  void MessageBox(const char* text, const char* caption, MessageBoxStyle style) override;

 private:
  TForm1* FForm;
};

class TForm1 : public TForm {
  Q_OBJECT
 public:
  explicit TForm1(QWidget* owner = nullptr);
  ~TForm1() override;

  // Controls, in the designer's order.
  TOpenDialog* OpenDialog1;
  TPanel* Panel1;
  TSpeedButton* SpeedButton1;  // IN
  TSpeedButton* SpeedButton2;  // OUT
  TSpeedButton* SpeedButton3;  // Cut
  TPaintBox* PaintBox1;        // timeline strip
  TTimer* Timer1;              // position refresh
  TGroupBox* GroupBox1;        // "Zoom"
  TTrackBar* TrackBar2;
  TLabel* Label2;              // position display
  TGroupBox* GroupBox2;        // "Speed"
  TTrackBar* TrackBar3;
  TSpeedButton* SpeedButton5;  // Fit
  TSpeedButton* SpeedButton6;  // Stop
  TSpeedButton* SpeedButton7;  // Pause
  TSpeedButton* SpeedButton8;  // Play
  TSpeedButton* SpeedButton9;  // Load
  TImageEnView* ImageEnView1;
  TEdit* Edit1;                // holds the keyboard focus
  TMediaPlayer* MediaPlayer1;  // fallback player, hidden
  TFileReceiver* FileReceiver1;
  TSaveDialog* SaveDialog1;
  TPopupMenu* PopupMenu1;
  TMenuItem* Help1;
  TMenuItem* About1;
  TLabel* Label1;              // "GOP list creation..."
  TCGauge* ProgressBar1;
  TSpeedButton* SpeedButton4;  // Edit
  TSpeedButton* SpeedButton10; // cancel of long operations
  TTimer* Timer2;              // one-shot start-up timer

  // Start-up and settings.
  void FormCreate();
  void Timer2Timer();

  // Timeline strip.
  void DrawTimeline();
  void UpdateMarker();
  void MoveTimelineMarker(uint32_t ms);
  int32_t TickInterval();
  void DrawRanges();
  void FormPaint();
  void FormResize();
  void PaintBox1MouseDown(TMouseButton button, TShiftState shift, int x, int y);
  void PaintBox1MouseMove(TShiftState shift, int x, int y);
  void PaintBox1MouseUp(TMouseButton button, TShiftState shift, int x, int y);
  void Edit1KeyDown(uint16_t& key, TShiftState shift);

  // Playback.
  void OpenInputFile(const std::string& path);
  void ConnectVideo();
  void DisconnectVideo();
  void StartPlayback();
  void PausePlayback();
  void SeekTo();
  void UpdatePosition();
  void GrabFrame();
  void SpeedButton8Click();
  void SpeedButton7Click();
  void SpeedButton6Click();
  void SpeedButton5Click();
  void TrackBar2Change();
  void TrackBar3Change();
  void Timer1Timer();
  void ImageEnView1DShowNewFrame();
  void ImageEnView1DShowEvent();
  void SpeedButton9Click();
  void FormShow();
  void FileReceiver1OpenFile(TFileReceiver* sender, const std::string& file_name);
  void FormClose();

  // Help, About and the pop-up menu.
  void Help1Click();
  void About1Click();
  void Panel1MouseDown(TMouseButton button, TShiftState shift, int x, int y);

  // Editing and the two-pass cut (Unit1_edit.cpp).
  void SpeedButton4Click();
  void SpeedButton1Click();
  void SpeedButton2Click();
  void SpeedButton3Click();
  void SpeedButton10Click();
  void ClearRanges(bool seek);
  void ShowIndexProgress();
  void HideIndexProgress();
  int32_t CutProgressCallback(const char* output_path, int32_t percent);

  TIEDirectShow* DShow() { return ImageEnView1->GetImageEnIO()->GetDShowParams(); }

  // Edit and Cut run long operations that pump messages (index building, the two passes).
  // While one runs the window is busy: the buttons that would start another (Load, Edit, IN,
  // OUT, Cut) are blocked, a dropped file is refused and the window does not close; the
  // cancel button stays. Scopes nest.
  bool Busy() const { return FBusyDepth > 0; }
  class BusyScope {
   public:
    explicit BusyScope(TForm1& form);
    ~BusyScope();
    BusyScope(const BusyScope&) = delete;
    BusyScope& operator=(const BusyScope&) = delete;

   private:
    TForm1& FForm;
  };

  // Own fields.
  float FLabelSlots = 0;
  int32_t FMarkerX = 0;
  uint32_t FPositionMs = 0;
  uint32_t FDurationMs = 1;
  int32_t FMargin = 0;
  int32_t FAxisY = 0;
  int32_t FMarkerSize = 0;
  bool FDragging = false;
  bool FTimelineReady = false;
  bool FUseMci = false;
  int32_t FVideoWidth = 0;
  int32_t FVideoHeight = 0;
  std::string FFileName;
  // Set by the cancel button; the Select I-Frame dialog reads it to tell a cancelled index
  // build from a file it cannot open.
  bool FCancelRequested = false;

 protected:
  void resizeEvent(QResizeEvent* e) override;
  void closeEvent(QCloseEvent* e) override;

 private:
  void AlignControls();
  void DrawTriangle(int x);
  void OpenedButtons();
  void SetMciDisplay(int w, int h);
  void BlockStartButtons(bool blocked);
  EditorHooks FHooks;
  int FBusyDepth = 0;
};

extern TForm1* Form1;

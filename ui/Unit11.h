// The Select I-Frame dialog: shows decoded frames around a position so that the user settles
// on an I-frame, and holds the program's one media handle, through which the main window opens,
// cuts and reopens files and the first pass of a cut walks its groups of pictures.
//
// This form is a frame for the editing work: its controls and fields stand, the media side
// (open, close, lookups, cut, paint, the I-frame searches) is still to be filled in.
#pragma once

#include <cstdint>
#include <string>

#include "platform/gui/controls.h"

struct MediaHandle;

class TForm11 : public TForm {
  Q_OBJECT
 public:
  explicit TForm11(QWidget* owner);
  ~TForm11() override;

  TBitBtn* BitBtn5;    // "Previous I-frame"
  TBitBtn* BitBtn3;    // "Next I-frame"
  TLabel* Label1;      // frame number
  TBitBtn* BitBtn10;   // OK
  TBitBtn* BitBtn11;   // Cancel
  TTrackBar* TrackBar1;
  TPaintBox* PaintBox1;
  TTimer* Timer1;

  // Called by the main window.
  void OpenVideo(const std::string& path);
  void CloseVideo();
  void MeasureGopLength();
  int32_t CutToFile(const char* output_path);
  int32_t FrameRateMilli() const { return 25000; }
  // Called by the first pass of a cut.
  int64_t GopBytePosition(int64_t frame);
  int64_t GopFrameCount(int64_t frame);

  // Handlers.
  void FormShow();
  void BitBtn5Click();
  void BitBtn3Click();
  void TrackBar1Change();
  void Timer1Timer();
  void PaintBox1Paint();

  MediaHandle* FVideo = nullptr;
  int64_t FCurrentFrame = 0;
  int64_t FSelectedFrame = 0;
  int64_t FCutStart = 0;
  int64_t FCutEnd = 0;
  int64_t FTrackBase = 0;
  bool FReady = false;
};

extern TForm11* Form11;

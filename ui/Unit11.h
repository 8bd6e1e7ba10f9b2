// The Select I-Frame dialog: shows the decoded frames around a position of the playing file and
// lets the user settle on an I-frame, which the main window stores as the IN or OUT point of a
// range. It also holds the program's one media handle: the main window opens, closes and
// reopens files through it and asks it to cut, and the first pass of a cut walks the groups of
// pictures of a range through its GOP lookups.
#pragma once

#include <QImage>
#include <QMargins>
#include <QPoint>
#include <QRect>
#include <QSize>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "cut/media_handle.h"
#include "platform/gui/controls.h"

// The header of the dialog's 24-bit bottom-up bitmap, as a device-independent bitmap has it.
struct BitmapInfoHeader {
  uint32_t biSize;
  int32_t biWidth;
  int32_t biHeight;  // positive: rows stored bottom-up
  uint16_t biPlanes;
  uint16_t biBitCount;
  uint32_t biCompression;  // 0: plain RGB
  uint32_t biSizeImage;
  int32_t biXPelsPerMeter;
  int32_t biYPelsPerMeter;
  uint32_t biClrUsed;
  uint32_t biClrImportant;
};

// Bytes per row of a 24-bit bitmap of the given width: whole 32-bit words.
constexpr int64_t BitmapStride(int64_t width) { return (width * 3 + 3) / 4 * 4; }

// The I-frame searches of the dialog over a frame-type test, so that they read the same
// whatever answers the test.
using IFrameTest = std::function<bool(int64_t frame)>;

// Where the dialog settles when it is shown at frame c: the nearest multiple of the GOP length
// n (a remainder of exactly half rounds up; at most the last frame) when that is an I-frame,
// else the nearer I-frame stepping both ways from c (a tie goes backward). found is false when
// no I-frame was found at all; frame is then c.
struct IFrameChoice {
  int64_t frame;
  bool found;
};
IFrameChoice SettleOnIFrame(int64_t c, int64_t n, int64_t count, const IFrameTest& is_iframe);
// The first I-frame after from (below count), or -1.
int64_t NextIFrameAfter(int64_t from, int64_t count, const IFrameTest& is_iframe);
// The last I-frame before from (not below 0), or -1.
int64_t PreviousIFrameBefore(int64_t from, int64_t count, const IFrameTest& is_iframe);
// The distance between the first two I-frames of count frames, or 0 when there are fewer.
int64_t FirstGopLength(int64_t count, const IFrameTest& is_iframe);

// The dialog's room around its picture: the picture is PictureMarginWidth narrower than the
// dialog and ControlsHeight lower (the buttons along the top and the track bar above it).
constexpr int kPictureMarginWidth = 4;
constexpr int kControlsHeight = 150;

// The size the dialog shows a picture of the given size at, with room for the dialog (its frame
// left out): the picture itself where it fits with the controls, else the largest size of the
// same proportions that does (the decoder delivers frames at their display aspect ratio, so the
// picture keeps it). Never empty.
QSize FitPictureToRoom(QSize picture, QSize room);
// Where a window whose frame is frame_size goes in the area: centred, its frame inside the area
// wherever it fits (its top-left corner first where it does not).
QPoint PlaceFrameInArea(QSize frame_size, const QRect& area);

// What the dialog chooses: an IN point, which is an I-frame, or an OUT point, which is an
// I-frame or the end of the file (the frame count: the range then keeps every frame to the end).
enum class IFramePoint { kIn, kOut };

// The paint box that shows the dialog's frame: its paint event runs OnPaint, then draws the
// bottom-up bitmap, 1:1 or scaled to the box's shown size.
class TFrameBox : public TPaintBox {
  Q_OBJECT
 public:
  explicit TFrameBox(QWidget* parent) : TPaintBox(parent) {}
  // The bitmap drawn by the paint event; null draws nothing.
  const uint8_t* Pixels = nullptr;
  int32_t PixelWidth = 0;
  int32_t PixelHeight = 0;
  int32_t Stride = 0;
  // The size the picture is drawn at; empty: its own size (1:1).
  QSize Shown;
  // The picture as decoded, top row first (for tests and diagnostics).
  QImage Picture() const;
  // The size it is drawn at.
  QSize ShownSize() const;

 protected:
  void paintEvent(QPaintEvent* e) override;
};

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
  TFrameBox* PaintBox1;
  TTimer* Timer1;

  // Called by the main window.
  void OpenVideo(const std::string& path);
  void CloseVideo();
  void MeasureGopLength();
  int32_t CutToFile(const char* output_path);
  int32_t FrameRateMilli() const { return 25000; }
  // Called by the first pass of a cut, with a file open.
  int64_t GopBytePosition(int64_t frame);
  int64_t GopFrameCount(int64_t frame);
  GopEntry LookupHandleGopEntry(MediaHandle* handle, int64_t frame);
  GopEntry LookupGopEntry(Mpeg2Decoder* decoder, int64_t frame);

  // Handlers.
  void FormShow();
  void BitBtn5Click();
  void BitBtn3Click();
  void TrackBar1Change();
  void Timer1Timer();
  void PaintBox1Paint();

  // Internal.
  void DecodeCurrentFrame();
  void SetCurrentFrame(int64_t v);
  void FindNextIFrame();
  void FindPreviousIFrame();
  bool IsIFrame(int64_t frame);
  // Decodes the frame FCurrentFrame names and shows it with its number.
  void ShowCurrentFrame();
  // The I-frame buttons' move to point k (the bar follows as far as it can go).
  void JumpToIFrame(int64_t k);
  // The dialog's keys: the arrows and Page Up/Down move the track bar (a page is the GOP
  // length), Enter is OK while OK is enabled, Esc is Cancel; while an OUT point is chosen, End
  // goes to the end of the file. True when the key was one of them.
  bool DialogKey(int qt_key);
  // The points that can be chosen: the I-frames, and for OUT the end of the file.
  bool IsPoint(int64_t k);
  // How far the point searches run: the frame count, one more for OUT (the end of the file).
  int64_t PointLimit() const;
  // Makes point k the one shown and selected: the end of the file shows the last frame.
  void SetPoint(int64_t k);
  // The point the track bar stands for: the frame shown, or the frame count at the end.
  int64_t BarPoint() const;
  // The frame whose time the main window takes for the point: the frame shown, or the frame
  // count at the end of the file.
  int64_t PointTimeFrame() const { return FAtEnd ? FSelectedFrame : FCurrentFrame; }
  // The label's text for the frame shown.
  std::string FrameCaption() const;
  // Sizes the dialog to the picture on its screen (see FitPictureToRoom) and places it there.
  void FitToScreen();

  MediaHandle* FVideo = nullptr;
  MediaCaps FCaps{};
  VideoInfo FVideoInfo{};
  FrameRequest FFrameRequest{};
  int64_t FCurrentFrame = 0;
  int64_t FSelectedFrame = 0;
  int64_t FCutStart = 0;
  int64_t FCutEnd = 0;
  int64_t FTrackBase = 0;
  std::vector<uint8_t> FPixels;
  BitmapInfoHeader FBitmapInfo{};
  int32_t FImageSize = 0;
  bool FReady = false;
  // Set by the main window before it shows the dialog.
  IFramePoint FPointKind = IFramePoint::kIn;
  // The end of the file is the point shown: FSelectedFrame is the frame count and
  // FCurrentFrame the last frame.
  bool FAtEnd = false;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void keyPressEvent(QKeyEvent* e) override;

 private:
  // Fails the open: the handle closed, the main window's buttons back as before Edit.
  void OpenFailed();
  // The frame whose picture FPixels holds (a failed decode counts), -1 for none.
  int64_t FDecodedFrame = -1;
};

extern TForm11* Form11;

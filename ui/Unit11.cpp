#include "ui/Unit11.h"

#include <QFontMetrics>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QPaintEvent>
#include <QPainter>
#include <QScreen>
#include <QStyle>

#include <algorithm>
#include <cstring>
#include <initializer_list>

#include "platform/hooks.h"
#include "ui/Unit1.h"

TForm11* Form11 = nullptr;

namespace {

constexpr const char* kOpenWarning = "MPEG2 Program Stream format is supported only.";
constexpr const char* kIndexCancelled = "GOP list creation cancelled.";
// Track-bar position that stands for FTrackBase.
constexpr int kTrackCentre = 300;
// Least space between the controls along the top of the dialog.
constexpr int kButtonGap = 7;

}  // namespace

// ---- I-frame searches

IFrameChoice SettleOnIFrame(int64_t c, int64_t n, int64_t count, const IFrameTest& is_iframe) {
  if (n < 1) n = 1;
  int64_t q = c / n;
  int64_t r = c - q * n;
  int64_t target = 2 * r < n ? q * n : (q + 1) * n;
  if (target >= count) target = count - 1;
  if (target >= 0 && is_iframe(target)) return {target, true};

  // The frame itself, when it is an I-frame, is the nearest one of all (0 frames away).
  if (c >= 0 && c < count && is_iframe(c)) return {c, true};
  // Frames at or beyond the count are never I-frames, so the backward search starts below it;
  // the forward one finds nothing there and the backward one wins alone.
  int64_t forward = -1, i = 0;
  for (int64_t k = c + 1; k < count; ++k) {
    ++i;
    if (is_iframe(k)) {
      forward = k;
      break;
    }
  }
  int64_t backward = -1, j = 0;
  for (int64_t k = std::min(c - 1, count - 1); k >= 0; --k) {
    ++j;
    if (is_iframe(k)) {
      backward = k;
      break;
    }
  }
  if (forward >= 0 && backward >= 0) return {i < j ? forward : backward, true};
  if (forward >= 0) return {forward, true};
  if (backward >= 0) return {backward, true};
  return {c, false};
}

int64_t NextIFrameAfter(int64_t from, int64_t count, const IFrameTest& is_iframe) {
  for (int64_t k = std::max<int64_t>(from + 1, 0); k < count; ++k)
    if (is_iframe(k)) return k;
  return -1;
}

int64_t PreviousIFrameBefore(int64_t from, int64_t count, const IFrameTest& is_iframe) {
  for (int64_t k = std::min(from - 1, count - 1); k >= 0; --k)
    if (is_iframe(k)) return k;
  return -1;
}

int64_t FirstGopLength(int64_t count, const IFrameTest& is_iframe) {
  int64_t first = -1;
  for (int64_t k = 0; k < count; ++k) {
    if (!is_iframe(k)) continue;
    if (first < 0)
      first = k;
    else
      return k - first;
  }
  return 0;
}

// ---- the dialog's size on its screen

QSize FitPictureToRoom(QSize picture, QSize room) {
  const int64_t w = std::max(picture.width(), 1), h = std::max(picture.height(), 1);
  const int64_t room_w = std::max<int64_t>(room.width() - kPictureMarginWidth, 1);
  const int64_t room_h = std::max<int64_t>(room.height() - kControlsHeight, 1);
  if (w <= room_w && h <= room_h) return QSize(static_cast<int>(w), static_cast<int>(h));
  // The larger of the two shrinks decides; the other side follows, rounded to the nearest
  // pixel and never beyond the room.
  int64_t shown_w, shown_h;
  if (room_w * h <= room_h * w) {
    shown_w = room_w;
    shown_h = std::min(room_h, (room_w * h * 2 + w) / (2 * w));
  } else {
    shown_h = room_h;
    shown_w = std::min(room_w, (room_h * w * 2 + h) / (2 * h));
  }
  return QSize(static_cast<int>(std::max<int64_t>(shown_w, 1)), static_cast<int>(std::max<int64_t>(shown_h, 1)));
}

QPoint PlaceFrameInArea(QSize frame_size, const QRect& area) {
  return QPoint(area.x() + std::max(0, (area.width() - frame_size.width()) / 2),
                area.y() + std::max(0, (area.height() - frame_size.height()) / 2));
}

// ---- the frame box

QSize TFrameBox::ShownSize() const { return Shown.isEmpty() ? QSize(PixelWidth, PixelHeight) : Shown; }

QImage TFrameBox::Picture() const {
  if (!Pixels || PixelWidth <= 0 || PixelHeight <= 0) return QImage();
  QImage bottom_up(Pixels, PixelWidth, PixelHeight, Stride, QImage::Format_BGR888);
  return bottom_up.mirrored(false, true);
}

void TFrameBox::paintEvent(QPaintEvent*) {
  if (OnPaint) OnPaint();
  if (!Pixels || PixelWidth <= 0 || PixelHeight <= 0) return;
  // The rows lie bottom-up: the picture is drawn through a vertical flip, without a copy; 1:1
  // where it fits the screen, else scaled to the size it is shown at.
  QImage bottom_up(Pixels, PixelWidth, PixelHeight, Stride, QImage::Format_BGR888);
  const QSize shown = ShownSize();
  QPainter p(this);
  p.translate(0, shown.height());
  p.scale(1, -1);
  if (shown == QSize(PixelWidth, PixelHeight)) {
    p.drawImage(0, 0, bottom_up);
  } else {
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    p.drawImage(QRect(QPoint(0, 0), shown), bottom_up);
  }
}

// ---- the dialog

TForm11::TForm11(QWidget* owner) : TForm(owner) {
  SetCaption("Select I-Frame");
  resize(626, 393);
  QFont font("MS Sans Serif");
  font.setPixelSize(11);
  setFont(font);

  auto button = [&](int left, const char* caption) {
    auto* b = new TBitBtn(this);
    SetBounds(b, left, 16, 89, 25);
    b->SetCaption(caption);
    return b;
  };
  BitBtn5 = button(8, "Previous I-frame");
  BitBtn3 = button(104, "Next I-frame");
  Label1 = new TLabel(this);
  SetBounds(Label1, 216, 22, 140, 16);
  Label1->SetFontColor(clBlue);
  QFont bold = font;
  bold.setBold(true);
  bold.setPixelSize(15);
  Label1->setFont(bold);
  // Wide enough for a long file's numbers and the end of the file.
  Label1->resize(std::max(Label1->width(), QFontMetrics(bold).horizontalAdvance(QString::fromUtf8(
                                               "Frame \u2116 9999999 (end)")) + 4),
                 Label1->height());
  BitBtn10 = button(360, "OK");
  BitBtn10->ModalResult = mrOk;
  BitBtn10->setEnabled(false);
  BitBtn11 = button(456, "Cancel");
  BitBtn11->ModalResult = mrCancel;
  // The keyboard belongs to the track bar; the buttons are pressed with the mouse or through
  // their keys (Enter, Esc).
  for (TBitBtn* b : {BitBtn5, BitBtn3, BitBtn10, BitBtn11}) b->setFocusPolicy(Qt::NoFocus);
  // Where the font makes a caption wider than its button, the button grows and the controls
  // to its right move along.
  int right = 0;
  for (QWidget* w : std::initializer_list<QWidget*>{BitBtn5, BitBtn3, Label1, BitBtn10, BitBtn11}) {
    if (auto* b = qobject_cast<QPushButton*>(w)) b->resize(std::max(b->width(), b->sizeHint().width()), b->height());
    if (w->x() < right + kButtonGap) w->move(right + kButtonGap, w->y());
    right = w->x() + w->width();
  }

  TrackBar1 = new TTrackBar(this);
  TrackBar1->SetFrequency(12);
  TrackBar1->setTickPosition(QSlider::TicksAbove);
  TrackBar1->setFocusPolicy(Qt::StrongFocus);
  TrackBar1->installEventFilter(this);
  PaintBox1 = new TFrameBox(this);
  PaintBox1->resize(626, 393 - 50 - 39);
  Timer1 = new TTimer(this);
  Timer1->SetEnabled(false);
  Timer1->SetInterval(100);

  BitBtn5->OnClick = [this] { BitBtn5Click(); };
  BitBtn3->OnClick = [this] { BitBtn3Click(); };
  TrackBar1->OnChange = [this] { TrackBar1Change(); };
  Timer1->OnTimer = [this] { Timer1Timer(); };
  PaintBox1->OnPaint = [this] { PaintBox1Paint(); };
  OnShow = [this] { FormShow(); };
  // The paint box lies along the bottom edge, the track bar right above it.
  OnResize = [this] {
    int w = width();
    int box = std::min(PaintBox1->height(), std::max(0, height() - 50 - 39));
    PaintBox1->setGeometry(0, height() - box, PaintBox1->width(), box);
    TrackBar1->setGeometry(0, height() - box - 39, w, 39);
  };
  FReady = false;
}

TForm11::~TForm11() { CloseVideo(); }

void TForm11::OpenVideo(const std::string& path) {
  PumpMessages();
  // A path longer than this system takes is refused as an open that failed rather than cut
  // short into another file's name.
  int32_t r = E_FAIL;
  // A file still held is closed rather than lost with its handle.
  CloseVideo();
  if (Form1) Form1->FCancelRequested = false;
  if (path.size() < static_cast<size_t>(kPathBufferSize)) r = media_open(path.c_str(), &FVideo);
  // Transport streams are read and played but never cut: the dialog refuses them here rather
  // than at the end of the edit.
  if (r == 0 && FVideo && FVideo->video->reader.source_kind == kDecoderSourceTransport) {
    media_close(FVideo);
    r = E_FAIL;
  }
  if (r == E_FAIL) {
    FVideo = nullptr;
    // A GOP list build that the user cancelled is no fault of the file.
    const bool cancelled = Form1 && Form1->FCancelRequested;
    if (cancelled)
      ShowMessageBox(kIndexCancelled, "Warning", kMessageInformation);
    else
      ShowMessageBox(kOpenWarning, "Warning", kMessageInformation);
    CancelFlag = 1;
  }

  if (!CancelFlag) {
    FCaps.size = kMediaCapsSize;
    media_get_caps(FVideo, &FCaps);
    FVideoInfo = VideoInfo{};
    FVideoInfo.size = kVideoInfoSize;
    int32_t info = media_get_info(FVideo, kMediaVideo, &FVideoInfo);
    // A picture the bitmap cannot hold (no size, or more than 2 GiB) fails the open.
    int64_t width = FVideoInfo.width, height = FVideoInfo.height;
    int64_t stride = BitmapStride(width);
    if (info != 0 || FVideoInfo.frame_count < 1 || width < 1 || height < 1 || width > 16384 ||
        height > 16384 || stride * height > INT32_MAX) {
      OpenFailed();
      return;
    }
    FCurrentFrame = 0;
    FCutStart = 0;
    FCutEnd = FVideoInfo.frame_count;
    UpdateFrameRate();

    FFrameRequest = FrameRequest{};
    FFrameRequest.size = kFrameRequestSize;
    FImageSize = static_cast<int32_t>(stride * height);
    FBitmapInfo = BitmapInfoHeader{};
    FBitmapInfo.biSize = 40;
    FBitmapInfo.biWidth = static_cast<int32_t>(width);
    FBitmapInfo.biHeight = static_cast<int32_t>(height);
    FBitmapInfo.biPlanes = 1;
    FBitmapInfo.biBitCount = 24;
    FBitmapInfo.biCompression = 0;
    FBitmapInfo.biSizeImage = static_cast<uint32_t>(FImageSize);
    FBitmapInfo.biXPelsPerMeter = 2400;
    FBitmapInfo.biYPelsPerMeter = 2400;
    FPixels.assign(static_cast<size_t>(FImageSize), 0);
    FFrameRequest.destination = FPixels.data() + (height - 1) * stride;
    FFrameRequest.pitch = -static_cast<int32_t>(stride);
    FDecodedFrame = -1;

    PaintBox1->Pixels = FPixels.data();
    PaintBox1->PixelWidth = static_cast<int32_t>(width);
    PaintBox1->PixelHeight = static_cast<int32_t>(height);
    PaintBox1->Stride = static_cast<int32_t>(stride);
    FitToScreen();
    FReady = true;
  } else {
    OpenFailed();
  }
}

void TForm11::FitToScreen() {
  QScreen* s = screen() ? screen() : QGuiApplication::primaryScreen();
  const QRect area = s ? s->availableGeometry() : QRect(0, 0, 1 << 20, 1 << 20);
  // The window's frame, as the window system drew it once the dialog was shown; before that
  // room for a title bar and borders.
  const QRect inner = geometry(), outer = frameGeometry();
  QMargins frame(inner.left() - outer.left(), inner.top() - outer.top(), outer.right() - inner.right(),
                 outer.bottom() - inner.bottom());
  const int border = std::max(style()->pixelMetric(QStyle::PM_DefaultFrameWidth), 4);
  const QMargins least(border, std::max(style()->pixelMetric(QStyle::PM_TitleBarHeight), 24) + border, border,
                       border);
  frame = QMargins(std::max(frame.left(), least.left()), std::max(frame.top(), least.top()),
                   std::max(frame.right(), least.right()), std::max(frame.bottom(), least.bottom()));
  const QSize room(area.width() - frame.left() - frame.right(), area.height() - frame.top() - frame.bottom());
  const QSize picture(PaintBox1->PixelWidth, PaintBox1->PixelHeight);
  const QSize shown = FitPictureToRoom(picture, room);
  PaintBox1->Shown = shown == picture ? QSize() : shown;
  PaintBox1->resize(shown);
  // A narrow picture still leaves room for every button.
  resize(std::max(shown.width() + kPictureMarginWidth, BitBtn11->x() + BitBtn11->width() + kButtonGap),
         shown.height() + kControlsHeight);
  if (OnResize) OnResize();
  // In the middle of the screen at its new size, the frame inside the screen.
  move(PlaceFrameInArea(QSize(width() + frame.left() + frame.right(), height() + frame.top() + frame.bottom()),
                        area));
}

void TForm11::OpenFailed() {
  CancelFlag = 0;
  if (FVideo) media_close(FVideo);
  FVideo = nullptr;
  FReady = false;
  PaintBox1->Pixels = nullptr;
  if (Form1) {
    Form1->Label1->SetVisible(false);
    Form1->ProgressBar1->SetVisible(false);
    Form1->SpeedButton4->SetVisible(true);
    Form1->SpeedButton1->SetVisible(false);
    Form1->SpeedButton2->SetVisible(false);
    Form1->SpeedButton3->SetVisible(false);
    Form1->StartPlayback();
  }
}

void TForm11::CloseVideo() {
  if (!FVideo) return;
  media_close(FVideo);
  FVideo = nullptr;
  FReady = false;
  PaintBox1->Pixels = nullptr;
}

bool TForm11::IsIFrame(int64_t frame) {
  if (!FVideo) return false;
  FrameTypeQuery query{};
  query.size = kFrameTypeQuerySize;
  query.frame = frame;
  if (media_get_frame_type(FVideo, &query) != 0) return false;
  return query.flags == (kFrameMayStartCut | kFrameMayEndCut);
}

void TForm11::MeasureGopLength() {
  if (!FVideo) return;
  int64_t length = FirstGopLength(FVideoInfo.frame_count, [this](int64_t k) { return IsIFrame(k); });
  if (length > 0) TrackBar1->SetFrequency(static_cast<int>(std::min<int64_t>(length, INT32_MAX)));
}

namespace {
int32_t ReportCutProgress(const char* output_path, int32_t percent) {
  return CutProgressCallback(output_path, percent);
}
}  // namespace

int32_t TForm11::CutToFile(const char* output_path) {
  if (!FVideo) return E_FAIL;
  CutRequest request{};
  request.size = kCutRequestSize;
  request.output_path = output_path;
  request.first = FCutStart;
  request.end = FCutEnd;
  request.progress = ReportCutProgress;
  return media_cut(FVideo, &request);
}

GopEntry TForm11::LookupGopEntry(Mpeg2Decoder* decoder, int64_t frame) {
  return decoder_lookup_gop(decoder, frame);
}

GopEntry TForm11::LookupHandleGopEntry(MediaHandle* handle, int64_t frame) {
  return LookupGopEntry(handle->video, frame);
}

// Without an open file there is no group: no position, no frames (the copier then has nothing
// to walk).
int64_t TForm11::GopBytePosition(int64_t frame) {
  if (!FVideo || !FVideo->video) return -1;
  return LookupHandleGopEntry(FVideo, frame).offset;
}

int64_t TForm11::GopFrameCount(int64_t frame) {
  if (!FVideo || !FVideo->video) return 0;
  return LookupHandleGopEntry(FVideo, frame).frame_count;
}

void TForm11::DecodeCurrentFrame() {
  FDecodedFrame = FCurrentFrame;
  if (!FVideo) return;
  FFrameRequest.frame = FCurrentFrame;
  media_read(FVideo, kMediaVideo, &FFrameRequest);
}

void TForm11::SetCurrentFrame(int64_t v) {
  FCurrentFrame = std::clamp<int64_t>(v, 0, std::max<int64_t>(FVideoInfo.frame_count - 1, 0));
}

bool TForm11::IsPoint(int64_t k) {
  if (FPointKind == IFramePoint::kOut && k == FVideoInfo.frame_count) return true;
  return IsIFrame(k);
}

int64_t TForm11::PointLimit() const {
  return FVideoInfo.frame_count + (FPointKind == IFramePoint::kOut ? 1 : 0);
}

void TForm11::SetPoint(int64_t k) {
  FAtEnd = FPointKind == IFramePoint::kOut && k >= FVideoInfo.frame_count;
  SetCurrentFrame(k);
  FSelectedFrame = FAtEnd ? FVideoInfo.frame_count : FCurrentFrame;
}

int64_t TForm11::BarPoint() const { return FAtEnd ? FVideoInfo.frame_count : FCurrentFrame; }

std::string TForm11::FrameCaption() const {
  std::string caption = "Frame \u2116 " + std::to_string(std::max<int64_t>(FCurrentFrame, 0));
  if (FAtEnd) caption += " (end)";
  return caption;
}

// Runs from the paint box's paint event: the frame shown is decoded when the bitmap does not
// hold it yet, and the label names it. Messages are not pumped inside a paint event; the
// callers that change the frame pump before they ask for the repaint.
void TForm11::PaintBox1Paint() {
  if (!FReady) return;
  if (FDecodedFrame != FCurrentFrame) DecodeCurrentFrame();
  Label1->SetCaption(FrameCaption());
}

void TForm11::TrackBar1Change() {
  if (!FReady) return;
  BitBtn10->setEnabled(false);
  Timer1->SetEnabled(false);
  Timer1->SetEnabled(true);
}

void TForm11::Timer1Timer() {
  Timer1->SetEnabled(false);
  if (!FReady) return;
  int64_t f = FTrackBase + TrackBar1->Position() - kTrackCentre;
  if (f < 0) {
    f = 0;
    TrackBar1->SetPosition(static_cast<int>(std::clamp<int64_t>(kTrackCentre - FTrackBase, INT32_MIN, INT32_MAX)));
  }
  // For OUT the bar reaches the end of the file one step beyond the last frame.
  FAtEnd = false;
  if (FPointKind == IFramePoint::kOut && f >= FVideoInfo.frame_count) {
    SetPoint(FVideoInfo.frame_count);
    ShowCurrentFrame();
    BitBtn10->setEnabled(true);
    return;
  }
  SetCurrentFrame(f);
  // The picture: decoded now, drawn by the next paint.
  ShowCurrentFrame();
  // OK only on an I-frame, and always for the frame shown.
  if (IsIFrame(FCurrentFrame)) {
    BitBtn10->setEnabled(true);
    FSelectedFrame = FCurrentFrame;
  } else {
    BitBtn10->setEnabled(false);
  }
}

void TForm11::ShowCurrentFrame() {
  PumpMessages();
  DecodeCurrentFrame();
  Label1->SetCaption(FrameCaption());
  PaintBox1->update();
}

void TForm11::JumpToIFrame(int64_t k) {
  const int64_t old = BarPoint();
  SetPoint(k);
  const int64_t want = static_cast<int64_t>(TrackBar1->Position()) + (BarPoint() - old);
  const int64_t p = std::clamp<int64_t>(want, TrackBar1->Min(), TrackBar1->Max());
  // Where the bar cannot go that far, it goes to its end and that end stands for the point
  // from now on, so that the picture, the number, the bar and OK all mean the same point.
  if (p != want) FTrackBase = BarPoint() - (p - kTrackCentre);
  TrackBar1->SetPosition(static_cast<int>(p));
  ShowCurrentFrame();
  BitBtn10->setEnabled(true);
}

void TForm11::FindNextIFrame() {
  // For OUT the end of the file follows the last I-frame.
  int64_t k = NextIFrameAfter(BarPoint(), PointLimit(), [this](int64_t f) { return IsPoint(f); });
  if (k < 0) {
    ShowMessageBox("Can't find next I-Frame", "Error", kMessageError);
    return;
  }
  JumpToIFrame(k);
}

void TForm11::FindPreviousIFrame() {
  int64_t k = PreviousIFrameBefore(BarPoint(), PointLimit(), [this](int64_t f) { return IsPoint(f); });
  if (k < 0) {
    ShowMessageBox("Can't find previous I-Frame", "Error", kMessageError);
    return;
  }
  JumpToIFrame(k);
}

bool TForm11::DialogKey(int qt_key) {
  const int page = std::max(TrackBar1->Frequency(), 1);
  auto move = [&](int delta) {
    TrackBar1->SetPosition(std::clamp(TrackBar1->Position() + delta, TrackBar1->Min(), TrackBar1->Max()));
  };
  switch (qt_key) {
    // The main window's steps: left and down back, right and up ahead, a page a GOP.
    case Qt::Key_Left:
    case Qt::Key_Down: move(-1); return true;
    case Qt::Key_Right:
    case Qt::Key_Up: move(1); return true;
    case Qt::Key_PageUp: move(-page); return true;
    case Qt::Key_PageDown: move(page); return true;
    // OK only while it is enabled, that is on an I-frame that is shown.
    case Qt::Key_Return:
    case Qt::Key_Enter:
      if (BitBtn10->isEnabled()) BitBtn10->Click();
      return true;
    case Qt::Key_Escape: BitBtn11->Click(); return true;
    // For IN the bar goes to its own end, as a track bar does.
    case Qt::Key_End:
      if (FPointKind != IFramePoint::kOut) return false;
      if (FReady) JumpToIFrame(FVideoInfo.frame_count);
      return true;
    default: return false;
  }
}

bool TForm11::eventFilter(QObject* watched, QEvent* event) {
  if (watched == TrackBar1 && event->type() == QEvent::KeyPress) {
    auto* key = static_cast<QKeyEvent*>(event);
    if (key->modifiers() == Qt::NoModifier || key->modifiers() == Qt::KeypadModifier)
      if (DialogKey(key->key())) return true;
  }
  return TForm::eventFilter(watched, event);
}

void TForm11::keyPressEvent(QKeyEvent* e) {
  if (!DialogKey(e->key())) TForm::keyPressEvent(e);
}

void TForm11::BitBtn3Click() {
  if (FReady) FindNextIFrame();
}

void TForm11::BitBtn5Click() {
  if (FReady) FindPreviousIFrame();
}

void TForm11::FormShow() {
  if (!FReady) return;
  int64_t n = std::max(TrackBar1->Frequency(), 1);
  // The dialog fits the screen it is shown on, now that its frame is known.
  FitToScreen();
  // For OUT the end of the file is a point as an I-frame is (the last frame stands for it).
  FAtEnd = false;
  IFrameChoice choice = SettleOnIFrame(FCurrentFrame, n, PointLimit(), [this](int64_t f) { return IsPoint(f); });
  if (choice.found)
    SetPoint(choice.frame);
  else
    FSelectedFrame = FCurrentFrame;
  FTrackBase = BarPoint();
  if (choice.found) BitBtn10->setEnabled(true);
  Label1->SetCaption(FrameCaption());
  PaintBox1->update();
  // The keys go to the track bar (see DialogKey).
  activateWindow();
  TrackBar1->setFocus();
}

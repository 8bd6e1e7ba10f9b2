/*
 * Implements the view side of playback: a canvas that draws filled polygons onto a QImage, a
 * bitmap that keeps its picture as 32-bit RGB with an optional display size, a playback object
 * that forwards each call to a PlaybackPipeline it owns, and a widget that paints layer 0's bitmap
 * centred at a zoom. The pipeline's FrameReady and EventsPending signals are re-emitted as
 * NewFrame and GraphEvent, which the view turns into its callbacks and its own signals. Times pass
 * from the pipeline's nanoseconds to 100 ns units by dividing by 100, and back by multiplying.
 */
#include "platform/gui/image_view.h"

#include <QPainter>
#include <QPolygon>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>

#include "platform/gui/playback_pipeline.h"

// ---------------------------------------------------------------------------------------------
// Canvas and bitmap

void TCanvas::Polygon(const QPoint* points, int count) {
  // Fewer than two points draw nothing. A negative pen width becomes 0, which QPen draws as a
  // one-pixel cosmetic line.
  if (image_ == nullptr || image_->isNull() || points == nullptr || count < 2) return;
  QPainter painter(image_);
  painter.setBrush(Brush.Color);
  painter.setPen(QPen(Pen.Color, std::max(Pen.Width, 0)));
  painter.drawPolygon(points, count);
}

void TCanvas::Polygon(std::initializer_list<QPoint> points) {
  Polygon(points.begin(), static_cast<int>(points.size()));
}

void TCanvas::Polygon(const std::vector<QPoint>& points) {
  Polygon(points.data(), static_cast<int>(points.size()));
}

// The canvas keeps a pointer to image_, so it draws into whatever picture image_ holds after
// Allocate or Assign; a copied bitmap's canvas would still point at the original, which is why
// copying is deleted.
TIEBitmap::TIEBitmap() : canvas_(&image_) {}

void TIEBitmap::Allocate(int width, int height) {
  // Every call drops the display size, even when the stored size stays the same.
  display_size_ = QSize();
  if (width <= 0 || height <= 0) {
    image_ = QImage();
    return;
  }
  // Same size: the old pixels are kept.
  if (image_.width() == width && image_.height() == height) return;
  image_ = QImage(width, height, QImage::Format_RGB32);
}

void TIEBitmap::Assign(const QImage& image) {
  display_size_ = QSize();
  if (image.isNull()) {
    image_ = QImage();
  } else if (image.format() == QImage::Format_RGB32) {
    image_ = image;
  } else {
    image_ = image.convertToFormat(QImage::Format_RGB32);
  }
}

QSize TIEBitmap::DisplaySize() const {
  return display_size_.isEmpty() ? image_.size() : display_size_;
}

void TIEBitmap::SetDisplaySize(QSize size) {
  // QSize::isEmpty is true when either side is 0 or negative, so such sizes store the invalid
  // QSize() that DisplaySize treats as unset.
  display_size_ = size.isEmpty() ? QSize() : size;
}

// ---------------------------------------------------------------------------------------------
// Playback object

TIEDirectShow::TIEDirectShow(QObject* parent)
    : QObject(parent), pipeline_(std::make_unique<PlaybackPipeline>()) {
  // Signal-to-signal connections: the pipeline's signals are re-emitted directly as this object's
  // signals.
  connect(pipeline_.get(), &PlaybackPipeline::FrameReady, this, &TIEDirectShow::NewFrame);
  connect(pipeline_.get(), &PlaybackPipeline::EventsPending, this, &TIEDirectShow::GraphEvent);
}

TIEDirectShow::~TIEDirectShow() {
  pipeline_->Close();
}

void TIEDirectShow::Connect() {
  pipeline_->Close();
  if (file_input_.empty()) return;
  PlaybackPipeline::Options options;
  options.grab_frames = sample_grabber_;
  options.render_audio = render_audio_;
  std::string error;
  // The error text is not kept; a caller learns of failure through GetGraphCreated.
  pipeline_->Open(file_input_, options, &error);
}

void TIEDirectShow::Disconnect() { pipeline_->Close(); }

bool TIEDirectShow::GetGraphCreated() const { return pipeline_->IsOpen(); }

void TIEDirectShow::Run() { pipeline_->Play(); }

void TIEDirectShow::Pause() { pipeline_->Pause(); }

void TIEDirectShow::Stop() { pipeline_->Stop(); }

int TIEDirectShow::State() const { return pipeline_->State(); }

void TIEDirectShow::SetRate(double rate) { pipeline_->SetRate(rate); }

double TIEDirectShow::GetRate() const { return pipeline_->Rate(); }

// E.g. 2 s = 2,000,000,000 ns becomes 20,000,000 units of 100 ns.
int64_t TIEDirectShow::GetDuration() const { return pipeline_->DurationNs() / 100; }

int64_t TIEDirectShow::GetPosition() const { return pipeline_->PositionNs() / 100; }

void TIEDirectShow::SetPosition(int64_t position) {
  if (!pipeline_->IsOpen()) return;
  // Kept within the stream (or a range that cannot overflow) before scaling.
  const int64_t duration = GetDuration();
  // E.g. a request of 30,000,000 on a stream of 20,000,000 becomes 20,000,000 and seeks to
  // 2,000,000,000 ns; a negative request seeks to 0.
  position = std::clamp<int64_t>(position, 0, duration > 0 ? duration : INT64_MAX / 100);
  pipeline_->Seek(position * 100);
}

bool TIEDirectShow::GetSample(TIEBitmap* bitmap) const {
  if (bitmap == nullptr) return false;
  QImage frame = pipeline_->LastFrame();
  if (frame.isNull()) return false;
  // Assign resets the display size, so it must come before SetDisplaySize.
  bitmap->Assign(frame);
  // Only a display size made for pictures of this size (the stream may change its size).
  const QSize display = pipeline_->DisplaySize();
  // E.g. a 1024 x 576 display size is applied to a 720 x 576 frame, but not to a later 1280 x 720
  // frame, which keeps its stored size.
  if (display.height() == frame.height()) bitmap->SetDisplaySize(display);
  return true;
}

bool TIEDirectShow::GetEventCode(int& event) const {
  int code = 0;
  if (!pipeline_->TakeEvent(&code)) return false;
  // event is written only when an event was taken; on false it is left untouched.
  event = code;
  return true;
}

QSize TIEDirectShow::VideoSize() const { return pipeline_->VideoSize(); }

// ---------------------------------------------------------------------------------------------
// View

TImageEnView::TImageEnView(QWidget* parent) : QWidget(parent), dshow_(this), io_(&dshow_) {
  layer_.Bitmap = &bitmap_;
  // Each paint fills the whole rect with the background, so Qt need not erase behind the widget.
  setAttribute(Qt::WA_OpaquePaintEvent);
  connect(&dshow_, &TIEDirectShow::NewFrame, this, &TImageEnView::RaiseNewFrame);
  connect(&dshow_, &TIEDirectShow::GraphEvent, this, &TImageEnView::RaiseEvent);
}

TImageEnView::~TImageEnView() { dshow_.Disconnect(); }

TIELayer* TImageEnView::GetLayer(int index) { return index == 0 ? &layer_ : nullptr; }

void TImageEnView::Update() { update(); }

void TImageEnView::SetZoom(double percent) {
  // NaN, infinities and negative values become 0; ImageRect then gives an empty rect and only the
  // background is painted.
  if (!std::isfinite(percent) || percent < 0) percent = 0;
  if (percent == zoom_) return;
  zoom_ = percent;
  update();
}

void TImageEnView::Fit() {
  const QSize shown = bitmap_.DisplaySize();
  const int bw = shown.width(), bh = shown.height();
  if (bw <= 0 || bh <= 0 || width() <= 0 || height() <= 0) return;
  const double by_width = static_cast<double>(width()) / bw;
  const double by_height = static_cast<double>(height()) / bh;
  // The smaller ratio wins so both sides fit, e.g. a 1024 x 576 picture in an 800 x 600 view:
  // 800/1024 = 0.78, 600/576 = 1.04, zoom 78.125 %.
  SetZoom(std::min(by_width, by_height) * 100.0);
}

QRect TImageEnView::ImageRect() const {
  const QSize shown = bitmap_.DisplaySize();
  const int bw = shown.width(), bh = shown.height();
  if (bw <= 0 || bh <= 0) return {};
  // Rounded to whole pixels; zooms up to a few thousand percent stay far from int limits.
  const double scale = std::min(zoom_, 100000.0) / 100.0;
  // E.g. 1024 x 576 at 78.125 % gives 800 x 450, placed at (0, 75) in an 800 x 600 view.
  const int w = static_cast<int>(std::lround(bw * scale));
  const int h = static_cast<int>(std::lround(bh * scale));
  // A picture larger than the view gets negative offsets, so it is cut equally at both sides.
  return QRect((width() - w) / 2, (height() - h) / 2, w, h);
}

void TImageEnView::SetBackground(const QColor& color) {
  background_ = color;
  update();
}

void TImageEnView::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.fillRect(rect(), background_);
  const QRect target = ImageRect();
  if (target.isEmpty()) return;
  // Smooth scaling only when the drawn size differs from the stored pixels, which includes a
  // display size that differs from the stored size even at 100 %.
  if (target.width() != bitmap_.Width() || target.height() != bitmap_.Height())
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
  painter.drawImage(target, bitmap_.Image());
}

void TImageEnView::RaiseNewFrame() {
  // The callback runs before the Qt signal; an empty std::function is skipped.
  if (OnDShowNewFrame) OnDShowNewFrame();
  emit DShowNewFrame();
}

void TImageEnView::RaiseEvent() {
  if (OnDShowEvent) OnDShowEvent();
  emit DShowEvent();
}

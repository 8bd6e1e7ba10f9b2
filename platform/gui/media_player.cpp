/*
 * Implements an MCI-style player over a PlaybackPipeline it owns: Open checks the file, opens the
 * pipeline with frame grabbing on and, when a display widget is set, creates a PlaybackSurface
 * child in it that paints the pipeline's last frame stretched over the display rectangle. Each
 * frame signal repaints the surface; event signals are drained, and an end or error event pauses
 * the pipeline. Commands record their outcome through SetError, and positions convert between the
 * pipeline's nanoseconds and milliseconds or frames at the rate found by Open.
 */
#include "platform/gui/media_player.h"

#include <QPainter>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "platform/gui/playback_pipeline.h"

// The child window of the display in which the device draws its pictures.
class PlaybackSurface : public QWidget {
 public:
  PlaybackSurface(QWidget* parent, const PlaybackPipeline* pipeline)
      : QWidget(parent), pipeline_(pipeline) {
    setAttribute(Qt::WA_OpaquePaintEvent);
    // Mouse events pass through to the display widget beneath.
    setAttribute(Qt::WA_TransparentForMouseEvents);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    const QImage frame = pipeline_->LastFrame();
    // Before any frame was grabbed the surface paints black.
    if (frame.isNull()) {
      painter.fillRect(rect(), Qt::black);
      return;
    }
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    // The frame is stretched over the whole surface, which PlaceSurface sizes to the display
    // rectangle, so the picture's proportions follow that rectangle.
    painter.drawImage(rect(), frame);
  }

 private:
  const PlaybackPipeline* pipeline_;
};

TMediaPlayer::TMediaPlayer(QWidget* parent)
    : QWidget(parent), pipeline_(std::make_unique<PlaybackPipeline>()) {
  hide();
  connect(pipeline_.get(), &PlaybackPipeline::FrameReady, this, &TMediaPlayer::OnFrame);
  connect(pipeline_.get(), &PlaybackPipeline::EventsPending, this, &TMediaPlayer::OnEvents);
}

TMediaPlayer::~TMediaPlayer() { Close(); }

void TMediaPlayer::SetError(int code, const std::string& text) {
  error_ = code;
  error_message_ = text;
}

// Both branches overwrite the last error, so a command that succeeds after a failure reports 0.
bool TMediaPlayer::CheckOpen() {
  if (pipeline_->IsOpen()) {
    SetError(kMciNoError, "The command was carried out.");
    return true;
  }
  SetError(kMciErrorNotOpen, "The device is not open.");
  return false;
}

void TMediaPlayer::SetDisplay(QWidget* display) {
  if (display == display_) return;
  display_ = display;
  // surface_ is a QPointer, so deleting the surface also nulls it; with no surface the delete does
  // nothing.
  delete surface_.data();
  // A surface is only made while a file is open; otherwise Open creates it.
  if (pipeline_->IsOpen() && display_ != nullptr) {
    surface_ = new PlaybackSurface(display_, pipeline_.get());
    PlaceSurface();
    surface_->show();
  }
}

void TMediaPlayer::Open() {
  // Closing first means a failed Open leaves the device closed, with Error set by the branch that
  // throws.
  Close();
  if (file_name_.empty()) {
    SetError(kMciErrorNoFileName, "No file name was given to open.");
    throw EMCIDeviceError(error_message_);
  }
  struct stat st;
  // Only a readable regular file passes; missing files and directories fail here before the
  // pipeline is tried.
  if (::stat(file_name_.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
      ::access(file_name_.c_str(), R_OK) != 0) {
    SetError(kMciErrorFileNotFound, "The file \"" + file_name_ + "\" cannot be found or read.");
    throw EMCIDeviceError(error_message_);
  }
  PlaybackPipeline::Options options;
  options.grab_frames = true;
  options.render_audio = render_audio_;
  std::string why;
  if (!pipeline_->Open(file_name_, options, &why)) {
    SetError(kMciErrorInvalidFile, "The file cannot be played: " + why);
    throw EMCIDeviceError(error_message_);
  }
  time_format_ = tfMilliseconds;
  // A frame rate that is not positive falls back to 25, which keeps ToNs from dividing by zero.
  frame_rate_ = pipeline_->FrameRate() > 0 ? pipeline_->FrameRate() : 25.0;
  const QSize size = pipeline_->DisplaySize();
  // Width and height go into Right and Bottom, as MciRect's convention has it.
  display_rect_ = MciRect{0, 0, size.width(), size.height()};
  if (display_ != nullptr) {
    surface_ = new PlaybackSurface(display_, pipeline_.get());
    PlaceSurface();
    surface_->show();
  }
  SetError(kMciNoError, "The command was carried out.");
}

void TMediaPlayer::Close() {
  pipeline_->Close();
  delete surface_.data();
  display_rect_ = MciRect{};
  SetError(kMciNoError, "The command was carried out.");
}

bool TMediaPlayer::IsOpen() const { return pipeline_->IsOpen(); }

void TMediaPlayer::Play() {
  if (!CheckOpen()) return;
  const int64_t duration = pipeline_->DurationNs();
  // At or past the end playback restarts from 0; an unknown duration (0) never rewinds.
  if (duration > 0 && pipeline_->PositionNs() >= duration) pipeline_->Seek(0);
  pipeline_->Play();
}

void TMediaPlayer::Pause() {
  if (CheckOpen()) pipeline_->Pause();
}

void TMediaPlayer::Stop() {
  // Pause rather than stop, so the position is kept.
  if (CheckOpen()) pipeline_->Pause();
}

bool TMediaPlayer::Playing() const { return pipeline_->State() == PlaybackPipeline::kRunning; }

void TMediaPlayer::SetTimeFormat(TMPTimeFormats format) {
  time_format_ = format;
  SetError(kMciNoError, "The command was carried out.");
}

int64_t TMediaPlayer::FromNs(int64_t ns) const {
  if (time_format_ == tfFrames)
    return static_cast<int64_t>(static_cast<double>(ns) * frame_rate_ / 1e9);
  // Milliseconds: 2,000,000,000 ns gives 2000.
  return ns / 1000000;
}

int64_t TMediaPlayer::ToNs(int64_t value) const {
  // Inverse of FromNs: 50 frames at 25 fps give 2,000,000,000 ns.
  if (time_format_ == tfFrames) return static_cast<int64_t>(static_cast<double>(value) * 1e9 / frame_rate_);
  return value * 1000000;
}

int64_t TMediaPlayer::TrackLength(int track) const { return track == 1 ? Length() : 0; }

int64_t TMediaPlayer::Length() const { return FromNs(pipeline_->DurationNs()); }

int64_t TMediaPlayer::Position() const { return FromNs(pipeline_->PositionNs()); }

void TMediaPlayer::SetPosition(int64_t position) {
  if (!CheckOpen()) return;
  // Length is in the current time format, the same unit as position; the end itself is allowed.
  if (position < 0 || position > Length()) {
    SetError(kMciErrorOutsideRange, "The position lies outside the medium.");
    return;
  }
  // Pausing first leaves the device standing at the new position.
  pipeline_->Pause();
  pipeline_->Seek(ToNs(position));
}

MciRect TMediaPlayer::DisplayRect() const { return display_rect_; }

void TMediaPlayer::SetDisplayRect(const MciRect& rect) {
  if (!CheckOpen()) return;
  display_rect_ = rect;
  // A negative width or height becomes 0; Left and Top are kept as given.
  display_rect_.Right = std::max(rect.Right, 0);
  display_rect_.Bottom = std::max(rect.Bottom, 0);
  PlaceSurface();
}

void TMediaPlayer::PlaceSurface() {
  // Without a surface the rectangle is only stored; SetDisplay applies it later.
  if (surface_ == nullptr) return;
  surface_->setGeometry(display_rect_.Left, display_rect_.Top, display_rect_.Right,
                        display_rect_.Bottom);
  surface_->update();
}

void TMediaPlayer::OnFrame() {
  if (surface_ != nullptr) surface_->update();
}

void TMediaPlayer::OnEvents() {
  int code = 0;
  // Drains all pending events in one call.
  while (pipeline_->TakeEvent(&code)) {
    // The device stops at the end of the medium or on an error, where it is.
    if (code == PlaybackPipeline::kEventComplete || code == PlaybackPipeline::kEventErrorAbort)
      pipeline_->Pause();
  }
}

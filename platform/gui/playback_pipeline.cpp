#include "platform/gui/playback_pipeline.h"

struct PlaybackPipeline::Impl {};

PlaybackPipeline::PlaybackPipeline(QObject* parent) : QObject(parent) {}
PlaybackPipeline::~PlaybackPipeline() = default;
bool PlaybackPipeline::Open(const std::string&, const Options&, std::string* error) {
  if (error) *error = "not built";
  return false;
}
void PlaybackPipeline::Close() {}
bool PlaybackPipeline::IsOpen() const { return false; }
void PlaybackPipeline::Play() {}
void PlaybackPipeline::Pause() {}
void PlaybackPipeline::Stop() {}
int PlaybackPipeline::State() const { return kStopped; }
bool PlaybackPipeline::SetRate(double) { return false; }
double PlaybackPipeline::Rate() const { return 1.0; }
int64_t PlaybackPipeline::DurationNs() const { return 0; }
int64_t PlaybackPipeline::PositionNs() const { return 0; }
bool PlaybackPipeline::Seek(int64_t) { return false; }
QImage PlaybackPipeline::LastFrame() const { return {}; }
QSize PlaybackPipeline::VideoSize() const { return {}; }
QSize PlaybackPipeline::DisplaySize() const { return {}; }
double PlaybackPipeline::FrameRate() const { return 0; }
bool PlaybackPipeline::TakeEvent(int*) { return false; }

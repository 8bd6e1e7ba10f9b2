// The playback engine behind the view's playback object and the media player: one GStreamer
// pipeline that decodes a file, renders or discards its audio, and grabs its video frames as
// 32-bit RGB pictures. GStreamer's threads only store what they bring and post queued calls;
// the FrameReady and EventsPending signals are always raised on the engine's own thread.
#pragma once

#include <QImage>
#include <QObject>
#include <QSize>

#include <cstdint>
#include <memory>
#include <string>

class PlaybackPipeline : public QObject {
  Q_OBJECT

 public:
  struct Options {
    bool grab_frames = true;
    bool render_audio = true;
  };
  // Event codes of TakeEvent.
  static constexpr int kEventComplete = 1;
  static constexpr int kEventErrorAbort = 3;
  // States of State.
  static constexpr int kStopped = 0;
  static constexpr int kPaused = 1;
  static constexpr int kRunning = 2;

  explicit PlaybackPipeline(QObject* parent = nullptr);
  ~PlaybackPipeline() override;

  // Builds the pipeline for a file and waits (a bounded time) until it stands paused on its
  // first frame. On failure nothing is left open and error tells why.
  bool Open(const std::string& path, const Options& options, std::string* error);
  void Close();
  bool IsOpen() const;

  void Play();
  void Pause();
  // Pauses and goes back to the start.
  void Stop();
  int State() const;
  // false (nothing changed) for a rate that is not positive and finite, or without a pipeline.
  bool SetRate(double rate);
  double Rate() const;

  // Nanoseconds; 0 when closed or unknown.
  int64_t DurationNs() const;
  int64_t PositionNs() const;
  // Moves to a time (clamped to the stream) and waits, a bounded time, for its frame.
  // Positions are counted from the first frame.
  bool Seek(int64_t ns);

  // The last grabbed frame (null when none).
  QImage LastFrame() const;
  // Stored size of the frames and their size on a display with square pixels.
  QSize VideoSize() const;
  QSize DisplaySize() const;
  // Frames per second of the video, 0 when unknown.
  double FrameRate() const;
  // Takes one pending event; false when none.
  bool TakeEvent(int* code);

 signals:
  void FrameReady();
  void EventsPending();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

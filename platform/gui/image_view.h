// The main window's video view: a widget that shows one bitmap at a zoom in percent, with the
// playback object behind it. Frames grabbed while a file plays land in layer 0's bitmap; the
// view raises OnDShowNewFrame when a frame was grabbed and OnDShowEvent when the playback graph
// has events, both on the user-interface thread.
#pragma once

#include <QColor>
#include <QImage>
#include <QObject>
#include <QPoint>
#include <QRect>
#include <QSize>
#include <QWidget>

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

class PlaybackPipeline;

struct TBrush {
  QColor Color{Qt::white};
};

struct TPen {
  QColor Color{Qt::black};
  int Width = 1;
};

// Drawing on a bitmap: fill and outline colours, then shapes.
class TCanvas {
 public:
  explicit TCanvas(QImage* image) : image_(image) {}
  TBrush Brush;
  TPen Pen;
  // A closed polygon filled with the brush colour and outlined with the pen colour. Points
  // outside the bitmap are clipped.
  void Polygon(const QPoint* points, int count);
  void Polygon(std::initializer_list<QPoint> points);
  void Polygon(const std::vector<QPoint>& points);

 private:
  QImage* image_;
};

// A 32-bit RGB bitmap (QImage::Format_RGB32) with a canvas.
class TIEBitmap {
 public:
  TIEBitmap();
  TIEBitmap(const TIEBitmap&) = delete;
  TIEBitmap& operator=(const TIEBitmap&) = delete;
  int Width() const { return image_.width(); }
  int Height() const { return image_.height(); }
  // Gives the bitmap a new size; the contents are undefined until painted.
  void Allocate(int width, int height);
  // Takes a picture (converted to 32-bit RGB when it is in another format).
  void Assign(const QImage& image);
  // The size at which the picture is shown at 100 %: its display aspect ratio on square screen
  // pixels (a 720 x 576 picture of 16:9 is shown 1024 x 576). The stored size unless a
  // display size was given; Allocate and Assign reset it.
  QSize DisplaySize() const;
  // An empty or non-positive size means the stored size.
  void SetDisplaySize(QSize size);
  TCanvas* GetCanvas() { return &canvas_; }
  const QImage& Image() const { return image_; }
  QImage& Image() { return image_; }

 private:
  QImage image_;
  TCanvas canvas_;
  QSize display_size_;
};

struct TIELayer {
  TIEBitmap* Bitmap = nullptr;
};

// Event codes that GetEventCode hands out.
constexpr int kGraphEventComplete = 1;    // the stream played to its end
constexpr int kGraphEventErrorAbort = 3;  // playback stopped on an error

// Graph states that State reports.
constexpr int kGraphStateStopped = 0;
constexpr int kGraphStatePaused = 1;
constexpr int kGraphStateRunning = 2;

// Plays one file: decodes it, renders its audio (or discards it, when audio rendering is off
// or no audio device works) and grabs every shown video frame as 32-bit RGB. Positions and
// the duration are counts of 100 ns. A call that cannot be carried out is ignored. Frames and
// graph events are announced by the signals below, always on the object's (user-interface)
// thread.
class TIEDirectShow : public QObject {
  Q_OBJECT

 public:
  explicit TIEDirectShow(QObject* parent = nullptr);
  ~TIEDirectShow() override;

  // Settings read by Connect.
  void SetFileInput(const std::string& path) { file_input_ = path; }
  const std::string& FileInput() const { return file_input_; }
  void SetEnableSampleGrabber(bool on) { sample_grabber_ = on; }
  bool EnableSampleGrabber() const { return sample_grabber_; }
  void SetRenderAudio(bool on) { render_audio_ = on; }
  bool RenderAudio() const { return render_audio_; }

  // Builds the graph for FileInput and brings it to a paused state on its first frame, so that
  // the duration is known. When the file cannot be played no graph is left.
  void Connect();
  // Tears the graph down; harmless without one.
  void Disconnect();
  bool GetGraphCreated() const;

  void Run();
  void Pause();
  // Stops and goes back to the start of the stream.
  void Stop();
  // kGraphStateStopped, kGraphStatePaused or kGraphStateRunning (also without a graph: 0).
  int State() const;
  // Playback speed; 1 is normal, and every new graph starts at 1. Rates that are not positive
  // and finite are refused, and without a graph the call has no effect.
  void SetRate(double rate);
  double GetRate() const;

  // 0 without a graph or when the stream tells no duration. Positions count from the first
  // picture, whatever time stamp the stream gives it.
  int64_t GetDuration() const;
  int64_t GetPosition() const;
  // Moves to the frame at that time and waits (a bounded time) until it is grabbed.
  void SetPosition(int64_t position);

  // Copies the last grabbed frame into the bitmap, with its display size; false (bitmap
  // unchanged) when none.
  bool GetSample(TIEBitmap* bitmap) const;
  // Takes one pending graph event; false when none is pending.
  bool GetEventCode(int& event) const;
  // Size of the video frames, 0 x 0 before the first frame.
  QSize VideoSize() const;

 signals:
  void NewFrame();
  void GraphEvent();

 private:
  std::string file_input_;
  bool sample_grabber_ = false;
  bool render_audio_ = true;
  std::unique_ptr<PlaybackPipeline> pipeline_;
};

class TImageEnIO {
 public:
  explicit TImageEnIO(TIEDirectShow* dshow) : dshow_(dshow) {}
  TIEDirectShow* GetDShowParams() const { return dshow_; }

 private:
  TIEDirectShow* dshow_;
};

class TImageEnView : public QWidget {
  Q_OBJECT

 public:
  explicit TImageEnView(QWidget* parent = nullptr);
  ~TImageEnView() override;

  TImageEnIO* GetImageEnIO() { return &io_; }
  // The shown bitmap (that of layer 0, the only layer).
  TIEBitmap* GetIEBitmap() { return &bitmap_; }
  // Layer 0; null for any other index.
  TIELayer* GetLayer(int index);

  // Repaints the view with the bitmap's current contents and size.
  void Update();
  // Zoom in percent (100 shows the bitmap at its display size).
  double Zoom() const { return zoom_; }
  void SetZoom(double percent);
  // Sets the zoom so that the whole bitmap fits the view with its proportions kept; nothing
  // happens while the bitmap or the view is empty.
  void Fit();
  // Where the bitmap is drawn at the current zoom, in widget coordinates: centred, and
  // reaching past the edges when it is larger than the view.
  QRect ImageRect() const;

  void SetBackground(const QColor& color);
  QColor Background() const { return background_; }

  // Raised on the user-interface thread.
  std::function<void()> OnDShowNewFrame;
  std::function<void()> OnDShowEvent;

 signals:
  void DShowNewFrame();
  void DShowEvent();

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  void RaiseNewFrame();
  void RaiseEvent();

  TIEDirectShow dshow_;
  TImageEnIO io_;
  TIEBitmap bitmap_;
  TIELayer layer_;
  double zoom_ = 100.0;
  QColor background_{0x80, 0x80, 0x80};
};

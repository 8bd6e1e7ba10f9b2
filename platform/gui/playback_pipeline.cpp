#include "platform/gui/playback_pipeline.h"

#include "platform/gui/playback_duration.h"

#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <gst/video/video.h>

#include <QMetaObject>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>

namespace {

// How long Open waits for the first frame and a seek for its frame. Generous: a decoder in a
// sanitised build on a busy machine is slow to start.
constexpr GstClockTime kOpenTimeout = 30 * GST_SECOND;
constexpr GstClockTime kSeekTimeout = 10 * GST_SECOND;

void EnsureGstInit() {
  static std::once_flag once;
  std::call_once(once, [] { gst_init(nullptr, nullptr); });
}

// A sink that throws its data away at playback speed.
GstElement* MakeFakeSink() {
  GstElement* sink = gst_element_factory_make("fakesink", nullptr);
  if (sink != nullptr) g_object_set(sink, "sync", TRUE, nullptr);
  return sink;
}

// The audio output: the element named by TARVO_AUDIO_SINK when set ("fakesink" discards the
// sound, as tests and headless machines want), else the automatic choice of the system's audio
// sink. When that cannot open any device the sound is discarded.
GstElement* MakeAudioSink() {
  const char* name = std::getenv("TARVO_AUDIO_SINK");
  if (name != nullptr && *name != '\0') {
    if (std::strcmp(name, "fakesink") == 0) return MakeFakeSink();
    if (GstElement* sink = gst_element_factory_make(name, nullptr)) return sink;
    return MakeFakeSink();
  }
  GstElement* sink = gst_element_factory_make("autoaudiosink", nullptr);
  if (sink == nullptr) return MakeFakeSink();
  if (gst_element_set_state(sink, GST_STATE_READY) == GST_STATE_CHANGE_FAILURE) {
    gst_element_set_state(sink, GST_STATE_NULL);
    gst_object_unref(sink);
    return MakeFakeSink();
  }
  return sink;
}

}  // namespace

struct PlaybackPipeline::Impl {
  PlaybackPipeline* owner = nullptr;
  GstElement* pipeline = nullptr;  // the playbin; owns the sinks

  // UI-thread state.
  int state = kStopped;
  double rate = 1.0;
  mutable int64_t duration_ns = 0;
  int64_t measured_duration_ns = 0;  // the stream's own figure, preferred when known
  // Stream time of the first frame: demultiplexers carry the streams' time stamps into the
  // stream time, so a program or transport stream's first frame may stand at 0.5 s. Positions
  // are counted from that frame.
  int64_t start_ns = 0;
  mutable int64_t position_ns = 0;

  // Shared with GStreamer's threads.
  std::atomic<bool> accepting_events{false};
  std::atomic<bool> frame_posted{false};
  std::atomic<bool> events_posted{false};
  std::atomic<int64_t> last_frame_ns{-1};  // stream time of the last frame grabbed
  mutable std::mutex mutex;
  QImage frame;
  QSize video_size;
  QSize display_size;
  double frame_rate = 0;
  std::deque<int> events;
  std::string last_error;

  void StoreSample(GstSample* sample);
  void PushEvent(int code);
  bool WaitSettled(GstClockTime timeout) const;
  bool RawSeek(int64_t stream_ns);
  bool SeekTo(int64_t ns);
  // The shown picture was reached by stepping after an earlier seek: the sound stands at
  // that earlier time, so playing starts with a seek.
  bool stepped = false;

  static GstFlowReturn OnPreroll(GstAppSink* sink, gpointer data);
  static GstFlowReturn OnSample(GstAppSink* sink, gpointer data);
  static GstBusSyncReply OnBusMessage(GstBus* bus, GstMessage* message, gpointer data);
};

// Runs on a streaming thread: copies the frame out, then announces it once per batch.
void PlaybackPipeline::Impl::StoreSample(GstSample* sample) {
  if (sample == nullptr) return;
  GstCaps* caps = gst_sample_get_caps(sample);
  GstBuffer* buffer = gst_sample_get_buffer(sample);
  GstVideoInfo info;
  if (caps == nullptr || buffer == nullptr || !gst_video_info_from_caps(&info, caps) ||
      GST_VIDEO_INFO_FORMAT(&info) != GST_VIDEO_FORMAT_BGRx) {
    return;
  }
  GstVideoFrame vframe;
  if (!gst_video_frame_map(&vframe, &info, buffer, GST_MAP_READ)) return;
  const int width = GST_VIDEO_FRAME_WIDTH(&vframe);
  const int height = GST_VIDEO_FRAME_HEIGHT(&vframe);
  QImage image(width, height, QImage::Format_RGB32);
  if (!image.isNull()) {
    const auto* src = static_cast<const uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(&vframe, 0));
    const int src_stride = GST_VIDEO_FRAME_PLANE_STRIDE(&vframe, 0);
    const size_t row_bytes = static_cast<size_t>(width) * 4;
    for (int y = 0; y < height; ++y)
      std::memcpy(image.scanLine(y), src + static_cast<ptrdiff_t>(y) * src_stride, row_bytes);
  }
  gst_video_frame_unmap(&vframe);
  if (image.isNull()) return;
  const GstSegment* segment = gst_sample_get_segment(sample);
  const GstClockTime pts = GST_BUFFER_PTS(buffer);
  if (segment != nullptr && GST_CLOCK_TIME_IS_VALID(pts)) {
    const guint64 t = gst_segment_to_stream_time(segment, GST_FORMAT_TIME, pts);
    if (GST_CLOCK_TIME_IS_VALID(t)) last_frame_ns = static_cast<int64_t>(t);
  }

  const int par_n = std::max(GST_VIDEO_INFO_PAR_N(&info), 1);
  const int par_d = std::max(GST_VIDEO_INFO_PAR_D(&info), 1);
  const int display_width =
      static_cast<int>(std::clamp<int64_t>(int64_t{width} * par_n / par_d, 1, 1 << 16));
  const double fps = GST_VIDEO_INFO_FPS_D(&info) > 0 && GST_VIDEO_INFO_FPS_N(&info) > 0
                         ? static_cast<double>(GST_VIDEO_INFO_FPS_N(&info)) / GST_VIDEO_INFO_FPS_D(&info)
                         : 0.0;
  {
    std::lock_guard<std::mutex> lock(mutex);
    frame = std::move(image);
    video_size = QSize(width, height);
    display_size = QSize(display_width, height);
    frame_rate = fps;
  }
  if (!frame_posted.exchange(true)) {
    QMetaObject::invokeMethod(owner, [this] {
      frame_posted = false;
      emit owner->FrameReady();
    }, Qt::QueuedConnection);
  }
}

void PlaybackPipeline::Impl::PushEvent(int code) {
  {
    std::lock_guard<std::mutex> lock(mutex);
    events.push_back(code);
  }
  if (!events_posted.exchange(true)) {
    QMetaObject::invokeMethod(owner, [this] {
      events_posted = false;
      emit owner->EventsPending();
    }, Qt::QueuedConnection);
  }
}

GstFlowReturn PlaybackPipeline::Impl::OnPreroll(GstAppSink* sink, gpointer data) {
  GstSample* sample = gst_app_sink_pull_preroll(sink);
  static_cast<Impl*>(data)->StoreSample(sample);
  if (sample != nullptr) gst_sample_unref(sample);
  return GST_FLOW_OK;
}

GstFlowReturn PlaybackPipeline::Impl::OnSample(GstAppSink* sink, gpointer data) {
  GstSample* sample = gst_app_sink_pull_sample(sink);
  static_cast<Impl*>(data)->StoreSample(sample);
  if (sample != nullptr) gst_sample_unref(sample);
  return GST_FLOW_OK;
}

// Runs on whichever thread posts: keeps what the UI thread needs and drops the message.
GstBusSyncReply PlaybackPipeline::Impl::OnBusMessage(GstBus*, GstMessage* message, gpointer data) {
  auto* impl = static_cast<Impl*>(data);
  switch (GST_MESSAGE_TYPE(message)) {
    case GST_MESSAGE_EOS:
      if (impl->accepting_events) impl->PushEvent(kEventComplete);
      break;
    case GST_MESSAGE_ERROR: {
      GError* error = nullptr;
      gst_message_parse_error(message, &error, nullptr);
      {
        std::lock_guard<std::mutex> lock(impl->mutex);
        impl->last_error = error != nullptr && error->message != nullptr ? error->message
                                                                          : "unknown error";
      }
      if (error != nullptr) g_error_free(error);
      if (impl->accepting_events) impl->PushEvent(kEventErrorAbort);
      break;
    }
    default:
      break;
  }
  return GST_BUS_DROP;
}

bool PlaybackPipeline::Impl::WaitSettled(GstClockTime timeout) const {
  return gst_element_get_state(pipeline, nullptr, nullptr, timeout) == GST_STATE_CHANGE_SUCCESS;
}

bool PlaybackPipeline::Impl::RawSeek(int64_t stream_ns) {
  last_frame_ns = -1;
  stepped = false;
  const auto flags = static_cast<GstSeekFlags>(GST_SEEK_FLAG_FLUSH | GST_SEEK_FLAG_ACCURATE);
  if (!gst_element_seek(pipeline, rate, GST_FORMAT_TIME, flags, GST_SEEK_TYPE_SET, stream_ns,
                        GST_SEEK_TYPE_NONE, GST_CLOCK_TIME_NONE)) {
    return false;
  }
  return WaitSettled(kSeekTimeout);
}

bool PlaybackPipeline::Impl::SeekTo(int64_t ns) {
  const int64_t target = ns + start_ns;
  bool ok = RawSeek(target);
  position_ns = ns;
  double fps = 0;
  {
    std::lock_guard<std::mutex> lock(mutex);
    fps = frame_rate;
  }
  // The program-stream demultiplexer lands after the asked time: on the first picture it can
  // decode after the pack whose clock reference is that time. While paused, seek earlier and
  // step forward picture by picture to the asked one. (While playing that would leave the
  // sound behind the pictures, so the stream plays on from where it landed.)
  if (!ok || fps <= 0 || state == kRunning) return ok;
  const int64_t frame = static_cast<int64_t>(1e9 / fps);
  int64_t shown = last_frame_ns;
  int64_t lead = 0;
  for (int tries = 0; tries < 4 && shown > target + frame / 2; ++tries) {
    lead = lead == 0 ? shown - target + GST_SECOND : lead * 2;
    // Before the first picture if need be: the demultiplexer then reads from the file's start.
    const int64_t from = std::max<int64_t>(target - lead, 0);
    ok = RawSeek(from) && ok;
    shown = last_frame_ns;
    if (from == 0) break;
  }
  if (ok && shown >= 0 && shown < target - frame / 2) {
    const auto steps = static_cast<guint64>(std::llround(static_cast<double>(target - shown) / frame));
    gst_element_send_event(pipeline, gst_event_new_step(GST_FORMAT_BUFFERS, steps, 1.0, TRUE, FALSE));
    ok = WaitSettled(kSeekTimeout);
    stepped = true;
  }
  return ok;
}

PlaybackPipeline::PlaybackPipeline(QObject* parent) : QObject(parent), impl_(std::make_unique<Impl>()) {
  impl_->owner = this;
}

PlaybackPipeline::~PlaybackPipeline() { Close(); }

bool PlaybackPipeline::Open(const std::string& path, const Options& options, std::string* error) {
  Close();
  EnsureGstInit();
  auto fail = [&](const std::string& why) {
    if (error != nullptr) *error = why;
    Close();
    return false;
  };
  if (path.empty()) return fail("no file name");

  GError* gerror = nullptr;
  gchar* uri = gst_filename_to_uri(path.c_str(), &gerror);
  if (uri == nullptr) {
    std::string why = gerror != nullptr && gerror->message != nullptr ? gerror->message : "bad file name";
    if (gerror != nullptr) g_error_free(gerror);
    return fail(why);
  }
  Impl& d = *impl_;
  d.pipeline = gst_element_factory_make("playbin", nullptr);
  if (d.pipeline == nullptr) {
    g_free(uri);
    return fail("the GStreamer playback element is missing");
  }
  gst_object_ref_sink(d.pipeline);
  g_object_set(d.pipeline, "uri", uri, nullptr);
  g_free(uri);
  // Pictures and sound only: no subtitles drawn into the grabbed frames.
  gst_util_set_object_arg(G_OBJECT(d.pipeline), "flags", "video+audio+soft-volume");

  GstElement* video_sink = nullptr;
  if (options.grab_frames) {
    video_sink = gst_element_factory_make("appsink", nullptr);
    if (video_sink != nullptr) {
      GstCaps* caps = gst_caps_new_simple("video/x-raw", "format", G_TYPE_STRING, "BGRx", nullptr);
      g_object_set(video_sink, "caps", caps, "sync", TRUE, "enable-last-sample", FALSE,
                   "max-buffers", 2u, nullptr);
      gst_caps_unref(caps);
      GstAppSinkCallbacks callbacks{};
      callbacks.new_preroll = &Impl::OnPreroll;
      callbacks.new_sample = &Impl::OnSample;
      gst_app_sink_set_callbacks(GST_APP_SINK(video_sink), &callbacks, impl_.get(), nullptr);
    }
  } else {
    video_sink = MakeFakeSink();
  }
  GstElement* audio_sink = options.render_audio ? MakeAudioSink() : MakeFakeSink();
  if (video_sink == nullptr || audio_sink == nullptr) {
    if (video_sink != nullptr) gst_object_unref(gst_object_ref_sink(video_sink));
    if (audio_sink != nullptr) {
      gst_element_set_state(audio_sink, GST_STATE_NULL);
      gst_object_unref(gst_object_ref_sink(audio_sink));
    }
    return fail("the GStreamer sink elements are missing");
  }
  g_object_set(d.pipeline, "video-sink", video_sink, "audio-sink", audio_sink, nullptr);

  GstBus* bus = gst_element_get_bus(d.pipeline);
  gst_bus_set_sync_handler(bus, &Impl::OnBusMessage, impl_.get(), nullptr);
  gst_object_unref(bus);

  if (gst_element_set_state(d.pipeline, GST_STATE_PAUSED) == GST_STATE_CHANGE_FAILURE ||
      !d.WaitSettled(kOpenTimeout)) {
    std::string why;
    {
      std::lock_guard<std::mutex> lock(d.mutex);
      why = d.last_error;
    }
    return fail(why.empty() ? "the file could not be started" : why);
  }
  d.state = kPaused;
  d.rate = 1.0;
  d.accepting_events = true;
  // Positions count from the first picture (a stream's audio may begin before or after it).
  gint64 first = 0;
  if (d.last_frame_ns.load() >= 0)
    d.start_ns = d.last_frame_ns.load();
  else
    d.start_ns = gst_element_query_position(d.pipeline, GST_FORMAT_TIME, &first) && first > 0 ? first : 0;
  // Demultiplexers and parsers estimate the duration of MPEG streams (an elementary stream
  // gets none at first); the stream's own time stamps or pictures tell it to the frame. That
  // figure is taken unless it is far from the framework's, which would mean it misread.
  const int64_t estimated = DurationNs();
  const int64_t measured = MeasureMpegDurationNs(path);
  if (measured > 0 &&
      (estimated <= 0 || std::llabs(measured - estimated) <= std::max<int64_t>(2 * GST_SECOND, estimated / 10))) {
    d.measured_duration_ns = measured;
  }
  return true;
}

void PlaybackPipeline::Close() {
  Impl& d = *impl_;
  d.accepting_events = false;
  if (d.pipeline != nullptr) {
    gst_element_set_state(d.pipeline, GST_STATE_NULL);
    GstBus* bus = gst_element_get_bus(d.pipeline);
    gst_bus_set_sync_handler(bus, nullptr, nullptr, nullptr);
    gst_object_unref(bus);
    gst_object_unref(d.pipeline);
    d.pipeline = nullptr;
  }
  d.state = kStopped;
  d.rate = 1.0;
  d.duration_ns = 0;
  d.measured_duration_ns = 0;
  d.start_ns = 0;
  d.last_frame_ns = -1;
  d.position_ns = 0;
  std::lock_guard<std::mutex> lock(d.mutex);
  d.frame = QImage();
  d.video_size = QSize();
  d.display_size = QSize();
  d.frame_rate = 0;
  d.events.clear();
  d.last_error.clear();
}

bool PlaybackPipeline::IsOpen() const { return impl_->pipeline != nullptr; }

void PlaybackPipeline::Play() {
  if (!IsOpen()) return;
  if (impl_->stepped) impl_->RawSeek(impl_->start_ns + PositionNs());
  if (gst_element_set_state(impl_->pipeline, GST_STATE_PLAYING) != GST_STATE_CHANGE_FAILURE)
    impl_->state = kRunning;
}

void PlaybackPipeline::Pause() {
  if (!IsOpen()) return;
  if (gst_element_set_state(impl_->pipeline, GST_STATE_PAUSED) != GST_STATE_CHANGE_FAILURE)
    impl_->state = kPaused;
}

void PlaybackPipeline::Stop() {
  if (!IsOpen()) return;
  gst_element_set_state(impl_->pipeline, GST_STATE_PAUSED);
  impl_->SeekTo(0);
  impl_->state = kStopped;
}

int PlaybackPipeline::State() const { return IsOpen() ? impl_->state : kStopped; }

bool PlaybackPipeline::SetRate(double rate) {
  if (!IsOpen() || !std::isfinite(rate) || rate <= 0) return false;
  const int64_t position = PositionNs();
  const double old_rate = impl_->rate;
  impl_->rate = rate;
  if (!impl_->SeekTo(position)) {
    impl_->rate = old_rate;
    return false;
  }
  return true;
}

double PlaybackPipeline::Rate() const { return impl_->rate; }

int64_t PlaybackPipeline::DurationNs() const {
  if (!IsOpen()) return 0;
  if (impl_->measured_duration_ns > 0) return impl_->measured_duration_ns;
  gint64 value = 0;
  if (gst_element_query_duration(impl_->pipeline, GST_FORMAT_TIME, &value) && value > 0)
    impl_->duration_ns = value;
  return impl_->duration_ns;
}

int64_t PlaybackPipeline::PositionNs() const {
  if (!IsOpen()) return 0;
  gint64 value = 0;
  if (gst_element_query_position(impl_->pipeline, GST_FORMAT_TIME, &value) && value >= 0)
    impl_->position_ns = std::max<int64_t>(value - impl_->start_ns, 0);
  const int64_t duration = DurationNs();
  return duration > 0 ? std::min(impl_->position_ns, duration) : impl_->position_ns;
}

bool PlaybackPipeline::Seek(int64_t ns) {
  if (!IsOpen()) return false;
  const int64_t duration = DurationNs();
  ns = std::max<int64_t>(ns, 0);
  if (duration > 0) ns = std::min(ns, duration);
  return impl_->SeekTo(ns);
}

QImage PlaybackPipeline::LastFrame() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->frame;
}

QSize PlaybackPipeline::VideoSize() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->video_size;
}

QSize PlaybackPipeline::DisplaySize() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->display_size;
}

double PlaybackPipeline::FrameRate() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->frame_rate;
}

bool PlaybackPipeline::TakeEvent(int* code) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  if (impl_->events.empty()) return false;
  if (code != nullptr) *code = impl_->events.front();
  impl_->events.pop_front();
  return true;
}

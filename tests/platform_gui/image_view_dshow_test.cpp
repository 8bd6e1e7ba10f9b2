// The view's playback object on the fixture streams, against ffmpeg's view of them.
#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QTest>
#include <QThread>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <string>

#include "platform/gui/image_view.h"
#include "playback_test_support.h"

namespace {

using playback_test::EnsureApp;
using testing_support::fixture;

constexpr int64_t kSecond = 10000000;  // in 100 ns
constexpr int kWaitMs = 20000;

// A view with the graph of one file built as the main window builds it.
struct Player {
  explicit Player(const std::string& path, bool grab = true) {
    EnsureApp();
    view = std::make_unique<TImageEnView>();
    view->resize(400, 300);
    ds = view->GetImageEnIO()->GetDShowParams();
    view->OnDShowNewFrame = [this] {
      ++frames;
      if (QThread::currentThread() != QCoreApplication::instance()->thread()) off_thread = true;
    };
    view->OnDShowEvent = [this] {
      int code = 0;
      while (ds->GetEventCode(code)) {
        last_event = code;
        if (code == kGraphEventComplete) ++completes;
      }
    };
    ds->SetFileInput(path);
    ds->SetEnableSampleGrabber(grab);
    ds->SetRenderAudio(true);
    ds->Connect();
  }
  std::unique_ptr<TImageEnView> view;
  TIEDirectShow* ds = nullptr;
  int frames = 0;
  bool off_thread = false;
  int completes = 0;
  int last_event = 0;
};

struct StreamCase {
  const char* name;
  double frame_seconds;
};
const StreamCase kStreams[] = {
    {"ps_closed.mpg", 0.04},  {"ts_188.ts", 0.04},        {"video_open.m2v", 0.04},
    {"video.m1v", 0.04},      {"mpeg1_system.mpg", 0.04}, {"ps_ntsc_df.mpg", 1001.0 / 30000},
    {"video_ntsc_df.m2v", 1001.0 / 30000}, {"video_mjpeg.avi", 0.04},
};

class Streams : public testing::TestWithParam<StreamCase> {};

TEST_P(Streams, DurationWithinOneFrameOfFfmpegAndFirstPictureAtStreamSize) {
  const std::string path = fixture(GetParam().name);
  const double expected = playback_test::FfprobeDurationSeconds(path);
  ASSERT_GT(expected, 0);
  int width = 0, height = 0;
  ASSERT_TRUE(playback_test::FfprobeSize(path, &width, &height));

  Player p(path);
  ASSERT_TRUE(p.ds->GetGraphCreated());
  EXPECT_NEAR(static_cast<double>(p.ds->GetDuration()) / kSecond, expected, GetParam().frame_seconds);
  EXPECT_EQ(p.ds->GetPosition(), 0);
  EXPECT_EQ(p.ds->State(), kGraphStatePaused);
  // The first frame stands ready before playing.
  TIEBitmap bitmap;
  ASSERT_TRUE(p.ds->GetSample(&bitmap));
  EXPECT_EQ(bitmap.Width(), width);
  EXPECT_EQ(bitmap.Height(), height);
  const QImage first = playback_test::FfmpegFrame(path, 0, width, height);
  EXPECT_LT(playback_test::MeanDifference(bitmap.Image(), first), 6.0);
}

TEST_P(Streams, SeekShowsTheFrameOfThatTime) {
  const std::string path = fixture(GetParam().name);
  int width = 0, height = 0;
  ASSERT_TRUE(playback_test::FfprobeSize(path, &width, &height));
  Player p(path);
  ASSERT_TRUE(p.ds->GetGraphCreated());
  // The frame about 0.6 s in, which lies inside a group of pictures (the program-stream
  // demultiplexer lands late there), then one at the start of the stream.
  const int n = static_cast<int>(std::lround(0.6 / GetParam().frame_seconds));
  const int64_t target = static_cast<int64_t>(n * GetParam().frame_seconds * kSecond) + 1000;
  p.ds->SetPosition(target);
  EXPECT_NEAR(static_cast<double>(p.ds->GetPosition()), static_cast<double>(target), GetParam().frame_seconds * kSecond);
  TIEBitmap bitmap;
  ASSERT_TRUE(p.ds->GetSample(&bitmap));
  const double at = playback_test::MeanDifference(bitmap.Image(), playback_test::FfmpegFrame(path, n, width, height));
  const double before = playback_test::MeanDifference(bitmap.Image(), playback_test::FfmpegFrame(path, n - 1, width, height));
  const double after = playback_test::MeanDifference(bitmap.Image(), playback_test::FfmpegFrame(path, n + 1, width, height));
  EXPECT_LT(at, before);
  EXPECT_LT(at, after);
  p.ds->SetPosition(0);
  EXPECT_LT(p.ds->GetPosition(), GetParam().frame_seconds * kSecond);
  ASSERT_TRUE(p.ds->GetSample(&bitmap));
  EXPECT_LT(playback_test::MeanDifference(bitmap.Image(), playback_test::FfmpegFrame(path, 0, width, height)),
            playback_test::MeanDifference(bitmap.Image(), playback_test::FfmpegFrame(path, 1, width, height)));
}

INSTANTIATE_TEST_SUITE_P(Fixtures, Streams, testing::ValuesIn(kStreams), [](const auto& info) {
  std::string s = info.param.name;
  for (char& c : s)
    if (c == '.') c = '_';
  return s;
});

// Anamorphic pictures (16:9 and 4:3 on non-square samples) are shown at their display aspect
// ratio, as ffprobe gives it; square samples at their stored size.
TEST(DirectShow, PicturesAreShownAtTheirDisplayAspect) {
  for (const char* name : {"ps_aspect_16_9.mpg", "ps_aspect_4_3.mpg", "video_43.m2v", "ps_closed.mpg"}) {
    SCOPED_TRACE(name);
    const std::string path = fixture(name);
    int width = 0, height = 0, shown_w = 0, shown_h = 0;
    ASSERT_TRUE(playback_test::FfprobeSize(path, &width, &height));
    ASSERT_TRUE(playback_test::FfprobeDisplaySize(path, &shown_w, &shown_h));
    Player p(path);
    ASSERT_TRUE(p.ds->GetGraphCreated());
    TIEBitmap* bitmap = p.view->GetLayer(0)->Bitmap;
    ASSERT_TRUE(p.ds->GetSample(bitmap));
    // The picture keeps its samples; only the way it is shown changes.
    EXPECT_EQ(bitmap->Width(), width);
    EXPECT_EQ(bitmap->Height(), height);
    EXPECT_NEAR(bitmap->DisplaySize().width(), shown_w, 1);
    EXPECT_EQ(bitmap->DisplaySize().height(), shown_h);
    p.view->resize(1200, 800);
    p.view->SetZoom(100);
    EXPECT_NEAR(p.view->ImageRect().width(), shown_w, 1);
    EXPECT_EQ(p.view->ImageRect().height(), shown_h);
    // Fit keeps the display proportions.
    p.view->resize(400, 300);
    p.view->Fit();
    const QRect fit = p.view->ImageRect();
    EXPECT_NEAR(static_cast<double>(fit.width()) / fit.height(), static_cast<double>(shown_w) / shown_h, 0.01);
  }
}

TEST(DirectShow, RunDeliversFramesOnTheUiThreadAndAdvances) {
  Player p(fixture("ps_closed.mpg"));
  ASSERT_TRUE(p.ds->GetGraphCreated());
  p.frames = 0;
  p.ds->Run();
  EXPECT_EQ(p.ds->State(), kGraphStateRunning);
  ASSERT_TRUE(QTest::qWaitFor([&] { return p.frames >= 5; }, kWaitMs));
  EXPECT_FALSE(p.off_thread);
  ASSERT_TRUE(QTest::qWaitFor([&] { return p.ds->GetPosition() > kSecond / 2; }, kWaitMs));
  TIEBitmap bitmap;
  ASSERT_TRUE(p.ds->GetSample(&bitmap));
  EXPECT_EQ(bitmap.Width(), 352);
  // Into layer 0 as the main window grabs it.
  ASSERT_TRUE(p.ds->GetSample(p.view->GetLayer(0)->Bitmap));
  EXPECT_EQ(p.view->GetIEBitmap()->Width(), 352);
}

TEST(DirectShow, PauseHoldsAndStopReturnsToTheStart) {
  for (const char* name : {"ts_188.ts", "ps_closed.mpg"}) {
    SCOPED_TRACE(name);
    const std::string path = fixture(name);
    Player p(path);
    ASSERT_TRUE(p.ds->GetGraphCreated());
    p.ds->Run();
    ASSERT_TRUE(QTest::qWaitFor([&] { return p.ds->GetPosition() > kSecond / 2; }, kWaitMs));
    p.ds->Pause();
    EXPECT_EQ(p.ds->State(), kGraphStatePaused);
    QTest::qWait(200);
    const int64_t held = p.ds->GetPosition();
    QTest::qWait(400);
    EXPECT_NEAR(static_cast<double>(p.ds->GetPosition()), static_cast<double>(held), kSecond / 25.0);
    EXPECT_GT(held, kSecond / 2);
    p.ds->Stop();
    EXPECT_EQ(p.ds->State(), kGraphStateStopped);
    EXPECT_EQ(p.ds->GetPosition(), 0);
    // Stopped on the first picture.
    TIEBitmap bitmap;
    ASSERT_TRUE(p.ds->GetSample(&bitmap));
    EXPECT_LT(playback_test::MeanDifference(bitmap.Image(), playback_test::FfmpegFrame(path, 0, 352, 288)),
              playback_test::MeanDifference(bitmap.Image(), playback_test::FfmpegFrame(path, 1, 352, 288)));
    // Run after Stop plays from the start again.
    p.ds->Run();
    EXPECT_EQ(p.ds->State(), kGraphStateRunning);
    ASSERT_TRUE(QTest::qWaitFor([&] { return p.ds->GetPosition() > kSecond / 5; }, kWaitMs));
    EXPECT_LT(p.ds->GetPosition(), 2 * kSecond);
  }
}

class SeekWhilePlaying : public testing::TestWithParam<const char*> {};

TEST_P(SeekWhilePlaying, LandsWithinAFrame) {
  const std::string path = fixture(GetParam());
  Player p(path);
  ASSERT_TRUE(p.ds->GetGraphCreated());
  p.ds->SetPosition(2 * kSecond);
  EXPECT_NEAR(static_cast<double>(p.ds->GetPosition()), 2.0 * kSecond, kSecond / 25.0);
  p.ds->SetPosition(kSecond / 2);
  EXPECT_NEAR(static_cast<double>(p.ds->GetPosition()), 0.5 * kSecond, kSecond / 25.0);
  p.ds->Run();
  // The picture is that of frame 25 or one shortly after it, not one before. A seek while
  // playing races the pipeline's own clock, which on a loaded machine can show a picture from
  // before the seek has settled: the seek is tried up to three times.
  TIEBitmap bitmap;
  double best = 1e9;
  for (int attempt = 0; attempt < 3 && best >= 3.0; ++attempt) {
    p.ds->SetPosition(kSecond);
    const int64_t after = p.ds->GetPosition();
    EXPECT_GE(after, kSecond - kSecond / 25);
    EXPECT_LT(after, kSecond + kSecond / 2);
    EXPECT_EQ(p.ds->State(), kGraphStateRunning);
    ASSERT_TRUE(p.ds->GetSample(&bitmap));
    for (int n = 25; n <= 31; ++n)
      best = std::min(best, playback_test::MeanDifference(bitmap.Image(), playback_test::FfmpegFrame(path, n, 352, 288)));
  }
  EXPECT_LT(best, 3.0);
  EXPECT_LT(best, playback_test::MeanDifference(bitmap.Image(), playback_test::FfmpegFrame(path, 24, 352, 288)));
  // Outside the stream: held at its ends.
  p.ds->Pause();
  p.ds->SetPosition(-5 * kSecond);
  EXPECT_LT(p.ds->GetPosition(), kSecond / 25);
}

INSTANTIATE_TEST_SUITE_P(Streams, SeekWhilePlaying,
                         testing::Values("video_open.m2v", "ps_closed.mpg", "ts_188.ts", "mpeg1_system.mpg"),
                         [](const auto& info) {
                           std::string s = info.param;
                           for (char& c : s)
                             if (c == '.') c = '_';
                           return s;
                         });

TEST(DirectShow, PlayAfterASeekInsideAGroupGoesOn) {
  Player p(fixture("ps_closed.mpg"));
  ASSERT_TRUE(p.ds->GetGraphCreated());
  p.ds->SetPosition(kSecond * 7 / 10);
  EXPECT_NEAR(static_cast<double>(p.ds->GetPosition()), 0.7 * kSecond, kSecond / 25.0);
  p.frames = 0;
  p.ds->Run();
  ASSERT_TRUE(QTest::qWaitFor([&] { return p.frames >= 3 && p.ds->GetPosition() > kSecond; }, kWaitMs));
  EXPECT_EQ(p.ds->State(), kGraphStateRunning);
}

TEST(DirectShow, RateChangesSpeedAndRefusesNonPositiveRates) {
  Player p(fixture("ps_closed.mpg"));
  ASSERT_TRUE(p.ds->GetGraphCreated());
  EXPECT_EQ(p.ds->GetRate(), 1.0);
  p.ds->SetRate(0.0);
  EXPECT_EQ(p.ds->GetRate(), 1.0);
  p.ds->SetRate(-1.0);
  EXPECT_EQ(p.ds->GetRate(), 1.0);
  p.ds->SetRate(NAN);
  EXPECT_EQ(p.ds->GetRate(), 1.0);
  p.ds->SetRate(4.0);
  EXPECT_EQ(p.ds->GetRate(), 4.0);
  // At four times the speed the stream time runs well ahead of the wall clock (a loose bound:
  // the clock governs the position, not the decoding speed).
  QElapsedTimer wall;
  wall.start();
  p.ds->Run();
  ASSERT_TRUE(QTest::qWaitFor([&] { return p.ds->GetPosition() > kSecond * 3 / 2; }, kWaitMs));
  const int64_t position = p.ds->GetPosition();
  const int64_t elapsed = wall.elapsed() * 10000;
  EXPECT_GT(position, elapsed * 3 / 2) << position << " " << elapsed;
  // Without a graph the rate is left alone.
  p.ds->Disconnect();
  p.ds->SetRate(2.0);
  EXPECT_FALSE(p.ds->GetGraphCreated());
}

TEST(DirectShow, EndOfStreamRaisesEventOne) {
  Player p(fixture("video_mjpeg.avi"));
  ASSERT_TRUE(p.ds->GetGraphCreated());
  int code = -1;
  EXPECT_FALSE(p.ds->GetEventCode(code));
  p.ds->SetPosition(p.ds->GetDuration() - kSecond / 5);
  p.ds->Run();
  ASSERT_TRUE(QTest::qWaitFor([&] { return p.completes > 0; }, kWaitMs));
  EXPECT_EQ(p.last_event, kGraphEventComplete);
  EXPECT_FALSE(p.ds->GetEventCode(code));
  EXPECT_NEAR(static_cast<double>(p.ds->GetPosition()), static_cast<double>(p.ds->GetDuration()), kSecond / 12.0);
  // As the Stop button does on that event.
  p.ds->Stop();
  EXPECT_EQ(p.ds->GetPosition(), 0);
  EXPECT_EQ(p.completes, 1);
}

TEST(DirectShow, UnplayableFilesBuildNoGraph) {
  const std::string dir = testing_support::temp_dir();
  testing_support::write_file(dir + "/notes.txt", std::vector<uint8_t>(4000, 'a'));
  testing_support::write_file(dir + "/empty.mpg", {});
  std::vector<uint8_t> junk(100000);
  for (size_t i = 0; i < junk.size(); ++i) junk[i] = static_cast<uint8_t>(i * 7919 >> 3);
  testing_support::write_file(dir + "/junk.mpg", junk);
  for (const std::string name : {"notes.txt", "empty.mpg", "junk.mpg", "missing.mpg"}) {
    SCOPED_TRACE(name);
    Player p(dir + "/" + name);
    EXPECT_FALSE(p.ds->GetGraphCreated());
    EXPECT_EQ(p.ds->GetDuration(), 0);
    // Every call is harmless without a graph.
    p.ds->Run();
    EXPECT_EQ(p.ds->State(), kGraphStateStopped);
    p.ds->Pause();
    p.ds->SetPosition(kSecond);
    EXPECT_EQ(p.ds->GetPosition(), 0);
    TIEBitmap bitmap;
    EXPECT_FALSE(p.ds->GetSample(&bitmap));
    int code = 0;
    EXPECT_FALSE(p.ds->GetEventCode(code));
    p.ds->Disconnect();
  }
  // No file name: no graph either.
  Player none("");
  EXPECT_FALSE(none.ds->GetGraphCreated());
}

TEST(DirectShow, DisconnectTwiceThenAnotherFile) {
  Player p(fixture("ps_closed.mpg"));
  ASSERT_TRUE(p.ds->GetGraphCreated());
  p.ds->Run();
  ASSERT_TRUE(QTest::qWaitFor([&] { return p.frames >= 2; }, kWaitMs));
  p.ds->Disconnect();
  p.ds->Disconnect();
  EXPECT_FALSE(p.ds->GetGraphCreated());
  EXPECT_EQ(p.ds->GetDuration(), 0);
  EXPECT_EQ(p.ds->State(), kGraphStateStopped);
  TIEBitmap bitmap;
  EXPECT_FALSE(p.ds->GetSample(&bitmap));
  // Frames announced by the old graph and still queued reach a view without a graph.
  QTest::qWait(100);
  // The next file's duration comes from its own graph.
  p.ds->SetFileInput(fixture("video_mjpeg.avi"));
  p.ds->Connect();
  ASSERT_TRUE(p.ds->GetGraphCreated());
  EXPECT_NEAR(static_cast<double>(p.ds->GetDuration()) / kSecond, 1.0, 0.04);
  ASSERT_TRUE(p.ds->GetSample(&bitmap));
  EXPECT_EQ(bitmap.Width(), 176);
  // Connect over a graph replaces it.
  p.ds->SetFileInput(fixture("ps_closed.mpg"));
  p.ds->Connect();
  EXPECT_NEAR(static_cast<double>(p.ds->GetDuration()) / kSecond, 3.0, 0.04);
}

TEST(DirectShow, WithoutTheGrabberNoFramesArrive) {
  Player p(fixture("ps_closed.mpg"), /*grab=*/false);
  ASSERT_TRUE(p.ds->GetGraphCreated());
  EXPECT_NEAR(static_cast<double>(p.ds->GetDuration()) / kSecond, 3.0, 0.04);
  p.ds->Run();
  ASSERT_TRUE(QTest::qWaitFor([&] { return p.ds->GetPosition() > kSecond / 2; }, kWaitMs));
  EXPECT_EQ(p.frames, 0);
  TIEBitmap bitmap;
  EXPECT_FALSE(p.ds->GetSample(&bitmap));
}

TEST(DirectShow, AudioOnlyFilePlaysWithoutPictures) {
  const std::string path = fixture("mpa_48k_stereo_192k.mp2");
  Player p(path);
  ASSERT_TRUE(p.ds->GetGraphCreated());
  // The audio parser tells no duration before it has read a good part of the stream: 0 or
  // the right figure, never a wrong one.
  const int64_t duration = p.ds->GetDuration();
  if (duration != 0) {
    EXPECT_NEAR(static_cast<double>(duration) / kSecond, playback_test::FfprobeDurationSeconds(path), 0.05);
  }
  TIEBitmap bitmap;
  EXPECT_FALSE(p.ds->GetSample(&bitmap));
  p.ds->Run();
  ASSERT_TRUE(QTest::qWaitFor([&] { return p.ds->GetPosition() > kSecond / 4; }, kWaitMs));
  EXPECT_EQ(p.frames, 0);
}

TEST(DirectShow, SystemAudioOutputOrItsHeadlessFallbackPlays) {
  // The automatic choice of the audio device, as the editor runs; a machine without sound
  // discards the audio and plays all the same.
  const char* saved = std::getenv("TARVO_AUDIO_SINK");
  const std::string keep = saved != nullptr ? saved : "";
  EnsureApp();
  unsetenv("TARVO_AUDIO_SINK");
  {
    Player p(fixture("ps_closed.mpg"));
    ASSERT_TRUE(p.ds->GetGraphCreated());
    p.ds->Run();
    EXPECT_TRUE(QTest::qWaitFor([&] { return p.frames >= 3 && p.ds->GetPosition() > kSecond / 4; }, kWaitMs));
  }
  setenv("TARVO_AUDIO_SINK", keep.empty() ? "fakesink" : keep.c_str(), 1);
}

}  // namespace

// The media player fallback: open failures with their error code and text, playing, seeking
// and the display rectangle.
#include "platform/gui/media_player.h"

#include <gtest/gtest.h>

#include <QTest>
#include <QWidget>

#include <string>
#include <vector>

#include "playback_test_support.h"

namespace {

using playback_test::EnsureApp;
using testing_support::fixture;

constexpr int kWaitMs = 20000;

// The main window's set-up before Open.
void Prepare(TMediaPlayer* mp, QWidget* display, const std::string& path) {
  mp->SetFileName(path);
  mp->SetDeviceType(dtAutoSelect);
  mp->SetDisplay(display);
  mp->SetShareable(true);
  mp->SetVisibleButtons(TButtonSet());
}

// The child the device draws into.
QWidget* Surface(QWidget* display) {
  const auto children = display->findChildren<QWidget*>(Qt::FindDirectChildrenOnly);
  return children.size() == 1 ? children.front() : nullptr;
}

TEST(MediaPlayer, OpensPlaysAndSeeksInMilliseconds) {
  EnsureApp();
  QWidget display;
  display.resize(640, 480);
  TMediaPlayer mp;
  EXPECT_TRUE(mp.isHidden());
  Prepare(&mp, &display, fixture("ps_closed.mpg"));
  ASSERT_NO_THROW(mp.Open());
  EXPECT_EQ(mp.Error(), 0);
  EXPECT_TRUE(mp.IsOpen());
  mp.SetTimeFormat(tfMilliseconds);
  EXPECT_NEAR(static_cast<double>(mp.TrackLength(1)), 3000.0, 40.0);
  EXPECT_EQ(mp.TrackLength(2), 0);
  EXPECT_EQ(mp.Position(), 0);
  // The picture's own size at the origin, width and height in Right and Bottom.
  EXPECT_EQ(mp.DisplayRect(), (MciRect{0, 0, 352, 288}));
  ASSERT_NE(Surface(&display), nullptr);
  EXPECT_EQ(Surface(&display)->geometry(), QRect(0, 0, 352, 288));

  mp.Play();
  EXPECT_TRUE(mp.Playing());
  ASSERT_TRUE(QTest::qWaitFor([&] { return mp.Position() > 300; }, kWaitMs));
  mp.Pause();
  EXPECT_FALSE(mp.Playing());

  mp.SetPosition(1200);
  EXPECT_EQ(mp.Error(), 0);
  EXPECT_NEAR(static_cast<double>(mp.Position()), 1200.0, 40.0);
  EXPECT_FALSE(mp.Playing());
  mp.SetPosition(5000);  // past the end: refused
  EXPECT_NE(mp.Error(), 0);
  EXPECT_NEAR(static_cast<double>(mp.Position()), 1200.0, 40.0);
  mp.Play();  // a seek in the main window is followed by Play
  ASSERT_TRUE(QTest::qWaitFor([&] { return mp.Position() > 1400; }, kWaitMs));
  mp.Stop();
  EXPECT_FALSE(mp.Playing());
  EXPECT_GT(mp.Position(), 1000);  // the device stops where it is

  // Centred and zoomed as the main window places it.
  mp.SetDisplayRect(MciRect{144, 96, 352, 288});
  EXPECT_EQ(mp.DisplayRect(), (MciRect{144, 96, 352, 288}));
  EXPECT_EQ(Surface(&display)->geometry(), QRect(144, 96, 352, 288));
  mp.SetDisplayRect(MciRect{320, 240, 0, 0});
  EXPECT_EQ(Surface(&display)->geometry().size(), QSize(0, 0));

  mp.Close();
  EXPECT_FALSE(mp.IsOpen());
  EXPECT_EQ(Surface(&display), nullptr);
  EXPECT_EQ(mp.TrackLength(1), 0);
  mp.Close();
  EXPECT_EQ(mp.Error(), 0);
}

TEST(MediaPlayer, DrawsThePictureIntoTheDisplayRectangle) {
  EnsureApp();
  QWidget display;
  display.resize(400, 300);
  display.setAutoFillBackground(true);
  QPalette palette = display.palette();
  palette.setColor(QPalette::Window, QColor(0x80, 0x80, 0x80));
  display.setPalette(palette);
  TMediaPlayer mp;
  Prepare(&mp, &display, fixture("video_mjpeg.avi"));
  ASSERT_NO_THROW(mp.Open());
  EXPECT_EQ(mp.DisplayRect(), (MciRect{0, 0, 176, 144}));
  mp.SetDisplayRect(MciRect{112, 78, 176, 144});
  const QImage shot = display.grab().toImage();
  // Outside the rectangle the display's own grey; inside the picture (not grey, not black).
  EXPECT_EQ(shot.pixel(10, 10), qRgb(0x80, 0x80, 0x80));
  EXPECT_EQ(shot.pixel(390, 290), qRgb(0x80, 0x80, 0x80));
  int coloured = 0;
  for (int x = 115; x < 285; x += 10) {
    const QRgb c = shot.pixel(x, 150);
    if (c != qRgb(0x80, 0x80, 0x80) && c != qRgb(0, 0, 0)) ++coloured;
  }
  EXPECT_GT(coloured, 10);
}

TEST(MediaPlayer, EndOfTheMediumStopsThereAndPlayStartsAgain) {
  EnsureApp();
  QWidget display;
  TMediaPlayer mp;
  Prepare(&mp, &display, fixture("video_mjpeg.avi"));
  ASSERT_NO_THROW(mp.Open());
  EXPECT_NEAR(static_cast<double>(mp.TrackLength(1)), 1000.0, 40.0);
  mp.SetPosition(800);
  mp.Play();
  ASSERT_TRUE(QTest::qWaitFor([&] { return !mp.Playing(); }, kWaitMs));
  EXPECT_NEAR(static_cast<double>(mp.Position()), 1000.0, 80.0);
  mp.Play();
  EXPECT_TRUE(mp.Playing());
  EXPECT_LT(mp.Position(), 500);
  // Frames as the unit.
  mp.SetTimeFormat(tfFrames);
  EXPECT_EQ(mp.TrackLength(1), 25);
}

TEST(MediaPlayer, FailedOpenThrowsAndDescribesTheFailure) {
  EnsureApp();
  const std::string dir = testing_support::temp_dir();
  testing_support::write_file(dir + "/notes.txt", std::vector<uint8_t>(3000, 'x'));
  struct {
    std::string path;
    int error;
  } cases[] = {
      {dir + "/notes.txt", kMciErrorInvalidFile},
      {dir + "/missing.mpg", kMciErrorFileNotFound},
      {dir, kMciErrorFileNotFound},  // a folder
      {"", kMciErrorNoFileName},
  };
  QWidget display;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    TMediaPlayer mp;
    Prepare(&mp, &display, c.path);
    EXPECT_THROW(mp.Open(), EMCIDeviceError);
    EXPECT_EQ(mp.Error(), c.error);
    EXPECT_FALSE(mp.ErrorMessage().empty());
    EXPECT_FALSE(mp.IsOpen());
    EXPECT_EQ(Surface(&display), nullptr);
    EXPECT_EQ(mp.TrackLength(1), 0);
    // Commands on a closed device fail quietly with their own code.
    mp.Play();
    EXPECT_EQ(mp.Error(), kMciErrorNotOpen);
    EXPECT_FALSE(mp.Playing());
    mp.SetPosition(10);
    EXPECT_EQ(mp.Position(), 0);
    mp.Close();
  }
  // A failed open closes what was open before.
  TMediaPlayer mp;
  Prepare(&mp, &display, fixture("ps_closed.mpg"));
  ASSERT_NO_THROW(mp.Open());
  mp.SetFileName(dir + "/notes.txt");
  EXPECT_THROW(mp.Open(), EMCIDeviceError);
  EXPECT_FALSE(mp.IsOpen());
  // And the device opens again after a failure.
  mp.SetFileName(fixture("ts_188.ts"));
  ASSERT_NO_THROW(mp.Open());
  EXPECT_EQ(mp.Error(), 0);
}

TEST(MediaPlayer, DisplayChangedWhileOpenMovesThePicture) {
  EnsureApp();
  QWidget first, second;
  TMediaPlayer mp;
  Prepare(&mp, &first, fixture("video_mjpeg.avi"));
  ASSERT_NO_THROW(mp.Open());
  ASSERT_NE(Surface(&first), nullptr);
  mp.SetDisplay(&second);
  EXPECT_EQ(Surface(&first), nullptr);
  ASSERT_NE(Surface(&second), nullptr);
  EXPECT_EQ(Surface(&second)->geometry(), QRect(0, 0, 176, 144));
  mp.SetDisplay(nullptr);
  EXPECT_EQ(Surface(&second), nullptr);
  mp.Play();
  EXPECT_TRUE(mp.Playing());
}

TEST(MediaPlayer, ButtonSetKeepsItsMembers) {
  TButtonSet set;
  EXPECT_TRUE(set.Empty());
  set << btPlay << btStop;
  EXPECT_TRUE(set.Contains(btPlay));
  EXPECT_TRUE(set.Contains(btStop));
  EXPECT_FALSE(set.Contains(btPause));
  EXPECT_FALSE(set.Empty());
}

}  // namespace

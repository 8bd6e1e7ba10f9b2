// The Select I-Frame dialog on the screen it is shown on: 1:1 where the picture and the
// dialog's controls fit the screen's available area, else the picture scaled down at its display
// aspect ratio, the dialog inside the screen; the frame decoded, its number and the frame chosen
// the same either way. The test program runs on the offscreen platform's screen; CTest also runs
// these tests on screens of 1920 x 1080 and 1024 x 768 (TARVO_TEST_SCREEN names the one it set
// up), where the sizes below must hold.
#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QImage>
#include <QPixmap>
#include <QScreen>

#include <cstdlib>
#include <functional>
#include <string>

#include "dialog_fixture.h"
#include "editing_test_util.h"
#include "support/test_support.h"
#include "ui/Unit1.h"
#include "ui/Unit11.h"

using namespace testing_support;
using namespace editing_test;

namespace {

TEST(FitPictureToRoom, OneToOneWhereItFitsElseScaledAtItsProportions) {
  struct Case {
    QSize picture, room, shown;
    const char* what;
  } cases[] = {
      {{720, 576}, {1920, 1050}, {720, 576}, "SD on an HD screen"},
      {{1024, 576}, {1028, 726}, {1024, 576}, "exactly the room"},
      {{1024, 576}, {1027, 726}, {1023, 575}, "one pixel too narrow"},
      {{1024, 576}, {1028, 725}, {1022, 575}, "one pixel too low"},
      {{1920, 1080}, {1920, 1050}, {1600, 900}, "1080 lines on a 1080-line screen: the height decides"},
      {{1920, 1080}, {1024, 740}, {1020, 574}, "1080 lines on an XGA screen: the width decides"},
      {{1024, 576}, {1016, 728}, {1012, 569}, "16:9 SD on an XGA screen"},
      {{352, 288}, {100, 100}, {1, 1}, "no room for the picture: still a picture"},
      {{0, 0}, {800, 800}, {1, 1}, "no picture"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FitPictureToRoom(c.picture, c.room), c.shown) << c.what;
  }
}

TEST(PlaceFrameInArea, CentredAndInsideTheArea) {
  EXPECT_EQ(PlaceFrameInArea({1000, 600}, QRect(0, 0, 1920, 1080)), QPoint(460, 240));
  EXPECT_EQ(PlaceFrameInArea({1000, 600}, QRect(100, 30, 1000, 700)), QPoint(100, 80));
  // Larger than the area: its top-left corner (and so its title bar) stays on the screen.
  EXPECT_EQ(PlaceFrameInArea({1200, 900}, QRect(10, 20, 1024, 768)), QPoint(10, 20));
}

class Unit11Screen : public SelectIFrameDialogTest {};

// A DVD picture of 16:9: 720 x 576 stored, shown 1024 x 576.
std::string make_wide_sd(const std::string& dir) {
  const std::string path = dir + "/wide_sd.mpg";
  const int status = run("ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=720x576:rate=25:duration=1 "
                         "-aspect 16:9 -c:v mpeg2video -b:v 4M -g 12 -bf 2 -flags:v +bitexact+cgop "
                         "-sc_threshold 1000000000 -fflags +bitexact -f vob " + sh_quote(path));
  return status == 0 ? path : std::string();
}

// What the dialog must do with each picture on the screens the tests are run on.
struct ScreenExpectation {
  const char* screen;  // TARVO_TEST_SCREEN
  bool hd_one_to_one;
  bool wide_sd_one_to_one;
};
constexpr ScreenExpectation kScreens[] = {
    {"1920x1080", false, true},
    {"1024x768", false, false},
};

TEST_F(Unit11Screen, PictureFitsTheScreen) {
  QScreen* screen = QGuiApplication::primaryScreen();
  ASSERT_NE(screen, nullptr);
  const QRect area = screen->availableGeometry();
  const ScreenExpectation* expected = nullptr;
  if (const char* named = std::getenv("TARVO_TEST_SCREEN")) {
    for (const ScreenExpectation& e : kScreens)
      if (std::string(e.screen) == named) expected = &e;
    ASSERT_NE(expected, nullptr) << named;
    // The platform was given that screen.
    EXPECT_EQ(std::to_string(screen->geometry().width()) + "x" + std::to_string(screen->geometry().height()),
              named);
  }
  const std::string wide = make_wide_sd(temp_dir());
  ASSERT_FALSE(wide.empty());
  struct Picture {
    std::string path;
    QSize delivered;  // at the display aspect ratio
    bool hd;
  } pictures[] = {{fixture("rec_1080i_ac3.mpg"), {1920, 1080}, true}, {wide, {1024, 576}, false}};
  for (const Picture& pic : pictures) {
    SCOPED_TRACE(pic.path);
    const std::vector<int64_t> iframes = IFramesOf(ProbeFrames(pic.path));
    ASSERT_GE(iframes.size(), 2u);
    dialog->OpenVideo(pic.path);
    ASSERT_TRUE(dialog->FReady);
    dialog->MeasureGopLength();
    ASSERT_EQ(QSize(static_cast<int>(dialog->FVideoInfo.width), static_cast<int>(dialog->FVideoInfo.height)),
              pic.delivered);
    QRect frame, client;
    QSize shown, box;
    QImage decoded, drawn;
    int64_t current = -1, selected = -1;
    std::string label;
    const int r = ShowAt(iframes[0], [&] {
      dialog->BitBtn3->Click();  // the second I-frame
      dialog->Timer1->Fire();
      frame = dialog->frameGeometry();
      client = dialog->geometry();
      shown = dialog->PaintBox1->ShownSize();
      box = dialog->PaintBox1->size();
      decoded = dialog->PaintBox1->Picture();
      drawn = dialog->PaintBox1->grab().toImage().convertToFormat(QImage::Format_RGB888);
      current = dialog->FCurrentFrame;
      label = dialog->Label1->Caption();
      dialog->BitBtn10->Click();
      selected = dialog->FSelectedFrame;
      return dialog->ModalResult();
    });
    EXPECT_EQ(r, mrOk);
    // The frame is the same whatever the size it is shown at.
    EXPECT_EQ(current, iframes[1]);
    EXPECT_EQ(selected, iframes[1]);
    EXPECT_EQ(label, "Frame \u2116 " + std::to_string(iframes[1]));
    ASSERT_EQ(decoded.size(), pic.delivered);

    // The dialog lies inside the screen's available area, frame and all.
    EXPECT_TRUE(area.contains(frame)) << frame.x() << "," << frame.y() << " " << frame.width() << "x"
                                      << frame.height() << " in " << area.width() << "x" << area.height();
    const bool fits = shown == pic.delivered;
    if (expected) {
      EXPECT_EQ(fits, pic.hd ? expected->hd_one_to_one : expected->wide_sd_one_to_one);
    }
    if (fits) {
      EXPECT_EQ(shown, pic.delivered);
    } else {
      // Scaled down to fit, at its display aspect ratio (to the pixel).
      EXPECT_LT(shown.width(), pic.delivered.width());
      EXPECT_LT(shown.height(), pic.delivered.height());
      EXPECT_NEAR(shown.height(), static_cast<double>(shown.width()) * pic.delivered.height() / pic.delivered.width(),
                  1.0);
      EXPECT_LE(shown.width() + kPictureMarginWidth, client.width());
    }
    EXPECT_EQ(client.height(), shown.height() + kControlsHeight);
    EXPECT_EQ(box, shown);

    // What the box draws is the whole decoded picture at that size.
    ASSERT_EQ(drawn.size(), shown);
    const QImage want = decoded.convertToFormat(QImage::Format_RGB888)
                            .scaled(shown, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    const QImage corner = decoded.convertToFormat(QImage::Format_RGB888).copy(0, 0, shown.width(), shown.height());
    auto mean_diff = [&](const QImage& a) {
      int64_t sum = 0;
      for (int y = 0; y < shown.height(); ++y) {
        const uint8_t* p = drawn.constScanLine(y);
        const uint8_t* q = a.constScanLine(y);
        for (int i = 0; i < shown.width() * 3; ++i) sum += std::abs(p[i] - q[i]);
      }
      return static_cast<double>(sum) / (static_cast<double>(shown.width()) * shown.height() * 3);
    };
    const double whole = mean_diff(want);
    EXPECT_LT(whole, fits ? 0.01 : 4.0);
    if (!fits) {
      EXPECT_LT(whole * 4, mean_diff(corner));
    }
    dialog->CloseVideo();
  }
  EXPECT_TRUE(messages.messages.empty());
}

}  // namespace

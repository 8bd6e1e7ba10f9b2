// The video view without playback: bitmap, canvas, zoom and fit, painting.
#include "platform/gui/image_view.h"

#include <gtest/gtest.h>

#include <QImage>

#include "playback_test_support.h"

namespace {

using playback_test::EnsureApp;

// Allocates before filling so the image has the requested size; the display-size test shows a new
// allocation also drops any display size set earlier.
void FillBitmap(TIEBitmap* bitmap, int width, int height, QColor color) {
  bitmap->Allocate(width, height);
  bitmap->Image().fill(color);
}

// A fresh view starts at 100% with no graph built and exactly one layer, which shares the view's
// bitmap. Indices on either side of 0 give null, and with no picture the image rectangle is empty.
TEST(ImageView, StartsEmptyAtFullSizeWithOneLayer) {
  EnsureApp();
  TImageEnView view;
  EXPECT_EQ(view.Zoom(), 100.0);
  EXPECT_FALSE(view.GetImageEnIO()->GetDShowParams()->GetGraphCreated());
  ASSERT_NE(view.GetLayer(0), nullptr);
  EXPECT_EQ(view.GetLayer(0)->Bitmap, view.GetIEBitmap());
  EXPECT_EQ(view.GetLayer(1), nullptr);
  EXPECT_EQ(view.GetLayer(-1), nullptr);
  EXPECT_TRUE(view.ImageRect().isNull());
}

// A view size, a bitmap size, the zoom percentage Fit should pick, and the rectangle the picture
// should then fill in view coordinates.
struct FitCase {
  int view_w, view_h, bitmap_w, bitmap_h;
  double zoom;
  QRect rect;
};

TEST(ImageView, FitKeepsProportionsAndCentres) {
  EnsureApp();
  const FitCase cases[] = {
      // Limited by the height: 300 / 288.
      {400, 300, 352, 288, 300.0 / 288 * 100, QRect(16, 0, 367, 300)},
      // Limited by the width: 352 / 704, a shrink.
      {352, 400, 704, 576, 50.0, QRect(0, 56, 352, 288)},
      // Enlarges a small picture.
      {720, 576, 176, 144, 400.0, QRect(8, 0, 704, 576)},
      // Exact fit.
      {352, 288, 352, 288, 100.0, QRect(0, 0, 352, 288)},
  };
  // The width and height ratios are compared and the smaller one wins. In the third case, 720 /
  // 176 ≈ 4.09 against 576 / 144 = 4 gives 400%, a 704 × 576 picture and (720 − 704) / 2 = 8 at
  // the left. In the first, the scaled width 366.7 is expected as 367 at x 16.
  for (const FitCase& c : cases) {
    SCOPED_TRACE(testing::Message() << c.view_w << "x" << c.view_h << " / " << c.bitmap_w << "x" << c.bitmap_h);
    TImageEnView view;
    view.resize(c.view_w, c.view_h);
    FillBitmap(view.GetIEBitmap(), c.bitmap_w, c.bitmap_h, Qt::red);
    view.Fit();
    // The zoom is a computed ratio, so it is compared within a tolerance.
    EXPECT_NEAR(view.Zoom(), c.zoom, 1e-9);
    EXPECT_EQ(view.ImageRect(), c.rect);
  }
}

// A picture with a display size other than its stored one is drawn, zoomed and fitted at that
// size: 352 x 288 stored, 512 x 288 shown (16:9).
TEST(ImageView, DisplaySizeRulesZoomFitAndPainting) {
  EnsureApp();
  TImageEnView view;
  view.resize(600, 400);
  TIEBitmap* bitmap = view.GetIEBitmap();
  FillBitmap(bitmap, 352, 288, QColor(10, 200, 30));
  EXPECT_EQ(bitmap->DisplaySize(), QSize(352, 288));
  bitmap->SetDisplaySize(QSize(512, 288));
  // At 100% the 512 × 288 display size is centred: (600 − 512) / 2 = 44 and (400 − 288) / 2 = 56.
  // At 50% it is 256 × 144 at (172, 128).
  EXPECT_EQ(view.ImageRect(), QRect(44, 56, 512, 288));
  view.SetZoom(50);
  EXPECT_EQ(view.ImageRect(), QRect(172, 128, 256, 144));
  view.Fit();
  EXPECT_NEAR(view.Zoom(), 600.0 / 512 * 100, 1e-9);
  // Fitting is limited by the width, 600 / 512 = 1.171875, so the height 288 × 1.171875 = 337.5 is
  // expected as 338, at (400 − 338) / 2 = 31.
  EXPECT_EQ(view.ImageRect(), QRect(0, 31, 600, 338));
  const QImage shot = view.grab().toImage();
  // Columns 2 and 597 lie inside the stretched picture, and row 20 lies above its top at 31, where
  // the grey background shows.
  EXPECT_EQ(shot.pixel(2, 200), qRgb(10, 200, 30));
  EXPECT_EQ(shot.pixel(597, 200), qRgb(10, 200, 30));
  EXPECT_EQ(shot.pixel(300, 20), qRgb(0x80, 0x80, 0x80));
  // An empty size means the stored size; a new picture forgets the display size.
  bitmap->SetDisplaySize(QSize(0, 288));
  EXPECT_EQ(bitmap->DisplaySize(), QSize(352, 288));
  bitmap->SetDisplaySize(QSize(512, 288));
  FillBitmap(bitmap, 176, 144, Qt::red);
  EXPECT_EQ(bitmap->DisplaySize(), QSize(176, 144));
  bitmap->SetDisplaySize(QSize(256, 144));
  // Assigning a picture also resets the display size to the picture's own size.
  bitmap->Assign(QImage(100, 50, QImage::Format_RGB32));
  EXPECT_EQ(bitmap->DisplaySize(), QSize(100, 50));
}

TEST(ImageView, FitWithoutPictureOrSpaceKeepsTheZoom) {
  EnsureApp();
  TImageEnView view;
  view.resize(400, 300);
  view.SetZoom(250);
  view.Fit();  // no bitmap yet
  EXPECT_EQ(view.Zoom(), 250.0);
  // Fit changes nothing both without a bitmap and with a zero-sized view.
  view.resize(0, 0);
  FillBitmap(view.GetIEBitmap(), 352, 288, Qt::red);
  view.Fit();  // no room
  EXPECT_EQ(view.Zoom(), 250.0);
}

TEST(ImageView, ZoomScalesAboutTheCentre) {
  EnsureApp();
  TImageEnView view;
  view.resize(400, 300);
  FillBitmap(view.GetIEBitmap(), 200, 100, Qt::red);
  // The picture stays centred on the view's middle (200, 150). At 250% it is 500 × 250, so it runs
  // from x 200 − 250 = −50 and y 150 − 125 = 25.
  struct {
    double zoom;
    QRect rect;
  } cases[] = {
      {100, QRect(100, 100, 200, 100)},
      {50, QRect(150, 125, 100, 50)},
      {250, QRect(-50, 25, 500, 250)},   // wider than the view: reaches past both edges
      {500, QRect(-300, -100, 1000, 500)},
      {0, QRect(200, 150, 0, 0)},
      {-20, QRect(200, 150, 0, 0)},      // refused to 0
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.zoom);
    view.SetZoom(c.zoom);
    // A negative zoom is stored as 0 and gives an empty rectangle at the centre.
    EXPECT_GE(view.Zoom(), 0.0);
    EXPECT_EQ(view.ImageRect(), c.rect);
  }
}

TEST(ImageView, CanvasPolygonFillsAndClips) {
  EnsureApp();
  TImageEnView view;
  TIEBitmap* bitmap = view.GetIEBitmap();
  // On an empty bitmap it draws nothing and does not fail.
  bitmap->GetCanvas()->Polygon({QPoint(0, 0), QPoint(2000, 0), QPoint(2000, 1700), QPoint(0, 1700)});
  // The call on the empty bitmap left it unallocated.
  EXPECT_EQ(bitmap->Width(), 0);

  FillBitmap(bitmap, 352, 288, Qt::black);
  TCanvas* canvas = bitmap->GetCanvas();
  canvas->Brush.Color = QColor(0x80, 0x80, 0x80);
  canvas->Pen.Color = QColor(0x80, 0x80, 0x80);
  canvas->Polygon({QPoint(0, 0), QPoint(2000, 0), QPoint(2000, 1700), QPoint(0, 1700)});
  // The polygon reaches far past the 352 × 288 bitmap, so every corner and the centre must be
  // filled by the clipped part.
  for (QPoint p : {QPoint(0, 0), QPoint(351, 287), QPoint(176, 144), QPoint(351, 0)})
    EXPECT_EQ(bitmap->Image().pixel(p), qRgb(0x80, 0x80, 0x80)) << p.x() << "," << p.y();

  // A triangle: inside filled, outside untouched.
  bitmap->Image().fill(Qt::black);
  canvas->Brush.Color = Qt::white;
  canvas->Pen.Color = Qt::white;
  // The long edge lies on x + y = 100. Point (10, 10) sums to 20 and lies inside, while (90, 90)
  // sums to 180 and lies outside.
  canvas->Polygon(std::vector<QPoint>{QPoint(0, 0), QPoint(100, 0), QPoint(0, 100)});
  EXPECT_EQ(bitmap->Image().pixel(10, 10), qRgb(255, 255, 255));
  EXPECT_EQ(bitmap->Image().pixel(90, 90), qRgb(0, 0, 0));
}

TEST(ImageView, PaintsTheBitmapOverTheBackground) {
  EnsureApp();
  TImageEnView view;
  view.resize(200, 100);
  FillBitmap(view.GetIEBitmap(), 50, 20, QColor(10, 200, 30));
  view.SetZoom(200);  // 100 x 40 at (50, 30)
  view.Update();
  const QImage shot = view.grab().toImage();
  ASSERT_EQ(shot.size(), QSize(200, 100));
  // The 100 × 40 picture covers x 50 to 149 and y 30 to 69. Points (100, 20) and (160, 50) fall
  // just outside it, above and to the right.
  EXPECT_EQ(shot.pixel(100, 50), qRgb(10, 200, 30));
  EXPECT_EQ(shot.pixel(55, 35), qRgb(10, 200, 30));
  EXPECT_EQ(shot.pixel(5, 5), qRgb(0x80, 0x80, 0x80));
  EXPECT_EQ(shot.pixel(100, 20), qRgb(0x80, 0x80, 0x80));
  EXPECT_EQ(shot.pixel(160, 50), qRgb(0x80, 0x80, 0x80));
}

TEST(ImageView, BitmapTakesPicturesOfAnyFormat) {
  EnsureApp();
  TIEBitmap bitmap;
  QImage rgb(4, 3, QImage::Format_RGB888);
  rgb.fill(QColor(1, 2, 3));
  // Assign converts an RGB888 picture to RGB32 while keeping its size and colours.
  bitmap.Assign(rgb);
  EXPECT_EQ(bitmap.Width(), 4);
  EXPECT_EQ(bitmap.Height(), 3);
  EXPECT_EQ(bitmap.Image().format(), QImage::Format_RGB32);
  EXPECT_EQ(bitmap.Image().pixel(3, 2), qRgb(1, 2, 3));
  // With a zero width the bitmap stays zero wide whatever the height.
  bitmap.Allocate(0, 5);
  EXPECT_EQ(bitmap.Width(), 0);
}

}  // namespace

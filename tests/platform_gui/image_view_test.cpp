#include "platform/gui/image_view.h"

#include <gtest/gtest.h>

#include <QApplication>

namespace {

QApplication& app() {
  static int argc = 1;
  static char name[] = "test_platform_gui";
  static char* argv[] = {name, nullptr};
  static QApplication a(argc, argv);
  return a;
}

TEST(ImageView, StartsEmptyAtFullSize) {
  app();
  TImageEnView view;
  EXPECT_EQ(view.Zoom(), 100.0);
  EXPECT_FALSE(view.GetImageEnIO()->GetDShowParams()->GetGraphCreated());
  EXPECT_EQ(view.GetLayer(0)->Bitmap, view.GetIEBitmap());
}

}  // namespace

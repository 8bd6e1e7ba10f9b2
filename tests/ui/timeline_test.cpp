// The timeline strip on a main window 752 pixels wide: tick interval, axis, ticks, labels,
// position triangle and range bars on the strip's picture; seeking by mouse and keys.
#include <QTest>

#include <cstring>

#include "editor_fixture.h"

namespace {

constexpr TColor kGrey = 0x808080;

class TimelineTest : public EditorTest {
 protected:
  void SetUp() override {
    EditorTest::SetUp();
    WriteSettings("ShowMessage=0\n");
    MakeFormsPastStartup();
    std::memset(Ranges, 0, sizeof Ranges);
    RangeCount = 0;
  }
  // A file of the given length as the timeline sees it after an open.
  void Ready(uint32_t duration_ms, uint32_t position_ms = 0) {
    form->FDurationMs = duration_ms;
    form->FPositionMs = position_ms;
    form->FTimelineReady = true;
    form->DrawTimeline();
  }
  TColor Px(int x, int y) { return form->PaintBox1->Canvas()->Pixel(x, y); }
  // A vertical line of pen width 2 at x covers x or the column before it.
  bool GreyColumn(int x, int y) { return Px(x, y) == kGrey || Px(x - 1, y) == kGrey; }
  // Any dark (text) pixel in the box.
  bool Ink(int left, int top, int right, int bottom) {
    for (int y = top; y < bottom; ++y)
      for (int x = left; x < right; ++x) {
        TColor c = Px(x, y);
        if ((c & 0xFF) < 0x60 && ((c >> 8) & 0xFF) < 0x60 && ((c >> 16) & 0xFF) < 0x60) return true;
      }
    return false;
  }
  QImage Strip() { return form->PaintBox1->Canvas()->Image().copy(); }
};

}  // namespace

TEST_F(TimelineTest, TickIntervalFollowsTheDurationAndWidth) {
  struct Case {
    uint32_t duration;
    int32_t interval;
  } cases[] = {{15000, 1},     {15310, 1},      {16000, 5},     {60000, 5},
               {150000, 10},   {600000, 60},    {5400000, 600}, {7800000, 600},
               {14000000, 1800}, {55000000, 3600}, {57600000, 18000}, {1, 1}};
  for (const Case& c : cases) {
    Ready(c.duration);
    EXPECT_NEAR(form->FLabelSlots, 15.3102f, 1e-3);
    EXPECT_EQ(form->TickInterval(), c.interval) << c.duration;
  }
  EXPECT_EQ(form->FMargin, 35);
  EXPECT_EQ(form->FAxisY, 40);
  EXPECT_EQ(form->FMarkerSize, 4);
  // A form 70 pixels wide has no label slots: the widest interval.
  form->resize(70, 514);
  form->DrawTimeline();
  EXPECT_EQ(form->FLabelSlots, 0.0f);
  EXPECT_EQ(form->TickInterval(), 18000);
}

TEST_F(TimelineTest, AxisTicksAndLabelsOfFifteenSeconds) {
  Ready(15000);
  // The strip from y 10 to 69 is filled; the axis runs from 35 to 717 on y 40.
  for (int x : {36, 100, 400, 716}) EXPECT_TRUE(Px(x, 40) == kGrey || Px(x, 39) == kGrey) << x;
  EXPECT_EQ(Px(20, 40), clBtnFace);
  EXPECT_EQ(Px(730, 40), clBtnFace);
  // Major ticks every 682/15 pixels from 36 to 44; minor ones, four between, from 38 to 42.
  const float major = 682.0f / 15.0f;
  for (int i = 1; i <= 15; ++i) {
    int x = static_cast<int>(i * major + 35);
    EXPECT_TRUE(GreyColumn(x, 37)) << "major " << i;
    EXPECT_TRUE(GreyColumn(x, 43)) << "major " << i;
  }
  for (int j : {1, 2, 3, 4, 6, 74}) {
    int x = static_cast<int>(j * major / 5 + 35);
    EXPECT_TRUE(GreyColumn(x, 39)) << "minor " << j;
    EXPECT_FALSE(GreyColumn(x, 36)) << "minor " << j;
  }
  // Sixteen labels, 0:00:00 to 0:00:15, from x - 17 on y 20; none past the last one.
  for (int i = 0; i <= 15; ++i) {
    int x = static_cast<int>(i * major + 35 - 17);
    EXPECT_TRUE(Ink(x, 20, x + 30, 34)) << "label " << i;
  }
  EXPECT_FALSE(Ink(0, 10, 17, 34));
}

TEST_F(TimelineTest, LabelsOfNinetyMinutesEveryTenMinutes) {
  Ready(5400000);
  EXPECT_EQ(form->TickInterval(), 600);
  const float major = 682.0f * 600000.0f / 5400000.0f;
  for (int i = 0; i <= 9; ++i) {
    int x = static_cast<int>(i * major + 35 - 17);
    EXPECT_TRUE(Ink(x, 20, x + 30, 34)) << "label " << i;
  }
  // Long files get all their minor ticks (five per major interval).
  for (int j : {1, 44}) EXPECT_TRUE(GreyColumn(static_cast<int>(j * major / 5 + 35), 39)) << j;
}

TEST_F(TimelineTest, TriangleMarksThePositionAndMovesWithoutARedraw) {
  Ready(15000, 7500);
  EXPECT_EQ(form->FMarkerX, 376);
  const QImage at_middle = Strip();
  EXPECT_NE(Px(376, 46), clBtnFace);
  EXPECT_EQ(Px(376, 56), clBtnFace);
  Ready(15000, 0);
  EXPECT_EQ(form->FMarkerX, 35);
  const QImage at_start = Strip();
  // Moving the marker (as the first pass of a cut does) erases it where it was.
  MoveTimelineMarker(7500);
  EXPECT_EQ(form->FPositionMs, 7500u);
  EXPECT_EQ(Strip(), at_middle);
  form->MoveTimelineMarker(0);
  EXPECT_EQ(Strip(), at_start);
  form->FPositionMs = 15000;
  form->UpdateMarker();
  EXPECT_EQ(form->FMarkerX, 717);
}

TEST_F(TimelineTest, NothingIsDrawnBeforeAFileIsOpen) {
  const QImage blank = Strip();
  form->FormPaint();
  form->FormResize();
  form->MoveTimelineMarker(500);
  EXPECT_EQ(Strip(), blank);
}

TEST_F(TimelineTest, RangeBars) {
  Ready(15000);
  auto set = [](int i, uint32_t in_s, uint32_t out_s, uint32_t out_ms = 0) {
    Ranges[i].InSeconds = in_s;
    Ranges[i].OutSeconds = out_s;
    Ranges[i].OutMilliseconds = out_ms;
  };
  set(0, 3, 9);
  set(1, 12, 10);     // OUT before IN: drawn all the same
  set(2, 14, 0, 900); // OUT below one second: not drawn
  RangeCount = 2;     // the range at index RangeCount is included
  form->DrawRanges();
  auto x_of = [](uint32_t s) { return static_cast<int>(s * 1000.0 / 15000 * 682) + 35; };
  for (int x = x_of(3) + 2; x < x_of(9) - 1; x += 7) EXPECT_EQ(Px(x, 40), clRed) << x;
  EXPECT_NE(Px(x_of(3) - 3, 40), clRed);
  EXPECT_NE(Px(x_of(9) + 3, 40), clRed);
  EXPECT_EQ(Px((x_of(10) + x_of(12)) / 2, 40), clRed);
  EXPECT_NE(Px((x_of(12) + x_of(14)) / 2 + 10, 40), clRed);
  // A full redraw removes the bars.
  form->DrawTimeline();
  EXPECT_NE(Px((x_of(3) + x_of(9)) / 2, 40), clRed);
}

TEST_F(TimelineTest, MouseSeeksInsideTheHitBox) {
  Ready(15000);
  struct Case {
    int x, y;
    uint32_t position;
    bool hit;
  } cases[] = {{376, 40, 7500, true},  {35, 40, 0, true},     {31, 32, 0, true},
               {717, 56, 15000, true}, {722, 40, 15000, true}, {206, 40, 3760, true},
               {29, 40, 4321, false},  {723, 40, 4321, false}, {376, 31, 4321, false},
               {376, 57, 4321, false}};
  for (const Case& c : cases) {
    form->FPositionMs = 4321;
    form->FDragging = false;
    QTest::mousePress(form->PaintBox1, Qt::LeftButton, {}, QPoint(c.x, c.y));
    EXPECT_EQ(form->FPositionMs, c.position) << c.x << "," << c.y;
    EXPECT_EQ(form->FDragging, c.hit) << c.x << "," << c.y;
    QTest::mouseRelease(form->PaintBox1, Qt::LeftButton, {}, QPoint(c.x, c.y));
    EXPECT_FALSE(form->FDragging);
  }
  // Dragging follows the pointer until it leaves the hit box.
  form->PaintBox1MouseDown(mbLeft, 0, 376, 40);
  form->PaintBox1MouseMove(ssLeft, 717, 44);
  EXPECT_EQ(form->FPositionMs, 15000u);
  form->PaintBox1MouseMove(ssLeft, 206, 40);
  EXPECT_EQ(form->FPositionMs, 3760u);
  form->PaintBox1MouseMove(ssLeft, 376, 60);
  EXPECT_FALSE(form->FDragging);
  EXPECT_EQ(form->FPositionMs, 3760u);
  form->PaintBox1MouseMove(ssLeft, 376, 40);
  EXPECT_EQ(form->FPositionMs, 3760u);
  // The right button opens the pop-up menu anywhere on the strip and seeks nothing.
  const QPoint origin(form->Left(), form->Top());
  form->PaintBox1MouseDown(mbRight, 0, 5, 2);
  EXPECT_EQ(form->PopupMenu1->PopupCount, 1);
  EXPECT_EQ(form->PopupMenu1->LastPopup, QPoint(5, 2) + origin);
  EXPECT_EQ(form->FPositionMs, 3760u);
  form->PopupMenu1->hide();
}

TEST_F(TimelineTest, KeysStepByTheTickInterval) {
  struct Case {
    uint32_t duration;
    uint32_t from;
    Qt::Key key;
    uint32_t to;
  } cases[] = {
      // 600 s between labels: a step of 60 (capped from 120).
      {5400000, 20000, Qt::Key_PageUp, 0},
      {5400000, 100000, Qt::Key_PageUp, 40000},
      {5400000, 100000, Qt::Key_PageDown, 160000},
      {5400000, 5390000, Qt::Key_PageDown, 5400000},
      {5400000, 100000, Qt::Key_Left, 94000},
      {5400000, 3000, Qt::Key_Left, 0},
      {5400000, 100000, Qt::Key_Right, 106000},
      {5400000, 5399000, Qt::Key_Right, 5400000},
      {5400000, 100000, Qt::Key_Down, 99400},
      {5400000, 100000, Qt::Key_Up, 100600},
      {5400000, 100000, Qt::Key_Home, 100000},
      // 60 s: a step of 12.
      {600000, 100000, Qt::Key_PageUp, 88000},
      {600000, 100000, Qt::Key_Up, 100120},
      // 1 s (short files): a step of 0; nothing moves.
      {15000, 7000, Qt::Key_PageDown, 7000},
      {15000, 7000, Qt::Key_Left, 7000},
  };
  for (const Case& c : cases) {
    Ready(c.duration, c.from);
    QTest::keyClick(form->Edit1, c.key);
    EXPECT_EQ(form->FPositionMs, c.to) << c.duration << " " << c.from << " " << c.key;
  }
}

TEST_F(TimelineTest, ResizeRedrawsForTheNewWidth) {
  form->FormResize();  // before any file: nothing
  EXPECT_EQ(form->FLabelSlots, 0.0f);
  Ready(15000, 7500);
  form->TrackBar2->SetPosition(250);
  form->show();
  form->resize(900, 514);
  QApplication::processEvents();
  // The strip follows the form's outer width, frame included.
  const int W = form->Width();
  ASSERT_GE(W, 900);
  EXPECT_NEAR(form->FLabelSlots, (W - 70) * 22.0f / 980.0f, 1e-3);
  EXPECT_EQ(form->FMarkerX, 35 + (W - 70) / 2);
  EXPECT_EQ(form->PaintBox1->width(), 900);
  EXPECT_TRUE(Px(W - 36, 40) == kGrey || Px(W - 36, 39) == kGrey);
  EXPECT_EQ(Px(W - 30, 40), clBtnFace);
  // The zoom handler runs again for the new size.
  EXPECT_EQ(form->ImageEnView1->Zoom(), 250.0);
}

TEST_F(TimelineTest, TheWindowsUpcallsEndWithIt) {
  MoveTimelineMarker(900);
  EXPECT_EQ(form->FPositionMs, 900u);
  Form2 = nullptr;
  Form11 = nullptr;
  AboutBox = nullptr;
  warning.reset();
  select.reset();
  about.reset();
  form.reset();
  EXPECT_EQ(Form1, nullptr);
  MoveTimelineMarker(5);       // the headless defaults: nothing happens
  EXPECT_EQ(CutProgressCallback("x", 50), 0);
}

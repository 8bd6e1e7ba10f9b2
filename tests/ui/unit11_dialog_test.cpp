// The Select I-Frame dialog over real streams: open and bitmap set-up, the GOP length, where
// the dialog settles, the I-frame buttons, the track bar, the picture, the GOP lookups of the
// range copier, failures. I-frames and packet positions come from ffprobe.
#include <gtest/gtest.h>

#include <QImage>
#include <QPixmap>
#include <QTest>

#include <algorithm>
#include <cstdlib>
#include <functional>

#include "dialog_fixture.h"
#include "editing_test_util.h"
#include "support/test_support.h"
#include "ui/Unit1.h"
#include "ui/Unit11.h"

using namespace testing_support;
using namespace editing_test;

namespace {

class Unit11Dialog : public SelectIFrameDialogTest {
 protected:
  // The debounce timer's expiry.
  void Settle() { dialog->Timer1->Fire(); }
  bool OkEnabled() const { return dialog->BitBtn10->isEnabled(); }
};

TEST_F(Unit11Dialog, OpenSetsUpTheBitmapAndTheCutRange) {
  std::string path = fixture("ps_dvd.vob");
  std::vector<ProbedFrame> probed = ProbeFrames(path);
  ASSERT_FALSE(probed.empty());
  dialog->OpenVideo(path);
  ASSERT_NE(dialog->FVideo, nullptr);
  EXPECT_TRUE(dialog->FReady);
  EXPECT_TRUE(messages.messages.empty());
  EXPECT_EQ(+(dialog->FCaps.flags & kMediaHasVideo), kMediaHasVideo);
  // The decoder may leave out the last two frames of a stream (those it cannot be sure of).
  const int64_t count = dialog->FVideoInfo.frame_count;
  EXPECT_LE(count, static_cast<int64_t>(probed.size()));
  EXPECT_GE(count, static_cast<int64_t>(probed.size()) - 2);
  EXPECT_EQ(dialog->FCutStart, 0);
  EXPECT_EQ(dialog->FCutEnd, count);
  int w = static_cast<int>(dialog->FVideoInfo.width), h = static_cast<int>(dialog->FVideoInfo.height);
  int64_t stride = BitmapStride(w);
  EXPECT_EQ(dialog->FImageSize, stride * h);
  EXPECT_EQ(dialog->FPixels.size(), static_cast<size_t>(stride * h));
  EXPECT_EQ(dialog->FBitmapInfo.biSize, 40u);
  EXPECT_EQ(dialog->FBitmapInfo.biWidth, w);
  EXPECT_EQ(dialog->FBitmapInfo.biHeight, h);
  EXPECT_EQ(dialog->FBitmapInfo.biBitCount, 24);
  EXPECT_EQ(dialog->FBitmapInfo.biSizeImage, static_cast<uint32_t>(stride * h));
  EXPECT_EQ(dialog->FBitmapInfo.biXPelsPerMeter, 2400);
  EXPECT_EQ(+(dialog->FFrameRequest.pitch), -stride);
  EXPECT_EQ(static_cast<uint8_t*>(dialog->FFrameRequest.destination), dialog->FPixels.data() + (h - 1) * stride);
  EXPECT_EQ(dialog->width(), w + 4);
  EXPECT_EQ(dialog->height(), h + 150);
  EXPECT_EQ(dialog->PaintBox1->width(), w);
  EXPECT_EQ(dialog->PaintBox1->height(), h);
  EXPECT_EQ(FramesPerSecond, 25.0);

  dialog->CloseVideo();
  EXPECT_EQ(dialog->FVideo, nullptr);
  EXPECT_FALSE(dialog->FReady);
  dialog->CloseVideo();  // nothing open: nothing happens
  EXPECT_EQ(dialog->CutToFile((temp_dir() + "/x.mpg").c_str()), E_FAIL);
  EXPECT_EQ(dialog->GopBytePosition(0), -1);
  EXPECT_EQ(dialog->GopFrameCount(0), 0);
}

TEST_F(Unit11Dialog, MeasuresTheFirstGopLength) {
  for (const char* name : {"ps_closed.mpg", "ps_open.mpg", "ps_dvd.vob", "ps_irregular.mpg"}) {
    std::vector<int64_t> iframes = IFramesOf(ProbeFrames(fixture(name)));
    ASSERT_GE(iframes.size(), 2u) << name;
    dialog->OpenVideo(fixture(name));
    ASSERT_TRUE(dialog->FReady) << name;
    dialog->MeasureGopLength();
    EXPECT_EQ(dialog->TrackBar1->Frequency(), iframes[1] - iframes[0]) << name;
    dialog->CloseVideo();
  }
}

TEST_F(Unit11Dialog, OneIFrameLeavesTheFrequencyAsItWas) {
  std::string path = temp_dir() + "/one_gop.mpg";
  ASSERT_EQ(run("ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=176x144:rate=25:duration=1 "
                "-c:v mpeg2video -g 1000 -bf 2 -flags:v +bitexact+cgop -sc_threshold 1000000000 "
                "-fflags +bitexact -f vob " + sh_quote(path)),
            0);
  ASSERT_EQ(IFramesOf(ProbeFrames(path)).size(), 1u);
  dialog->TrackBar1->SetFrequency(7);
  dialog->OpenVideo(path);
  ASSERT_TRUE(dialog->FReady);
  dialog->MeasureGopLength();
  EXPECT_EQ(dialog->TrackBar1->Frequency(), 7);
}

TEST_F(Unit11Dialog, SettlesOnAnIFrameWhenShown) {
  std::string path = fixture("ps_irregular.mpg");
  std::vector<int64_t> iframes = IFramesOf(ProbeFrames(path));
  ASSERT_EQ(iframes, (std::vector<int64_t>{0, 10, 31, 47}));
  dialog->OpenVideo(path);
  ASSERT_TRUE(dialog->FReady);
  dialog->MeasureGopLength();
  ASSERT_EQ(dialog->TrackBar1->Frequency(), 10);
  struct {
    int64_t c, settled;
  } cases[] = {
      {5, 10},   // the multiple 10 (a remainder of half rounds up) is an I-frame
      {14, 10},  // the multiple 10
      {20, 10},  // 20 is none: 31 lies 11 ahead, 10 lies 10 behind
      {30, 31},  // 30 is none: 31 is 1 ahead
      {31, 31},  // an I-frame off the multiples stays
      {39, 31},  // 47 and 31 both 8 away: backward
      {40, 47},  // 47 is 7 ahead, 31 is 9 behind
      {74, 47},  // the multiple 70 is none, nothing ahead
      {400, 47}, // a position past the end
  };
  for (const auto& t : cases) {
    bool ok = false;
    int64_t base = -1;
    int r = ShowAt(t.c, [&] {
      ok = OkEnabled();
      base = dialog->FTrackBase;
      return ok ? mrOk : mrCancel;
    });
    EXPECT_EQ(r, mrOk) << t.c;
    EXPECT_TRUE(ok) << t.c;
    EXPECT_EQ(dialog->FCurrentFrame, t.settled) << t.c;
    EXPECT_EQ(dialog->FSelectedFrame, t.settled) << t.c;
    EXPECT_EQ(base, t.settled) << t.c;
  }
}

TEST_F(Unit11Dialog, NearestMultipleOnRegularGops) {
  std::string path = fixture("ps_closed.mpg");
  std::vector<int64_t> iframes = IFramesOf(ProbeFrames(path));
  ASSERT_GE(iframes.size(), 4u);
  ASSERT_EQ(iframes[1], 12);
  dialog->OpenVideo(path);
  ASSERT_TRUE(dialog->FReady);
  dialog->MeasureGopLength();
  for (auto [c, settled] : {std::pair<int64_t, int64_t>{25, 24}, {30, 36}, {29, 24}, {0, 0}}) {
    ShowAt(c, [&] { return mrOk; });
    EXPECT_EQ(dialog->FCurrentFrame, settled) << c;
  }
}

TEST_F(Unit11Dialog, OkOnlyOnAnIFrame) {
  dialog->OpenVideo(fixture("ps_irregular.mpg"));
  ASSERT_TRUE(dialog->FReady);
  dialog->MeasureGopLength();
  ShowAt(31, [&] {
    EXPECT_TRUE(OkEnabled());
    dialog->TrackBar1->SetPosition(301);  // dragging: OK off until the thumb rests
    EXPECT_FALSE(OkEnabled());
    EXPECT_TRUE(dialog->Timer1->Enabled());
    Settle();
    EXPECT_EQ(dialog->FCurrentFrame, 32);
    EXPECT_FALSE(OkEnabled());
    EXPECT_FALSE(dialog->Timer1->Enabled());
    dialog->TrackBar1->SetPosition(316);  // frame 47
    Settle();
    EXPECT_EQ(dialog->FCurrentFrame, 47);
    EXPECT_TRUE(OkEnabled());
    EXPECT_EQ(dialog->FSelectedFrame, 47);
    return mrOk;
  });
  EXPECT_EQ(dialog->FSelectedFrame, dialog->FCurrentFrame);
}

TEST_F(Unit11Dialog, NextAndPreviousIFrame) {
  dialog->OpenVideo(fixture("ps_irregular.mpg"));
  ASSERT_TRUE(dialog->FReady);
  dialog->MeasureGopLength();
  ShowAt(10, [&] {
    dialog->BitBtn3->Click();
    EXPECT_EQ(dialog->FCurrentFrame, 31);
    EXPECT_EQ(dialog->FSelectedFrame, 31);
    EXPECT_EQ(dialog->TrackBar1->Position(), 321);
    EXPECT_TRUE(OkEnabled());
    Settle();
    EXPECT_EQ(dialog->FCurrentFrame, 31);
    EXPECT_TRUE(OkEnabled());
    dialog->BitBtn3->Click();
    Settle();
    EXPECT_EQ(dialog->FCurrentFrame, 47);
    EXPECT_TRUE(messages.messages.empty());
    dialog->BitBtn3->Click();  // the last I-frame
    EXPECT_EQ(dialog->FCurrentFrame, 47);
    EXPECT_EQ(dialog->TrackBar1->Position(), 337);
    dialog->BitBtn5->Click();
    Settle();
    EXPECT_EQ(dialog->FCurrentFrame, 31);
    dialog->BitBtn5->Click();
    dialog->BitBtn5->Click();
    Settle();
    EXPECT_EQ(dialog->FCurrentFrame, 0);
    EXPECT_EQ(dialog->TrackBar1->Position(), 290);
    dialog->BitBtn5->Click();  // the first frame
    EXPECT_EQ(dialog->FCurrentFrame, 0);
    return mrOk;
  });
  ASSERT_EQ(messages.messages.size(), 2u);
  EXPECT_EQ(messages.messages[0].text, "Can't find next I-Frame");
  EXPECT_EQ(messages.messages[0].caption, "Error");
  EXPECT_EQ(messages.messages[1].text, "Can't find previous I-Frame");
  EXPECT_EQ(messages.messages[1].caption, "Error");
}

TEST_F(Unit11Dialog, JumpStoppedByTheTrackBarEndShowsAndConfirmsTheIFrame) {
  // The I-frame buttons from a thumb near or at an end of the bar: the bar goes as far as it
  // can, and the frame shown, its number, the thumb after the debounce and OK's frame are all
  // the I-frame found, never a frame between.
  dialog->OpenVideo(fixture("ps_irregular.mpg"));
  ASSERT_TRUE(dialog->FReady);
  dialog->MeasureGopLength();
  struct Case {
    const char* what;
    int64_t from;
    int position;  // the thumb's position at frame `from`
    bool next;
    int64_t to;
    int end;
  } cases[] = {
      {"next, 5 positions left", 0, 595, true, 10, 600},
      {"next, at the end", 10, 600, true, 31, 600},
      {"previous, 3 positions left", 31, 3, false, 10, 0},
      {"previous, at the start", 47, 0, false, 31, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    int64_t confirmed = -1;
    int r = ShowAt(c.from, [&] {
      dialog->FTrackBase = c.from - (c.position - 300);
      dialog->TrackBar1->SetPosition(c.position);
      Settle();
      EXPECT_EQ(dialog->FCurrentFrame, c.from);
      (c.next ? dialog->BitBtn3 : dialog->BitBtn5)->Click();
      EXPECT_EQ(dialog->TrackBar1->Position(), c.end);
      // Shown at once, before the debounce.
      EXPECT_EQ(dialog->FCurrentFrame, c.to);
      EXPECT_EQ(dialog->Label1->Caption(), "Frame \u2116 " + std::to_string(c.to));
      EXPECT_TRUE(OkEnabled());
      Settle();
      EXPECT_EQ(dialog->FCurrentFrame, c.to);
      EXPECT_EQ(dialog->Label1->Caption(), "Frame \u2116 " + std::to_string(c.to));
      EXPECT_TRUE(OkEnabled());
      dialog->BitBtn10->Click();
      confirmed = dialog->FSelectedFrame;
      return dialog->ModalResult();
    });
    EXPECT_EQ(r, mrOk);
    EXPECT_EQ(confirmed, c.to);
  }
}

// An OUT point may be the end of the file: the frame count, which shows the last frame. "Next
// I-frame" goes there from the last I-frame, End from anywhere, the track bar one step beyond
// the last frame; OK is enabled there. An IN point is never the end of the file.
TEST_F(Unit11Dialog, EndOfTheFileIsAnOutPointOnly) {
  dialog->OpenVideo(fixture("ps_irregular.mpg"));
  ASSERT_TRUE(dialog->FReady);
  dialog->MeasureGopLength();
  const int64_t count = dialog->FVideoInfo.frame_count;
  ASSERT_GT(count, 48);  // I-frames 0, 10, 31, 47
  const int at_last_iframe = 300;
  auto at_end = [&](const char* what) {
    SCOPED_TRACE(what);
    EXPECT_TRUE(dialog->FAtEnd);
    EXPECT_EQ(dialog->FSelectedFrame, count);
    EXPECT_EQ(dialog->FCurrentFrame, count - 1);
    EXPECT_EQ(dialog->PointTimeFrame(), count);
    EXPECT_EQ(dialog->Label1->Caption(), "Frame \u2116 " + std::to_string(count - 1) + " (end)");
    EXPECT_TRUE(OkEnabled());
  };
  auto on_frame = [&](int64_t frame, bool ok) {
    EXPECT_FALSE(dialog->FAtEnd);
    EXPECT_EQ(dialog->FCurrentFrame, frame);
    EXPECT_EQ(dialog->Label1->Caption(), "Frame \u2116 " + std::to_string(frame));
    EXPECT_EQ(OkEnabled(), ok);
  };

  dialog->FPointKind = IFramePoint::kOut;
  QImage last_frame, end_picture;
  int r = ShowAt(47, [&] {
    dialog->BitBtn3->Click();  // from the last I-frame
    at_end("next from the last I-frame");
    EXPECT_EQ(dialog->TrackBar1->Position(), at_last_iframe + (count - 47));
    Settle();
    at_end("after the debounce");
    end_picture = dialog->PaintBox1->Picture();
    dialog->BitBtn3->Click();  // nothing lies beyond the end
    at_end("next at the end");
    dialog->BitBtn5->Click();
    Settle();
    on_frame(47, true);
    // The bar: the last frame is no I-frame; one step beyond it is the end.
    dialog->TrackBar1->SetPosition(at_last_iframe + static_cast<int>(count - 1 - 47));
    Settle();
    on_frame(count - 1, false);
    last_frame = dialog->PaintBox1->Picture();
    dialog->TrackBar1->SetPosition(at_last_iframe + static_cast<int>(count - 47));
    Settle();
    at_end("the bar one step beyond the last frame");
    dialog->BitBtn5->Click();
    dialog->BitBtn5->Click();
    Settle();
    on_frame(31, true);
    QTest::keyClick(dialog->TrackBar1, Qt::Key_End);
    at_end("End");
    Settle();
    at_end("End, after the debounce");
    dialog->BitBtn10->Click();
    return dialog->ModalResult();
  });
  EXPECT_EQ(r, mrOk);
  EXPECT_EQ(dialog->FSelectedFrame, count);
  // The picture at the end is the last frame's.
  EXPECT_FALSE(end_picture.isNull());
  EXPECT_EQ(end_picture, last_frame);
  // Shown with the player at the end of the file, the dialog settles there.
  ShowAt(count, [&] {
    at_end("shown at the frame count");
    return mrCancel;
  });
  ASSERT_EQ(messages.messages.size(), 1u);
  EXPECT_EQ(messages.messages[0].text, "Can't find next I-Frame");

  dialog->FPointKind = IFramePoint::kIn;
  ShowAt(47, [&] {
    dialog->BitBtn3->Click();
    on_frame(47, true);
    dialog->TrackBar1->SetPosition(at_last_iframe + static_cast<int>(count - 47));
    Settle();
    on_frame(count - 1, false);
    // End moves the bar to its own end, as a track bar does.
    QTest::keyClick(dialog->TrackBar1, Qt::Key_End);
    EXPECT_EQ(dialog->TrackBar1->Position(), 600);
    Settle();
    on_frame(count - 1, false);
    return mrCancel;
  });
  ShowAt(count, [&] {
    on_frame(47, true);
    return mrCancel;
  });
  ASSERT_EQ(messages.messages.size(), 2u);
  EXPECT_EQ(messages.messages[1].text, "Can't find next I-Frame");
}

// The keyboard: the dialog gives the track bar the focus; the arrows step one frame, Page
// Up/Down one GOP (the main window's directions: left, down and Page Up go back); Enter is OK
// only while OK is enabled, Esc is Cancel.
TEST_F(Unit11Dialog, Keys) {
  dialog->OpenVideo(fixture("ps_closed.mpg"));
  ASSERT_TRUE(dialog->FReady);
  dialog->MeasureGopLength();
  ASSERT_EQ(dialog->TrackBar1->Frequency(), 12);
  struct Step {
    Qt::Key key;
    int position;  // the thumb after the key
  } steps[] = {{Qt::Key_Right, 301}, {Qt::Key_Up, 302}, {Qt::Key_Left, 301}, {Qt::Key_Down, 300},
               {Qt::Key_PageDown, 312}, {Qt::Key_PageUp, 300}, {Qt::Key_PageUp, 288}};
  int r = ShowAt(24, [&] {
    EXPECT_EQ(dialog->focusWidget(), dialog->TrackBar1);
    for (const Step& s : steps) {
      QTest::keyClick(dialog->TrackBar1, s.key);
      EXPECT_EQ(dialog->TrackBar1->Position(), s.position) << s.key;
    }
    // Frame 12: an I-frame once the thumb rests; Enter is ignored before that.
    EXPECT_FALSE(OkEnabled());
    QTest::keyClick(dialog->TrackBar1, Qt::Key_Return);
    EXPECT_EQ(dialog->ModalResult(), mrNone);
    Settle();
    EXPECT_EQ(dialog->FCurrentFrame, 12);
    EXPECT_TRUE(OkEnabled());
    QTest::keyClick(dialog->TrackBar1, Qt::Key_Return);
    return dialog->ModalResult();
  });
  EXPECT_EQ(r, mrOk);
  EXPECT_EQ(dialog->FSelectedFrame, 12);

  // Not on an I-frame: Enter does nothing, Enter on the keypad neither; Esc cancels.
  r = ShowAt(24, [&] {
    QTest::keyClick(dialog->TrackBar1, Qt::Key_Right);
    Settle();
    EXPECT_EQ(dialog->FCurrentFrame, 25);
    QTest::keyClick(dialog->TrackBar1, Qt::Key_Return);
    QTest::keyClick(dialog->TrackBar1, Qt::Key_Enter, Qt::KeypadModifier);
    EXPECT_EQ(dialog->ModalResult(), mrNone);
    QTest::keyClick(dialog->TrackBar1, Qt::Key_Escape);
    return dialog->ModalResult();
  });
  EXPECT_EQ(r, mrCancel);
  // The buttons never take the focus away from the track bar.
  for (TBitBtn* b : {dialog->BitBtn5, dialog->BitBtn3, dialog->BitBtn10, dialog->BitBtn11})
    EXPECT_EQ(b->focusPolicy(), Qt::NoFocus);
}

// Each caption fits its button at the dialog's font, and the controls along the top do not
// overlap, also with a picture narrower than they are.
TEST_F(Unit11Dialog, TopRowFitsItsText) {
  dialog->OpenVideo(fixture("ps_closed.mpg"));
  ASSERT_TRUE(dialog->FReady);
  std::vector<QWidget*> row = {dialog->BitBtn5, dialog->BitBtn3, dialog->Label1, dialog->BitBtn10,
                               dialog->BitBtn11};
  for (size_t i = 0; i < row.size(); ++i) {
    if (auto* b = qobject_cast<QPushButton*>(row[i])) {
      EXPECT_GE(b->width(), b->sizeHint().width()) << b->text().toStdString();
    }
    if (i > 0) {
      EXPECT_GT(row[i]->x(), row[i - 1]->x() + row[i - 1]->width()) << i;
    }
  }
  EXPECT_GE(dialog->width(), dialog->BitBtn11->x() + dialog->BitBtn11->width());
}

TEST_F(Unit11Dialog, TrackBarMapsAroundTheBaseAndStaysInTheFile) {
  std::string path = fixture("ps_closed.mpg");
  dialog->OpenVideo(path);
  ASSERT_TRUE(dialog->FReady);
  const int64_t count = dialog->FVideoInfo.frame_count;
  dialog->MeasureGopLength();
  ShowAt(60, [&] {
    dialog->FTrackBase = 120;
    dialog->TrackBar1->SetPosition(0);  // frame -180
    Settle();
    EXPECT_EQ(dialog->FCurrentFrame, 0);
    EXPECT_EQ(dialog->TrackBar1->Position(), 180);
    Settle();  // the move restarted the timer
    EXPECT_EQ(dialog->FCurrentFrame, 0);
    EXPECT_TRUE(OkEnabled());
    dialog->FTrackBase = count - 10;
    dialog->TrackBar1->SetPosition(600);  // beyond the last frame
    Settle();
    EXPECT_EQ(dialog->FCurrentFrame, count - 1);
    return mrCancel;
  });
}

TEST_F(Unit11Dialog, ShowsTheDecodedFrameUpright) {
  std::string path = fixture("ps_closed.mpg");
  dialog->OpenVideo(path);
  ASSERT_TRUE(dialog->FReady);
  dialog->MeasureGopLength();
  int w = static_cast<int>(dialog->FVideoInfo.width), h = static_cast<int>(dialog->FVideoInfo.height);
  const int64_t frame = 40;
  QImage shown, drawn;
  ShowAt(36, [&] {
    dialog->TrackBar1->SetPosition(304);
    Settle();
    shown = dialog->PaintBox1->Picture();
    drawn = dialog->PaintBox1->grab().toImage().convertToFormat(QImage::Format_RGB888);
    return mrCancel;
  });
  EXPECT_EQ(dialog->FCurrentFrame, frame);
  EXPECT_EQ(dialog->Label1->Caption(), "Frame \u2116 40");
  ASSERT_EQ(shown.width(), w);
  ASSERT_EQ(shown.height(), h);

  // ffmpeg's picture of the same frame at the dialog's size, top row first.
  std::string raw;
  ASSERT_EQ(run("ffmpeg -nostdin -v error -i " + sh_quote(path) + " -vf \"select=eq(n\\," +
                    std::to_string(frame) + "),scale=" + std::to_string(w) + ":" + std::to_string(h) +
                    "\" -frames:v 1 -f rawvideo -pix_fmt rgb24 -",
                &raw),
            0);
  ASSERT_EQ(raw.size(), static_cast<size_t>(w) * h * 3);
  QImage rgb = shown.convertToFormat(QImage::Format_RGB888);
  auto mean_diff = [&](bool flipped) {
    int64_t sum = 0;
    for (int y = 0; y < h; ++y) {
      const uint8_t* ours = rgb.constScanLine(flipped ? h - 1 - y : y);
      const uint8_t* theirs = reinterpret_cast<const uint8_t*>(raw.data()) + static_cast<size_t>(y) * w * 3;
      for (int i = 0; i < w * 3; ++i) sum += std::abs(ours[i] - theirs[i]);
    }
    return static_cast<double>(sum) / (static_cast<double>(w) * h * 3);
  };
  double upright = mean_diff(false);
  EXPECT_LT(upright, 6.0);
  EXPECT_LT(upright * 4, mean_diff(true));

  // What the paint box draws is the bitmap, 1:1.
  ASSERT_GE(drawn.width(), w);
  ASSERT_GE(drawn.height(), h);
  EXPECT_EQ(drawn.copy(0, 0, w, h), rgb);
}

// A program stream with a picture damaged in its middle (a P picture whose coding type a
// flipped bit made 0): after the damage, the number the dialog shows, the picture it shows and
// the I-frame it lets the user choose are those of the pictures decoded in order from frame 0.
TEST_F(Unit11Dialog, NumberShownIsThePictureShownAfterDamage) {
  std::vector<uint8_t> b = read_file(fixture("ps_closed.mpg"));
  size_t damaged_at = 0;
  for (size_t at = b.size() * 2 / 5; at + 12 < b.size() && !damaged_at; ++at) {
    if (!(b[at] == 0 && b[at + 1] == 0 && b[at + 2] == 1 && b[at + 3] == 0 && ((b[at + 5] >> 3) & 7) == 2)) continue;
    bool whole = true;  // no packet header inside the picture header
    for (size_t i = at + 1; i <= at + 5; ++i) whole = whole && !(b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1);
    if (!whole) continue;
    b[at + 5] &= static_cast<uint8_t>(~0x38);
    damaged_at = at;
  }
  ASSERT_GT(damaged_at, 0u);
  const std::string path = temp_dir() + "/damaged_type.mpg";
  write_file(path, b);

  // Every frame in order from frame 0, as media_read gives it (blue, green, red, top row first).
  MediaHandle* handle = nullptr;
  ASSERT_EQ(media_open(path.c_str(), &handle), 0);
  VideoInfo info{};
  info.size = kVideoInfoSize;
  ASSERT_EQ(media_get_info(handle, kMediaVideo, &info), 0);
  const int w = static_cast<int>(info.width), h = static_cast<int>(info.height);
  std::vector<std::vector<uint8_t>> in_order;
  std::vector<int64_t> iframes;
  for (int64_t n = 0; n < info.frame_count; ++n) {
    std::vector<uint8_t> frame(static_cast<size_t>(w) * h * 3);
    FrameRequest request{};
    request.size = kFrameRequestSize;
    request.frame = n;
    request.destination = frame.data();
    request.pitch = w * 3;
    ASSERT_EQ(media_read(handle, kMediaVideo, &request), 0) << n;
    in_order.push_back(std::move(frame));
    FrameTypeQuery query{};
    query.size = kFrameTypeQuerySize;
    query.frame = n;
    ASSERT_EQ(media_get_frame_type(handle, &query), 0);
    if (query.flags == (kFrameMayStartCut | kFrameMayEndCut)) iframes.push_back(n);
  }
  media_close(handle);

  dialog->OpenVideo(path);
  ASSERT_TRUE(dialog->FReady);
  dialog->MeasureGopLength();
  const int64_t dialog_count = dialog->FVideoInfo.frame_count, count = info.frame_count;  // packed fields
  ASSERT_EQ(dialog_count, count);
  auto same_as_in_order = [&](const QImage& shown, int64_t n) {
    if (shown.width() != w || shown.height() != h || n < 0 || n >= info.frame_count) return false;
    const QImage rgb = shown.convertToFormat(QImage::Format_RGB888);
    const std::vector<uint8_t>& want = in_order[static_cast<size_t>(n)];
    for (int y = 0; y < h; ++y) {
      const uint8_t* ours = rgb.constScanLine(y);
      const uint8_t* bgr = want.data() + static_cast<size_t>(y) * w * 3;
      for (int x = 0; x < w; ++x)
        if (ours[3 * x] != bgr[3 * x + 2] || ours[3 * x + 1] != bgr[3 * x + 1] || ours[3 * x + 2] != bgr[3 * x])
          return false;
    }
    return true;
  };
  // The I-frames after the damaged picture, and the frames around them.
  for (int64_t i : iframes) {
    if (i < info.frame_count / 2) continue;
    SCOPED_TRACE("I-frame " + std::to_string(i));
    int r = ShowAt(i, [&] {
      for (int step : {0, 1, 2, 7, -1, -5}) {
        dialog->TrackBar1->SetPosition(300 + step);
        Settle();
        const int64_t n = dialog->FCurrentFrame;
        EXPECT_EQ(n, std::clamp<int64_t>(i + step, 0, info.frame_count - 1));
        EXPECT_EQ(dialog->Label1->Caption(), "Frame \u2116 " + std::to_string(n));
        EXPECT_TRUE(same_as_in_order(dialog->PaintBox1->Picture(), n)) << "frame " << n;
      }
      dialog->TrackBar1->SetPosition(300);
      Settle();
      return OkEnabled() ? mrOk : mrCancel;
    });
    EXPECT_EQ(r, mrOk);
    EXPECT_EQ(dialog->FSelectedFrame, i);
  }
}

TEST_F(Unit11Dialog, GopLookupsAgreeWithTheStream) {
  for (const char* name : {"ps_closed.mpg", "ps_irregular.mpg", "ps_dvd.vob"}) {
    std::string path = fixture(name);
    std::vector<ProbedFrame> probed = ProbeFrames(path);
    std::vector<int64_t> iframes = IFramesOf(probed);
    std::vector<uint8_t> bytes = read_file(path);
    dialog->OpenVideo(path);
    ASSERT_TRUE(dialog->FReady) << name;
    // Frames beyond the decoder's count are never asked for (the dialog keeps every chosen
    // frame below it); the last group ends there.
    const int64_t count = dialog->FVideoInfo.frame_count;
    ASSERT_LE(count, static_cast<int64_t>(probed.size()));
    // Closed GOPs: each group runs from its I-frame to the next one. Asked in an order that
    // jumps back and forth, as the copier's ranges do.
    std::vector<int64_t> order;
    for (int64_t f = count - 1; f >= 0; f -= 5) order.push_back(f);
    for (int64_t f = 0; f < count; ++f) order.push_back(f);
    for (int64_t f : order) {
      size_t g = 0;
      while (g + 1 < iframes.size() && iframes[g + 1] <= f) ++g;
      int64_t next = std::min(g + 1 < iframes.size() ? iframes[g + 1] : count, count);
      EXPECT_EQ(dialog->GopFrameCount(f), next - iframes[g]) << name << " frame " << f;
      int64_t pos = dialog->GopBytePosition(f);
      int64_t packet = probed[static_cast<size_t>(iframes[g])].pkt_pos;
      EXPECT_GE(pos, packet) << name << " frame " << f;
      EXPECT_LT(pos, packet + 2048) << name << " frame " << f;
      ASSERT_TRUE(pos >= 0 && pos + 4 <= static_cast<int64_t>(bytes.size())) << name;
      EXPECT_TRUE(bytes[pos] == 0 && bytes[pos + 1] == 0 && bytes[pos + 2] == 1 &&
                  (bytes[pos + 3] == 0xB3 || bytes[pos + 3] == 0xB8))
          << name << " frame " << f;
    }
    dialog->CloseVideo();
  }
}

TEST_F(Unit11Dialog, FailedOpenWarnsAndLeavesNothingOpen) {
  std::string dir = temp_dir();
  std::string garbage = dir + "/noise.mpg";
  std::vector<uint8_t> noise(100000);
  for (size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<uint8_t>((i * 7919u) >> 3);
  write_file(garbage, noise);
  std::string empty = dir + "/empty.mpg";
  write_file(empty, {});
  const std::string too_long = dir + "/" + std::string(300, 'a') + ".mpg";
  for (const std::string& path : {garbage, empty, dir + "/missing.mpg", too_long}) {
    messages.messages.clear();
    dialog->OpenVideo(path);
    EXPECT_EQ(dialog->FVideo, nullptr) << path;
    EXPECT_FALSE(dialog->FReady) << path;
    EXPECT_EQ(CancelFlag, 0) << path;
    ASSERT_EQ(messages.messages.size(), 1u) << path;
    EXPECT_EQ(messages.messages[0].text, "MPEG2 Program Stream format is supported only.");
    EXPECT_EQ(messages.messages[0].caption, "Warning");
  }
  // The dialog is harmless without a file.
  dialog->PaintBox1->update();
  dialog->Timer1->Fire();
  dialog->TrackBar1->SetPosition(10);
  EXPECT_FALSE(dialog->Timer1->Enabled());
  // A later open works.
  dialog->OpenVideo(fixture("ps_closed.mpg"));
  EXPECT_TRUE(dialog->FReady);
}

}  // namespace

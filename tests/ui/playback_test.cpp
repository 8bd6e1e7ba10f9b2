// Opening files for playback (Load, command line, drop), the position display, the upcalls of
// the media code, and files dropped on the main window, shortcuts among them.
#include <QDir>
#include <QMimeData>
#include <QTest>
#include <QUrl>

#include <cerrno>
#include <climits>
#include <cstring>

#include "editor_fixture.h"

using testing_support::MessageRecorder;
using testing_support::write_file;

namespace {

class PlaybackTest : public EditorTest {
 protected:
  void SetUp() override {
    EditorTest::SetUp();
    WriteSettings("ShowMessage=0\n");
    MakeFormsPastStartup();
  }
};

// A minimal shortcut whose link-info block names a local path.
std::vector<uint8_t> ShortcutTo(const std::string& target) {
  std::vector<uint8_t> b(0x4C, 0);
  b[0] = 0x4C;
  const uint8_t clsid[16] = {0x01, 0x14, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00,
                             0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46};
  std::memcpy(&b[4], clsid, 16);
  b[20] = 0x02;  // has link info
  std::vector<uint8_t> info(0x1C, 0);
  info[4] = 0x1C;
  info[8] = 0x01;
  info[16] = 0x1C;  // local base path right after the header
  info.insert(info.end(), target.begin(), target.end());
  info.push_back(0);
  info[24] = static_cast<uint8_t>(info.size());  // empty suffix
  info.push_back(0);
  info[0] = static_cast<uint8_t>(info.size());
  b.insert(b.end(), info.begin(), info.end());
  return b;
}

}  // namespace

TEST(FormatTime, HoursMinutesSecondsMilliseconds) {
  struct Case {
    uint32_t ms;
    const char* text;
  } cases[] = {{0, "00.00.00.000"},
               {3725040, "01.02.05.040"},
               {360000000, "100.00.00.000"},
               {12345678 / 10000, "00.00.01.234"},  // a position in 100-ns units
               {59999, "00.00.59.999"},
               {7, "00.00.00.007"},
               {4294967295u, "1193.02.47.295"}};
  for (const Case& c : cases) EXPECT_EQ(FormatTime(c.ms), c.text) << c.ms;
}

TEST_F(PlaybackTest, AFileThatCannotBePlayedIsReportedAndChangesNothingElse) {
  MessageRecorder recorder;
  std::string bad = dir + "/not_video.mpg";
  write_file(bad, std::vector<uint8_t>(4000, 0x5A));
  form->OpenInputFile(bad);
  ASSERT_EQ(recorder.messages.size(), 1u);
  EXPECT_EQ(recorder.messages[0].caption, "");
  EXPECT_EQ(recorder.messages[0].text.rfind("Error ", 0), 0u) << recorder.messages[0].text;
  EXPECT_NE(recorder.messages[0].text.find(": "), std::string::npos);
  EXPECT_EQ(form->FFileName, bad);
  EXPECT_STREQ(InputFilePath, bad.c_str());
  EXPECT_EQ(InputFileSize, 4000);
  EXPECT_EQ(form->FDurationMs, 0u);
  EXPECT_FALSE(form->FTimelineReady);
  EXPECT_FALSE(form->Timer1->Enabled());
  EXPECT_FALSE(form->SpeedButton8->Enabled());
  EXPECT_FALSE(form->SpeedButton1->Enabled());
  // With no duration the position timer does nothing; the next full redraw makes it 1.
  form->Timer1Timer();
  EXPECT_EQ(form->Label2->Caption(), "00.00.00.000");
  form->DrawTimeline();
  EXPECT_EQ(form->FDurationMs, 1u);
}

TEST_F(PlaybackTest, MissingFileAndOverlongPath) {
  MessageRecorder recorder;
  form->OpenInputFile(dir + "/missing.mpg");
  ASSERT_EQ(recorder.messages.size(), 1u);
  EXPECT_EQ(recorder.messages[0].text.rfind("Error ", 0), 0u);
  // A path longer than the system takes is refused before anything is touched, with that reason.
  std::string before = InputFilePath;
  std::string long_path = "/" + std::string(PATH_MAX, 'a') + ".mpg";
  form->OpenInputFile(long_path);
  ASSERT_EQ(recorder.messages.size(), 2u);
  EXPECT_EQ(recorder.messages[1].caption, "Error");
  EXPECT_NE(recorder.messages[1].text.find(std::strerror(ENAMETOOLONG)), std::string::npos);
  EXPECT_EQ(InputFilePath, before);
  EXPECT_NE(form->FFileName, long_path);
}

TEST_F(PlaybackTest, CommandLine) {
  MessageRecorder recorder;
  form->FormShow();  // no parameter: nothing opened
  EXPECT_TRUE(recorder.messages.empty());
  EXPECT_TRUE(form->FFileName.empty());
  std::string bad = dir + "/first.mpg";
  write_file(bad, {0, 0, 1});
  Application::SetParams({bad, dir + "/second.mpg"});
  form->FormShow();
  EXPECT_EQ(form->FFileName, bad);
  EXPECT_EQ(recorder.messages.size(), 1u);
  // After any open IN, OUT and Cut are hidden and Edit is shown.
  EXPECT_FALSE(form->SpeedButton1->Visible());
  EXPECT_TRUE(form->SpeedButton4->Visible());
}

TEST_F(PlaybackTest, OpeningAFixtureStreamPlaysIt) {
  std::string clip = testing_support::fixture("ps_closed.mpg");
  {
    // Without a working playback engine there is nothing to play the file with yet.
    TIEDirectShow probe;
    probe.SetFileInput(clip);
    probe.Connect();
    TMediaPlayer player;
    player.SetFileName(clip);
    bool mci = true;
    try {
      player.Open();
    } catch (const EMCIDeviceError&) {
      mci = false;
    }
    if (probe.GetDuration() == 0 && !mci) GTEST_SKIP() << "the playback engine cannot play yet";
  }
  MessageRecorder recorder;
  RangeCount = 1;  // completed ranges of an earlier file are cleared
  Ranges[0].OutSeconds = 2;
  form->FileReceiver1->DropFiles({clip});
  EXPECT_TRUE(recorder.messages.empty());
  EXPECT_EQ(RangeCount, 0);
  EXPECT_EQ(Ranges[0].OutSeconds, 0u);
  EXPECT_TRUE(form->FTimelineReady);
  EXPECT_NEAR(form->FDurationMs, 3000u, 200u);
  EXPECT_TRUE(form->Timer1->Enabled());
  EXPECT_FALSE(form->SpeedButton8->Enabled());
  EXPECT_TRUE(form->SpeedButton7->Enabled());
  EXPECT_TRUE(form->SpeedButton6->Enabled());
  EXPECT_TRUE(form->SpeedButton1->Enabled());
  EXPECT_FALSE(form->SpeedButton1->Visible());
  EXPECT_EQ(form->TrackBar2->Position(), 100);
  EXPECT_EQ(form->FMarkerX, 35);
  QTest::qWait(1500);
  form->UpdatePosition();
  EXPECT_GT(form->FPositionMs, 0u);
  EXPECT_NE(form->Label2->Caption(), "00.00.00.000");
  form->SpeedButton7Click();
  EXPECT_TRUE(form->SpeedButton8->Enabled());
  EXPECT_FALSE(form->SpeedButton7->Enabled());
  form->SpeedButton6Click();
  EXPECT_EQ(form->FPositionMs, 0u);
  EXPECT_FALSE(form->SpeedButton6->Enabled());
  EXPECT_TRUE(form->SpeedButton8->Enabled());

  // A cancelled Load tears the graph down and opens nothing; Play builds it again.
  form->SpeedButton9->Click();
  EXPECT_FALSE(form->DShow()->GetGraphCreated());
  EXPECT_EQ(form->FFileName, clip);
  form->SpeedButton8->Click();
  EXPECT_TRUE(form->DShow()->GetGraphCreated());
  EXPECT_FALSE(form->SpeedButton8->Enabled());
  // The end of the stream acts as Stop.
  for (int i = 0; i < 80 && !form->SpeedButton8->Enabled(); ++i) QTest::qWait(100);
  EXPECT_TRUE(form->SpeedButton8->Enabled());
  EXPECT_FALSE(form->SpeedButton7->Enabled());
  EXPECT_EQ(form->FPositionMs, 0u);
  // Seeking by the timeline moves the player there.
  form->PaintBox1MouseDown(mbLeft, 0, 376, 40);
  form->PaintBox1MouseUp(mbLeft, 0, 376, 40);
  EXPECT_NEAR(form->FPositionMs, form->FDurationMs / 2, 100u);
  form->FormClose();
  EXPECT_FALSE(form->DShow()->GetGraphCreated());
}

TEST_F(PlaybackTest, ZoomFitAndSpeed) {
  form->resize(752, 514);
  const int vw = form->ImageEnView1->width();
  const int vh = form->ImageEnView1->height();
  ASSERT_GT(vw, 352);
  ASSERT_GT(vh, 288);
  // The view's own zoom while the playback graph plays.
  form->TrackBar2->SetPosition(250);
  EXPECT_EQ(form->ImageEnView1->Zoom(), 250.0);
  // The fallback player's display rectangle, centred.
  form->MediaPlayer1->SetFileName(testing_support::fixture("ps_closed.mpg"));
  form->MediaPlayer1->SetDisplay(form->ImageEnView1);
  try {
    form->MediaPlayer1->Open();
  } catch (const EMCIDeviceError& e) {
    GTEST_SKIP() << "the media player cannot open the fixture: " << e.what();
  }
  form->FUseMci = true;
  form->FVideoWidth = 352;
  form->FVideoHeight = 288;
  struct Case {
    int zoom;
    MciRect rect;
  } cases[] = {{50, {(vw - 176) / 2, (vh - 144) / 2, 176, 144}},
               {0, {vw / 2, vh / 2, 0, 0}},
               {100, {(vw - 352) / 2, (vh - 288) / 2, 352, 288}},
               {500, {0, 0, 1760, 1440}}};
  for (const Case& c : cases) {
    form->TrackBar2->SetPosition(c.zoom);
    EXPECT_EQ(form->MediaPlayer1->DisplayRect(), c.rect) << c.zoom;
  }
  // Fit: the picture fills the view's width or height with its proportions kept.
  form->SpeedButton5Click();
  MciRect fit = form->MediaPlayer1->DisplayRect();
  float rw = 352.0f / vw, rh = 288.0f / vh;
  if (rw > rh) {
    EXPECT_EQ(fit.Right, vw);
    EXPECT_EQ(fit.Bottom, static_cast<int>(288 / rw));
    EXPECT_EQ(form->TrackBar2->Position(), static_cast<int>(100 / rw));
  } else {
    EXPECT_EQ(fit.Bottom, vh);
    EXPECT_EQ(fit.Right, static_cast<int>(352 / rh));
    EXPECT_EQ(form->TrackBar2->Position(), static_cast<int>(100 / rh));
  }
  EXPECT_EQ(fit.Left, std::max(0, (vw - fit.Right) / 2));
  EXPECT_EQ(fit.Top, std::max(0, (vh - fit.Bottom) / 2));
  // Speed without a graph changes nothing, at any position, 0 included.
  for (int p : {0, 100, 500}) form->TrackBar3->SetPosition(p);
  EXPECT_EQ(form->TrackBar3->Position(), 500);
}

// The main window shows a 16:9 recording stored 352 samples wide at 512 x 288 (its display
// aspect), at zoom 100 and after Fit alike.
TEST_F(PlaybackTest, PlaybackShowsTheDisplayAspect) {
  form->resize(752, 514);
  form->OpenInputFile(testing_support::fixture("ps_aspect_16_9.mpg"));
  if (form->FUseMci) GTEST_SKIP() << "the playback graph cannot play the fixture";
  form->PausePlayback();
  form->FPositionMs = 1000;
  form->SeekTo();
  EXPECT_EQ(form->ImageEnView1->GetIEBitmap()->Width(), 352);
  EXPECT_EQ(form->ImageEnView1->ImageRect().size(), QSize(512, 288));
  // The picture drawn reaches its display width: testsrc2's coloured frame, not the grey
  // background, just inside both side edges.
  const QRect r = form->ImageEnView1->ImageRect();
  const QImage shot = form->ImageEnView1->grab().toImage();
  for (int x : {r.left() + 3, r.right() - 3})
    EXPECT_NE(shot.pixel(x, r.center().y()), qRgb(0x80, 0x80, 0x80)) << x;
  EXPECT_EQ(shot.pixel(r.left() - 3, r.center().y()), qRgb(0x80, 0x80, 0x80));
  form->SpeedButton5Click();  // Fit
  const QRect fit = form->ImageEnView1->ImageRect();
  EXPECT_NEAR(static_cast<double>(fit.width()) / fit.height(), 16.0 / 9.0, 0.01);
  // Fit's zoom goes through the zoom bar, which keeps whole percents.
  const int vw = form->ImageEnView1->width(), vh = form->ImageEnView1->height();
  EXPECT_LE(fit.width(), vw);
  EXPECT_LE(fit.height(), vh);
  EXPECT_TRUE(fit.width() >= vw * 99 / 100 || fit.height() >= vh * 99 / 100) << fit.width() << "x" << fit.height();
  form->DisconnectVideo();
  form->Timer1->SetEnabled(false);
}

TEST_F(PlaybackTest, UpcallsOfTheMediaCode) {
  ShowIndexProgress();
  EXPECT_TRUE(form->ProgressBar1->Visible());
  EXPECT_TRUE(form->Label1->Visible());
  EXPECT_TRUE(form->SpeedButton10->Visible());
  EXPECT_FALSE(form->SpeedButton5->Visible());
  SetIndexProgress(42);
  EXPECT_EQ(form->ProgressBar1->Progress(), 42);
  // The cancel button asks the long operation to stop and brings Fit back.
  form->SpeedButton10->Click();
  EXPECT_EQ(CancelFlag, 1);
  EXPECT_FALSE(form->SpeedButton10->Visible());
  EXPECT_TRUE(form->SpeedButton5->Visible());
  CancelFlag = 0;
  ShowIndexProgress();
  HideIndexProgress();
  EXPECT_FALSE(form->ProgressBar1->Visible());
  EXPECT_FALSE(form->Label1->Visible());
  EXPECT_TRUE(form->SpeedButton1->Visible());
  EXPECT_FALSE(form->SpeedButton10->Visible());
  EXPECT_TRUE(form->SpeedButton5->Visible());
  form->ProgressBar1->SetVisible(true);
  EXPECT_EQ(CutProgressCallback("out.mpg", 99), 0);
  EXPECT_TRUE(form->ProgressBar1->Visible());
  EXPECT_EQ(form->ProgressBar1->Progress(), 99);
  EXPECT_EQ(CutProgressCallback("out.mpg", 100), 0);
  EXPECT_FALSE(form->ProgressBar1->Visible());
  EXPECT_EQ(GopBytePosition(10), -1);  // the Select I-Frame dialog holds no file
}

TEST_F(PlaybackTest, DroppedFilesAreReportedOneByOne) {
  TFileReceiver& r = *form->FileReceiver1;
  std::vector<std::string> got;
  r.OnOpenFile = [&](TFileReceiver* sender, const std::string& f) {
    EXPECT_EQ(sender, &r);
    got.push_back(f);
  };
  std::string target = dir + "/holiday.mpg";
  write_file(dir + "/Movie.lnk", ShortcutTo(target));
  write_file(dir + "/Movie.LNK", ShortcutTo(target));
  write_file(dir + "/a.lnk.txt", ShortcutTo(target));
  write_file(dir + "/hostile.lnk", {0x4C, 0, 0, 0, 1, 0x14, 2});
  std::vector<uint8_t> truncated = ShortcutTo(target);
  truncated.resize(truncated.size() - 8);
  write_file(dir + "/truncated.lnk", truncated);

  r.DropFiles({dir + "/a.mpg", dir + "/b.vob", dir + "/c.avi"});
  EXPECT_EQ(got, (std::vector<std::string>{dir + "/a.mpg", dir + "/b.vob", dir + "/c.avi"}));
  got.clear();
  r.DropFiles({dir + "/Movie.lnk", dir + "/Movie.LNK", dir + "/a.lnk.txt", dir + "/hostile.lnk",
               dir + "/truncated.lnk"});
  EXPECT_EQ(got, (std::vector<std::string>{target, dir + "/Movie.LNK", dir + "/a.lnk.txt", "", ""}));
  got.clear();
  r.NoDereferenceLinks = true;
  r.DropFiles({dir + "/Movie.lnk"});
  EXPECT_EQ(got, (std::vector<std::string>{dir + "/Movie.lnk"}));
  r.NoDereferenceLinks = false;
  // Without a handler the files are taken and nothing is reported.
  r.OnOpenFile = nullptr;
  r.DropFiles({dir + "/a.mpg"});
  EXPECT_EQ(got.size(), 1u);

  // A drop on the window itself, as the desktop delivers it.
  r.OnOpenFile = [&](TFileReceiver*, const std::string& f) { got.push_back(f); };
  got.clear();
  auto* mime = new QMimeData;
  mime->setUrls({QUrl::fromLocalFile(QString::fromStdString(dir + "/x.mpg")),
                 QUrl::fromLocalFile(QString::fromStdString(dir + "/Movie.lnk"))});
  QDragEnterEvent enter(QPoint(10, 10), Qt::CopyAction, mime, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(form.get(), &enter);
  EXPECT_TRUE(enter.isAccepted());
  QDropEvent drop(QPointF(10, 10), Qt::CopyAction, mime, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(form.get(), &drop);
  EXPECT_EQ(got, (std::vector<std::string>{dir + "/x.mpg", target}));
  delete mime;

  // Disabled, the window offers no drop; enabled again, it does.
  EXPECT_TRUE(form->acceptDrops());
  r.SetEnabled(false);
  EXPECT_FALSE(form->acceptDrops());
  r.SetEnabled(true);
  EXPECT_TRUE(form->acceptDrops());
}

TEST_F(PlaybackTest, ADroppedFileIsOpened) {
  MessageRecorder recorder;
  std::string bad = dir + "/dropped.mpg";
  write_file(bad, {1, 2, 3, 4});
  form->FileReceiver1->DropFiles({bad});
  EXPECT_EQ(form->FFileName, bad);
  ASSERT_EQ(recorder.messages.size(), 1u);
  EXPECT_EQ(recorder.messages[0].text.rfind("Error ", 0), 0u);
}

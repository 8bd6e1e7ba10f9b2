// The thin control classes: track-bar limits and change events, timers, the not-XOR canvas,
// key codes of the focus edit, settings files, help file names and paths.
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "platform/gui/application.h"
#include "platform/gui/controls.h"
#include "platform/gui/registry_ini.h"
#include "support/qt_app.h"
#include "support/test_support.h"

using testing_support::qt_app;

namespace {

// Reads the whole file as text; a file that cannot be opened yields an empty string, since nothing
// is copied out of the unopened stream buffer.
std::string slurp(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// Points the settings at a fresh file for one test.
struct SettingsFile {
  // Overwrites any earlier value of the variable (the last argument is 1), so each test that makes
  // one of these gets its own settings file.
  SettingsFile() : path(testing_support::temp_dir() + "/settings.ini") {
    setenv("TARVO_SETTINGS_FILE", path.c_str(), 1);
  }
  // Removing the variable again lets later tests see the default settings location, which the
  // key-name test also relies on by clearing it itself.
  ~SettingsFile() { unsetenv("TARVO_SETTINGS_FILE"); }
  std::string path;
};

}  // namespace

TEST(TrackBar, PositionStaysInRangeAndChangeFiresOnlyOnChange) {
  qt_app();
  TTrackBar bar(nullptr);
  bar.SetRange(0, 500);
  // The position is set before OnChange is attached, so this first move is never counted; the
  // first table step then sets the same 100 and must count nothing.
  bar.SetPosition(100);
  int changes = 0;
  bar.OnChange = [&] { ++changes; };
  struct Step {
    int set;
    int position;
    int changes;
  } steps[] = {{100, 100, 0}, {250, 250, 1}, {600, 500, 2}, {700, 500, 2}, {-5, 0, 3}, {0, 0, 3}};
  for (const Step& s : steps) {
    bar.SetPosition(s.set);
    EXPECT_EQ(bar.Position(), s.position) << s.set;
    EXPECT_EQ(changes, s.changes) << s.set;
  }
  // Narrowing the range moves the position into it, with a change event.
  bar.SetPosition(400);
  int before = changes;
  // The maximum drops below the current 400, so the position is pulled down to 300 and exactly one
  // change event is expected.
  bar.SetMax(300);
  EXPECT_EQ(bar.Position(), 300);
  EXPECT_EQ(changes, before + 1);
}

TEST(SpeedButton, BlockedButtonTakesNoClickAndComesBackInItsOwnState) {
  qt_app();
  QWidget parent;
  TSpeedButton b(&parent);
  int clicks = 0;
  b.OnClick = [&] { ++clicks; };
  struct Step {
    const char* what;
    // Enabled() reports what the form asked for, Blocked() the block, and isEnabled() the widget's
    // real state, which the table expects true only when enabled and not blocked.
    bool blocked, enabled;  // set in this order
    bool clickable;
  } steps[] = {
      {"blocked", true, true, false},
      {"enabled while blocked", true, true, false},
      {"disabled while blocked", true, false, false},
      {"unblocked while disabled", false, false, false},
      {"enabled", false, true, true},
  };
  for (const Step& s : steps) {
    b.SetBlocked(s.blocked);
    b.SetEnabled(s.enabled);
    EXPECT_EQ(b.Enabled(), s.enabled) << s.what;
    EXPECT_EQ(b.Blocked(), s.blocked) << s.what;
    EXPECT_EQ(b.isEnabled(), s.clickable) << s.what;
    const int before = clicks;
    // Both a programmatic click and a real mouse click are sent, so a clickable button must count
    // 2 and a blocked or disabled one 0.
    b.Click();
    QTest::mouseClick(&b, Qt::LeftButton);
    EXPECT_EQ(clicks - before, s.clickable ? 2 : 0) << s.what;
  }
  // The block lifted restores what the form set meanwhile.
  b.SetBlocked(true);
  b.SetEnabled(true);
  // The form enabled the button while it was blocked; lifting the block must bring that enabled
  // state back rather than the state from before the block.
  b.SetBlocked(false);
  EXPECT_TRUE(b.isEnabled());
}

TEST(Timer, DisabledTimerNeverFiresAndRestartRunsTheIntervalAfresh) {
  qt_app();
  TTimer t(nullptr);
  t.SetEnabled(false);
  t.SetInterval(50);
  int fired = 0;
  t.OnTimer = [&] { ++fired; };
  // 120 ms covers more than two 50 ms intervals, so any firing of the disabled timer would show
  // here.
  QTest::qWait(120);
  EXPECT_EQ(fired, 0);
  t.SetEnabled(true);
  QTest::qWait(30);
  t.SetEnabled(false);
  t.SetEnabled(true);  // restarted: 50 ms from now, not 20
  QTest::qWait(30);
  // Only 30 ms have passed since the restart but 60 ms since the first enable, so a count above
  // zero here means disabling and enabling did not restart the interval.
  EXPECT_EQ(fired, 0);
  QTest::qWait(200);
  // At least one firing, not an exact count, because the wait is long and event-loop timing
  // varies.
  EXPECT_GE(fired, 1);
}

TEST(Canvas, NotXorDrawnTwiceRestoresTheStrip) {
  qt_app();
  TPaintBox box(nullptr);
  box.resize(100, 60);
  TControlCanvas* c = box.Canvas();
  c->BrushColor = clBtnFace;
  c->FillRect(0, 0, 100, 60);
  // A deep copy of the face-filled image is the reference that drawing the polygon twice must
  // bring back.
  const QImage before = c->Image().copy();
  c->PenColor = clTeal;
  c->PenWidth = 2;
  c->PenMode = pmNotXor;
  c->Polygon({QPoint(50, 20), QPoint(54, 28), QPoint(46, 28)});
  EXPECT_NE(c->Image(), before);
  // Inside, the face-coloured brush on the face gives not(face xor face): white; the outline
  // beside it is not(teal xor face).
  EXPECT_EQ(c->Pixel(50, 25), clWhite);
  // A point to the right of the triangle's bottom edge, outside both outline and fill, must stay
  // untouched.
  EXPECT_EQ(c->Pixel(57, 29), clBtnFace);
  bool outline = false;
  // The bottom edge lies on row 28; the expected colour is masked to 24 bits because ~ also sets
  // the upper bits of the value.
  for (int x = 44; x <= 56; ++x) outline |= c->Pixel(x, 28) == (~(clTeal ^ clBtnFace) & 0xFFFFFF);
  EXPECT_TRUE(outline);
  // Not-xor applied twice with the same colours is the identity, so the second identical polygon
  // restores every pixel.
  c->Polygon({QPoint(50, 20), QPoint(54, 28), QPoint(46, 28)});
  EXPECT_EQ(c->Image(), before);
}

TEST(Edit, ArrowAndPageKeysArriveAsVirtualKeyCodes) {
  qt_app();
  TEdit edit(nullptr);
  std::vector<int> keys;
  edit.OnKeyDown = [&](uint16_t& key, TShiftState) { keys.push_back(key); };
  for (Qt::Key k : {Qt::Key_PageUp, Qt::Key_PageDown, Qt::Key_Left, Qt::Key_Up, Qt::Key_Right,
                    Qt::Key_Down})
    QTest::keyClick(&edit, k);
  // The expected codes follow the order of the key clicks: PageUp 33, PageDown 34, Left 37, Up 38,
  // Right 39, Down 40.
  EXPECT_EQ(keys, (std::vector<int>{33, 34, 37, 38, 39, 40}));
}

TEST(RegistryIniFile, ValuesDefaultsAndNumbers) {
  qt_app();
  SettingsFile file;
  {
    TRegistryIniFile ini("Software/Maker/Product");
    // With the variable set, the file name is the redirected path and the key plays no part in it;
    // the file is new, so the reads return the given defaults.
    EXPECT_EQ(ini.FileName(), file.path);
    EXPECT_EQ(ini.ReadInteger("Options", "ShowMessage", 7), 7);
    EXPECT_EQ(ini.ReadString("Options", "InputPath", "dflt"), "dflt");
    EXPECT_FALSE(ini.ValueExists("Options", "InputPath"));
  }
  struct Case {
    const char* stored;
    int read;
  } cases[] = {{"1", 1}, {"0", 0}, {" 12 ", 12}, {"-3", -3}, {"yes", 9}, {"", 9}, {"1x", 9}};
  for (const Case& c : cases) {
    {
      // The writing object lives in its own scope and a separate object reads, so the value
      // checked is the one a fresh object gets back.
      TRegistryIniFile ini("Software/Maker/Product");
      ini.WriteString("Options", "ShowMessage", c.stored);
    }
    TRegistryIniFile ini("Software/Maker/Product");
    EXPECT_EQ(ini.ReadInteger("Options", "ShowMessage", 9), c.read) << c.stored;
  }
  {
    TRegistryIniFile ini("Software/Maker/Product");
    ini.WriteString("Options", "InputPath", "/home/u/My Videos/");
  }
  std::string text = slurp(file.path);
  // The raw file must hold an ordinary section header and a key=value line, with the spaces in the
  // path written as they are.
  EXPECT_NE(text.find("[Options]"), std::string::npos) << text;
  EXPECT_NE(text.find("InputPath=/home/u/My Videos/"), std::string::npos) << text;
  TRegistryIniFile ini("Software/Maker/Product");
  EXPECT_EQ(ini.ReadString("Options", "InputPath", ""), "/home/u/My Videos/");
}

TEST(RegistryIniFile, KeyNamesTheFileUnderTheConfigFolder) {
  qt_app();
  // Cleared so the name comes from the default config folder, not from a settings file left by
  // another test.
  unsetenv("TARVO_SETTINGS_FILE");
  std::string f = TRegistryIniFile::FileNameForKey("Software/Morvane Software/Tarvo MPEG2 Editor");
  std::string tail = "/Morvane Software/Tarvo MPEG2 Editor.ini";
  ASSERT_GT(f.size(), tail.size());
  EXPECT_EQ(f.substr(f.size() - tail.size()), tail);
  // The leading Software segment of the key must not appear anywhere in the file name; the rest of
  // the key becomes a folder and a file name with .ini.
  EXPECT_EQ(f.find("Software/Morvane"), std::string::npos);
}

TEST(Application, HelpFileIsNamedLikeTheExecutable) {
  qt_app();
  struct Case {
    const char* exe;
    const char* help;
  } cases[] = {{"/opt/tarvo/tarvo_editor", "/opt/tarvo/tarvo_editor.CHM"},
               {"/opt/t.v2/editor", "/opt/t.v2/editor.CHM"},
               {"/opt/tarvo/Editor.exe", "/opt/tarvo/Editor.CHM"},
               {"editor.bin", "editor.CHM"}};
  // An extension is replaced by .CHM and a name without one gets it appended; a dot in a folder
  // name is not taken as an extension, and a bare name stays relative.
  for (const Case& c : cases) EXPECT_EQ(Application::HelpFileFor(c.exe), c.help);
}

TEST(Application, HelpTopicsAndLinksGoThroughTheOpener) {
  qt_app();
  std::vector<std::string> opened;
  Application::OpenHook = [&](const std::string& s) { opened.push_back(s); };
  Application::ShowHelpTopic(nullptr, "::/faq.htm");
  Application::OpenUrl("mailto:someone@example.org");
  // The hook is cleared before the checks, so a failing assertion cannot leave it pointing at this
  // test's local vector.
  Application::OpenHook = nullptr;
  ASSERT_EQ(opened.size(), 2u);
  // A help topic reaches the opener as the help file name with the topic appended directly, while
  // a link passes through unchanged.
  EXPECT_EQ(opened[0], Application::HelpFile() + "::/faq.htm");
  EXPECT_EQ(opened[1], "mailto:someone@example.org");
}

TEST(Paths, FoldersNamesAndExtensions) {
  qt_app();
  EXPECT_EQ(IncludeTrailingSlash("/home/u"), "/home/u/");
  EXPECT_EQ(IncludeTrailingSlash("/home/u/"), "/home/u/");
  EXPECT_EQ(ExtractFilePath("/v/a.mpg"), "/v/");
  EXPECT_EQ(ExtractFilePath("a.mpg"), "");
  EXPECT_EQ(ExtractFileName("/v/a.mpg"), "a.mpg");
  // Only the last dot of the name counts, so a double extension yields its final part, a dot in a
  // folder yields none, and upper case is kept.
  EXPECT_EQ(ExtractFileExt("/v/a.lnk.txt"), ".txt");
  EXPECT_EQ(ExtractFileExt("/v.d/noext"), "");
  EXPECT_EQ(ExtractFileExt("/v/Movie.LNK"), ".LNK");
}

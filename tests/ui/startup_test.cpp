// Start-up: the main window's state after construction, the settings (defaults, read once,
// written after the Load dialog and by the one-shot timer), the codec warning shown once,
// the caption of the cut's passes, the About box and the warning's texts, help and links.
#include <QDir>
#include <QTest>

#include <filesystem>

#include "editor_fixture.h"

namespace {

std::string Home() { return QDir::homePath().toStdString() + "/"; }

}  // namespace

TEST_F(EditorTest, MainWindowBeforeAnyFileIsOpen) {
  MakeForms();
  TForm1& f = *form;
  EXPECT_EQ(f.Caption(), "Tarvo MPEG2 Editor");
  EXPECT_EQ(f.Width(), 752);
  EXPECT_EQ(f.FDurationMs, 1u);
  EXPECT_FALSE(f.FTimelineReady);
  EXPECT_EQ(RangeCount, 0);
  EXPECT_EQ(FramesPerSecond, 25.0);
  EXPECT_EQ(CancelFlag, 0);
  EXPECT_TRUE(f.FFileName.empty());
  EXPECT_EQ(f.FMargin, 0);  // geometry constants are stored by the first full redraw

  // Load, Edit and Fit are there; the transport buttons wait for a file; IN, OUT and Cut
  // are hidden and disabled; the progress display and the cancel button are hidden.
  EXPECT_TRUE(f.SpeedButton9->Enabled());
  for (TSpeedButton* b : {f.SpeedButton8, f.SpeedButton7, f.SpeedButton6}) EXPECT_FALSE(b->Enabled());
  for (TSpeedButton* b : {f.SpeedButton1, f.SpeedButton2, f.SpeedButton3}) {
    EXPECT_FALSE(b->Enabled());
    EXPECT_FALSE(b->Visible());
  }
  EXPECT_TRUE(f.SpeedButton4->Visible());
  EXPECT_EQ(f.SpeedButton4->Caption(), "Edit");
  EXPECT_TRUE(f.SpeedButton5->Visible());
  EXPECT_FALSE(f.SpeedButton10->Visible());
  EXPECT_FALSE(f.Label1->Visible());
  EXPECT_EQ(f.Label1->Caption(), "GOP list creation...");
  EXPECT_FALSE(f.ProgressBar1->Visible());
  EXPECT_EQ(f.Label2->Caption(), "00.00.00.000");
  for (TTrackBar* t : {f.TrackBar2, f.TrackBar3}) {
    EXPECT_EQ(t->Position(), 100);
    EXPECT_EQ(t->Min(), 0);
    EXPECT_EQ(t->Max(), 500);
  }
  EXPECT_EQ(f.GroupBox1->Caption(), "Zoom");
  EXPECT_EQ(f.GroupBox2->Caption(), "Speed");
  EXPECT_EQ(f.Edit1->width(), 0);
  EXPECT_FALSE(f.Timer1->Enabled());
  EXPECT_EQ(f.Timer1->Interval(), 1000);
  EXPECT_TRUE(f.Timer2->Enabled());  // started by OnCreate
  EXPECT_EQ(f.Timer2->Interval(), 1000);
  EXPECT_EQ(f.OpenDialog1->Filter,
            "MPEG files (*.mpg)|*.mpg|DVD files (*.vob)|*.vob|AVI files (*.avi)|*.avi|All files (*.*)|*.*");
  EXPECT_TRUE(f.SaveDialog1->OverwritePrompt);
  std::vector<std::pair<TSpeedButton*, std::string>> hints = {
      {f.SpeedButton9, "Load"}, {f.SpeedButton8, "Play"}, {f.SpeedButton7, "Pause"},
      {f.SpeedButton6, "Stop"}, {f.SpeedButton1, "IN point (START selection)"},
      {f.SpeedButton2, "OUT point (END selection)"}, {f.SpeedButton3, "Cut"},
      {f.SpeedButton5, "Fit"}, {f.SpeedButton10, "Stop"}};
  for (auto& [b, hint] : hints) EXPECT_EQ(b->toolTip().toStdString(), hint);
  // The main window answers the media code's upcalls.
  MoveTimelineMarker(1234);
  EXPECT_EQ(f.FPositionMs, 1234u);
}

TEST_F(EditorTest, FirstStartShowsTheWarningOnceAndWritesTheSettings) {
  MakeForms();
  EXPECT_TRUE(ShowMessageSetting);
  EXPECT_EQ(InputPath, Home());
  EXPECT_EQ(OutputPath, Home());
  EXPECT_TRUE(SettingsText().empty());  // read only, nothing written at start

  // About a second after start the one-shot timer shows the warning, once.
  QTest::qWait(1400);
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0], warning.get());
  EXPECT_FALSE(form->Timer2->Enabled());
  EXPECT_FALSE(ShowMessageSetting);
  EXPECT_TRUE(SettingsHas("ShowMessage=0"));
  EXPECT_TRUE(SettingsHas("InputPath=" + Home()));
  EXPECT_TRUE(SettingsHas("OutputPath=" + Home()));
  QTest::qWait(1200);
  EXPECT_EQ(shown.size(), 1u);
}

TEST_F(EditorTest, ShowMessageValues) {
  struct Case {
    const char* stored;
    bool warned;
  } cases[] = {{"ShowMessage=0\n", false}, {"ShowMessage=1\n", true}, {"ShowMessage=7\n", true},
               {"ShowMessage=abc\n", true}, {"", true}};
  for (const Case& c : cases) {
    WriteSettings(std::string(c.stored) + "InputPath=/films/in/\nOutputPath=/films/out/\n");
    shown.clear();
    MakeForms();
    EXPECT_EQ(ShowMessageSetting, c.warned) << c.stored;
    form->Timer2->Fire();
    EXPECT_EQ(shown.size(), c.warned ? 1u : 0u) << c.stored;
    // Written again in every case, with the warning off from now on.
    EXPECT_TRUE(SettingsHas("ShowMessage=0")) << c.stored;
    EXPECT_TRUE(SettingsHas("InputPath=/films/in/")) << c.stored;
    EXPECT_TRUE(SettingsHas("OutputPath=/films/out/")) << c.stored;
    TearDown();
    SetUp();
  }
}

TEST_F(EditorTest, SettingsAreReadOnceAtConstruction) {
  WriteSettings("ShowMessage=0\nInputPath=/a/\nOutputPath=/b/\n");
  MakeForms();
  WriteSettings("ShowMessage=1\nInputPath=/changed/\nOutputPath=/changed/\n");
  form->Timer2->Fire();
  EXPECT_TRUE(shown.empty());
  EXPECT_TRUE(SettingsHas("InputPath=/a/"));
  EXPECT_TRUE(SettingsHas("OutputPath=/b/"));
}

TEST_F(EditorTest, LoadDialogStartsInTheInputFolderAndStoresTheChosenOne) {
  WriteSettings("ShowMessage=0\nInputPath=/films/in/\nOutputPath=/films/out/\n");
  MakeForms();
  // Cancelled: nothing is written, nothing opened.
  form->SpeedButton9->Click();
  ASSERT_EQ(dialogs.size(), 1u);
  EXPECT_EQ(dialogs[0]->InitialDir, "/films/in/");
  EXPECT_EQ(dialogs[0]->DefaultExt, "MPG");
  EXPECT_EQ(SettingsText(), "[Options]\nShowMessage=0\nInputPath=/films/in/\nOutputPath=/films/out/\n");
  EXPECT_TRUE(form->FFileName.empty());

  testing_support::MessageRecorder recorder;
  std::string chosen = dir + "/sub/clip.mpg";
  QDir().mkpath(QString::fromStdString(dir + "/sub"));
  testing_support::write_file(chosen, {1, 2, 3});
  dialog_answer = chosen;
  form->SpeedButton9->Click();
  EXPECT_EQ(InputPath, dir + "/sub/");
  EXPECT_TRUE(SettingsHas("InputPath=" + dir + "/sub/"));
  EXPECT_TRUE(SettingsHas("OutputPath=/films/out/"));
  EXPECT_EQ(form->FFileName, chosen);
}

TEST_F(EditorTest, PassCaptions) {
  MakeForms();
  struct Case {
    int stage;
    const char* caption;
  } cases[] = {{0, "Tarvo MPEG2 Editor"}, {4, "Tarvo MPEG2 Editor"},
               {1, "Pass 1 of 2    Wait please..."}, {2, "Pass 2 of 2    Wait please..."},
               {3, "Done"}, {0, "Done"}, {-1, "Done"}};
  for (const Case& c : cases) {
    ShowPassCaption(c.stage);
    EXPECT_EQ(form->Caption(), c.caption) << c.stage;
  }
}

TEST_F(EditorTest, CodecWarningTextsAndHelp) {
  MakeForms();
  TForm2& w = *warning;
  EXPECT_EQ(w.Caption(), "Warning");
  EXPECT_EQ(w.Label3->Caption() + " " + w.Label1->Caption() + " " + w.Label2->Caption(),
            "If you have troubles with displaying files, please check installed MPEG2 system "
            "codec. See help file (FAQ section).");
  EXPECT_EQ(w.BitBtn1->Caption(), "OK");
  EXPECT_EQ(w.BitBtn1->ModalResult, mrOk);
  EXPECT_EQ(w.BitBtn2->Caption(), "&Help");
  // "&Help" asks for the FAQ topic and closes the warning with OK.
  modal_answer = [](TForm& f) {
    static_cast<TForm2&>(f).BitBtn2->Click();
    return f.ModalResult();
  };
  EXPECT_EQ(w.ShowModal(), mrOk);
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0], Application::HelpFile() + "::/faq.htm");
  EXPECT_EQ(Application::HelpFile(), QCoreApplication::applicationFilePath().toStdString() + ".CHM");
}

TEST_F(EditorTest, AboutBoxAndPopupMenu) {
  MakeForms();
  TAboutBox& a = *about;
  EXPECT_EQ(a.Caption(), "About");
  EXPECT_EQ(a.ProductName->Caption(), "Product Name : Tarvo MPEG2 Editor");
  EXPECT_EQ(a.Version->Caption(), "Version: 2.6");
  EXPECT_EQ(a.Label5->Caption(), "Home Page : ");
  EXPECT_EQ(a.Label4->Caption(), "Support :");
  EXPECT_EQ(a.Label6->Caption(), kHomePage);
  EXPECT_EQ(a.Comments->Caption(), kSupportMail);
  EXPECT_EQ(a.OKButton->Caption(), "OK");
  EXPECT_EQ(a.OKButton->ModalResult, mrOk);
  // Every label's text fits inside the panel at the box's font, the panel inside the box, and
  // OK stays in the middle below it.
  for (TLabel* l : {a.ProductName, a.Version, a.Label5, a.Label6, a.Label4, a.Comments}) {
    EXPECT_LE(l->x() + l->sizeHint().width(), a.Panel1->width()) << l->Caption();
    EXPECT_GE(l->width(), l->sizeHint().width()) << l->Caption();
  }
  EXPECT_LE(a.Label5->x() + a.Label5->sizeHint().width(), a.Label6->x());
  EXPECT_LE(a.Label4->x() + a.Label4->sizeHint().width(), a.Comments->x());
  EXPECT_LE(a.Panel1->x() + a.Panel1->width(), a.width());
  EXPECT_LE(std::abs(a.OKButton->x() * 2 + a.OKButton->width() - a.width()), 1);
  QTest::mouseClick(a.Label6, Qt::LeftButton);
  QTest::mouseClick(a.Comments, Qt::LeftButton);
  ASSERT_EQ(opened.size(), 2u);
  EXPECT_EQ(opened[0], kHomePage);
  EXPECT_EQ(opened[1], std::string("mailto:") + kSupportMail);

  // The pop-up menu: "Help" then "About".
  ASSERT_EQ(form->PopupMenu1->actions().size(), 2);
  EXPECT_EQ(form->PopupMenu1->actions()[0]->text().toStdString(), "Help");
  EXPECT_EQ(form->PopupMenu1->actions()[1]->text().toStdString(), "About");
  form->PopupMenu1->actions()[0]->trigger();
  ASSERT_EQ(opened.size(), 3u);
  EXPECT_EQ(opened[2], Application::HelpFile() + "::/introduction.htm");
  form->PopupMenu1->actions()[1]->trigger();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0], about.get());

  // A right click on the tool bar's empty area opens the menu; a left click does nothing.
  QTest::mouseClick(form->Panel1, Qt::LeftButton, {}, QPoint(280, 20));
  EXPECT_EQ(form->PopupMenu1->PopupCount, 0);
  const QPoint origin(form->Left(), form->Top());
  QTest::mouseClick(form->Panel1, Qt::RightButton, {}, QPoint(280, 20));
  EXPECT_EQ(form->PopupMenu1->PopupCount, 1);
  EXPECT_EQ(form->PopupMenu1->LastPopup, QPoint(280, 20) + origin);
  form->PopupMenu1->hide();
}

TEST_F(EditorTest, MissingHelpIsReported) {
  MakeForms();
  testing_support::MessageRecorder recorder;
  Application::OpenHook = nullptr;
  form->Help1Click();
  ASSERT_EQ(recorder.messages.size(), 1u);
  EXPECT_EQ(recorder.messages[0].caption, "Help");
  EXPECT_NE(recorder.messages[0].text.find("::/introduction.htm"), std::string::npos);
  EXPECT_NE(recorder.messages[0].text.find(Application::HelpFile()), std::string::npos);
  warning->BitBtn2Click();
  ASSERT_EQ(recorder.messages.size(), 2u);
  EXPECT_NE(recorder.messages[1].text.find("::/faq.htm"), std::string::npos);
}

// Help where no program can show an HTML page (the offscreen platform opens none): the message
// says what is missing and where the page is, which lies beside the program; only a page that
// is not there is called missing.
TEST_F(EditorTest, HelpWithoutAViewerSaysWhatIsMissingAndWhereThePageIs) {
  testing_support::MessageRecorder recorder;
  const std::string editor = std::string(TARVO_EDITOR_DIR) + "/tarvo_editor";
  const std::string page = std::string(TARVO_EDITOR_DIR) + "/introduction.htm";
  ASSERT_TRUE(std::filesystem::is_regular_file(page));
  Application::ShowHelpTopicFor(editor, "::/introduction.htm");
  ASSERT_EQ(recorder.messages.size(), 1u);
  EXPECT_EQ(recorder.messages[0].caption, "Help");
  const std::string& text = recorder.messages[0].text;
  EXPECT_NE(text.find("no program to show"), std::string::npos) << text;
  EXPECT_NE(text.find(std::filesystem::canonical(page).string()), std::string::npos) << text;
  EXPECT_EQ(text.find("missing"), std::string::npos) << text;

  Application::ShowHelpTopicFor(dir + "/tarvo_editor", "::/faq.htm");
  ASSERT_EQ(recorder.messages.size(), 2u);
  const std::string& missing = recorder.messages[1].text;
  EXPECT_NE(missing.find(dir + "/faq.htm"), std::string::npos) << missing;
  EXPECT_NE(missing.find("is missing"), std::string::npos) << missing;
  EXPECT_NE(missing.find(dir + "/tarvo_editor.CHM"), std::string::npos) << missing;
}

// Qt appends an application display name, once one is set, to every window's caption ("Done —
// Tarvo MPEG2 Editor"); the editor sets none, so its captions read as it gives them.
TEST_F(EditorTest, CaptionsCarryNoApplicationName) {
  const QString name = QCoreApplication::applicationName();
  InitApplication();
  EXPECT_EQ(QCoreApplication::applicationName().toStdString(), kProductName);
  // Without a display name of its own, the display name just follows the application's name.
  QCoreApplication::setApplicationName("probe");
  EXPECT_EQ(QGuiApplication::applicationDisplayName(), "probe");
  QCoreApplication::setApplicationName(name);

  MakeForms();
  struct Case {
    TForm* form;
    const char* caption;
  } cases[] = {{form.get(), "Tarvo MPEG2 Editor"}, {select.get(), "Select I-Frame"},
               {about.get(), "About"}, {warning.get(), "Warning"}};
  for (const Case& c : cases) {
    EXPECT_EQ(c.form->Caption(), c.caption);
    EXPECT_EQ(c.form->windowTitle().toStdString(), c.caption);
  }
  ShowPassCaption(3);
  EXPECT_EQ(form->windowTitle().toStdString(), "Done");
}

// The help pages lie beside the editor, where Help looks for them.
TEST_F(EditorTest, HelpPagesAreBesideTheProgram) {
  const std::string editor = std::string(TARVO_EDITOR_DIR) + "/tarvo_editor";
  for (const char* topic : {"::/introduction.htm", "::/faq.htm"}) {
    const std::string page = Application::HelpPageFor(editor, topic);
    EXPECT_EQ(page, std::string(TARVO_EDITOR_DIR) + "/" + (topic + 3));
    std::vector<uint8_t> bytes = testing_support::read_file(page);
    const std::string text(bytes.begin(), bytes.end());
    EXPECT_NE(text.find("<title>Tarvo MPEG2 Editor"), std::string::npos) << page;
    EXPECT_NE(text.find("</html>"), std::string::npos) << page;
  }
  // A topic names a page, never a way out of the program's folder.
  EXPECT_EQ(Application::HelpPageFor("/opt/tarvo/tarvo_editor", "::/../../etc/passwd"), "/opt/tarvo/passwd");
  EXPECT_EQ(Application::HelpPageFor("tarvo_editor", "::/faq.htm"), "faq.htm");
}

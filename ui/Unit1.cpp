/*
 * Main editor window and the program's shared settings. The constructor lays out the toolbar, the
 * timeline strip and the video view, wires every control event to a member handler, loads the
 * stored options and makes FHooks the UI hooks, which forward progress and marker calls to this
 * form. DrawTimeline sets the margin, the axis height and the marker position that UpdateMarker,
 * DrawRanges and the mouse handlers then reuse, so it must run before them. BusyScope blocks the
 * start buttons for as long as any nested long task runs.
 */
#include "ui/Unit1.h"

#include <QDir>
#include <QPainter>
#include <QPainterPath>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QResizeEvent>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "input/file_source.h"
#include "platform/gui/registry_ini.h"
#include "ui/About.h"
#include "ui/Unit11.h"
#include "ui/Unit2.h"

const char* const kProductName = "Tarvo MPEG2 Editor";
const char* const kSettingsKey = "Software/Morvane Software/Tarvo MPEG2 Editor";
const char* const kSettingsSection = "Options";

// LoadSettings and SaveSettings read and write the first three values; UpdateFrameRate refreshes
// FramesPerSecond.
bool ShowMessageSetting = true;
std::string InputPath;
std::string OutputPath;
double FramesPerSecond = 25.0;

TForm1* Form1 = nullptr;

// ---- settings

std::string DefaultFolder() { return IncludeTrailingSlash(QDir::homePath().toStdString()); }

void LoadSettings() {
  TRegistryIniFile ini(kSettingsKey);
  ShowMessageSetting = ini.ReadInteger(kSettingsSection, "ShowMessage", 1) != 0;
  // Both folders default to the home folder with a trailing slash, and ShowMessage defaults to 1,
  // so a first run shows the start-up dialog.
  InputPath = ini.ReadString(kSettingsSection, "InputPath", DefaultFolder());
  OutputPath = ini.ReadString(kSettingsSection, "OutputPath", DefaultFolder());
}

void SaveSettings() {
  TRegistryIniFile ini(kSettingsKey);
  ini.WriteString(kSettingsSection, "ShowMessage", ShowMessageSetting ? "1" : "0");
  ini.WriteString(kSettingsSection, "InputPath", InputPath);
  ini.WriteString(kSettingsSection, "OutputPath", OutputPath);
}

// Stages other than 1, 2 and 3 leave the caption as it is, and nothing happens without Form1.
void ShowPassCaption(int32_t stage) {
  if (!Form1) return;
  if (stage == 1) Form1->SetCaption("Pass 1 of 2    Wait please...");
  if (stage == 2) Form1->SetCaption("Pass 2 of 2    Wait please...");
  if (stage == 3) Form1->SetCaption("Done");
}

void UpdateFrameRate() {
  // FrameRateMilli is in thousandths, so 29970 gives 29.97; without the dialog the rate falls back
  // to 25.
  FramesPerSecond = (Form11 ? Form11->FrameRateMilli() : 25000) * 0.001;
}

void InitApplication() { QCoreApplication::setApplicationName(kProductName); }

std::string FormatTime(uint32_t ms) {
  // Formats as hh.mm.ss.mmm with hours not wrapped: 3723456 ms gives 01.02.03.456.
  char buf[32];
  std::snprintf(buf, sizeof buf, "%02u.%02u.%02u.%03u", ms / 3600000u, ms / 60000u % 60u,
                ms / 1000u % 60u, ms % 1000u);
  return buf;
}

// ---- upcalls

void EditorHooks::ShowIndexProgress() { FForm->ShowIndexProgress(); }
void EditorHooks::HideIndexProgress() { FForm->HideIndexProgress(); }
void EditorHooks::SetIndexProgress(int32_t percent) { FForm->ProgressBar1->SetProgress(percent); }
void EditorHooks::MoveTimelineMarker(uint32_t ms) { FForm->MoveTimelineMarker(ms); }
int32_t EditorHooks::CutProgressCallback(const char* output_path, int32_t percent) {
  return FForm->CutProgressCallback(output_path, percent);
}
// Without the dialog there is no index: the byte position is -1 and the frame count is 0.
int64_t EditorHooks::GopBytePosition(int64_t frame) {
  return Form11 ? Form11->GopBytePosition(frame) : -1;
}
int64_t EditorHooks::GopFrameCount(int64_t frame) { return Form11 ? Form11->GopFrameCount(frame) : 0; }
// Fit and Cancel share one place on the toolbar; this puts Fit back in front.
void EditorHooks::ShowFitHideCancel() {
  FForm->SpeedButton5->SetVisible(true);
  FForm->SpeedButton10->SetVisible(false);
}
void EditorHooks::MessageBox(const char* text, const char* caption, MessageBoxStyle style) {
  ShowQtMessageBox(FForm, text, caption, style);
}

// ---- glyphs

namespace {

enum class Glyph { Load, Play, Pause, Stop, In, Out, Cut, Fit, Cancel };

// Each glyph is painted twice into 24×24 transparent pixmaps of one icon: in colour for the normal
// state and in greys for the disabled one.
QIcon MakeGlyph(Glyph g) {
  QIcon icon;
  for (int disabled = 0; disabled < 2; ++disabled) {
    QPixmap pm(24, 24);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    QColor ink = disabled ? QColor(160, 160, 160) : QColor(20, 60, 140);
    QColor accent = disabled ? QColor(190, 190, 190) : QColor(200, 40, 40);
    p.setPen(QPen(ink, 2));
    p.setBrush(ink);
    switch (g) {
      case Glyph::Load:
        p.setBrush(disabled ? QColor(200, 200, 200) : QColor(240, 200, 80));
        p.drawPolygon(QPolygon({QPoint(3, 7), QPoint(9, 7), QPoint(11, 9), QPoint(21, 9),
                                QPoint(21, 19), QPoint(3, 19)}));
        break;
      case Glyph::Play:
        p.drawPolygon(QPolygon({QPoint(7, 4), QPoint(19, 12), QPoint(7, 20)}));
        break;
      case Glyph::Pause:
        p.drawRect(6, 5, 4, 14);
        p.drawRect(14, 5, 4, 14);
        break;
      case Glyph::Stop:
      // Stop and Cancel are the same square; Cancel is filled and outlined in the accent colour.
      case Glyph::Cancel:
        p.setBrush(g == Glyph::Cancel ? accent : ink);
        p.setPen(QPen(g == Glyph::Cancel ? accent : ink, 2));
        p.drawRect(6, 6, 12, 12);
        break;
      case Glyph::In:
        p.setBrush(Qt::NoBrush);
        p.drawPolyline(QPolygon({QPoint(12, 4), QPoint(7, 4), QPoint(7, 20), QPoint(12, 20)}));
        p.setBrush(accent);
        p.setPen(QPen(accent, 1));
        p.drawPolygon(QPolygon({QPoint(11, 8), QPoint(19, 12), QPoint(11, 16)}));
        break;
      case Glyph::Out:
        p.setBrush(Qt::NoBrush);
        p.drawPolyline(QPolygon({QPoint(12, 4), QPoint(17, 4), QPoint(17, 20), QPoint(12, 20)}));
        p.setBrush(accent);
        p.setPen(QPen(accent, 1));
        p.drawPolygon(QPolygon({QPoint(5, 8), QPoint(13, 12), QPoint(5, 16)}));
        break;
      case Glyph::Cut:
        p.setBrush(Qt::NoBrush);
        p.drawEllipse(QPoint(7, 17), 3, 3);
        p.drawEllipse(QPoint(17, 17), 3, 3);
        p.drawLine(9, 15, 18, 4);
        p.drawLine(15, 15, 6, 4);
        break;
      case Glyph::Fit:
        p.setBrush(Qt::NoBrush);
        p.drawRect(4, 6, 16, 12);
        p.drawLine(8, 12, 16, 12);
        p.drawLine(12, 9, 12, 15);
        break;
    }
    p.end();
    icon.addPixmap(pm, disabled ? QIcon::Disabled : QIcon::Normal);
  }
  return icon;
}

TSpeedButton* MakeSpeedButton(QWidget* parent, int left, int top, Glyph glyph, const char* hint) {
  auto* b = new TSpeedButton(parent);
  SetBounds(b, left, top, 30, 30);
  b->setIcon(MakeGlyph(glyph));
  b->setIconSize(QSize(24, 24));
  b->SetHint(hint, true);
  return b;
}

constexpr TColor kAxisColour = 0x808080;
constexpr TColor kMarkerColour = 0x808000;

}  // namespace

// ---- construction

TForm1::TForm1(QWidget* owner) : TForm(owner), FHooks(this) {
  // The designed layout.
  SetCaption(kProductName);
  // This is the designed size and place; AlignControls then stacks the three areas to this width.
  resize(752, 514);
  move(204, 155);
  QFont font("MS Sans Serif");
  font.setPointSize(8);
  setFont(font);

  OpenDialog1 = new TOpenDialog;
  OpenDialog1->Filter =
      "MPEG files (*.mpg)|*.mpg|DVD files (*.vob)|*.vob|AVI files (*.avi)|*.avi|All files (*.*)|*.*";
  OpenDialog1->FilterIndex = 1;

  Panel1 = new TPanel(this);
  Panel1->setFrameShape(QFrame::NoFrame);

  SpeedButton9 = MakeSpeedButton(Panel1, 0, 3, Glyph::Load, "Load");
  SpeedButton8 = MakeSpeedButton(Panel1, 40, 3, Glyph::Play, "Play");
  SpeedButton7 = MakeSpeedButton(Panel1, 70, 3, Glyph::Pause, "Pause");
  SpeedButton6 = MakeSpeedButton(Panel1, 100, 3, Glyph::Stop, "Stop");
  SpeedButton8->SetEnabled(false);
  SpeedButton7->SetEnabled(false);
  SpeedButton6->SetEnabled(false);

  Label2 = new TLabel(Panel1);
  SetBounds(Label2, 144, 6, 118, 24);
  QFont big = font;
  big.setBold(true);
  big.setPixelSize(19);
  Label2->setFont(big);
  Label2->SetFontColor(clBlue);
  Label2->SetCaption("00.00.00.000");

  // IN, OUT and Cut start hidden and disabled. EditPlayingFile shows them and hides Edit, which
  // sits where IN does.
  SpeedButton1 = MakeSpeedButton(Panel1, 304, 3, Glyph::In, "IN point (START selection)");
  SpeedButton2 = MakeSpeedButton(Panel1, 334, 3, Glyph::Out, "OUT point (END selection)");
  SpeedButton3 = MakeSpeedButton(Panel1, 364, 3, Glyph::Cut, "Cut");
  for (TSpeedButton* b : {SpeedButton1, SpeedButton2, SpeedButton3}) {
    b->SetEnabled(false);
    b->SetVisible(false);
  }
  SpeedButton4 = new TSpeedButton(Panel1);
  SetBounds(SpeedButton4, 304, 3, 57, 30);
  SpeedButton4->SetCaption("Edit");

  Label1 = new TLabel(Panel1);
  Label1->move(304, 0);
  Label1->SetCaption("GOP list creation...");
  Label1->SetVisible(false);
  ProgressBar1 = new TCGauge(Panel1);
  SetBounds(ProgressBar1, 288, 16, 121, 17);
  ProgressBar1->SetColors(clLime, clYellow);
  ProgressBar1->SetVisible(false);

  // Fit and the cancel button share one place, and only one of them is visible at a time; a cut
  // swaps them while it runs.
  SpeedButton5 = MakeSpeedButton(Panel1, 424, 3, Glyph::Fit, "Fit");
  SpeedButton10 = MakeSpeedButton(Panel1, 424, 3, Glyph::Cancel, "Stop");
  SpeedButton10->SetVisible(false);

  // Builds a captioned group holding a slider from 0 to 500, with ticks every 100, starting at
  // 100.
  auto track_group = [&](int left, const char* caption, TGroupBox** box, TTrackBar** bar) {
    *box = new TGroupBox(Panel1);
    SetBounds(*box, left, 0, 137, 41);
    (*box)->SetCaption(caption);
    *bar = new TTrackBar(*box);
    SetBounds(*bar, 8, 16, 121, 17);
    (*bar)->SetRange(0, 500);
    (*bar)->SetFrequency(100);
    (*bar)->setTickPosition(QSlider::TicksBelow);
    (*bar)->SetPosition(100);
  };
  track_group(464, "Zoom", &GroupBox1, &TrackBar2);
  track_group(608, "Speed", &GroupBox2, &TrackBar3);

  // With zero width it does not show; its key presses move the playing position through
  // Edit1KeyDown.
  Edit1 = new TEdit(Panel1);
  SetBounds(Edit1, 112, 24, 0, 21);

  PaintBox1 = new TPaintBox(this);
  ImageEnView1 = new TImageEnView(this);
  ImageEnView1->SetBackground(ToQColor(clGray));
  ImageEnView1->setCursor(Qt::BlankCursor);
  ImageEnView1->setAttribute(Qt::WA_OpaquePaintEvent);  // it fills all of itself

  MediaPlayer1 = new TMediaPlayer(this);
  MediaPlayer1->move(336, 64);
  MediaPlayer1->setVisible(false);

  SaveDialog1 = new TSaveDialog;
  SaveDialog1->OverwritePrompt = true;

  Timer1 = new TTimer(this);
  Timer1->SetEnabled(false);
  Timer1->SetInterval(1000);
  Timer2 = new TTimer(this);
  Timer2->SetEnabled(false);
  Timer2->SetInterval(1000);

  FileReceiver1 = new TFileReceiver(this);

  PopupMenu1 = new TPopupMenu(this);
  Help1 = new TMenuItem("Help");
  About1 = new TMenuItem("About");
  PopupMenu1->Add(Help1);
  PopupMenu1->Add(About1);

  // Events.
  OnCreate = [this] { FormCreate(); };
  OnShow = [this] { FormShow(); };
  OnClose = [this] { FormClose(); };
  OnPaint = [this] { FormPaint(); };
  OnResize = [this] { FormResize(); };
  Panel1->OnMouseDown = [this](TMouseButton b, TShiftState s, int x, int y) { Panel1MouseDown(b, s, x, y); };
  SpeedButton9->OnClick = [this] { SpeedButton9Click(); };
  SpeedButton8->OnClick = [this] { SpeedButton8Click(); };
  SpeedButton7->OnClick = [this] { SpeedButton7Click(); };
  SpeedButton6->OnClick = [this] { SpeedButton6Click(); };
  SpeedButton1->OnClick = [this] { SpeedButton1Click(); };
  SpeedButton2->OnClick = [this] { SpeedButton2Click(); };
  SpeedButton3->OnClick = [this] { SpeedButton3Click(); };
  SpeedButton4->OnClick = [this] { SpeedButton4Click(); };
  SpeedButton5->OnClick = [this] { SpeedButton5Click(); };
  SpeedButton10->OnClick = [this] { SpeedButton10Click(); };
  TrackBar2->OnChange = [this] { TrackBar2Change(); };
  TrackBar3->OnChange = [this] { TrackBar3Change(); };
  Edit1->OnKeyDown = [this](uint16_t& key, TShiftState s) { Edit1KeyDown(key, s); };
  PaintBox1->OnMouseDown = [this](TMouseButton b, TShiftState s, int x, int y) { PaintBox1MouseDown(b, s, x, y); };
  PaintBox1->OnMouseMove = [this](TShiftState s, int x, int y) { PaintBox1MouseMove(s, x, y); };
  PaintBox1->OnMouseUp = [this](TMouseButton b, TShiftState s, int x, int y) { PaintBox1MouseUp(b, s, x, y); };
  ImageEnView1->OnDShowNewFrame = [this] { ImageEnView1DShowNewFrame(); };
  ImageEnView1->OnDShowEvent = [this] { ImageEnView1DShowEvent(); };
  Timer1->OnTimer = [this] { Timer1Timer(); };
  Timer2->OnTimer = [this] { Timer2Timer(); };
  FileReceiver1->OnOpenFile = [this](TFileReceiver* s, const std::string& f) { FileReceiver1OpenFile(s, f); };
  Help1->OnClick = [this] { Help1Click(); };
  About1->OnClick = [this] { About1Click(); };
  // Layout and drop handling are set up only after every control exists and its events are wired.
  AlignControls();
  FileReceiver1->Loaded();

  // The constructor's own steps.
  FFileName.clear();
  LoadSettings();
  FTimelineReady = false;
  FDurationMs = 1;
  FramesPerSecond = 25.0;
  CancelFlag = 0;
  RangeCount = 0;
  // From here on FHooks is the active UI hooks, forwarding to this form; Form1 keeps the first
  // form made.
  set_ui_hooks(&FHooks);
  if (!Form1) Form1 = this;

  // This runs last, so FormCreate sees a fully built form.
  if (OnCreate) OnCreate();
}

TForm1::~TForm1() {
  // The hooks are cleared only while they are still this form's, so hooks installed by another
  // form stay.
  if (&ui_hooks() == &FHooks) set_ui_hooks(nullptr);
  if (Form1 == this) Form1 = nullptr;
  FFileName.clear();
  // Only the objects made without an owner argument are deleted here.
  delete OpenDialog1;
  delete SaveDialog1;
  delete Help1;
  delete About1;
}

void TForm1::AlignControls() {
  int w = width();
  // The toolbar is 41 pixels high and the timeline strip is 72 below it. The video view fills the
  // rest from y = 113, never with a negative height.
  Panel1->setGeometry(0, 0, w, 41);
  PaintBox1->setGeometry(0, 41, w, 72);
  ImageEnView1->setGeometry(0, 113, w, std::max(0, height() - 113));
}

void TForm1::resizeEvent(QResizeEvent* e) {
  AlignControls();
  TForm::resizeEvent(e);
}

void TForm1::closeEvent(QCloseEvent* e) {
  // A pass or an index build still runs inside this window's handlers.
  if (Busy()) {
    // The close is refused, not queued: the user must close again once the work has ended.
    e->ignore();
    return;
  }
  TForm::closeEvent(e);
}

void TForm1::BlockStartButtons(bool blocked) {
  for (TSpeedButton* b : {SpeedButton9, SpeedButton4, SpeedButton1, SpeedButton2, SpeedButton3})
    b->SetBlocked(blocked);
}

// Nested scopes are counted. Only the outermost one blocks the start buttons, and only its end
// unblocks them, so an inner task ending early does not free them.
TForm1::BusyScope::BusyScope(TForm1& form) : FForm(form) {
  if (FForm.FBusyDepth++ == 0) FForm.BlockStartButtons(true);
}

TForm1::BusyScope::~BusyScope() {
  if (--FForm.FBusyDepth == 0) FForm.BlockStartButtons(false);
}

// ---- start-up

void TForm1::FormCreate() {
  // Timer2 fires 1000 ms later, after the form is set up, to show the start-up dialog.
  Timer2->SetEnabled(false);
  Timer2->SetEnabled(true);
}

void TForm1::Timer2Timer() {
  // The timer is disabled first, so it fires only once.
  Timer2->SetEnabled(false);
  if (ShowMessageSetting && Form2) {
    Form2->CenterOnForm(this);
    Form2->ShowModal();
  }
  // The setting is cleared and saved whatever happened, so the dialog appears on the first run
  // only.
  ShowMessageSetting = false;
  SaveSettings();
}

// ---- timeline strip

int32_t TForm1::TickInterval() {
  // Seconds per label slot, rounded up to the first ladder step. A 752-pixel-wide form has 682 px
  // of axis and 15.31 slots, so a 600000 ms file gives 39.19 s and a 60 s interval. Beyond 3600
  // the step is 18000.
  float x = static_cast<float>(static_cast<float>(FDurationMs) / FLabelSlots * 0.001);
  static const int32_t ladder[] = {1, 5, 10, 15, 30, 60, 300, 600, 900, 1800, 3600};
  for (int32_t step : ladder)
    if (x <= step) return step;
  return 18000;
}

void TForm1::DrawTriangle(int x) {
  TControlCanvas* c = PaintBox1->Canvas();
  // With not-XOR drawing, a second triangle at the same place restores what was under it; this is
  // how UpdateMarker erases the old marker.
  c->PenColor = kMarkerColour;
  c->PenMode = pmNotXor;
  c->PenWidth = 2;
  c->BrushColor = clBtnFace;
  int y = FAxisY + 2;
  c->Polygon({QPoint(x, y), QPoint(x + FMarkerSize, y + 2 * FMarkerSize),
              QPoint(x - FMarkerSize, y + 2 * FMarkerSize)});
  c->PenMode = pmCopy;
}

void TForm1::DrawTimeline() {
  TControlCanvas* c = PaintBox1->Canvas();
  // A zero duration is raised to 1 ms, because every division below is by it.
  if (FDurationMs == 0) FDurationMs = 1;
  c->PenMode = pmCopy;
  // These values are kept for UpdateMarker, DrawRanges and the mouse handlers; the margin matches
  // the 35 px used directly below.
  FMarkerSize = 4;
  FMargin = 35;
  const int W = Width();
  const int span = W - 70;
  FLabelSlots = static_cast<float>(span) * 22.0f / 980.0f;
  const int32_t I = TickInterval();
  const uint32_t n = FDurationMs / static_cast<uint32_t>(I) / 1000u;
  // Pixels per major step: 682 px over 600000 ms with a 60 s interval gives 68.2 px, so the labels
  // 0:00:00 to 0:10:00 stand 68.2 px apart. Minor steps are a fifth of that.
  const float px_major = static_cast<float>(static_cast<double>(span) * I * 1000.0 / FDurationMs);
  const float px_minor = static_cast<float>(0.2 * px_major);

  c->BrushColor = clBtnFace;
  c->FillRect(0, 10, W, 70);
  c->PenColor = kAxisColour;
  c->PenWidth = 2;
  FAxisY = 40;
  // A form too narrow for an axis gets the empty strip only.
  if (span <= 0) return;
  c->MoveTo(35, FAxisY);
  c->LineTo(W - 35, FAxisY);

  for (uint32_t i = 0; i <= n; ++i) {
    int x = static_cast<int>(i * px_major + 35);
    c->MoveTo(x, FAxisY - FMarkerSize);
    c->LineTo(x, FAxisY + FMarkerSize);
  }
  // Counted in 64 bits: five minor steps per major one over durations of any length.
  const uint64_t minor_last = uint64_t(FDurationMs) * 5 / uint64_t(I) / 1000u;
  for (uint64_t j = 0; j <= minor_last; ++j) {
    // Every fifth minor step falls on a major tick, which is already drawn.
    if (j % 5 == 0) continue;
    int x = static_cast<int>(j * px_minor + 35);
    c->MoveTo(x, FAxisY - FMarkerSize / 2);
    c->LineTo(x, FAxisY + FMarkerSize / 2);
  }
  c->Font = font();
  for (uint32_t i = 0; i <= n; ++i) {
    uint32_t t = uint32_t(I) * i;
    uint32_t hours = t / 3600;
    uint32_t minutes = (t - hours * 3600) / 60;
    char text[32];
    std::snprintf(text, sizeof text, "%u:%02u:%02u", hours, minutes, t % 60);
    // The label is shifted 17 px left so that it sits around its tick.
    c->TextOut(static_cast<int>(i * px_major + 35 - 17), 20, text);
  }
  // The marker is drawn once here over the freshly filled strip; UpdateMarker then toggles it from
  // this position.
  FMarkerX = static_cast<int32_t>(static_cast<double>(FPositionMs) / FDurationMs * span) + 35;
  DrawTriangle(FMarkerX);
}

void TForm1::UpdateMarker() {
  // Nothing is drawn on the strip before the first file has been opened.
  if (!FTimelineReady) return;
  const int span = Width() - 2 * FMargin;
  // Drawing at the old position first removes the previous triangle before the new one is drawn.
  DrawTriangle(FMarkerX);
  if (FDurationMs == 0) return;
  FMarkerX = static_cast<int32_t>(static_cast<double>(FPositionMs) / FDurationMs * span) + FMargin;
  DrawTriangle(FMarkerX);
}

void TForm1::MoveTimelineMarker(uint32_t ms) {
  FPositionMs = ms;
  UpdateMarker();
}

void TForm1::DrawRanges() {
  TControlCanvas* c = PaintBox1->Canvas();
  const int span = Width() - 2 * FMargin;
  // The loop goes up to RangeCount itself, because MarkOutPoint calls this before counting the
  // range it has just completed. A range whose OUT time is still 0 s is skipped.
  for (int32_t i = 0; i <= RangeCount && i < kMaxRanges; ++i) {
    const TimeRange& r = Ranges[i];
    // Only whole seconds are used; the stored milliseconds are ignored on the strip.
    uint32_t in = r.InHours * 3600 + r.InMinutes * 60 + r.InSeconds;
    uint32_t out = r.OutHours * 3600 + r.OutMinutes * 60 + r.OutSeconds;
    if (out == 0 || FDurationMs == 0) continue;
    int x_in = static_cast<int>(double(in) * 1000.0 / FDurationMs * span) + FMargin;
    int x_out = static_cast<int>(double(out) * 1000.0 / FDurationMs * span) + FMargin;
    c->PenMode = pmCopy;
    c->PenColor = clRed;
    c->PenWidth = 3;
    c->MoveTo(x_in, FAxisY);
    c->LineTo(x_out, FAxisY);
  }
  PumpMessages();
}

void TForm1::FormPaint() {
  if (!FTimelineReady) return;
  DrawTimeline();
  DrawRanges();
}

void TForm1::FormResize() {
  if (!FTimelineReady) return;
  DrawTimeline();
  DrawRanges();
  TrackBar2Change();
}

void TForm1::PaintBox1MouseDown(TMouseButton button, TShiftState, int x, int y) {
  if (button == mbRight) {
    // A right-click opens the pop-up menu, offset by the form's position.
    PopupMenu1->Popup(x + Left(), y + Top());
    return;
  }
  const int W = Width();
  // Only clicks near the axis count: within 5 px beyond either end, and from 8 px above to 16 px
  // below it with the 4 px marker.
  if (x < FMargin - 5 || x > W - FMargin + 5 || y < FAxisY - 2 * FMarkerSize ||
      y > FAxisY + 4 * FMarkerSize)
    return;
  const int span = W - 2 * FMargin;
  if (span <= 0) return;
  x = std::clamp(x, FMargin, W - FMargin);
  // Pixel to time: on a 752 px form (span 682), x = 376 is 341/682 of the way, which is 300000 ms
  // of a 600000 ms file.
  FPositionMs = static_cast<uint32_t>(double(x - FMargin) / span * FDurationMs);
  SeekTo();
  // Only a press that moved the position starts a drag.
  FDragging = true;
}

void TForm1::PaintBox1MouseMove(TShiftState, int x, int y) {
  if (!FDragging) return;
  const int W = Width();
  if (x < FMargin - 5 || x > W - FMargin + 5 || y < FAxisY - 2 * FMarkerSize ||
      y > FAxisY + 4 * FMarkerSize) {
    // Leaving the axis area ends the drag; pressing again near the axis starts a new one.
    FDragging = false;
    return;
  }
  const int span = W - 2 * FMargin;
  if (span <= 0) return;
  x = std::clamp(x, FMargin, W - FMargin);
  FPositionMs = static_cast<uint32_t>(double(x - FMargin) / span * FDurationMs);
  SeekTo();
}

void TForm1::PaintBox1MouseUp(TMouseButton, TShiftState, int, int) { FDragging = false; }

void TForm1::Edit1KeyDown(uint16_t& key, TShiftState) {
  // The step is in seconds: a fifth of the tick interval, at most 60. With a 60 s interval the
  // step is 12, and a key moves the position by 12000, 1200 or 120 ms.
  const uint64_t step = std::min<int32_t>(TickInterval() / 5, 60);
  // The position is unsigned, so a move back stops at 0 and a move ahead stops at the duration.
  auto back = [&](uint64_t by) { FPositionMs = FPositionMs > by ? uint32_t(FPositionMs - by) : 0; };
  auto ahead = [&](uint64_t by) {
    FPositionMs = uint32_t(std::min<uint64_t>(uint64_t(FPositionMs) + by, FDurationMs));
  };
  switch (key) {
    case 33: back(step * 1000); break;
    case 34: ahead(step * 1000); break;
    case 37: back(step * 100); break;
    case 39: ahead(step * 100); break;
    case 40: back(step * 10); break;
    case 38: ahead(step * 10); break;
    // Other keys pass through untouched and do not seek.
    default: return;
  }
  SeekTo();
  // Zeroing the key marks it as handled.
  key = 0;
}

// ---- help, About, pop-up menu

void TForm1::Help1Click() { Application::ShowHelpTopic(this, "::/introduction.htm"); }

void TForm1::About1Click() {
  // Nothing opens when the About box has not been created.
  if (!AboutBox) return;
  AboutBox->CenterOnScreen();
  AboutBox->ShowModal();
}

void TForm1::Panel1MouseDown(TMouseButton button, TShiftState, int x, int y) {
  if (button == mbRight) PopupMenu1->Popup(x + Left(), y + Top());
}

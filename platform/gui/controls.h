// Thin classes over Qt Widgets that keep the names, properties and events of the form designer's
// controls, so that the editor's forms read like their designs: a form's controls are members
// named as designed, and their events are plain function slots (OnClick, OnChange, ...).
// Colours are COLORREF values 0x00BBGGRR; coordinates are pixels of the control itself.
#pragma once

#include <QEventLoop>
#include <QFrame>
#include <QGroupBox>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QSlider>
#include <QTimer>
#include <QToolButton>
#include <QWidget>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

using TColor = uint32_t;
constexpr TColor clBtnFace = 0xF0F0F0;
constexpr TColor clGray = 0x808080;
constexpr TColor clTeal = 0x808000;
constexpr TColor clRed = 0x0000FF;
constexpr TColor clBlue = 0xFF0000;
constexpr TColor clLime = 0x00FF00;
constexpr TColor clYellow = 0x00FFFF;
constexpr TColor clWhite = 0xFFFFFF;
constexpr TColor clBlack = 0x000000;

QColor ToQColor(TColor c);
TColor FromQColor(const QColor& c);

enum TMouseButton { mbLeft, mbRight, mbMiddle };
// Shift state as bit flags.
enum : int { ssShift = 1, ssAlt = 2, ssCtrl = 4, ssLeft = 8, ssRight = 16, ssMiddle = 32 };
using TShiftState = int;

// Modal results.
enum : int { mrNone = 0, mrOk = 1, mrCancel = 2 };

using TNotifyEvent = std::function<void()>;
using TMouseEvent = std::function<void(TMouseButton, TShiftState, int x, int y)>;
using TMouseMoveEvent = std::function<void(TShiftState, int x, int y)>;
// Key codes are the virtual-key codes (33 Page Up, 34 Page Down, 37..40 the arrows); the
// handler may set the key to 0 to swallow it.
using TKeyEvent = std::function<void(uint16_t& key, TShiftState)>;

// The virtual-key code of a Qt key, 0 when it has none we use.
uint16_t VirtualKeyFromQt(int qt_key);
TShiftState ShiftFromQt(Qt::KeyboardModifiers mods, Qt::MouseButtons buttons);

// Places a control as the designer does: left, top, width, height in its parent.
void SetBounds(QWidget* w, int left, int top, int width, int height);

// A form: a top-level window. Width and Height are its outer size; the client area is what
// lies inside the frame. ShowModal runs a local loop until ModalResult is set or the form closes.
class TForm : public QWidget {
  Q_OBJECT
 public:
  explicit TForm(QWidget* owner = nullptr);
  ~TForm() override;

  std::string Caption() const;
  void SetCaption(const std::string& caption);
  int Left() const;
  int Top() const;
  // Outer size (with the frame where the window system has drawn one).
  int Width() const;
  int Height() const;
  void SetClientSize(int width, int height);
  void CenterOnScreen();
  void CenterOnForm(QWidget* owner);

  int ShowModal();
  int ModalResult() const { return FModalResult; }
  void SetModalResult(int result);
  bool Modal() const { return FInModal; }

  // Tests replace the modal loop: when set, ShowModal calls it (with the form shown) and returns
  // what it returns.
  static std::function<int(TForm&)> ModalHook;

  TNotifyEvent OnCreate, OnShow, OnClose, OnPaint, OnResize;

 protected:
  void showEvent(QShowEvent* e) override;
  void closeEvent(QCloseEvent* e) override;
  void paintEvent(QPaintEvent* e) override;
  void resizeEvent(QResizeEvent* e) override;

 private:
  int FModalResult = mrNone;
  bool FInModal = false;
  bool FPaintPosted = false;
  QEventLoop* FLoop = nullptr;
};

// A flat tool-bar button with a glyph and a hint shown as tooltip.
class TSpeedButton : public QToolButton {
  Q_OBJECT
 public:
  explicit TSpeedButton(QWidget* parent);
  void SetHint(const std::string& hint, bool show_hint);
  std::string Hint() const { return FHint; }
  std::string Caption() const;
  void SetCaption(const std::string& caption);
  bool Visible() const { return !isHidden(); }
  void SetVisible(bool v) { setVisible(v); }
  // The state the form gives the button; a blocked button is shown disabled whatever it is.
  bool Enabled() const { return FEnabled; }
  void SetEnabled(bool e);
  // While a long operation runs, the buttons that would start another are blocked: they take
  // no clicks and come back in their own state when the block is lifted.
  bool Blocked() const { return FBlocked; }
  void SetBlocked(bool b);
  // Runs OnClick as a click would (only when visible, enabled and not blocked, like a real
  // click).
  void Click();
  TNotifyEvent OnClick;

 private:
  std::string FHint;
  bool FEnabled = true;
  bool FBlocked = false;
};

// A push button; ModalResult other than mrNone ends the modal loop of its form with it.
class TButton : public QPushButton {
  Q_OBJECT
 public:
  explicit TButton(QWidget* parent);
  std::string Caption() const;
  void SetCaption(const std::string& caption);
  int ModalResult = mrNone;
  void Click();
  TNotifyEvent OnClick;
};
using TBitBtn = TButton;

class TLabel : public QLabel {
  Q_OBJECT
 public:
  explicit TLabel(QWidget* parent);
  std::string Caption() const;
  void SetCaption(const std::string& caption);
  void SetFontColor(TColor c);
  bool Visible() const { return !isHidden(); }
  void SetVisible(bool v) { setVisible(v); }
  TNotifyEvent OnClick;

 protected:
  void mousePressEvent(QMouseEvent* e) override;
};

class TGroupBox : public QGroupBox {
  Q_OBJECT
 public:
  explicit TGroupBox(QWidget* parent);
  std::string Caption() const;
  void SetCaption(const std::string& caption);
};

class TPanel : public QFrame {
  Q_OBJECT
 public:
  explicit TPanel(QWidget* parent);
  TMouseEvent OnMouseDown;

 protected:
  void mousePressEvent(QMouseEvent* e) override;
};

// A line (the designer's bevel).
class TBevel : public QFrame {
  Q_OBJECT
 public:
  explicit TBevel(QWidget* parent);
};

// Track bar: Position is kept within Min..Max, and OnChange runs whenever the position changes
// (by the user or by the program).
class TTrackBar : public QSlider {
  Q_OBJECT
 public:
  explicit TTrackBar(QWidget* parent);
  int Position() const { return value(); }
  void SetPosition(int p);
  int Min() const { return minimum(); }
  int Max() const { return maximum(); }
  void SetMin(int m) { setMinimum(m); }
  void SetMax(int m) { setMaximum(m); }
  void SetRange(int lo, int hi) { setRange(lo, hi); }
  int Frequency() const { return tickInterval(); }
  void SetFrequency(int f) { setTickInterval(f); }
  TNotifyEvent OnChange;
};

// An edit box; the main window keeps a zero-width one to hold the keyboard focus.
class TEdit : public QLineEdit {
  Q_OBJECT
 public:
  explicit TEdit(QWidget* parent);
  void SetFocus();
  TKeyEvent OnKeyDown;

 protected:
  void keyPressEvent(QKeyEvent* e) override;
  bool event(QEvent* e) override;
};

enum TPenMode { pmCopy, pmNotXor };

// Drawing surface of a paint box: a picture kept by the control and shown by it. Drawing at any
// time (not only while painting) goes into the picture and schedules a repaint.
class TControlCanvas {
 public:
  explicit TControlCanvas(QWidget* owner);
  TColor PenColor = clBlack;
  int PenWidth = 1;
  TPenMode PenMode = pmCopy;
  TColor BrushColor = clWhite;
  QFont Font;

  void FillRect(int left, int top, int right, int bottom);
  void MoveTo(int x, int y);
  void LineTo(int x, int y);
  void Polygon(const std::vector<QPoint>& points);
  void TextOut(int x, int y, const std::string& text);
  TColor Pixel(int x, int y) const;
  const QImage& Image() const { return FImage; }
  // Gives the picture the control's size (drawing does so itself), keeping what it holds.
  void Resize(int width, int height);
  void Prepare();

 private:
  void Begin(QPainter& p, bool fill) const;
  QWidget* FOwner;
  QImage FImage;
  QPoint FPen{0, 0};
};

class TPaintBox : public QWidget {
  Q_OBJECT
 public:
  explicit TPaintBox(QWidget* parent);
  TControlCanvas* Canvas() { return &FCanvas; }
  TMouseEvent OnMouseDown, OnMouseUp;
  TMouseMoveEvent OnMouseMove;
  TNotifyEvent OnPaint;

 protected:
  void paintEvent(QPaintEvent* e) override;
  void resizeEvent(QResizeEvent* e) override;
  void mousePressEvent(QMouseEvent* e) override;
  void mouseMoveEvent(QMouseEvent* e) override;
  void mouseReleaseEvent(QMouseEvent* e) override;

 private:
  TControlCanvas FCanvas;
};

// Gauge 0..100 with a fore and a back colour.
class TCGauge : public QProgressBar {
  Q_OBJECT
 public:
  explicit TCGauge(QWidget* parent);
  int Progress() const { return value(); }
  void SetProgress(int p);
  void SetColors(TColor fore, TColor back);
  bool Visible() const { return !isHidden(); }
  void SetVisible(bool v) { setVisible(v); }
};

// Timer: setting Enabled false and true again starts the interval afresh.
class TTimer : public QObject {
  Q_OBJECT
 public:
  explicit TTimer(QObject* parent);
  bool Enabled() const { return FEnabled; }
  void SetEnabled(bool e);
  int Interval() const { return FInterval; }
  void SetInterval(int ms);
  // Runs OnTimer now, as the timer's expiry would.
  void Fire();
  TNotifyEvent OnTimer;

 private:
  QTimer FTimer;
  bool FEnabled = true;
  int FInterval = 1000;
};

// File dialogs. Filter in the designer's form "Text|pattern|Text|pattern"; paths use '/'.
class TCommonFileDialog {
 public:
  virtual ~TCommonFileDialog() = default;
  std::string Filter;
  int FilterIndex = 1;
  std::string DefaultExt;
  std::string InitialDir;
  std::string FileName;
  bool OverwritePrompt = false;
  // Shows the dialog; true on OK with FileName set.
  bool Execute(QWidget* parent = nullptr);
  // Tests answer the dialog instead of a user: when set, Execute returns what it returns.
  static std::function<bool(TCommonFileDialog&)> ExecuteHook;

 protected:
  virtual bool IsSave() const = 0;
};
class TOpenDialog : public TCommonFileDialog {
 protected:
  bool IsSave() const override { return false; }
};
class TSaveDialog : public TCommonFileDialog {
 protected:
  bool IsSave() const override { return true; }
};

class TMenuItem {
 public:
  explicit TMenuItem(std::string caption) : Caption(std::move(caption)) {}
  std::string Caption;
  TNotifyEvent OnClick;
  QAction* Action = nullptr;
};

class TPopupMenu : public QMenu {
  Q_OBJECT
 public:
  explicit TPopupMenu(QWidget* parent);
  void Add(TMenuItem* item);
  // Opens the menu at a point of the screen, without waiting for it.
  void Popup(int x, int y);
  // How often Popup ran and where last (for tests and diagnostics).
  int PopupCount = 0;
  QPoint LastPopup;
};

// The path of a folder in the form the editor keeps it: '/' separators and a trailing '/'.
std::string IncludeTrailingSlash(const std::string& folder);
// The folder part of a file path, with its trailing '/'.
std::string ExtractFilePath(const std::string& path);
// The name part of a file path.
std::string ExtractFileName(const std::string& path);
// The extension of a path's name, from its last '.' on (the dot included); empty when none.
std::string ExtractFileExt(const std::string& path);

/*
 * Implements the designer-style controls on Qt widgets, translating Qt colours, keys, modifiers
 * and mouse buttons into the designer's values and Qt signals into the controls' event slots. A
 * form's modal run is a local event loop: ShowModal publishes it in FLoop so that SetModalResult,
 * a button's ModalResult, closing or destroying the form can end it. A paint box draws into the
 * offscreen picture of its TControlCanvas; each drawing call sizes the picture, paints into it and
 * asks for a repaint, and the paint box's paint event copies the picture to the screen. File
 * dialogs translate the designer's filter into Qt's, and the path helpers split paths on '/'.
 */
#include "platform/gui/controls.h"

#include <QCloseEvent>
#include <QFileDialog>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QScreen>

#include <algorithm>

// Red is the low byte: clTeal 0x808000 becomes red 0x00, green 0x80, blue 0x80. FromQColor
// reverses this, drops alpha and always leaves the top byte zero.
QColor ToQColor(TColor c) { return QColor(c & 0xFF, (c >> 8) & 0xFF, (c >> 16) & 0xFF); }

TColor FromQColor(const QColor& c) {
  return static_cast<TColor>(c.red()) | (static_cast<TColor>(c.green()) << 8) |
         (static_cast<TColor>(c.blue()) << 16);
}

uint16_t VirtualKeyFromQt(int qt_key) {
  switch (qt_key) {
    case Qt::Key_PageUp: return 33;
    case Qt::Key_PageDown: return 34;
    case Qt::Key_End: return 35;
    case Qt::Key_Home: return 36;
    case Qt::Key_Left: return 37;
    case Qt::Key_Up: return 38;
    case Qt::Key_Right: return 39;
    case Qt::Key_Down: return 40;
    case Qt::Key_Return:
    case Qt::Key_Enter: return 13;
    case Qt::Key_Escape: return 27;
    case Qt::Key_Space: return 32;
    default:
      // Qt gives digits and letters the codes '0'..'9' and 'A'..'Z' (letters in upper case
      // whatever the Shift state), which are the virtual-key codes too, so Key_A passes through as
      // 65.
      if (qt_key >= Qt::Key_0 && qt_key <= Qt::Key_9) return static_cast<uint16_t>(qt_key);
      if (qt_key >= Qt::Key_A && qt_key <= Qt::Key_Z) return static_cast<uint16_t>(qt_key);
      return 0;
  }
}

TShiftState ShiftFromQt(Qt::KeyboardModifiers mods, Qt::MouseButtons buttons) {
  // Ctrl with the left button held gives ssCtrl | ssLeft = 12.
  TShiftState s = 0;
  if (mods & Qt::ShiftModifier) s |= ssShift;
  if (mods & Qt::AltModifier) s |= ssAlt;
  if (mods & Qt::ControlModifier) s |= ssCtrl;
  if (buttons & Qt::LeftButton) s |= ssLeft;
  if (buttons & Qt::RightButton) s |= ssRight;
  if (buttons & Qt::MiddleButton) s |= ssMiddle;
  return s;
}

void SetBounds(QWidget* w, int left, int top, int width, int height) {
  w->setGeometry(left, top, width, height);
}

static TMouseButton ButtonOf(Qt::MouseButton b) {
  // Any other button, extra buttons and none included, is reported as mbLeft.
  if (b == Qt::RightButton) return mbRight;
  if (b == Qt::MiddleButton) return mbMiddle;
  return mbLeft;
}

// ---- TForm

std::function<int(TForm&)> TForm::ModalHook;

// A form with an owner becomes a dialog window over it; one without is an independent window.
TForm::TForm(QWidget* owner) : QWidget(owner, owner ? Qt::Dialog : Qt::Window) {}

TForm::~TForm() {
  // A form destroyed while its ShowModal loop runs ends that loop with 0.
  if (FLoop) FLoop->exit(0);
}

std::string TForm::Caption() const { return windowTitle().toStdString(); }
void TForm::SetCaption(const std::string& caption) {
  setWindowTitle(QString::fromStdString(caption));
}
int TForm::Left() const { return frameGeometry().left(); }
int TForm::Top() const { return frameGeometry().top(); }
// A top-level window counts its frame; a form embedded in another widget has no frame, so its
// widget size is used.
int TForm::Width() const { return isWindow() ? frameGeometry().width() : width(); }
int TForm::Height() const { return isWindow() ? frameGeometry().height() : height(); }
void TForm::SetClientSize(int w, int h) { resize(w, h); }

void TForm::CenterOnScreen() {
  QScreen* s = screen() ? screen() : QGuiApplication::primaryScreen();
  if (!s) return;
  QRect r = s->availableGeometry();
  // Only the widget size is centred, not the frame: a 400-pixel-wide form on an available area
  // 1920 wide at x 0 goes to x 760.
  move(r.x() + (r.width() - width()) / 2, r.y() + (r.height() - height()) / 2);
}

void TForm::CenterOnForm(QWidget* owner) {
  if (!owner) return CenterOnScreen();
  QRect o = owner->frameGeometry();
  move(o.x() + (o.width() - width()) / 2, o.y() + (o.height() - height()) / 2);
}

void TForm::SetModalResult(int result) {
  // Storing mrNone never ends the loop; any other result ends it at once when one runs, and
  // otherwise waits in FModalResult.
  FModalResult = result;
  if (result != mrNone && FLoop) FLoop->exit(result);
}

int TForm::ShowModal() {
  // The result is reset first, so a value set before this call is forgotten; one set by OnShow
  // during show() survives, because show() comes later.
  FModalResult = mrNone;
  setWindowModality(Qt::ApplicationModal);
  FInModal = true;
  show();
  if (ModalHook) {
    // The hook runs with the form shown and modal, and its answer becomes the form's result as
    // though a button had set it.
    int r = ModalHook(*this);
    FInModal = false;
    hide();
    FModalResult = r;
    return r;
  }
  QEventLoop loop;
  // FLoop is what SetModalResult, closeEvent and the destructor use to end this loop; it is
  // cleared before returning, so after that they only store the result.
  FLoop = &loop;
  // OnShow may already have set a result during show(); the loop is then skipped.
  if (FModalResult == mrNone) loop.exec(QEventLoop::DialogExec);
  FLoop = nullptr;
  FInModal = false;
  hide();
  // Closing by the window frame, or ending the loop without a result, counts as Cancel.
  if (FModalResult == mrNone) FModalResult = mrCancel;
  return FModalResult;
}

void TForm::showEvent(QShowEvent* e) {
  QWidget::showEvent(e);
  // Only showing by the program runs OnShow; show events from the window system, such as restoring
  // a minimised window, do not.
  if (!e->spontaneous() && OnShow) OnShow();
}

void TForm::closeEvent(QCloseEvent* e) {
  // OnClose runs before the result is settled, so it may still set one with SetModalResult.
  if (OnClose) OnClose();
  if (FLoop) {
    if (FModalResult == mrNone) FModalResult = mrCancel;
    FLoop->exit(FModalResult);
  }
  QWidget::closeEvent(e);
}

void TForm::paintEvent(QPaintEvent* e) {
  QPainter p(this);
  // The client area is filled with the button-face colour before the child controls paint.
  p.fillRect(rect(), ToQColor(clBtnFace));
  p.end();
  QWidget::paintEvent(e);
  // OnPaint draws on controls and may pump messages: it runs just after the paint event, once
  // for any number of paint events waiting.
  if (OnPaint && !FPaintPosted) {
    // The flag collapses any number of paint events into one queued OnPaint; it is cleared before
    // OnPaint runs so that painting caused by OnPaint can queue the next one.
    FPaintPosted = true;
    QMetaObject::invokeMethod(
        this,
        [this] {
          FPaintPosted = false;
          if (OnPaint) OnPaint();
        },
        Qt::QueuedConnection);
  }
}

void TForm::resizeEvent(QResizeEvent* e) {
  QWidget::resizeEvent(e);
  if (OnResize) OnResize();
}

// ---- buttons

TSpeedButton::TSpeedButton(QWidget* parent) : QToolButton(parent) {
  setAutoRaise(true);
  // A speed button never takes the keyboard focus, so it cannot take it away from the key-catching
  // edit box.
  setFocusPolicy(Qt::NoFocus);
  setGeometry(0, 0, 30, 30);
  connect(this, &QToolButton::clicked, this, [this] {
    if (OnClick) OnClick();
  });
}

void TSpeedButton::SetHint(const std::string& hint, bool show_hint) {
  FHint = hint;
  setToolTip(show_hint ? QString::fromStdString(hint) : QString());
}

std::string TSpeedButton::Caption() const { return text().toStdString(); }
void TSpeedButton::SetCaption(const std::string& caption) {
  setText(QString::fromStdString(caption));
  // Text alone when the button has no glyph, else text beside the glyph.
  setToolButtonStyle(icon().isNull() ? Qt::ToolButtonTextOnly : Qt::ToolButtonTextBesideIcon);
}

void TSpeedButton::SetEnabled(bool e) {
  FEnabled = e;
  // The widget is enabled only when the form's state is enabled and no block is on: unblocking
  // brings back whichever state SetEnabled last set.
  setEnabled(FEnabled && !FBlocked);
}

void TSpeedButton::SetBlocked(bool b) {
  FBlocked = b;
  setEnabled(FEnabled && !FBlocked);
}

void TSpeedButton::Click() {
  // isEnabled is false while blocked, so a blocked button ignores Click too.
  if (!isHidden() && isEnabled() && OnClick) OnClick();
}

TButton::TButton(QWidget* parent) : QPushButton(parent) {
  connect(this, &QPushButton::clicked, this, [this] {
    // OnClick runs before the modal result is applied, so the handler still sees its form in its
    // modal loop.
    if (OnClick) OnClick();
    if (ModalResult != mrNone) {
      // window() is the button's top-level widget; the result is applied only when that is a
      // TForm.
      if (auto* f = qobject_cast<TForm*>(window())) f->SetModalResult(ModalResult);
    }
  });
}
std::string TButton::Caption() const { return text().toStdString(); }
void TButton::SetCaption(const std::string& caption) { setText(QString::fromStdString(caption)); }
// Goes through Qt's click, which emits clicked, so OnClick and ModalResult act as for a mouse
// click.
void TButton::Click() { click(); }

// ---- labels and frames

TLabel::TLabel(QWidget* parent) : QLabel(parent) {}
std::string TLabel::Caption() const { return text().toStdString(); }
void TLabel::SetCaption(const std::string& caption) {
  setText(QString::fromStdString(caption));
  // A wrapping label keeps its designed size; only a single-line one grows or shrinks to its text.
  if (!wordWrap()) adjustSize();
}
void TLabel::SetFontColor(TColor c) {
  QPalette pal = palette();
  pal.setColor(QPalette::WindowText, ToQColor(c));
  setPalette(pal);
}
void TLabel::mousePressEvent(QMouseEvent* e) {
  QLabel::mousePressEvent(e);
  // Only the left button counts as a click.
  if (e->button() == Qt::LeftButton && OnClick) OnClick();
}

TGroupBox::TGroupBox(QWidget* parent) : QGroupBox(parent) {}
std::string TGroupBox::Caption() const { return title().toStdString(); }
void TGroupBox::SetCaption(const std::string& caption) { setTitle(QString::fromStdString(caption)); }

TPanel::TPanel(QWidget* parent) : QFrame(parent) {}
void TPanel::mousePressEvent(QMouseEvent* e) {
  QFrame::mousePressEvent(e);
  if (OnMouseDown) {
    // The position is in the panel's own pixels.
    QPoint p = e->position().toPoint();
    OnMouseDown(ButtonOf(e->button()), ShiftFromQt(e->modifiers(), e->buttons()), p.x(), p.y());
  }
}

TBevel::TBevel(QWidget* parent) : QFrame(parent) {
  setFrameShape(QFrame::HLine);
  setFrameShadow(QFrame::Sunken);
}

// ---- track bar and edit

TTrackBar::TTrackBar(QWidget* parent) : QSlider(Qt::Horizontal, parent) {
  // The designer's default range.
  setRange(0, 10);
  setFocusPolicy(Qt::NoFocus);
  // valueChanged fires for changes by the program too, so SetPosition also runs OnChange when the
  // value moves.
  connect(this, &QSlider::valueChanged, this, [this](int) {
    if (OnChange) OnChange();
  });
}

// With the default range 0..10, SetPosition(15) moves to 10.
void TTrackBar::SetPosition(int p) { setValue(std::clamp(p, minimum(), maximum())); }

TEdit::TEdit(QWidget* parent) : QLineEdit(parent) {}

void TEdit::SetFocus() { setFocus(Qt::OtherFocusReason); }

bool TEdit::event(QEvent* e) {
  // Tab must not take the focus away from the stepping keys; arrow keys are ours too.
  if (e->type() == QEvent::ShortcutOverride) {
    auto* k = static_cast<QKeyEvent*>(e);
    // Codes 33..40 are Page Up through the arrows; accepting the override delivers them to
    // keyPressEvent instead of to a shortcut.
    if (VirtualKeyFromQt(k->key()) >= 33 && VirtualKeyFromQt(k->key()) <= 40) {
      e->accept();
      return true;
    }
  }
  return QLineEdit::event(e);
}

void TEdit::keyPressEvent(QKeyEvent* e) {
  // Keys without a virtual-key code skip OnKeyDown and go straight to the line edit.
  uint16_t key = VirtualKeyFromQt(e->key());
  if (key != 0 && OnKeyDown) {
    OnKeyDown(key, ShiftFromQt(e->modifiers(), Qt::NoButton));
    // The handler zeroes key to swallow it; otherwise the line edit handles the key as usual.
    if (key == 0) {
      e->accept();
      return;
    }
  }
  QLineEdit::keyPressEvent(e);
}

// ---- canvas and paint box

TControlCanvas::TControlCanvas(QWidget* owner) : FOwner(owner), FImage(1, 1, QImage::Format_RGB32) {
  // Starts as 1x1 in the form's colour; the first drawing or resize gives it the control's size.
  FImage.fill(ToQColor(clBtnFace));
}

void TControlCanvas::Resize(int width, int height) {
  // A picture is never smaller than 1x1, so a zero-sized control still has a valid image.
  width = std::max(width, 1);
  height = std::max(height, 1);
  if (width == FImage.width() && height == FImage.height()) return;
  QImage next(width, height, QImage::Format_RGB32);
  next.fill(ToQColor(clBtnFace));
  QPainter p(&next);
  // The old picture keeps its top-left place: growing 100x50 to 120x50 keeps all of it and fills
  // the new 20-pixel strip with button face, while shrinking crops it.
  p.drawImage(0, 0, FImage);
  p.end();
  FImage = std::move(next);
}

void TControlCanvas::Begin(QPainter& p, bool fill) const {
  // The picture already has the control's size: Prepare ran before the painter was opened.
  p.setRenderHint(QPainter::Antialiasing, false);
  // With pmNotXor each pixel becomes NOT(source XOR destination), and drawing the same shape twice
  // gives the first picture back, so a rubber-band line can be erased by redrawing it.
  if (PenMode == pmNotXor) p.setCompositionMode(QPainter::RasterOp_NotSourceXorDestination);
  QPen pen(ToQColor(PenColor));
  pen.setWidth(PenWidth);
  pen.setCapStyle(Qt::FlatCap);
  pen.setJoinStyle(Qt::MiterJoin);
  p.setPen(pen);
  p.setBrush(fill ? QBrush(ToQColor(BrushColor)) : Qt::NoBrush);
}

void TControlCanvas::FillRect(int left, int top, int right, int bottom) {
  Prepare();
  QPainter p(&FImage);
  // Right and bottom are exclusive and Qt's point rectangle is inclusive, hence the -1: (0, 0, 10,
  // 5) fills 10x5 pixels with the brush colour.
  p.fillRect(QRect(QPoint(left, top), QPoint(right - 1, bottom - 1)), ToQColor(BrushColor));
  p.end();
  FOwner->update();
}

// Sizes the picture to the control, keeping what it holds.
void TControlCanvas::Prepare() { Resize(FOwner->width(), FOwner->height()); }

void TControlCanvas::MoveTo(int x, int y) { FPen = QPoint(x, y); }

void TControlCanvas::LineTo(int x, int y) {
  Prepare();
  QPainter p(&FImage);
  Begin(p, false);
  // The line runs from the current pen position, which then moves to its end as MoveTo would.
  p.drawLine(FPen, QPoint(x, y));
  p.end();
  FPen = QPoint(x, y);
  FOwner->update();
}

void TControlCanvas::Polygon(const std::vector<QPoint>& points) {
  // An empty list draws nothing and does not even resize the picture.
  if (points.empty()) return;
  Prepare();
  QPainter p(&FImage);
  // The shape is filled with the brush colour and outlined with the pen.
  Begin(p, true);
  p.drawPolygon(points.data(), static_cast<int>(points.size()));
  p.end();
  FOwner->update();
}

void TControlCanvas::TextOut(int x, int y, const std::string& text) {
  Prepare();
  QPainter p(&FImage);
  p.setFont(Font);
  // Text is always black; PenColor is not used for it.
  p.setPen(ToQColor(clBlack));
  QFontMetrics fm(Font);
  QString s = QString::fromStdString(text);
  QRect r(x, y, fm.horizontalAdvance(s), fm.height());
  // The box behind the text, one line high and as wide as the text, is filled with the brush
  // colour first.
  p.fillRect(r, ToQColor(BrushColor));
  p.drawText(r, Qt::AlignLeft | Qt::AlignTop, s);
  p.end();
  FOwner->update();
}

TColor TControlCanvas::Pixel(int x, int y) const {
  // Outside the picture the result has its top byte set, a value FromQColor never gives for a real
  // pixel.
  if (x < 0 || y < 0 || x >= FImage.width() || y >= FImage.height()) return 0xFFFFFFFF;
  return FromQColor(FImage.pixelColor(x, y));
}

TPaintBox::TPaintBox(QWidget* parent) : QWidget(parent), FCanvas(this) {
  // The picture covers the whole control, so Qt need not clear the background first; mouse
  // tracking sends moves without a button held too.
  setAttribute(Qt::WA_OpaquePaintEvent);
  setMouseTracking(true);
}

void TPaintBox::paintEvent(QPaintEvent*) {
  // OnPaint draws into the picture first, so its drawing is shown by this same paint.
  if (OnPaint) OnPaint();
  QPainter p(this);
  p.drawImage(0, 0, FCanvas.Image());
}

void TPaintBox::resizeEvent(QResizeEvent* e) {
  QWidget::resizeEvent(e);
  // Keeps the picture the control's size, with its contents, between drawings.
  FCanvas.Resize(width(), height());
}

void TPaintBox::mousePressEvent(QMouseEvent* e) {
  if (OnMouseDown) {
    QPoint p = e->position().toPoint();
    OnMouseDown(ButtonOf(e->button()), ShiftFromQt(e->modifiers(), e->buttons()), p.x(), p.y());
  }
}

void TPaintBox::mouseMoveEvent(QMouseEvent* e) {
  if (OnMouseMove) {
    QPoint p = e->position().toPoint();
    OnMouseMove(ShiftFromQt(e->modifiers(), e->buttons()), p.x(), p.y());
  }
}

void TPaintBox::mouseReleaseEvent(QMouseEvent* e) {
  if (OnMouseUp) {
    QPoint p = e->position().toPoint();
    OnMouseUp(ButtonOf(e->button()), ShiftFromQt(e->modifiers(), e->buttons()), p.x(), p.y());
  }
}

// ---- gauge and timer

TCGauge::TCGauge(QWidget* parent) : QProgressBar(parent) {
  setRange(0, 100);
  setValue(0);
  setTextVisible(true);
}

void TCGauge::SetProgress(int p) { setValue(std::clamp(p, 0, 100)); }

void TCGauge::SetColors(TColor fore, TColor back) {
  // name() gives "#rrggbb" for the style sheet.
  setStyleSheet(QString("QProgressBar { background-color: %1; border: 1px solid gray; "
                        "text-align: center; } QProgressBar::chunk { background-color: %2; }")
                    .arg(ToQColor(back).name(), ToQColor(fore).name()));
}

TTimer::TTimer(QObject* parent) : QObject(parent) {
  // The interval is only stored here; the timer starts when SetEnabled(true) or SetInterval with a
  // positive interval is called.
  FTimer.setInterval(FInterval);
  connect(&FTimer, &QTimer::timeout, this, [this] {
    if (OnTimer) OnTimer();
  });
}

void TTimer::SetEnabled(bool e) {
  FEnabled = e;
  // start() restarts the interval from now; an interval of zero or less stops the timer instead.
  if (e && FInterval > 0)
    FTimer.start(FInterval);
  else
    FTimer.stop();
}

void TTimer::SetInterval(int ms) {
  FInterval = ms;
  FTimer.setInterval(ms);
  // While enabled, a new positive interval restarts the count from now.
  if (FEnabled && ms > 0) FTimer.start(ms);
}

void TTimer::Fire() {
  if (OnTimer) OnTimer();
}

// ---- file dialogs

std::function<bool(TCommonFileDialog&)> TCommonFileDialog::ExecuteHook;

bool TCommonFileDialog::Execute(QWidget* parent) {
  // The hook answers instead of the dialog, with no filter translation.
  if (ExecuteHook) return ExecuteHook(*this);
  // "Text|pattern|Text|pattern" becomes Qt's "Text (pattern);;Text (pattern)".
  QStringList parts = QString::fromStdString(Filter).split('|');
  QStringList filters;
  for (int i = 0; i + 1 < parts.size(); i += 2) {
    QString text = parts[i];
    QString pattern = parts[i + 1];
    // "Maps (*.map)|*.map;*.mp" becomes "Maps (*.map *.mp)"; a last text with no pattern after it
    // is dropped.
    pattern.replace(';', ' ');
    // Qt takes the patterns from the parentheses: keep the text before them and put ours there.
    if (text.contains('(')) text = text.left(text.indexOf('(')).trimmed();
    filters << text + " (" + pattern + ")";
  }
  QFileDialog dlg(parent);
  dlg.setAcceptMode(IsSave() ? QFileDialog::AcceptSave : QFileDialog::AcceptOpen);
  dlg.setFileMode(IsSave() ? QFileDialog::AnyFile : QFileDialog::ExistingFile);
  if (!filters.isEmpty()) {
    dlg.setNameFilters(filters);
    // FilterIndex counts from 1 and is clamped: 0 selects the first filter, and 9 with two filters
    // the second.
    int idx = std::clamp(FilterIndex, 1, static_cast<int>(filters.size())) - 1;
    dlg.selectNameFilter(filters[idx]);
  }
  if (!DefaultExt.empty()) dlg.setDefaultSuffix(QString::fromStdString(DefaultExt));
  if (!InitialDir.empty()) dlg.setDirectory(QString::fromStdString(InitialDir));
  if (!FileName.empty()) dlg.selectFile(QString::fromStdString(FileName));
  // Without OverwritePrompt, the save dialog accepts an existing file without asking.
  if (IsSave() && !OverwritePrompt) dlg.setOption(QFileDialog::DontConfirmOverwrite, true);
  if (dlg.exec() != QDialog::Accepted || dlg.selectedFiles().isEmpty()) return false;
  // Only the first selected file is kept, with '/' separators.
  FileName = dlg.selectedFiles().front().toStdString();
  return true;
}

// ---- pop-up menu

TPopupMenu::TPopupMenu(QWidget* parent) : QMenu(parent) {}

void TPopupMenu::Add(TMenuItem* item) {
  item->Action = addAction(QString::fromStdString(item->Caption));
  // The action keeps only the item's pointer, so the item must outlive the menu's action.
  QObject::connect(item->Action, &QAction::triggered, this, [item] {
    if (item->OnClick) item->OnClick();
  });
}

void TPopupMenu::Popup(int x, int y) {
  ++PopupCount;
  LastPopup = QPoint(x, y);
  // popup() returns at once; the counters record the call even though the menu is still open.
  popup(QPoint(x, y));
}

// ---- paths

std::string IncludeTrailingSlash(const std::string& folder) {
  // "a/b" becomes "a/b/", and an empty folder becomes "/".
  if (folder.empty() || folder.back() != '/') return folder + "/";
  return folder;
}

std::string ExtractFilePath(const std::string& path) {
  size_t slash = path.find_last_of('/');
  // "/a/b.txt" gives "/a/"; a path without '/' gives an empty string.
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

std::string ExtractFileName(const std::string& path) {
  size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string ExtractFileExt(const std::string& path) {
  std::string name = ExtractFileName(path);
  size_t dot = name.find_last_of('.');
  // The dot is searched in the name only: "/a.d/readme" has no extension, and "x.tar.gz" gives
  // ".gz".
  return dot == std::string::npos ? std::string() : name.substr(dot);
}

/*
 * Builds the fixed-size codec warning: a sunken panel holding three labels, a bevel line, and OK
 * and Help buttons, both of which close the dialog with mrOk, so the caller gets the same result
 * either way; Help also opens the help file's FAQ topic.
 */
#include "ui/Unit2.h"

#include <QPainter>

#include "platform/gui/application.h"

TForm2* Form2 = nullptr;

namespace {

// A question mark in a blue disc.
QIcon HelpGlyph() {
  // The Help glyph is painted at run time: a 16×16 transparent pixmap with an antialiased disc and
  // a bold white "?" centred in the same square.
  QPixmap pm(16, 16);
  pm.fill(Qt::transparent);
  QPainter p(&pm);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  p.setBrush(QColor(30, 80, 170));
  p.drawEllipse(0, 0, 16, 16);
  QFont f;
  f.setBold(true);
  f.setPixelSize(12);
  p.setFont(f);
  p.setPen(Qt::white);
  p.drawText(QRect(0, 0, 16, 16), Qt::AlignCenter, "?");
  // Painting ends before the pixmap is wrapped in the icon.
  p.end();
  return QIcon(pm);
}

}  // namespace

TForm2::TForm2(QWidget* owner) : TForm(owner) {
  SetCaption("Warning");
  setFixedSize(362, 160);
  move(498, 235);
  QFont font("MS Sans Serif");
  font.setPixelSize(13);

  Panel1 = new TPanel(this);
  SetBounds(Panel1, 8, 8, 337, 65);
  Panel1->setFrameStyle(QFrame::Panel | QFrame::Sunken);
  // Each label is placed on the panel and shares the one 13-pixel font.
  auto label = [&](int left, int top, const char* text) {
    auto* l = new TLabel(Panel1);
    l->setFont(font);
    l->move(left, top);
    l->SetCaption(text);
    return l;
  };
  Label3 = label(48, 8, "If you have troubles with displaying files,");
  Label1 = label(32, 24, "please check installed MPEG2 system codec.");
  Label2 = label(80, 40, "See help file (FAQ section).");

  Bevel1 = new TBevel(this);
  SetBounds(Bevel1, 8, 80, 337, 2);

  BitBtn1 = new TBitBtn(this);
  SetBounds(BitBtn1, 96, 96, 75, 25);
  BitBtn1->SetCaption("OK");
  BitBtn1->ModalResult = mrOk;
  BitBtn1->setDefault(true);

  BitBtn2 = new TBitBtn(this);
  SetBounds(BitBtn2, 184, 96, 75, 25);
  BitBtn2->SetCaption("&Help");
  BitBtn2->setIcon(HelpGlyph());
  BitBtn2->ModalResult = mrOk;
  BitBtn2->OnClick = [this] { BitBtn2Click(); };
}

TForm2::~TForm2() = default;

void TForm2::BitBtn2Click() { Application::ShowHelpTopic(this, "::/faq.htm"); }


/*
 * Builds the fixed-size About dialog: a sunken panel of labels, two of which work as links that
 * hand the home page or a mail to support to Application::OpenUrl. The constructor first places
 * labels at designed coordinates, then measures their text to push links past their captions and
 * to widen the panel and box, keeping OK centred.
 */
#include "ui/About.h"

#include <algorithm>

#include "platform/gui/application.h"

const char* const kHomePage = "https://www.morvane-software.example/";
const char* const kSupportMail = "support@morvane-software.example";

TAboutBox* AboutBox = nullptr;

TAboutBox::TAboutBox(QWidget* owner) : TForm(owner) {
  SetCaption("About");
  setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint);
  setFixedSize(250, 258);
  move(408, 245);

  Panel1 = new TPanel(this);
  SetBounds(Panel1, 8, 8, 233, 209);
  Panel1->setFrameStyle(QFrame::Panel | QFrame::Sunken);
  // Each label is a child of Panel1; callers size it afterwards.
  auto label = [&](int left, int top, const std::string& text) {
    auto* l = new TLabel(Panel1);
    l->move(left, top);
    l->SetCaption(text);
    return l;
  };
  ProductName = label(8, 8, "Product Name : Tarvo MPEG2 Editor");
  ProductName->setWordWrap(true);
  ProductName->setFixedWidth(217);
  ProductName->adjustSize();
  Version = label(8, 32, "Version: 2.6");
  Label5 = label(8, 80, "Home Page : ");
  Label6 = label(80, 80, kHomePage);
  Label4 = label(8, 112, "Support :");
  Comments = label(80, 112, kSupportMail);
  // Underlining changes the text's size hint, so each link is re-sized only after its font is set.
  for (TLabel* link : {Label6, Comments}) {
    link->SetFontColor(clBlue);
    QFont f = link->font();
    f.setUnderline(true);
    link->setFont(f);
    link->setCursor(Qt::PointingHandCursor);
    link->adjustSize();
  }
  Label6->OnClick = [this] { Label6Click(); };
  Comments->OnClick = [this] { CommentsClick(); };
  for (TLabel* l : {Version, Label5, Label4}) l->adjustSize();
  // A link starts after its caption, at its designed place or further right.
  for (auto [caption, link] : {std::pair{Label5, Label6}, std::pair{Label4, Comments}})
    link->move(std::max(link->x(), caption->x() + caption->sizeHint().width() + 4), link->y());

  // The panel and the box grow where the font makes a label reach past the panel's edge;
  // the OK button stays in the middle.
  constexpr int kMargin = 8;
  // Starting from the panel's width means the panel never gets narrower than designed.
  int needed = Panel1->width();
  for (TLabel* l : {Version, Label5, Label6, Label4, Comments})
    needed = std::max(needed, l->x() + l->sizeHint().width() + kMargin);
  // Keeps the border around the panel; a label at x 80 with width 212 gives needed 300 and a box
  // 317 wide.
  const int box_width = needed + (250 - 233);
  Panel1->resize(needed, Panel1->height());
  setFixedSize(box_width, 258);

  OKButton = new TButton(this);
  // With a 317 box, OK sits at (317 - 97) / 2 = 110.
  SetBounds(OKButton, (box_width - 97) / 2, 224, 97, 27);
  OKButton->SetCaption("OK");
  OKButton->setDefault(true);
  OKButton->ModalResult = mrOk;
  OKButton->setFocus();
}

TAboutBox::~TAboutBox() = default;

void TAboutBox::Label6Click() { Application::OpenUrl(kHomePage); }

// The mailto prefix makes OpenUrl start a new mail rather than open a page.
void TAboutBox::CommentsClick() { Application::OpenUrl(std::string("mailto:") + kSupportMail); }

#include "ui/About.h"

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

  OKButton = new TButton(this);
  SetBounds(OKButton, 76, 224, 97, 27);
  OKButton->SetCaption("OK");
  OKButton->setDefault(true);
  OKButton->ModalResult = mrOk;
  OKButton->setFocus();
}

TAboutBox::~TAboutBox() = default;

void TAboutBox::Label6Click() { Application::OpenUrl(kHomePage); }

void TAboutBox::CommentsClick() { Application::OpenUrl(std::string("mailto:") + kSupportMail); }

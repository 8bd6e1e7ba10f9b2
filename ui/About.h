// The About box, opened from the main window's pop-up menu.
#pragma once

#include "platform/gui/controls.h"

// Where the About box's links lead.
extern const char* const kHomePage;
extern const char* const kSupportMail;

class TAboutBox : public TForm {
  Q_OBJECT
 public:
  explicit TAboutBox(QWidget* owner);
  ~TAboutBox() override;

  TPanel* Panel1;
  TLabel* ProductName;
  TLabel* Version;
  TLabel* Label5;
  TLabel* Label6;
  TLabel* Label4;
  TLabel* Comments;
  TButton* OKButton;

  void Label6Click();
  void CommentsClick();
};

extern TAboutBox* AboutBox;

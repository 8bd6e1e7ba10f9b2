// The codec warning, shown once by the main window's start-up timer.
#pragma once

#include "platform/gui/controls.h"

class TForm2 : public TForm {
  Q_OBJECT
 public:
  explicit TForm2(QWidget* owner);
  ~TForm2() override;

  TPanel* Panel1;
  TLabel* Label3;
  TLabel* Label1;
  TLabel* Label2;
  TBevel* Bevel1;
  TBitBtn* BitBtn1;
  TBitBtn* BitBtn2;

  void BitBtn2Click();
};

extern TForm2* Form2;

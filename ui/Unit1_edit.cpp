// The main window's editing road: Edit, IN, OUT, Cut, the ranges, the index-building display
// with its cancel button and the cut's progress.
//
// Edit, IN, OUT and Cut are in Editing.cpp.
#include <cstring>

#include "ui/Unit1.h"
#include "ui/Editing.h"
#include "ui/Unit11.h"

void TForm1::SpeedButton4Click() { EditPlayingFile(*this); }
void TForm1::SpeedButton1Click() { MarkInPoint(*this); }
void TForm1::SpeedButton2Click() { MarkOutPoint(*this); }
void TForm1::SpeedButton3Click() { CutMarkedRanges(*this); }

void TForm1::SpeedButton10Click() {
  CancelFlag = 1;
  SpeedButton10->SetVisible(false);
  SpeedButton5->SetVisible(true);
}

void TForm1::ClearRanges(bool seek) {
  std::memset(Ranges, 0, sizeof Ranges);
  RangeCount = 0;
  DrawTimeline();
  SpeedButton1->SetEnabled(true);
  SpeedButton2->SetEnabled(false);
  if (seek) {
    FPositionMs = 0;
    SeekTo();
  }
  StartPlayback();
}

void TForm1::ShowIndexProgress() {
  ProgressBar1->SetVisible(true);
  Label1->SetVisible(true);
  SpeedButton1->SetVisible(false);
  SpeedButton2->SetVisible(false);
  SpeedButton3->SetVisible(false);
  PausePlayback();
  SpeedButton10->SetVisible(true);
  SpeedButton5->SetVisible(false);
  PumpMessages();
}

void TForm1::HideIndexProgress() {
  ProgressBar1->SetVisible(false);
  Label1->SetVisible(false);
  SpeedButton1->SetVisible(true);
  SpeedButton2->SetVisible(true);
  SpeedButton3->SetVisible(true);
  StartPlayback();
  SpeedButton10->SetVisible(false);
  SpeedButton5->SetVisible(true);
  PumpMessages();
}

int32_t TForm1::CutProgressCallback(const char*, int32_t percent) {
  ProgressBar1->SetProgress(percent);
  if (percent == 100) ProgressBar1->SetVisible(false);
  return 0;
}

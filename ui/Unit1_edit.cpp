// The main window's editing road: Edit, IN, OUT, Cut, the ranges, the index-building display
// with its cancel button and the cut's progress.
//
// Edit, IN, OUT and Cut are in Editing.cpp.
#include <cstring>

#include "ui/Unit1.h"
#include "ui/Editing.h"
#include "platform/hooks.h"
#include "ui/Unit11.h"

// While a long operation runs none of these starts another (see Busy); Edit and Cut are long
// operations themselves.
void TForm1::SpeedButton4Click() {
  if (Busy()) return;
  BusyScope busy(*this);
  EditPlayingFile(*this);
}

void TForm1::SpeedButton1Click() {
  if (!Busy()) MarkInPoint(*this);
}

void TForm1::SpeedButton2Click() {
  if (!Busy()) MarkOutPoint(*this);
}

void TForm1::SpeedButton3Click() {
  if (Busy()) return;
  // Cut is disabled until a range is complete; a cut of nothing is refused with its own words.
  if (RangeCount == 0) {
    ShowMessageBox("No range is marked: mark an IN and an OUT point first.", "Warning",
                   kMessageInformation);
    return;
  }
  BusyScope busy(*this);
  CutMarkedRanges(*this);
}

void TForm1::SpeedButton10Click() {
  CancelFlag = 1;
  FCancelRequested = true;
  SpeedButton10->SetVisible(false);
  SpeedButton5->SetVisible(true);
}

void TForm1::ClearRanges(bool seek) {
  std::memset(Ranges, 0, sizeof Ranges);
  RangeCount = 0;
  DrawTimeline();
  SpeedButton1->SetEnabled(true);
  SpeedButton2->SetEnabled(false);
  // No range is left to cut.
  SpeedButton3->SetEnabled(false);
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

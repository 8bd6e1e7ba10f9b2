#include "ui/Unit11.h"

#include <algorithm>

TForm11* Form11 = nullptr;

TForm11::TForm11(QWidget* owner) : TForm(owner) {
  SetCaption("Select I-Frame");
  resize(626, 393);
  QFont font("MS Sans Serif");
  font.setPixelSize(11);
  setFont(font);

  auto button = [&](int left, const char* caption) {
    auto* b = new TBitBtn(this);
    SetBounds(b, left, 16, 89, 25);
    b->SetCaption(caption);
    return b;
  };
  BitBtn5 = button(8, "Previous I-frame");
  BitBtn3 = button(104, "Next I-frame");
  Label1 = new TLabel(this);
  SetBounds(Label1, 216, 22, 64, 16);
  Label1->SetFontColor(clBlue);
  QFont bold = font;
  bold.setBold(true);
  bold.setPixelSize(15);
  Label1->setFont(bold);
  BitBtn10 = button(360, "OK");
  BitBtn10->ModalResult = mrOk;
  BitBtn10->setEnabled(false);
  BitBtn11 = button(456, "Cancel");
  BitBtn11->ModalResult = mrCancel;

  TrackBar1 = new TTrackBar(this);
  TrackBar1->SetFrequency(12);
  TrackBar1->setTickPosition(QSlider::TicksAbove);
  PaintBox1 = new TPaintBox(this);
  Timer1 = new TTimer(this);
  Timer1->SetEnabled(false);
  Timer1->SetInterval(100);

  BitBtn5->OnClick = [this] { BitBtn5Click(); };
  BitBtn3->OnClick = [this] { BitBtn3Click(); };
  TrackBar1->OnChange = [this] { TrackBar1Change(); };
  Timer1->OnTimer = [this] { Timer1Timer(); };
  PaintBox1->OnPaint = [this] { PaintBox1Paint(); };
  OnShow = [this] { FormShow(); };
  OnResize = [this] {
    int w = width();
    TrackBar1->setGeometry(0, height() - 39, w, 39);
    PaintBox1->setGeometry(0, 50, w, std::max(0, height() - 39 - 50));
  };
}

TForm11::~TForm11() = default;

// The media side of the dialog, to be filled in with the editing work.
void TForm11::OpenVideo(const std::string&) {}
void TForm11::CloseVideo() {
  FVideo = nullptr;
  FReady = false;
}
void TForm11::MeasureGopLength() {}
int32_t TForm11::CutToFile(const char*) { return -1; }
int64_t TForm11::GopBytePosition(int64_t) { return -1; }
int64_t TForm11::GopFrameCount(int64_t) { return 0; }
void TForm11::FormShow() {}
void TForm11::BitBtn5Click() {}
void TForm11::BitBtn3Click() {}
void TForm11::TrackBar1Change() {}
void TForm11::Timer1Timer() { Timer1->SetEnabled(false); }
void TForm11::PaintBox1Paint() {}

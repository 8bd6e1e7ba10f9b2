// The Select I-Frame dialog made on its own, without the main window, and shown modally as the
// main window shows it.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>

#include "editing_test_util.h"
#include "support/test_support.h"
#include "ui/Unit1.h"
#include "ui/Unit11.h"

namespace editing_test {

class SelectIFrameDialogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    EnsureQtApp();
    CancelFlag = 0;
    Form1 = nullptr;
    dialog = new TForm11(nullptr);
    Form11 = dialog;
  }
  void TearDown() override {
    TForm::ModalHook = nullptr;
    Form11 = nullptr;
    delete dialog;
  }
  // Shows the dialog modally at frame c as the main window does and runs body while it is
  // shown; the result of body is the modal result.
  int ShowAt(int64_t c, const std::function<int()>& body) {
    dialog->BitBtn10->setEnabled(false);
    dialog->TrackBar1->SetRange(0, 600);
    dialog->TrackBar1->SetPosition(300);
    dialog->FCurrentFrame = c;
    dialog->FTrackBase = c;
    TForm::ModalHook = [&](TForm&) { return body(); };
    int r = dialog->ShowModal();
    TForm::ModalHook = nullptr;
    return r;
  }

  testing_support::MessageRecorder messages;
  TForm11* dialog = nullptr;
};

}  // namespace editing_test

// The editor's forms made as the program makes them, with a settings file of the test's own,
// and the modal loops, file dialogs and the help/link opener answered by the test.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "platform/gui/application.h"
#include "support/qt_app.h"
#include "support/test_support.h"
#include "ui/About.h"
#include "ui/Unit1.h"
#include "ui/Unit11.h"
#include "ui/Unit2.h"

class EditorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing_support::qt_app();
    dir = testing_support::temp_dir();
    settings = dir + "/settings.ini";
    setenv("TARVO_SETTINGS_FILE", settings.c_str(), 1);
    Application::SetParams({});
    TForm::ModalHook = [this](TForm& f) {
      shown.push_back(&f);
      return modal_answer ? modal_answer(f) : int(mrOk);
    };
    TCommonFileDialog::ExecuteHook = [this](TCommonFileDialog& d) {
      dialogs.push_back(&d);
      if (dialog_answer.empty()) return false;
      d.FileName = dialog_answer;
      return true;
    };
    Application::OpenHook = [this](const std::string& s) { opened.push_back(s); };
  }

  // The forms in the program's order of creation.
  void MakeForms() {
    form = std::make_unique<TForm1>();
    Form1 = form.get();
    about = std::make_unique<TAboutBox>(form.get());
    AboutBox = about.get();
    select = std::make_unique<TForm11>(form.get());
    Form11 = select.get();
    warning = std::make_unique<TForm2>(form.get());
    Form2 = warning.get();
  }

  // The forms as a moment after start-up: the one-shot start-up timer stopped before it fires.
  // Otherwise it fires inside whatever message pump runs a second on (a cut on a loaded machine)
  // and writes the settings in the middle of a test that is not about start-up.
  void MakeFormsPastStartup() {
    MakeForms();
    form->Timer2->SetEnabled(false);
  }

  void TearDown() override {
    Form2 = nullptr;
    Form11 = nullptr;
    AboutBox = nullptr;
    warning.reset();
    select.reset();
    about.reset();
    form.reset();
    TForm::ModalHook = nullptr;
    TCommonFileDialog::ExecuteHook = nullptr;
    Application::OpenHook = nullptr;
    unsetenv("TARVO_SETTINGS_FILE");
  }

  void WriteSettings(const std::string& options_lines) {
    std::ofstream f(settings);
    f << "[Options]\n" << options_lines;
  }
  std::string SettingsText() const {
    std::ifstream f(settings);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }
  bool SettingsHas(const std::string& line) const {
    return SettingsText().find(line + "\n") != std::string::npos;
  }

  std::string dir, settings;
  std::unique_ptr<TForm1> form;
  std::unique_ptr<TAboutBox> about;
  std::unique_ptr<TForm11> select;
  std::unique_ptr<TForm2> warning;
  std::vector<TForm*> shown;
  std::function<int(TForm&)> modal_answer;
  std::vector<TCommonFileDialog*> dialogs;
  std::string dialog_answer;
  std::vector<std::string> opened;
};

// The one Qt application object of a test program of the editor's windows, made before the
// first test and destroyed after the last (headless with QT_QPA_PLATFORM=offscreen).
#pragma once

#include <QApplication>

#include <gtest/gtest.h>

namespace testing_support {

class QtAppEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    static int argc = 1;
    static char name[] = "tarvo_test";
    static char* argv[] = {name, nullptr};
    app_ = new QApplication(argc, argv);
  }
  void TearDown() override {
    delete app_;
    app_ = nullptr;
  }

 private:
  QApplication* app_ = nullptr;
};

// Registers the environment; use once per test program as
//   static const bool registered = testing_support::register_qt_app();
inline bool register_qt_app() {
  ::testing::AddGlobalTestEnvironment(new QtAppEnvironment);
  return true;
}

}  // namespace testing_support

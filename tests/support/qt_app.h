// The one Qt application object of a test program of the editor's windows (headless with
// QT_QPA_PLATFORM=offscreen). Made on first use unless the program already has one, and never
// destroyed; call it at the start of every test that makes a widget.
#pragma once

#include <QApplication>

#include <cstdlib>

namespace testing_support {

inline QCoreApplication& qt_app() {
  // A test machine has no audio device: the players send their sound nowhere.
  setenv("TARVO_AUDIO_SINK", "fakesink", 0);
  if (QCoreApplication* existing = QCoreApplication::instance()) return *existing;
  static int argc = 1;
  static char name[] = "tarvo_test";
  static char* argv[] = {name, nullptr};
  // Never destroyed: Qt's input devices made by QTest must not outlive it at exit.
  static QApplication* app = new QApplication(argc, argv);
  return *app;
}

}  // namespace testing_support

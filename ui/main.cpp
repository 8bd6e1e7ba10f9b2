// The editor's entry point: the application with its title, the forms created once in their
// order (the main window first), the message loop.
#include <QApplication>
#include <QMessageBox>

#include <exception>

#include "ui/About.h"
#include "ui/Unit1.h"
#include "ui/Unit11.h"
#include "ui/Unit2.h"

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  InitApplication();
  try {
    TForm1 main_window;
    Form1 = &main_window;
    TAboutBox about(&main_window);
    AboutBox = &about;
    TForm11 select_frame(&main_window);
    Form11 = &select_frame;
    TForm2 warning(&main_window);
    Form2 = &warning;

    main_window.CenterOnScreen();
    main_window.show();
    app.exec();

    Form2 = nullptr;
    Form11 = nullptr;
    AboutBox = nullptr;
  } catch (const std::exception& e) {
    QMessageBox::critical(nullptr, kProductName, QString::fromUtf8(e.what()));
  }
  return 0;
}

#include "platform/gui/application.h"

#include <QApplication>
#include <QDesktopServices>
#include <QFileInfo>
#include <QMessageBox>
#include <QUrl>

std::function<void(const std::string&)> Application::OpenHook;

namespace {
bool g_params_set = false;
std::vector<std::string> g_params;
}  // namespace

std::vector<std::string> Application::Params() {
  if (g_params_set) return g_params;
  std::vector<std::string> out;
  const QStringList args = QCoreApplication::arguments();
  for (qsizetype i = 1; i < args.size(); ++i) out.push_back(args[i].toStdString());
  return out;
}

void Application::SetParams(const std::vector<std::string>& params) {
  g_params = params;
  g_params_set = true;
}

void Application::ProcessMessages() { QCoreApplication::processEvents(QEventLoop::AllEvents); }

std::string Application::ExeName() {
  return QCoreApplication::applicationFilePath().toStdString();
}

std::string Application::HelpFileFor(const std::string& exe_name) {
  size_t slash = exe_name.find_last_of('/');
  size_t dot = exe_name.find_last_of('.');
  if (dot != std::string::npos && (slash == std::string::npos || dot > slash))
    return exe_name.substr(0, dot) + ".CHM";
  return exe_name + ".CHM";
}

std::string Application::HelpFile() { return HelpFileFor(ExeName()); }

void Application::ShowHelpTopic(QWidget* caller, const std::string& topic) {
  std::string help = HelpFile();
  if (OpenHook) {
    OpenHook(help + topic);
    return;
  }
  std::string page = topic;
  if (page.compare(0, 3, "::/") == 0) page = page.substr(3);
  std::string folder = help.substr(0, help.size() - 4) + "/";
  QFileInfo html(QString::fromStdString(folder + page));
  if (html.isFile() && QDesktopServices::openUrl(QUrl::fromLocalFile(html.absoluteFilePath())))
    return;
  std::string text = "The help topic " + topic + " cannot be shown: no help viewer for " + help +
                     " and no page " + folder + page + ".";
  (void)caller;
  ShowMessageBox(text.c_str(), "Help", kMessageInformation);
}

void Application::OpenUrl(const std::string& url) {
  if (OpenHook) {
    OpenHook(url);
    return;
  }
  QDesktopServices::openUrl(QUrl(QString::fromStdString(url)));
}

void ShowQtMessageBox(QWidget* parent, const char* text, const char* caption, MessageBoxStyle style) {
  QMessageBox::Icon icon = QMessageBox::NoIcon;
  if (style == kMessageWarning) icon = QMessageBox::Warning;
  if (style == kMessageError) icon = QMessageBox::Critical;
  if (!parent) parent = QApplication::activeWindow();
  QMessageBox box(icon, QString::fromUtf8(caption ? caption : ""), QString::fromUtf8(text ? text : ""),
                  QMessageBox::Ok, parent);
  box.exec();
}

void QtUiHooks::PumpMessages() { Application::ProcessMessages(); }

void QtUiHooks::MessageBox(const char* text, const char* caption, MessageBoxStyle style) {
  ShowQtMessageBox(nullptr, text, caption, style);
}

/*
 * Serves the application-wide requests of the forms through Qt: command-line parameters, the event
 * pump, the executable's path, help topics, web links and message boxes. Help is found from the
 * executable's path: HelpFileFor and HelpPageFor only rework strings, and ShowHelpTopicFor opens
 * the page or builds the explanation with HelpNotShownText. When OpenHook is set, ShowHelpTopic
 * and OpenUrl report their target to it and open nothing. QtUiHooks passes the media code's
 * upcalls to ProcessMessages and ShowQtMessageBox.
 */
#include "platform/gui/application.h"

#include <QApplication>
#include <QDesktopServices>
#include <QFileInfo>
#include <QMessageBox>
#include <QUrl>

// Empty unless set, so help and links go to the desktop.
std::function<void(const std::string&)> Application::OpenHook;

namespace {
// Once SetParams has run, Params returns the stored list, even an empty one, and never the real
// arguments again.
bool g_params_set = false;
std::vector<std::string> g_params;
}  // namespace

std::vector<std::string> Application::Params() {
  if (g_params_set) return g_params;
  std::vector<std::string> out;
  const QStringList args = QCoreApplication::arguments();
  // Index 0 is the program itself, so the list starts at 1.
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
  // A dot counts only inside the last path part: "/opt/editor.exe" gives "/opt/editor.CHM", while
  // "/opt/app.d/editor" keeps its name and gives "/opt/app.d/editor.CHM".
  if (dot != std::string::npos && (slash == std::string::npos || dot > slash))
    return exe_name.substr(0, dot) + ".CHM";
  return exe_name + ".CHM";
}

std::string Application::HelpFile() { return HelpFileFor(ExeName()); }

std::string Application::HelpPageFor(const std::string& exe_name, const std::string& topic) {
  // "::/sub/intro.htm" loses its prefix and folder and becomes "intro.htm"; with "/opt/ed/editor"
  // the result is "/opt/ed/intro.htm".
  std::string page = topic.compare(0, 3, "::/") == 0 ? topic.substr(3) : topic;
  // Only a page's own name: a topic never leads out of the program's folder.
  size_t slash = page.find_last_of('/');
  if (slash != std::string::npos) page = page.substr(slash + 1);
  size_t exe_slash = exe_name.find_last_of('/');
  // An executable name without '/' leaves the page relative to the current directory.
  std::string folder = exe_slash == std::string::npos ? std::string() : exe_name.substr(0, exe_slash + 1);
  return folder + page;
}

std::string Application::HelpNotShownText(const std::string& help_file, const std::string& topic,
                                          const std::string& page, bool page_exists) {
  if (page_exists)
    return "The help page " + page + " cannot be shown: there is no program to show HTML pages (a web "
           "browser). Open that file with one.";
  return "The help topic " + topic + " cannot be shown: there is no help viewer for " + help_file +
         " and its page " + page + " is missing.";
}

void Application::ShowHelpTopicFor(const std::string& exe_name, const std::string& topic) {
  const std::string page = HelpPageFor(exe_name, topic);
  QFileInfo html(QString::fromStdString(page));
  // Directories and missing paths are both treated as a missing page.
  const bool exists = html.isFile();
  const std::string shown = exists ? html.absoluteFilePath().toStdString() : page;
  // When the page exists but the desktop cannot open it, the message names its absolute path.
  if (exists && QDesktopServices::openUrl(QUrl::fromLocalFile(QString::fromStdString(shown)))) return;
  const std::string text = HelpNotShownText(HelpFileFor(exe_name), topic, shown, exists);
  ShowMessageBox(text.c_str(), "Help", kMessageInformation);
}

void Application::ShowHelpTopic(QWidget* caller, const std::string& topic) {
  (void)caller;
  if (OpenHook) {
    // The hook receives the help file and the topic joined, e.g. "/opt/ed/editor.CHM::/intro.htm".
    OpenHook(HelpFile() + topic);
    return;
  }
  ShowHelpTopicFor(ExeName(), topic);
}

void Application::OpenUrl(const std::string& url) {
  if (OpenHook) {
    OpenHook(url);
    return;
  }
  QDesktopServices::openUrl(QUrl(QString::fromStdString(url)));
}

void ShowQtMessageBox(QWidget* parent, const char* text, const char* caption, MessageBoxStyle style) {
  // Any style other than warning or error shows no icon.
  QMessageBox::Icon icon = QMessageBox::NoIcon;
  if (style == kMessageWarning) icon = QMessageBox::Warning;
  if (style == kMessageError) icon = QMessageBox::Critical;
  // With no parent given, the box is placed over the active window, if there is one.
  if (!parent) parent = QApplication::activeWindow();
  QMessageBox box(icon, QString::fromUtf8(caption ? caption : ""), QString::fromUtf8(text ? text : ""),
                  QMessageBox::Ok, parent);
  box.exec();
}

void QtUiHooks::PumpMessages() { Application::ProcessMessages(); }

void QtUiHooks::MessageBox(const char* text, const char* caption, MessageBoxStyle style) {
  ShowQtMessageBox(nullptr, text, caption, style);
}

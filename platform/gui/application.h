// The application object's services that the forms use: message pumping, the executable's
// name, the help file, opening documents and web links, and message boxes shown as Qt dialogs.
#pragma once

#include <QWidget>

#include <functional>
#include <string>
#include <vector>

#include "platform/hooks.h"

namespace Application {
// The command-line parameters after the program's name. Tests may set them.
std::vector<std::string> Params();
void SetParams(const std::vector<std::string>& params);
// Handles every waiting window message once and returns.
void ProcessMessages();
// The running program's path.
std::string ExeName();
// The help file: the executable's path with its extension (if any) replaced by ".CHM".
std::string HelpFileFor(const std::string& exe_name);
std::string HelpFile();
// The HTML page of a help topic ("::/introduction.htm"): the page of that name beside the
// program (the build copies the editor's pages there).
std::string HelpPageFor(const std::string& exe_name, const std::string& topic);
// Shows a help topic. The help file is a compiled help file, which this platform has no viewer
// for: the topic's page beside the program is opened in the browser. When it cannot be, a
// message box (through the message hooks) says why: no program to show the page, and where the
// page is; or the page is missing, with the help file, the topic and the page.
void ShowHelpTopic(QWidget* caller, const std::string& topic);
// The same for the program exe_name (its help file and pages beside it), without OpenHook.
void ShowHelpTopicFor(const std::string& exe_name, const std::string& topic);
// What the message box says.
std::string HelpNotShownText(const std::string& help_file, const std::string& topic, const std::string& page,
                             bool page_exists);
// Opens a web address or a "mailto:" link with the desktop's default handler.
void OpenUrl(const std::string& url);
// Tests see what would be opened instead: when set, ShowHelpTopic and OpenUrl report the
// target here (the help file and topic joined, or the address) and open nothing.
extern std::function<void(const std::string&)> OpenHook;
}  // namespace Application

// A modal Qt message box with one OK button.
void ShowQtMessageBox(QWidget* parent, const char* text, const char* caption, MessageBoxStyle style);

// Upcalls of the media code served by the Qt application: messages pumped, message boxes shown
// as dialogs. The editor's main window derives its hooks from these.
class QtUiHooks : public UiHooks {
 public:
  void PumpMessages() override;
  void MessageBox(const char* text, const char* caption, MessageBoxStyle style) override;
};

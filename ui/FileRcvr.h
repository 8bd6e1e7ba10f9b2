// Drop target: makes its owner window accept files dropped from the desktop and reports each
// dropped file, in the order given, through OnOpenFile; a dropped shortcut whose name ends in
// exactly ".lnk" is reported as the path it points to (unless NoDereferenceLinks).
#pragma once

#include <QObject>
#include <QPointer>
#include <QWidget>

#include <functional>
#include <string>
#include <vector>

class TFileReceiver : public QObject {
  Q_OBJECT
 public:
  explicit TFileReceiver(QWidget* owner);
  ~TFileReceiver() override;

  // Installs the drop handling on the owner (once the owner is set up).
  void Loaded();
  bool Enabled() const { return FEnabled; }
  void SetEnabled(bool value);
  bool NoDereferenceLinks = false;
  bool PopupOnDrop = false;
  std::function<void(TFileReceiver* sender, const std::string& file_name)> OnOpenFile;

  // Handles one drop of files, as the window's drop event does.
  void DropFiles(const std::vector<std::string>& paths);
  // The target of the shortcut file at path; empty when it cannot be read.
  std::string DereferenceLink(const std::string& path);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  QPointer<QWidget> FOwner;
  bool FEnabled = true;
  bool FInstalled = false;
};

/*
 * Bridges Qt drag-and-drop on the owner widget to OnOpenFile. Loaded installs this object as the
 * owner's event filter, and the filter accepts drags that carry URLs while the receiver is
 * enabled. A drop hands its local-file paths to DropFiles, which reports each one, resolving
 * shortcut files first.
 */
#include "ui/FileRcvr.h"

#include <QDragEnterEvent>
#include <QDropEvent>
#include <QMimeData>
#include <QUrl>

#include "platform/gui/shell_link.h"

TFileReceiver::TFileReceiver(QWidget* owner) : QObject(owner), FOwner(owner) {}

TFileReceiver::~TFileReceiver() {
  // The filter is removed only when Loaded installed it; QPointer makes FOwner null once the owner
  // is gone.
  if (FInstalled && FOwner) FOwner->removeEventFilter(this);
}

void TFileReceiver::Loaded() {
  if (!FOwner || FInstalled) return;
  FOwner->installEventFilter(this);
  FOwner->setAcceptDrops(FEnabled);
  FInstalled = true;
}

void TFileReceiver::SetEnabled(bool value) {
  if (FOwner) FOwner->setAcceptDrops(value);
  FEnabled = value;
}

std::string TFileReceiver::DereferenceLink(const std::string& path) {
  return resolve_shell_link(path);
}

void TFileReceiver::DropFiles(const std::vector<std::string>& paths) {
  if (PopupOnDrop && FOwner) {
    FOwner->window()->raise();
    FOwner->window()->activateWindow();
  }
  for (const std::string& path : paths) {
    size_t slash = path.find_last_of('/');
    size_t dot = path.find_last_of('.');
    // A dot inside a folder name is no extension: for "/a.b/c" the last dot comes before the last
    // slash.
    bool has_ext = dot != std::string::npos && (slash == std::string::npos || dot > slash);
    bool link = has_ext && path.compare(dot, std::string::npos, ".lnk") == 0;
    if (!OnOpenFile) continue;
    if (link && !NoDereferenceLinks)
      OnOpenFile(this, DereferenceLink(path));
    else
      OnOpenFile(this, path);
  }
}

bool TFileReceiver::eventFilter(QObject* watched, QEvent* event) {
  if (watched != FOwner.data()) return QObject::eventFilter(watched, event);
  if (event->type() == QEvent::DragEnter || event->type() == QEvent::DragMove) {
    auto* e = static_cast<QDropEvent*>(event);
    if (FEnabled && e->mimeData() && e->mimeData()->hasUrls()) {
      // Accepting on DragEnter and DragMove is what lets the drop happen; without URLs, or while
      // disabled, the event goes on to the owner.
      e->acceptProposedAction();
      return true;
    }
    return false;
  }
  if (event->type() == QEvent::Drop) {
    auto* e = static_cast<QDropEvent*>(event);
    if (!FEnabled || !e->mimeData()) return false;
    std::vector<std::string> paths;
    // Only local files are kept, and the drop is accepted even when no path is left.
    for (const QUrl& url : e->mimeData()->urls())
      if (url.isLocalFile()) paths.push_back(url.toLocalFile().toStdString());
    e->acceptProposedAction();
    DropFiles(paths);
    return true;
  }
  return QObject::eventFilter(watched, event);
}

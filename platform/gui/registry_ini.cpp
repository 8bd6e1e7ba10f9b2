/*
 * Keeps the settings of one registry-style key in an INI file through the QSettings object held by
 * Impl. FileNameForKey picks the file, and each read or write joins section and ident into a
 * single QSettings key.
 */
#include "platform/gui/registry_ini.h"

#include <QSettings>
#include <QStandardPaths>

#include <cstdlib>

struct TRegistryIniFile::Impl {
  explicit Impl(const std::string& file) : settings(QString::fromStdString(file), QSettings::IniFormat) {}
  QSettings settings;
};

// QSettings reads a slash as a group separator, so the section becomes the INI group and ident a
// key inside it.
static QString KeyOf(const std::string& section, const std::string& ident) {
  return QString::fromStdString(section) + "/" + QString::fromStdString(ident);
}

std::string TRegistryIniFile::FileNameForKey(const std::string& key) {
  const char* over = std::getenv("TARVO_SETTINGS_FILE");
  if (over && *over) return over;
  std::string k = key;
  for (char& c : k)
    if (c == '\\') c = '/';
  const std::string prefix = "Software/";
  // Example: Software\Maker\App becomes Maker/App and is stored as Maker/App.ini under the generic
  // config location.
  if (k.compare(0, prefix.size(), prefix) == 0) k = k.substr(prefix.size());
  QString base = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation);
  return base.toStdString() + "/" + k + ".ini";
}

// FFileName is declared before FImpl, so it is already set when Impl is built from it.
TRegistryIniFile::TRegistryIniFile(const std::string& key)
    : FFileName(FileNameForKey(key)), FImpl(new Impl(FFileName)) {}

TRegistryIniFile::~TRegistryIniFile() {
  // Writes pending changes to the file before the QSettings object is destroyed.
  FImpl->settings.sync();
  delete FImpl;
}

int TRegistryIniFile::ReadInteger(const std::string& section, const std::string& ident, int def) const {
  QVariant v = FImpl->settings.value(KeyOf(section, ident));
  if (!v.isValid()) return def;
  bool ok = false;
  // Surrounding spaces are trimmed, so " 12 " reads as 12, while "12a" gives def.
  int n = v.toString().trimmed().toInt(&ok);
  return ok ? n : def;
}

std::string TRegistryIniFile::ReadString(const std::string& section, const std::string& ident,
                                         const std::string& def) const {
  QVariant v = FImpl->settings.value(KeyOf(section, ident));
  if (!v.isValid()) return def;
  return v.toString().toStdString();
}

void TRegistryIniFile::WriteString(const std::string& section, const std::string& ident,
                                   const std::string& value) {
  FImpl->settings.setValue(KeyOf(section, ident), QString::fromStdString(value));
}

void TRegistryIniFile::WriteInteger(const std::string& section, const std::string& ident, int value) {
  FImpl->settings.setValue(KeyOf(section, ident), value);
}

bool TRegistryIniFile::ValueExists(const std::string& section, const std::string& ident) const {
  return FImpl->settings.contains(KeyOf(section, ident));
}

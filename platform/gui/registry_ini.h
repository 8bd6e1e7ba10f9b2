// Settings in the manner of a registry key read through an INI view: one INI file per key,
// sections as the key's subkeys, values as text. The key "Software/<maker>/<product>" lives in
// <config folder>/<maker>/<product>.ini (the leading "Software/" is dropped), where the config
// folder is the user's (XDG) configuration folder. The environment variable TARVO_SETTINGS_FILE,
// when set and not empty, names the INI file to use instead, whatever the key.
#pragma once

#include <string>

class TRegistryIniFile {
 public:
  explicit TRegistryIniFile(const std::string& key);
  ~TRegistryIniFile();
  TRegistryIniFile(const TRegistryIniFile&) = delete;
  TRegistryIniFile& operator=(const TRegistryIniFile&) = delete;

  // A value stored as text is converted to a number; a missing value, or text that is no
  // number, gives the default.
  int ReadInteger(const std::string& section, const std::string& ident, int def) const;
  std::string ReadString(const std::string& section, const std::string& ident,
                         const std::string& def) const;
  void WriteString(const std::string& section, const std::string& ident, const std::string& value);
  void WriteInteger(const std::string& section, const std::string& ident, int value);
  bool ValueExists(const std::string& section, const std::string& ident) const;

  // The file that holds the key.
  const std::string& FileName() const { return FFileName; }
  static std::string FileNameForKey(const std::string& key);

 private:
  std::string FFileName;
  struct Impl;
  Impl* FImpl;
};

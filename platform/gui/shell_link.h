// Reading the target of a shell shortcut (.lnk file) from its binary form: the fixed 76-byte
// header, the optional item-ID list (skipped), the link-info block with the local or network
// path of the target, and the counted strings after it. Every offset and count is checked
// against the bytes at hand; damaged or hostile files give no target, never a read outside.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

struct ShellLinkInfo {
  std::string target;         // from the link-info block: local base path + suffix, or share + suffix
  std::string relative_path;  // the counted relative-path string, if present
  std::string working_dir;
  std::string arguments;
  uint32_t flags = 0;
};

// Parses a shortcut held in memory. False when the bytes are no shortcut or are damaged in a
// part that is needed; strings are UTF-8 and keep their '\' separators.
bool parse_shell_link(const uint8_t* data, size_t size, ShellLinkInfo* out);

// The path a shortcut file points to, in our form ('/' separators): the link-info target, else
// the relative path taken from the shortcut's own folder; empty when there is neither, or when
// the file cannot be read or is no valid shortcut (files over 1 MiB are not read).
std::string resolve_shell_link(const std::string& link_path);

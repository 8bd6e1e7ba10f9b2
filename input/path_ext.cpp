/*
 * Finds a path's extension by scanning backward from its end, then cuts it off, returns it, or
 * compares it without regard to ASCII case; all three rest on that one scan.
 */
#include "input/path_ext.h"

#include <cstring>

namespace {

inline bool is_separator(char c) { return c == '/' || c == '\\'; }

// The last '.' of the path that no separator follows, or null.
const char* extension_dot(const char* path) {
  // Scanning from the end, the first '.' or separator met decides: "a.tar.gz" gives ".gz",
  // "dir.d/name" gives none, and ".profile" counts whole.
  for (const char* p = path + std::strlen(path); p > path;) {
    --p;
    if (*p == '.') return p;
    if (is_separator(*p)) return nullptr;
  }
  return nullptr;
}

inline unsigned char ascii_upper(unsigned char c) {
  return (c >= 'a' && c <= 'z') ? static_cast<unsigned char>(c - 'a' + 'A') : c;
}

}  // namespace

int32_t cut_extension(char* path) {
  if (!path) return 0;
  const char* dot = extension_dot(path);
  if (!dot) return 0;
  path[dot - path] = '\0';
  return 1;
}

const char* path_extension(const char* path) {
  if (!path) return "";
  const char* dot = extension_dot(path);
  return dot ? dot : path + std::strlen(path);
}

bool has_extension(const char* path, const char* ext) {
  if (!path || !ext) return false;
  const unsigned char* a = reinterpret_cast<const unsigned char*>(path_extension(path));
  const unsigned char* b = reinterpret_cast<const unsigned char*>(ext);
  // Both strings advance together; reaching their shared NUL means equal, so a longer ext fails at
  // the path's NUL.
  for (;; ++a, ++b) {
    if (ascii_upper(*a) != ascii_upper(*b)) return false;
    if (*a == 0) return true;
  }
}

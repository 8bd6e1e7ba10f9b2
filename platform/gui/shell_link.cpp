/*
 * Parses the shell link file format from a byte buffer and resolves a link file to the path it
 * points at. parse_shell_link checks the fixed header, skips the ID list, hands the link-info
 * block to parse_link_info for an absolute target, then reads the counted strings in their fixed
 * order. Span bounds every integer read, and the _z helpers bound every terminated string. Text
 * stored as ANSI (taken as Latin-1) or UTF-16LE comes back as UTF-8. resolve_shell_link reads the
 * whole file, prefers the target, and otherwise joins the relative path to the link's own folder,
 * turning backslashes into slashes.
 */
#include "platform/gui/shell_link.h"

#include <cstdio>
#include <vector>

namespace {

constexpr size_t kHeaderSize = 0x4C;
// resolve_shell_link refuses link files larger than 1 MiB.
constexpr size_t kMaxLinkFile = 1 << 20;
// Must match the 16 bytes at offset 4 exactly.
const uint8_t kLinkClsid[16] = {0x01, 0x14, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00,
                                0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46};

enum : uint32_t {
  kHasIdList = 0x1,
  kHasLinkInfo = 0x2,
  kHasName = 0x4,
  kHasRelativePath = 0x8,
  kHasWorkingDir = 0x10,
  kHasArguments = 0x20,
  kHasIconLocation = 0x40,
  kIsUnicode = 0x80,
  kForceNoLinkInfo = 0x100,
};

// A bounded view of bytes; every read says whether it fitted.
struct Span {
  const uint8_t* p;
  size_t n;
  bool u16(size_t at, uint32_t* v) const {
    // at > n is tested first, so n - at cannot wrap around.
    if (at > n || n - at < 2) return false;
    *v = p[at] | (uint32_t(p[at + 1]) << 8);
    return true;
  }
  bool u32(size_t at, uint32_t* v) const {
    if (at > n || n - at < 4) return false;
    *v = p[at] | (uint32_t(p[at + 1]) << 8) | (uint32_t(p[at + 2]) << 16) | (uint32_t(p[at + 3]) << 24);
    return true;
  }
};

// Writes one to four UTF-8 bytes, chosen by the range of the code point.
void put_utf8(std::string& s, uint32_t c) {
  if (c < 0x80) {
    s += char(c);
  } else if (c < 0x800) {
    s += char(0xC0 | (c >> 6));
    s += char(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    s += char(0xE0 | (c >> 12));
    s += char(0x80 | ((c >> 6) & 0x3F));
    s += char(0x80 | (c & 0x3F));
  } else {
    s += char(0xF0 | (c >> 18));
    s += char(0x80 | ((c >> 12) & 0x3F));
    s += char(0x80 | ((c >> 6) & 0x3F));
    s += char(0x80 | (c & 0x3F));
  }
}

// ANSI text is taken as Latin-1.
std::string ansi(const uint8_t* p, size_t n) {
  std::string s;
  // Each byte keeps its own value as a code point, so 0xE9 becomes the two bytes C3 A9.
  for (size_t i = 0; i < n; ++i) put_utf8(s, p[i]);
  return s;
}

// UTF-16LE of n code units; a lone surrogate becomes U+FFFD.
std::string wide(const uint8_t* p, size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    uint32_t c = p[2 * i] | (uint32_t(p[2 * i + 1]) << 8);
    // A high surrogate followed by a low one is joined: D83D DE00 gives 0x10000 + (0x3D << 10) +
    // 0x200 = U+1F600.
    if (c >= 0xD800 && c < 0xDC00 && i + 1 < n) {
      uint32_t d = p[2 * i + 2] | (uint32_t(p[2 * i + 3]) << 8);
      if (d >= 0xDC00 && d < 0xE000) {
        put_utf8(s, 0x10000 + ((c - 0xD800) << 10) + (d - 0xDC00));
        ++i;
        continue;
      }
    }
    if (c >= 0xD800 && c < 0xE000) c = 0xFFFD;
    put_utf8(s, c);
  }
  return s;
}

// NUL-terminated strings inside a block; false when the terminator is not inside it.
bool ansi_z(Span b, size_t at, std::string* out) {
  if (at >= b.n) return false;
  for (size_t i = at; i < b.n; ++i)
    if (b.p[i] == 0) {
      *out = ansi(b.p + at, i - at);
      return true;
    }
  return false;
}

bool wide_z(Span b, size_t at, std::string* out) {
  if (at >= b.n) return false;
  // Steps two bytes at a time from at, so the terminator must be a 00 00 pair aligned to at.
  for (size_t i = at; i + 1 < b.n; i += 2)
    if (b.p[i] == 0 && b.p[i + 1] == 0) {
      *out = wide(b.p + at, (i - at) / 2);
      return true;
    }
  return false;
}

bool parse_link_info(Span b, std::string* target) {
  uint32_t header = 0, flags = 0, local = 0, network = 0, suffix = 0;
  if (!b.u32(4, &header) || !b.u32(8, &flags) || !b.u32(16, &local) || !b.u32(20, &network) ||
      !b.u32(24, &suffix))
    return false;
  // The block header must fit inside the block; from 0x24 bytes on it also holds wide offsets at
  // 28 and 32.
  if (header < 0x1C || header > b.n) return false;
  uint32_t local_w = 0, suffix_w = 0;
  bool has_wide = header >= 0x24 && b.u32(28, &local_w) && b.u32(32, &suffix_w);

  std::string tail;
  // A wide suffix offset wins over the ANSI one, and a suffix with no terminator fails the whole
  // block.
  if (has_wide && suffix_w != 0) {
    if (!wide_z(b, suffix_w, &tail)) return false;
  } else if (suffix != 0 && !ansi_z(b, suffix, &tail)) {
    return false;
  }

  if (flags & 0x1) {  // volume ID and local base path
    std::string base;
    bool ok = has_wide && local_w != 0 ? wide_z(b, local_w, &base) : ansi_z(b, local, &base);
    if (!ok) return false;
    *target = base + tail;
    // A local target is the base path followed by the suffix; an empty result counts as failure.
    return !target->empty();
  }
  if (flags & 0x2) {  // common network relative link
    if (network >= b.n) return false;
    // Offsets inside the network block count from its start, and after the size check its reads
    // are limited to its stated size.
    Span n{b.p + network, b.n - network};
    uint32_t size = 0, name_off = 0;
    if (!n.u32(0, &size) || size < 0x14 || size > n.n || !n.u32(8, &name_off)) return false;
    n.n = size;
    std::string name;
    uint32_t name_w = 0;
    // A name offset above 0x14 means the block header is long enough to hold a wide name offset at
    // 20.
    bool ok = name_off > 0x14 && n.u32(20, &name_w) && name_w != 0 ? wide_z(n, name_w, &name)
                                                                   : ansi_z(n, name_off, &name);
    if (!ok || name.empty()) return false;
    *target = tail.empty() ? name : name + "\\" + tail;
    return true;
  }
  return false;
}

}  // namespace

bool parse_shell_link(const uint8_t* data, size_t size, ShellLinkInfo* out) {
  *out = ShellLinkInfo();
  Span s{data, size};
  uint32_t header = 0, flags = 0;
  // The first field must equal the header size and the buffer must be at least that long, so the
  // class ID at 4 and the flags at 20 are in range.
  if (!s.u32(0, &header) || header != kHeaderSize || size < kHeaderSize) return false;
  for (int i = 0; i < 16; ++i)
    if (data[4 + i] != kLinkClsid[i]) return false;
  s.u32(20, &flags);
  out->flags = flags;
  size_t pos = kHeaderSize;

  if (flags & kHasIdList) {
    uint32_t len = 0;
    // A successful u16 read means pos + 2 <= size, so size - pos - 2 cannot wrap.
    if (!s.u16(pos, &len) || size - pos - 2 < len) return false;
    pos += 2 + len;
  }
  if ((flags & kHasLinkInfo) && !(flags & kForceNoLinkInfo)) {
    uint32_t len = 0;
    // The length counts its own four bytes and must cover at least the 0x1C-byte block header.
    if (!s.u32(pos, &len) || len < 0x1C || size - pos < len) return false;
    std::string target;
    // A block that yields no target is passed over instead of failing the whole link.
    if (parse_link_info(Span{data + pos, len}, &target)) out->target = target;
    pos += len;
  }
  // Counted strings, in their fixed order.
  const bool unicode = flags & kIsUnicode;
  // The name and icon location are read only to move pos past them.
  const uint32_t order[] = {kHasName, kHasRelativePath, kHasWorkingDir, kHasArguments, kHasIconLocation};
  for (uint32_t bit : order) {
    if (!(flags & bit)) continue;
    uint32_t count = 0;
    // A truncated string ends the parse; fields read before it are kept, and the result counts as
    // success only when a target was found.
    if (!s.u16(pos, &count)) return !out->target.empty();
    // count is in code units, which take two bytes each in Unicode links.
    size_t bytes = size_t(count) * (unicode ? 2 : 1);
    if (size - pos - 2 < bytes) return !out->target.empty();
    const uint8_t* p = data + pos + 2;
    std::string text = unicode ? wide(p, count) : ansi(p, count);
    pos += 2 + bytes;
    if (bit == kHasRelativePath) out->relative_path = text;
    if (bit == kHasWorkingDir) out->working_dir = text;
    if (bit == kHasArguments) out->arguments = text;
  }
  // A link with only a name or arguments counts as unresolved.
  return !out->target.empty() || !out->relative_path.empty();
}

static std::string slashes(std::string s) {
  for (char& c : s)
    if (c == '\\') c = '/';
  return s;
}

std::string resolve_shell_link(const std::string& link_path) {
  FILE* f = std::fopen(link_path.c_str(), "rb");
  if (!f) return {};
  std::vector<uint8_t> bytes;
  uint8_t buf[4096];
  size_t got;
  while ((got = std::fread(buf, 1, sizeof buf, f)) > 0) {
    bytes.insert(bytes.end(), buf, buf + got);
    // Stops as soon as the data passes the limit, without reading the rest of the file.
    if (bytes.size() > kMaxLinkFile) {
      std::fclose(f);
      return {};
    }
  }
  std::fclose(f);
  ShellLinkInfo info;
  if (!parse_shell_link(bytes.data(), bytes.size(), &info)) return {};
  if (!info.target.empty()) return slashes(info.target);
  std::string rel = slashes(info.relative_path);
  // A relative path that begins with a slash after conversion is returned as it is. Otherwise it
  // is joined to the link's folder: /data/a.lnk with ..\b.mp3 gives /data/../b.mp3.
  if (!rel.empty() && rel[0] == '/') return rel;
  size_t slash = link_path.find_last_of('/');
  // A link path with no slash gives an empty folder, so the relative path is returned alone.
  std::string folder = slash == std::string::npos ? std::string() : link_path.substr(0, slash + 1);
  return folder + rel;
}

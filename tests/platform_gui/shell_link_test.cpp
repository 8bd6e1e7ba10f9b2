// Shortcut files built by hand from the published layout of the shell-link format.
#include "platform/gui/shell_link.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/test_support.h"

using testing_support::temp_dir;
using testing_support::write_file;

namespace {

using Bytes = std::vector<uint8_t>;

void put16(Bytes& b, uint32_t v) {
  b.push_back(v & 0xFF);
  b.push_back((v >> 8) & 0xFF);
}
void put32(Bytes& b, uint32_t v) {
  put16(b, v & 0xFFFF);
  put16(b, v >> 16);
}
void set32(Bytes& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = (v >> (8 * i)) & 0xFF;
}
void put_ansi_z(Bytes& b, const std::string& s) {
  b.insert(b.end(), s.begin(), s.end());
  b.push_back(0);
}
void put_wide_z(Bytes& b, const std::u16string& s) {
  for (char16_t c : s) put16(b, c);
  put16(b, 0);
}

constexpr uint32_t kIdList = 0x1, kLinkInfo = 0x2, kName = 0x4, kRelative = 0x8,
                   kWorkingDir = 0x10, kUnicode = 0x80;

Bytes header(uint32_t flags) {
  Bytes b;
  put32(b, 0x4C);
  const uint8_t clsid[16] = {0x01, 0x14, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00,
                             0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46};
  b.insert(b.end(), clsid, clsid + 16);
  put32(b, flags);
  b.resize(0x4C, 0);  // attributes, times, size, icon, show command, hot key, reserved
  return b;
}

// A link-info block with a local base path and a common path suffix (ANSI, or Unicode
// offsets beside them when wide).
Bytes link_info_local(const std::string& base, const std::string& suffix, bool wide = false) {
  Bytes b;
  const uint32_t head = wide ? 0x24 : 0x1C;
  b.resize(head, 0);
  set32(b, 4, head);
  set32(b, 8, 0x1);
  // Volume ID: a minimal 0x10-byte record with an empty label.
  set32(b, 12, static_cast<uint32_t>(b.size()));
  Bytes vol(0x11, 0);
  vol[0] = 0x11;
  vol[12] = 0x10;
  b.insert(b.end(), vol.begin(), vol.end());
  set32(b, 16, static_cast<uint32_t>(b.size()));
  put_ansi_z(b, wide ? std::string() : base);
  set32(b, 24, static_cast<uint32_t>(b.size()));
  put_ansi_z(b, wide ? std::string() : suffix);
  if (wide) {
    set32(b, 28, static_cast<uint32_t>(b.size()));
    put_wide_z(b, std::u16string(base.begin(), base.end()) + u"\u00e9");
    set32(b, 32, static_cast<uint32_t>(b.size()));
    put_wide_z(b, std::u16string(suffix.begin(), suffix.end()));
  }
  set32(b, 0, static_cast<uint32_t>(b.size()));
  return b;
}

Bytes link_info_network(const std::string& share, const std::string& suffix) {
  Bytes b(0x1C, 0);
  set32(b, 4, 0x1C);
  set32(b, 8, 0x2);
  set32(b, 20, static_cast<uint32_t>(b.size()));
  Bytes net(0x14, 0);
  set32(net, 8, 0x14);
  put_ansi_z(net, share);
  set32(net, 0, static_cast<uint32_t>(net.size()));
  b.insert(b.end(), net.begin(), net.end());
  set32(b, 24, static_cast<uint32_t>(b.size()));
  put_ansi_z(b, suffix);
  set32(b, 0, static_cast<uint32_t>(b.size()));
  return b;
}

void put_counted(Bytes& b, const std::string& s, bool wide) {
  put16(b, static_cast<uint32_t>(s.size()));
  for (char c : s) {
    if (wide)
      put16(b, static_cast<uint8_t>(c));
    else
      b.push_back(static_cast<uint8_t>(c));
  }
}

Bytes append(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A typical shortcut: item-ID list, local link info, name and working folder in Unicode.
Bytes typical_link() {
  Bytes b = header(kIdList | kLinkInfo | kName | kWorkingDir | kUnicode);
  Bytes ids = {0x14, 0x00};
  ids.resize(0x14, 0xAB);
  put16(b, static_cast<uint32_t>(ids.size() + 2));
  b.insert(b.end(), ids.begin(), ids.end());
  put16(b, 0);  // terminal ID
  b = append(b, link_info_local("C:\\Videos\\", "holiday.mpg"));
  put_counted(b, "My holiday", true);
  put_counted(b, "C:\\Videos", true);
  return b;
}

std::string parse_target(const Bytes& b) {
  ShellLinkInfo info;
  if (!parse_shell_link(b.data(), b.size(), &info)) return "<none>";
  return info.target;
}

}  // namespace

TEST(ShellLink, TargetsOfWellFormedShortcuts) {
  struct Case {
    const char* what;
    Bytes bytes;
    std::string target;
  } cases[] = {
      {"local path with item IDs and strings", typical_link(), "C:\\Videos\\holiday.mpg"},
      {"local path only", append(header(kLinkInfo), link_info_local("D:\\clip.vob", "")),
       "D:\\clip.vob"},
      {"Unicode offsets win over ANSI", append(header(kLinkInfo), link_info_local("E:\\", "a.mpg", true)),
       "E:\\\xc3\xa9" "a.mpg"},
      {"network share", append(header(kLinkInfo), link_info_network("\\\\server\\films", "x\\y.mpg")),
       "\\\\server\\films\\x\\y.mpg"},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_target(c.bytes), c.target) << c.what;
}

TEST(ShellLink, RelativePathOnlyIsTakenFromTheLinksFolder) {
  Bytes b = header(kRelative);
  put_counted(b, "..\\films\\a.mpg", false);
  ShellLinkInfo info;
  ASSERT_TRUE(parse_shell_link(b.data(), b.size(), &info));
  EXPECT_EQ(info.target, "");
  EXPECT_EQ(info.relative_path, "..\\films\\a.mpg");

  std::string dir = temp_dir();
  write_file(dir + "/rel.lnk", b);
  EXPECT_EQ(resolve_shell_link(dir + "/rel.lnk"), dir + "/../films/a.mpg");
  write_file(dir + "/typical.lnk", typical_link());
  EXPECT_EQ(resolve_shell_link(dir + "/typical.lnk"), "C:/Videos/holiday.mpg");
}

TEST(ShellLink, NotAShortcut) {
  Bytes wrong_size = typical_link();
  wrong_size[0] = 0x4D;
  Bytes wrong_clsid = typical_link();
  wrong_clsid[10] ^= 0xFF;
  Bytes no_target = header(kName);
  put_counted(no_target, "name only", false);
  for (const Bytes& b : {Bytes{}, Bytes(10, 0), wrong_size, wrong_clsid, no_target})
    EXPECT_EQ(parse_target(b), "<none>");
  std::string dir = temp_dir();
  EXPECT_EQ(resolve_shell_link(dir + "/missing.lnk"), "");
  write_file(dir + "/text.lnk", Bytes{'h', 'e', 'l', 'l', 'o'});
  EXPECT_EQ(resolve_shell_link(dir + "/text.lnk"), "");
  // A huge file is not read at all, whatever it holds.
  Bytes huge = typical_link();
  huge.resize((1 << 20) + 10, 0);
  write_file(dir + "/huge.lnk", huge);
  EXPECT_EQ(resolve_shell_link(dir + "/huge.lnk"), "");
}

TEST(ShellLink, EveryTruncationIsSafe) {
  const Bytes full = typical_link();
  for (size_t n = 0; n < full.size(); ++n) {
    // Copied into a buffer of exactly n bytes, so the sanitizer sees any read past it.
    std::vector<uint8_t> cut(full.begin(), full.begin() + n);
    ShellLinkInfo info;
    bool ok = parse_shell_link(cut.data(), cut.size(), &info);
    if (ok) {
      EXPECT_EQ(info.target, "C:\\Videos\\holiday.mpg") << n;
    }
  }
}

TEST(ShellLink, HostileOffsetsAndCounts) {
  const size_t info_at = 0x4C;
  auto local = [] { return append(header(kLinkInfo), link_info_local("C:\\a\\", "b.mpg")); };
  std::vector<std::pair<const char*, Bytes>> cases;
  {
    Bytes b = local();
    set32(b, info_at + 0, 0xFFFFFFF0);  // link-info size beyond the file
    cases.push_back({"info size", b});
  }
  {
    Bytes b = local();
    set32(b, info_at + 4, 0x7FFFFFFF);  // header size beyond the block
    cases.push_back({"info header size", b});
  }
  {
    Bytes b = local();
    set32(b, info_at + 16, 0xFFFFFFFF);  // base path offset far away
    cases.push_back({"base offset", b});
  }
  {
    Bytes b = local();
    set32(b, info_at + 24, 0x80000000);  // suffix offset far away
    cases.push_back({"suffix offset", b});
  }
  {
    Bytes b = local();
    // No terminator: every byte of the block after the base offset is non-zero.
    for (size_t i = info_at + 0x1C; i < b.size(); ++i)
      if (b[i] == 0) b[i] = 'x';
    cases.push_back({"unterminated strings", b});
  }
  {
    Bytes b = header(kLinkInfo);
    Bytes li = link_info_local("C:\\", "x", true);
    set32(li, 28, static_cast<uint32_t>(li.size() - 1));  // wide string on the last byte
    cases.push_back({"odd wide offset", append(b, li)});
  }
  {
    Bytes b = header(kLinkInfo);
    Bytes li = link_info_network("\\\\s\\t", "");
    set32(li, 0x1C + 0, 0xFFFF);  // network record larger than its block
    cases.push_back({"network size", append(b, li)});
  }
  {
    Bytes b = header(kIdList | kLinkInfo);
    put16(b, 0xFFFF);  // ID list longer than the file
    cases.push_back({"id list size", b});
  }
  {
    Bytes b = header(kRelative | kUnicode);
    put16(b, 0xFFFF);  // string count past the end
    b.push_back('a');
    cases.push_back({"string count", b});
  }
  for (auto& [what, bytes] : cases) {
    ShellLinkInfo info;
    bool ok = parse_shell_link(bytes.data(), bytes.size(), &info);
    EXPECT_FALSE(ok) << what;
  }
}

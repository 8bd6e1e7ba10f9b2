// Code lists of ISO/IEC 13818-2 Annex B and the lookup tables built from them at compile time.
// A code is written as its bits, spaces allowed; a table entry covers every window value that
// begins with its code.
#include "decode/vlc_tables.h"

#include <array>
#include <cstddef>

namespace {

// Counts only the '0' and '1' characters, so the spaces that group the digits in the code lists
// add nothing: "0001 1" has length 5.
constexpr int code_length(const char* s) {
  int n = 0;
  for (; *s; ++s)
    if (*s == '0' || *s == '1') ++n;
  return n;
}

// Reads the digits most significant first and skips spaces: "0001 1" gives binary 00011, that is
// 3. Leading zeros carry no value, so code_length is needed alongside it to place the code in a
// window.
constexpr uint32_t code_bits(const char* s) {
  uint32_t v = 0;
  for (; *s; ++s)
    if (*s == '0' || *s == '1') v = (v << 1) | static_cast<uint32_t>(*s - '0');
  return v;
}

// A code string with the value its table entry yields.
struct ValueCode {
  const char* bits;
  int16_t value;
};

// A full table of 2^width entries, each code filling every window it begins; make (code,
// length) gives the entry. Two codes that overlap stop the build.
template <typename Entry, int Width, typename Code, size_t N, typename Make>
constexpr std::array<Entry, (1u << Width)> window_table(const Code (&codes)[N], Make make) {
  // Every entry starts with length 0. That marks windows that no code begins, and it is what the
  // overlap test below checks.
  std::array<Entry, (1u << Width)> t{};
  for (const Code& c : codes) {
    const int len = code_length(c.bits);
    // A throw during constant evaluation is not a constant expression, so a bad list stops
    // compilation rather than giving a wrong table.
    if (len > Width) throw "code longer than the window";
    // The code goes at the top of the window. With Width 11, code "011" (3 bits, value 3) gives lo
    // = 3 << 8 = 768 and hi = 768 + 256 = 1024, so all 256 windows that begin with 011 get its
    // entry.
    const uint32_t lo = code_bits(c.bits) << (Width - len);
    const uint32_t hi = lo + (1u << (Width - len));
    for (uint32_t w = lo; w < hi; ++w) {
      // In a prefix-free list no two codes reach the same window. A duplicate, or a code that is a
      // prefix of another, does.
      if (t[w].length != 0) throw "overlapping codes";
      t[w] = make(c, len);
    }
  }
  return t;
}

// Each VlcEntry holds the code's value and its length, the number of bits it takes of the window.
template <int Width, size_t N>
constexpr std::array<VlcEntry, (1u << Width)> full_table(const ValueCode (&codes)[N]) {
  return window_table<VlcEntry, Width>(
      codes, [](const ValueCode& c, int len) { return VlcEntry{c.value, static_cast<int16_t>(len)}; });
}

// Entries [0, Count) of a full table taken every 2^shift values.
template <size_t Count, size_t M>
constexpr std::array<VlcEntry, Count> sample(const std::array<VlcEntry, M>& full, int shift) {
  // Entry i is full[i << shift], the window whose top bits are i and whose other bits are zero.
  // This stands for every window with those top bits only when the code there is no longer than
  // Width - shift bits; split_tables_hold checks that.
  std::array<VlcEntry, Count> t{};
  for (size_t i = 0; i < Count; ++i) t[i] = full[i << shift];
  return t;
}

// Signed codes: the list gives the magnitude's code; a sign bit follows (0 positive).
template <int Width, size_t N>
constexpr std::array<VlcEntry, (1u << Width)> signed_table(const ValueCode (&codes)[N],
                                                          const char* zero_code) {
  // Like window_table, but each listed magnitude is entered twice, once per sign bit, and the zero
  // value gets a code of its own.
  std::array<VlcEntry, (1u << Width)> t{};
  auto put = [&t](uint32_t bits, int len, int16_t value) {
    if (len > Width) throw "code longer than the window";
    const uint32_t lo = bits << (Width - len);
    const uint32_t hi = lo + (1u << (Width - len));
    for (uint32_t w = lo; w < hi; ++w) {
      if (t[w].length != 0) throw "overlapping codes";
      t[w] = VlcEntry{value, static_cast<int16_t>(len)};
    }
  };
  // The zero code has no sign bit. With "1" in an 11-bit window it fills windows 1024 to 2047.
  put(code_bits(zero_code), code_length(zero_code), 0);
  for (const ValueCode& c : codes) {
    // The magnitude code is shifted and a sign bit appended. "01" for 1 becomes 010 for +1 and 011
    // for -1, 3 bits each.
    const uint32_t b = code_bits(c.bits) << 1;
    const int len = code_length(c.bits) + 1;
    put(b, len, c.value);
    put(b | 1u, len, static_cast<int16_t>(-c.value));
  }
  return t;
}

// A code with the OR of the kMb* flag bits its macroblock type carries.
struct FlagCode {
  const char* bits;
  uint8_t flags;
};

template <int Width, size_t N>
constexpr std::array<MbTypeEntry, (1u << Width)> mb_type_table(const FlagCode (&codes)[N]) {
  // Each MbTypeEntry holds the flags and the code length.
  return window_table<MbTypeEntry, Width>(
      codes, [](const FlagCode& c, int len) { return MbTypeEntry{c.flags, static_cast<uint8_t>(len)}; });
}

// ---- Table B.1: macroblock_address_increment.
constexpr ValueCode kAddrIncCodes[] = {
    {"1", 1},             {"011", 2},           {"010", 3},           {"0011", 4},
    {"0010", 5},          {"0001 1", 6},        {"0001 0", 7},        {"0000 111", 8},
    {"0000 110", 9},      {"0000 1011", 10},    {"0000 1010", 11},    {"0000 1001", 12},
    {"0000 1000", 13},    {"0000 0111", 14},    {"0000 0110", 15},    {"0000 0101 11", 16},
    {"0000 0101 10", 17}, {"0000 0101 01", 18}, {"0000 0101 00", 19}, {"0000 0100 11", 20},
    {"0000 0100 10", 21}, {"0000 0100 011", 22}, {"0000 0100 010", 23}, {"0000 0100 001", 24},
    {"0000 0100 000", 25}, {"0000 0011 111", 26}, {"0000 0011 110", 27}, {"0000 0011 101", 28},
    {"0000 0011 100", 29}, {"0000 0011 011", 30}, {"0000 0011 010", 31}, {"0000 0011 001", 32},
    {"0000 0011 000", 33},
};
// 11 bits is the longest code in the list, for example "0000 0011 000".
constexpr auto kAddrIncFull = full_table<11>(kAddrIncCodes);

// ---- Tables B.2 to B.8: macroblock_type.
constexpr uint8_t Q = kMbQuant, F = kMbForward, B = kMbBackward, P = kMbPattern, I = kMbIntra,
                  W = kMbWeightCodeFlag, C = kMbCompatible;

// The width each list gets below equals its longest code (2, 6, 6, 4, 7, 9 and 3 bits), which
// window_table requires.
constexpr FlagCode kMbTypeICodes[] = {{"1", I}, {"01", Q | I}};
constexpr FlagCode kMbTypePCodes[] = {
    {"1", F | P},          {"01", P},     {"001", F},        {"0001 1", I},
    {"0001 0", Q | F | P}, {"0000 1", Q | P}, {"0000 01", Q | I},
};
constexpr FlagCode kMbTypeBCodes[] = {
    {"10", F | B},          {"11", F | B | P}, {"010", B},          {"011", B | P},
    {"0010", F},            {"0011", F | P},   {"0001 1", I},       {"0001 0", Q | F | B | P},
    {"0000 11", Q | F | P}, {"0000 10", Q | B | P}, {"0000 01", Q | I},
};
constexpr FlagCode kMbTypeSpatialICodes[] = {
    {"1", P | C}, {"01", Q | P | C}, {"0011", I}, {"0010", Q | I}, {"0001", C},
};
constexpr FlagCode kMbTypeSpatialPCodes[] = {
    {"10", F | P},           {"011", F | P | W},     {"0000 100", P},      {"0001 11", P | W},
    {"0010", F},             {"0000 111", I},        {"0011", F | W},      {"010", Q | F | P},
    {"0001 00", Q | P},      {"0000 110", Q | I},    {"11", Q | F | P | W}, {"0001 01", Q | P | W},
    {"0001 10", W},          {"0000 101", P | C},    {"0000 010", Q | P | C}, {"0000 011", C},
};
constexpr FlagCode kMbTypeSpatialBCodes[] = {
    {"10", F | B},              {"11", F | B | P},          {"010", B},
    {"011", B | P},             {"0010", F},                {"0011", F | P},
    {"0001 10", B | W},         {"0001 11", B | P | W},     {"0001 00", F | W},
    {"0001 01", F | P | W},     {"0000 110", I},            {"0000 111", Q | F | B | P},
    {"0000 100", Q | F | P},    {"0000 101", Q | B | P},    {"0000 0100", Q | I},
    {"0000 0101", Q | F | P | W}, {"0000 0110 0", Q | B | P | W}, {"0000 0111 0", C},
    {"0000 0110 1", Q | P | C}, {"0000 0111 1", P | C},
};
// "001" carries no flags. Its entry is still told from an uncovered window by its length of 3, not
// by its flags.
constexpr FlagCode kMbTypeSnrCodes[] = {{"1", P}, {"01", Q | P}, {"001", 0}};

// ---- Table B.9: coded_block_pattern.
constexpr ValueCode kCbpCodes[] = {
    {"111", 60},         {"1101", 4},         {"1100", 8},         {"1011", 16},
    {"1010", 32},        {"1001 1", 12},      {"1001 0", 48},      {"1000 1", 20},
    {"1000 0", 40},      {"0111 1", 28},      {"0111 0", 44},      {"0110 1", 52},
    {"0110 0", 56},      {"0101 1", 1},       {"0101 0", 61},      {"0100 1", 2},
    {"0100 0", 62},      {"0011 11", 24},     {"0011 10", 36},     {"0011 01", 3},
    {"0011 00", 63},     {"0010 111", 5},     {"0010 110", 9},     {"0010 101", 17},
    {"0010 100", 33},    {"0010 011", 6},     {"0010 010", 10},    {"0010 001", 18},
    {"0010 000", 34},    {"0001 1111", 7},    {"0001 1110", 11},   {"0001 1101", 19},
    {"0001 1100", 35},   {"0001 1011", 13},   {"0001 1010", 49},   {"0001 1001", 21},
    {"0001 1000", 41},   {"0001 0111", 14},   {"0001 0110", 50},   {"0001 0101", 22},
    {"0001 0100", 42},   {"0001 0011", 15},   {"0001 0010", 51},   {"0001 0001", 23},
    {"0001 0000", 43},   {"0000 1111", 25},   {"0000 1110", 37},   {"0000 1101", 26},
    {"0000 1100", 38},   {"0000 1011", 29},   {"0000 1010", 45},   {"0000 1001", 53},
    {"0000 1000", 57},   {"0000 0111", 30},   {"0000 0110", 46},   {"0000 0101", 54},
    {"0000 0100", 58},   {"0000 0011 1", 31}, {"0000 0011 0", 47}, {"0000 0010 1", 55},
    {"0000 0010 0", 59}, {"0000 0001 1", 27}, {"0000 0001 0", 39}, {"0000 0000 1", 0},
};
// 9 bits is the longest code here, "0000 0000 1".
constexpr auto kCbpFull = full_table<9>(kCbpCodes);

// ---- Table B.10: motion_code (magnitudes; the sign bit follows).
constexpr ValueCode kMotionCodes[] = {
    {"01", 1},           {"001", 2},          {"0001", 3},         {"0000 11", 4},
    {"0000 101", 5},     {"0000 100", 6},     {"0000 011", 7},     {"0000 0101 1", 8},
    {"0000 0101 0", 9},  {"0000 0100 1", 10}, {"0000 0100 01", 11}, {"0000 0100 00", 12},
    {"0000 0011 11", 13}, {"0000 0011 10", 14}, {"0000 0011 01", 15}, {"0000 0011 00", 16},
};
// 11 bits is the longest magnitude code (10 digits) plus its sign bit. "1" is the code of 0 and
// takes the top half of the windows.
constexpr auto kMotionFull = signed_table<11>(kMotionCodes, "1");

// ---- Tables B.12 and B.13: dct_dc_size.
constexpr ValueCode kDcLumaCodes[] = {
    {"100", 0},  {"00", 1},         {"01", 2},          {"101", 3},
    {"110", 4},  {"1110", 5},       {"1111 0", 6},      {"1111 10", 7},
    {"1111 110", 8}, {"1111 1110", 9}, {"1111 1111 0", 10}, {"1111 1111 1", 11},
};
// The longest chroma code has 10 bits and the longest luma code 9, which are the table widths
// further down.
constexpr ValueCode kDcChromaCodes[] = {
    {"00", 0},          {"01", 1},          {"10", 2},             {"110", 3},
    {"1110", 4},        {"1111 0", 5},      {"1111 10", 6},        {"1111 110", 7},
    {"1111 1110", 8},   {"1111 1111 0", 9}, {"1111 1111 10", 10},  {"1111 1111 11", 11},
};

// ---- Tables B.14 and B.15: DCT coefficients (codes without their sign bit).
struct RunLevelCode {
  const char* bits;
  // Levels are listed as magnitudes; add_signed enters both signs.
  uint8_t run;
  int8_t level;
};

// The codes of 13 bits and more, and the escape, are the same in both tables.
constexpr RunLevelCode kDctLongCodes[] = {
    {"0000 0001 1100", 3, 3},      {"0000 0001 0010", 4, 3},      {"0000 0001 1110", 6, 2},
    {"0000 0001 0101", 7, 2},      {"0000 0001 0001", 8, 2},      {"0000 0001 1111", 17, 1},
    {"0000 0001 1010", 18, 1},     {"0000 0001 1001", 19, 1},     {"0000 0001 0111", 20, 1},
    {"0000 0001 0110", 21, 1},     {"0000 0000 1011 0", 1, 6},    {"0000 0000 1010 1", 1, 7},
    {"0000 0000 1010 0", 2, 5},    {"0000 0000 1001 1", 3, 4},    {"0000 0000 1001 0", 5, 3},
    {"0000 0000 1000 1", 9, 2},    {"0000 0000 1000 0", 10, 2},   {"0000 0000 1111 1", 22, 1},
    {"0000 0000 1111 0", 23, 1},   {"0000 0000 1110 1", 24, 1},   {"0000 0000 1110 0", 25, 1},
    {"0000 0000 1101 1", 26, 1},   {"0000 0000 0111 11", 0, 16},  {"0000 0000 0111 10", 0, 17},
    {"0000 0000 0111 01", 0, 18},  {"0000 0000 0111 00", 0, 19},  {"0000 0000 0110 11", 0, 20},
    {"0000 0000 0110 10", 0, 21},  {"0000 0000 0110 01", 0, 22},  {"0000 0000 0110 00", 0, 23},
    {"0000 0000 0101 11", 0, 24},  {"0000 0000 0101 10", 0, 25},  {"0000 0000 0101 01", 0, 26},
    {"0000 0000 0101 00", 0, 27},  {"0000 0000 0100 11", 0, 28},  {"0000 0000 0100 10", 0, 29},
    {"0000 0000 0100 01", 0, 30},  {"0000 0000 0100 00", 0, 31},  {"0000 0000 0011 000", 0, 32},
    {"0000 0000 0010 111", 0, 33}, {"0000 0000 0010 110", 0, 34}, {"0000 0000 0010 101", 0, 35},
    {"0000 0000 0010 100", 0, 36}, {"0000 0000 0010 011", 0, 37}, {"0000 0000 0010 010", 0, 38},
    {"0000 0000 0010 001", 0, 39}, {"0000 0000 0010 000", 0, 40}, {"0000 0000 0011 111", 1, 8},
    {"0000 0000 0011 110", 1, 9},  {"0000 0000 0011 101", 1, 10}, {"0000 0000 0011 100", 1, 11},
    {"0000 0000 0011 011", 1, 12}, {"0000 0000 0011 010", 1, 13}, {"0000 0000 0011 001", 1, 14},
    {"0000 0000 0001 0011", 1, 15}, {"0000 0000 0001 0010", 1, 16}, {"0000 0000 0001 0001", 1, 17},
    {"0000 0000 0001 0000", 1, 18}, {"0000 0000 0001 0100", 6, 3},  {"0000 0000 0001 1010", 11, 2},
    {"0000 0000 0001 1001", 12, 2}, {"0000 0000 0001 1000", 13, 2}, {"0000 0000 0001 0111", 14, 2},
    {"0000 0000 0001 0110", 15, 2}, {"0000 0000 0001 0101", 16, 2}, {"0000 0000 0001 1111", 27, 1},
    {"0000 0000 0001 1110", 28, 1}, {"0000 0000 0001 1101", 29, 1}, {"0000 0000 0001 1100", 30, 1},
    {"0000 0000 0001 1011", 31, 1},
};

// Table B.14 without the codes of run 0, level 1 and end of block.
constexpr RunLevelCode kB14Codes[] = {
    {"011", 1, 1},          {"0100", 0, 2},         {"0101", 2, 1},         {"0010 1", 0, 3},
    {"0011 1", 3, 1},       {"0011 0", 4, 1},       {"0001 10", 1, 2},      {"0001 11", 5, 1},
    {"0001 01", 6, 1},      {"0001 00", 7, 1},      {"0000 110", 0, 4},     {"0000 100", 2, 2},
    {"0000 111", 8, 1},     {"0000 101", 9, 1},     {"0010 0110", 0, 5},    {"0010 0001", 0, 6},
    {"0010 0101", 1, 3},    {"0010 0100", 3, 2},    {"0010 0111", 10, 1},   {"0010 0011", 11, 1},
    {"0010 0010", 12, 1},   {"0010 0000", 13, 1},   {"0000 0010 10", 0, 7}, {"0000 0011 00", 1, 4},
    {"0000 0010 11", 2, 3}, {"0000 0011 11", 4, 2}, {"0000 0010 01", 5, 2}, {"0000 0011 10", 14, 1},
    {"0000 0011 01", 15, 1}, {"0000 0010 00", 16, 1}, {"0000 0001 1101", 0, 8},
    {"0000 0001 1000", 0, 9}, {"0000 0001 0011", 0, 10}, {"0000 0001 0000", 0, 11},
    {"0000 0001 1011", 1, 5}, {"0000 0001 0100", 2, 4}, {"0000 0000 1101 0", 0, 12},
    {"0000 0000 1100 1", 0, 13}, {"0000 0000 1100 0", 0, 14}, {"0000 0000 1011 1", 0, 15},
};

// Table B.15 without its end of block.
constexpr RunLevelCode kB15Codes[] = {
    {"10", 0, 1},          {"010", 1, 1},         {"110", 0, 2},         {"0010 1", 2, 1},
    {"0111", 0, 3},        {"0011 1", 3, 1},      {"0001 10", 4, 1},     {"0011 0", 1, 2},
    {"0001 11", 5, 1},     {"0000 110", 6, 1},    {"0000 100", 7, 1},    {"1110 0", 0, 4},
    {"0000 111", 2, 2},    {"0000 101", 8, 1},    {"1111 000", 9, 1},    {"1110 1", 0, 5},
    {"0001 01", 0, 6},     {"1111 001", 1, 3},    {"0010 0110", 3, 2},   {"1111 010", 10, 1},
    {"0010 0001", 11, 1},  {"0010 0101", 12, 1},  {"0010 0100", 13, 1},  {"0001 00", 0, 7},
    {"0010 0111", 1, 4},   {"1111 1100", 2, 3},   {"1111 1101", 4, 2},   {"0000 0010 0", 5, 2},
    {"0000 0010 1", 14, 1}, {"0000 0011 1", 15, 1}, {"0000 0011 01", 16, 1}, {"1111 011", 0, 8},
    {"1111 100", 0, 9},    {"0010 0011", 0, 10},  {"0010 0010", 0, 11},  {"0010 0000", 1, 5},
    {"0000 0011 00", 2, 4}, {"1111 1010", 0, 12}, {"1111 1011", 0, 13},  {"1111 1110", 0, 14},
    {"1111 1111", 0, 15},
};

// Selects the code lists and the layout of group 16. kB14First gives run 0, level 1 the code "1".
// kB14Next gives it "11" and adds "10" as end of block. kB15 uses its own list.
enum class CoeffKind { kB14First, kB14Next, kB15 };

// Groups are indexed by the highest set bit h of a 17-bit window w, and w is looked up at (w >>
// shift[h]) + offset - base. For h = 5 (windows 32..63), shift 0, base 32 and offset 0 give slots
// 0..31. Groups with count 0 hold no codes.
constexpr int kGroupCount[17] = {0, 0, 0, 0, 0, 32, 32, 32, 32, 32, 16, 0, 8, 8, 64, 8, 0};
constexpr uint8_t kGroupShift[17] = {0, 0, 0, 0, 0, 0, 1, 2, 3, 4, 6, 0, 9, 10, 8, 12, 0};
// Each base equals 2 to the power of h - shift[h], the smallest value w >> shift takes in group h.
// Subtracting it makes each group start at its own offset.
constexpr int kGroupBase[17] = {0, 0, 0, 0, 0, 32, 32, 32, 32, 32, 16, 0, 8, 8, 64, 8, 0};

// Gives the index of the top set bit, or -1 for 0: highest_bit(32) = 5.
constexpr int highest_bit(uint32_t v) {
  int h = -1;
  while (v) {
    v >>= 1;
    ++h;
  }
  return h;
}

// Builds one grouped coefficient table at compile time. offset_ and count_ bound each group so
// that add can check every slot it writes.
class CoeffSetBuilder {
 public:
  constexpr explicit CoeffSetBuilder(CoeffKind kind) : set_{} {
    int count[17] = {};
    for (int h = 0; h < 17; ++h) count[h] = kGroupCount[h];
    uint8_t shift[17] = {};
    int base[17] = {};
    for (int h = 0; h < 17; ++h) {
      shift[h] = kGroupShift[h];
      base[h] = kGroupBase[h];
    }
    // Group 16 holds the codes starting with 1. It keeps 17 - shift bits: 2 for "1" plus sign, 3
    // for "11" plus sign and "10", and 9 for the B.15 codes that start with 1 (up to 8 digits plus
    // sign).
    if (kind == CoeffKind::kB14First) shift[16] = 15, base[16] = 2, count[16] = 2;
    if (kind == CoeffKind::kB14Next) shift[16] = 14, base[16] = 4, count[16] = 4;
    if (kind == CoeffKind::kB15) shift[16] = 8, base[16] = 256, count[16] = 256;
    // Offsets accumulate, so groups sit back to back: group 5 at 0, group 6 at 32, group 7 at 64.
    int offset = 0;
    for (int h = 0; h < 17; ++h) {
      offset_[h] = offset;
      set_.shift[h] = shift[h];
      // With this adjust, (w >> shift) + adjust falls in [offset, offset + count) for every window
      // of the group.
      set_.adjust[h] = static_cast<int16_t>(offset - base[h]);
      offset += count[h];
      count_[h] = count[h];
    }
    // With the default groups the total is 264 plus group 16's count (2, 4 or 256). It must fit
    // the fixed entries array.
    if (offset > static_cast<int>(sizeof(set_.entries) / sizeof(set_.entries[0])))
      throw "table too small";
    // Status -1 marks slots no code fills. The overlap check in add and the invalid case of
    // step_word rely on it.
    for (auto& e : set_.entries) e = DctCoeffEntry{.length = 0, .run = 0, .level = 0, .status = -1};

    if (kind == CoeffKind::kB15) {
      for (const RunLevelCode& c : kB15Codes) add_signed(c);
      // End of block is entered with status 0, run 0 and level 0, and without a sign bit.
      // Coefficients get status 1.
      add(code_bits("0110"), 4, 0, 0, 0);  // end of block
    } else {
      for (const RunLevelCode& c : kB14Codes) add_signed(c);
      if (kind == CoeffKind::kB14First) {
        add_signed(RunLevelCode{"1", 0, 1});
      } else {
        add_signed(RunLevelCode{"11", 0, 1});
        add(code_bits("10"), 2, 0, 0, 0);  // end of block
      }
    }
    // Added last for every kind; overlapping slots would throw.
    for (const RunLevelCode& c : kDctLongCodes) add_signed(c);
  }

  constexpr DctCoeffTableSet get() const { return set_; }

 private:
  // A sign bit is appended, 0 for positive: "011" (run 1, level 1) becomes 0110 for +1 and 0111
  // for -1, 4 bits each.
  constexpr void add_signed(const RunLevelCode& c) {
    const uint32_t b = code_bits(c.bits) << 1;
    const int len = code_length(c.bits) + 1;
    add(b, len, 1, c.run, c.level);
    add(b | 1u, len, 1, c.run, static_cast<int8_t>(-c.level));
  }

  // Example: B.15's end of block "0110" has lo = 6 << 13 = 49152, highest bit 15. Group 15 has
  // shift 12, offset 256 and base 8, so p runs over 12 and 13, and the code takes slots 260 and
  // 261.
  constexpr void add(uint32_t bits, int len, int8_t status, uint8_t run, int8_t level) {
    const uint32_t lo = bits << (17 - len);
    const uint32_t hi = lo + (1u << (17 - len));
    const int h = highest_bit(lo);
    // Only groups that have slots can take a code.
    if (h < 5 || h == 11 || count_[h] == 0) throw "code outside the groups";
    const int s = set_.shift[h];
    // The index keeps only 17 - s bits of the window. A longer code would share its slot with
    // windows that do not begin with it.
    if (17 - s < len) throw "code longer than its group";
    for (uint32_t p = lo >> s; p < (hi >> s); ++p) {
      const int index = static_cast<int>(p) + set_.adjust[h];
      if (index < offset_[h] || index >= offset_[h] + count_[h]) throw "index outside group";
      if (set_.entries[index].status != -1) throw "overlapping codes";
      set_.entries[index] = DctCoeffEntry{.length = static_cast<uint8_t>(len), .run = run, .level = level, .status = status};
    }
  }

  DctCoeffTableSet set_;
  int offset_[17] = {};
  int count_[17] = {};
};

// Each set is built once during compilation; a throw in the builder stops the build.
constexpr DctCoeffTableSet kB14FirstSet = CoeffSetBuilder(CoeffKind::kB14First).get();
constexpr DctCoeffTableSet kB14NextSet = CoeffSetBuilder(CoeffKind::kB14Next).get();
constexpr DctCoeffTableSet kB15Set = CoeffSetBuilder(CoeffKind::kB15).get();

// A window of kDctShortBits bits that starts with a whole code of at most that many bits
// (sign included) gives that code's entry; any other window (longer codes, the escape, no
// valid code) an entry of length 0. A code that long is decided by its first bits alone, so
// the group lookup of the full window gives the same entry for every continuation.
constexpr DctShortCodes short_codes(const DctCoeffTableSet& t) {
  DctShortCodes r{};
  // p starts at 1 because window 0 has no set bit, and highest_bit would give -1 as a group index.
  for (uint32_t p = 1; p < (1u << kDctShortBits); ++p) {
    const uint32_t w = p << (17 - kDctShortBits);
    const int h = highest_bit(w);
    // Group 11 has no slots, so the index formula would point outside its range.
    if (h == 11) continue;
    const DctCoeffEntry e = t.entries[static_cast<int>(w >> t.shift[h]) + t.adjust[h]];
    // Keeps only codes that end inside the short window. Longer codes leave length 0 here.
    if (e.length > 0 && e.length <= kDctShortBits) r.entries[p] = e;
  }
  return r;
}

// Table entries as step words (see DctStepCodes), the factor by the block kind.
enum class StepFactor { kLevel, kNonIntra, kNonIntraFirst };
// Packs an entry into 32 bits: length in bits 0-7, advance (run + 1, or 0 for end of block) in
// 8-15, the factor as a byte in 16-23 and the status in 24-31. Run 1, level -1 at 4 bits with
// kLevel gives 0x01FF0204.
constexpr uint32_t step_word(const DctCoeffEntry& e, StepFactor factor) {
  if (e.length == 0) {
    if (e.status != -1 || e.run != 0 || e.level != 0) throw "invalid code with a value";
    // The first code of a non-intra block is used as run 0, level 0 even when invalid.
    return factor == StepFactor::kNonIntraFirst ? (1u << 8) | (0xFFu << 16) : 0u;
  }
  if (e.status < 0 || e.run > 63) throw "no such code";
  // End of block gets factor 0. Otherwise kLevel keeps the level, and the non-intra kinds pass it
  // through non_intra_factor.
  const int32_t f = e.status == 0 ? 0 : factor == StepFactor::kLevel ? e.level : non_intra_factor(e.level);
  // The factor must fit a signed byte, since it is stored in 8 bits.
  if (f < -128 || f > 127) throw "factor outside 8 bits";
  const uint32_t advance = e.status == 0 ? 0u : e.run + 1u;
  return e.length | (advance << 8) | (static_cast<uint32_t>(static_cast<uint8_t>(f)) << 16) |
         (static_cast<uint32_t>(e.status) << 24);
}

// A length-0 entry of the short table stays all zero: the long words or the escape decide.
constexpr DctStepCodes step_codes(const DctShortCodes& t, StepFactor factor) {
  DctStepCodes r{};
  for (uint32_t p = 0; p < (1u << kDctShortBits); ++p)
    if (t.entries[p].length != 0) r.words[p] = step_word(t.entries[p], factor);
  return r;
}

constexpr DctLongStepCodes long_step_codes(const DctShortCodes& short_table, const DctLongCodes& t,
                                           StepFactor factor) {
  // Windows of six zeros and a one are decided by the short table.
  for (uint32_t w = 1u << kDctLongStepBits; w < (1u << kDctLongBits); ++w)
    if (short_table.entries[w >> (17 - kDctShortBits)].length == 0) throw "six zeros and a one beyond the short codes";
  DctLongStepCodes r{};
  // Length-0 entries here become 0, or the non-intra-first word, as step_word gives them.
  for (uint32_t w = 0; w < (1u << kDctLongStepBits); ++w) r.words[w] = step_word(t.entries[w], factor);
  return r;
}

// Every 17-bit window below 1 << kDctLongBits with the grouped table's entry; groups 5..10
// hold these windows (the escape's group is 11).
constexpr DctLongCodes long_codes(const DctCoeffTableSet& t) {
  DctLongCodes r{};
  for (uint32_t w = 0; w < (1u << kDctLongBits); ++w) {
    // Windows below 32 have their top bit below 5, in groups with no slots, so they are stored as
    // invalid (status -1) rather than looked up.
    if (w < 32) {
      r.entries[w] = DctCoeffEntry{0, 0, 0, -1};
      continue;
    }
    const int h = highest_bit(w);
    r.entries[w] = t.entries[static_cast<int>(w >> t.shift[h]) + t.adjust[h]];
  }
  return r;
}

// Table B.1 codes of 8 bits or more and B.9, B.10 codes beyond the high tables lie only in
// the low tables' windows, so sampling the full tables gives each lookup its entry.
constexpr bool split_tables_hold() {
  // Checks that every window of each high or mid table's range holds a code short enough to be
  // decided by the sampled bits. For the address increment, the high table uses w >> 4, so windows
  // from 96 up need codes of at most 7 bits, and windows below 96 come from the low table.
  for (int w = 96; w < 2048; ++w)
    if (kAddrIncFull[w].length == 0 || kAddrIncFull[w].length > 7) return false;
  for (int w = 96; w < 512; ++w)
    if (kCbpFull[w].length == 0 || kCbpFull[w].length > 6) return false;
  // Motion codes: the high table takes w >> 7 (4 bits) for windows from 256 up, and the mid table
  // takes w >> 3 (8 bits) for windows 48 to 255.
  for (int w = 256; w < 2048; ++w)
    if (kMotionFull[w].length == 0 || kMotionFull[w].length > 4) return false;
  for (int w = 48; w < 256; ++w)
    if (kMotionFull[w].length == 0 || kMotionFull[w].length > 8) return false;
  return true;
}
// A change to the code lists that breaks the split stops the build.
static_assert(split_tables_hold());

template <size_t N, size_t M>
constexpr std::array<VlcEntry, N> prefix(const std::array<VlcEntry, M>& a) {
  static_assert(N <= M);
  std::array<VlcEntry, N> r{};
  for (size_t i = 0; i < N; ++i) r[i] = a[i];
  return r;
}

// A full table in two-byte entries; every value fits a signed byte.
template <size_t M>
constexpr std::array<SmallVlcEntry, M> narrow(const std::array<VlcEntry, M>& full) {
  std::array<SmallVlcEntry, M> t{};
  for (size_t i = 0; i < M; ++i) {
    if (full[i].value < -128 || full[i].value > 127) throw "value beyond a byte";
    t[i] = SmallVlcEntry{static_cast<int8_t>(full[i].value), static_cast<uint8_t>(full[i].length)};
  }
  return t;
}

// Each entry is a position in 0..63; the two lists become the two rows of kScan.
constexpr std::array<uint8_t, 64> kZigzag = {
    0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,  12, 19, 26, 33, 40, 48,
    41, 34, 27, 20, 13, 6,  7,  14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23,
    30, 37, 44, 51, 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};
constexpr std::array<uint8_t, 64> kAlternate = {
    0,  8,  16, 24, 1,  9,  2,  10, 17, 25, 32, 40, 48, 56, 57, 49, 41, 33, 26, 18, 3,  11,
    4,  12, 19, 27, 34, 42, 50, 58, 35, 43, 51, 59, 20, 28, 5,  13, 6,  14, 21, 29, 36, 44,
    52, 60, 37, 45, 53, 61, 22, 30, 7,  15, 23, 31, 38, 46, 54, 62, 39, 47, 55, 63};

}  // namespace

// constinit requires constant initialisation, so other files can read these tables during start-up
// with no ordering concern.
extern constinit const std::array<VlcEntry, 512> kDcSizeLuma = full_table<9>(kDcLumaCodes);
extern constinit const std::array<VlcEntry, 1024> kDcSizeChroma = full_table<10>(kDcChromaCodes);

extern constinit const DctCoeffTableSet kDctB14First = kB14FirstSet;
extern constinit const DctCoeffTableSet kDctB14Next = kB14NextSet;
extern constinit const DctCoeffTableSet kDctB15 = kB15Set;

extern constinit const DctShortCodes kDctB14FirstShort = short_codes(kB14FirstSet);
extern constinit const DctShortCodes kDctB14NextShort = short_codes(kB14NextSet);
extern constinit const DctShortCodes kDctB15Short = short_codes(kB15Set);

// Intra B.14 steps come from the kB14Next set with kLevel. The non-intra steps use kB14First for
// the first code of a block and kB14Next afterwards.
extern constinit const DctStepCodes kDctIntraB14Steps = step_codes(short_codes(kB14NextSet), StepFactor::kLevel);
extern constinit const DctStepCodes kDctIntraB15Steps = step_codes(short_codes(kB15Set), StepFactor::kLevel);
extern constinit const DctStepCodes kDctNonIntraFirstSteps =
    step_codes(short_codes(kB14FirstSet), StepFactor::kNonIntraFirst);
extern constinit const DctStepCodes kDctNonIntraNextSteps = step_codes(short_codes(kB14NextSet), StepFactor::kNonIntra);
// Each call rebuilds the short table to check the long windows against it.
extern constinit const DctLongStepCodes kDctIntraB14LongSteps =
    long_step_codes(short_codes(kB14NextSet), long_codes(kB14NextSet), StepFactor::kLevel);
extern constinit const DctLongStepCodes kDctIntraB15LongSteps =
    long_step_codes(short_codes(kB15Set), long_codes(kB15Set), StepFactor::kLevel);
extern constinit const DctLongStepCodes kDctNonIntraFirstLongSteps =
    long_step_codes(short_codes(kB14FirstSet), long_codes(kB14FirstSet), StepFactor::kNonIntraFirst);
extern constinit const DctLongStepCodes kDctNonIntraNextLongSteps =
    long_step_codes(short_codes(kB14NextSet), long_codes(kB14NextSet), StepFactor::kNonIntra);

extern constinit const DctLongCodes kDctB14FirstLong = long_codes(kB14FirstSet);
extern constinit const DctLongCodes kDctB14NextLong = long_codes(kB14NextSet);
extern constinit const DctLongCodes kDctB15Long = long_codes(kB15Set);

// The high table is indexed by the top 7 bits of an 11-bit window; the low table covers windows 0
// to 95.
extern constinit const std::array<VlcEntry, 128> kMbAddrIncHigh = sample<128>(kAddrIncFull, 4);
extern constinit const std::array<VlcEntry, 96> kMbAddrIncLow = prefix<96>(kAddrIncFull);

extern constinit const std::array<MbTypeEntry, 4> kMbTypeI = mb_type_table<2>(kMbTypeICodes);
extern constinit const std::array<MbTypeEntry, 64> kMbTypeP = mb_type_table<6>(kMbTypePCodes);
extern constinit const std::array<MbTypeEntry, 64> kMbTypeB = mb_type_table<6>(kMbTypeBCodes);
extern constinit const std::array<MbTypeEntry, 16> kMbTypeSpatialI = mb_type_table<4>(kMbTypeSpatialICodes);
extern constinit const std::array<MbTypeEntry, 128> kMbTypeSpatialP = mb_type_table<7>(kMbTypeSpatialPCodes);
extern constinit const std::array<MbTypeEntry, 512> kMbTypeSpatialB = mb_type_table<9>(kMbTypeSpatialBCodes);
extern constinit const std::array<MbTypeEntry, 8> kMbTypeSnr = mb_type_table<3>(kMbTypeSnrCodes);

// The high table is indexed by the top 6 bits of a 9-bit window; the low table covers windows
// below 96.
extern constinit const std::array<VlcEntry, 64> kCbpHigh = sample<64>(kCbpFull, 3);
extern constinit const std::array<VlcEntry, 96> kCbpLow = prefix<96>(kCbpFull);

// Three levels: the top 4 bits for windows from 256, the top 8 bits for windows 48 to 255, and
// windows below 48 directly.
extern constinit const std::array<VlcEntry, 16> kMotionCodeHigh = sample<16>(kMotionFull, 7);
extern constinit const std::array<VlcEntry, 32> kMotionCodeMid = sample<32>(kMotionFull, 3);
extern constinit const std::array<VlcEntry, 48> kMotionCodeLow = prefix<48>(kMotionFull);

// Whole-window tables: one lookup of all 9 or 11 bits gives value and length.
extern constinit const std::array<SmallVlcEntry, 512> kCbpWindow = narrow(kCbpFull);
extern constinit const std::array<SmallVlcEntry, 2048> kMotionCodeWindow = narrow(kMotionFull);

// Row 0 is kZigzag and row 1 is kAlternate.
extern constinit const std::array<std::array<uint8_t, 64>, 2> kScan = {kZigzag, kAlternate};

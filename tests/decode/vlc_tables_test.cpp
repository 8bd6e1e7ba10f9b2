// The code tables, checked through their readers against the bit strings of ISO/IEC 13818-2
// Annex B: every window value of each table either begins with exactly one listed code and
// decodes to it, or is an invalid code that consumes nothing.
#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <string>
#include <vector>

#include "decode/mpeg2_decoder.h"
#include "tests/decode/bit_source.h"

using decode_test::bits_consumed;
using decode_test::reader_over;
using decode_test::reader_over_bits;

namespace {

struct Code {
  const char* bits;
  int value;
};

// Keeps only the '0' and '1' characters of s, so "00000001000 1" becomes "000000010001"; the code
// lists and test cases can group bits with spaces without changing what is compared.
std::string clean(const char* s) {
  std::string r;
  for (; *s; ++s)
    if (*s == '0' || *s == '1') r += *s;
  return r;
}

// Writes the low width bits of w, most significant first: w = 5, width 4 gives "0101". The window
// loops rely on this order so that the first character is the first bit the reader sees.
std::string window_bits(uint32_t w, int width) {
  std::string s;
  for (int i = width - 1; i >= 0; --i) s += ((w >> i) & 1) ? '1' : '0';
  return s;
}

struct Decoded {
  int value;
  int64_t consumed;
};

// Runs read over every window of the given width (followed by zero bits) and compares with
// the listed codes; windows for which skip() is true are left to other tests.
void check_all_windows(const std::vector<Code>& codes, int width,
                       const std::function<int(DecoderReader*)>& read, int invalid_value,
                       const std::function<bool(const std::string&)>& skip = nullptr) {
  // The list itself must be a prefix code.
  for (size_t i = 0; i < codes.size(); ++i)
    for (size_t j = 0; j < codes.size(); ++j) {
      // A code is never compared with itself, which would always look like its own prefix; two
      // equal entries still fail, since each is then a prefix of the other.
      if (i == j) continue;
      const std::string a = clean(codes[i].bits), b = clean(codes[j].bits);
      ASSERT_FALSE(b.compare(0, a.size(), a) == 0 && a.size() <= b.size())
          << a << " is a prefix of " << b;
    }
  // One reader is reused for every window: its source data is replaced and it is seeked back to
  // bit 0 before each read, so bits_consumed counts from the window's start.
  auto m = reader_over({});
  // Every width-bit value is tried, so width must be at least the longest listed code; a longer
  // code could never equal a window prefix and would not be matched.
  for (uint32_t w = 0; w < (1u << width); ++w) {
    const std::string wb = window_bits(w, width);
    if (skip && skip(wb)) continue;
    // The prefix check above leaves at most one listed code that can begin the window, so keeping
    // the last match found loses nothing.
    const Code* match = nullptr;
    for (const Code& c : codes) {
      const std::string cb = clean(c.bits);
      if (wb.compare(0, cb.size(), cb) == 0) match = &c;
    }
    // The 32 zero bits after the window give readers that look ahead something to read past its
    // end; the expected length still counts only the matched code's own bits.
    m->source.data = decode_test::bits_to_bytes(wb + std::string(32, '0'));
    reader_seek(m->get(), 0, 0);
    const int v = read(m->get());
    const int64_t used = bits_consumed(*m);
    if (match) {
      ASSERT_EQ(v, match->value) << "window " << wb;
      ASSERT_EQ(used, static_cast<int64_t>(clean(match->bits).size())) << "window " << wb;
    } else {
      // A window that begins with no listed code must return invalid_value and leave the position
      // at bit 0.
      ASSERT_EQ(v, invalid_value) << "window " << wb << " is no code";
      ASSERT_EQ(used, 0) << "window " << wb << " is no code";
    }
  }
}

// Codes of macroblock_address_increment for values 1 to 33; the escape and stuffing words are left
// out here and tested on their own below.
const std::vector<Code> kAddressIncrement = {
    {"1", 1}, {"011", 2}, {"010", 3}, {"0011", 4}, {"0010", 5}, {"00011", 6}, {"00010", 7},
    {"0000111", 8}, {"0000110", 9}, {"00001011", 10}, {"00001010", 11}, {"00001001", 12},
    {"00001000", 13}, {"00000111", 14}, {"00000110", 15}, {"0000010111", 16},
    {"0000010110", 17}, {"0000010101", 18}, {"0000010100", 19}, {"0000010011", 20},
    {"0000010010", 21}, {"00000100011", 22}, {"00000100010", 23}, {"00000100001", 24},
    {"00000100000", 25}, {"00000011111", 26}, {"00000011110", 27}, {"00000011101", 28},
    {"00000011100", 29}, {"00000011011", 30}, {"00000011010", 31}, {"00000011001", 32},
    {"00000011000", 33},
};

// Eleven bits cover the longest code, and 0 is what a window of no code must return. The two
// skipped windows are the escape and stuffing words, after which the reader goes on to further
// bits instead of returning.
TEST(VlcTables, MacroblockAddressIncrement) {
  check_all_windows(kAddressIncrement, 11, get_macroblock_address_increment, 0,
                    [](const std::string& w) {
                      return w == "00000001000" || w == "00000001111";  // escape, stuffing
                    });
}

TEST(VlcTables, AddressEscapesAndStuffing) {
  struct Case {
    const char* bits;
    int increment;
    int64_t consumed;
  };
  // Each escape adds 33 to the increment that follows: two escapes and "1" give 33 + 33 + 1 = 67
  // over 11 + 11 + 1 = 23 bits. Stuffing adds only its 11 bits. An escape followed by no code
  // returns 0 but keeps the escape's 11 bits consumed, while a bare window of no code consumes
  // nothing.
  const Case cases[] = {
      {"00000001000 00000001000 1", 67, 23},      // two escapes, then 1
      {"00000001000 00000011000", 66, 22},        // escape, then 33
      {"00000001111 1", 1, 12},                   // MPEG-1 stuffing is skipped
      {"00000001111 00000001111 010", 3, 25},     // more stuffing
      {"00000001111 00000001000 011", 35, 25},    // stuffing, escape, 2
      {"00000001000 00000000000", 0, 11},         // escape then no code: not an increment
      {"00000000000", 0, 0},
  };
  for (const Case& c : cases) {
    // The 32 zeros after each case give the reader bits to look at past its last code.
    auto m = reader_over_bits(c.bits + std::string(32, '0'));
    EXPECT_EQ(get_macroblock_address_increment(m->get()), c.increment) << c.bits;
    EXPECT_EQ(bits_consumed(*m), c.consumed) << c.bits;
  }
}

// A run of escapes longer than any picture saturates instead of overflowing.
TEST(VlcTables, EndlessEscapesSaturate) {
  std::string bits;
  // About 6.6 million bits of escapes, then a "1".
  for (int i = 0; i < 600000; ++i) bits += "00000001000";
  auto m = reader_over_bits(bits + "1" + std::string(32, '0'));
  const int v = get_macroblock_address_increment(m->get());
  // The true sum, 33 * 600000 + 1 = 19,800,001, lies above 1 << 24 = 16,777,216; only a value from
  // 1 << 24 to 39 above it passes, so the reader has to cap the sum there instead of returning the
  // full total.
  EXPECT_GE(v, 1 << 24);
  EXPECT_LT(v, (1 << 24) + 40);
}

// One bit per macroblock_type flag, so a decoded type compares with a table entry as one int;
// compat stands for spatial_temporal_weight_class 4.
enum : int { q = 1, f = 2, b = 4, p = 8, I = 16, w = 32, compat = 64 };

// Flags of the macroblock record, packed as above, with class 4 shown as compat.
int mb_flags(const MacroblockInfo& mb) {
  return (mb.macroblock_quant ? q : 0) | (mb.macroblock_motion_forward ? f : 0) |
         (mb.macroblock_motion_backward ? b : 0) | (mb.macroblock_pattern ? p : 0) |
         (mb.macroblock_intra ? I : 0) | (mb.spatial_temporal_weight_code_flag ? w : 0) |
         (mb.spatial_temporal_weight_class == 4 ? compat : 0);
}

// Adapts a macroblock-type reader to the window checker: -1 when fn reports failure, -2 when the
// weight class is left inconsistent with the flags, otherwise the packed flags.
std::function<int(DecoderReader*)> type_reader(MbTypeFn fn) {
  return [fn](DecoderReader* d) {
    MacroblockInfo mb{};
    // 7 is a class none of the listed entries expects, so a reader that leaves the field untouched
    // is caught below unless the flags say a weight code or class 4.
    mb.spatial_temporal_weight_class = 7;  // must be set (or kept for weight codes)
    if (!fn(d, &mb)) return -1;
    int flags = mb_flags(mb);
    // With neither a weight code nor class 4 the reader must have set the class to 0; any other
    // value, the preset 7 included, becomes -2, which matches no listed entry.
    if (!(flags & w) && !(flags & compat) && mb.spatial_temporal_weight_class != 0) return -2;
    return flags;
  };
}

// Each table's width equals the length of its longest code; windows of no code must make the
// reader fail, giving -1.
TEST(VlcTables, MacroblockTypes) {
  struct Table {
    const char* name;
    MbTypeFn fn;
    int width;
    std::vector<Code> codes;
  };
  // Entries combine the bits above, e.g. "00010" in B.3 is q | f | p = 1 + 2 + 8 = 11.
  const Table tables[] = {
      {"B.2", get_mb_type_i, 2, {{"1", I}, {"01", q | I}}},
      {"B.3", get_mb_type_p, 6,
       {{"1", f | p}, {"01", p}, {"001", f}, {"00011", I}, {"00010", q | f | p},
        {"00001", q | p}, {"000001", q | I}}},
      {"B.4", get_mb_type_b, 6,
       {{"10", f | b}, {"11", f | b | p}, {"010", b}, {"011", b | p}, {"0010", f},
        {"0011", f | p}, {"00011", I}, {"00010", q | f | b | p}, {"000011", q | f | p},
        {"000010", q | b | p}, {"000001", q | I}}},
      {"B.5", get_mb_type_spatial_i, 4,
       {{"1", p | compat}, {"01", q | p | compat}, {"0011", I}, {"0010", q | I},
        {"0001", compat}}},
      {"B.6", get_mb_type_spatial_p, 7,
       {{"10", f | p}, {"011", f | p | w}, {"0000100", p}, {"000111", p | w}, {"0010", f},
        {"0000111", I}, {"0011", f | w}, {"010", q | f | p}, {"000100", q | p},
        {"0000110", q | I}, {"11", q | f | p | w}, {"000101", q | p | w}, {"000110", w},
        {"0000101", p | compat}, {"0000010", q | p | compat}, {"0000011", compat}}},
      {"B.7", get_mb_type_spatial_b, 9,
       {{"10", f | b}, {"11", f | b | p}, {"010", b}, {"011", b | p}, {"0010", f},
        {"0011", f | p}, {"000110", b | w}, {"000111", b | p | w}, {"000100", f | w},
        {"000101", f | p | w}, {"0000110", I}, {"0000111", q | f | b | p},
        {"0000100", q | f | p}, {"0000101", q | b | p}, {"00000100", q | I},
        {"00000101", q | f | p | w}, {"000001100", q | b | p | w}, {"000001110", compat},
        {"000001101", q | p | compat}, {"000001111", p | compat}}},
      {"B.8", get_mb_type_snr, 3, {{"1", p}, {"01", q | p}, {"001", 0}}},
  };
  for (const Table& t : tables) {
    SCOPED_TRACE(t.name);
    check_all_windows(t.codes, t.width, type_reader(t.fn), -1);
  }
}

// Each coded_block_pattern code with its 6-bit pattern value; the test below checks that the
// values cover 0 to 63.
const std::vector<Code> kCodedBlockPattern = {
    {"111", 60}, {"1101", 4}, {"1100", 8}, {"1011", 16}, {"1010", 32}, {"10011", 12},
    {"10010", 48}, {"10001", 20}, {"10000", 40}, {"01111", 28}, {"01110", 44}, {"01101", 52},
    {"01100", 56}, {"01011", 1}, {"01010", 61}, {"01001", 2}, {"01000", 62}, {"001111", 24},
    {"001110", 36}, {"001101", 3}, {"001100", 63}, {"0010111", 5}, {"0010110", 9},
    {"0010101", 17}, {"0010100", 33}, {"0010011", 6}, {"0010010", 10}, {"0010001", 18},
    {"0010000", 34}, {"00011111", 7}, {"00011110", 11}, {"00011101", 19}, {"00011100", 35},
    {"00011011", 13}, {"00011010", 49}, {"00011001", 21}, {"00011000", 41}, {"00010111", 14},
    {"00010110", 50}, {"00010101", 22}, {"00010100", 42}, {"00010011", 15}, {"00010010", 51},
    {"00010001", 23}, {"00010000", 43}, {"00001111", 25}, {"00001110", 37}, {"00001101", 26},
    {"00001100", 38}, {"00001011", 29}, {"00001010", 45}, {"00001001", 53}, {"00001000", 57},
    {"00000111", 30}, {"00000110", 46}, {"00000101", 54}, {"00000100", 58}, {"000000111", 31},
    {"000000110", 47}, {"000000101", 55}, {"000000100", 59}, {"000000011", 27},
    {"000000010", 39}, {"000000001", 0},
};

// A code read by one lookup in a whole-window table.
template <size_t N>
std::function<int(DecoderReader*)> window_reader(const std::array<SmallVlcEntry, N>& table, int width) {
  // One lookup of the next width bits, then a skip of the entry's length; for a window of no code
  // the entry must hold length 0 and the test's invalid value.
  return [&table, width](DecoderReader* d) {
    const SmallVlcEntry e = table[show_bits(d, width)];
    skip_bits(d, e.length);
    return static_cast<int>(e.value);
  };
}

TEST(VlcTables, CodedBlockPattern) {
  check_all_windows(kCodedBlockPattern, 9, get_coded_block_pattern, 0);
  // The table-driven reader is held to the same list as the function reader, window by window.
  check_all_windows(kCodedBlockPattern, 9, window_reader(kCbpWindow, 9), 0);
  // Marks every listed value, so a pattern from 0 to 63 with no code in the list fails the loop
  // below.
  std::vector<bool> seen(64, false);
  for (const Code& c : kCodedBlockPattern) seen[c.value] = true;
  for (int v = 0; v < 64; ++v) EXPECT_TRUE(seen[v]) << v;
}

// magnitudes[v] is the code of |motion_code| = v without its sign; each nonzero magnitude gets a
// trailing sign bit, 0 for positive and 1 for negative, so "01" + "1" is -1.
TEST(VlcTables, MotionCode) {
  const char* magnitudes[17] = {"1",          "01",          "001",         "0001",
                                "000011",     "0000101",     "0000100",     "0000011",
                                "000001011",  "000001010",   "000001001",   "0000010001",
                                "0000010000", "0000001111",  "0000001110",  "0000001101",
                                "0000001100"};
  // Code keeps only a const char*, so the built strings must outlive codes; reserving 40 for the
  // 32 pushed keeps push_back from reallocating and moving strings whose c_str() pointers are
  // already stored.
  static std::vector<std::string> storage;
  std::vector<Code> codes = {{magnitudes[0], 0}};
  storage.clear();
  storage.reserve(40);
  for (int v = 1; v <= 16; ++v) {
    storage.push_back(std::string(magnitudes[v]) + "0");
    codes.push_back({storage.back().c_str(), v});
    storage.push_back(std::string(magnitudes[v]) + "1");
    codes.push_back({storage.back().c_str(), -v});
  }
  // The longest code is 10 magnitude bits plus the sign, 11 bits. The invalid value 0 equals
  // motion_code 0, but the consumed count, zero bits against one, tells them apart.
  check_all_windows(codes, 11, get_motion_code, 0);
  check_all_windows(codes, 11, window_reader(kMotionCodeWindow, 11), 0);
}

TEST(VlcTables, DmVector) {
  // Every 2-bit window begins with one of the three codes, so the invalid value 99 is never
  // expected here.
  check_all_windows({{"0", 0}, {"10", 1}, {"11", -1}}, 2, get_dmvector, 99);
}

// Luma and chroma dct_dc_size use different codes, so each has its own list; -1 marks no code, and
// the widths 9 and 10 match their longest codes.
TEST(VlcTables, DcSizes) {
  check_all_windows({{"100", 0}, {"00", 1}, {"01", 2}, {"101", 3}, {"110", 4}, {"1110", 5},
                     {"11110", 6}, {"111110", 7}, {"1111110", 8}, {"11111110", 9},
                     {"111111110", 10}, {"111111111", 11}},
                    9, get_luma_dc_size, -1);
  check_all_windows({{"00", 0}, {"01", 1}, {"10", 2}, {"110", 3}, {"1110", 4}, {"11110", 5},
                     {"111110", 6}, {"1111110", 7}, {"11111110", 8}, {"111111110", 9},
                     {"1111111110", 10}, {"1111111111", 11}},
                    10, get_chroma_dc_size, -1);
}

// ---- DCT coefficients.

struct RunLevel {
  // A listed run and level; the sign bit is appended later by with_signs.
  const char* bits;  // without the sign bit
  int run, level;
};

// Codes common to Tables B.14 and B.15 (13 bits and more).
const std::vector<RunLevel> kLongCodes = {
    {"000000011100", 3, 3},      {"000000010010", 4, 3},      {"000000011110", 6, 2},
    {"000000010101", 7, 2},      {"000000010001", 8, 2},      {"000000011111", 17, 1},
    {"000000011010", 18, 1},     {"000000011001", 19, 1},     {"000000010111", 20, 1},
    {"000000010110", 21, 1},     {"0000000010110", 1, 6},     {"0000000010101", 1, 7},
    {"0000000010100", 2, 5},     {"0000000010011", 3, 4},     {"0000000010010", 5, 3},
    {"0000000010001", 9, 2},     {"0000000010000", 10, 2},    {"0000000011111", 22, 1},
    {"0000000011110", 23, 1},    {"0000000011101", 24, 1},    {"0000000011100", 25, 1},
    {"0000000011011", 26, 1},    {"00000000011111", 0, 16},   {"00000000011110", 0, 17},
    {"00000000011101", 0, 18},   {"00000000011100", 0, 19},   {"00000000011011", 0, 20},
    {"00000000011010", 0, 21},   {"00000000011001", 0, 22},   {"00000000011000", 0, 23},
    {"00000000010111", 0, 24},   {"00000000010110", 0, 25},   {"00000000010101", 0, 26},
    {"00000000010100", 0, 27},   {"00000000010011", 0, 28},   {"00000000010010", 0, 29},
    {"00000000010001", 0, 30},   {"00000000010000", 0, 31},   {"000000000011000", 0, 32},
    {"000000000010111", 0, 33},  {"000000000010110", 0, 34},  {"000000000010101", 0, 35},
    {"000000000010100", 0, 36},  {"000000000010011", 0, 37},  {"000000000010010", 0, 38},
    {"000000000010001", 0, 39},  {"000000000010000", 0, 40},  {"000000000011111", 1, 8},
    {"000000000011110", 1, 9},   {"000000000011101", 1, 10},  {"000000000011100", 1, 11},
    {"000000000011011", 1, 12},  {"000000000011010", 1, 13},  {"000000000011001", 1, 14},
    {"0000000000010011", 1, 15}, {"0000000000010010", 1, 16}, {"0000000000010001", 1, 17},
    {"0000000000010000", 1, 18}, {"0000000000010100", 6, 3},  {"0000000000011010", 11, 2},
    {"0000000000011001", 12, 2}, {"0000000000011000", 13, 2}, {"0000000000010111", 14, 2},
    {"0000000000010110", 15, 2}, {"0000000000010101", 16, 2}, {"0000000000011111", 27, 1},
    {"0000000000011110", 28, 1}, {"0000000000011101", 29, 1}, {"0000000000011100", 30, 1},
    {"0000000000011011", 31, 1},
};

// Table B.14 codes below the shared long ones, without the codes for run 0, level 1 and end of
// block, which each test adds because they differ between the first and later coefficients.
const std::vector<RunLevel> kB14 = {
    {"011", 1, 1},         {"0100", 0, 2},        {"0101", 2, 1},        {"00101", 0, 3},
    {"00111", 3, 1},       {"00110", 4, 1},       {"000110", 1, 2},      {"000111", 5, 1},
    {"000101", 6, 1},      {"000100", 7, 1},      {"0000110", 0, 4},     {"0000100", 2, 2},
    {"0000111", 8, 1},     {"0000101", 9, 1},     {"00100110", 0, 5},    {"00100001", 0, 6},
    {"00100101", 1, 3},    {"00100100", 3, 2},    {"00100111", 10, 1},   {"00100011", 11, 1},
    {"00100010", 12, 1},   {"00100000", 13, 1},   {"0000001010", 0, 7},  {"0000001100", 1, 4},
    {"0000001011", 2, 3},  {"0000001111", 4, 2},  {"0000001001", 5, 2},  {"0000001110", 14, 1},
    {"0000001101", 15, 1}, {"0000001000", 16, 1}, {"000000011101", 0, 8}, {"000000011000", 0, 9},
    {"000000010011", 0, 10}, {"000000010000", 0, 11}, {"000000011011", 1, 5},
    {"000000010100", 2, 4}, {"0000000011010", 0, 12}, {"0000000011001", 0, 13},
    {"0000000011000", 0, 14}, {"0000000010111", 0, 15},
};

// Table B.15 codes below the shared long ones; run 0, level 1 is listed here as "10", and end of
// block is added by the test.
const std::vector<RunLevel> kB15 = {
    {"10", 0, 1},         {"010", 1, 1},        {"110", 0, 2},        {"00101", 2, 1},
    {"0111", 0, 3},       {"00111", 3, 1},      {"000110", 4, 1},     {"00110", 1, 2},
    {"000111", 5, 1},     {"0000110", 6, 1},    {"0000100", 7, 1},    {"11100", 0, 4},
    {"0000111", 2, 2},    {"0000101", 8, 1},    {"1111000", 9, 1},    {"11101", 0, 5},
    {"000101", 0, 6},     {"1111001", 1, 3},    {"00100110", 3, 2},   {"1111010", 10, 1},
    {"00100001", 11, 1},  {"00100101", 12, 1},  {"00100100", 13, 1},  {"000100", 0, 7},
    {"00100111", 1, 4},   {"11111100", 2, 3},   {"11111101", 4, 2},   {"000000100", 5, 2},
    {"000000101", 14, 1}, {"000000111", 15, 1}, {"0000001101", 16, 1}, {"1111011", 0, 8},
    {"1111100", 0, 9},    {"00100011", 0, 10},  {"00100010", 0, 11},  {"00100000", 1, 5},
    {"0000001100", 2, 4}, {"11111010", 0, 12},  {"11111011", 0, 13},  {"11111110", 0, 14},
    {"11111111", 0, 15},
};

// status is what the reader must return: 1 for a coefficient, 0 for end of block; windows of no
// code expect -1.
struct CoeffCode {
  std::string bits;  // with the sign bit
  int status, run, level;
};

// Each code gets both signs: a trailing 0 keeps the level, a trailing 1 negates it, so {"011", 1,
// 1} gives "0110" as run 1, level 1 and "0111" as run 1, level -1.
std::vector<CoeffCode> with_signs(const std::vector<RunLevel>& list) {
  std::vector<CoeffCode> out;
  for (const RunLevel& c : list) {
    out.push_back({clean(c.bits) + "0", 1, c.run, c.level});
    out.push_back({clean(c.bits) + "1", 1, c.run, -c.level});
  }
  return out;
}

using CoeffReader = int32_t (*)(DecoderReader*, int32_t*, int32_t*);

// Unlike check_all_windows, the prefix rule is checked only on windows, so two codes sharing a
// prefix fail where they meet. A window of no code must also set run and level to 0; they start at
// -5 so that untouched outputs are caught.
void check_coefficients(std::vector<CoeffCode> codes, CoeffReader read) {
  // Every 17-bit window outside the escape begins with at most one listed code.
  auto m = reader_over({});
  // Seventeen bits hold the longest code, 16 bits plus its sign.
  for (uint32_t w = 0; w < (1u << 17); ++w) {
    const std::string wb = window_bits(w, 17);
    // A window starting with the 6-bit escape prefix carries a fixed-length run and level rather
    // than a listed code; DctEscapes tests those.
    if (wb.compare(0, 6, "000001") == 0) continue;  // escape: below
    const CoeffCode* match = nullptr;
    for (const CoeffCode& c : codes)
      if (wb.compare(0, c.bits.size(), c.bits) == 0) {
        ASSERT_EQ(match, nullptr) << "two codes begin window " << wb;
        match = &c;
      }
    m->source.data = decode_test::bits_to_bytes(wb + std::string(32, '0'));
    reader_seek(m->get(), 0, 0);
    int32_t run = -5, level = -5;
    const int32_t status = read(m->get(), &run, &level);
    const int64_t used = bits_consumed(*m);
    if (match) {
      ASSERT_EQ(status, match->status) << wb;
      ASSERT_EQ(run, match->run) << wb;
      ASSERT_EQ(level, match->level) << wb;
      ASSERT_EQ(used, static_cast<int64_t>(match->bits.size())) << wb;
    } else {
      ASSERT_EQ(status, -1) << wb << " is no code";
      ASSERT_EQ(run, 0) << wb;
      ASSERT_EQ(level, 0) << wb;
      ASSERT_EQ(used, 0) << wb;
    }
  }
}

// a is taken by value, so the caller's vectors stay as they were and the joined copy is returned.
std::vector<CoeffCode> concat(std::vector<CoeffCode> a, const std::vector<CoeffCode>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(VlcTables, DctCoefficientsB14First) {
  auto codes = concat(with_signs(kB14), with_signs(kLongCodes));
  // For the first coefficient, run 0, level ±1 is "1" plus sign in place of end of block; the same
  // list is demanded of the MPEG-1 reader.
  codes.push_back({"10", 1, 0, 1});
  codes.push_back({"11", 1, 0, -1});
  check_coefficients(codes, get_first_dct_coeff);
  check_coefficients(codes, get_first_dct_coeff_mpeg1);
}

TEST(VlcTables, DctCoefficientsB14Next) {
  auto codes = concat(with_signs(kB14), with_signs(kLongCodes));
  // For later coefficients "10" ends the block, and run 0, level ±1 takes three bits, "11" plus
  // sign.
  codes.push_back({"10", 0, 0, 0});  // end of block
  codes.push_back({"110", 1, 0, 1});
  codes.push_back({"111", 1, 0, -1});
  check_coefficients(codes, get_dct_coeff_b14);
  check_coefficients(codes, get_dct_coeff_mpeg1);
}

TEST(VlcTables, DctCoefficientsB15) {
  auto codes = concat(with_signs(kB15), with_signs(kLongCodes));
  // B.15 has its own end-of-block code; only the MPEG-2 reader is checked against it.
  codes.push_back({"0110", 0, 0, 0});  // end of block
  check_coefficients(codes, get_dct_coeff_b15);
}

// The step words of the macroblock-wide block loop against the code lists, for every 17-bit
// window outside the escape: the short words, or the long ones where the short words leave
// the window (only windows of seven leading zeros may be left), give each code's length, the
// scan step run + 1 and the weight factor; an end of block is no coefficient; a window of no
// code consumes nothing and is no coefficient, but the first code of a non-intra block is then
// run 0, level 0.
TEST(VlcTables, DctStepWords) {
  std::vector<CoeffCode> first = concat(with_signs(kB14), with_signs(kLongCodes));
  first.push_back({"10", 1, 0, 1});
  first.push_back({"11", 1, 0, -1});
  std::vector<CoeffCode> next = concat(with_signs(kB14), with_signs(kLongCodes));
  next.push_back({"10", 0, 0, 0});
  next.push_back({"110", 1, 0, 1});
  next.push_back({"111", 1, 0, -1});
  std::vector<CoeffCode> b15 = concat(with_signs(kB15), with_signs(kLongCodes));
  b15.push_back({"0110", 0, 0, 0});
  struct Case {
    const char* name;
    const DctStepCodes& short_words;
    const DctLongStepCodes& long_words;
    const std::vector<CoeffCode>& codes;
    bool non_intra, first;
  };
  // The intra cases use the later-coefficient lists, since their first coefficient is the DC coded
  // separately; only the non-intra first case uses the first-coefficient list.
  const Case cases[] = {
      {"intra B.14", kDctIntraB14Steps, kDctIntraB14LongSteps, next, false, false},
      {"intra B.15", kDctIntraB15Steps, kDctIntraB15LongSteps, b15, false, false},
      {"non-intra first", kDctNonIntraFirstSteps, kDctNonIntraFirstLongSteps, first, true, true},
      {"non-intra next", kDctNonIntraNextSteps, kDctNonIntraNextLongSteps, next, true, false},
  };
  for (const Case& c : cases) {
    for (uint32_t w = 0; w < (1u << 17); ++w) {
      const std::string wb = window_bits(w, 17);
      if (wb.compare(0, 6, "000001") == 0) continue;  // escape
      const std::string where = std::string(c.name) + " " + wb;
      const CoeffCode* match = nullptr;
      for (const CoeffCode& code : c.codes)
        if (wb.compare(0, code.bits.size(), code.bits) == 0) match = &code;
      // The top kDctShortBits of the window index the short words; a short word of length 0 sends
      // the lookup to the long words, indexed by the whole 17-bit window, which is allowed only
      // for windows below 1 << kDctLongStepBits.
      uint32_t word = c.short_words.words[w >> (17 - kDctShortBits)];
      if (dct_step_length(word) == 0) {
        ASSERT_LT(w, 1u << kDctLongStepBits) << where << " left by the short words";
        word = c.long_words.words[w];
      }
      if (match == nullptr) {
        ASSERT_EQ(dct_step_length(word), 0) << where;
        ASSERT_FALSE(dct_step_is_coefficient(word)) << where;
        // Only a first non-intra code is held to a fixed advance of 1 and factor of -1 when no
        // code matches; the other cases need only length 0 and no coefficient.
        if (c.first) {
          ASSERT_EQ(dct_step_advance(word), 1) << where;
          ASSERT_EQ(dct_step_factor(word), -1) << where;
        }
        continue;
      }
      ASSERT_EQ(dct_step_length(word), static_cast<int>(match->bits.size())) << where;
      ASSERT_EQ(dct_step_is_coefficient(word), match->status == 1) << where;
      // An end of block matches with its length but carries no run or level to check.
      if (match->status != 1) continue;
      ASSERT_EQ(dct_step_advance(word), match->run + 1) << where;
      // Non-intra step words store non_intra_factor(level) as the factor, intra ones the plain
      // signed level.
      ASSERT_EQ(dct_step_factor(word), c.non_intra ? non_intra_factor(match->level) : match->level) << where;
    }
  }
}

TEST(VlcTables, DctEscapes) {
  struct Case {
    CoeffReader read;
    const char* bits;
    int run, level;
    int64_t consumed;
  };
  // A 12-bit level is two's complement: "100000000001" is 2049 - 4096 = -2047. For MPEG-1
  // "10000001" is 129 - 256 = -127, a leading 0x00 byte makes the next byte positive (128), and
  // 0x80 makes it negative: 127 - 256 = -129, 0 - 256 = -256. Level 0 in the B.15 escape still
  // returns status 1.
  const Case cases[] = {
      // MPEG-2: 6-bit run, 12-bit two's-complement level.
      {get_dct_coeff_b14, "000001 000000 000000000001", 0, 1, 24},
      {get_dct_coeff_b14, "000001 111111 011111111111", 63, 2047, 24},
      {get_dct_coeff_b14, "000001 000011 100000000001", 3, -2047, 24},
      {get_dct_coeff_b15, "000001 000101 111111111111", 5, -1, 24},
      {get_dct_coeff_b15, "000001 000000 000000000000", 0, 0, 24},
      {get_first_dct_coeff, "000001 100000 100000000000", 32, -2048, 24},
      // MPEG-1: 8-bit level, or 0x00 / 0x80 followed by 8 more bits.
      {get_dct_coeff_mpeg1, "000001 000010 01111111", 2, 127, 20},
      {get_dct_coeff_mpeg1, "000001 000010 10000001", 2, -127, 20},
      {get_dct_coeff_mpeg1, "000001 000001 00000000 10000000", 1, 128, 28},
      {get_dct_coeff_mpeg1, "000001 000001 00000000 11111111", 1, 255, 28},
      {get_first_dct_coeff_mpeg1, "000001 111111 10000000 01111111", 63, -129, 28},
      {get_dct_coeff_mpeg1, "000001 000000 10000000 00000000", 0, -256, 28},
  };
  for (const Case& c : cases) {
    // Ones follow here instead of zeros, so a reader that takes bits past the escape changes the
    // level or the consumed count.
    auto m = reader_over_bits(c.bits + std::string(32, '1'));
    int32_t run, level;
    EXPECT_EQ(c.read(m->get(), &run, &level), 1) << c.bits;
    EXPECT_EQ(run, c.run) << c.bits;
    EXPECT_EQ(level, c.level) << c.bits;
    EXPECT_EQ(bits_consumed(*m), c.consumed) << c.bits;
  }
}

TEST(VlcTables, ScansArePermutationsWithKnownEnds) {
  // kScan[0] and kScan[1] must each be a permutation of 0 to 63, starting at 0 and ending at 63.
  for (int s = 0; s < 2; ++s) {
    std::vector<bool> seen(64, false);
    for (int i = 0; i < 64; ++i) seen[kScan[s][i]] = true;
    for (int i = 0; i < 64; ++i) EXPECT_TRUE(seen[i]);
    EXPECT_EQ(kScan[s][0], 0);
    EXPECT_EQ(kScan[s][63], 63);
  }
  // Zigzag: 0, 1, 8, 16, 9, 2, ...; alternate: 0, 8, 16, 24, 1, 9, ...
  const uint8_t zz[6] = {0, 1, 8, 16, 9, 2};
  const uint8_t alt[6] = {0, 8, 16, 24, 1, 9};
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(kScan[0][i], zz[i]);
    EXPECT_EQ(kScan[1][i], alt[i]);
  }
  // Spot checks further along: zigzag position 10 is 32, and alternate position 13 is 56.
  EXPECT_EQ(kScan[0][10], 32);
  EXPECT_EQ(kScan[1][13], 56);
}

}  // namespace

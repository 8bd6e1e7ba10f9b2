// Variable-length code tables of MPEG-1/MPEG-2 video (ISO/IEC 13818-2 Annex B), laid out for
// lookup from a peek at the bit stream. Every table is built at compile time from the code
// lists in vlc_tables.cpp; an entry of length 0 is an invalid code.
#pragma once

#include <array>
#include <cstdint>

// A decoded value and the length of its code in bits.
struct VlcEntry {
  int16_t value;
  int16_t length;
};

// Coefficient code entry: status 1 coefficient, 0 end of block, -1 invalid code; level
// carries its sign; length counts the sign bit. The length comes first, so that the low byte
// of an entry loaded whole is the shift count that consumes its code.
struct DctCoeffEntry {
  uint8_t length;
  uint8_t run;
  int8_t level;
  int8_t status;
};

// macroblock_type entry: flags below and the code length.
struct MbTypeEntry {
  uint8_t flags;
  uint8_t length;
};

enum MbTypeFlag : uint8_t {
  kMbQuant = 1,
  kMbForward = 2,
  kMbBackward = 4,
  kMbPattern = 8,
  kMbIntra = 16,
  kMbWeightCodeFlag = 32,  // spatial_temporal_weight_code_flag
  kMbCompatible = 64,      // permitted spatial_temporal_weight_class 4 only
};

// Coefficient codes of one kind, grouped by the position h of the highest set bit of a
// 17-bit window w: the entry is entries[(w >> shift[h]) + adjust[h]]. Groups h <= 4 (12 or
// more leading zeros) and h = 11 (the escape 0000 01) have no entries.
struct DctCoeffTableSet {
  DctCoeffEntry entries[520];
  uint8_t shift[17];
  int16_t adjust[17];
};

// The coefficient codes of up to kDctShortBits bits (sign included), the most frequent ones,
// by a window of that many bits: one lookup instead of the grouped one. An entry of length 0
// leaves the window to the grouped table. Eleven bits take the 10-bit codes with their sign,
// frequent at high rates (the next codes are 12 bits long, which a table four times as large
// would take, for no gain).
constexpr int kDctShortBits = 11;
struct DctShortCodes {
  DctCoeffEntry entries[1 << kDctShortBits];
};

// The codes whose 17-bit window w begins with six zeros (w < 1 << kDctLongBits), by the whole
// window: the grouped table's entry for each, one lookup in place of the group's. Below 32 (12
// or more leading zeros) the entry is the invalid code: length 0, run and level 0, status -1.
// The escape (0000 01) is not among them.
constexpr int kDctLongBits = 11;
struct DctLongCodes {
  DctCoeffEntry entries[1 << kDctLongBits];
};

// The coefficient codes of up to kDctShortBits bits (sign included) as one 32-bit word each,
// for the loop that decodes a macroblock's blocks through one window: bits 0..7 the code
// length, 8..15 the step of the scan index to the coefficient's place (run + 1), 16..23 the
// signed factor of the weight (the level for intra blocks, 2 level + 1 or 2 level - 1 by the
// level's sign for non-intra blocks), 24..31 the status (1 coefficient, 0 otherwise), so that
// exactly the coefficient words are 1 << 24 or more. A word of length 0 (all zero) leaves the
// window to the long step words or the escape; any other word that is no coefficient is an
// end of block.
struct DctStepCodes {
  uint32_t words[1 << kDctShortBits];
};
// The codes whose 17-bit window w begins with seven zeros (w < 1 << kDctLongStepBits), the
// codes of 12 to 17 bits, as step words by the whole window; every window that begins with
// six zeros and then a one lies in the short words. A window of no code (below 32, among
// others) is all zero, except in the words of a non-intra block's first coefficient: length 0,
// step 1 and factor -1 (run 0, level 0, as an invalid first code is taken).
constexpr int kDctLongStepBits = 10;
struct DctLongStepCodes {
  uint32_t words[1 << kDctLongStepBits];
};
inline int32_t dct_step_length(uint32_t w) { return static_cast<int32_t>(w & 0xFFu); }
inline int32_t dct_step_advance(uint32_t w) { return static_cast<int32_t>((w >> 8) & 0xFFu); }
inline int32_t dct_step_factor(uint32_t w) { return static_cast<int8_t>(static_cast<uint8_t>(w >> 16)); }
inline bool dct_step_is_coefficient(uint32_t w) { return w >= (1u << 24); }
// The factor of a non-intra block's level: 2 level + 1 above zero, 2 level - 1 otherwise.
constexpr int32_t non_intra_factor(int32_t level) { return 2 * level + (level > 0 ? 1 : -1); }

// dct_dc_size_luminance by the next 9 bits, dct_dc_size_chrominance by the next 10 bits.
extern const std::array<VlcEntry, 512> kDcSizeLuma;
extern const std::array<VlcEntry, 1024> kDcSizeChroma;

// Table B.14 for the first coefficient of a non-intra block ("1s" is run 0, level 1; no end
// of block), Table B.14 for the other coefficients ("10" end of block, "11s" run 0 level 1),
// and Table B.15. MPEG-1 blocks use the two B.14 sets.
extern const DctCoeffTableSet kDctB14First;
extern const DctCoeffTableSet kDctB14Next;
extern const DctCoeffTableSet kDctB15;
extern const DctShortCodes kDctB14FirstShort;
extern const DctShortCodes kDctB14NextShort;
extern const DctShortCodes kDctB15Short;
extern const DctLongCodes kDctB14FirstLong;
extern const DctLongCodes kDctB14NextLong;
extern const DctLongCodes kDctB15Long;

// The step words of intra blocks (B.14 following coefficients, B.15) and of non-intra blocks
// (B.14 first coefficient, B.14 following coefficients), short and long.
extern const DctStepCodes kDctIntraB14Steps;
extern const DctStepCodes kDctIntraB15Steps;
extern const DctStepCodes kDctNonIntraFirstSteps;
extern const DctStepCodes kDctNonIntraNextSteps;
extern const DctLongStepCodes kDctIntraB14LongSteps;
extern const DctLongStepCodes kDctIntraB15LongSteps;
extern const DctLongStepCodes kDctNonIntraFirstLongSteps;
extern const DctLongStepCodes kDctNonIntraNextLongSteps;

// macroblock_address_increment (Table B.1) from an 11-bit window w: w >= 96 by w >> 4,
// 24 <= w < 96 by w; below 24 is not an increment.
extern const std::array<VlcEntry, 128> kMbAddrIncHigh;
extern const std::array<VlcEntry, 96> kMbAddrIncLow;

// macroblock_type, each indexed by its whole window: B.2 (2 bits), B.3 and B.4 (6 bits),
// B.5 (4 bits), B.6 (7 bits), B.7 (9 bits), B.8 (3 bits).
extern const std::array<MbTypeEntry, 4> kMbTypeI;
extern const std::array<MbTypeEntry, 64> kMbTypeP;
extern const std::array<MbTypeEntry, 64> kMbTypeB;
extern const std::array<MbTypeEntry, 16> kMbTypeSpatialI;
extern const std::array<MbTypeEntry, 128> kMbTypeSpatialP;
extern const std::array<MbTypeEntry, 512> kMbTypeSpatialB;
extern const std::array<MbTypeEntry, 8> kMbTypeSnr;

// coded_block_pattern (Table B.9) from a 9-bit window w: w >= 96 by w >> 3, else by w.
extern const std::array<VlcEntry, 64> kCbpHigh;
extern const std::array<VlcEntry, 96> kCbpLow;

// motion_code (Table B.10, sign included) from an 11-bit window w: w >= 256 by w >> 7,
// 48 <= w < 256 by w >> 3, 24 <= w < 48 by w.
extern const std::array<VlcEntry, 16> kMotionCodeHigh;
extern const std::array<VlcEntry, 32> kMotionCodeMid;
extern const std::array<VlcEntry, 48> kMotionCodeLow;

// A small decoded value and the length of its code in two bytes, for the whole-window tables.
struct SmallVlcEntry {
  int8_t value;
  uint8_t length;
};

// coded_block_pattern (Table B.9) by its whole 9-bit window and motion_code (Table B.10, sign
// included) by its whole 11-bit window: the entries of the split tables above, one lookup
// each. Length 0 where the split tables have no code.
extern const std::array<SmallVlcEntry, 512> kCbpWindow;
extern const std::array<SmallVlcEntry, 2048> kMotionCodeWindow;

// Scans, scan index to raster position: 0 zigzag, 1 alternate.
extern const std::array<std::array<uint8_t, 64>, 2> kScan;

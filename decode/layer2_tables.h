// Constant tables of MPEG-1 Layer II audio decoding.
#pragma once
#include <cstdint>

// One quantisation class: requantisation constants and how its codes are read.
struct MpaQuantClass {
  double c;          // C
  double d;          // D
  int32_t bits;      // bits of one code (a grouped class reads one code for three samples)
  int32_t grouped;   // 1 for the 3-, 5- and 9-step classes
  int32_t divisor;   // steps for a grouped class, 2^(bits - 1) otherwise
};

constexpr int32_t kMpaQuantClassCount = 17;
extern const MpaQuantClass kMpaQuantClasses[kMpaQuantClassCount];

// Scale factors by 6-bit index; index 63 gives 0.0.
extern const double kMpaScaleFactors[64];

// Bit allocation of one table set: the field width per subband (0 past the set) and, per
// subband and allocation value, the quantisation class + 1 (0 = no samples).
struct MpaAllocTable {
  int32_t subbands;
  uint8_t width[32];
  uint8_t klass[32][16];
};
extern const MpaAllocTable kMpaAlloc30;  // high rates (27 or 30 subbands)
extern const MpaAllocTable kMpaAlloc12;  // low rates (8 or 12 subbands)

// Synthesis window D[0..511].
extern const double kMpaWindow[512];

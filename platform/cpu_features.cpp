#include "platform/cpu_features.h"

SimdLevel simd_level() {
#if defined(__x86_64__)
  // The processor's answer also tells whether the system saves the wide registers.
  static const SimdLevel level = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") ? kSimdAvx2 : kSimdSse2;
  }();
  return level;
#else
  return kSimdPlain;
#endif
}

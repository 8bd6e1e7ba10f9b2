// The vector instruction sets the processor runs, for routines that come in a plain form and
// faster forms: each form is compiled for its own instruction set (never for the whole
// program, which must run on any x86-64) and chosen once at run time.
#pragma once

#include <cstdint>

// Each level runs everything the levels below it run.
enum SimdLevel : int32_t {
  kSimdPlain = 0,  // portable code only
  kSimdSse2 = 1,   // every x86-64 processor
  kSimdAvx2 = 2,
};

// The highest level this processor and system run.
SimdLevel simd_level();

// Marks one function as compiled for AVX2; it runs only where simd_level() says so.
#if defined(__x86_64__)
#define TARVO_AVX2 __attribute__((target("avx2")))
#endif

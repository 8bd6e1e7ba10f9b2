// Bulk routines that AddressSanitizer checks once per span instead of once per access. A
// routine marked TARVO_CHECKED_BY_CALLER is built without the sanitizers' checks of its loads,
// stores and pointer steps; its caller first asks span_addressable of every span it will touch
// and, when some byte is not addressable, takes a checked routine of the same results instead,
// which then reports the first bad access as it happens. Without AddressSanitizer every span
// counts as addressable and the attribute is empty.
#pragma once

#include <cstddef>

#if defined(__SANITIZE_ADDRESS__)
#define TARVO_ADDRESS_CHECKS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TARVO_ADDRESS_CHECKS 1
#endif
#endif

#if defined(TARVO_ADDRESS_CHECKS)
#include <sanitizer/asan_interface.h>
#define TARVO_CHECKED_BY_CALLER __attribute__((no_sanitize("address", "undefined")))
#else
#define TARVO_CHECKED_BY_CALLER
#endif

// Whether the sanitizer would let every byte of at..at + bytes be read and written.
inline bool span_addressable(const void* at, size_t bytes) {
#if defined(TARVO_ADDRESS_CHECKS)
  return __asan_region_is_poisoned(const_cast<void*>(at), bytes) == nullptr;
#else
  (void)at, (void)bytes;
  return true;
#endif
}

// Whether the checks of each access are left out under TARVO_CHECKED_BY_CALLER.
constexpr bool kSpanChecksOnly =
#if defined(TARVO_ADDRESS_CHECKS)
    true;
#else
    false;
#endif

#include "platform/kept_blocks.h"

#include <sanitizer/asan_interface.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace {

// Blocks of this size or more are kept; smaller ones come cheaply from any allocator.
constexpr size_t kSmallestKept = size_t{64} * 1024;
constexpr int kKeptSlots = 8;
// The most memory held in kept blocks at once.
constexpr size_t kKeptBytesLimit = size_t{8} * 1024 * 1024;

struct KeptSlot {
  void* block;
  size_t size;
  uint64_t given;  // when it was kept, for letting the oldest go first
};

std::mutex g_lock;
KeptSlot g_slots[kKeptSlots] = {};
size_t g_kept_bytes = 0;
uint64_t g_clock = 0;

void* take_kept(size_t size) {
  std::lock_guard<std::mutex> guard(g_lock);
  for (KeptSlot& s : g_slots)
    if (s.block && s.size == size) {
      void* block = s.block;
      s = KeptSlot{};
      g_kept_bytes -= size;
      ASAN_UNPOISON_MEMORY_REGION(block, size);
      return block;
    }
  return nullptr;
}

}  // namespace

void* kept_block_take(size_t size) {
  if (size >= kSmallestKept)
    if (void* block = take_kept(size)) return block;
  return std::malloc(size == 0 ? 1 : size);
}

void* kept_block_take_zeroed(size_t size) {
  if (size >= kSmallestKept)
    if (void* block = take_kept(size)) {
      std::memset(block, 0, size);
      return block;
    }
  return std::calloc(size == 0 ? 1 : size, 1);
}

void kept_block_give(void* block, size_t size) {
  if (!block) return;
  if (size < kSmallestKept || size > kKeptBytesLimit) {
    std::free(block);
    return;
  }
  std::lock_guard<std::mutex> guard(g_lock);
  // The oldest kept blocks go until the new one has a slot and fits within the limit.
  for (;;) {
    KeptSlot* empty = nullptr;
    KeptSlot* oldest = nullptr;
    for (KeptSlot& s : g_slots) {
      if (!s.block) {
        if (!empty) empty = &s;
      } else if (!oldest || s.given < oldest->given) {
        oldest = &s;
      }
    }
    if (empty && g_kept_bytes + size <= kKeptBytesLimit) {
      ASAN_POISON_MEMORY_REGION(block, size);
      *empty = KeptSlot{block, size, ++g_clock};
      g_kept_bytes += size;
      return;
    }
    ASAN_UNPOISON_MEMORY_REGION(oldest->block, oldest->size);
    std::free(oldest->block);
    g_kept_bytes -= oldest->size;
    *oldest = KeptSlot{};
  }
}

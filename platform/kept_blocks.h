// Large blocks that the media code makes and frees again and again (reader buffers, decoder
// state, packet tables, cut buffers): opening a small file takes several half-megabyte blocks,
// and a fresh block of that size costs a page fault for each of its pages under allocators
// that map such blocks afresh each time (the sanitizers' among them). The last blocks freed
// are kept and handed out again for the same size. A kept block is marked unaddressable
// under AddressSanitizer, so a use after its release is still reported.
#pragma once

#include <cstddef>

// A block of `size` bytes, uninitialised, or nullptr when no memory is to be had.
void* kept_block_take(size_t size);
// The same, every byte zero.
void* kept_block_take_zeroed(size_t size);
// Releases a block taken with the same size; nullptr is ignored.
void kept_block_give(void* block, size_t size);

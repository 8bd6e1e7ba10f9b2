#include "decode/picture_store.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <utility>

#include <sanitizer/asan_interface.h>
#if defined(__linux__)
#include <sys/mman.h>
#endif

#include "platform/cpu_features.h"

#if defined(__x86_64__)
#include <immintrin.h>
#define TARVO_AVX2 __attribute__((target("avx2")))
#endif

namespace {

// Plane blocks of released pictures, kept for the next pictures of the same size: a fresh
// block of a megabyte or more costs a page fault for every page the decoder then writes, more
// than decoding into it. A decoder releases about one picture for each one it makes, but frame
// access releases its whole frame cache when it seeks and then decodes as many pictures again,
// so the spares cover a cache's worth of pictures, within a byte budget. Pictures are released
// on whichever thread drops the last reference, hence the lock. A spare block is marked
// unaddressable under AddressSanitizer until it is handed out again, so that a use of a
// released picture's planes is still reported.
constexpr int kSparePlaneBlocks = 32;
constexpr size_t kSpareBytes = size_t{192} << 20;

struct SpareBlocks {
  std::mutex lock;
  uint8_t* block[kSparePlaneBlocks] = {};
  size_t size[kSparePlaneBlocks] = {};
  size_t bytes = 0;  // held in all places
  int32_t users = 0;  // see picture_store_add_user
  ~SpareBlocks() {
    for (int i = 0; i < kSparePlaneBlocks; ++i) {
      if (!block[i]) continue;
      ASAN_UNPOISON_MEMORY_REGION(block[i], size[i]);
      std::free(block[i]);
    }
  }
};

SpareBlocks& spare_blocks() {
  static SpareBlocks spares;
  return spares;
}

// Plane blocks of this size or more begin on a huge page and ask for huge pages where the
// system gives them on request: a decoder writes every page of a new block at once, and with
// 4 KiB pages each of them costs a page fault, which in a virtual machine costs as much as
// decoding the samples (an HD picture is some 1,600 of them). Only the whole huge pages in the
// block are asked for, so that the block takes no more memory than its size.
constexpr size_t kHugePageBytes = size_t{2} << 20;
constexpr size_t kHugePageBlockBytes = 2 * kHugePageBytes;

void* allocate_plane_block(size_t size) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  if (size >= kHugePageBlockBytes) {
    void* block = nullptr;
    if (posix_memalign(&block, kHugePageBytes, size) != 0) return nullptr;
    // Advice only: refused, the block keeps small pages.
    madvise(block, size & ~(kHugePageBytes - 1), MADV_HUGEPAGE);
    return block;
  }
#endif
  return std::malloc(size);
}

// A block of the size, a spare one when there is one (*recycled then true).
uint8_t* take_plane_block(size_t size, bool* recycled) {
  *recycled = false;
  SpareBlocks& s = spare_blocks();
  {
    std::lock_guard<std::mutex> hold(s.lock);
    for (int i = 0; i < kSparePlaneBlocks; ++i) {
      if (s.block[i] && s.size[i] == size) {
        uint8_t* b = s.block[i];
        s.block[i] = nullptr;
        s.bytes -= size;
        ASAN_UNPOISON_MEMORY_REGION(b, size);
        *recycled = true;
        return b;
      }
    }
  }
  return static_cast<uint8_t*>(allocate_plane_block(size));
}

void give_plane_block(uint8_t* block, size_t size) {
  SpareBlocks& s = spare_blocks();
  {
    std::lock_guard<std::mutex> hold(s.lock);
    // An empty place within the budget, else the place of a block of another size (the
    // stream changed size).
    int at = -1;
    for (int i = 0; i < kSparePlaneBlocks && at < 0; ++i)
      if (!s.block[i] && s.bytes + size <= kSpareBytes) at = i;
    for (int i = 0; i < kSparePlaneBlocks && at < 0; ++i)
      if (s.block[i] && s.size[i] != size && s.bytes - s.size[i] + size <= kSpareBytes) at = i;
    if (at >= 0) {
      ASAN_POISON_MEMORY_REGION(block, size);
      if (s.block[at]) {
        s.bytes -= s.size[at];
        ASAN_UNPOISON_MEMORY_REGION(s.block[at], s.size[at]);
      }
      std::swap(block, s.block[at]);
      s.size[at] = size;
      s.bytes += size;
    }
  }
  std::free(block);
}

// Frees spare blocks, the largest first, until at most `limit` bytes are kept; the blocks to
// free are gathered under the lock and freed after it.
void trim_spares(SpareBlocks& s, size_t limit, uint8_t* (&freed)[kSparePlaneBlocks]) {
  while (s.bytes > limit) {
    int largest = -1;
    for (int i = 0; i < kSparePlaneBlocks; ++i)
      if (s.block[i] && (largest < 0 || s.size[i] > s.size[largest])) largest = i;
    if (largest < 0) break;
    ASAN_UNPOISON_MEMORY_REGION(s.block[largest], s.size[largest]);
    freed[largest] = s.block[largest];
    s.bytes -= s.size[largest];
    s.block[largest] = nullptr;
    s.size[largest] = 0;
  }
}

// The planes, 16 bytes of room to align them, then the block's state, then a content id for
// every macroblock (at most samples / 256 of them).
size_t plane_bytes(int64_t samples) { return (static_cast<size_t>(3 * samples + 16) + 15) & ~size_t{15}; }
size_t content_count(int64_t samples) { return static_cast<size_t>(samples / 256); }
static_assert(sizeof(PlaneBlockState) % alignof(uint64_t) == 0);
size_t plane_block_size(int64_t samples) {
  return plane_bytes(samples) + sizeof(PlaneBlockState) + content_count(samples) * sizeof(uint64_t);
}
int64_t samples_of(const PictureBuffer* p) { return int64_t{p->width} * p->height; }

// Points the picture's planes and state into the block.
void attach_block(PictureBuffer* p, uint8_t* raw) {
  const int64_t samples = samples_of(p);
  // Y begins at the first 16-byte boundary strictly after the start of the block.
  const uintptr_t misalign = reinterpret_cast<uintptr_t>(raw) & 15;
  p->raw = raw;
  p->y = raw + (16 - misalign);
  p->cb = p->y + samples;
  p->cr = p->cb + samples;
  p->block = reinterpret_cast<PlaneBlockState*>(raw + plane_bytes(samples));
}

// A fresh block of the picture's size for the picture; false when none can be allocated. A
// spare block keeps the content ids it knows when keep_contents is set.
bool take_fresh_block(PictureBuffer* p, bool keep_contents = false) {
  bool recycled;
  uint8_t* raw = take_plane_block(plane_block_size(samples_of(p)), &recycled);
  if (!raw) return false;
  attach_block(p, raw);
  // What the block knew holds for a picture of the width it knew it for alone.
  const bool known = recycled && keep_contents && p->block->contents_width == p->width;
  const int32_t known_width = known ? p->width : 0;
  auto* contents = reinterpret_cast<uint64_t*>(raw + plane_bytes(samples_of(p)) + sizeof(PlaneBlockState));
  *p->block = PlaneBlockState{1, nullptr, nullptr, 0, contents, known_width};
  return true;
}

void forget_derived(PlaneBlockState* block) {
  block->interpolated_by = nullptr;
  PictureBuffer* scaled = block->scaled;
  block->scaled = nullptr;
  picture_release(scaled);
}

// The picture lets go of its block; its last holder frees it.
void drop_block(PictureBuffer* p) {
  PlaneBlockState* block = p->block;
  p->block = nullptr;
  if (--block->holders > 0) return;
  forget_derived(block);
  give_plane_block(p->raw, plane_block_size(samples_of(p)));
}

}  // namespace

namespace {

PictureBuffer* new_picture(int32_t width, int32_t height, bool keep_contents) {
  if (width <= 0 || height <= 0) return nullptr;
  if (int64_t{width} * height > kPictureMaxSamples) return nullptr;
  auto* p = static_cast<PictureBuffer*>(std::malloc(sizeof(PictureBuffer)));
  if (!p) return nullptr;
  p->height = height;
  p->width = width;
  p->reference_count = 1;
  p->fill_pending = 0;
  p->field_source = nullptr;
  p->field_parity = 0;
  p->field_fill_pending = 0;
  p->field_fill_parity = 0;
  p->output_upsample = nullptr;
  if (!take_fresh_block(p, keep_contents)) {
    std::free(p);
    return nullptr;
  }
  return p;
}

std::atomic<uint64_t> last_content_id{0};
std::atomic<bool> keep_contents_for_decoding{true};

}  // namespace

PictureBuffer* picture_new(int32_t width, int32_t height) { return new_picture(width, height, false); }
PictureBuffer* picture_new_for_decoding(int32_t width, int32_t height) {
  return new_picture(width, height, keep_contents_for_decoding.load(std::memory_order_relaxed));
}
void picture_store_keep_contents(bool keep) { keep_contents_for_decoding.store(keep, std::memory_order_relaxed); }

uint64_t* picture_known_contents(const PictureBuffer* picture) {
  if (!picture || picture->block->contents_width != picture->width) return nullptr;
  return picture->block->contents;
}

uint64_t* picture_macroblock_contents(const PictureBuffer* picture) {
  if (!picture || picture->width < 16 || picture->height < 16) return nullptr;
  PlaneBlockState* block = picture->block;
  if (block->contents_width != picture->width) {
    std::fill_n(block->contents, content_count(samples_of(picture)), uint64_t{0});
    block->contents_width = picture->width;
  }
  return block->contents;
}

void picture_forget_contents(PictureBuffer* picture) {
  if (picture) picture->block->contents_width = 0;
}

uint64_t picture_new_content_id() { return last_content_id.fetch_add(1, std::memory_order_relaxed) + 1; }

void picture_fill_black(PictureBuffer* picture) {
  if (!picture) return;
  picture_forget_contents(picture);
  const size_t samples = static_cast<size_t>(picture->width) * static_cast<size_t>(picture->height);
  std::memset(picture->y, 16, samples);
  // Cb and Cr are one block after Y.
  std::memset(picture->cb, 128, 2 * samples);
}

void picture_fill_black_decoded(PictureBuffer* picture, int32_t chroma_format) {
  if (!picture) return;
  picture_forget_contents(picture);
  const size_t w = static_cast<size_t>(picture->width);
  const int32_t h = picture->height;
  // Interpolation fills every row's right half given two columns and whole groups of four
  // rows (see upsample_chroma_interlaced), as every coded picture size has.
  const bool interpolated = chroma_format == 1 && picture->width >= 2 && h >= 4 && h % 4 == 0;
  if (!interpolated && chroma_format != 2) {
    picture_fill_black(picture);
    return;
  }
  std::memset(picture->y, 16, w * static_cast<size_t>(h));
  const int32_t rows = interpolated ? h / 2 : h;
  for (uint8_t* plane : {picture->cb, picture->cr})
    for (int32_t r = 0; r < rows; ++r) std::memset(plane + static_cast<size_t>(r) * w, 128, w / 2);
}

namespace {

// The lines of one field (parity 0 top, 1 bottom) of what picture_fill_black_decoded fills.
void fill_black_field(PictureBuffer* picture, int32_t chroma_format, int32_t parity) {
  picture_forget_contents(picture);
  const size_t w = static_cast<size_t>(picture->width);
  const int32_t h = picture->height;
  const bool interpolated = chroma_format == 1 && picture->width >= 2 && h >= 4 && h % 4 == 0;
  const int32_t chroma_rows = interpolated ? h / 2 : h;
  const size_t chroma_columns = interpolated || chroma_format == 2 ? w / 2 : w;
  for (int32_t r = parity; r < h; r += 2) std::memset(picture->y + static_cast<size_t>(r) * w, 16, w);
  for (uint8_t* plane : {picture->cb, picture->cr})
    for (int32_t r = parity; r < chroma_rows; r += 2)
      std::memset(plane + static_cast<size_t>(r) * w, 128, chroma_columns);
}

}  // namespace

PictureBuffer* picture_clone(const PictureBuffer* picture) {
  if (!picture) return nullptr;
  PictureBuffer* copy = picture_new(picture->width, picture->height);
  if (!copy) return nullptr;
  const size_t plane = static_cast<size_t>(picture->width) * static_cast<size_t>(picture->height);
  std::memcpy(copy->y, picture->y, plane);
  std::memcpy(copy->cb, picture->cb, plane);
  std::memcpy(copy->cr, picture->cr, plane);
  copy->fill_pending = picture->fill_pending;
  copy->field_source = picture->field_source;
  copy->field_parity = picture->field_parity;
  copy->field_fill_pending = picture->field_fill_pending;
  copy->field_fill_parity = picture->field_fill_parity;
  return copy;
}

void picture_release(PictureBuffer* picture) {
  if (!picture) return;
  if (--picture->reference_count > 0) return;
  drop_block(picture);
  std::free(picture);
}

PictureBuffer* picture_share(const PictureBuffer* picture) {
  if (!picture) return nullptr;
  auto* p = static_cast<PictureBuffer*>(std::malloc(sizeof(PictureBuffer)));
  if (!p) return nullptr;
  *p = *picture;
  p->reference_count = 1;
  ++p->block->holders;
  return p;
}

int32_t picture_share_planes(PictureBuffer* picture, const PictureBuffer* from) {
  if (!picture || !from || picture->width != from->width || picture->height != from->height) return 0;
  if (picture->block == from->block) return 1;
  drop_block(picture);
  picture->raw = from->raw;
  picture->y = from->y;
  picture->cb = from->cb;
  picture->cr = from->cr;
  picture->block = from->block;
  picture->fill_pending = from->fill_pending;
  picture->field_source = from->field_source;
  picture->field_parity = from->field_parity;
  picture->field_fill_pending = from->field_fill_pending;
  picture->field_fill_parity = from->field_fill_parity;
  ++picture->block->holders;
  return 1;
}

void picture_defer_field_copy(PictureBuffer* picture, const PictureBuffer* from, int32_t parity) {
  if (!picture || !picture->fill_pending || !from || from->width != picture->width || from->height != picture->height)
    return;
  picture->field_source = from;
  picture->field_parity = parity ? 1 : 0;
}

bool picture_planes_shared(const PictureBuffer* picture) { return picture && picture->block->holders > 1; }

void picture_defer_fill(PictureBuffer* picture, int32_t chroma_format) {
  if (picture) picture->fill_pending = 1 + chroma_format;
}

void picture_settle(PictureBuffer* picture) {
  if (picture_fill_pending(picture) || (picture && picture->field_fill_pending)) picture_make_writable(picture);
}

int32_t picture_take_field_fill(PictureBuffer* picture, int32_t parity, bool other_field_read) {
  if (!picture) return 0;
  int32_t taken = 0;
  const int32_t whole = picture->fill_pending - 1;
  const int32_t field = picture->field_fill_pending - 1;
  if (whole >= 1 && whole <= 3 && !(picture->field_source && picture->field_parity == parity)) {
    taken = whole;
    picture->fill_pending = 0;
    // The other field's lines: black when it comes (now, when they may be read first),
    // unless a copy of another picture's.
    if (!picture->field_source) {
      picture->field_fill_pending = 1 + whole;
      picture->field_fill_parity = parity ? 0 : 1;
      if (other_field_read && picture_make_writable(picture)) return taken;
    }
  } else if (field >= 1 && field <= 3 && picture->field_fill_parity == parity) {
    taken = field;
    picture->field_fill_pending = 0;
  }
  // Writable without doing the other field's fill, kept deferred.
  const int32_t kept = picture->field_fill_pending;
  picture->field_fill_pending = 0;
  picture_make_writable(picture);
  picture->field_fill_pending = kept;
  return taken;
}

int32_t picture_drop_deferred_fill(PictureBuffer* picture) {
  if (!picture) return 1;
  picture->fill_pending = 0;
  picture->field_source = nullptr;
  picture->field_fill_pending = 0;
  return picture_make_writable(picture);
}

int32_t picture_make_writable(PictureBuffer* picture) {
  if (!picture) return 1;
  PlaneBlockState* block = picture->block;
  if (block->holders > 1) {
    PictureBuffer copy = *picture;
    if (!take_fresh_block(&copy)) return 0;
    std::memcpy(copy.y, picture->y, static_cast<size_t>(3 * samples_of(picture)));
    // The same samples: the same ids.
    if (const uint64_t* known = picture_known_contents(picture)) {
      std::copy_n(known, content_count(samples_of(picture)), copy.block->contents);
      copy.block->contents_width = picture->width;
    }
    --block->holders;
    *picture = copy;
  } else {
    forget_derived(block);
  }
  if (picture->fill_pending) {
    const int32_t chroma_format = picture->fill_pending - 1;
    picture->fill_pending = 0;
    picture_fill_black_decoded(picture, chroma_format);
  }
  if (picture->field_fill_pending) {
    const int32_t chroma_format = picture->field_fill_pending - 1;
    picture->field_fill_pending = 0;
    fill_black_field(picture, chroma_format, picture->field_fill_parity);
  }
  if (const PictureBuffer* from = picture->field_source) {
    picture->field_source = nullptr;
    picture_forget_contents(picture);
    const size_t w = static_cast<size_t>(picture->width);
    const uint8_t* const source_planes[3] = {from->y, from->cb, from->cr};
    uint8_t* const planes[3] = {picture->y, picture->cb, picture->cr};
    for (int k = 0; k < 3; ++k)
      for (int32_t row = picture->field_parity; row < picture->height; row += 2)
        std::memcpy(planes[k] + row * w, source_planes[k] + row * w, w);
  }
  return 1;
}

void picture_interpolate_chroma(PictureBuffer* picture, ChromaUpsampleFn upsample) {
  if (!picture || !upsample) return;
  const ChromaUpsampleFn held = picture->block->interpolated_by;
  if (held == upsample) return;
  // The right halves are read only once interpolated. Another picture that shares the samples
  // may hold another interpolation (progressive_frame is a picture's own): the picture gets a
  // copy of its own, or, when none can be made, keeps the other interpolation.
  if (held && picture->block->holders > 1 && !picture_make_writable(picture)) return;
  forget_derived(picture->block);
  picture_forget_contents(picture);
  upsample(picture);
  picture->block->interpolated_by = upsample;
}

PictureBuffer* picture_scaled_copy(const PictureBuffer* picture, uint64_t scaler_serial) {
  if (!picture) return nullptr;
  PictureBuffer* scaled = picture->block->scaled;
  if (!scaled || picture->block->scaled_by != scaler_serial) return nullptr;
  ++scaled->reference_count;
  return scaled;
}

void picture_keep_scaled(PictureBuffer* picture, PictureBuffer* scaled, uint64_t scaler_serial) {
  if (!picture || !scaled || scaled == picture) return;
  PlaneBlockState* block = picture->block;
  ++scaled->reference_count;
  picture_release(block->scaled);
  block->scaled = scaled;
  block->scaled_by = scaler_serial;
}

namespace {

// out = (wa * a + wb * b + round) >> shift over one row of n samples, round half the divisor.
// The weights are constants of the routine, so that the compiler makes 16-bit vector code.
template <int32_t Wa, int32_t Wb, int32_t Shift>
void blend_row(uint8_t* out, const uint8_t* a, const uint8_t* b, int32_t n) {
  for (int32_t i = 0; i < n; ++i)
    out[i] = static_cast<uint8_t>((Wa * a[i] + Wb * b[i] + (1 << (Shift - 1))) >> Shift);
}

struct PortableRows {
  template <int32_t Wa, int32_t Wb, int32_t Shift>
  static void blend(uint8_t* out, const uint8_t* a, const uint8_t* b, int32_t n) {
    blend_row<Wa, Wb, Shift>(out, a, b, n);
  }
};

#if defined(__x86_64__)

// The weighted sums of interleaved sample pairs in one multiply-add of bytes (weights below
// 128), and the rounded shift as a rounding multiply by 2^(15 - shift):
// (x 2^(15 - shift) + 2^14) >> 15 is (x + 2^(shift - 1)) >> shift for every x >= 0.
TARVO_AVX2 void blend_row_avx2(uint8_t* out, const uint8_t* a, const uint8_t* b, int32_t n, int32_t wa,
                               int32_t wb, int32_t shift) {
  const __m256i w = _mm256_set1_epi16(static_cast<int16_t>(wa | (wb << 8)));
  const __m256i m = _mm256_set1_epi16(static_cast<int16_t>(1 << (15 - shift)));
  int32_t i = 0;
  for (; i + 32 <= n; i += 32) {
    const __m256i va = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + i));
    const __m256i vb = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + i));
    const __m256i lo = _mm256_mulhrs_epi16(_mm256_maddubs_epi16(_mm256_unpacklo_epi8(va, vb), w), m);
    const __m256i hi = _mm256_mulhrs_epi16(_mm256_maddubs_epi16(_mm256_unpackhi_epi8(va, vb), w), m);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), _mm256_packus_epi16(lo, hi));
  }
  for (; i + 16 <= n; i += 16) {
    const __m128i va = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + i));
    const __m128i vb = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + i));
    const __m128i lo = _mm_mulhrs_epi16(_mm_maddubs_epi16(_mm_unpacklo_epi8(va, vb), _mm256_castsi256_si128(w)),
                                        _mm256_castsi256_si128(m));
    const __m128i hi = _mm_mulhrs_epi16(_mm_maddubs_epi16(_mm_unpackhi_epi8(va, vb), _mm256_castsi256_si128(w)),
                                        _mm256_castsi256_si128(m));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_packus_epi16(lo, hi));
  }
  for (; i < n; ++i) out[i] = static_cast<uint8_t>((wa * a[i] + wb * b[i] + (1 << (shift - 1))) >> shift);
}

struct Avx2Rows {
  template <int32_t Wa, int32_t Wb, int32_t Shift>
  static void blend(uint8_t* out, const uint8_t* a, const uint8_t* b, int32_t n) {
    static_assert(Wa < 128 && Wb < 128 && Shift >= 1 && Shift < 15);
    blend_row_avx2(out, a, b, n, Wa, Wb, Shift);
  }
};

#endif  // __x86_64__

// 4:2:0 rows c[k] (left half of rows 0..H/2-1) to 4:2:2 rows out[r] (right half of rows
// 0..H-1), the two output rows between c[k] and c[k+1] a quarter and three quarters of the way.
template <class Rows>
void upsample_progressive(uint8_t* plane, int32_t width, int32_t height) {
  if (width < 2 || height < 2) return;
  const size_t w = static_cast<size_t>(width);
  const int32_t n = width / 2;
  const int32_t rows = height / 2;
  auto c = [&](int32_t k) { return plane + static_cast<size_t>(k) * w; };
  auto out = [&](int32_t r) { return plane + static_cast<size_t>(r) * w + n; };
  std::memcpy(out(0), c(0), static_cast<size_t>(n));
  for (int32_t k = 0; k + 1 < rows; ++k) {
    Rows::template blend<3, 1, 2>(out(2 * k + 1), c(k), c(k + 1), n);
    Rows::template blend<1, 3, 2>(out(2 * k + 2), c(k), c(k + 1), n);
  }
  std::memcpy(out(height - 1), c(rows - 1), static_cast<size_t>(n));
}

// The same per field: each field's chroma rows sit a quarter of a field row lower (top field)
// or higher (bottom field) than its luma rows, hence the 5/3, 1/7 and 7/1, 3/5 weights.
template <class Rows>
void upsample_interlaced(uint8_t* plane, int32_t width, int32_t height) {
  if (width < 2 || height < 4) return;
  const size_t w = static_cast<size_t>(width);
  const int32_t n = width / 2;
  auto c = [&](int32_t k) { return plane + static_cast<size_t>(k) * w; };
  auto out = [&](int32_t r) { return plane + static_cast<size_t>(r) * w + n; };
  std::memcpy(out(0), c(0), static_cast<size_t>(n));
  std::memcpy(out(1), c(1), static_cast<size_t>(n));
  for (int32_t m = 0; m + 2 <= height / 4; ++m) {
    const uint8_t* t0 = c(2 * m);
    const uint8_t* t1 = c(2 * m + 2);
    const uint8_t* b0 = c(2 * m + 1);
    const uint8_t* b1 = c(2 * m + 3);
    Rows::template blend<5, 3, 3>(out(4 * m + 2), t0, t1, n);
    Rows::template blend<1, 7, 3>(out(4 * m + 4), t0, t1, n);
    Rows::template blend<7, 1, 3>(out(4 * m + 3), b0, b1, n);
    Rows::template blend<3, 5, 3>(out(4 * m + 5), b0, b1, n);
  }
  std::memcpy(out(height - 2), c(height / 2 - 2), static_cast<size_t>(n));
  std::memcpy(out(height - 1), c(height / 2 - 1), static_cast<size_t>(n));
}

using PlaneFn = void (*)(uint8_t* plane, int32_t width, int32_t height);

// The plane routine of one level: [0] progressive, [1] interlaced.
const PlaneFn* planes_at(int32_t level) {
  static constexpr PlaneFn kPortable[2] = {upsample_progressive<PortableRows>, upsample_interlaced<PortableRows>};
#if defined(__x86_64__)
  static constexpr PlaneFn kAvx2[2] = {upsample_progressive<Avx2Rows>, upsample_interlaced<Avx2Rows>};
  if (level >= kSimdAvx2) return kAvx2;
#endif
  (void)level;
  return kPortable;
}

const PlaneFn* best_planes() {
  static const PlaneFn* planes = planes_at(simd_level());
  return planes;
}

}  // namespace

void upsample_chroma_progressive(uint8_t* plane, int32_t width, int32_t height) {
  best_planes()[0](plane, width, height);
}

void upsample_chroma_interlaced(uint8_t* plane, int32_t width, int32_t height) {
  best_planes()[1](plane, width, height);
}

namespace {

using BlendRowFn = void (*)(uint8_t* out, const uint8_t* a, const uint8_t* b, int32_t n, int32_t wa, int32_t wb,
                           int32_t shift);

void blend_row_plain(uint8_t* out, const uint8_t* a, const uint8_t* b, int32_t n, int32_t wa, int32_t wb,
                     int32_t shift) {
  const int32_t round = 1 << (shift - 1);
  for (int32_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>((wa * a[i] + wb * b[i] + round) >> shift);
}

BlendRowFn best_blend_row() {
#if defined(__x86_64__)
  static const BlendRowFn row = simd_level() >= kSimdAvx2 ? blend_row_avx2 : blend_row_plain;
#else
  static const BlendRowFn row = blend_row_plain;
#endif
  return row;
}

constexpr ChromaRowBlend copy_of(int32_t row) {
  return ChromaRowBlend{row, row, kChromaCopyWeight, 0, kChromaCopyShift};
}

}  // namespace

// The rows of upsample_progressive and upsample_interlaced, one at a time.
ChromaRowBlend chroma_row_blend(int32_t height, bool interlaced, int32_t r) {
  if (!interlaced) {
    if (r == 0) return copy_of(0);
    if (r == height - 1) return copy_of(height / 2 - 1);
    const int32_t k = (r - 1) / 2;
    return r % 2 ? ChromaRowBlend{k, k + 1, 3, 1, 2} : ChromaRowBlend{k, k + 1, 1, 3, 2};
  }
  if (r < 2) return copy_of(r);
  if (r >= height - 2) return copy_of(height / 2 - (height - r));
  // Row f of field `parity`, between field chroma rows m and m + 1 of it.
  const int32_t parity = r % 2, f = r / 2, m = (f - 1) / 2;
  const int32_t a = 2 * m + parity, b = 2 * m + 2 + parity;
  if (parity == 0) return f % 2 ? ChromaRowBlend{a, b, 5, 3, 3} : ChromaRowBlend{a, b, 1, 7, 3};
  return f % 2 ? ChromaRowBlend{a, b, 7, 1, 3} : ChromaRowBlend{a, b, 3, 5, 3};
}

ChromaRowBlend picture_chroma_row_blend(const PictureBuffer* picture, int32_t r) {
  return chroma_row_blend(picture->height, picture->output_upsample == upsample_chroma_frame_interlaced, r);
}

void chroma_blend_row_plain(uint8_t* out, const uint8_t* first, const uint8_t* second, int32_t n,
                            const ChromaRowBlend& blend) {
  blend_row_plain(out, first, second, n, blend.first_weight, blend.second_weight, blend.shift);
}

bool picture_defer_interpolation(PictureBuffer* picture, ChromaUpsampleFn upsample) {
  if (!picture || (upsample != upsample_chroma_frame_interlaced && upsample != upsample_chroma_frame_progressive))
    return false;
  if (picture->width < 2 || picture->height < 4 || picture->height % 4 != 0) return false;
  picture->output_upsample = upsample;
  return true;
}

const uint8_t* picture_chroma_row(const PictureBuffer* picture, const uint8_t* plane, int32_t r, uint8_t* scratch) {
  const ChromaRowBlend blend = picture_chroma_row_blend(picture, r);
  const size_t w = static_cast<size_t>(picture->width);
  const uint8_t* first = plane + static_cast<size_t>(blend.first) * w;
  if (blend.second_weight == 0) return first;  // a copy of the 4:2:0 row
  best_blend_row()(scratch, first, plane + static_cast<size_t>(blend.second) * w, picture->width / 2,
                   blend.first_weight, blend.second_weight, blend.shift);
  return scratch;
}

int32_t upsample_chroma_at(int32_t level, bool interlaced, uint8_t* plane, int32_t width, int32_t height) {
  if (level < kSimdPlain || level > simd_level()) return 0;
  planes_at(level)[interlaced ? 1 : 0](plane, width, height);
  return 1;
}

void upsample_chroma_frame_interlaced(PictureBuffer* picture) {
  upsample_chroma_interlaced(picture->cb, picture->width, picture->height);
  upsample_chroma_interlaced(picture->cr, picture->width, picture->height);
}

void upsample_chroma_frame_progressive(PictureBuffer* picture) {
  upsample_chroma_progressive(picture->cb, picture->width, picture->height);
  upsample_chroma_progressive(picture->cr, picture->width, picture->height);
}

void no_chroma_upsampling(PictureBuffer*) {}

void picture_store_add_user() {
  SpareBlocks& s = spare_blocks();
  std::lock_guard<std::mutex> hold(s.lock);
  ++s.users;
}

void picture_store_remove_user() {
  SpareBlocks& s = spare_blocks();
  uint8_t* freed[kSparePlaneBlocks] = {};
  {
    std::lock_guard<std::mutex> hold(s.lock);
    if (s.users > 0) --s.users;
    if (s.users > 0) return;
    trim_spares(s, kPictureIdleSpareBytes, freed);
  }
  for (uint8_t* b : freed) std::free(b);
}

size_t picture_store_spare_bytes() {
  SpareBlocks& s = spare_blocks();
  std::lock_guard<std::mutex> hold(s.lock);
  return s.bytes;
}

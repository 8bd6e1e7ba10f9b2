// Decoded pictures: reference-counted three-plane buffers, and the in-place 4:2:0 to 4:2:2
// chroma interpolation that prepares a picture for output.
#pragma once

#include <cstddef>
#include <cstdint>

struct PictureBuffer;

using ChromaUpsampleFn = void (*)(PictureBuffer* picture);

// The state of one plane block, kept with it. Pictures with the same samples share one block:
// a picture concealed whole as a copy of its reference holds the reference's block instead of
// a copy, and a picture about to be written while another holds its block gets a copy first
// (picture_make_writable). What was made from the samples goes with them, so that pictures
// sharing them make it once.
struct PlaneBlockState {
  int32_t holders;                   // pictures whose planes lie in the block
  ChromaUpsampleFn interpolated_by;  // the interpolation the chroma right halves hold, or null
  PictureBuffer* scaled;             // one reference: the display picture made from the samples
  uint64_t scaled_by;                // serial of the scaler that made it
  // The content ids of the block's macroblocks (see picture_macroblock_contents), in the same
  // allocation after the state; known only while contents_width is the picture width.
  uint64_t* contents;
  int32_t contents_width;
};

// Every plane is width x height bytes with the width as its row stride. 4:2:0 chroma lies in
// the left half of the upper half of its plane; interpolation writes 4:2:2 chroma into the
// right half, so the decoded samples stay usable as a prediction reference.
struct PictureBuffer {
  int32_t height;
  int32_t width;
  int32_t reference_count;
  uint8_t* raw;  // the plane block, 3 * width * height + 16 bytes, and its state after them
  uint8_t* y;
  uint8_t* cb;
  uint8_t* cr;
  PlaneBlockState* block;     // in the same allocation as the planes
  int32_t fill_pending;  // 0, or 1 + the chroma format of a black fill not yet done
  // With a deferred fill: a field whose lines are to be those of the same field of another
  // picture (a first field concealed whole), or null.
  const PictureBuffer* field_source;
  int32_t field_parity;  // of that field: 0 top, 1 bottom
  // 0, or 1 + the chroma format of a black fill not yet done of the lines of one field alone
  // (field_fill_parity, 0 top, 1 bottom): a field pair whose first field has been written.
  int32_t field_fill_pending;
  int32_t field_fill_parity;
  // The interpolation whose 4:2:2 rows output is to make as it reads them
  // (picture_chroma_row), in place of the right halves; null: the right halves hold them.
  ChromaUpsampleFn output_upsample;
};

// The largest picture the store makes, in samples per plane. Sizes come straight from the
// stream (14 bits each), so without a bound a header could ask for almost a gigabyte per
// picture, and a decoder holds up to twenty-three of them.
constexpr int64_t kPictureMaxSamples = int64_t{4096} * 4096;

// The fewest bits an intra-coded picture spends on one macroblock: an MPEG-1 D picture's
// macroblock with DC sizes 0 (those of an I picture take more); neither may skip one.
constexpr int64_t kMinIntraMacroblockBits = 19;

// How many times the whole input the smallest coding of one intra picture may need before a
// header naming that picture size counts as damage. A few bytes of headers do give a picture
// (concealed whole) as other decoders give it, so only sizes far beyond the input are damage.
constexpr int64_t kPictureCarryFactor = 32;

// Whether an input of input_size bytes could carry a picture of the size: a header that names
// a picture far larger is damage, and pictures of that size from so small a file would be
// concealed whole, each at the cost of its full size, while a small file holds thousands.
inline bool picture_fits_input(int32_t width, int32_t height, int64_t input_size) {
  const int64_t macroblocks = ((int64_t{width} + 15) / 16) * ((int64_t{height} + 15) / 16);
  return macroblocks * kMinIntraMacroblockBits <= kPictureCarryFactor * input_size * 8;
}

// A picture with reference count 1 and uninitialised planes; null when a size is not positive,
// the picture exceeds kPictureMaxSamples or an allocation fails.
PictureBuffer* picture_new(int32_t width, int32_t height);
// A copy of the three planes in a new picture; null for null or on allocation failure.
PictureBuffer* picture_clone(const PictureBuffer* picture);
// Sets every luma sample to 16 and every chroma sample to 128 (black). The decoder fills each
// new picture so, so that an area no slice reaches (a file cut short) looks the same on every
// run. Null is ignored.
void picture_fill_black(PictureBuffer* picture);
// The same for the samples that decoding writes and output reads in the given chroma format
// (1 4:2:0, 2 4:2:2, 3 4:4:4): the luma plane; of each chroma plane in 4:2:0 the left half of
// the upper rows, from which interpolation makes the right half, in 4:2:2 the left half of
// every row, else (and for a picture too small to interpolate) all of it. Half or less of the
// full fill for 4:2:0.
void picture_fill_black_decoded(PictureBuffer* picture, int32_t chroma_format);
// Drops one reference; the last one frees the picture (and its plane block with the last of
// its holders). Null is ignored.
void picture_release(PictureBuffer* picture);

// The most bytes of plane blocks kept while no decoder is open: the next file opened (the
// editor opens one file after another, a fuzz target thousands) takes its first pictures from
// them instead of fresh pages, while a closed file leaves no more than this behind. Four
// 1920x1088 pictures, or a frame cache's worth of 720x576 ones.
constexpr size_t kPictureIdleSpareBytes = size_t{26} << 20;

// The plane blocks of released pictures are kept for the next pictures of their size (up to
// a frame cache's worth, at most 192 MiB). Each open decoder is a user of the store; when
// the last user goes, the kept blocks beyond kPictureIdleSpareBytes are freed, the largest
// first.
void picture_store_add_user();
void picture_store_remove_user();
// Bytes of plane blocks kept for reuse.
size_t picture_store_spare_bytes();

// Which samples each macroblock of a frame holds, so that concealment need not copy what a
// plane block already holds. A damaged picture is mostly a copy of its reference, and the
// block it is decoded into was released by an earlier picture of the same stream (as a rule
// the oldest the frame cache let go), which holds the same copy wherever none of the pictures
// between brought macroblocks of their own: only the rest is copied.
//
// Each macroblock (at index row * (width / 16) + column) of a block has a content id, 0 for
// "not known". Two blocks whose macroblock has the same non-zero id hold the same samples
// there: the luma, and the chroma that decoding writes (in 4:2:0 and 4:2:2 the left halves of
// the chroma planes). Ids are kept only by the slice layer, for frame pictures; every other
// write of samples forgets a block's ids (picture_forget_contents), and a block from
// picture_new knows none.
//
// The picture's ids, made known (all 0) when they were not; null for a picture narrower or
// lower than a macroblock.
uint64_t* picture_macroblock_contents(const PictureBuffer* picture);
// The picture's ids when they are known, else null.
uint64_t* picture_known_contents(const PictureBuffer* picture);
// Forgets the picture's ids, before its samples are written otherwise. Null is ignored.
void picture_forget_contents(PictureBuffer* picture);
// An id no block has had before.
uint64_t picture_new_content_id();
// picture_new for a picture that the decoder writes: a plane block of an earlier picture keeps
// the ids it knows.
PictureBuffer* picture_new_for_decoding(int32_t width, int32_t height);
// Whether picture_new_for_decoding keeps what a block knows (the default); with false it is
// picture_new, so that tests and benchmarks can set decoding with ids beside decoding without.
void picture_store_keep_contents(bool keep);

// A new picture (reference count 1) with the same samples, sharing the plane block; null for
// null or on allocation failure.
PictureBuffer* picture_share(const PictureBuffer* picture);
// The picture takes the samples of another of the same size by sharing its plane block; its
// own block is let go. Sizes that differ leave it unchanged (0); 1 otherwise.
int32_t picture_share_planes(PictureBuffer* picture, const PictureBuffer* from);
// Whether another picture holds the same plane block.
bool picture_planes_shared(const PictureBuffer* picture);
// Defers picture_fill_black_decoded until the picture is first written or settled: a picture
// that ends up sharing its reference's samples is never filled.
void picture_defer_fill(PictureBuffer* picture, int32_t chroma_format);
inline bool picture_fill_pending(const PictureBuffer* picture) { return picture && picture->fill_pending != 0; }
// With a deferred fill: the lines of one field (parity 0 top, 1 bottom) are to be those of the
// same field of `from`, which must outlive the deferral; they are copied when the fill is done.
// Taking another picture's samples (picture_share_planes) drops the deferral.
void picture_defer_field_copy(PictureBuffer* picture, const PictureBuffer* from, int32_t parity);
// Does a deferred fill (and field copy, and a field's fill). Null is ignored.
void picture_settle(PictureBuffer* picture);
// For a writer of one field (parity 0 top, 1 bottom) that makes black itself whatever it does
// not write of that field's lines: drops the deferred fill of those lines and returns its
// chroma format (0 when none of 1 to 3 is pending for them). The other field's lines keep
// theirs deferred (as a field fill), or get it now when the writer may read them
// (other_field_read); then as picture_make_writable.
int32_t picture_take_field_fill(PictureBuffer* picture, int32_t parity, bool other_field_read);
// Drops a deferred fill (and field copy) without doing it, for a writer that makes black
// itself whatever it does not write; then as picture_make_writable.
int32_t picture_drop_deferred_fill(PictureBuffer* picture);
// Before samples are written: a copy of a shared block of its own, a deferred fill done, and
// what was made from the old samples forgotten. 0 when the copy cannot be allocated (the
// picture is then unchanged), 1 otherwise; null is ignored (1).
int32_t picture_make_writable(PictureBuffer* picture);
// Interpolates the chroma for output with the routine, unless the block already holds its
// result; a block shared with a picture interpolated otherwise is copied first.
void picture_interpolate_chroma(PictureBuffer* picture, ChromaUpsampleFn upsample);
// The display picture kept with the samples by the scaler of that serial, with one more
// reference for the caller; null when none is kept.
PictureBuffer* picture_scaled_copy(const PictureBuffer* picture, uint64_t scaler_serial);
// Keeps the display picture made from the samples (one more reference on it).
void picture_keep_scaled(PictureBuffer* picture, PictureBuffer* scaled, uint64_t scaler_serial);

// Lets output make the picture's 4:2:2 chroma rows with the routine as it reads them, without
// writing the right halves: for a picture output unscaled that saves a pass over memory.
// False (nothing changes) for a routine or picture size the rows cannot be made for.
bool picture_defer_interpolation(PictureBuffer* picture, ChromaUpsampleFn upsample);
// How the interpolation makes 4:2:2 row r of a chroma plane: from the 4:2:0 rows `first` and
// `second` (rows of the plane's left half), sample by sample
// (first_weight * a + second_weight * b + 2^(shift - 1)) >> shift. A row that repeats a 4:2:0
// row has the weights 8 and 0 and the shift 3, so that every row is made by the one formula.
struct ChromaRowBlend {
  int32_t first, second;
  int32_t first_weight, second_weight;
  int32_t shift;
};
constexpr int32_t kChromaCopyWeight = 8;
constexpr int32_t kChromaCopyShift = 3;
// The blend of row r (0..height - 1) for a picture of that height, a multiple of 4, as the
// interlaced (interlaced true) or progressive in-place routine makes it.
ChromaRowBlend chroma_row_blend(int32_t height, bool interlaced, int32_t r);
// The blend of row r of a picture with a deferred interpolation.
ChromaRowBlend picture_chroma_row_blend(const PictureBuffer* picture, int32_t r);
// One blended row of n samples, one sample at a time: the reference of the faster rows.
void chroma_blend_row_plain(uint8_t* out, const uint8_t* first, const uint8_t* second, int32_t n,
                            const ChromaRowBlend& blend);
// The 4:2:2 row r of chroma plane `plane` of a picture with a deferred interpolation, as the
// in-place routine would leave it in the right half: made in `scratch` (width / 2 bytes) or a
// decoded row of the plane itself.
const uint8_t* picture_chroma_row(const PictureBuffer* picture, const uint8_t* plane, int32_t r, uint8_t* scratch);

// Chroma interpolation of one plane, in place (width and height are the picture's).
void upsample_chroma_interlaced(uint8_t* plane, int32_t width, int32_t height);
void upsample_chroma_progressive(uint8_t* plane, int32_t width, int32_t height);
// The same with the row routines of one instruction-set level (a SimdLevel; the plain and
// SSE2 levels share the portable rows), for tests and benchmarks; 0 for a level the processor
// does not run (nothing is written), else 1.
int32_t upsample_chroma_at(int32_t level, bool interlaced, uint8_t* plane, int32_t width, int32_t height);
// Both chroma planes of a picture.
void upsample_chroma_frame_interlaced(PictureBuffer* picture);
void upsample_chroma_frame_progressive(PictureBuffer* picture);
void no_chroma_upsampling(PictureBuffer* picture);

// The display scaler: resamples output pictures horizontally to the display aspect ratio and
// crops them to the display size, one row at a time through precomputed Lanczos-3 tables.
#pragma once

#include <cstdint>

#include "decode/decoder_options.h"
#include "decode/headers.h"
#include "decode/picture_store.h"

struct ScaleKernel;

// One resampling direction for one kind of plane.
struct ScaleFilter {
  int32_t rows;                // rows produced
  int32_t output_width;        // samples produced per row
  int32_t source_step;         // bytes from one source row to the next
  int32_t source_offset;       // first sample of the first row used
  int32_t destination_step;
  int32_t destination_offset;
  int32_t output_count;        // entries of the tables (the output width)
  int32_t taps;                // source samples per output sample
  int32_t* source_index;       // owned, output_count x taps columns in 0..source width - 1
  int32_t* weights;            // owned, output_count x taps weights in 16.16
  int32_t source_width;        // columns read from the source offset
  ScaleKernel* kernel;         // owned, or null: the tables laid out for the vector routines
};

// Which table rule both filters of a set-up follow: output narrower than, as wide as or wider
// than the source window.
enum ScaleDirection : int32_t { kScaleDown, kScaleIdentity, kScaleUp };

// The luma filter, then the chroma filter (used for both chroma planes).
struct ScalerSetup {
  ScaleFilter luma;
  ScaleFilter chroma;
  uint64_t serial;  // one per setup made in the process: names the scaler a picture was made by
  ScaleDirection direction;
  // 0 until the columns, weights and vector layout of both filters are filled in: a set-up
  // gives its geometry (and rewrites the sequence's display sizes) at once, and costs the
  // tables only when a picture is scaled with it. A size change met while seeking, or a size
  // of which no frame is read, never pays for them.
  int32_t tables_made;
};

double lanczos3(double x);

// Fill output_count, taps and the tables (and source_width); 0 when a table cannot be
// allocated, with nothing left allocated.
int32_t scale_filter_up(int32_t source_width, int32_t output_width, ScaleFilter* f);
int32_t scale_filter_down(int32_t source_width, int32_t output_width, ScaleFilter* f);
int32_t scale_filter_identity(int32_t width, ScaleFilter* f);

// Lays the tables out for the vector routines of the processor (the kernel), where they take
// the filter and there is memory; a filter without one has them laid out at each scale_plane
// or is scaled by other routines.
void scale_filter_prepare(ScaleFilter* f);

// Frees the tables and the kernel of a filter; null ones are ignored.
void scale_filter_free(ScaleFilter* f);

// Resamples the filter's rows of one plane with the fastest routines the processor runs.
void scale_plane(const uint8_t* source, uint8_t* destination, const ScaleFilter* f);
// The same, every tap through the column table: the reference scale_plane is tested against.
void scale_plane_plain(const uint8_t* source, uint8_t* destination, const ScaleFilter* f);
// The same with the routines of one instruction-set level (a SimdLevel; plain: as
// scale_plane_plain), for tests and benchmarks; a level the processor does not run does nothing
// and gives 0, else 1.
int32_t scale_plane_at(int32_t level, const uint8_t* source, uint8_t* destination, const ScaleFilter* f);

// Null: no scaling (aspect scaling off, the display width is horizontal_size, no sensible
// size, or an allocation failed). May replace the display sizes of the sequence by the coded
// size when they are 0 or larger than the coded size.
ScalerSetup* scaler_setup_from_sequence(SequenceHeaderInfo* seq, const DecoderOptions* options);
// A scaler to the given width with at most max_height rows; null when the width is the
// sequence's horizontal_size or no scaler can be made.
ScalerSetup* scaler_setup_for_size(SequenceHeaderInfo* seq, int32_t width, int32_t max_height);
void scaler_free(ScalerSetup* setup);
// Fills the set-up's tables (allocated by the set-up) when they are not yet filled; the same
// columns and weights as scale_filter_down, _identity or _up give. scale_picture calls it.
void scaler_make_tables(ScalerSetup* setup);

// The picture itself for a null setup; otherwise a new picture of the display size, or the
// picture itself when the new one cannot be allocated or the picture is not the one the
// setup was made for.
PictureBuffer* scale_picture(PictureBuffer* picture, ScalerSetup* setup);

#include "decode/frame_access.h"

#include <cstring>
#include <mutex>

#include "decode/gop_index.h"
#include "decode/index_file.h"
#include "decode/slice.h"
#include "decode/timecode_index.h"

namespace {

// The extra frame of a repeated field gets the other parity of the output order.
inline int32_t other_parity(const Mpeg2Decoder* dec) { return dec->field_order == 0 ? 1 : 0; }

inline bool repeats_field(const Mpeg2Decoder* dec, const FrameDescriptor& f) {
  return repeated_field_adds_frame(f.repeat_first_field, f.top_field_first, dec->field_order);
}

inline FrameCacheEntry* answer_if(FrameCacheEntry* entry, int64_t n, FrameCacheEntry* answer) {
  return (entry && entry->frame.frame_number == n) ? entry : answer;
}

void release_references(Mpeg2Decoder* dec) {
  ReferenceSet& r = dec->references;
  if (r.forward && r.forward != r.backward) picture_release(r.forward);
  picture_release(r.backward);
  r.forward = nullptr;
  r.backward = nullptr;
}

// The output geometry for the sequence in force, never larger than the size fixed at open
// (callers size their frame buffers by it).
void refresh_output_params(Mpeg2Decoder* dec) {
  select_output_params(&dec->sequence, &dec->output, &dec->options);
  copy_output_size(dec->scaler, &dec->output);
  if (dec->output.width > dec->output_width) dec->output.width = dec->output_width;
  if (dec->output.height > dec->output_height) dec->output.height = dec->output_height;
}

// Frees the replaced scalers that no cached frame waits for any more.
void free_idle_scalers(Mpeg2Decoder* dec) {
  for (ScalerSetup*& retired : dec->retired_scalers) {
    if (!retired || frame_cache_awaits_scaler(&dec->cache, retired)) continue;
    scaler_free(retired);
    retired = nullptr;
  }
}

// The scaler being replaced stays with the cached frames that wait for it: in a slot of its
// own, or, with every slot taken, by making those frames ready now.
void retire_scaler(Mpeg2Decoder* dec, ScalerSetup* scaler) {
  if (!scaler) return;
  free_idle_scalers(dec);
  if (frame_cache_awaits_scaler(&dec->cache, scaler)) {
    for (ScalerSetup*& slot : dec->retired_scalers) {
      if (slot) continue;
      slot = scaler;
      return;
    }
    for (FrameCacheEntry* e = dec->cache.lowest; e; e = e->higher)
      if (e->scaler == scaler) prepare_frame(dec, e);
  }
  scaler_free(scaler);
}

// The sequence in force changed its picture size: a scaler to the output size fixed at open.
// The frames already cached were decoded under the old size and are made ready by the old
// scaler when they are asked for, as if they had been made ready before the change.
void rescale_for_size(Mpeg2Decoder* dec) {
  ScalerSetup* replaced = dec->scaler;
  dec->scaler = scaler_setup_for_size(&dec->sequence, dec->output_width, dec->output_height);
  retire_scaler(dec, replaced);
}

void apply_sequence_in_force(Mpeg2Decoder* dec) {
  refresh_output_params(dec);
  dec->progressive_sequence = sequence_progressive(&dec->sequence);
  apply_sequence_parameters(&dec->sequence, dec->work);
}

// A picture that is not decoded: when it is the first field of a pair, its second field is
// passed over too, so that it is not taken for a picture of its own (first_structure 0: not a
// field, or a header that did not parse, which is passed over alone).
void skip_picture(Mpeg2Decoder* dec, int32_t first_structure) {
  dec->work->prediction.first_field = 0;
  if (first_structure == 0) return;
  // Its matrices hold on all the same, as they do when the field is decoded.
  PictureHeaderInfo second;
  if (second_field_follows(&dec->reader, &dec->progressive_sequence, first_structure, &second))
    load_picture_quant_matrices(&second, dec->work);
}

// Decoding of an index entry begins under the headers that decoding the stream in order has
// there, whatever was decoded before and whichever index gave the entry: an entry that begins
// with a sequence header of its own needs nothing more.
void apply_headers_in_force(Mpeg2Decoder* dec) {
  DecoderReader* d = &dec->reader;
  const int64_t at = dec->gop.offset;
  if (!begins_with_sequence_header(d, at)) {
    const HeadersInForce h = headers_in_force_at(&dec->header_history, d, at);
    const bool resized = h.sequence.horizontal_size != dec->sequence.horizontal_size ||
                         h.sequence.vertical_size != dec->sequence.vertical_size;
    dec->sequence = h.sequence;
    if (resized) rescale_for_size(dec);
    apply_sequence_in_force(dec);
    install_quant_matrices(&h.matrices, dec->work);
  }
  reader_seek(d, at, 0);
}

// A field whose second field never came (a recording cut between two fields): the lines of
// the missing field repeat those of the decoded one, so that the frame is whole.
void conceal_missing_field(PictureBuffer* picture, int32_t decoded_structure) {
  if (!picture || !picture_make_writable(picture)) return;
  picture_forget_contents(picture);
  const int32_t missing_parity = decoded_structure == 1 ? 1 : 0;  // 1: the bottom lines
  const size_t w = static_cast<size_t>(picture->width);
  for (uint8_t* plane : {picture->y, picture->cb, picture->cr}) {
    for (int32_t row = missing_parity; row < picture->height; row += 2) {
      const int32_t from = missing_parity == 1 ? row - 1 : row + 1;
      if (from < 0 || from >= picture->height) continue;
      std::memcpy(plane + static_cast<size_t>(row) * w, plane + static_cast<size_t>(from) * w, w);
    }
  }
}

// A picture that nothing was written into is black (its deferred fill): it shares the black
// picture kept from the last such one of its size, so that the pictures of a damaged stream
// that bring no slice are not filled, interpolated and scaled one by one.
void settle_picture(Mpeg2Decoder* dec, PictureBuffer* picture) {
  // Written into: at most the black of a field that never was.
  if (!picture_fill_pending(picture)) return picture_settle(picture);
  if (picture->field_source) return picture_settle(picture);  // a field copied whole, not black
  PictureBuffer*& black = dec->black;
  const int32_t chroma_format = picture->fill_pending - 1;
  if (!black || black->width != picture->width || black->height != picture->height ||
      dec->black_chroma_format != chroma_format) {
    picture_release(black);
    black = picture_new(picture->width, picture->height);
    picture_fill_black_decoded(black, chroma_format);
    dec->black_chroma_format = chroma_format;
  }
  // Without a black picture to share, the fill is done in place.
  if (!black || !picture_share_planes(picture, black)) picture_settle(picture);
}

}  // namespace

int32_t needs_index_seek(const Mpeg2Decoder* dec, int64_t n) {
  const int64_t next = dec->next_frame.frame_number;
  if (dec->references.backward && next == n) return 0;
  int64_t limit = dec->gop.first_frame + dec->gop.frame_count;
  if (next + 10 > limit) limit = next + 10;
  if (next > 0 && next < n && n < limit) return 0;
  return 1;
}

void free_retired_scalers(Mpeg2Decoder* dec) {
  for (ScalerSetup*& retired : dec->retired_scalers) {
    scaler_free(retired);
    retired = nullptr;
  }
}

FrameCacheEntry* output_picture(Mpeg2Decoder* dec, PictureBuffer* picture, const FrameDescriptor* frame) {
  if (!picture) return nullptr;
  FrameCacheEntry* entry = frame_cache_insert(&dec->cache, picture, frame);
  if (entry) entry->scaler = dec->scaler;
  return entry;
}

void prepare_frame(Mpeg2Decoder* dec, FrameCacheEntry* entry) {
  if (!entry || entry->prepared) return;
  entry->prepared = 1;
  ScalerSetup* scaler = entry->scaler;
  entry->scaler = nullptr;
  PictureBuffer* picture = entry->picture;
  if (!picture) return;
  // Interpolation writes only the right half of each chroma plane, which prediction never
  // reads, so a picture still held as a reference may be prepared. Pictures that share their
  // samples (concealed whole as copies of their reference) share what is made from them too.
  const ChromaUpsampleFn upsample = dec->upsample[entry->frame.progressive_frame ? 1 : 0];
  // Unscaled output makes the 4:2:2 rows as it converts them, a pass over memory fewer.
  if (!scaler && picture_defer_interpolation(picture, upsample)) return;
  picture_interpolate_chroma(picture, upsample);
  if (!scaler) return;
  PictureBuffer* scaled = picture_scaled_copy(picture, scaler->serial);
  if (!scaled) {
    scaled = scale_picture(picture, scaler);
    if (scaled == picture) return;
    picture_keep_scaled(picture, scaled, scaler->serial);
  }
  entry->picture = scaled;  // the entry takes the scaled copy's one reference
  picture_release(picture);
}

namespace {

// Outputs a copy of the picture as the frame (the picture itself is output later): the same
// samples, shared.
FrameCacheEntry* output_copy(Mpeg2Decoder* dec, PictureBuffer* picture, const FrameDescriptor* frame,
                             int64_t n, FrameCacheEntry* answer) {
  PictureBuffer* clone = picture_share(picture);
  answer = answer_if(output_picture(dec, clone, frame), n, answer);
  picture_release(clone);
  return answer;
}

// The frame a repeated field adds after its picture: the next number, typed B, the other field
// first, no repeat of its own.
void become_extra_field_frame(const Mpeg2Decoder* dec, FrameDescriptor* frame) {
  frame->frame_number += 1;
  frame->top_field_first = other_parity(dec);
  frame->repeat_first_field = 0;
  frame->picture_coding_type = 3;
}

}  // namespace

FrameCacheEntry* drop_forward_reference(Mpeg2Decoder* dec) {
  ReferenceSet& r = dec->references;
  if (r.forward != r.backward) picture_release(r.forward);
  r.forward = nullptr;
  return nullptr;
}

FrameCacheEntry* flush_backward_reference(Mpeg2Decoder* dec, int64_t n) {
  FrameCacheEntry* answer = nullptr;
  ReferenceSet& r = dec->references;
  FrameDescriptor& next = dec->next_frame;
  if (repeats_field(dec, next)) {
    answer = output_copy(dec, r.backward, &next, n, answer);
    become_extra_field_frame(dec, &next);
  }
  if (next.picture_coding_type == 1 && next.frame_number != dec->gop.first_frame) {
    dec->gop.frame_count = next.frame_number - dec->gop.first_frame;
    dec->gop.first_frame = next.frame_number;
  }
  answer = answer_if(output_picture(dec, r.backward, &next), n, answer);
  if (r.forward == r.backward) r.forward = nullptr;
  picture_release(r.backward);
  r.backward = nullptr;
  return answer;
}

FrameCacheEntry* rotate_references(Mpeg2Decoder* dec, int64_t n) {
  FrameCacheEntry* answer = nullptr;
  ReferenceSet& r = dec->references;
  if (r.forward && r.forward != r.backward) picture_release(r.forward);
  r.forward = r.backward;
  r.backward = r.current;
  dec->previous_frame = dec->next_frame;
  dec->next_frame = dec->current_frame;
  dec->next_frame.frame_number += 1;
  const FrameDescriptor& previous = dec->previous_frame;
  if (previous.picture_coding_type == 1 && previous.frame_number != dec->gop.first_frame) {
    dec->gop.frame_count = previous.frame_number - dec->gop.first_frame;
    dec->gop.first_frame = previous.frame_number;
  }
  if (r.forward && repeats_field(dec, previous)) {
    FrameDescriptor extra = previous;
    become_extra_field_frame(dec, &extra);
    answer = output_copy(dec, r.forward, &extra, n, answer);
    dec->next_frame.frame_number += 1;
  }
  if (r.forward) answer = answer_if(output_picture(dec, r.forward, &previous), n, answer);
  dec->leading_b = dec->leading_b == 1 ? 2 : 0;
  return answer;
}

FrameCacheEntry* output_b_picture(Mpeg2Decoder* dec, int64_t n) {
  FrameCacheEntry* answer = nullptr;
  ReferenceSet& r = dec->references;
  FrameDescriptor& cur = dec->current_frame;
  if (repeats_field(dec, cur)) {
    answer = output_copy(dec, r.current, &cur, n, answer);
    become_extra_field_frame(dec, &cur);
    dec->next_frame.frame_number += 1;
  }
  answer = answer_if(output_picture(dec, r.current, &cur), n, answer);
  picture_release(r.current);
  r.current = nullptr;
  dec->next_frame.frame_number += 1;
  return answer;
}

int32_t decode_second_field(Mpeg2Decoder* dec) {
  DecoderReader* d = &dec->reader;
  const int32_t first_structure = dec->picture.coding.picture_structure;
  // Slices left over from the first field are passed over, as the indexes pass them over.
  const bool more = next_start_code_after_slices(d) != 0;
  if (more && show_bits(d, 32) == kPictureStartCode) {
    const int64_t at = reader_tell(d);
    skip_bits(d, 32);
    if (parse_picture_header(d, &dec->picture, &dec->progressive_sequence) && is_field_picture(dec->picture) &&
        dec->picture.coding.picture_structure != first_structure) {
      apply_picture_parameters(&dec->picture, dec->work);
      return decode_picture_slices(d, &dec->references, dec->work);
    }
    // Read again by the main loop as a picture of its own.
    reader_seek(d, at, 0);
  }
  // The field is alone (the rule of second_field_follows, which the indexes count by). Where
  // the data ends after it, the end of the input has cut its frame off.
  dec->work->prediction.first_field = 0;
  conceal_missing_field(dec->references.current, first_structure);
  return more ? kSlicesComplete : kSlicesCutOffByEnd;
}

FrameCacheEntry* on_sequence_header(Mpeg2Decoder* dec, int64_t n) {
  FrameCacheEntry* answer = nullptr;
  SequenceHeaderInfo parsed{};
  // A header that does not parse leaves the sequence in force.
  if (!parse_sequence_header(&dec->reader, &parsed)) return nullptr;
  const bool resized = parsed.horizontal_size != dec->sequence.horizontal_size ||
                       parsed.vertical_size != dec->sequence.vertical_size;
  dec->sequence = parsed;
  if (resized) {
    if (dec->references.forward) drop_forward_reference(dec);
    if (dec->references.backward) answer = flush_backward_reference(dec, n);
    rescale_for_size(dec);
  }
  apply_sequence_in_force(dec);
  return answer;
}

FrameCacheEntry* on_gop_header(Mpeg2Decoder* dec, int64_t n) {
  DecoderReader* d = &dec->reader;
  skip_bits(d, 25);
  dec->leading_b = static_cast<int32_t>(get_bits(d, 1));
  const uint32_t broken_link = get_bits(d, 1);
  FrameCacheEntry* answer = nullptr;
  if (broken_link == 1) {
    if (dec->references.forward) drop_forward_reference(dec);
    if (dec->references.backward) answer = flush_backward_reference(dec, n);
  }
  return answer;
}

FrameCacheEntry* on_picture(Mpeg2Decoder* dec, int64_t n) {
  DecoderReader* d = &dec->reader;
  ReferenceSet& r = dec->references;
  DecoderWorkArea* wa = dec->work;
  // A picture whose header cannot be decoded is passed over without a number.
  if (!parse_picture_header(d, &dec->picture, &dec->progressive_sequence) ||
      !picture_fits_sequence(dec->picture, dec->sequence)) {
    skip_picture(dec, 0);
    return nullptr;
  }
  const bool field_picture = is_field_picture(dec->picture);
  const int32_t structure = field_picture ? dec->picture.coding.picture_structure : 0;
  apply_picture_parameters(&dec->picture, wa);
  // A sequence that names pictures far larger than the input could carry gives none (see
  // picture_fits_input): they are dropped as pictures that could not be made.
  const SequenceHeaderInfo& seq = dec->sequence;
  r.current = picture_fits_input(seq.coded_width, seq.coded_height, dec->reader.input_size)
                  ? picture_new_for_decoding(seq.coded_width, seq.coded_height)
                  : nullptr;
  // Black before anything is decoded into it, so that what no slice reaches looks the same on
  // every run; done when first written, as a picture concealed whole copies its reference.
  picture_defer_fill(r.current, seq.has_sequence_extension ? seq.chroma_format : 1);
  FrameDescriptor& cur = dec->current_frame;
  cur.frame_number = dec->next_frame.frame_number;
  apply_picture_frame_flags(&dec->picture, &cur);
  cur.damaged = 0;
  const int32_t type = cur.picture_coding_type;
  FrameCacheEntry* answer = nullptr;
  if (type != 3) answer = rotate_references(dec, n);
  cur.leading_b = dec->leading_b;

  bool drop = false;
  if (type == 3) {
    if (!r.backward || !r.current) {
      drop = true;
    } else if (!r.forward) {
      if (dec->leading_b == 0)
        drop = true;
      else
        r.forward = r.backward;  // the I picture of a closed GOP stands in
    }
  } else if (!r.current) {
    // No picture could be made: the rotation gave it its number and a null backward
    // reference, so the pictures that predict from it are dropped until the next I picture.
    drop = true;
  } else if (type == 2 && !r.forward) {
    // A P picture with nothing to predict from keeps the number the rotation gave it, and no
    // frame is output under it.
    picture_release(r.backward);
    r.backward = nullptr;
    r.current = nullptr;
    drop = true;
  }
  if (drop) {
    if (type == 3) picture_release(r.current);
    r.current = nullptr;
    if (r.forward == r.backward) r.forward = nullptr;
    skip_picture(dec, structure);
    return answer;
  }

  bool cut_off = decode_picture_slices(d, &r, wa) == kSlicesCutOffByEnd;
  if (field_picture && decode_second_field(dec) == kSlicesCutOffByEnd) cut_off = true;
  // The picture's own descriptor: a reference picture's has moved on to the next one.
  (type == 3 ? cur : dec->next_frame).damaged = cut_off ? 1 : 0;
  settle_picture(dec, r.current);
  if (r.forward == r.backward) r.forward = nullptr;
  if (type == 3) return output_b_picture(dec, n);
  r.current = nullptr;  // owned by the backward pointer
  return answer;
}

namespace {

// Whether frame n lies ahead of the decoder in the index entry it decodes: decoding on then
// reaches the same pictures as decoding the entry again from its start, without decoding (and
// concealing, in a damaged stream) every picture before the decoder's position once more. The
// reader goes back where it stood, as the time-code index reads GOPs to answer.
bool ahead_in_same_entry(Mpeg2Decoder* dec, int64_t n) {
  const int64_t next = dec->next_frame.frame_number;
  if (next <= 0 || n <= next || !dec->index_lookup || !dec->index) return false;
  DecoderReader* d = &dec->reader;
  const int64_t at = reader_tell(d);
  GopEntry entry{};
  dec->index_lookup(&entry, dec->index, n);
  reader_seek(d, at, 0);
  return entry.frame_count > 0 && entry.offset == dec->gop.offset && entry.first_frame <= next;
}

// The stored index disagreed with the stream: it is built again by one pass (and saved again,
// unless the index is kept in memory only), and every frame decoded by the old numbering is
// forgotten. False when the build failed or was cancelled; the old index then stays.
bool rebuild_gop_index(Mpeg2Decoder* dec) {
  DecoderReader* d = &dec->reader;
  const int64_t at = reader_tell(d);
  reader_seek(d, 0, 0);
  GopIndex* built = gop_index_build(d, &dec->progressive_sequence, dec->field_order);
  reader_seek(d, at, 0);
  if (!built) return false;
  char name[kDecoderPathSize];
  if ((dec->options.index_flags & kIndexInMemoryOnly) == 0 && gop_index_file_name(d->path, name, sizeof name) == 1)
    gop_index_save(built, name);
  gop_index_free(dec->index);
  dec->index = built;
  dec->frame_count = built->total_frames;
  release_references(dec);
  frame_cache_clear(&dec->cache);
  dec->decoding_end.known = false;
  dec->previous_frame.frame_number = -2;
  dec->next_frame.frame_number = -2;
  return true;
}

// The index's entry for frame n, checked against the stream where the index came from a file.
// An entry that disagrees gives the rebuilt index's entry, or none when no index could be
// built: a damaged index is never decoded from.
void lookup_checked(Mpeg2Decoder* dec, GopEntry* entry, int64_t n, ReaderAfterCheck after) {
  dec->index_lookup(entry, dec->index, n);
  if (dec->index_lookup != gop_index_lookup) return;
  if (gop_index_entry_agrees(static_cast<GopIndex*>(dec->index), n, &dec->reader, &dec->progressive_sequence,
                             dec->field_order, after))
    return;
  if (rebuild_gop_index(dec))
    dec->index_lookup(entry, dec->index, n);
  else
    *entry = GopEntry{};
}

bool same_decoding_start(const Mpeg2Decoder::DecodingStart& a, const Mpeg2Decoder::DecodingStart& b) {
  return a.offset == b.offset && a.progressive_sequence == b.progressive_sequence &&
         std::memcmp(&a.sequence, &b.sequence, sizeof a.sequence) == 0;
}

// Decoding from the entry of the last lookup begins, with the headers now in force.
void note_decoding_start(Mpeg2Decoder* dec) {
  dec->decoding_start = {dec->gop.offset, dec->sequence, dec->progressive_sequence};
}

// The data has run out, the last reference just output: decoding from the last start gives no
// frame beyond the decoder's next number. Kept only when the headers in force are again those
// decoding began with, so that answering a later request from it leaves the decoder as
// decoding to the end would.
void note_decoding_end(Mpeg2Decoder* dec) {
  const Mpeg2Decoder::DecodingStart now{dec->decoding_start.offset, dec->sequence, dec->progressive_sequence};
  if (!same_decoding_start(now, dec->decoding_start)) return;
  dec->decoding_end = {true, dec->decoding_start, dec->next_frame.frame_number + 1};
}

// Whether decoding from the start just set up is known to run out of data before frame n.
bool decoding_ends_before(const Mpeg2Decoder* dec, int64_t n) {
  const Mpeg2Decoder::DecodingEnd& e = dec->decoding_end;
  return e.known && n >= e.end && same_decoding_start(e.start, dec->decoding_start);
}

// The state that decoding to the end of the data leaves: no references, and the next request
// goes through the index again.
FrameCacheEntry* end_of_data(Mpeg2Decoder* dec) {
  dec->previous_frame.frame_number = -1;
  dec->next_frame.frame_number = -1;
  return nullptr;
}

// The cache entry of frame n as decoding leaves it, not yet made ready for output.
FrameCacheEntry* find_or_decode(Mpeg2Decoder* dec, int64_t n) {
  if (FrameCacheEntry* cached = frame_cache_find(&dec->cache, n)) return cached;
  DecoderReader* d = &dec->reader;
  if (needs_index_seek(dec, n) && !ahead_in_same_entry(dec, n)) {
    // The reader is sent to the entry's group next, wherever the check left it.
    lookup_checked(dec, &dec->gop, n, ReaderAfterCheck::kAnywhere);
    // A frame inside the count that no entry holds (the time codes of a stream that ends in a
    // short open GOP leave its leading pictures to no GOP): decoding on from the entry of an
    // earlier frame reaches it.
    for (int64_t back = 1; dec->gop.frame_count == 0 && back <= 2 && n >= back && n < dec->frame_count; ++back)
      dec->index_lookup(&dec->gop, dec->index, n - back);
    reader_seek(d, dec->gop.offset, 0);
    release_references(dec);
    if (dec->gop.frame_count == 0 || dec->gop.first_frame > n) {
      // Nothing to decode on from: the next request goes through the index again.
      dec->previous_frame.frame_number = -2;
      dec->next_frame.frame_number = -2;
      return nullptr;
    }
    reset_frame_counters(dec);
    frame_cache_clear(&dec->cache);
    free_retired_scalers(dec);
    dec->work->prediction.first_field = 0;
    if (const SequenceHeaderInfo* seq = dec->gop.sequence) {
      const bool resized = seq->horizontal_size != dec->sequence.horizontal_size ||
                           seq->vertical_size != dec->sequence.vertical_size;
      dec->sequence = *seq;
      if (resized) rescale_for_size(dec);
      apply_sequence_in_force(dec);
    }
    apply_headers_in_force(dec);
    note_decoding_start(dec);
    if (decoding_ends_before(dec, n)) return end_of_data(dec);
  }
  while (next_start_code(d)) {
    const uint32_t code = get_bits(d, 32);
    FrameCacheEntry* entry = nullptr;
    if (code == kSequenceHeaderCode)
      entry = on_sequence_header(dec, n);
    else if (code == kGopStartCode)
      entry = on_gop_header(dec, n);
    else if (code == kPictureStartCode)
      entry = on_picture(dec, n);
    if (entry) return entry;
    if (dec->next_frame.frame_number > n) return nullptr;
  }
  FrameCacheEntry* answer = nullptr;
  if (dec->references.forward) drop_forward_reference(dec);
  if (dec->references.backward) answer = flush_backward_reference(dec, n);
  note_decoding_end(dec);
  end_of_data(dec);
  return answer;
}

}  // namespace

FrameCacheEntry* decoder_get_frame(Mpeg2Decoder* dec, int64_t n) {
  if (!dec) return nullptr;
  std::lock_guard<std::recursive_mutex> hold(dec->lock);
  FrameCacheEntry* entry = find_or_decode(dec, n);
  prepare_frame(dec, entry);
  return entry;
}

int32_t decoder_get_frame_type(Mpeg2Decoder* dec, int64_t n) {
  if (!dec) return 0;
  // The type needs no picture: the frame is not made ready for output.
  std::lock_guard<std::recursive_mutex> hold(dec->lock);
  const FrameCacheEntry* e = find_or_decode(dec, n);
  if (!e) return 0;
  if (e->frame.picture_coding_type == 3 && e->frame.leading_b != 0) return 4;
  return e->frame.picture_coding_type;
}

namespace {

// Whether the index reads the input to find the entry of frame n: the time-code index for a
// GOP it has not read before. The GOP index answers from memory.
bool lookup_reads_input(const Mpeg2Decoder* dec, int64_t n) {
  return dec->index_lookup == tc_index_lookup && !tc_index_known(static_cast<const TimeCodeIndex*>(dec->index), n);
}

}  // namespace

GopEntry decoder_lookup_gop(Mpeg2Decoder* dec, int64_t n) {
  if (!dec) return GopEntry{};
  std::lock_guard<std::recursive_mutex> hold(dec->lock);
  // Always the index's own entry for n, into a record of its own: the entry the decoder tracks
  // while it decodes on follows the frame numbers across GOP headers but keeps the offset of
  // its last lookup, and a frame within reach of decoding on may lie in the next group, so
  // answering from it gave the range copier a wrong group (the same offset for two groups
  // read as the input's last group). The decoder's own state is left untouched.
  GopEntry entry = dec->gop;
  if (!dec->index_lookup || !dec->index) return entry;
  // The time-code index reads GOPs to answer what it has not met yet: the reader then goes
  // back where it stood, so that a request that decodes on continues from there. An answer
  // from memory leaves the reader as it is.
  if (!lookup_reads_input(dec, n)) {
    lookup_checked(dec, &entry, n, ReaderAfterCheck::kWhereItStood);
    return entry;
  }
  const int64_t at = reader_tell(&dec->reader);
  dec->index_lookup(&entry, dec->index, n);
  reader_seek(&dec->reader, at, 0);
  return entry;
}

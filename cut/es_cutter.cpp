#include "cut/es_cutter.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <new>

#include "platform/kept_blocks.h"

namespace {

constexpr uint32_t kPictureCode = 0x100;
constexpr uint32_t kSequenceCode = 0x1B3;
constexpr uint32_t kSequenceEndCode = 0x1B7;
constexpr uint32_t kGopCode = 0x1B8;
constexpr uint8_t kExtensionPrefix[4] = {0, 0, 1, 0xB5};
constexpr uint8_t kStartCodePrefix[3] = {0, 0, 1};

// Time codes when the sequence header gives no usable rate.
constexpr int32_t kFallbackRate = 25;
// Bytes of output gathered before each write to the file.
constexpr size_t kOutputBufferSize = 1 << 20;

void replace_chain(ChunkChain* chain, ChunkNode* head) {
  chain_free(chain->head);
  chain->head = head;
  chain->total = chain_length(head);
}

int32_t read_unit(StreamReader* reader, ChunkChain* chain, uint32_t code, int32_t capacity,
                  UnitStopFn stop) {
  if (sr_show_bits(reader, 32) != code) return 0;
  replace_chain(chain, read_unit_chain(reader, capacity, stop));
  return chain->total;
}

}  // namespace

// A sequence end code never belongs to a header unit: one that follows a header directly (a
// stream that ends "sequence header, end code") is left outside, so the output holds only its own.
bool is_sequence_unit_end(uint32_t w) {
  return w == kPictureCode || w == kGopCode || w == kSequenceEndCode;
}
bool is_gop_unit_end(uint32_t w) { return w == kPictureCode || w == kSequenceEndCode; }
bool is_picture_end(uint32_t w) {
  return w == kPictureCode || w == kSequenceCode || w == kSequenceEndCode || w == kGopCode;
}

int32_t read_sequence_unit(StreamReader* reader, ChunkChain* chain) {
  return read_unit(reader, chain, kSequenceCode, 512, is_sequence_unit_end);
}
int32_t read_gop_unit(StreamReader* reader, ChunkChain* chain) {
  return read_unit(reader, chain, kGopCode, 128, is_gop_unit_end);
}
int32_t read_picture_chain(StreamReader* reader, ChunkChain* chain) {
  return read_unit(reader, chain, kPictureCode, 8192, is_picture_end);
}

int32_t read_picture_unit(StreamReader* reader, PictureUnit* unit) {
  if (sr_show_bits(reader, 32) != kPictureCode) return 0;
  free_picture_chain(&unit->second);
  int32_t n = read_picture_chain(reader, &unit->first);
  if (!unit->first.head) return 0;
  if (picture_field_count(unit->first.head) == 1 && sr_show_bits(reader, 32) == kPictureCode) {
    read_picture_chain(reader, &unit->second);
    if (!unit->second.head) {
      free_picture_unit(unit);
      return 0;
    }
  }
  return n;
}

bool write_sequence_unit(const ChunkChain* chain, FILE* out) { return chain_write(chain->head, out); }
bool write_gop_unit(const ChunkChain* chain, FILE* out) { return chain_write(chain->head, out); }
bool write_picture_chain(const ChunkChain* chain, FILE* out) { return chain_write(chain->head, out); }
bool write_picture_unit(const PictureUnit* unit, FILE* out) {
  bool ok = write_picture_chain(&unit->first, out);
  return write_picture_chain(&unit->second, out) && ok;
}
bool write_sequence_end_code(FILE* out) {
  static const uint8_t code[4] = {0, 0, 1, 0xB7};
  return std::fwrite(code, 1, 4, out) == 4;
}

void free_sequence_unit(ChunkChain* chain) { replace_chain(chain, nullptr); }
void free_gop_unit(ChunkChain* chain) { replace_chain(chain, nullptr); }
void free_picture_chain(ChunkChain* chain) { replace_chain(chain, nullptr); }
void free_picture_unit(PictureUnit* unit) {
  free_picture_chain(&unit->first);
  free_picture_chain(&unit->second);
}

void blank_picture_chain(ChunkChain* chain) { chain_fill(chain->head, 0); }
void blank_picture_unit(PictureUnit* unit) {
  blank_picture_chain(&unit->first);
  if (unit->second.head) blank_picture_chain(&unit->second);
}

int32_t gop_unit_closed(const ChunkChain* chain) { return (chain_get_byte(chain->head, 7) >> 6) & 1; }
int32_t gop_unit_broken_link(const ChunkChain* chain) {
  return (chain_get_byte(chain->head, 7) >> 5) & 1;
}
void gop_unit_set_broken_link(ChunkChain* chain, int32_t flag) {
  uint8_t b = chain_get_byte(chain->head, 7);
  chain_set_byte(chain->head, 7, static_cast<uint8_t>((b & ~0x20) | (flag ? 0x20 : 0)));
}

void gop_unit_set_time_code(ChunkChain* chain, int64_t frames, int32_t rate) {
  if (rate <= 0) rate = kFallbackRate;
  if (frames < 0) frames = 0;
  // The pictures field has 6 bits; a rate above 64 cannot be shown and must not spill into the
  // seconds.
  int64_t pictures = (frames % rate) & 0x3F;
  int64_t s = frames / rate;
  int64_t seconds = s % 60;
  int64_t minutes = (s / 60) % 60;
  int64_t hours = (s / 3600) % 24;
  uint8_t old7 = chain_get_byte(chain->head, 7);
  chain_set_byte(chain->head, 4, static_cast<uint8_t>(hours << 2 | minutes >> 4));
  chain_set_byte(chain->head, 5, static_cast<uint8_t>((minutes & 0xF) << 4 | 0x08 | seconds >> 3));
  chain_set_byte(chain->head, 6, static_cast<uint8_t>((seconds & 7) << 5 | pictures >> 1));
  chain_set_byte(chain->head, 7, static_cast<uint8_t>((pictures & 1) << 7 | (old7 & 0x7F)));
}

int32_t picture_unit_tref(const PictureUnit* unit) {
  const ChunkNode* h = unit->first.head;
  return chain_get_byte(h, 4) << 2 | chain_get_byte(h, 5) >> 6;
}

int32_t picture_unit_type(const PictureUnit* unit) {
  int32_t t = (chain_get_byte(unit->first.head, 5) >> 3) & 7;
  return t >= 1 && t <= 3 ? t : 0;
}

void picture_unit_set_tref(PictureUnit* unit, int32_t value) {
  value &= 0x3FF;
  for (ChunkChain* c : {&unit->first, &unit->second}) {
    if (!c->head) continue;
    chain_set_byte(c->head, 4, static_cast<uint8_t>(value >> 2));
    uint8_t b5 = chain_get_byte(c->head, 5);
    chain_set_byte(c->head, 5, static_cast<uint8_t>((value & 3) << 6 | (b5 & 0x3F)));
  }
}

bool picture_coding_flags(const ChunkNode* head, int32_t* structure, int32_t* top_field_first,
                          int32_t* repeat_first_field) {
  // The picture coding extension comes after the picture header and before the first slice;
  // the search ends at the first slice, so a picture without one (MPEG-1) is not scanned whole.
  int32_t at = 8;
  for (;;) {
    int32_t p = chain_find(head, at, kStartCodePrefix, 3);
    if (p < 0) return false;
    uint8_t code = chain_get_byte(head, p + 3);
    if (code >= 0x01 && code <= 0xAF) return false;
    if (code == kExtensionPrefix[3] && (chain_get_byte(head, p + 4) >> 4) == 8) {
      *structure = chain_get_byte(head, p + 6) & 3;
      *top_field_first = (chain_get_byte(head, p + 7) >> 7) & 1;
      *repeat_first_field = (chain_get_byte(head, p + 7) >> 1) & 1;
      return true;
    }
    at = p + 3;
  }
}

int32_t picture_field_count(const ChunkNode* head) {
  int32_t structure = 3, tff = 0, rff = 0;
  if (!picture_coding_flags(head, &structure, &tff, &rff)) return 2;
  if (structure != 3) return 1;
  return rff ? 3 : 2;
}

int32_t picture_unit_display_frames(const PictureUnit* unit, int32_t field_order) {
  int32_t structure = 3, tff = 0, rff = 0;
  const bool ext = picture_coding_flags(unit->first.head, &structure, &tff, &rff);
  return picture_display_frames(ext, tff, rff, field_order);
}

int32_t picture_unit_field_count(const PictureUnit* unit) {
  int32_t n = picture_field_count(unit->first.head);
  if (unit->second.head) n += picture_field_count(unit->second.head);
  return n;
}

int32_t sequence_unit_fps(const ChunkNode* head) {
  static const int32_t kNum[16] = {0, 23976, 24, 25, 2997, 30, 50, 5994, 60};
  static const int32_t kDen[16] = {1, 1000, 1, 1, 100, 1, 1, 100, 1, 1, 1, 1, 1, 1, 1, 1};
  int32_t code = chain_get_byte(head, 7) & 0xF;
  int64_t num = kNum[code];
  int64_t den = kDen[code];
  int32_t at = 12;
  for (;;) {
    int32_t p = chain_find(head, at, kExtensionPrefix, 4);
    if (p < 0) break;
    if ((chain_get_byte(head, p + 4) >> 4) == 1) {
      uint8_t b9 = chain_get_byte(head, p + 9);
      num *= ((b9 >> 5) & 3) + 1;
      den *= (b9 & 0x1F) + 1;
      break;
    }
    at = p + 4;
  }
  return static_cast<int32_t>((num + den - 1) / den);
}


// --- The cut ---

namespace {

struct EsCut {
  CutterOps* ops;
  StreamReader* reader;
  const char* output_path;
  int64_t first;
  int64_t end;

  ChunkChain sequence{};
  ChunkChain gop{};
  PictureUnit picture{};

  int64_t fields_read = 0;
  int64_t fields_written = 0;
  int32_t tref_base = 0;
  int32_t i_tref = 0;
  int32_t closed_state = 0;
  int32_t broken_state = 0;
  // A reference picture of the current GOP has been counted, so tref_base is its temporal
  // reference (and not the 0 a GOP header sets).
  bool reference_in_gop = false;
  // While writing: the temporal reference of the last reference picture written, which places
  // each later I picture (its number is then not tref_base, which renumbers the output).
  int32_t anchor_tref = 0;
  // A sequence header and a GOP header read while writing go out with the next picture, so that
  // a cut that ends at the I picture they lead leaves neither before its sequence end code.
  bool sequence_pending = false;
  bool gop_pending = false;
  int32_t rate = 0;
  FILE* output = nullptr;
  // The output's stream buffer: the file is written in large blocks, not in many small ones.
  // A kept block (platform/kept_blocks.h), given back once the stream is closed.
  char* output_buffer = nullptr;
  bool removable = false;  // the output is a regular file this cut created

  ~EsCut() {
    free_sequence_unit(&sequence);
    free_gop_unit(&gop);
    free_picture_unit(&picture);
    if (output) std::fclose(output);
    kept_block_give(output_buffer, kOutputBufferSize);
  }

  // Frames read as the decoder counts them: a repeated field of the parity of field_order
  // shows one frame more. field_order is the one the cut was asked to count by, else the
  // parity of the input's first picture (kFieldOrderOfFirstPicture while that is not known).
  int64_t frames_in = 0;
  int32_t field_order = ops->field_order;

  int64_t frames_read() const { return frames_in; }
  bool end_reached() const { return frames_read() >= end; }

  // 100 is kept for the call that reports a complete output (the caller hides its gauge on
  // it), so the share read so far stops at 99 even when B pictures past end are still read.
  bool cancelled() const {
    const int32_t percent = cut_progress_percent(fields_read / 2, end);
    return ops->progress && ops->progress(output_path, percent) != 0;
  }

  // Display number of the I picture just read. Every picture read before it displays before
  // it, and so do the B pictures coded after it up to the next reference picture. Right after a
  // GOP header those are its leading B pictures, as many as its own temporal reference (i_tref
  // is 0 when they are not shown); after a reference picture of the same GOP, whose temporal
  // reference is tref_base, they are one fewer than the difference of the two.
  // The leading B pictures follow the I picture in coded order, so where they repeat a field
  // the frames they show are known only from them: they are read ahead when the position
  // decides whether the cut starts here.
  int64_t i_position() {
    return position_with_leading(tref_diff(i_tref, tref_base) - (reference_in_gop ? 1 : 0), first);
  }

  // Display number of the I picture just read that `leading` B pictures follow, read ahead when
  // they decide whether it lies at or after `target`.
  int64_t position_with_leading(int64_t leading, int64_t target) {
    int64_t position = frames_read() + leading;
    if (field_order >= 0 && leading > 0 && position < target && position + leading >= target)
      position += leading_extra_frames();
    return position;
  }

  // Whether the I picture just read while writing, with temporal reference tref, lies at or
  // after the end frame. An I picture whose reference is not later than that of the reference
  // picture before it (no GOP header between) starts its numbering again: its leading B
  // pictures are numbered from 0, and so is what is written from it on.
  bool i_picture_at_end(int32_t tref) {
    const bool restart = reference_in_gop && tref_diff(tref, anchor_tref) <= 0;
    if (restart) reference_in_gop = false;
    const int64_t leading =
        broken_state == 1 ? 0 : (reference_in_gop ? tref_diff(tref, anchor_tref) - 1 : tref_diff(tref, 0));
    if (end_reached() || (leading > 0 && position_with_leading(leading, end) >= end)) return true;
    if (restart) tref_base = 0;
    return false;
  }

  // Writes the headers held back for the picture about to be written.
  bool write_pending_headers() {
    bool ok = true;
    if (sequence_pending) ok = write_sequence_unit(&sequence, output);
    if (gop_pending) ok = write_gop_unit(&gop, output) && ok;
    sequence_pending = gop_pending = false;
    return ok;
  }

  // Frames beyond one each that the B pictures right after the current picture show.
  int64_t leading_extra_frames() {
    constexpr int32_t kMaxLeading = 64;
    const int64_t back = sr_tell(reader);
    int64_t extra = 0;
    ChunkChain b{};
    for (int32_t n = 0; n < kMaxLeading && sr_next_start_code(reader);) {
      const uint32_t code = sr_show_bits(reader, 32);
      if (code == kGopCode || code == kSequenceCode || code == kSequenceEndCode) break;
      if (code != kPictureCode) {
        sr_skip_bits(reader, 32);
        continue;
      }
      if (!read_picture_chain(reader, &b)) break;
      PictureUnit unit{b, {}};
      if (picture_unit_type(&unit) != 3) break;
      int32_t structure = 3, tff = 0, rff = 0;
      if (picture_coding_flags(b.head, &structure, &tff, &rff) && structure != 3) continue;
      extra += picture_unit_display_frames(&unit, field_order) - 1;
      ++n;
    }
    free_picture_chain(&b);
    sr_seek(reader, back, 0);
    return extra;
  }

  void note_first_picture() {
    if (field_order >= 0 || !picture.first.head) return;
    int32_t structure = 3, tff = 0, rff = 0;
    field_order = picture_coding_flags(picture.first.head, &structure, &tff, &rff) ? tff : kFieldOrderOfFirstPicture;
  }

  void count_picture() {
    fields_read += picture_unit_field_count(&picture);
    frames_in += picture_unit_display_frames(&picture, field_order);
  }

  void on_gop_header() {
    closed_state = gop_unit_closed(&gop);
    i_tref = 0;
    tref_base = 0;
    reference_in_gop = false;
  }

  // Close the output as it stands; a close failure makes a status of write error.
  CutStatus close_output(CutStatus status) {
    if (output) {
      bool ok = std::fclose(output) == 0;
      output = nullptr;
      if (!ok && status == kCutOk) status = kCutWriteError;
    }
    kept_block_give(output_buffer, kOutputBufferSize);
    output_buffer = nullptr;
    return status;
  }

  CutStatus run();
  CutStatus write_from(int64_t position);
};

// True when the output path names the file the reader reads.
bool names_input(const char* output_path, const StreamReader* reader) {
  struct stat out_st, in_st;
  if (stat(output_path, &out_st) != 0) return false;
  const SegmentTable* table = reader->source ? reader->source->table : nullptr;
  if (!table || table->count < 1 || table->entries[0].descriptor < 0) return false;
  if (fstat(table->entries[0].descriptor, &in_st) != 0) return false;
  return out_st.st_dev == in_st.st_dev && out_st.st_ino == in_st.st_ino;
}

CutStatus EsCut::run() {
  StreamReader* r = reader;
  sr_seek(r, 0, 0);

  // The first I picture after a sequence header.
  for (;;) {
    if (!sr_next_start_code(r)) return kCutNoStart;
    uint32_t code = sr_show_bits(r, 32);
    if (code == kSequenceCode) {
      if (!read_sequence_unit(r, &sequence)) return kCutOutOfMemory;
    } else if (code == kGopCode) {
      if (!read_gop_unit(r, &gop)) return kCutOutOfMemory;
      on_gop_header();
    } else if (code == kPictureCode) {
      if (!read_picture_unit(r, &picture)) return kCutOutOfMemory;
      note_first_picture();
      if (picture_unit_type(&picture) == 1) {
        if (closed_state == 0) broken_state = 1;
        if (sequence.total != 0) break;
      }
    } else {
      sr_skip_bits(r, 32);
    }
  }

  if (first == 0) {
    i_tref = picture_unit_tref(&picture);
    return write_from(i_position());
  }

  // The start picture: the first I picture whose display number is first or later. The
  // picture from above is judged like every later I picture.
  bool have_i = true;
  for (;;) {
    if (have_i) {
      have_i = false;
      int32_t tref = picture_unit_tref(&picture);
      if (reference_in_gop && tref_diff(tref, tref_base) <= 0) {
        tref_base = 0;  // the numbering starts again at this I picture
        reference_in_gop = false;
      }
      if (broken_state == 1) {
        broken_state = 2;
        i_tref = 0;
      } else {
        broken_state = 0;
        i_tref = tref;
      }
      closed_state = closed_state == 1 ? 2 : 0;
      int64_t position = i_position();
      if (position >= first) return write_from(position);
      tref_base = tref;
      reference_in_gop = true;
      count_picture();
    }
    if (cancelled()) return kCutCancelled;
    if (!sr_next_start_code(r)) return kCutNoStart;
    uint32_t code = sr_show_bits(r, 32);
    if (code == kSequenceCode) {
      if (!read_sequence_unit(r, &sequence)) return kCutOutOfMemory;
    } else if (code == kGopCode) {
      if (!read_gop_unit(r, &gop)) return kCutOutOfMemory;
      on_gop_header();
      broken_state = gop_unit_broken_link(&gop);
    } else if (code == kPictureCode) {
      if (!read_picture_unit(r, &picture)) return kCutOutOfMemory;
      switch (picture_unit_type(&picture)) {
        case 1:
          have_i = true;
          break;
        case 2:
          broken_state = 0;
          closed_state = 0;
          tref_base = picture_unit_tref(&picture);
          reference_in_gop = true;
          count_picture();
          break;
        case 3:
          if (broken_state == 0) count_picture();
          break;
        default:
          break;
      }
    } else {
      sr_skip_bits(r, 32);
    }
  }
}

CutStatus EsCut::write_from(int64_t position) {
  StreamReader* r = reader;
  // The first I picture at or after the start lies past the range: nothing of it can be cut.
  if (position >= end) return kCutNoIFrameInRange;
  fields_written = 0;
  rate = sequence_unit_fps(sequence.head);
  gop_unit_set_time_code(&gop, 0, rate);
  gop_unit_set_broken_link(&gop, 0);

  if (names_input(output_path, r)) return kCutOutputNotCreated;
  output = std::fopen(output_path, "wb");
  if (!output) return kCutOutputNotCreated;
  removable = cut_output_removable(output);
  output_buffer = static_cast<char*>(kept_block_take(kOutputBufferSize));
  if (output_buffer) setvbuf(output, output_buffer, _IOFBF, kOutputBufferSize);
  if (!write_sequence_unit(&sequence, output) || !write_gop_unit(&gop, output))
    return close_output(kCutWriteError);

  // The start picture. The first I picture of a closed GOP keeps those of its leading B
  // pictures that display at first or later, numbered from 0; any other I picture begins the
  // output's numbering itself.
  int32_t tref = picture_unit_tref(&picture);
  if (closed_state != 0) {
    int64_t leading = std::max(0, tref_diff(i_tref, 0));
    int64_t lead = std::clamp<int64_t>(position - first, 0, leading);
    tref_base = tref - static_cast<int32_t>(lead);
  } else {
    tref_base = tref;
  }
  if (broken_state == 1) broken_state = 2;
  anchor_tref = tref;
  reference_in_gop = true;
  picture_unit_set_tref(&picture, tref - tref_base);
  int32_t f = picture_unit_field_count(&picture);
  fields_read += f;
  fields_written += f;
  frames_in += picture_unit_display_frames(&picture, field_order);
  if (!write_picture_unit(&picture, output)) return close_output(kCutWriteError);

  for (;;) {
    if (cancelled()) return close_output(kCutCancelled);
    if (!sr_next_start_code(r)) {
      // The input ended while its pictures were still copied: the last of them is in the
      // output, whole or not.
      if (ops->input_ends_cut_off) return close_output(kCutInputDamaged);
      break;
    }
    uint32_t code = sr_show_bits(r, 32);
    if (code == kSequenceCode) {
      if (end_reached()) break;
      if (gop_pending && !write_pending_headers()) return close_output(kCutWriteError);
      if (!read_sequence_unit(r, &sequence)) return close_output(kCutOutOfMemory);
      sequence_pending = true;
    } else if (code == kGopCode) {
      if (end_reached()) break;
      if (gop_pending && !write_pending_headers()) return close_output(kCutWriteError);
      if (!read_gop_unit(r, &gop)) return close_output(kCutOutOfMemory);
      on_gop_header();
      broken_state = gop_unit_broken_link(&gop);
      gop_unit_set_broken_link(&gop, 0);
      gop_unit_set_time_code(&gop, (fields_written + 1) / 2, rate);
      gop_pending = true;
    } else if (code == kPictureCode) {
      if (!read_picture_unit(r, &picture)) return close_output(kCutOutOfMemory);
      int32_t type = picture_unit_type(&picture);
      tref = picture_unit_tref(&picture);
      f = picture_unit_field_count(&picture);
      if (type == 1 || type == 2) {
        // An I picture at or after the end frame is not written, nor are its leading B
        // pictures, which follow it in coded order.
        if (type == 1 ? i_picture_at_end(tref) : end_reached()) break;
        anchor_tref = tref;
        reference_in_gop = true;
        if (type == 1 && broken_state == 1) {
          broken_state = 2;
          tref_base = tref;
        } else {
          broken_state = 0;
        }
        picture_unit_set_tref(&picture, tref - tref_base);
        fields_read += f;
        fields_written += f;
        frames_in += picture_unit_display_frames(&picture, field_order);
      } else if (type == 3) {
        if (broken_state == 0) {
          fields_read += f;
          frames_in += picture_unit_display_frames(&picture, field_order);
        }
        if (tref_diff(tref, tref_base) < 0) {
          // Displayed before the start (or before a GOP's I after a broken link): its
          // forward reference is not in the output.
          blank_picture_unit(&picture);
        } else {
          picture_unit_set_tref(&picture, tref - tref_base);
          fields_written += f;
        }
      } else {
        continue;
      }
      if (!write_pending_headers() || !write_picture_unit(&picture, output))
        return close_output(kCutWriteError);
    } else {
      sr_skip_bits(r, 32);
    }
  }

  bool ok = write_sequence_end_code(output);
  free_sequence_unit(&sequence);
  free_gop_unit(&gop);
  free_picture_unit(&picture);
  CutStatus status = close_output(ok ? kCutOk : kCutWriteError);
  if (status == kCutOk && ops->progress) ops->progress(output_path, 100);
  return status;
}

}  // namespace

CutStatus es_cut(CutterOps* ops, const char* output_path, int64_t first, int64_t end) {
  if (!ops || !ops->reader || !output_path) return kCutNoStart;
  // Frame numbers start at 0: a negative first is the start of the stream.
  EsCut cut{ops, ops->reader, output_path, first < 0 ? 0 : first, end};
  const CutStatus status = cut.run();
  cut.close_output(status);
  discard_failed_output(output_path, cut.removable, status);
  return status;
}

int32_t es_cutter_open(const char* input_path, CutterOps* ops) {
  if (!ops || !input_path) return 0;
  StreamReader* reader = sr_open(input_path);
  if (!reader) return 0;
  sr_seek(reader, 0, 0);
  ops->reader = reader;
  ops->cut = es_cut;
  ops->close = es_cutter_close;
  return 1;
}

void es_cutter_close(CutterOps* ops) {
  if (!ops) return;
  sr_close(ops->reader);
  cutter_ops_reset(ops);
}

/*
 * Keeps a GOP index on disk beside its input and reads it back. Saving writes the header, every
 * entry and then every sequence record to a new file beside the target, and renames that file into
 * place only once all of it is written. Loading opens only a regular file and checks the magic and
 * the counts against the file's length before it allocates. It then reads the entries, turning
 * each stored record number into a pointer into the record array, validates every record and the
 * entry invariants, and marks each entry for a later check against the stream. gop_index_open ties
 * these together: it uses a loaded index whose input size and entries match the reader, and
 * otherwise builds the index in one pass and saves it.
 */
#include "decode/index_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <initializer_list>
#include <new>
#include <string>

#include "input/path_ext.h"

// The loader compares all 32 bytes, the zero bytes included, so a file that differs in any byte of
// this block is refused.
const uint8_t kIndexFileMagic[kIndexFileMagicSize] = {
    'G', 'O', 'P', '_', 'L', 'I', 'S', 'T', 0, 0, 0, 0, 0, 0, 0, 0,
    '0', '0', '0', '0', '0', '0', '0', '3', 0, 0, 0, 0, 0, 0, 0, 0};

namespace {

// 32 bytes of magic, then the input size (8), the total frame count (8), the entry count (4) and
// the record count (4): 32 + 8 + 8 + 4 + 4 = 56.
constexpr int64_t kHeaderSize = 56;
// Offset, first frame and frame count at 8 bytes each, plus a 4-byte record number: 3 × 8 + 4 =
// 28.
constexpr int64_t kEntrySize = 28;
// Ten leading words, the non-intra matrix flag and the three extension presence words are always
// written, 14 words of 4 bytes, so R records take at least 56 × R bytes.
constexpr int64_t kMinRecordSize = 14 * 4;  // no matrices, no extensions

// The value goes out in two's complement through the unsigned cast, so -1 is stored as four 0xFF
// bytes, and get_word casts it back to -1.
bool put_word(int32_t value, FILE* f) { return write_le32(static_cast<uint32_t>(value), f) == 1; }

bool get_word(FILE* f, int32_t* value) {
  uint32_t v;
  if (!read_le32(f, &v)) return false;
  *value = static_cast<int32_t>(v);
  return true;
}

bool put_words(FILE* f, std::initializer_list<int32_t> values) {
  for (int32_t v : values)
    if (!put_word(v, f)) return false;
  return true;
}

bool get_words(FILE* f, std::initializer_list<int32_t*> fields) {
  for (int32_t* field : fields)
    if (!get_word(f, field)) return false;
  return true;
}

// Only the low byte of each of the 64 entries is stored; stored_form masks the same way, so a
// record compares equal to the one read back from its file.
bool put_matrix(const uint16_t* m, FILE* f) {
  for (int i = 0; i < 64; ++i)
    if (fputc(m[i] & 0xFF, f) == EOF) return false;
  return true;
}

bool get_matrix(uint16_t* m, FILE* f) {
  for (int i = 0; i < 64; ++i) {
    const int c = fgetc(f);
    if (c == EOF) return false;
    m[i] = static_cast<uint16_t>(c);
  }
  return true;
}

bool in_range(int32_t v, int32_t lo, int32_t hi) { return v >= lo && v <= hi; }
bool is_flag(int32_t v) { return v == 0 || v == 1; }

// Length of an open file, or -1.
int64_t file_length(FILE* f) {
  const off_t here = ftello(f);
  if (here < 0 || fseeko(f, 0, SEEK_END) != 0) return -1;
  const off_t end = ftello(f);
  if (fseeko(f, here, SEEK_SET) != 0) return -1;
  return end;
}

// The invariants of a built index, which the lookups and the decoder rely on.
bool entries_valid(const GopIndex* index) {
  const GopEntry* e = index->entries;
  const int32_t last = index->entry_count - 1;
  if (index->input_size <= 0 || e[0].first_frame != 0) return false;
  for (int32_t i = 0; i <= last; ++i) {
    if (e[i].offset < 0) return false;
    if (i < last) {
      // Both frames and offsets must rise strictly, so duplicate or reordered entries are refused.
      if (e[i + 1].first_frame <= e[i].first_frame || e[i + 1].offset <= e[i].offset)
        return false;
      // Each count except the last must equal the gap to the next entry's first frame, so the
      // entries cover the frames without gaps or overlap.
      if (e[i].frame_count != e[i + 1].first_frame - e[i].first_frame) return false;
    }
  }
  // A stream without a sequence end code leaves its last GOP two frames short, so a last
  // GOP of one picture counts -1.
  int64_t total;
  // Counts below -1 are refused, and a sum that would overflow is refused instead of wrapping.
  if (e[last].frame_count < -1 ||
      __builtin_add_overflow(e[last].first_frame, e[last].frame_count, &total))
    return false;
  return total == index->total_frames;
}

}  // namespace

// Least significant byte first: 0x01020304 is written as 04 03 02 01. The result is 1 on success
// and 0 on the first failed byte, not a byte count.
int32_t write_le32(uint32_t value, FILE* f) {
  for (int i = 0; i < 4; ++i)
    if (fputc(static_cast<int>((value >> (8 * i)) & 0xFF), f) == EOF) return 0;
  return 1;
}

int32_t write_le64(uint64_t value, FILE* f) {
  for (int i = 0; i < 8; ++i)
    if (fputc(static_cast<int>((value >> (8 * i)) & 0xFF), f) == EOF) return 0;
  return 1;
}

// On a short read *value is left unchanged and 0 is returned.
int32_t read_le32(FILE* f, uint32_t* value) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) {
    const int c = fgetc(f);
    if (c == EOF) return 0;
    v |= static_cast<uint32_t>(c) << (8 * i);
  }
  *value = v;
  return 1;
}

int32_t read_le64(FILE* f, uint64_t* value) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) {
    const int c = fgetc(f);
    if (c == EOF) return 0;
    v |= static_cast<uint64_t>(c) << (8 * i);
  }
  *value = v;
  return 1;
}

// The field order must match read_sequence_record exactly. Each flag or presence word is always
// written, and the matrix or word group it guards follows only when that word is nonzero.
int32_t write_sequence_record(const SequenceHeaderInfo* s, FILE* f) {
  if (!put_words(f, {s->horizontal_size, s->vertical_size, s->coded_width, s->coded_height,
                     s->aspect_ratio_information, s->frame_rate_code, s->bit_rate,
                     s->vbv_buffer_size, s->constrained_parameters_flag,
                     s->load_intra_quantiser_matrix}))
    return 0;
  if (s->load_intra_quantiser_matrix && !put_matrix(s->intra_quantiser_matrix, f)) return 0;
  if (!put_word(s->load_non_intra_quantiser_matrix, f)) return 0;
  if (s->load_non_intra_quantiser_matrix && !put_matrix(s->non_intra_quantiser_matrix, f))
    return 0;
  if (!put_word(s->has_sequence_extension, f)) return 0;
  if (s->has_sequence_extension &&
      !put_words(f, {s->profile_and_level_indication, s->progressive_sequence, s->chroma_format,
                     s->low_delay, s->frame_rate_extension_n, s->frame_rate_extension_d}))
    return 0;
  if (!put_word(s->has_display_extension, f)) return 0;
  if (s->has_display_extension &&
      !put_words(f, {s->video_format, s->colour_description, s->colour_primaries,
                     s->transfer_characteristics, s->matrix_coefficients,
                     s->display_horizontal_size, s->display_vertical_size}))
    return 0;
  if (!put_word(s->has_scalable_extension, f)) return 0;
  if (s->has_scalable_extension &&
      !put_words(f, {s->scalable_mode, s->layer_id, s->lower_layer_prediction_horizontal_size,
                     s->lower_layer_prediction_vertical_size,
                     s->horizontal_subsampling_factor_m, s->horizontal_subsampling_factor_n,
                     s->vertical_subsampling_factor_m, s->vertical_subsampling_factor_n,
                     s->picture_mux_enable, s->mux_to_progressive_sequence,
                     s->picture_mux_order, s->picture_mux_factor}))
    return 0;
  return 1;
}

int32_t read_sequence_record(SequenceHeaderInfo* s, FILE* f) {
  // Zeroing first makes unloaded matrices and absent groups read as zero, the same form
  // stored_form produces.
  std::memset(s, 0, sizeof *s);
  if (!get_words(f, {&s->horizontal_size, &s->vertical_size, &s->coded_width, &s->coded_height,
                     &s->aspect_ratio_information, &s->frame_rate_code, &s->bit_rate,
                     &s->vbv_buffer_size, &s->constrained_parameters_flag,
                     &s->load_intra_quantiser_matrix}))
    return 0;
  // Any nonzero flag makes the reader take 64 matrix bytes; values other than 0 or 1 are refused
  // afterwards by sequence_record_valid.
  if (s->load_intra_quantiser_matrix && !get_matrix(s->intra_quantiser_matrix, f)) return 0;
  if (!get_word(f, &s->load_non_intra_quantiser_matrix)) return 0;
  if (s->load_non_intra_quantiser_matrix && !get_matrix(s->non_intra_quantiser_matrix, f))
    return 0;
  if (!get_word(f, &s->has_sequence_extension)) return 0;
  if (s->has_sequence_extension &&
      !get_words(f, {&s->profile_and_level_indication, &s->progressive_sequence,
                     &s->chroma_format, &s->low_delay, &s->frame_rate_extension_n,
                     &s->frame_rate_extension_d}))
    return 0;
  if (!get_word(f, &s->has_display_extension)) return 0;
  if (s->has_display_extension &&
      !get_words(f, {&s->video_format, &s->colour_description, &s->colour_primaries,
                     &s->transfer_characteristics, &s->matrix_coefficients,
                     &s->display_horizontal_size, &s->display_vertical_size}))
    return 0;
  if (!get_word(f, &s->has_scalable_extension)) return 0;
  if (s->has_scalable_extension &&
      !get_words(f, {&s->scalable_mode, &s->layer_id, &s->lower_layer_prediction_horizontal_size,
                     &s->lower_layer_prediction_vertical_size,
                     &s->horizontal_subsampling_factor_m, &s->horizontal_subsampling_factor_n,
                     &s->vertical_subsampling_factor_m, &s->vertical_subsampling_factor_n,
                     &s->picture_mux_enable, &s->mux_to_progressive_sequence,
                     &s->picture_mux_order, &s->picture_mux_factor}))
    return 0;
  return 1;
}

namespace {

// A record as the index file keeps it: the matrices only when loaded (their low bytes), each
// extension group only when present.
SequenceHeaderInfo stored_form(const SequenceHeaderInfo& in) {
  // Works on a copy, so the caller's record is left untouched.
  SequenceHeaderInfo s = in;
  for (int i = 0; i < 64; ++i) {
    s.intra_quantiser_matrix[i] = s.load_intra_quantiser_matrix ? s.intra_quantiser_matrix[i] & 0xFF : 0;
    s.non_intra_quantiser_matrix[i] =
        s.load_non_intra_quantiser_matrix ? s.non_intra_quantiser_matrix[i] & 0xFF : 0;
  }
  if (!s.has_sequence_extension)
    s.profile_and_level_indication = s.progressive_sequence = s.chroma_format = s.low_delay =
        s.frame_rate_extension_n = s.frame_rate_extension_d = 0;
  if (!s.has_display_extension)
    s.video_format = s.colour_description = s.colour_primaries = s.transfer_characteristics =
        s.matrix_coefficients = s.display_horizontal_size = s.display_vertical_size = 0;
  if (!s.has_scalable_extension)
    s.scalable_mode = s.layer_id = s.lower_layer_prediction_horizontal_size =
        s.lower_layer_prediction_vertical_size = s.horizontal_subsampling_factor_m =
            s.horizontal_subsampling_factor_n = s.vertical_subsampling_factor_m =
                s.vertical_subsampling_factor_n = s.picture_mux_enable =
                    s.mux_to_progressive_sequence = s.picture_mux_order = s.picture_mux_factor = 0;
  return s;
}

}  // namespace

bool sequence_records_equal(const SequenceHeaderInfo* a, const SequenceHeaderInfo* b) {
  // Two nulls are equal; a null and a non-null record are not.
  if (!a || !b) return a == b;
  const SequenceHeaderInfo sa = stored_form(*a), sb = stored_form(*b);
  return std::memcmp(&sa, &sb, sizeof sa) == 0;
}

bool sequence_record_valid(const SequenceHeaderInfo* s) {
  // Sizes: 12 bits in the header and 2 more in the extension.
  if (!in_range(s->horizontal_size, 1, 16383) || !in_range(s->vertical_size, 1, 16383))
    return false;
  if (!is_flag(s->has_sequence_extension) || !is_flag(s->has_display_extension) ||
      !is_flag(s->has_scalable_extension))
    return false;
  // Coded sizes round up to a multiple of 16, or the height to a multiple of 32 when interlaced: a
  // height of 490 needs 496 when progressive and 512 when interlaced.
  if (s->coded_width != ((s->horizontal_size + 15) >> 4) << 4) return false;
  // Without a sequence extension the record counts as progressive, whatever progressive_sequence
  // holds.
  const bool interlaced = s->has_sequence_extension && s->progressive_sequence == 0;
  if (s->coded_height != (interlaced ? ((s->vertical_size + 31) >> 5) << 5
                                     : ((s->vertical_size + 15) >> 4) << 4))
    return false;
  // Each range is what the field's bit width allows, for example a bit rate below 2^30 and a vbv
  // size below 2^18.
  if (!in_range(s->aspect_ratio_information, 0, 15) || !in_range(s->frame_rate_code, 0, 15) ||
      !in_range(s->bit_rate, 0, (1 << 30) - 1) || !in_range(s->vbv_buffer_size, 0, (1 << 18) - 1) ||
      !is_flag(s->constrained_parameters_flag) || !is_flag(s->load_intra_quantiser_matrix) ||
      !is_flag(s->load_non_intra_quantiser_matrix))
    return false;
  if (s->has_sequence_extension &&
      (!in_range(s->profile_and_level_indication, 0, 255) || !is_flag(s->progressive_sequence) ||
       !in_range(s->chroma_format, 1, 3) || !is_flag(s->low_delay) ||
       !in_range(s->frame_rate_extension_n, 0, 3) || !in_range(s->frame_rate_extension_d, 0, 31)))
    return false;
  if (s->has_display_extension &&
      (!in_range(s->video_format, 0, 7) || !is_flag(s->colour_description) ||
       !in_range(s->colour_primaries, 0, 255) || !in_range(s->transfer_characteristics, 0, 255) ||
       !in_range(s->matrix_coefficients, 0, 255) ||
       !in_range(s->display_horizontal_size, 0, 16383) ||
       !in_range(s->display_vertical_size, 0, 16383)))
    return false;
  if (s->has_scalable_extension &&
      (!in_range(s->scalable_mode, 0, 3) || !in_range(s->layer_id, 0, 15) ||
       !in_range(s->lower_layer_prediction_horizontal_size, 0, 16383) ||
       !in_range(s->lower_layer_prediction_vertical_size, 0, 16383) ||
       !in_range(s->horizontal_subsampling_factor_m, 0, 31) ||
       !in_range(s->horizontal_subsampling_factor_n, 0, 31) ||
       !in_range(s->vertical_subsampling_factor_m, 0, 31) ||
       !in_range(s->vertical_subsampling_factor_n, 0, 31) || !is_flag(s->picture_mux_enable) ||
       !is_flag(s->mux_to_progressive_sequence) || !in_range(s->picture_mux_order, 0, 7) ||
       !in_range(s->picture_mux_factor, 0, 7)))
    return false;
  return true;
}

namespace {

// Writes in the order the loader reads: header, all entries, then all records. Once ok turns
// false, nothing more is written.
bool write_index(const GopIndex* index, FILE* f) {
  bool ok = std::fwrite(kIndexFileMagic, 1, kIndexFileMagicSize, f) == kIndexFileMagicSize &&
            write_le64(static_cast<uint64_t>(index->input_size), f) &&
            write_le64(static_cast<uint64_t>(index->total_frames), f) &&
            write_le32(static_cast<uint32_t>(index->entry_count), f) &&
            write_le32(static_cast<uint32_t>(index->record_count), f);
  for (int32_t i = 0; ok && i < index->entry_count; ++i) {
    const GopEntry& e = index->entries[i];
    // The record number is the entry's offset into index->records, so sequence must point into
    // that array; a null sequence is stored as record 0.
    const int32_t record = e.sequence ? static_cast<int32_t>(e.sequence - index->records) : 0;
    ok = write_le64(static_cast<uint64_t>(e.offset), f) &&
         write_le64(static_cast<uint64_t>(e.first_frame), f) &&
         write_le64(static_cast<uint64_t>(e.frame_count), f) &&
         write_le32(static_cast<uint32_t>(record), f);
  }
  for (int32_t i = 0; ok && i < index->record_count; ++i)
    ok = write_sequence_record(&index->records[i], f) == 1;
  return ok;
}


// A new file beside path, under a name of its own that no other file has: its descriptor, or
// -1. The name is short, so that it fits wherever path's own name fits.
int create_beside(const char* path, std::string* name) {
  const char* slash = std::strrchr(path, '/');
  const std::string folder = slash ? std::string(path, static_cast<size_t>(slash - path + 1)) : std::string();
  constexpr int kTries = 100;
  for (int k = 0; k < kTries; ++k) {
    *name = folder + ".gop-" + std::to_string(getpid()) + "-" + std::to_string(k) + ".new";
    // O_EXCL never opens an existing file; only EEXIST moves on to the next number.
    const int fd = open(name->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    // Any other error ends the search at once, and the -1 comes back with errno set by open.
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  return -1;
}

}  // namespace

namespace {

enum class SavePlace { kReplace, kOnlyWhereFree };

int32_t save_index(const GopIndex* index, const char* path, SavePlace place) {
  // The index is written beside its place and renamed into it once it is whole: a link that
  // stands at path is replaced, never written through, and an index already there stays until
  // the new one is complete. Anything else at path (a FIFO, a device, a folder) is left alone.
  struct stat st;
  // lstat does not follow a link, so the link itself is examined, a dangling one included.
  const bool taken = lstat(path, &st) == 0;
  // kOnlyWhereFree refuses anything that exists at path; kReplace refuses only what is neither a
  // regular file nor a link.
  if (taken && (place == SavePlace::kOnlyWhereFree || (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)))) return 0;
  std::string temp;
  const int fd = create_beside(path, &temp);
  if (fd < 0) return 0;
  // When fdopen fails the descriptor is closed here and the temporary name is removed, so nothing
  // is left beside path.
  FILE* f = fdopen(fd, "wb");
  if (!f) {
    close(fd);
    unlink(temp.c_str());
    return 0;
  }
  bool ok = write_index(index, f);
  // Buffered bytes that cannot be written show up at the close.
  if (std::fclose(f) != 0) ok = false;
  // Where the place must be free, a file that came there meanwhile stays.
  const unsigned flags = place == SavePlace::kOnlyWhereFree ? RENAME_NOREPLACE : 0;
  // The rename replaces path in one step. With RENAME_NOREPLACE it fails if something appeared at
  // path meanwhile, and the temporary file is then removed.
  if (ok && renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, path, flags) != 0) ok = false;
  if (!ok) unlink(temp.c_str());
  return ok ? 1 : 0;
}

}  // namespace

int32_t gop_index_save(const GopIndex* index, const char* path) {
  return save_index(index, path, SavePlace::kReplace);
}

int32_t gop_index_save_new(const GopIndex* index, const char* path) {
  return save_index(index, path, SavePlace::kOnlyWhereFree);
}

GopIndex* gop_index_load(const char* path) {
  // Only a regular file is read, and the open does not wait on a FIFO.
  const int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return nullptr;
  struct stat st;
  FILE* f = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) ? fdopen(fd, "rb") : nullptr;
  if (!f) {
    close(fd);
    return nullptr;
  }
  GopIndex* index = nullptr;
  // Every failure after fdopen goes through here: the partly built index is freed and f is closed,
  // which also closes fd.
  auto refuse = [&]() -> GopIndex* {
    gop_index_free(index);
    std::fclose(f);
    return nullptr;
  };

  uint8_t magic[kIndexFileMagicSize];
  if (std::fread(magic, 1, kIndexFileMagicSize, f) != kIndexFileMagicSize ||
      std::memcmp(magic, kIndexFileMagic, kIndexFileMagicSize) != 0)
    return refuse();
  uint64_t input_size, total;
  uint32_t entry_count, record_count;
  if (!read_le64(f, &input_size) || !read_le64(f, &total) || !read_le32(f, &entry_count) ||
      !read_le32(f, &record_count))
    return refuse();
  // Counts of 2^31 or more turn negative here and are refused by the check below.
  const int32_t e_count = static_cast<int32_t>(entry_count);
  const int32_t r_count = static_cast<int32_t>(record_count);
  if (e_count < 1 || r_count < 1) return refuse();
  // The counts must fit the file before anything is allocated for them.
  const int64_t length = file_length(f);
  // Computed in 64 bits, so even the largest counts cannot overflow. E = 2 and R = 1 need at least
  // 56 + 56 + 56 = 168 bytes.
  if (length < 0 || kHeaderSize + kEntrySize * e_count + kMinRecordSize * r_count > length)
    return refuse();

  index = gop_index_alloc(e_count, r_count);
  if (!index) return refuse();
  index->input_size = static_cast<int64_t>(input_size);
  index->total_frames = static_cast<int64_t>(total);
  for (int32_t i = 0; i < e_count; ++i) {
    uint64_t offset, first, count;
    uint32_t record;
    if (!read_le64(f, &offset) || !read_le64(f, &first) || !read_le64(f, &count) ||
        !read_le32(f, &record))
      return refuse();
    const int32_t r = static_cast<int32_t>(record);
    // The record number is checked before a pointer into records is formed from it.
    if (r < 0 || r >= r_count) return refuse();
    GopEntry& e = index->entries[i];
    // Values of 2^63 or more turn negative; entries_valid refuses negative offsets.
    e.offset = static_cast<int64_t>(offset);
    e.first_frame = static_cast<int64_t>(first);
    e.frame_count = static_cast<int64_t>(count);
    e.sequence = &index->records[r];
  }
  for (int32_t i = 0; i < r_count; ++i) {
    if (!read_sequence_record(&index->records[i], f)) return refuse();
    // Each record is validated as soon as it is read, so a bad record stops the load before any
    // further reading.
    if (!sequence_record_valid(&index->records[i])) return refuse();
  }
  // Runs only after every record and entry has been read, because it checks relations between
  // neighbouring entries.
  if (!entries_valid(index)) return refuse();
  // What the file says of each group is checked against the stream when the group is used.
  index->unchecked = new (std::nothrow) uint8_t[static_cast<size_t>(e_count)];
  if (!index->unchecked) return refuse();
  std::memset(index->unchecked, 1, static_cast<size_t>(e_count));
  std::fclose(f);
  return index;
}

int32_t gop_index_file_name(const char* input_path, char* name, int32_t size) {
  const size_t length = std::strlen(input_path);
  // length >= size is refused, so the copy below, terminator included, fits in name.
  if (size < 1 || length >= static_cast<size_t>(size)) return 0;
  std::memcpy(name, input_path, length + 1);
  cut_extension(name);
  const size_t stem = std::strlen(name);
  // ".gop" and its terminator take 5 bytes: with size 16, a stem of 11 fits (bytes 11 to 15),
  // while a stem of 12 is refused.
  if (stem + 4 >= static_cast<size_t>(size)) {
    name[0] = '\0';
    return 0;
  }
  std::memcpy(name + stem, ".gop", 5);
  // When the result equals the input path, it is refused, so the index never takes the input's own
  // name.
  if (std::strcmp(name, input_path) == 0) {
    name[0] = '\0';
    return 0;
  }
  return 1;
}

GopIndex* gop_index_open(DecoderReader* d, const char* input_path,
                         const int32_t* progressive_sequence, int32_t field_order,
                         int32_t index_flags) {
  char name[kDecoderPathSize];
  // The file is skipped when the flag asks for memory only, or when the name cannot be formed.
  const bool use_file = (index_flags & kIndexInMemoryOnly) == 0 &&
                        gop_index_file_name(input_path, name, kDecoderPathSize) == 1;
  if (use_file) {
    GopIndex* loaded = gop_index_load(name);
    // A file of the same size may still be another stream's (or counted by older rules):
    // it is used only when its entries check out against this stream.
    if (loaded && loaded->input_size == d->input_size &&
        gop_index_matches_stream(loaded, d, progressive_sequence, field_order))
      return loaded;
    // Reached for an unusable loaded index and also when the load returned null.
    gop_index_free(loaded);
  }
  // The build pass starts from position 0, whatever position the stream check left the reader at.
  reader_seek(d, 0, 0);
  GopIndex* built = gop_index_build(d, progressive_sequence, field_order);
  // Save failures are ignored, and a failed build saves nothing and returns null.
  if (built && use_file) gop_index_save(built, name);
  return built;
}

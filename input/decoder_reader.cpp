#include "input/decoder_reader.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "input/file_source.h"
#include "input/pes.h"
#include "input/ps_source.h"
#include "input/stream_reader.h"
#include "input/ts_source.h"
#include "platform/kept_blocks.h"

namespace {

// The plain file's own operations, under the reader's handle type.
int32_t file_close(void* s) { return static_cast<FileSource*>(s)->close(static_cast<FileSource*>(s)); }
int32_t file_read(void* s, uint8_t* dst, int32_t n) {
  FileSource* f = static_cast<FileSource*>(s);
  return f->read(f, dst, n);
}
int64_t file_seek(void* s, int64_t offset, int32_t whence) {
  FileSource* f = static_cast<FileSource*>(s);
  return f->seek(f, offset, whence);
}
int64_t file_tell(void* s) {
  FileSource* f = static_cast<FileSource*>(s);
  return f->tell(f);
}
constexpr SourceOps kFileOps = {file_close, file_read, file_seek, file_tell};

int32_t ts_close(void* s) { return ts_source_close(static_cast<TsReader*>(s)); }
int32_t ts_read(void* s, uint8_t* dst, int32_t n) { return ts_source_read(static_cast<TsReader*>(s), dst, n); }
int64_t ts_seek(void* s, int64_t offset, int32_t whence) {
  return ts_source_seek(static_cast<TsReader*>(s), offset, whence);
}
int64_t ts_tell(void* s) { return ts_source_tell(static_cast<TsReader*>(s)); }
constexpr SourceOps kTsOps = {ts_close, ts_read, ts_seek, ts_tell};

int32_t ps_close(void* s) { return ps_source_close(static_cast<PsReader*>(s)); }
int32_t ps_read(void* s, uint8_t* dst, int32_t n) { return ps_source_read(static_cast<PsReader*>(s), dst, n); }
int64_t ps_seek(void* s, int64_t offset, int32_t whence) {
  return ps_source_seek(static_cast<PsReader*>(s), offset, whence);
}
int64_t ps_tell(void* s) { return ps_source_tell(static_cast<PsReader*>(s)); }
const uint8_t* ps_view(void* s, int32_t* n) { return ps_source_view(static_cast<PsReader*>(s), n); }
void ps_pass(void* s, int32_t n) { ps_source_pass(static_cast<PsReader*>(s), n); }
constexpr SourceOps kPsOps = {ps_close, ps_read, ps_seek, ps_tell, ps_view, ps_pass};

inline bool has_source(const DecoderReader* d) {
  return d->source != nullptr && d->source != kNoDecoderSource;
}

// Whether the reader reads the plain file, whose buffer holds the file's bytes from (the
// source's tell - count) on as they were at opening, and whose tell stays put at its end.
inline bool reads_plain_file(const DecoderReader* d) {
  return d->source_kind == kDecoderSourceFile && d->ops.read == kFileOps.read && has_source(d);
}

// The reader's block: the look-behind and a buffer of capacity bytes.
size_t block_size(int32_t capacity) { return static_cast<size_t>(kDecoderLookBehind) + static_cast<size_t>(capacity); }

void release_buffer(DecoderReader* d) {
  if (d->memory && d->memory != d->no_block) kept_block_give(d->memory, block_size(d->capacity));
  std::memset(d->no_block, 0, sizeof d->no_block);
  d->memory = d->no_block;
  d->capacity = 0;
  d->window = d->own_buffer();
  d->window_lead = kDecoderLookBehind;
  d->count = 0;
  d->view_continues = false;
}

// Makes the reader hold a buffer of `capacity` bytes, keeping the one it has when it is of
// that size; its look-behind cleared. Without memory for it the reader holds no buffer and
// its data ends at once.
void hold_buffer(DecoderReader* d, int32_t capacity) {
  if (!(d->memory && d->memory != d->no_block && d->capacity == capacity)) {
    release_buffer(d);
    if (auto* block = static_cast<uint8_t*>(kept_block_take(block_size(capacity)))) {
      d->memory = block;
      d->capacity = capacity;
    }
  }
  std::memset(d->memory, 0, kDecoderLookBehind);
  d->window = d->own_buffer();
  d->window_lead = kDecoderLookBehind;
}

// What the bytes before the next buffer must be.
enum class LookBehind {
  kKept,      // the data's last bytes: a scan or the cache's hand-back may reach back into them
  kUnneeded,  // never read: the reader goes on from the next buffer's first byte, cache empty
};

// The source's next bytes in place. Where the bytes before them are needed, the first bytes of
// a packet are copied after the look-behind (what lies before a packet in the source's memory
// is not the data before it), and the rest of the packet, at the next read, is read where it
// lies after the bytes copied; else the packet is read where it lies, whole.
int32_t read_view(DecoderReader* d, LookBehind before) {
  int32_t n = 0;
  const uint8_t* p = d->capacity > 0 ? d->ops.view(d->source, &n) : nullptr;
  if (!p) n = 0;
  n = std::max(n, 0);
  if (n > 0 && (d->view_continues || before == LookBehind::kUnneeded)) {
    d->window_lead = d->view_continues ? kDecoderViewHead : 0;
    d->view_continues = false;
    d->ops.pass(d->source, n);
    d->window = const_cast<uint8_t*>(p);  // read only: see window
    d->count = n;
    d->read_pointer = d->window;
    return n;
  }
  const int32_t head = std::min({n, kDecoderViewHead, d->capacity});
  if (head > 0) {
    std::memcpy(d->own_buffer(), p, static_cast<size_t>(head));
    d->ops.pass(d->source, head);
  }
  d->view_continues = n > head;
  d->window = d->own_buffer();
  d->window_lead = kDecoderLookBehind;
  d->count = head;
  d->read_pointer = d->window;
  return head;
}

// Reads the next buffer from the source; the look-behind is left as it is. A reader set up
// by hand takes its buffer here.
inline int32_t read_buffer(DecoderReader* d, LookBehind before = LookBehind::kUnneeded) {
  if (!d->memory) hold_buffer(d, kDecoderBufferSize);
  if (d->ops.view && has_source(d)) return read_view(d, before);
  d->window = d->own_buffer();
  d->window_lead = kDecoderLookBehind;
  int32_t n = has_source(d) ? d->ops.read(d->source, d->buffer(), d->capacity) : 0;
  d->count = std::clamp(n, 0, d->capacity);
  d->read_pointer = d->buffer();
  return d->count;
}

inline int64_t source_tell(const DecoderReader* d) {
  return has_source(d) ? d->ops.tell(d->source) : 0;
}

// The window's first byte is where the source stands less the bytes it gave.
inline void place_window(DecoderReader* d) { d->window_position = source_tell(d) - d->count; }

// Reads a buffer after a seek or at opening, at the source's position.
int32_t read_fresh_buffer(DecoderReader* d) {
  read_buffer(d);
  place_window(d);
  return d->count;
}

// Before the next window is read: the positions of the current window's last bytes join those
// before it.
void pass_lead_positions(DecoderReader* d) {
  const int32_t n = std::clamp(d->count, 0, kDecoderLookBehind);
  std::memmove(d->lead_position, d->lead_position + n, sizeof(int64_t) * static_cast<size_t>(kDecoderLookBehind - n));
  for (int32_t i = 0; i < n; ++i)
    d->lead_position[kDecoderLookBehind - n + i] = d->window_position + d->count - n + i;
}

// Reads the buffer that follows the current one. When the plain file has ended the current
// buffer stays, with the reader at its end (the same position), so that a seek back into it
// needs no read.
int32_t read_next_buffer(DecoderReader* d, LookBehind before) {
  if (d->count > 0 && reads_plain_file(d)) {
    const int32_t n = d->ops.read(d->source, d->buffer(), d->capacity);
    if (n <= 0) {
      d->read_pointer = d->buffer() + d->count;
      return 0;
    }
    pass_lead_positions(d);
    d->count = std::min(n, d->capacity);
    d->read_pointer = d->buffer();
    place_window(d);
    return d->count;
  }
  // Where the data ends, it ends after the bytes read before: the source may have gone on
  // over what is not of the data (a program stream's packets after the last video packet).
  const int64_t end = d->window_position + d->count;
  pass_lead_positions(d);
  if (read_buffer(d, before) > 0)
    place_window(d);
  else
    d->window_position = end;
  return d->count;
}

// The buffer's last bytes to the look-behind, before the next buffer is read: as many as are
// the data's own.
void keep_look_behind(DecoderReader* d) {
  const int32_t n = std::min(kDecoderLookBehind, d->count + d->window_lead);
  if (n > 0) std::memmove(d->memory + kDecoderLookBehind - n, d->buffer() + d->count - n, static_cast<size_t>(n));
}

// Gives the whole bytes held in the cache back, so that the read pointer is the reader's
// position; the rest of a partly read byte is dropped. Where the bytes lie before the buffer
// they are written back from the cache, which is the authority for them after a refill; before
// the rest of a packet read in place they are the packet's own head, there already.
void push_back(DecoderReader* d) {
  int32_t k = d->bits / 8;
  d->read_pointer -= k;
  if (d->read_pointer < d->buffer() && d->buffer() == d->own_buffer()) {
    for (int32_t i = 0; i < k; ++i)
      d->read_pointer[i] = static_cast<uint8_t>(d->cache >> (8 * (k - 1 - i)));
  }
  d->bits = 0;
  d->cache = 0;
}

// The last start code of the video layer (the group of pictures); the systems layer's lie above.
constexpr uint8_t kLastVideoStartCode = 0xB8;

// What the input's first bytes, read once into the reader's buffer, tell of the sources that
// could read it. Each answer is "no" only where that source's own probe could not accept the
// file: the transport-stream probe looks at the same first bytes, and a file whose bytes are
// all in the buffer with no start code above the video ones has no systems layer.
struct Head {
  int32_t count = 0;  // bytes read into the buffer, from the start of the file
  bool may_be_transport = true;
  bool may_be_program = true;
};

bool has_system_start_code(const uint8_t* from, const uint8_t* end) {
  for (const uint8_t* p = find_start_code(from, end); p; p = find_start_code(p + 3, end)) {
    if (end - p >= 4 && p[3] > kLastVideoStartCode) return true;
  }
  return false;
}

Head read_head(DecoderReader* d, FileSource* file, int64_t file_size) {
  Head head;
  head.count = std::clamp(file->read(file, d->buffer(), d->capacity), 0, d->capacity);
  // A file that gave fewer bytes than it holds (it changed or a read failed) is left to the
  // sources' own probes.
  if (head.count < std::min<int64_t>(file_size, d->capacity)) return head;
  if (head.count >= std::min<int64_t>(file_size, kTsProbeBytes)) {
    int32_t packet_size = 0;
    int32_t sync_offset = 0;
    head.may_be_transport = ts_packet_layout(d->buffer(), head.count, &packet_size, &sync_offset);
  }
  if (head.count == file_size) head.may_be_program = has_system_start_code(d->buffer(), d->buffer() + head.count);
  return head;
}

void use_source(DecoderReader* d, void* source, const SourceOps& ops, DecoderSourceKind kind) {
  d->source = source;
  d->ops = ops;
  d->source_kind = kind;
}

// The reader at the first position of the source it uses: its size, and the first buffer.
int32_t start_reading(DecoderReader* d, int64_t file_size) {
  hold_buffer(d, file_buffer_size(file_size, kDecoderBufferSize));
  d->input_size = d->ops.seek(d->source, 0, 2);
  d->ops.seek(d->source, 0, 0);
  read_fresh_buffer(d);
  d->bits = 0;
  d->cache = 0;
  refill_bits(d);
  return 1;
}

}  // namespace

DecoderReader::~DecoderReader() { release_buffer(this); }

int32_t decoder_open_source(const char* path, DecoderReader* d) {
  // Every field cleared but the buffer, which is kept for the next input.
  uint8_t* memory = d->memory;
  const int32_t capacity = d->capacity;
  std::memset(static_cast<void*>(d), 0, sizeof(*d));
  d->memory = memory ? memory : d->no_block;
  d->capacity = memory ? capacity : 0;
  d->window = d->own_buffer();
  d->source = kNoDecoderSource;
  d->read_pointer = d->buffer();
  if (!path) return 0;
  size_t length = std::strlen(path);
  // A path that does not fit would name another file once cut short.
  if (length >= static_cast<size_t>(kDecoderPathSize)) return 0;
  std::memcpy(d->path, path, length + 1);

  FileSource* file = file_source_open(path);
  if (!file) return 0;
  const int64_t file_size = file->segment_end(file, 0);
  hold_buffer(d, file_buffer_size(file_size, kDecoderBufferSize));
  const Head head = read_head(d, file, file_size);

  if (head.may_be_transport) {
    TsReader* ts = ts_source_open_file(file, kStreamVideo);
    file = nullptr;  // the source owns it now, and closed it if it failed
    if (ts != kTsSourceFailed) {
      use_source(d, ts, kTsOps, kDecoderSourceTransport);
      return start_reading(d, file_size);
    }
  }
  if (head.may_be_program) {
    if (!file) file = file_source_open(path);
    PsReader* ps = ps_source_open_file(file, kStreamVideo);
    file = nullptr;
    if (ps != kPsSourceFailed) {
      use_source(d, ps, kPsOps, kDecoderSourceProgram);
      return start_reading(d, file_size);
    }
  }
  if (file) {
    // The plain file, whose first bytes are in the buffer already.
    use_source(d, file, kFileOps, kDecoderSourceFile);
    d->input_size = file_size;
    d->count = head.count;
    d->read_pointer = d->buffer();
    place_window(d);
    d->bits = 0;
    d->cache = 0;
    refill_bits(d);
    return 1;
  }
  file = file_source_open(path);
  if (!file) return 0;
  use_source(d, file, kFileOps, kDecoderSourceFile);
  return start_reading(d, file_source_segment_end(file, 0));
}

int32_t decoder_close_source(DecoderReader* d) {
  if (has_source(d)) d->ops.close(d->source);
  d->source = kNoDecoderSource;
  d->source_kind = kDecoderSourceNone;
  release_buffer(d);
  d->count = 0;
  d->window_position = 0;
  d->bits = 0;
  d->cache = 0;
  d->read_pointer = d->buffer();
  return 1;
}

int32_t refill_bits_slow(DecoderReader* d) {
  d->cache &= decoder_low_mask(d->bits);
  int32_t k = (32 - d->bits) / 8;
  if (k == 0) return 1;
  uint8_t* end = d->buffer() + d->count;
  if (end - d->read_pointer >= k) {
    // The common case: all bytes at hand.
    for (int32_t i = 0; i < k; ++i) d->cache = (d->cache << 8) | *d->read_pointer++;
    d->bits += 8 * k;
    return 1;
  }
  for (int32_t i = 0; i < k; ++i) {
    if (d->read_pointer >= d->buffer() + d->count && read_next_buffer(d, LookBehind::kKept) == 0) return 0;
    d->cache = (d->cache << 8) | *d->read_pointer++;
    d->bits += 8;
  }
  return 1;
}

uint32_t get_bits_slow(DecoderReader* d, int32_t n) {
  uint32_t result = 0;
  while (n > 0) {
    if (n <= d->bits) {
      d->bits -= n;
      result |= d->cache >> d->bits;
      d->cache &= decoder_low_mask(d->bits);
      refill_bits(d);
      return result;
    }
    n -= d->bits;
    if (d->bits > 0) result |= d->cache << n;
    d->bits = 0;
    d->cache = 0;
    refill_bits(d);
    if (d->bits == 0) break;
  }
  return result;
}

int32_t skip_bits_slow(DecoderReader* d, int32_t n) {
  while (n > 0) {
    if (n <= d->bits) {
      d->bits -= n;
      d->cache &= decoder_low_mask(d->bits);
      refill_bits(d);
      return 1;
    }
    n -= d->bits;
    d->bits = 0;
    d->cache = 0;
    refill_bits(d);
    if (d->bits == 0) return 0;
  }
  return 1;
}

const uint8_t* find_start_code_in_buffer(const DecoderReader* d) {
  return find_start_code(d->read_pointer, d->buffer() + d->count);
}

int32_t next_start_code(DecoderReader* d) {
  push_back(d);
  for (;;) {
    const uint8_t* p = find_start_code_in_buffer(d);
    if (p) {
      d->read_pointer = const_cast<uint8_t*>(p);
      refill_bits(d);
      return 1;
    }
    // The last two bytes may begin a start code that ends in the next buffer; they go to the
    // look-behind with the bytes before them. Bytes before the reader's position are never
    // looked at again. Where neither begins one (the last byte is not 0) the search goes on
    // from the next buffer's first byte, which needs no look-behind.
    uint8_t* end = d->buffer() + d->count;
    std::ptrdiff_t keep = std::min<std::ptrdiff_t>(2, end - d->read_pointer);
    const bool may_straddle = keep > 0 && end[-1] == 0;
    keep_look_behind(d);
    if (read_next_buffer(d, may_straddle ? LookBehind::kKept : LookBehind::kUnneeded) == 0) {
      // The data ended: the bytes kept back go into the cache, so that the cache and the
      // position agree (reader_tell gives the end position minus those bytes). They are the
      // last of the buffer where it stayed, else in the look-behind.
      d->read_pointer = d->buffer() + d->count - keep;
      refill_bits(d);
      return 0;
    }
    d->read_pointer = may_straddle ? d->buffer() - keep : d->buffer();
  }
}

int64_t reader_tell(const DecoderReader* d) {
  const std::ptrdiff_t offset = (d->read_pointer - d->buffer()) - d->bits / 8;
  // A byte before the window is one of the data's last bytes before it.
  if (offset < 0) return d->lead_position[kDecoderLookBehind + std::max<std::ptrdiff_t>(offset, -kDecoderLookBehind)];
  return d->window_position + offset;
}

int64_t reader_seek(DecoderReader* d, int64_t offset, int32_t whence) {
  // A target among the bytes of the plain file in the buffer needs no read, and the byte
  // after them is where the next buffer begins.
  const int64_t here = whence == 0 && d->count > 0 && reads_plain_file(d) ? source_tell(d) : -1;
  if (here >= 0 && offset >= here - d->count && offset < here) {
    d->read_pointer = d->buffer() + (offset - (here - d->count));
  } else if (here >= 0 && offset == here) {
    read_next_buffer(d, LookBehind::kUnneeded);
  } else {
    if (has_source(d)) d->ops.seek(d->source, offset, whence);
    d->view_continues = false;
    read_fresh_buffer(d);
  }
  d->bits = 0;
  d->cache = 0;
  refill_bits(d);
  return reader_tell(d);
}

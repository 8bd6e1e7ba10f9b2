/*
 * Holds the shared helpers of the cutters. It provides status texts, a progress percentage,
 * removal of a failed output, and the default operation table, whose close resets it. It also
 * builds chunk chains: linked nodes of byte storage that read_unit_chain_limited fills one
 * start-code unit at a time, with freed nodes kept per thread for reuse by the next unit of the
 * same capacity. Byte spans are flat copies, searched and indexed together with an optional
 * continuation span that follows them.
 */
#include "cut/cutter_ops.h"

#include <sanitizer/asan_interface.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "decode/frame_index.h"

const char* cut_status_text(CutStatus status) {
  switch (status) {
    case kCutOk: return "ok";
    case kCutOutputNotCreated: return "output not created";
    case kCutWriteError: return "write error";
    case kCutCancelled: return "cancelled";
    case kCutNoStart: return "input ended before the start";
    case kCutOutOfMemory: return "out of memory";
    case kCutInputDamaged: return "the input is damaged where the cut lies";
    case kCutNoIFrameInRange: return "the range holds no I-frame";
    case kCutOutputIsInput: return "the output file is the input file";
    case kCutOutputIsIndex: return "the output file is the input file's index file";
    case kCutOutputNotRegular: return "the output is not a regular file";
    case kCutInputChanged: return "the input file became shorter during the cut (another program changed it)";
  }
  // Reached only by a value outside the listed statuses.
  return "unknown";
}

// Nothing done or an unknown total gives 0, and anything at or past the total gives 99. For
// example, done 3 of total 4 gives 300 / 4 = 75.
int32_t cut_progress_percent(int64_t done, int64_t total) {
  if (total <= 0 || done <= 0) return 0;
  if (done >= total) return 99;
  // The product is taken in 128 bits because done * 100 could overflow int64 for done above about
  // 9.2e16.
  const __int128 percent = static_cast<__int128>(done) * 100 / total;  // below 100 here
  return static_cast<int32_t>(percent);
}

// True only for a regular file, so a pipe or device output is never unlinked; a null stream or a
// failed fstat also gives false.
bool cut_output_removable(FILE* stream) {
  struct stat st;
  return stream && fstat(fileno(stream), &st) == 0 && S_ISREG(st.st_mode);
}

void discard_failed_output(const char* output_path, bool removable, CutStatus status) {
  // The file is removed only when the caller judged it removable and cut_status_acceptable rejects
  // the status.
  if (output_path && removable && !cut_status_acceptable(status)) unlink(output_path);
}

CutStatus cutter_noop_cut(CutterOps*, const char*, int64_t, int64_t) { return kCutOk; }

int32_t cutter_noop_progress(const char*, int32_t) { return 0; }

// Clears the reader and installs the no-op cut. Because close points back here, closing a reset
// table just resets it again. The progress, field order and cut-off fields are left as they were.
void cutter_ops_reset(CutterOps* ops) {
  if (!ops) return;
  ops->reader = nullptr;
  ops->cut = cutter_noop_cut;
  ops->close = cutter_ops_reset;
}

// Sets everything reset sets, plus the no-op progress, the first picture's field order and a zero
// input_ends_cut_off.
void cutter_ops_defaults(CutterOps* ops) {
  if (!ops) return;
  cutter_ops_reset(ops);
  ops->progress = cutter_noop_progress;
  ops->field_order = kFieldOrderOfFirstPicture;
  ops->input_ends_cut_off = 0;
}

// Builds a picture header that holds only the coding-extension flags given, with all else zero,
// and lets picture_frame_count judge it.
int32_t picture_display_frames(bool has_coding_extension, int32_t top_field_first,
                               int32_t repeat_first_field, int32_t field_order) {
  PictureHeaderInfo picture{};
  picture.has_coding_extension = has_coding_extension ? 1 : 0;
  picture.coding.top_field_first = top_field_first;
  picture.coding.repeat_first_field = repeat_first_field;
  return static_cast<int32_t>(picture_frame_count(picture, field_order));
}

// Temporal references are 10 bits wide, so the difference is taken modulo 1024 and mapped to
// -512..511. For example, a = 2 and b = 1020 give 6, while a = 1020 and b = 2 give 1018, which
// becomes -6.
int32_t tref_diff(int32_t a, int32_t b) {
  int32_t d = (a - b) & 0x3FF;
  return d >= 512 ? d - 1024 : d;
}

// --- Chunk chains ---

namespace {

// Nodes of freed chains, kept with their storage for the next units: a cut reads and frees a
// chain for every coded picture, and a damaged file may hold thousands of pictures of a few
// bytes, each in a node of the picture capacity (under the sanitizers' allocator such a node
// costs more than reading the picture). Per thread, as cuts on two threads share nothing. A
// kept node's storage is marked unaddressable under AddressSanitizer.
constexpr int kKeptNodes = 16;

struct KeptNodes {
  ChunkNode* node[kKeptNodes] = {};
  int count = 0;
  // Runs at thread exit. Storage is unpoisoned before it is freed so the sanitizer accepts the
  // free.
  ~KeptNodes() {
    for (int i = 0; i < count; ++i) {
      ASAN_UNPOISON_MEMORY_REGION(node[i]->data, static_cast<size_t>(node[i]->capacity));
      std::free(node[i]->data);
      std::free(node[i]);
    }
  }
};

thread_local KeptNodes kept_nodes;

// Searches from the newest kept node for an exact capacity match. The last entry fills the hole,
// and the node comes back empty and unlinked.
ChunkNode* take_kept_node(int32_t capacity) {
  KeptNodes& k = kept_nodes;
  for (int i = k.count - 1; i >= 0; --i) {
    ChunkNode* node = k.node[i];
    if (node->capacity != capacity) continue;
    k.node[i] = k.node[--k.count];
    ASAN_UNPOISON_MEMORY_REGION(node->data, static_cast<size_t>(capacity));
    node->used = 0;
    node->next = nullptr;
    node->prev = nullptr;
    return node;
  }
  return nullptr;
}

// Keeps the node when there is room, else frees it.
void give_node(ChunkNode* node) {
  KeptNodes& k = kept_nodes;
  // Only a node with storage is kept, since take_kept_node hands storage out as it stands.
  if (k.count < kKeptNodes && node->data) {
    ASAN_POISON_MEMORY_REGION(node->data, static_cast<size_t>(node->capacity));
    k.node[k.count++] = node;
    return;
  }
  std::free(node->data);
  std::free(node);
}

}  // namespace

// The new node starts empty with no next node, either zeroed by calloc or reset by take_kept_node.
// When `after` is given, the node is spliced between it and its old next node, so a chain can grow
// in its middle.
ChunkNode* chunk_new(ChunkNode* after, int32_t capacity) {
  if (capacity <= 0) return nullptr;
  ChunkNode* node = take_kept_node(capacity);
  if (!node) {
    node = static_cast<ChunkNode*>(std::calloc(1, sizeof(ChunkNode)));
    if (!node) return nullptr;
    node->data = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(capacity)));
    if (!node->data) {
      std::free(node);
      return nullptr;
    }
  }
  node->capacity = capacity;
  node->prev = after;
  if (after) {
    node->next = after->next;
    if (after->next) after->next->prev = node;
    after->next = node;
  }
  return node;
}

// A null head or stream counts as success. A short write does not stop the loop, but the result
// becomes false.
bool chain_write(const ChunkNode* head, FILE* out) {
  if (!head || !out) return true;
  bool ok = true;
  for (const ChunkNode* n = head; n; n = n->next) {
    if (n->used > 0 && std::fwrite(n->data, 1, static_cast<size_t>(n->used), out) !=
                           static_cast<size_t>(n->used))
      ok = false;
  }
  return ok;
}

// Follows next links only, so nodes before head stay allocated. Up to 16 nodes go to this thread's
// keep and the rest are freed.
void chain_free(ChunkNode* head) {
  while (head) {
    ChunkNode* next = head->next;
    give_node(head);
    head = next;
  }
}

// Each copied node's capacity is the source node's used bytes, or 1 when it is empty, not the
// source capacity.
ChunkNode* chain_clone(const ChunkNode* head) {
  ChunkNode* copy = nullptr;
  ChunkNode* tail = nullptr;
  for (const ChunkNode* n = head; n; n = n->next) {
    // A node of nothing still needs storage of its own; keep one byte.
    ChunkNode* c = chunk_new(tail, n->used > 0 ? n->used : 1);
    if (!c) {
      chain_free(copy);
      return nullptr;
    }
    if (n->used > 0) std::memcpy(c->data, n->data, static_cast<size_t>(n->used));
    c->used = n->used;
    if (!copy) copy = c;
    tail = c;
  }
  return copy;
}

void chain_fill(ChunkNode* head, uint8_t value) {
  for (ChunkNode* n = head; n; n = n->next)
    if (n->used > 0) std::memset(n->data, value, static_cast<size_t>(n->used));
}

// Offsets count through all nodes in order. An offset past the end gives 0, the same as a zero
// byte.
uint8_t chain_get_byte(const ChunkNode* head, int32_t offset) {
  if (offset < 0) return 0;
  for (const ChunkNode* n = head; n; n = n->next) {
    if (offset < n->used) return n->data[offset];
    offset -= n->used;
  }
  return 0;
}

// An offset past the chain's end writes nothing.
void chain_set_byte(ChunkNode* head, int32_t offset, uint8_t value) {
  if (offset < 0) return;
  for (ChunkNode* n = head; n; n = n->next) {
    if (offset < n->used) {
      n->data[offset] = value;
      return;
    }
    offset -= n->used;
  }
}

// Returns a logical offset counted from head. A match may cross from one node into the next, but
// not run on past that next node. For example, with node A ending 00 00 and node B starting 01,
// the pattern 00 00 01 matches at i = A.used - 2, with here 2 and rest 1.
int32_t chain_find(const ChunkNode* head, int32_t start, const uint8_t* pattern, int32_t length) {
  if (!head || !pattern || length <= 0) return -1;
  if (start < 0) start = 0;
  int32_t base = 0;  // logical offset of the node's first byte
  for (const ChunkNode* n = head; n; base += n->used, n = n->next) {
    int32_t from = start > base ? start - base : 0;
    if (from >= n->used) continue;
    const uint8_t* d = n->data;
    // Candidates that lie wholly inside the node.
    int32_t inside_end = n->used - length + 1;
    for (int32_t i = from; i < inside_end; ++i) {
      const void* hit = std::memchr(d + i, pattern[0], static_cast<size_t>(inside_end - i));
      if (!hit) break;
      i = static_cast<int32_t>(static_cast<const uint8_t*>(hit) - d);
      if (std::memcmp(d + i, pattern, static_cast<size_t>(length)) == 0) return base + i;
    }
    // Candidates that run on into the next node.
    for (int32_t i = inside_end > from ? inside_end : from; i < n->used; ++i) {
      const ChunkNode* next = n->next;
      int32_t here = n->used - i;
      if (!next) return -1;  // the candidate needs bytes past the last node
      if (std::memcmp(d + i, pattern, static_cast<size_t>(here)) != 0) continue;
      int32_t rest = length - here;
      if (rest > next->used) {
        if (!next->next) return -1;
        continue;  // bytes past the next node's end do not match
      }
      if (std::memcmp(next->data, pattern + here, static_cast<size_t>(rest)) == 0) return base + i;
    }
  }
  return -1;
}

int32_t chain_length(const ChunkNode* head) {
  int64_t total = 0;
  for (const ChunkNode* n = head; n; n = n->next) total += n->used;
  return total > INT32_MAX ? INT32_MAX : static_cast<int32_t>(total);
}

// Applies kMaxUnitLength as the length limit.
ChunkNode* read_unit_chain(StreamReader* reader, int32_t capacity, UnitStopFn stop) {
  return read_unit_chain_limited(reader, capacity, stop, kMaxUnitLength);
}

// Copies one unit from the reader's position into a chain of equal-capacity nodes. Each round adds
// a node once four or fewer bytes of room remain, takes a start code's 4 bytes when one is next,
// then copies on to the next start code or to the node's end. The length limit is checked only
// after a copy, so the chain may pass max_length by that copy.
ChunkNode* read_unit_chain_limited(StreamReader* reader, int32_t capacity, UnitStopFn stop,
                                   int32_t max_length) {
  if (!reader) return nullptr;
  int64_t length = 0;
  // The start code must fit in a node with room after it, or the unit could not grow.
  if (capacity < 16) capacity = 16;
  ChunkNode* head = chunk_new(nullptr, capacity);
  if (!head) return nullptr;
  ChunkNode* cur = head;
  uint32_t w = sr_show_bits(reader, 32);
  for (;;) {
    if (cur->used + 4 >= capacity) {
      ChunkNode* n = chunk_new(cur, capacity);
      if (!n) {
        chain_free(head);
        return nullptr;
      }
      cur = n;
    }
    // The next three bytes are 00 00 01. The code and its id byte are taken first so the copy that
    // follows begins after them.
    if ((w >> 8) == 1) {
      int32_t got = sr_read_bytes(reader, cur->data + cur->used, 4);
      cur->used += got;
      length += got;
    }
    int32_t n = sr_copy_to_start_code(reader, cur->data + cur->used, capacity - cur->used);
    cur->used += n;
    length += n;
    w = sr_show_bits(reader, 32);
    // It stops when nothing more was copied, when the stop function accepts the next 32 bits, or
    // when the limit is reached.
    if (n == 0 || (stop && stop(w)) || length >= max_length) return head;
  }
}

// --- Spans ---

ByteSpan* span_copy_of(const uint8_t* bytes, int32_t length) {
  // A zero length gives a span of length 0 with no storage. A negative length, or null bytes with
  // a positive length, gives null.
  if (length < 0 || (length > 0 && !bytes)) return nullptr;
  ByteSpan* s = static_cast<ByteSpan*>(std::calloc(1, sizeof(ByteSpan)));
  if (!s) return nullptr;
  if (length > 0) {
    s->data = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(length)));
    if (!s->data) {
      std::free(s);
      return nullptr;
    }
    std::memcpy(s->data, bytes, static_cast<size_t>(length));
  }
  s->length = length;
  return s;
}

void span_free(ByteSpan* span) {
  if (!span) return;
  std::free(span->data);
  std::free(span);
}

// Offsets are counted from the span's start. A match may begin in the span and end in the
// continuation, but a match lying wholly in the continuation is not searched. The pattern 00 00 01
// goes through find_start_code instead of the byte loop.
int32_t span_find(const ByteSpan* span, const ByteSpan* continuation, int32_t start,
                  const ByteSpan* pattern) {
  if (!span || !pattern || pattern->length <= 0) return -1;
  if (start < 0) start = 0;
  const int32_t len = pattern->length;
  const uint8_t* pat = pattern->data;
  const uint8_t* d = span->data;
  int32_t inside_end = span->length - len + 1;  // candidates wholly inside the span
  if (start < inside_end) {
    if (len == 3 && pat[0] == 0 && pat[1] == 0 && pat[2] == 1) {
      const uint8_t* p = find_start_code(d + start, d + span->length);
      if (p) return static_cast<int32_t>(p - d);
    } else {
      for (int32_t i = start; i < inside_end; ++i) {
        const void* hit = std::memchr(d + i, pat[0], static_cast<size_t>(inside_end - i));
        if (!hit) break;
        i = static_cast<int32_t>(static_cast<const uint8_t*>(hit) - d);
        if (std::memcmp(d + i, pat, static_cast<size_t>(len)) == 0) return i;
      }
    }
  }
  // Candidates that run on into the continuation.
  const int32_t cont_len = continuation ? continuation->length : 0;
  for (int32_t i = inside_end > start ? inside_end : start; i < span->length; ++i) {
    if (!continuation) return -1;
    int32_t here = span->length - i;
    if (std::memcmp(d + i, pat, static_cast<size_t>(here)) != 0) continue;
    int32_t rest = len - here;
    // The candidate would need bytes past the continuation's end, so it is skipped.
    if (rest > cont_len) continue;
    if (std::memcmp(continuation->data, pat + here, static_cast<size_t>(rest)) == 0) return i;
  }
  return -1;
}

// Positions past the span index into the continuation. Positions past both give 0.
uint8_t span_get_byte(const ByteSpan* span, const ByteSpan* continuation, int32_t position) {
  if (!span || position < 0) return 0;
  if (position < span->length) return span->data[position];
  position -= span->length;
  if (continuation && position < continuation->length) return continuation->data[position];
  return 0;
}

// A position past both the span and its continuation writes nothing.
void span_set_byte(ByteSpan* span, ByteSpan* continuation, int32_t position, uint8_t value) {
  if (!span || position < 0) return;
  if (position < span->length) {
    span->data[position] = value;
    return;
  }
  position -= span->length;
  if (continuation && position < continuation->length) continuation->data[position] = value;
}

#include "decode/headers_in_force.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "decode/frame_index.h"

namespace {

// The first stretch before a position searched for its sequence header; each further search
// looks eight times as far back. Most streams repeat the sequence header at every group, so
// the first one nearly always finds it.
constexpr int64_t kFirstSearchWindow = 0x10000;

// Bounds of what is remembered (a few MiB at most); past them positions are searched again.
constexpr size_t kMostStates = 1024;
constexpr size_t kMostCheckpoints = size_t{1} << 18;

bool same_headers(const HeadersInForce& a, const HeadersInForce& b) {
  return std::memcmp(&a.sequence, &b.sequence, sizeof a.sequence) == 0 &&
         std::memcmp(&a.matrices, &b.matrices, sizeof a.matrices) == 0;
}

// The state's number among the distinct states, added when it is new; false when there is no
// room for it.
bool state_number(HeaderHistory* h, const HeadersInForce& state, uint32_t* number) {
  // Neighbouring positions nearly always share their state: the last one added is tried first.
  for (size_t k = h->states.size(); k-- > 0;) {
    if (same_headers(h->states[k], state)) {
      *number = static_cast<uint32_t>(k);
      return true;
    }
  }
  if (h->states.size() >= kMostStates) return false;
  try {
    h->states.push_back(state);
  } catch (const std::bad_alloc&) {
    return false;
  }
  *number = static_cast<uint32_t>(h->states.size() - 1);
  return true;
}

// The first checkpoint above the position.
std::vector<HeadersCheckpoint>::iterator checkpoint_above(HeaderHistory* h, int64_t position) {
  return std::upper_bound(h->known.begin(), h->known.end(), position,
                          [](int64_t p, const HeadersCheckpoint& c) { return p < c.position; });
}

void remember(HeaderHistory* h, int64_t position, const HeadersInForce& state) {
  if (h->known.size() >= kMostCheckpoints) return;
  const auto above = checkpoint_above(h, position);
  if (above != h->known.begin() && (above - 1)->position == position) return;
  uint32_t number = 0;
  if (!state_number(h, state, &number)) return;
  try {
    h->known.insert(above, HeadersCheckpoint{position, number});
  } catch (const std::bad_alloc&) {
    // Only a shortcut is lost.
  }
}

// Reads the start codes from `from` up to the one at `to` (not read), keeping the headers in
// force as decoding does. The walk starts under `state` when `known`; otherwise it knows
// nothing until a sequence header parses. Whether the state at `to` is known.
bool walk(HeaderHistory* h, DecoderReader* d, int64_t from, int64_t to, HeadersInForce* state, bool known) {
  reader_seek(d, from, 0);
  PictureHeaderInfo picture;
  while (next_start_code(d)) {
    const int64_t at = reader_tell(d);
    if (at >= to) break;
    const uint32_t code = get_bits(d, 32);
    if (code == kSequenceHeaderCode) {
      // A header that does not parse leaves the one in force, as frame access leaves it.
      SequenceHeaderInfo parsed{};
      if (!parse_sequence_header(d, &parsed)) continue;
      state->sequence = parsed;
      sequence_quant_matrices(&parsed, state->matrices.table);
      known = true;
    } else if (code == kPictureStartCode && known) {
      const int32_t progressive = sequence_progressive(&state->sequence);
      if (parse_picture_header(d, &picture, &progressive) && picture_fits_sequence(picture, state->sequence) &&
          picture.has_quant_matrix_extension)
        apply_quant_matrix_extension(&picture.quant, state->matrices.table);
    } else if (code == kGopStartCode && known) {
      remember(h, at, *state);
    }
  }
  return known;
}

}  // namespace

HeadersInForce headers_of_sequence(const SequenceHeaderInfo& sequence) {
  HeadersInForce h{};
  h.sequence = sequence;
  sequence_quant_matrices(&sequence, h.matrices.table);
  return h;
}

void header_history_reset(HeaderHistory* history, const HeadersInForce& opening) {
  history->opening = opening;
  history->states.clear();
  history->known.clear();
}

HeadersInForce headers_in_force_at(HeaderHistory* h, DecoderReader* d, int64_t position) {
  // The nearest position known at or before it; the start of the stream at least.
  int64_t base_position = 0;
  HeadersInForce base = h->opening;
  const auto above = checkpoint_above(h, position);
  if (above != h->known.begin()) {
    base_position = (above - 1)->position;
    base = h->states[(above - 1)->state];
  }
  if (position <= base_position) return base;
  const int64_t span = position - base_position;
  int64_t window = std::min(kFirstSearchWindow, span);
  for (;;) {
    const bool from_base = window >= span;
    HeadersInForce state = base;
    if (walk(h, d, from_base ? base_position : position - window, position, &state, from_base)) {
      remember(h, position, state);
      return state;
    }
    window = window > span / 8 ? span : window * 8;
  }
}

bool begins_with_sequence_header(DecoderReader* d, int64_t position) {
  reader_seek(d, position, 0);
  if (!next_start_code(d) || reader_tell(d) != position || show_bits(d, 32) != kSequenceHeaderCode) return false;
  skip_bits(d, 32);
  SequenceHeaderInfo parsed{};
  return parse_sequence_header(d, &parsed) != 0;
}

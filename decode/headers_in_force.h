// The headers in force where decoding of an index entry begins: the sequence header, with its
// extensions, and the quantiser matrices that decoding the stream in order would have when it
// reaches that position. A sequence header puts its own matrices in force; a picture's quant
// matrix extension replaces them until the next sequence header or the next such extension.
// An entry that does not begin with a sequence header (the time codes' first group, a group
// without a sequence header of its own, any entry of the GOP index) must be decoded under
// these, or its pictures come out with whatever the decoder met last.
#pragma once

#include <cstdint>
#include <vector>

#include "decode/headers.h"
#include "input/decoder_reader.h"

struct HeadersInForce {
  SequenceHeaderInfo sequence;
  QuantMatrices matrices;
};

// One position whose headers in force are known, and which of the distinct states they are.
struct HeadersCheckpoint {
  int64_t position;
  uint32_t state;
};

// What is known of the headers along one stream: those at its start (the first sequence header
// found at open), and the states found at the positions walked so far.
struct HeaderHistory {
  HeadersInForce opening;
  std::vector<HeadersInForce> states;      // distinct states
  std::vector<HeadersCheckpoint> known;    // ascending position
};

// The headers that decoding from the start of the stream begins with.
HeadersInForce headers_of_sequence(const SequenceHeaderInfo& sequence);
// Forgets every state found and takes the opening headers.
void header_history_reset(HeaderHistory* history, const HeadersInForce& opening);

// The headers in force at a start code where decoding begins, as decoding in order meets them:
// a sequence header that parses replaces the sequence and its matrices, a picture header that
// parses and fits that sequence applies its quant matrix extension. Found from the nearest
// sequence header before the position, or from the nearest position known before it, whichever
// is nearer; remembered for later. Moves the reader.
HeadersInForce headers_in_force_at(HeaderHistory* history, DecoderReader* d, int64_t position);

// Whether the start code at the position is a sequence header that parses: decoding from there
// puts its own headers in force. Moves the reader.
bool begins_with_sequence_header(DecoderReader* d, int64_t position);

// The cutter factory: looks at an input file and installs the cutter that fits it, the
// program-stream cutter or the elementary-stream cutter; transport streams and files without
// a start code are refused.
#pragma once

#include <cstdint>

#include "cut/cutter_ops.h"

// 1 when a cutter was installed in ops, else 0 (ops then holds the defaults and no reader).
int32_t create_cutter(const char* input_path, CutterOps* ops);
// True when the start of the file looks like an MPEG-2 transport stream: a sync byte at every
// packet boundary of 188-, 192- (after a 4-byte prefix) or 204-byte packets, or a run of 0x47
// bytes most of whose gaps are equal. Leaves the reader at offset 0.
bool probe_transport_stream(StreamReader* reader);

// Stream input and demultiplexing: byte sources over input files, the buffered stream reader
// with start-code search, PES packets and the memory bit reader.
#pragma once

#include "input/file_source.h"
#include "input/pes.h"
#include "input/stream_reader.h"
#include "input/decoder_reader.h"
#include "input/path_ext.h"
#include "input/ps_source.h"
#include "input/ts_source.h"

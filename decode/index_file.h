// The index file kept next to an input: its GOP index, so that the pass over the input is
// made once. Binary, little-endian, every integer written and read byte by byte:
//   0   32  magic "GOP_LIST", 8 zero bytes, "00000003", 8 zero bytes
//   32  8   input size          40  8  total frame count
//   48  4   entry count E >= 1  52  4  sequence-record count R >= 1
//   56      E entries of 28 bytes: offset (8), first frame (8), frame count (8), record (4)
//           then R sequence records (see write_sequence_record)
// A file read back is checked whole; anything inconsistent is refused and the index built
// again.
#pragma once

#include <cstdint>
#include <cstdio>

#include "decode/gop_index.h"
#include "decode/headers.h"
#include "input/decoder_reader.h"

constexpr int32_t kIndexFileMagicSize = 32;
extern const uint8_t kIndexFileMagic[kIndexFileMagicSize];

int32_t write_le32(uint32_t value, FILE* f);
int32_t write_le64(uint64_t value, FILE* f);
int32_t read_le32(FILE* f, uint32_t* value);
int32_t read_le64(FILE* f, uint64_t* value);

// One sequence record: ten words (sizes, coded sizes, aspect, rate code, bit rate, vbv size,
// constrained flag, intra matrix flag), the intra matrix bytes when loaded, the non-intra flag
// and matrix likewise, then for each extension a presence word and, when present, its words.
int32_t write_sequence_record(const SequenceHeaderInfo* seq, FILE* f);
// Absent groups read back as zeros. 0 on a missing byte.
int32_t read_sequence_record(SequenceHeaderInfo* seq, FILE* f);
// Whether a record holds only values a sequence header can carry, with sizes above 0 and
// coded sizes that follow from them.
bool sequence_record_valid(const SequenceHeaderInfo* seq);
// Whether two records are the same as the index file keeps them (matrices only when loaded,
// extension groups only when present).
bool sequence_records_equal(const SequenceHeaderInfo* a, const SequenceHeaderInfo* b);

// 1 when written whole, 0 when the file cannot be created or a write fails.
int32_t gop_index_save(const GopIndex* index, const char* path);
// The same where nothing stands at path yet: 0, and whatever stands there left alone, when
// something does (also when it comes there while the index is written).
int32_t gop_index_save_new(const GopIndex* index, const char* path);
// The index of a well-formed file, or null.
GopIndex* gop_index_load(const char* path);

// Index-file name of an input: its path with the extension cut and ".gop" appended. 0 when it
// would not fit the size given (terminator included) or would name the input itself.
int32_t gop_index_file_name(const char* input_path, char* name, int32_t size);

// Bits of the index flags option.
constexpr int32_t kIndexInMemoryOnly = 1;  // neither read nor write the index file
constexpr int32_t kIndexNoTimeCodes = 2;   // do not try the time-code index

// The GOP index of an opened input as the decoder takes it: from the index file beside
// input_path when that file is well formed, made for the reader's input size and its entries
// check out against the stream (gop_index_matches_stream), else built
// by one pass and saved there (save failures ignored). In memory only when index_flags asks
// for it or when the index-file name does not fit. Null when the build fails or is cancelled.
GopIndex* gop_index_open(DecoderReader* d, const char* input_path,
                         const int32_t* progressive_sequence, int32_t field_order,
                         int32_t index_flags);

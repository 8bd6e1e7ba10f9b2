// The program-stream cutter: cuts a program stream to the frames [first, end) without
// re-encoding and without splitting a pack, then trims the audio edges to whole frames.
#pragma once

#include <cstdint>
#include <cstdio>

#include "cut/audio_trim.h"
#include "cut/cutter_ops.h"
#include "cut/ps_pack.h"
#include "cut/ps_video.h"

// The output of a cut: the stream, the number of bytes given to it so far (the file offset of
// the next pack), whether a write has failed, the SCR of the last pack written, and whether
// MPEG-audio packets are left out of the packs written (their audio is written by time).
struct CutOutput {
  FILE* stream;
  uint64_t position;
  bool failed;
  uint64_t last_scr;
  bool without_audio;
};

// Opens a reader on the input and installs ps_cut and ps_cutter_close; 0 when the reader
// cannot be opened.
int32_t ps_cutter_open(const char* path, CutterOps* ops);
void ps_cutter_close(CutterOps* ops);
CutStatus ps_cut(CutterOps* ops, const char* output_path, int64_t first, int64_t end);
// The cut with the audio edge table in the caller's hands: with trim false the finished output
// is left untrimmed and the table keeps the recorded packets, for trim_audio_edges later.
CutStatus ps_cut_with_table(CutterOps* ops, const char* output_path, int64_t first, int64_t end,
                            AudioEdgeTable* table, bool trim);

// Records the pack's audio packets at the output's position, then writes the pack (without its
// MPEG-audio packets when the output says so; a pack left with nothing is not written).
bool write_pack(PackRecord* pack, CutOutput* out, AudioEdgeTable* table);
bool pack_list_write(PackListNode* head, CutOutput* out, AudioEdgeTable* table);
bool write_program_end_code(CutOutput* out);

// Cutter for MPEG-1 and MPEG-2 video elementary streams: writes the frames [first, end) of the
// input to a new file without re-encoding, starting at an I picture, with temporal references,
// GOP time codes and broken_link rewritten and a sequence end code at the end.
#pragma once

#include <cstdint>
#include <cstdio>

#include "cut/cutter_ops.h"

// Opens the cutter's own reader on the input and installs es_cut and es_cutter_close.
// 1, or 0 when the input cannot be opened (ops is then left as it was).
int32_t es_cutter_open(const char* input_path, CutterOps* ops);
// Closes the reader and puts the defaults back.
void es_cutter_close(CutterOps* ops);
// The cut of the frames [first, end) (display order, frame 0 the first I frame) into the
// output path. Nothing is created unless a start picture is found in the range
// (kCutNoIFrameInRange when the first I picture at or after first lies at or after end); the
// output is complete only with kCutOk.
CutStatus es_cut(CutterOps* ops, const char* output_path, int64_t first, int64_t end);

// Stop predicates of the three kinds of unit, given the next 32 bits of the stream.
bool is_sequence_unit_end(uint32_t next_bits);  // picture, GOP or sequence end code
bool is_gop_unit_end(uint32_t next_bits);       // picture or sequence end code
bool is_picture_end(uint32_t next_bits);        // picture, sequence, sequence end or GOP code

// Reading a unit: when the reader's next 32 bits are the unit's start code, the old unit in
// the chain is replaced by the new one and its length is returned; otherwise 0 and the chain is
// left alone. A unit whose memory cannot be had is read as an empty chain (length 0).
int32_t read_sequence_unit(StreamReader* reader, ChunkChain* chain);
int32_t read_gop_unit(StreamReader* reader, ChunkChain* chain);
int32_t read_picture_chain(StreamReader* reader, ChunkChain* chain);
// Reads a picture and, when it is a field picture followed by another picture, that second
// field. 0 when the picture (or a second field that follows) could not be held; both chains are
// then empty.
int32_t read_picture_unit(StreamReader* reader, PictureUnit* unit);

// Writing: true when every byte reached the stream.
bool write_sequence_unit(const ChunkChain* chain, FILE* out);
bool write_gop_unit(const ChunkChain* chain, FILE* out);
bool write_picture_chain(const ChunkChain* chain, FILE* out);
bool write_picture_unit(const PictureUnit* unit, FILE* out);
bool write_sequence_end_code(FILE* out);

void free_sequence_unit(ChunkChain* chain);
void free_gop_unit(ChunkChain* chain);
void free_picture_chain(ChunkChain* chain);
void free_picture_unit(PictureUnit* unit);
// Turns every byte into 0 (stuffing in front of the next start code).
void blank_picture_chain(ChunkChain* chain);
void blank_picture_unit(PictureUnit* unit);

int32_t gop_unit_closed(const ChunkChain* chain);
int32_t gop_unit_broken_link(const ChunkChain* chain);
void gop_unit_set_broken_link(ChunkChain* chain, int32_t flag);
// time_code := frames counted at rate whole frames per second (drop_frame_flag 0, marker 1);
// closed_gop, broken_link and the bits after them are kept.
void gop_unit_set_time_code(ChunkChain* chain, int64_t frames, int32_t rate);

int32_t picture_unit_tref(const PictureUnit* unit);
// 1 I, 2 P, 3 B (0 for an MPEG-1 D picture and for an empty unit).
int32_t picture_unit_type(const PictureUnit* unit);
// Stores value & 0x3FF in the picture and in its second field.
void picture_unit_set_tref(PictureUnit* unit, int32_t value);

// Fields a picture shows: 1 for a field picture, 3 for a frame with repeat_first_field, else 2.
int32_t picture_field_count(const ChunkNode* head);
int32_t picture_unit_field_count(const PictureUnit* unit);
// The picture coding extension's picture_structure, top_field_first and repeat_first_field;
// false when the picture has none (MPEG-1).
bool picture_coding_flags(const ChunkNode* head, int32_t* structure, int32_t* top_field_first,
                          int32_t* repeat_first_field);
// Frames the decoder shows for the unit (picture_display_frames of its first picture).
int32_t picture_unit_display_frames(const PictureUnit* unit, int32_t field_order);
// Frame rate of a sequence header (with its sequence extension) rounded up to whole frames per
// second; 0 for a reserved frame_rate_code.
int32_t sequence_unit_fps(const ChunkNode* head);


// The video side of a program-stream cut: counts fields to place each I picture in display
// order, finds the start picture, blanks what the output must not show, renumbers temporal
// references and GOP time codes, and turns the start code at the end into a sequence end code.
#pragma once

#include <cstdint>

#include "cut/cutter_ops.h"
#include "cut/ps_pack.h"

// Phases of a cut.
enum CutPhase : int32_t { kPhaseSeekI = 0, kPhaseBeforeStart = 1, kPhaseCopy = 2, kPhaseDone = 3 };

// Flags answered by process_video_pack.
constexpr int32_t kVideoCopying = 1;
constexpr int32_t kVideoSequenceHeader = 2;
constexpr int32_t kVideoHeaderGoesOn = 4;

// Frames beyond one each that the `count` B pictures following, in coded order, the picture
// whose start code is at `at` in span show (by the decoder's count, picture_display_frames with
// field_order); the cutter reads ahead in the input for them.
using LeadingFramesFn = int64_t (*)(void* context, const ByteSpan* span, int32_t at,
                                    int32_t count, int32_t field_order);

struct CutState {
  int64_t first_frame;
  int64_t end_frame;  // exclusive
  int64_t fields_read;
  int64_t fields_written;
  // Fields of the pictures dropped inside the cut (the leading B pictures of a broken GOP after
  // the start): the pictures after them keep their time stamps, so the video's time runs on.
  // (At a join of an edit there are none: the first pass leaves out those pictures and their
  // time.)
  int64_t fields_dropped;
  int32_t drops_take_time;  // 1 once an I picture after the start picture has been written
  int32_t reached_end_frame;  // 1 when the cut ended at its end frame, not with the input's video
  int32_t video_id;
  int32_t carry;  // where the scan of the next pack's video begins
  int32_t header_flags;
  int32_t last_type;
  int32_t copying;
  int32_t context;
  int32_t phase;
  int32_t tref_base;
  int32_t drop;
  int32_t rate_num;
  int32_t rate_den;
  int32_t rate;
  int32_t closed_state;
  int32_t broken_state;
  // 1 when tref_base is the temporal reference of a reference picture already counted, 0 when
  // it is the start of a GOP (set by a GOP header).
  int32_t base_is_anchor;
  int32_t frame_rate_code;  // of the last sequence header
  int32_t end_code_at;      // where the scan of the current pack ended the cut, -1 if it did not
  int32_t pictures_since_sequence;  // pictures begun since the last sequence header
  // 1 when no other picture lies between the last sequence header and the start picture, so
  // that the time stamps in the packs of that header group belong to the start picture.
  int32_t start_follows_header;
  // Where the start picture's start code stands in the video of the pack that holds it, and how
  // many of the frames displayed before it are written (leading B pictures of a closed GOP).
  int32_t start_code_at;
  int32_t start_lead_frames;
  int32_t start_tref;  // the start picture's temporal reference as the input codes it
  // Where in the current pack's video the last picture start code stands (-1 when none has been
  // met in this pack), and where the one before the start picture stood: a packet holding both
  // has the time stamps of that earlier picture.
  int32_t picture_at;
  int32_t previous_picture_at;
  int32_t picture_before_start_at;
  // Frames read as the decoder numbers them: a repeated field of the parity of field_order
  // shows one frame more. field_order is the one the cut was asked to count by (CutterOps),
  // else the parity of the input's first picture (kFieldOrderOfFirstPicture until known).
  int64_t frames_read;
  int32_t field_order;
  LeadingFramesFn leading_frames;  // null: every leading B picture counts one frame
  void* leading_context;
  // From the start on: the temporal reference of the last reference picture read, and whether
  // it belongs to the current GOP (0 after a GOP header), to place each later I picture.
  int32_t anchor_tref;
  int32_t anchor_in_gop;
  // 1 from a sequence or GOP header to the next picture; where in the current pack's video that
  // header group begins (-1 when it began in an earlier pack or there is none). A cut that ends
  // at the picture the group leads ends where the group begins.
  int32_t in_header_group;
  int32_t header_group_at;
  // 1 when the first I picture at or after first_frame lies at or after end_frame: the range
  // holds no picture a cut can start at, and nothing is written.
  int32_t no_start_in_range;
};

void cut_state_init(CutState* s, int64_t first_frame, int64_t end_frame);
int32_t cut_state_set_video_id(CutState* s, int32_t id);
int32_t cut_state_progress(const CutState* s);
// 90 kHz ticks that `frames` frames play at the stream's frame rate (25 frames a second when it
// has none).
int64_t cut_state_frames_time(const CutState* s, int64_t frames);
// 90 kHz ticks that the pictures written so far play, with the time of those dropped between
// them.
int64_t cut_state_written_time(const CutState* s);
int32_t process_video_pack(PackRecord* held, PackRecord* next, CutState* s);

int32_t cut_on_picture(ByteSpan* span, ByteSpan* cont, int32_t pos, int32_t k, CutState* s);
int32_t cut_on_sequence_header(ByteSpan* span, ByteSpan* cont, int32_t pos, int32_t k, CutState* s);
int32_t cut_on_extension(ByteSpan* span, ByteSpan* cont, int32_t pos, int32_t k, CutState* s);
int32_t cut_on_sequence_end(ByteSpan* span, ByteSpan* cont, int32_t pos, int32_t k, CutState* s);
int32_t cut_on_gop(ByteSpan* span, ByteSpan* cont, int32_t pos, int32_t k, CutState* s);
// Blanks [pos, end) when the state says so; answers end.
int32_t cut_on_other_code(ByteSpan* span, ByteSpan* cont, int32_t pos, int32_t end, CutState* s);
bool cut_should_blank(const CutState* s);
void span_zero_range(ByteSpan* span, ByteSpan* cont, int32_t from, int32_t to);

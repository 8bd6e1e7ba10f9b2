// The main window's editing road: Edit opens the playing file in the Select I-Frame dialog, IN
// and OUT mark a range on I-frames chosen there, and Cut saves the marked ranges in two passes:
// the ranges' groups of pictures copied into "Temp.mpg" in the output folder, then that file
// cut whole into the user's file through the dialog's media handle.
#pragma once

#include <cstdint>
#include <string>

class TForm1;

// Edit (the "Edit" button).
void EditPlayingFile(TForm1& form);
// IN and OUT: the point chosen in the dialog stored in the range being marked; OUT completes it.
void MarkInPoint(TForm1& form);
void MarkOutPoint(TForm1& form);
// Cut: save dialog, first pass, second pass, end steps.
void CutMarkedRanges(TForm1& form);

// A time in milliseconds split as a range stores it.
struct SplitTime {
  uint32_t hours;
  uint32_t minutes;
  uint32_t seconds;
  uint32_t milliseconds;
};
SplitTime SplitMilliseconds(uint32_t ms);
// The frame at a time, and the time of a frame, at the editor's frame rate (both truncated;
// the time is kept within 32 bits).
int64_t FrameAtMilliseconds(uint32_t ms, double frames_per_second);
uint32_t MillisecondsOfFrame(int64_t frame, double frames_per_second);

// Whether the two paths name the same existing file (through links too).
bool SameFile(const std::string& a, const std::string& b);
// Why a cut from input into output, with its temporary files in output_folder, would destroy
// a file it must keep; empty when it would not.
std::string CutPathConflict(const std::string& input, const std::string& output,
                            const std::string& output_folder);

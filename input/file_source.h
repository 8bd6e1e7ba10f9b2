// Byte source over one input file, and the checked file helpers that report a failed call
// in the system error box and carry on.
#pragma once

#include <cstdint>

struct SegmentEntry {
  int64_t size;     // measured when the source is opened
  int64_t start;    // offset of the segment's first byte in the source
  int32_t descriptor;  // low-level descriptor, -1 while closed
  char* path;       // copy of the opened path, owned
};

struct SegmentTable {
  int64_t total_size;  // the file's size in bytes
  int32_t count;       // always 1
  SegmentEntry* entries;
};

struct FileSource {
  SegmentTable* table;
  int32_t (*close)(FileSource* source);
  int64_t (*tell)(FileSource* source);
  int64_t (*seek)(FileSource* source, int64_t offset, int32_t whence);
  int32_t (*read)(FileSource* source, uint8_t* dst, int32_t n);
  int32_t (*segment_count)(FileSource* source);
  int64_t (*segment_end)(FileSource* source, int32_t index);
  // Where the descriptor stands, kept by seek and read so that tell needs no system call.
  int64_t position;
  // Set when a read found the file's end before the size measured at opening: another program
  // shortened the file while it was read.
  bool cut_short;
};

// A source is read as the file was when it was opened: its reads end at the size measured
// then, and a seek to where the descriptor already stands makes no system call.

// Opens a regular file for reading; null when it cannot be opened, is not a regular file,
// or memory runs out. The open never waits (a FIFO is refused, not waited on).
FileSource* file_source_open(const char* path);
int32_t file_source_close(FileSource* source);
int64_t file_source_tell(FileSource* source);
int64_t file_source_seek(FileSource* source, int64_t offset, int32_t whence);
int32_t file_source_read(FileSource* source, uint8_t* dst, int32_t n);
int32_t file_source_segment_count(FileSource* source);
// Whether a read of the source found the file shorter than it was at opening.
bool file_source_cut_short(const FileSource* source);
int64_t file_source_segment_end(FileSource* source, int32_t index);

// Bytes of a buffer that holds blocks of up to normal_size bytes of a file of file_size bytes:
// no more than the file can fill (a power of two, at least kSmallestFileBuffer), and never more
// than the normal size.
constexpr int32_t kSmallestFileBuffer = 4096;
int32_t file_buffer_size(int64_t file_size, int32_t normal_size);

// Checked helpers over file descriptors. whence: 0 from the start, 1 from the current
// position, 2 from the end. FileSeek64 returns the new position, or -1 after a failure
// (reported in the system error box; the position is unchanged).
int64_t FileSeek64(int32_t handle, int64_t offset, int32_t whence);
int32_t FileOpenChecked(const char* path);
int32_t FileReadChecked(int32_t handle, void* buffer, int32_t count);
int32_t FileClose(int32_t handle);
// Sets InputFileSize to the size of the file named by InputFilePath (0 when there is none).
void GetInputFileSize();
// Removes the file if it exists; never follows the path anywhere else. Returns 0.
int32_t ForceDeleteFile(const char* path);

// Shows the text of an operating-system error code with the caption "GetLastError".
void ShowSystemError(int error_code);

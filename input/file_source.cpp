#include "input/file_source.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/hooks.h"

void ShowSystemError(int error_code) {
  ShowMessageBox(std::strerror(error_code), "GetLastError", kMessageInformation);
}

int64_t FileSeek64(int32_t handle, int64_t offset, int32_t whence) {
  if (whence < 0 || whence > 2) {
    ShowSystemError(EINVAL);
    return -1;
  }
  static const int kWhence[3] = {SEEK_SET, SEEK_CUR, SEEK_END};
  off_t r = lseek(handle, static_cast<off_t>(offset), kWhence[whence]);
  if (r < 0) {
    ShowSystemError(errno);
    return -1;
  }
  return static_cast<int64_t>(r);
}

int32_t FileOpenChecked(const char* path) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    ShowSystemError(errno);
    return -1;
  }
  return fd;
}

int32_t FileReadChecked(int32_t handle, void* buffer, int32_t count) {
  int32_t total = 0;
  uint8_t* dst = static_cast<uint8_t*>(buffer);
  while (total < count) {
    ssize_t r = read(handle, dst + total, static_cast<size_t>(count - total));
    if (r < 0) {
      if (errno == EINTR) continue;
      ShowSystemError(errno);
      return 0;
    }
    if (r == 0) break;
    total += static_cast<int32_t>(r);
  }
  return total;
}

int32_t FileClose(int32_t handle) { return close(handle) == 0 ? 1 : 0; }

void GetInputFileSize() {
  struct stat st;
  InputFileSize = (stat(InputFilePath, &st) == 0) ? static_cast<int64_t>(st.st_size) : 0;
}

int32_t ForceDeleteFile(const char* path) {
  // unlink removes a link itself, never its target; a missing file is no error.
  if (path) unlink(path);
  return 0;
}

// --- FileSource ---

namespace {

char* copy_string(const char* s) {
  size_t n = std::strlen(s) + 1;
  char* p = static_cast<char*>(std::malloc(n));
  if (p) std::memcpy(p, s, n);
  return p;
}

int32_t descriptor_of(FileSource* source) { return source->table->entries[0].descriptor; }

}  // namespace

FileSource* file_source_open(const char* path) {
  if (!path) return nullptr;
  FileSource* source = static_cast<FileSource*>(std::calloc(1, sizeof(FileSource)));
  SegmentTable* table = static_cast<SegmentTable*>(std::calloc(1, sizeof(SegmentTable)));
  SegmentEntry* entries = static_cast<SegmentEntry*>(std::calloc(1, sizeof(SegmentEntry)));
  char* path_copy = copy_string(path);
  int fd = -1;
  if (!source || !table || !entries || !path_copy) goto fail;
  // Without O_NONBLOCK the open of a FIFO would wait for a writer; the descriptor is made
  // blocking again once it is known to be a regular file.
  fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) goto fail;
  {
    // A directory or a device would open too, and has no file size. A fresh descriptor
    // stands at the start of the file.
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) goto fail;
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) goto fail;
    const int64_t size = static_cast<int64_t>(st.st_size);
    entries[0] = SegmentEntry{size, 0, fd, path_copy};
    table->total_size = size;
    table->count = 1;
    table->entries = entries;
  }
  source->table = table;
  source->close = file_source_close;
  source->tell = file_source_tell;
  source->seek = file_source_seek;
  source->read = file_source_read;
  source->segment_count = file_source_segment_count;
  source->segment_end = file_source_segment_end;
  return source;

fail:
  if (fd >= 0) close(fd);
  std::free(path_copy);
  std::free(entries);
  std::free(table);
  std::free(source);
  return nullptr;
}

int32_t file_source_close(FileSource* source) {
  if (!source || !source->table) return 0;
  SegmentTable* table = source->table;
  for (int32_t i = 0; i < table->count; ++i) {
    if (table->entries[i].descriptor >= 0) close(table->entries[i].descriptor);
    table->entries[i].descriptor = -1;
    std::free(table->entries[i].path);
  }
  std::free(table->entries);
  std::free(table);
  std::memset(source, 0, sizeof(*source));
  std::free(source);
  return 1;
}

int64_t file_source_tell(FileSource* source) {
  if (!source || !source->table) return 0;
  return source->position;
}

int64_t file_source_seek(FileSource* source, int64_t offset, int32_t whence) {
  if (!source || !source->table) return 0;
  // The target from the kept position or the measured size; one that lies before the start
  // (or beyond any position) is refused as the operating system would refuse it. A failed seek
  // leaves the descriptor, and so the kept position, where they were.
  int64_t base = 0;
  if (whence == 1) base = source->position;
  else if (whence == 2) base = source->table->total_size;
  else if (whence != 0) return FileSeek64(descriptor_of(source), offset, whence);
  int64_t target = 0;
  if (__builtin_add_overflow(base, offset, &target) || target < 0) {
    ShowSystemError(target < 0 ? EINVAL : EOVERFLOW);
    return -1;
  }
  if (target == source->position) return target;
  const int64_t r = FileSeek64(descriptor_of(source), target, 0);
  if (r >= 0) source->position = r;
  return r;
}

int32_t file_source_read(FileSource* source, uint8_t* dst, int32_t n) {
  if (!source || !source->table) return 0;
  const int64_t size = source->table->total_size;
  int fd = descriptor_of(source);
  int32_t total = 0;
  // At the measured end no system call is needed to learn that nothing follows: a read that
  // reaches it stops there.
  while (n > 0 && source->position < size) {
    const int64_t left = size - source->position;
    ssize_t r = read(fd, dst, static_cast<size_t>(left < n ? left : n));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      // After a failed read the descriptor's position is not known here: ask where it stands.
      const off_t at = lseek(fd, 0, SEEK_CUR);
      if (at >= 0) source->position = static_cast<int64_t>(at);
      break;
    }
    if (r == 0) {
      source->cut_short = true;
      break;
    }
    source->position += r;
    total += static_cast<int32_t>(r);
    dst += r;
    n -= static_cast<int32_t>(r);
  }
  return total;
}

int32_t file_buffer_size(int64_t file_size, int32_t normal_size) {
  int64_t size = kSmallestFileBuffer;
  while (size < file_size && size < normal_size) size *= 2;
  return static_cast<int32_t>(size < normal_size ? size : normal_size);
}

bool file_source_cut_short(const FileSource* source) { return source && source->cut_short; }

int32_t file_source_segment_count(FileSource* source) {
  if (!source || !source->table) return 0;
  return source->table->count;
}

int64_t file_source_segment_end(FileSource* source, int32_t index) {
  if (!source || !source->table) return 0;
  const SegmentTable* t = source->table;
  if (index < 0) index = 0;
  if (index >= t->count) index = t->count - 1;
  return t->entries[index].start + t->entries[index].size;
}

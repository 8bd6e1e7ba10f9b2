// What the fuzz targets share: a scratch folder of their own under $TMPDIR (else /tmp), emptied
// after every run whatever path the run takes and removed when the process ends, and a quick
// look at the sequence headers of an input, so that targets can pass over inputs whose
// pictures would make one run cost more than many small ones.
#pragma once

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

// AddressSanitizer's defaults for every target; ASAN_OPTIONS still overrides them. A run
// allocates well under a megabyte, so a quarantine of 16 MiB keeps a freed block poisoned for
// the rest of its run and for many runs after, where the usual 256 MiB only made every run
// touch fresh pages (a third of the time of a run of the file-level targets). Each target is
// one source file, so this is defined once per program.
extern "C" __attribute__((used, visibility("default"))) const char* __asan_default_options() {
  return "quarantine_size_mb=16";
}

namespace fuzz_support {

// Removes every file in the folder. The listing is read with a buffer on the stack: a
// directory stream would allocate tens of kilobytes on every run.
inline void remove_folder_contents(const std::string& dir) {
  const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  alignas(8) char listing[4096];
  for (;;) {
    const long n = syscall(SYS_getdents64, fd, listing, sizeof listing);
    if (n <= 0) break;
    for (long at = 0; at < n;) {
      // struct linux_dirent64: inode (8), offset (8), record length (2), type (1), name.
      uint16_t length;
      std::memcpy(&length, listing + at + 16, sizeof length);
      const char* name = listing + at + 19;
      if (std::strcmp(name, ".") != 0 && std::strcmp(name, "..") != 0) unlinkat(fd, name, 0);
      at += length;
    }
  }
  close(fd);
}

// The process's scratch folder; made on first use, removed at exit. The name is never freed,
// so that the exit handler can still use it after static objects are destroyed.
inline const std::string& scratch_dir() {
  static const std::string& dir = *new std::string([] {
    const char* tmp = std::getenv("TMPDIR");
    std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/tarvo-fuzz-XXXXXX";
    std::string made = mkdtemp(tmpl.data()) ? tmpl : std::string();
    if (made.empty()) {
      std::fprintf(stderr, "fuzz target: cannot make a scratch folder under %s\n", tmp && *tmp ? tmp : "/tmp");
      std::abort();
    }
    return made;
  }());
  static const bool removed_at_exit = std::atexit([] {
    remove_folder_contents(scratch_dir());
    rmdir(scratch_dir().c_str());
  }) == 0;
  (void)removed_at_exit;
  return dir;
}

inline std::string scratch_path(const char* name) { return scratch_dir() + "/" + name; }

inline bool write_file(const std::string& path, const uint8_t* data, size_t size) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool ok = true;
  for (size_t done = 0; ok && done < size;) {
    const ssize_t r = write(fd, data + done, size - done);
    ok = r > 0;
    if (ok) done += static_cast<size_t>(r);
  }
  return close(fd) == 0 && ok;
}

// Empties the scratch folder when the run ends, on every return path.
struct RunScratch {
  RunScratch() { scratch_dir(); }
  ~RunScratch() { remove_folder_contents(scratch_dir()); }
  RunScratch(const RunScratch&) = delete;
  RunScratch& operator=(const RunScratch&) = delete;
};

// Largest picture side (luma samples) that the file-level targets decode: 128, so at most four
// times the seeds' 64 x 64. Both sides are bounded, not only the area: the display size comes
// from the height and the aspect ratio, so a picture 64 wide and 768 high shown at 16:9 is
// scaled to 1365 x 768, and one such run cost as much as a thousand small ones. Larger pictures
// are the decoder's own tests' business (and that of the slow-input campaign below).
constexpr int64_t kMaxFuzzPictureSide = 128;

// Whether any sequence header in the bytes names a picture wider or higher than the bound, or
// a sequence extension sets the size extension bits (which add multiples of 4096). With
// TARVO_FUZZ_ANY_PICTURE=1 in the environment nothing is passed over: for campaigns that look
// for slow inputs (-timeout=1 -max_len=65536) rather than for many runs.
inline bool has_large_pictures(const uint8_t* data, size_t size) {
  static const bool any = [] {
    const char* v = std::getenv("TARVO_FUZZ_ANY_PICTURE");
    return v && *v == '1';
  }();
  if (any) return false;
  for (size_t i = 0; i + 7 < size; ++i) {
    if (data[i] || data[i + 1] || data[i + 2] != 1) continue;
    if (data[i + 3] == 0xB3) {
      const int64_t w = (int64_t{data[i + 4]} << 4) | (data[i + 5] >> 4);
      const int64_t h = (int64_t{data[i + 5] & 0x0F} << 8) | data[i + 6];
      if (w > kMaxFuzzPictureSide || h > kMaxFuzzPictureSide) return true;
    } else if (data[i + 3] == 0xB5 && (data[i + 4] >> 4) == 1) {
      // Size extensions: two bits each, in bytes 5 and 6 of the extension.
      const int64_t hx = ((data[i + 5] & 1) << 1) | (data[i + 6] >> 7);
      const int64_t vx = (data[i + 6] >> 5) & 3;
      if (hx || vx) return true;
    }
  }
  return false;
}

}  // namespace fuzz_support

// What the fuzz targets share: a scratch folder of their own under $TMPDIR (else /tmp), emptied
// after every run whatever path the run takes (but for the run's input, which the next run
// writes over) and removed when the process ends, and a quick look at the sequence headers of
// an input, so that targets can pass over inputs whose pictures would make one run cost more
// than many small ones.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz/asan_options.h"

namespace fuzz_support {

// The process's scratch folder; made on first use, removed at exit. The name is never freed,
// so that the exit handler can still use it after static objects are destroyed.
inline const std::string& scratch_dir();

// The scratch folder, open for listing: it is listed after every run, and opening it each time
// cost more than the listing.
inline int scratch_dir_fd() {
  static const int fd = open(scratch_dir().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  return fd;
}

// The run's input file, kept from one run to the next while its name stays: the next run
// writes over it in place (making and removing the file on every run took more than half the
// time of the target's own file calls). At the start of every run the folder holds nothing but
// the input that run writes, as when it was emptied after each run.
struct KeptInput {
  std::string path;
  std::string name;  // within the scratch folder
  int fd = -1;
  ino_t inode = 0;
  bool written = false;  // by the run under way
};

inline KeptInput& kept_input() {
  static KeptInput& kept = *new KeptInput();
  return kept;
}

// Lets the kept input go; its file is removed with the folder's other files.
inline void forget_kept_input() {
  KeptInput& k = kept_input();
  if (k.fd >= 0) close(k.fd);
  k.fd = -1;
  k.path.clear();
  k.name.clear();
  k.written = false;
}

// The name (within the scratch folder) of an output file that every run writes over, kept
// from one run to the next like the input; empty when the target keeps none. A cutter opens its
// output for writing, which empties it, so a run finds it as if it were new; making and
// removing it on every run was a tenth of a cutter target's system calls. On a disk file
// system, emptying a file that holds data makes the next write wait for the disk, so campaigns
// run in memory (/dev/shm) as scripts/run_fuzz.sh does.
inline std::string& kept_output_name() {
  static std::string& name = *new std::string();
  return name;
}

inline void keep_output(const char* name) { kept_output_name() = name; }

// Removes every file in the folder but the kept input of the run under way and the kept output
// (unless `keep_input` is false). The kept input is let go when its name no longer names its file
// (removed, or replaced by another). The listing is read with a buffer on the stack: a
// directory stream would allocate tens of kilobytes on every run.
inline void remove_folder_contents(bool keep_input) {
  const int fd = scratch_dir_fd();
  if (fd < 0) return;
  KeptInput& k = kept_input();
  const bool keeping = keep_input && k.fd >= 0 && k.written;
  bool kept_seen = false;
  alignas(8) char listing[4096];
  lseek(fd, 0, SEEK_SET);
  for (;;) {
    const long n = syscall(SYS_getdents64, fd, listing, sizeof listing);
    if (n <= 0) break;
    for (long at = 0; at < n;) {
      // struct linux_dirent64: inode (8), offset (8), record length (2), type (1), name.
      uint64_t inode;
      uint16_t length;
      std::memcpy(&inode, listing + at, sizeof inode);
      std::memcpy(&length, listing + at + 16, sizeof length);
      const char* name = listing + at + 19;
      if (std::strcmp(name, ".") != 0 && std::strcmp(name, "..") != 0) {
        if (keeping && !kept_seen && inode == k.inode && k.name == name)
          kept_seen = true;
        else if (!(keep_input && kept_output_name() == name))
          unlinkat(fd, name, 0);
      }
      at += length;
    }
  }
  if (!kept_seen) forget_kept_input();
  k.written = false;
}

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
    remove_folder_contents(false);
    close(scratch_dir_fd());
    rmdir(scratch_dir().c_str());
  }) == 0;
  (void)removed_at_exit;
  return dir;
}

inline std::string scratch_path(const char* name) { return scratch_dir() + "/" + name; }

inline bool write_all(int fd, const uint8_t* data, size_t size) {
  for (size_t done = 0; done < size;) {
    const ssize_t r = pwrite(fd, data + done, size - done, static_cast<off_t>(done));
    if (r <= 0) return false;
    done += static_cast<size_t>(r);
  }
  return true;
}

// A file in the scratch folder, removed when the run ends.
inline bool write_file(const std::string& path, const uint8_t* data, size_t size) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const bool ok = write_all(fd, data, size);
  return close(fd) == 0 && ok;
}

// The run's input: a file in the scratch folder, written before anything reads the folder. It
// is written over in place when the next run's input has the same path.
inline bool write_input(const std::string& path, const uint8_t* data, size_t size) {
  KeptInput& k = kept_input();
  if (k.fd >= 0 && k.path != path) {
    unlink(k.path.c_str());
    forget_kept_input();
  }
  if (k.fd < 0) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    struct stat st;
    if (fd < 0) return false;
    if (fstat(fd, &st) != 0) {
      close(fd);
      return false;
    }
    k.fd = fd;
    k.inode = st.st_ino;
    k.path = path;
    k.name = path.substr(path.rfind('/') + 1);
  }
  k.written = true;
  return write_all(k.fd, data, size) && ftruncate(k.fd, static_cast<off_t>(size)) == 0;
}

// Empties the scratch folder when the run ends, on every return path, but for the input the
// run wrote.
struct RunScratch {
  RunScratch() { scratch_dir(); }
  ~RunScratch() { remove_folder_contents(true); }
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
  if (any || size < 8) return false;
  // Start codes found by their 0x01 byte with a library search: a loop over every byte here,
  // instrumented, took up to a twentieth of a run. c is where a start code would begin.
  const uint8_t* const last = data + size - 8;
  for (const uint8_t* one = data + 2; one <= last + 2; ++one) {
    one = static_cast<const uint8_t*>(std::memchr(one, 1, static_cast<size_t>(last + 3 - one)));
    if (!one) break;
    const uint8_t* c = one - 2;
    if (c[0] || c[1]) continue;
    if (c[3] == 0xB3) {
      const int64_t w = (int64_t{c[4]} << 4) | (c[5] >> 4);
      const int64_t h = (int64_t{c[5] & 0x0F} << 8) | c[6];
      if (w > kMaxFuzzPictureSide || h > kMaxFuzzPictureSide) return true;
    } else if (c[3] == 0xB5 && (c[4] >> 4) == 1) {
      // Size extensions: two bits each, in bytes 5 and 6 of the extension.
      const int64_t hx = ((c[5] & 1) << 1) | (c[6] >> 7);
      const int64_t vx = (c[6] >> 5) & 3;
      if (hx || vx) return true;
    }
  }
  return false;
}

}  // namespace fuzz_support

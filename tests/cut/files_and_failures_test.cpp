// Files and failures of a cut, case by case: the answer or message, what stands in the folder
// before and after, and the input and every file the case has no business with left as they
// were (hashed before and after). Nothing waits on a FIFO, nothing is written through a link,
// and every failure keeps the system's reason.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <dirent.h>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "cut/media_handle.h"
#include "cut/range_copier.h"
#include "decode/decoder.h"
#include "decode/frame_access.h"
#include "decode/index_file.h"
#include "support/file_limits.h"
#include "support/test_support.h"

using namespace testing_support;

namespace {

// What stands in a folder, by name: "file <md5>", "link <target>", "fifo", "dir" or "other".
using FolderState = std::map<std::string, std::string>;

FolderState folder_state(const std::string& dir) {
  FolderState state;
  DIR* d = opendir(dir.c_str());
  if (!d) return state;
  while (dirent* e = readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    const std::string path = dir + "/" + name;
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) continue;
    if (S_ISREG(st.st_mode)) {
      state[name] = "file " + md5_file(path);
    } else if (S_ISLNK(st.st_mode)) {
      char target[PATH_MAX] = {};
      const ssize_t n = readlink(path.c_str(), target, sizeof target - 1);
      state[name] = "link " + std::string(target, n > 0 ? static_cast<size_t>(n) : 0);
    } else if (S_ISFIFO(st.st_mode)) {
      state[name] = "fifo";
    } else if (S_ISDIR(st.st_mode)) {
      state[name] = "dir";
    } else {
      state[name] = "other";
    }
  }
  closedir(d);
  return state;
}

// The differences between two states, leaving out the names a case may change.
std::string changes(const FolderState& before, const FolderState& after, const std::set<std::string>& allowed) {
  std::string out;
  std::set<std::string> names;
  for (const auto& [n, v] : before) names.insert(n);
  for (const auto& [n, v] : after) names.insert(n);
  for (const std::string& n : names) {
    if (allowed.count(n)) continue;
    const auto b = before.find(n), a = after.find(n);
    const std::string was = b == before.end() ? "(none)" : b->second;
    const std::string is = a == after.end() ? "(none)" : a->second;
    if (was != is) out += n + ": " + was + " -> " + is + "\n";
  }
  return out;
}

std::string kind_of(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return "(none)";
  if (S_ISREG(st.st_mode)) return "file";
  if (S_ISLNK(st.st_mode)) return "link";
  if (S_ISFIFO(st.st_mode)) return "fifo";
  return "other";
}

std::string copy_into(const std::string& dir, const std::string& fixture_name, const std::string& as) {
  const std::string path = dir + "/" + as;
  write_file(path, read_file(fixture(fixture_name)));
  return path;
}

// An open that waits on a FIFO ends the test program instead of hanging it.
struct HangGuard {
  HangGuard() { alarm(120); }
  ~HangGuard() { alarm(0); }
};

struct HandleCloser {
  void operator()(MediaHandle* h) const { media_close(h); }
};
using HandlePtr = std::unique_ptr<MediaHandle, HandleCloser>;

HandlePtr open_handle(const std::string& path) {
  MediaHandle* h = nullptr;
  if (media_open(path.c_str(), &h) != 0) return nullptr;
  return HandlePtr(h);
}

// The progress callback of a case: it may act on a call (cancel, or change the input).
std::function<int32_t(int32_t call)> g_on_progress;
int32_t g_progress_calls = 0;
int32_t case_progress(const char*, int32_t) {
  const int32_t call = g_progress_calls++;
  return g_on_progress ? g_on_progress(call) : 0;
}

// --- media_cut ---

struct OutputCase {
  const char* what;
  // Makes what stands in the folder before the cut (the input is dir/in.mpg); returns the output.
  std::function<std::string(const std::string& dir)> prepare;
  int64_t first, end;
  int32_t result;
  CutStatus status;
  int error;  // the system's reason expected in the text, 0 for none
  // Names in the folder the case changes; every other entry stays as it was.
  std::set<std::string> changed;
  // What stands at the output afterwards: "file" (a new cut), "kept" (as before), "(none)", "fifo".
  const char* output_after;
  std::function<int32_t(int32_t call)> on_progress = nullptr;
  bool needs_non_root = false;
};

TEST(FilesAndFailures, OutputsOfMediaCut) {
  const bool root = geteuid() == 0;
  const std::string long_folder = std::string(200, 'd') + "/" + std::string(200, 'e') + "/" + std::string(200, 'f');
  std::string dir_of_case;
  const OutputCase cases[] = {
      {"a new output", [](const std::string& d) { return d + "/out.mpg"; }, 0, 30, 0, kCutOk, 0, {"out.mpg"}, "file"},
      {"the input's own index name is refused", [](const std::string& d) { return d + "/in.gop"; }, 0, 30, E_FAIL,
       kCutOutputIsIndex, 0, {}, "(none)"},
      {"the input's own index file is refused and kept",
       [](const std::string& d) {
         write_file(d + "/in.gop", {1, 2, 3});
         return d + "/in.gop";
       },
       0, 30, E_FAIL, kCutOutputIsIndex, 0, {}, "kept"},
      {"the input itself is refused", [](const std::string& d) { return d + "/in.mpg"; }, 0, 30, E_FAIL,
       kCutOutputIsInput, 0, {}, "kept"},
      {"a complete cut replaces an existing output",
       [](const std::string& d) {
         write_file(d + "/out.mpg", {9, 9, 9});
         return d + "/out.mpg";
       },
       0, 30, 0, kCutOk, 0, {"out.mpg"}, "file"},
      {"a failed cut keeps an existing output",
       [](const std::string& d) {
         write_file(d + "/out.mpg", {9, 9, 9});
         return d + "/out.mpg";
       },
       13, 24, E_FAIL, kCutNoIFrameInRange, 0, {}, "kept"},
      {"a cancelled cut keeps an existing output",
       [](const std::string& d) {
         write_file(d + "/out.mpg", {9, 9, 9});
         return d + "/out.mpg";
       },
       0, 75, 0, kCutCancelled, 0, {}, "kept", [](int32_t call) { return call == 20 ? 1 : 0; }},
      {"a FIFO as output is refused without waiting",
       [](const std::string& d) {
         mkfifo((d + "/out.mpg").c_str(), 0644);
         return d + "/out.mpg";
       },
       0, 30, E_FAIL, kCutOutputNotRegular, 0, {}, "fifo"},
      {"a missing folder", [](const std::string& d) { return d + "/missing/out.mpg"; }, 0, 30, E_FAIL,
       kCutOutputNotCreated, ENOENT, {}, "(none)"},
      {"a folder that is a regular file",
       [](const std::string& d) {
         write_file(d + "/plain", {1});
         return d + "/plain/out.mpg";
       },
       0, 30, E_FAIL, kCutOutputNotCreated, ENOTDIR, {}, "(none)"},
      {"a name longer than the system takes", [](const std::string& d) { return d + "/" + std::string(300, 'n') + ".mpg"; },
       0, 30, E_FAIL, kCutOutputNotCreated, ENAMETOOLONG, {}, "(none)"},
      {"a read-only folder",
       [](const std::string& d) {
         mkdir((d + "/ro").c_str(), 0555);
         return d + "/ro/out.mpg";
       },
       0, 30, E_FAIL, kCutOutputNotCreated, EACCES, {}, "(none)", nullptr, true},
      {"a path longer than the other platform's 260 bytes",
       [&](const std::string& d) {
         const std::string folder = d + "/" + long_folder;
         std::string cmd = "mkdir -p " + sh_quote(folder);
         EXPECT_EQ(std::system(cmd.c_str()), 0);
         return folder + "/out.mpg";
       },
       0, 30, 0, kCutOk, 0, {std::string(200, 'd')}, "file"},
      {"the input shortened by another program during the cut", [](const std::string& d) { return d + "/out.mpg"; },
       0, 75, E_FAIL, kCutInputChanged, 0, {"in.mpg"}, "(none)",
       [&dir_of_case](int32_t call) {
         if (call == 10) {
           EXPECT_EQ(truncate((dir_of_case + "/in.mpg").c_str(), 150000), 0);
         }
         return 0;
       }},
  };
  for (const OutputCase& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.needs_non_root && root) {
      // Permissions do not bind root; the other failed creations above carry their reasons.
      std::printf("[ row skipped ] %s: running as root, permissions are not checked\n", c.what);
      continue;
    }
    const std::string dir = temp_dir();
    dir_of_case = dir;
    const std::string input = copy_into(dir, "ps_closed.mpg", "in.mpg");
    HandlePtr h = open_handle(input);
    ASSERT_TRUE(h);
    const std::string output = c.prepare(dir);
    const FolderState before = folder_state(dir);
    const std::string output_before = kind_of(output) == "file" ? md5_file(output) : kind_of(output);
    g_on_progress = c.on_progress;
    g_progress_calls = 0;
    CutRequest req{kCutRequestSize, output.c_str(), c.first, c.end, case_progress};
    int32_t result;
    {
      HangGuard guard;
      result = media_cut(h.get(), &req);
    }
    g_on_progress = nullptr;
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(media_last_cut_status(h.get()), c.status) << media_last_cut_text(h.get());
    const std::string text = media_last_cut_text(h.get());
    EXPECT_EQ(text.rfind(cut_status_text(c.status), 0), 0u) << text;
    if (c.error != 0) {
      EXPECT_NE(text.find(std::strerror(c.error)), std::string::npos) << text;
    }
    const FolderState after = folder_state(dir);
    EXPECT_EQ(changes(before, after, c.changed), "");
    const std::string out_kind = kind_of(output);
    if (std::string(c.output_after) == "kept") {
      EXPECT_EQ(out_kind == "file" ? md5_file(output) : out_kind, output_before);
    } else if (std::string(c.output_after) == "file") {
      ASSERT_EQ(out_kind, "file");
      const std::vector<uint8_t> out = read_file(output);
      ASSERT_GE(out.size(), 4u);
      EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + 4), (std::vector<uint8_t>{0, 0, 1, 0xBA}));
      EXPECT_FALSE(ffmpeg_frame_md5s(output).empty());
    } else {
      EXPECT_EQ(out_kind, c.output_after);
    }
    // Nothing the cut made beside the output is left.
    for (const auto& [name, value] : after) EXPECT_EQ(name.find(".part"), std::string::npos) << name;
  }
}

// One failed write: the cut fails with the system's reason, an existing output stays.
TEST(FilesAndFailures, AFailedWriteOfMediaCut) {
  const std::string dir = temp_dir();
  const std::string input = copy_into(dir, "ps_closed.mpg", "in.mpg");
  const std::string output = dir + "/out.mpg";
  write_file(output, {9, 9, 9});
  HandlePtr h = open_handle(input);
  ASSERT_TRUE(h);
  const FolderState before = folder_state(dir);
  CutRequest req{kCutRequestSize, output.c_str(), 0, 75, nullptr};
  int32_t result;
  {
    FileSizeLimit limit(16384);
    result = media_cut(h.get(), &req);
  }
  EXPECT_EQ(result, E_FAIL);
  EXPECT_EQ(media_last_cut_status(h.get()), kCutWriteError);
  EXPECT_EQ(media_last_cut_text(h.get()), std::string("write error: ") + std::strerror(EFBIG));
  EXPECT_EQ(changes(before, folder_state(dir), {}), "");
}

// --- The index file beside the input ---

struct IndexCase {
  const char* what;
  std::function<void(const std::string& dir)> prepare;  // what stands at clip.gop
  const char* index_after;                               // "file" (an index), "fifo", "dir"
};

TEST(FilesAndFailures, IndexFileBesideTheInput) {
  const IndexCase cases[] = {
      {"no index yet", [](const std::string&) {}, "file"},
      {"a link to another file is replaced, its target kept",
       [](const std::string& d) {
         write_file(d + "/target.bin", {1, 2, 3, 4});
         EXPECT_EQ(symlink((d + "/target.bin").c_str(), (d + "/clip.gop").c_str()), 0);
       },
       "file"},
      {"a dangling link is replaced",
       [](const std::string& d) { EXPECT_EQ(symlink((d + "/nowhere.bin").c_str(), (d + "/clip.gop").c_str()), 0); },
       "file"},
      {"a FIFO is left alone and not waited on",
       [](const std::string& d) { EXPECT_EQ(mkfifo((d + "/clip.gop").c_str(), 0644), 0); }, "fifo"},
      {"a folder is left alone", [](const std::string& d) { EXPECT_EQ(mkdir((d + "/clip.gop").c_str(), 0755), 0); },
       "dir"},
  };
  for (const IndexCase& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string dir = temp_dir();
    // An open first group: the time codes do not serve, the index is built and kept.
    const std::string input = copy_into(dir, "video_open_first.m2v", "clip.m2v");
    c.prepare(dir);
    const FolderState before = folder_state(dir);
    HandlePtr h;
    {
      HangGuard guard;
      h = open_handle(input);
    }
    ASSERT_TRUE(h);
    const FolderState after = folder_state(dir);
    EXPECT_EQ(changes(before, after, {"clip.gop"}), "");
    const std::string gop = dir + "/clip.gop";
    const std::string kind = kind_of(gop);
    if (std::string(c.index_after) == "dir") {
      struct stat st;
      EXPECT_TRUE(stat(gop.c_str(), &st) == 0 && S_ISDIR(st.st_mode));
    } else {
      EXPECT_EQ(kind, c.index_after);
    }
    if (kind == "file") {
      // The index written is one the next open takes (no second pass).
      const std::vector<uint8_t> saved = read_file(gop);
      ASSERT_GE(saved.size(), 8u);
      EXPECT_EQ(std::string(saved.begin(), saved.begin() + 8), "GOP_LIST");
    }
    for (const auto& [name, value] : after) EXPECT_EQ(name.find(".new"), std::string::npos) << name;
  }
}

// --- Inputs that are not regular files ---

TEST(FilesAndFailures, AFifoAsInputIsRefusedWithoutWaiting) {
  const std::string dir = temp_dir();
  const std::string fifo = dir + "/in.mpg";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
  const FolderState before = folder_state(dir);
  MediaHandle* h = nullptr;
  {
    HangGuard guard;
    EXPECT_EQ(media_open(fifo.c_str(), &h), E_FAIL);
  }
  EXPECT_EQ(h, nullptr);
  EXPECT_EQ(changes(before, folder_state(dir), {}), "");
}

TEST(FilesAndFailures, LongPathsOpen) {
  const std::string dir = temp_dir();
  std::string folder = dir;
  for (char c : {'a', 'b', 'c', 'd'}) folder += "/" + std::string(200, c);
  ASSERT_EQ(std::system(("mkdir -p " + sh_quote(folder)).c_str()), 0);
  const std::string input = copy_into(folder, "ps_closed.mpg", "in.mpg");
  ASSERT_GT(input.size(), 800u);
  HandlePtr h = open_handle(input);
  ASSERT_TRUE(h);
  EXPECT_STREQ(h->video->reader.path, input.c_str());
  // Beyond what the system takes: refused, not cut short into another name.
  const std::string too_long = dir + "/" + std::string(PATH_MAX, 'x') + ".mpg";
  MediaHandle* none = nullptr;
  EXPECT_EQ(media_open(too_long.c_str(), &none), E_FAIL);
  EXPECT_EQ(none, nullptr);
}

// --- The first pass, and both passes, without the editor ---

// The dialog's lookups answered from a handle on the input; message boxes and pumps recorded,
// with a hook where a user's click (or another program) would act.
class PassHooks : public MessageRecorder {
 public:
  MediaHandle* handle = nullptr;
  int pumps = 0;
  std::function<void()> on_pump;
  int64_t GopBytePosition(int64_t frame) override { return decoder_lookup_gop(handle->video, frame).offset; }
  int64_t GopFrameCount(int64_t frame) override { return decoder_lookup_gop(handle->video, frame).frame_count; }
  void PumpMessages() override {
    ++pumps;
    if (on_pump) on_pump();
  }
};

struct PassCase {
  const char* what;
  std::function<void(const std::string& dir)> prepare;  // besides dir/in.mpg
  std::string temp_name;                                // where the first pass writes
  rlim_t size_limit;                                    // 0: none
  RangeCopyStatus status;
  const char* text_part;  // in range_copy_failure_text(); "" for none
  std::set<std::string> changed;
  bool truncate_on_first_pump = false;
  bool input_is_fifo = false;
};

TEST(FilesAndFailures, FirstPassEndsWithItsReason) {
  const PassCase cases[] = {
      {"a complete copy", [](const std::string&) {}, "Temp.mpg", 0, kRangeCopyDone, "", {"Temp.mpg"}},
      {"a Temp.mpg that stands there is not touched",
       [](const std::string& d) { write_file(d + "/Temp.mpg", {7, 7, 7}); }, "Temp.mpg", 0, kRangeCopyNotCreated,
       "File exists", {}},
      {"a link named Temp.mpg is not written through",
       [](const std::string& d) {
         write_file(d + "/target.bin", {7});
         EXPECT_EQ(symlink((d + "/target.bin").c_str(), (d + "/Temp.mpg").c_str()), 0);
       },
       "Temp.mpg", 0, kRangeCopyNotCreated, "File exists", {}},
      {"a missing folder", [](const std::string&) {}, "missing/Temp.mpg", 0, kRangeCopyNotCreated,
       "No such file or directory", {}},
      {"a folder that is a regular file", [](const std::string& d) { write_file(d + "/plain", {1}); },
       "plain/Temp.mpg", 0, kRangeCopyNotCreated, "Not a directory", {}},
      {"a write that fails stops the copy with one reason and no box", [](const std::string&) {}, "Temp.mpg", 8192,
       kRangeCopyWriteFailed, "File too large", {}},
      {"the input shortened by another program during the copy", [](const std::string&) {}, "Temp.mpg", 0,
       kRangeCopyInputChanged, "became shorter", {"in.mpg"}, true},
      {"a FIFO as input is refused without waiting", [](const std::string&) {}, "Temp.mpg", 0,
       kRangeCopyInputNotRegular, "not a regular file", {}, false, true},
  };
  for (const PassCase& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string dir = temp_dir();
    const std::string input = copy_into(dir, "ps_closed.mpg", "in.mpg");
    c.prepare(dir);
    PassHooks hooks;
    HandlePtr h = open_handle(input);
    ASSERT_TRUE(h);
    hooks.handle = h.get();
    const std::string source = c.input_is_fifo ? dir + "/fifo.mpg" : input;
    if (c.input_is_fifo) {
      ASSERT_EQ(mkfifo(source.c_str(), 0644), 0);
    }
    const FolderState before = folder_state(dir);
    const std::string temp = dir + "/" + c.temp_name;
    std::snprintf(InputFilePath, kPathBufferSize, "%s", source.c_str());
    std::snprintf(TempFilePath, kPathBufferSize, "%s", temp.c_str());
    std::memset(Ranges, 0, sizeof Ranges);
    Ranges[0] = TimeRange{0, 0, 0, 0, 0, 0, 0, 0, 0, 60};
    RangeCount = 1;
    if (c.truncate_on_first_pump)
      hooks.on_pump = [&] { EXPECT_EQ(truncate(input.c_str(), 100000), 0); };
    prepare_range_copy();
    int32_t result;
    {
      HangGuard guard;
      std::unique_ptr<FileSizeLimit> limit(c.size_limit ? new FileSizeLimit(c.size_limit) : nullptr);
      result = copy_ranges_to_temp();
    }
    EXPECT_EQ(result, 1);
    EXPECT_EQ(range_copy_outcome().status, c.status) << range_copy_failure_text();
    const std::string text = range_copy_failure_text();
    if (*c.text_part) {
      EXPECT_NE(text.find(c.text_part), std::string::npos) << text;
    } else {
      EXPECT_EQ(text, "");
    }
    // One failure, one message: none from the copy itself (the editor shows its text).
    EXPECT_TRUE(hooks.messages.empty()) << hooks.messages[0].text;
    if (c.size_limit) {
      // The copy stopped at its first failed write: no further group was walked.
      EXPECT_EQ(hooks.pumps, 0);
    }
    EXPECT_EQ(changes(before, folder_state(dir), c.changed), "");
    RangeCount = 0;
  }
}

// Both passes as the editor runs them, from a first pass into Temp.mpg to the cut of it into
// the output: a complete edit, and a second pass whose write fails over an existing output.
TEST(FilesAndFailures, BothPasses) {
  struct Case {
    const char* what;
    bool old_output;
    rlim_t second_pass_limit;
    int32_t result;
    CutStatus status;
  } cases[] = {
      {"a complete edit", false, 0, 0, kCutOk},
      {"a complete edit over an existing output", true, 0, 0, kCutOk},
      {"a failed write in the second pass keeps the old output", true, 16384, E_FAIL, kCutWriteError},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string dir = temp_dir();
    const std::string input = copy_into(dir, "ps_closed.mpg", "in.mpg");
    const std::string output = dir + "/Edited_in.mpg";
    if (c.old_output) write_file(output, {5, 5});
    const FolderState before = folder_state(dir);
    PassHooks hooks;
    {
      HandlePtr h = open_handle(input);
      ASSERT_TRUE(h);
      hooks.handle = h.get();
      std::snprintf(InputFilePath, kPathBufferSize, "%s", input.c_str());
      std::snprintf(TempFilePath, kPathBufferSize, "%s", (dir + "/Temp.mpg").c_str());
      std::memset(Ranges, 0, sizeof Ranges);
      Ranges[0] = TimeRange{0, 0, 0, 0, 0, 0, 0, 0, 0, 48};
      RangeCount = 1;
      prepare_range_copy();
      ASSERT_EQ(copy_ranges_to_temp(), 1);
      ASSERT_EQ(range_copy_outcome().status, kRangeCopyDone);
    }
    HandlePtr second = open_handle(dir + "/Temp.mpg");
    ASSERT_TRUE(second);
    VideoInfo info{};
    info.size = kVideoInfoSize;
    ASSERT_EQ(media_get_info(second.get(), kMediaVideo, &info), 0);
    CutRequest req{kCutRequestSize, output.c_str(), 0, info.frame_count, nullptr};
    int32_t result;
    {
      std::unique_ptr<FileSizeLimit> limit(c.second_pass_limit ? new FileSizeLimit(c.second_pass_limit) : nullptr);
      result = media_cut(second.get(), &req);
    }
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(media_last_cut_status(second.get()), c.status) << media_last_cut_text(second.get());
    second.reset();
    unlink((dir + "/Temp.mpg").c_str());
    unlink((dir + "/Temp.gop").c_str());
    const FolderState after = folder_state(dir);
    EXPECT_EQ(changes(before, after, {"Edited_in.mpg"}), "");
    if (c.status == kCutOk) {
      EXPECT_EQ(ffmpeg_frame_md5s(output).size(), 48u);
    } else {
      EXPECT_EQ(read_file(output), (std::vector<uint8_t>{5, 5}));
    }
    RangeCount = 0;
  }
}

// --- A damaged index ---

struct DecoderCloser {
  void operator()(Mpeg2Decoder* d) const { decoder_close(d); }
};
using DecoderPtr = std::unique_ptr<Mpeg2Decoder, DecoderCloser>;

DecoderPtr open_indexed(const std::string& path) {
  DecoderOptions o{};
  init_decoder_options(&o);
  o.index_flags = kIndexNoTimeCodes;  // the GOP index, from its file when there is one
  return DecoderPtr(decoder_open_with_options(path.c_str(), &o));
}

uint64_t le64_at(const std::vector<uint8_t>& b, size_t at) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = v << 8 | b[at + static_cast<size_t>(i)];
  return v;
}
void put_le64(std::vector<uint8_t>& b, size_t at, uint64_t v) {
  for (int i = 0; i < 8; ++i) b[at + static_cast<size_t>(i)] = static_cast<uint8_t>(v >> (8 * i));
}

// An index file whose group frame counts are shifted (the total, the file's size and every
// check made at the open still as they were) is not trusted where it is used: the first lookup
// of a shifted group recounts it, finds it wrong, and the index is built again and saved.
TEST(FilesAndFailures, ADamagedIndexIsRebuiltWhenALookedUpGroupDisagrees) {
  const std::string dir = temp_dir();
  // Groups of six pictures: enough entries for some to lie outside what the open checks.
  const std::string input = copy_into(dir, "video_gop6.m2v", "clip.m2v");
  const std::string gop = dir + "/clip.gop";
  std::vector<GopEntry> truth;
  std::vector<std::string> frames;
  {
    DecoderPtr d = open_indexed(input);
    ASSERT_TRUE(d);
    const GopIndex* index = static_cast<const GopIndex*>(d->index);
    truth.assign(index->entries, index->entries + index->entry_count);
  }
  const std::vector<uint8_t> good = read_file(gop);
  const int32_t entries = static_cast<int32_t>(truth.size());
  // The entries the open checks: the first, the last and three spread between, each with the
  // one after it. A shifted entry k, with k and k - 1 outside them, passes the open.
  std::set<int32_t> checked{0, entries - 1};
  for (int32_t s = 1; s <= 3; ++s) checked.insert(static_cast<int32_t>(int64_t{entries - 1} * s / 4));
  int32_t k = -1;
  for (int32_t i = 1; i + 1 < entries && k < 0; ++i)
    if (!checked.count(i) && !checked.count(i - 1) && truth[static_cast<size_t>(i)].frame_count > 3) k = i;
  ASSERT_GE(k, 1) << entries << " entries";
  std::vector<uint8_t> damaged = good;
  constexpr size_t kEntriesAt = 56, kEntrySize = 28;
  const size_t at = kEntriesAt + kEntrySize * static_cast<size_t>(k);
  put_le64(damaged, at + 8, le64_at(damaged, at + 8) + 2);                             // first frame
  put_le64(damaged, at + 16, le64_at(damaged, at + 16) - 2);                           // its count
  put_le64(damaged, at - kEntrySize + 16, le64_at(damaged, at - kEntrySize + 16) + 2);  // the count before
  write_file(gop, damaged);
  const std::string input_md5 = md5_file(input);

  const int64_t wanted = truth[static_cast<size_t>(k)].first_frame + 1;
  DecoderPtr d = open_indexed(input);
  ASSERT_TRUE(d);
  const GopEntry looked_up = decoder_lookup_gop(d.get(), wanted);
  EXPECT_EQ(looked_up.offset, truth[static_cast<size_t>(k)].offset);
  EXPECT_EQ(looked_up.first_frame, truth[static_cast<size_t>(k)].first_frame);
  EXPECT_EQ(looked_up.frame_count, truth[static_cast<size_t>(k)].frame_count);
  EXPECT_EQ(d->frame_count, truth.back().first_frame + truth.back().frame_count);
  // The file is the index of the stream again, in the same format; the input is untouched.
  EXPECT_EQ(read_file(gop), good);
  EXPECT_EQ(md5_file(input), input_md5);
  // The frame shown is the one asked for: the picture a decoder that reads the stream's time
  // codes (no index file) gives for that number.
  HandlePtr reference = open_handle(input);
  ASSERT_TRUE(reference);
  ASSERT_EQ(reference->video->output_width, d->output_width);
  const size_t row = static_cast<size_t>(d->output_width) * 3;
  std::vector<uint8_t> a(row * static_cast<size_t>(d->output_height)), b(a.size());
  FrameRequest ra{kFrameRequestSize, wanted, a.data(), static_cast<int32_t>(row)};
  FrameRequest rb{kFrameRequestSize, wanted, b.data(), static_cast<int32_t>(row)};
  ASSERT_EQ(read_video_frame(d.get(), &ra), 0);
  ASSERT_EQ(read_video_frame(reference->video, &rb), 0);
  EXPECT_TRUE(a == b);
}

// The same through the first pass of a program stream: the groups the copy walks are looked
// up in the damaged index, and the copy is the one the true index gives.
class DecoderLookups : public MessageRecorder {
 public:
  Mpeg2Decoder* decoder = nullptr;
  int64_t GopBytePosition(int64_t frame) override { return decoder_lookup_gop(decoder, frame).offset; }
  int64_t GopFrameCount(int64_t frame) override { return decoder_lookup_gop(decoder, frame).frame_count; }
};

std::vector<uint8_t> first_pass_copy(const std::string& input, Mpeg2Decoder* decoder, int64_t in, int64_t out,
                                     const std::string& temp) {
  DecoderLookups hooks;
  hooks.decoder = decoder;
  std::snprintf(InputFilePath, kPathBufferSize, "%s", input.c_str());
  std::snprintf(TempFilePath, kPathBufferSize, "%s", temp.c_str());
  std::memset(Ranges, 0, sizeof Ranges);
  Ranges[0].InFrame = in;
  Ranges[0].OutFrame = out;
  RangeCount = 1;
  prepare_range_copy();
  EXPECT_EQ(copy_ranges_to_temp(), 1);
  EXPECT_EQ(range_copy_outcome().status, kRangeCopyDone) << range_copy_failure_text();
  RangeCount = 0;
  std::vector<uint8_t> bytes = read_file(temp);
  unlink(temp.c_str());
  return bytes;
}

TEST(FilesAndFailures, ADamagedIndexOfAProgramStreamIsRebuiltBeforeTheCopy) {
  const std::string dir = temp_dir();
  const std::string input = copy_into(dir, "ps_audio_muxed_early.mpg", "clip.mpg");
  const std::string gop = dir + "/clip.gop";
  std::vector<GopEntry> truth;
  std::vector<uint8_t> expected;
  int32_t k = -1;
  {
    DecoderPtr d = open_indexed(input);
    ASSERT_TRUE(d);
    const GopIndex* index = static_cast<const GopIndex*>(d->index);
    truth.assign(index->entries, index->entries + index->entry_count);
    const int32_t entries = index->entry_count;
    std::set<int32_t> checked{0, entries - 1};
    for (int32_t s = 1; s <= 3; ++s) checked.insert(static_cast<int32_t>(int64_t{entries - 1} * s / 4));
    for (int32_t i = 1; i + 2 < entries && k < 0; ++i)
      if (!checked.count(i) && !checked.count(i - 1) && truth[static_cast<size_t>(i)].frame_count > 3) k = i;
    ASSERT_GE(k, 1) << entries << " entries";
    expected = first_pass_copy(input, d.get(), truth[static_cast<size_t>(k)].first_frame,
                               truth[static_cast<size_t>(k) + 2].first_frame, dir + "/Temp.mpg");
  }
  ASSERT_FALSE(expected.empty());
  const std::vector<uint8_t> good = read_file(gop);
  std::vector<uint8_t> damaged = good;
  constexpr size_t kEntriesAt = 56, kEntrySize = 28;
  const size_t at = kEntriesAt + kEntrySize * static_cast<size_t>(k);
  put_le64(damaged, at + 8, le64_at(damaged, at + 8) + 2);
  put_le64(damaged, at + 16, le64_at(damaged, at + 16) - 2);
  put_le64(damaged, at - kEntrySize + 16, le64_at(damaged, at - kEntrySize + 16) + 2);
  write_file(gop, damaged);
  const std::string input_md5 = md5_file(input);
  DecoderPtr d = open_indexed(input);
  ASSERT_TRUE(d);
  const std::vector<uint8_t> copy = first_pass_copy(input, d.get(), truth[static_cast<size_t>(k)].first_frame,
                                                    truth[static_cast<size_t>(k) + 2].first_frame, dir + "/Temp.mpg");
  EXPECT_TRUE(copy == expected) << copy.size() << " bytes against " << expected.size();
  EXPECT_EQ(read_file(gop), good);
  EXPECT_EQ(md5_file(input), input_md5);
}

}  // namespace

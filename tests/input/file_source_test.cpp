/*
 * Checks the file-backed source and the low-level file helpers beneath it. A fixture writes files
 * of counting bytes into a temporary directory. Each file is opened with file_source_open and
 * driven through the source's function pointers, each of which takes the source itself as first
 * argument. Other tests cover the buffer sizing rule, the 64-bit seek helper, the checked open and
 * read calls, forced deletion and the global input-size lookup. boxes_ holds the messages recorded
 * during a test, so a test can assert how many failures were reported and that successes reported
 * none.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <numeric>
#include <string>
#include <vector>

#include "input/stream_input.h"
#include "support/test_support.h"

using namespace testing_support;

namespace {

class FileSourceTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = temp_dir(); }
  // Each byte's value is its offset modulo 256, because iota on uint8_t wraps, so any byte read
  // back shows where it came from; for example offset 1000 holds 1000 & 0xFF = 232.
  std::string make(const std::string& name, size_t size) {
    std::vector<uint8_t> bytes(size);
    std::iota(bytes.begin(), bytes.end(), 0);
    std::string path = dir_ + "/" + name;
    write_file(path, bytes);
    return path;
  }
  std::string dir_;
  MessageRecorder boxes_;
};

// An empty file still opens as a valid source of a single segment whose end is 0.
TEST_F(FileSourceTest, EmptyFileOpensWithSizeZero) {
  FileSource* s = file_source_open(make("empty", 0).c_str());
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->segment_count(s), 1);
  EXPECT_EQ(s->segment_end(s, 0), 0);
  uint8_t b[4];
  EXPECT_EQ(s->read(s, b, 4), 0);
  EXPECT_EQ(s->close(s), 1);
}

TEST_F(FileSourceTest, ReadStopsAtEndAndSeekMakesItUsableAgain) {
  FileSource* s = file_source_open(make("f", 3000).c_str());
  ASSERT_NE(s, nullptr);
  std::vector<uint8_t> buf(4000);
  EXPECT_EQ(s->read(s, buf.data(), 1000), 1000);
  EXPECT_EQ(s->tell(s), 1000);
  // Only 2000 of the 4000 requested bytes remain after position 1000. The first byte delivered is
  // file byte 1000, which shows the earlier read advanced the position.
  EXPECT_EQ(s->read(s, buf.data(), 4000), 2000);
  EXPECT_EQ(buf[0], uint8_t(1000 & 0xFF));
  EXPECT_EQ(s->read(s, buf.data(), 10), 0);
  // Whence follows lseek: 0 from the start, 1 from the current position, 2 from the end. After a
  // read at the end returned 0, a seek makes reads work again.
  EXPECT_EQ(s->seek(s, 0, 2), 3000);
  EXPECT_EQ(s->tell(s), 3000);
  EXPECT_EQ(s->seek(s, -10, 1), 2990);
  EXPECT_EQ(s->read(s, buf.data(), 100), 10);
  EXPECT_EQ(s->read(s, buf.data(), 0), 0);
  s->close(s);
  EXPECT_TRUE(boxes_.messages.empty());
}

// The source keeps its position itself; after every step it must agree with where the
// operating system has the descriptor, and tell must answer without moving it.
TEST_F(FileSourceTest, KeptPositionFollowsReadsSeeksAndFailures) {
  FileSource* s = file_source_open(make("f", 3000).c_str());
  ASSERT_NE(s, nullptr);
  // Takes the descriptor of table entry 0, so the loop can compare the source's own position with
  // the kernel's.
  const int fd = s->table->entries[0].descriptor;
  struct Step {
    const char* what;
    char op;            // 'r' read count bytes, 's' seek to offset from whence
    int32_t count;
    int64_t offset;
    int32_t whence;
    int64_t result;     // bytes read, or the seek's result
    int64_t position;   // tell afterwards
  };
  // The rows run in order, and each starts from the position the one before left. For example, the
  // failed seek from 2990 back by 5000 would reach -2010, so it returns -1 and keeps 2990, and the
  // next 4-byte read ends at 2994. A seek to 5000, past the end, succeeds, but reading there gives
  // 0.
  const Step steps[] = {
      {"read from the start", 'r', 1000, 0, 0, 1000, 1000},
      {"read of nothing", 'r', 0, 0, 0, 0, 1000},
      {"seek from the current position", 's', 0, 500, 1, 1500, 1500},
      {"short read at the end", 'r', 2000, 0, 0, 1500, 3000},
      {"read past the end", 'r', 10, 0, 0, 0, 3000},
      {"seek back from the end", 's', 0, -10, 2, 2990, 2990},
      {"failed seek before the start", 's', 0, -5000, 1, -1, 2990},
      {"read after the failed seek", 'r', 4, 0, 0, 4, 2994},
      {"seek past the end", 's', 0, 5000, 0, 5000, 5000},
      {"read beyond the end", 'r', 4, 0, 0, 0, 5000},
      {"seek to the start", 's', 0, 0, 0, 0, 0},
  };
  std::vector<uint8_t> buf(4000);
  for (const Step& st : steps) {
    const int64_t r = st.op == 'r' ? s->read(s, buf.data(), st.count) : s->seek(s, st.offset, st.whence);
    EXPECT_EQ(r, st.result) << st.what;
    EXPECT_EQ(s->tell(s), st.position) << st.what;
    // An lseek of 0 from SEEK_CUR only reports the descriptor's offset, so this check does not
    // disturb the next step.
    EXPECT_EQ(lseek(fd, 0, SEEK_CUR), st.position) << st.what;
  }
  EXPECT_EQ(boxes_.messages.size(), 1u);  // the failed seek, once
  s->close(s);
}

// A source reads the file as it was measured at opening: bytes added later are not read, and
// a seek from the end counts from the measured size.
TEST_F(FileSourceTest, ReadsTheFileAsMeasuredAtOpening) {
  const std::string path = make("f", 100);
  FileSource* s = file_source_open(path.c_str());
  ASSERT_NE(s, nullptr);
  const int fd = open(path.c_str(), O_WRONLY | O_APPEND);
  ASSERT_GE(fd, 0);
  const std::vector<uint8_t> more(50, 0xEE);
  ASSERT_EQ(write(fd, more.data(), more.size()), 50);
  close(fd);
  std::vector<uint8_t> buf(200);
  // If the size were measured again at each read, the 50 appended 0xEE bytes would make this 150.
  EXPECT_EQ(s->read(s, buf.data(), 200), 100);
  EXPECT_EQ(s->read(s, buf.data(), 200), 0);
  EXPECT_EQ(s->seek(s, -10, 2), 90);
  EXPECT_EQ(s->read(s, buf.data(), 200), 10);
  // Byte 99 is the last original counting byte, not an appended 0xEE, so the seek from the end
  // counted from 100.
  EXPECT_EQ(buf[9], 99);
  EXPECT_EQ(s->segment_end(s, 0), 100);
  s->close(s);
}

// Buffers over a file hold the whole of a small file or a whole normal block, and never more
// than the normal block.
TEST(FileBufferSize, HoldsTheFileOrANormalBlockAndNoMore) {
  struct Case {
    int64_t file_size;
    int32_t normal_size;
  };
  // The cases cover empty and tiny files, sizes around 4096 and around the 0x80000 block, a
  // 2^40-byte file, and normal sizes below and above the file. For example, file 5000 with normal
  // 4096 must give exactly 4096, because the bounds demand size <= 4096 and size >= min(5000,
  // 4096).
  const Case cases[] = {{0, 0x80000},      {1, 0x80000},        {4096, 0x80000},  {4097, 0x80000},
                        {300000, 0x80000}, {0x80000, 0x80000},  {0x80001, 0x80000}, {int64_t{1} << 40, 0x80000},
                        {5000, 4096},      {5000, 6000},        {100, 0x10000}};
  for (const Case& c : cases) {
    const int32_t size = file_buffer_size(c.file_size, c.normal_size);
    EXPECT_LE(size, c.normal_size) << c.file_size << " " << c.normal_size;
    EXPECT_GE(size, std::min<int64_t>(c.file_size, c.normal_size)) << c.file_size << " " << c.normal_size;
    // No more than twice what the file needs, so that a small file takes a small buffer.
    EXPECT_LE(size, std::max<int64_t>(2 * c.file_size, kSmallestFileBuffer)) << c.file_size << " " << c.normal_size;
  }
}

TEST_F(FileSourceTest, SegmentEndClampsItsIndex) {
  FileSource* s = file_source_open(make("f", 777).c_str());
  ASSERT_NE(s, nullptr);
  // An index below 0 or past the only segment still gives that segment's end.
  for (int32_t index : {-5, 0, 1, 7}) EXPECT_EQ(s->segment_end(s, index), 777) << index;
  s->close(s);
}

// A directory, a missing path and a character device are all refused, and none of the three
// records a message.
TEST_F(FileSourceTest, RefusesWhatIsNotARegularFile) {
  EXPECT_EQ(file_source_open(dir_.c_str()), nullptr);
  EXPECT_EQ(file_source_open((dir_ + "/missing").c_str()), nullptr);
  EXPECT_EQ(file_source_open("/dev/null"), nullptr);
  EXPECT_TRUE(boxes_.messages.empty());
}

TEST_F(FileSourceTest, SeekBeyondFourGigabytesOnASparseFile) {
  std::string path = dir_ + "/sparse";
  int fd = open(path.c_str(), O_CREAT | O_RDWR, 0644);
  ASSERT_GE(fd, 0);
  // 5 GiB plus 123 bytes needs more than 32 bits. ftruncate makes the file that long without
  // writing data, so the file is sparse.
  const int64_t size = (int64_t{5} << 30) + 123;
  ASSERT_EQ(ftruncate(fd, size), 0);
  // A position whose low 32 bits are all ones is a real position, not a failure.
  EXPECT_EQ(FileSeek64(fd, 0x1FFFFFFFFLL, 0), 0x1FFFFFFFFLL);
  EXPECT_EQ(FileSeek64(fd, 0, 2), size);
  // Moving back by the whole size from the end returns to 0, which checks a large negative offset
  // from the current position.
  EXPECT_EQ(FileSeek64(fd, -size, 1), 0);
  close(fd);
  FileSource* s = file_source_open(path.c_str());
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->segment_end(s, 0), size);
  EXPECT_EQ(s->seek(s, size - 1, 0), size - 1);
  uint8_t b[4];
  EXPECT_EQ(s->read(s, b, 4), 1);
  s->close(s);
  EXPECT_TRUE(boxes_.messages.empty());
}

// Runs FileSeek64 on a plain descriptor. A seek to before the start returns -1 and records exactly
// one message captioned GetLastError. The final seek of 0 from the current position shows that
// offset 40 survived.
TEST_F(FileSourceTest, NegativeSeekIsReportedOnceAndLeavesThePosition) {
  std::string path = make("f", 100);
  int fd = open(path.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(FileSeek64(fd, 40, 0), 40);
  EXPECT_EQ(FileSeek64(fd, -1000, 1), -1);
  ASSERT_EQ(boxes_.messages.size(), 1u);
  EXPECT_EQ(boxes_.messages[0].caption, "GetLastError");
  EXPECT_FALSE(boxes_.messages[0].text.empty());
  EXPECT_EQ(FileSeek64(fd, 0, 1), 40);
  close(fd);
}

TEST_F(FileSourceTest, CheckedOpenAndRead) {
  std::string path = make("f", 10);
  // A handle of 0 or more means success. A missing file gives -1 and records one message.
  int32_t h = FileOpenChecked(path.c_str());
  ASSERT_GE(h, 0);
  uint8_t b[16];
  EXPECT_EQ(FileReadChecked(h, b, 16), 10);
  EXPECT_EQ(FileReadChecked(h, b, 16), 0);  // end of file: no box
  // FileClose reports success with a nonzero value, where close(2) uses 0.
  EXPECT_NE(FileClose(h), 0);
  EXPECT_TRUE(boxes_.messages.empty());
  EXPECT_EQ(FileOpenChecked((dir_ + "/missing").c_str()), -1);
  EXPECT_EQ(boxes_.messages.size(), 1u);
}

// ForceDeleteFile returns 0 both when it removes a read-only file and when the file is missing.
// For a symbolic link it removes only the link, and the target keeps mode 0400.
TEST_F(FileSourceTest, ForceDeleteRemovesReadOnlyFilesAndLinksButNeverTheirTargets) {
  std::string ro = make("readonly", 5);
  ASSERT_EQ(chmod(ro.c_str(), 0444), 0);
  EXPECT_EQ(ForceDeleteFile(ro.c_str()), 0);
  EXPECT_NE(access(ro.c_str(), F_OK), 0);
  EXPECT_EQ(ForceDeleteFile((dir_ + "/missing").c_str()), 0);

  std::string target = make("target", 5);
  ASSERT_EQ(chmod(target.c_str(), 0400), 0);
  std::string link = dir_ + "/link";
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  EXPECT_EQ(ForceDeleteFile(link.c_str()), 0);
  struct stat st;
  ASSERT_EQ(stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0400u);
  EXPECT_NE(lstat(link.c_str(), &st), 0);
}

TEST_F(FileSourceTest, InputFileSizeTakesThePathLiterally) {
  make("clip.mpg", 4321);
  // InputFilePath and InputFileSize are globals. GetInputFileSize reads the first and sets the
  // second, and a path that names no file gives 0.
  std::snprintf(InputFilePath, sizeof InputFilePath, "%s/clip.mpg", dir_.c_str());
  GetInputFileSize();
  EXPECT_EQ(InputFileSize, 4321);
  // No wildcard expansion: "*.mpg" names no file.
  std::snprintf(InputFilePath, sizeof InputFilePath, "%s/*.mpg", dir_.c_str());
  GetInputFileSize();
  EXPECT_EQ(InputFileSize, 0);
  // Clears the global path so that later tests do not inherit it.
  InputFilePath[0] = 0;
}

}  // namespace

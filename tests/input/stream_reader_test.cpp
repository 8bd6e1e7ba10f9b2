#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "input/stream_input.h"
#include "support/test_support.h"

using namespace testing_support;

namespace {

constexpr int64_t kBlock = kStreamBlockSize;

// Offsets of every 00 00 01 in the bytes, by a plain scan.
std::vector<int64_t> plain_scan(const std::vector<uint8_t>& d) {
  std::vector<int64_t> found;
  for (size_t i = 0; i + 2 < d.size(); ++i)
    if (d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 1) found.push_back(static_cast<int64_t>(i));
  return found;
}

// Random bytes without 00 00 01, with start codes planted at the given offsets.
std::vector<uint8_t> stream_with_codes(size_t size, const std::vector<int64_t>& at, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> d(size);
  for (auto& b : d) b = static_cast<uint8_t>(rng() % 7 == 0 ? 0 : rng());
  for (size_t i = 0; i + 2 < d.size(); ++i)
    if (d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 1) d[i + 2] = 2;
  for (int64_t p : at) {
    d[p] = 0;
    d[p + 1] = 0;
    d[p + 2] = 1;
    d[p + 3] = 0xB3;
  }
  return d;
}

class StreamReaderTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = temp_dir(); }
  StreamReader* open_bytes(const std::vector<uint8_t>& bytes) {
    path_ = dir_ + "/s" + std::to_string(n_++);
    write_file(path_, bytes);
    return sr_open(path_.c_str());
  }
  std::string dir_, path_;
  int n_ = 0;
};

TEST(StartCodeScan, MatchesAPlainScanOnRandomData) {
  std::mt19937 rng(7);
  for (int round = 0; round < 200; ++round) {
    std::vector<uint8_t> d(1 + rng() % 300);
    for (auto& b : d) b = static_cast<uint8_t>(rng() % 4 == 0 ? 0 : (rng() % 3 == 0 ? 1 : rng()));
    std::vector<int64_t> expect = plain_scan(d);
    std::vector<int64_t> forward;
    const uint8_t* begin = d.data();
    const uint8_t* end = begin + d.size();
    for (const uint8_t* p = find_start_code(begin, end); p; p = find_start_code(p + 1, end))
      forward.push_back(p - begin);
    EXPECT_EQ(forward, expect) << "round " << round;
    std::vector<int64_t> backward;
    for (const uint8_t* p = find_start_code_backward(end - 1, begin); p;
         p = find_start_code_backward(p + 1, begin))
      backward.insert(backward.begin(), p - begin);
    EXPECT_EQ(backward, expect) << "round " << round;
  }
}

// The first 00 00 01 in [from, end), one position at a time.
const uint8_t* first_start_code(const uint8_t* from, const uint8_t* end) {
  for (const uint8_t* p = from; end - p >= 3; ++p)
    if (p[0] == 0 && p[1] == 0 && p[2] == 1) return p;
  return nullptr;
}

// Random bytes of one kind of start-code-poor data.
struct ScanInput {
  const char* name;
  uint32_t zero_in;  // one byte in this many is 00
  uint32_t one_in;   // one byte in this many is 01 (of those not 00)
  uint32_t zero_run;  // runs of up to this many zeros (stuffing), 0 for none
};

std::vector<uint8_t> scan_input(const ScanInput& kind, size_t size, std::mt19937& rng) {
  std::vector<uint8_t> d(size);
  for (size_t i = 0; i < size; ++i) {
    if (kind.zero_run > 0 && rng() % 64 == 0) {
      for (size_t k = rng() % kind.zero_run; k > 0 && i < size; --k) d[i++] = 0;
      if (i >= size) break;
    }
    d[i] = rng() % kind.zero_in == 0 ? 0 : (rng() % kind.one_in == 0 ? 1 : static_cast<uint8_t>(rng()));
  }
  return d;
}

// The scans that must agree with a byte-wise one: the one the readers call, each vector scan
// this processor can run, and the stepping scan.
struct NamedScan {
  const char* name;
  const uint8_t* (*scan)(const uint8_t*, const uint8_t*);
};

std::vector<NamedScan> scans_to_check() {
  std::vector<NamedScan> scans{{"find_start_code", find_start_code},
                               {"16-byte lanes", find_start_code_sse2},
                               {"stepping", find_start_code_reference}};
  if (start_code_scan_has_avx2()) scans.push_back({"32-byte lanes", find_start_code_avx2});
  return scans;
}

const ScanInput kScanInputs[] = {
    {"dense zeros and ones", 3, 4, 0},
    {"coded-like", 64, 64, 0},
    {"zero stuffing", 16, 8, 300},
    {"pairs 00 01 without a third byte", 2, 2, 0},
};

// Every scan against a byte-wise one from every start and to every end of random buffers longer
// than a few vector blocks: start codes straddling a lane or block edge, ending on the last
// byte, or cut off by the end.
TEST(StartCodeScan, BlockScanAgreesWithThePlainOneAtEveryStartAndEnd) {
  std::mt19937 rng(11);
  const std::vector<NamedScan> scans = scans_to_check();
  for (const ScanInput& kind : kScanInputs) {
    for (int round = 0; round < 10; ++round) {
      std::vector<uint8_t> d = scan_input(kind, 1 + rng() % 170, rng);
      const uint8_t* begin = d.data();
      for (size_t from = 0; from <= d.size(); ++from)
        for (size_t to = from; to <= d.size(); ++to) {
          const uint8_t* expect = first_start_code(begin + from, begin + to);
          for (const NamedScan& s : scans)
            ASSERT_EQ(s.scan(begin + from, begin + to), expect)
                << s.name << ", " << kind.name << " round " << round << " from " << from << " to " << to;
        }
    }
  }
}

// Every start code of long random buffers, found one after another as the readers walk them.
TEST(StartCodeScan, WalksEveryStartCodeOfLongBuffersAsThePlainScan) {
  std::mt19937 rng(23);
  for (const ScanInput& kind : kScanInputs) {
    std::vector<uint8_t> d = scan_input(kind, 200000 + rng() % 64, rng);
    const std::vector<int64_t> expect = plain_scan(d);
    const uint8_t* begin = d.data();
    const uint8_t* end = begin + d.size();
    for (const NamedScan& s : scans_to_check()) {
      std::vector<int64_t> found;
      for (const uint8_t* p = s.scan(begin, end); p; p = s.scan(p + 1, end)) found.push_back(p - begin);
      EXPECT_EQ(found, expect) << s.name << ", " << kind.name;
    }
  }
}

// One start code planted at every offset of a zero-free buffer (and after a run of zeros): the
// scans find it wherever it falls against the lanes and blocks, and never past the end.
TEST(StartCodeScan, FindsALoneStartCodeAtEveryOffset) {
  for (const bool after_zeros : {false, true}) {
    for (size_t size = 3; size <= 150; size += 49) {
      for (size_t at = 0; at + 3 <= size; ++at) {
        std::vector<uint8_t> d(size, 0x5A);
        if (after_zeros) std::fill(d.begin(), d.begin() + static_cast<std::ptrdiff_t>(at), 0);
        d[at] = 0;
        d[at + 1] = 0;
        d[at + 2] = 1;
        const uint8_t* begin = d.data();
        for (const NamedScan& s : scans_to_check()) {
          EXPECT_EQ(s.scan(begin, begin + size), begin + at) << s.name << ", " << size << " at " << at;
          // Cut off by the end one byte earlier.
          EXPECT_EQ(s.scan(begin, begin + size - 1), first_start_code(begin, begin + size - 1))
              << s.name << ", " << size << " at " << at;
        }
      }
    }
  }
}

TEST(StartCodeScan, EdgeCases) {
  const uint8_t a[] = {0, 0, 0, 1};
  EXPECT_EQ(find_start_code(a, a + 4), a + 1);
  EXPECT_EQ(find_start_code(a, a + 3), nullptr);
  EXPECT_EQ(find_start_code_reference(a, a + 4), a + 1);
  EXPECT_EQ(find_start_code_reference(a, a + 3), nullptr);
  const uint8_t b[] = {0, 0, 1, 0, 0, 1};
  EXPECT_EQ(find_start_code_backward(b + 5, b), b + 3);
  EXPECT_EQ(find_start_code_backward(b + 4, b), b);
  EXPECT_EQ(find_start_code_backward(b + 5, b + 4), nullptr);
}

// Start codes split 1|3, 2|2 and 3|1 (and whole on either side) across block borders.
TEST_F(StreamReaderTest, StartCodesAcrossBlockBordersForwardAndBackward) {
  // Split 1|3 at the first border, 2|2 at the second, 3|1 at the third; whole codes just before
  // and just after the fourth, and a few inside blocks.
  std::vector<int64_t> planted{40,           kBlock - 1,     kBlock + 40,    2 * kBlock - 2,
                               2 * kBlock + 9, 3 * kBlock - 3, 4 * kBlock - 4, 4 * kBlock,
                               4 * kBlock + 60};
  std::vector<uint8_t> d = stream_with_codes(4 * kBlock + 100, planted, 1);
  std::vector<int64_t> expect = plain_scan(d);
  ASSERT_GE(expect.size(), planted.size());

  StreamReader* r = open_bytes(d);
  ASSERT_NE(r, nullptr);
  std::vector<int64_t> forward;
  while (sr_next_start_code(r)) {
    EXPECT_EQ(sr_show_bits(r, 32), 0x000001B3u);
    forward.push_back(sr_tell(r));
    sr_skip_bits(r, 32);
  }
  EXPECT_EQ(forward, expect);

  std::vector<int64_t> backward;
  sr_seek(r, 0, 2);
  while (sr_prev_start_code(r)) {
    EXPECT_EQ(sr_show_bits(r, 32), 0x000001B3u);
    backward.insert(backward.begin(), sr_tell(r));
    r->read_pointer -= 4;  // step back over the code found
  }
  EXPECT_EQ(sr_tell(r), 0);
  EXPECT_EQ(backward, expect);
  sr_close(r);
}

TEST_F(StreamReaderTest, UnitsCopiedAcrossBordersRebuildTheFile) {
  std::vector<int64_t> planted{100, kBlock - 2, kBlock + 50, 2 * kBlock - 1, 2 * kBlock + 9};
  std::vector<uint8_t> d = stream_with_codes(2 * kBlock + 4000, planted, 2);
  for (int32_t max : {1 << 20, 1000}) {
    StreamReader* r = open_bytes(d);
    ASSERT_NE(r, nullptr);
    std::vector<uint8_t> rebuilt, unit(1 << 20);
    for (;;) {
      int32_t n = sr_copy_to_start_code(r, unit.data(), max);
      if (n == 0) {
        uint8_t code[4];
        int32_t got = sr_read_bytes(r, code, 4);
        if (got == 0) break;
        rebuilt.insert(rebuilt.end(), code, code + got);
        continue;
      }
      rebuilt.insert(rebuilt.end(), unit.begin(), unit.begin() + n);
    }
    EXPECT_EQ(rebuilt == d, true) << "max " << max << " size " << rebuilt.size();
    sr_close(r);
  }
}

TEST_F(StreamReaderTest, BitsAtTheEndOfTheFile) {
  // After the start code is taken, only one byte is left: no stale bits may come out.
  StreamReader* r = open_bytes({0x00, 0x00, 0x01, 0xE0, 0x07});
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(sr_get_bits(r, 32), 0x000001E0u);
  EXPECT_EQ(sr_show_bits(r, 8), 0x07u);
  EXPECT_EQ(sr_show_bits(r, 16), 0x0700u);
  EXPECT_EQ(sr_get_bits(r, 4), 0x0u);
  EXPECT_EQ(sr_get_bits(r, 8), 0x70u);  // the 4 bits left, shifted up
  EXPECT_EQ(sr_show_bits(r, 8), 0u);
  EXPECT_EQ(sr_skip_bits(r, 1), 0);
  sr_close(r);
}

TEST_F(StreamReaderTest, LastBytesAndASkipThatEndsAtTheEnd) {
  struct Case {
    std::vector<uint8_t> bytes;
    int32_t skip;        // bits skipped first
    int32_t skip_result;
    uint32_t show16;     // then show 16
  };
  const Case cases[] = {
      {{0xAB}, 0, 1, 0xAB00},
      {{0xAB, 0xCD}, 4, 1, 0xBCD0},
      {{0xAB, 0xCD, 0xEF}, 8, 1, 0xCDEF},
      {{0xAB, 0xCD, 0xEF}, 24, 0, 0},  // ends exactly at the end: no bits came in
      {{1, 2, 3, 4, 5, 6, 7}, 40, 1, 0x0607},
      {{1, 2, 3, 4, 5, 6, 7}, 56, 0, 0},
      {{1, 2, 3, 4, 5, 6, 7}, 52, 1, 0x7000},
  };
  for (const Case& c : cases) {
    StreamReader* r = open_bytes(c.bytes);
    ASSERT_NE(r, nullptr);
    if (c.skip) {
      EXPECT_EQ(sr_skip_bits(r, c.skip), c.skip_result) << c.skip;
    }
    EXPECT_EQ(sr_show_bits(r, 16), c.show16) << c.bytes.size() << "/" << c.skip;
    sr_close(r);
  }
}

TEST_F(StreamReaderTest, SmallFilesAndTheEndCode) {
  EXPECT_EQ(open_bytes({}), nullptr);
  StreamReader* r = open_bytes({0, 0, 1});
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(sr_show_bits(r, 32), 0x00000100u);
  EXPECT_EQ(sr_tell(r), 0);
  sr_close(r);

  std::vector<uint8_t> d(1000, 0x55);
  d.insert(d.end(), {0, 0, 1, 0xB9});
  r = open_bytes(d);
  ASSERT_NE(r, nullptr);
  ASSERT_EQ(sr_next_start_code(r), 1);
  EXPECT_EQ(sr_tell(r), 1000);
  EXPECT_EQ(sr_get_bits(r, 32), 0x000001B9u);
  // The end code was taken: a failed search leaves the reader at the end, never before it.
  EXPECT_EQ(sr_next_start_code(r), 0);
  EXPECT_EQ(sr_tell(r), static_cast<int64_t>(d.size()));
  EXPECT_EQ(sr_show_bits(r, 8), 0u);
  // From further back, the search stops on the last two bytes, which it could not rule out.
  sr_seek(r, 1001, 0);
  EXPECT_EQ(sr_next_start_code(r), 0);
  EXPECT_EQ(sr_tell(r), static_cast<int64_t>(d.size()) - 2);
  EXPECT_EQ(sr_get_bits(r, 16), 0x01B9u);
  sr_close(r);
}

// Once the end of the file has been met, a seek back to any start code, to the end itself or
// a backward search from the end gives the file's own bytes, whatever the file's size.
TEST_F(StreamReaderTest, SeeksAfterTheEndGiveTheFileBytes) {
  struct Case {
    size_t size;
    std::vector<int64_t> codes;
  };
  const Case cases[] = {{4, {0}}, {700, {0, 300, 696}}, {5000, {17, 2500, 4990}}, {kBlock + 300, {5, kBlock - 2, kBlock + 200}}};
  for (const Case& c : cases) {
    const std::vector<uint8_t> d = stream_with_codes(c.size, c.codes, 3);
    const std::vector<int64_t> expect = plain_scan(d);
    StreamReader* r = open_bytes(d);
    ASSERT_NE(r, nullptr);
    while (sr_next_start_code(r)) sr_get_bits(r, 32);
    for (auto at = expect.rbegin(); at != expect.rend(); ++at) {
      ASSERT_EQ(sr_seek(r, *at, 0), *at) << c.size;
      uint8_t got[4];
      ASSERT_EQ(sr_read_bytes(r, got, 4), 4) << c.size << " at " << *at;
      EXPECT_EQ(std::vector<uint8_t>(got, got + 4), std::vector<uint8_t>(d.begin() + *at, d.begin() + *at + 4))
          << c.size << " at " << *at;
    }
    EXPECT_EQ(sr_seek(r, static_cast<int64_t>(d.size()), 0), static_cast<int64_t>(d.size())) << c.size;
    ASSERT_EQ(sr_prev_start_code(r), 1) << c.size;
    EXPECT_EQ(sr_tell(r), expect.back()) << c.size;
    sr_close(r);
  }
}

TEST_F(StreamReaderTest, StandingOnAStartCodeAndTheFirstStartCode) {
  std::vector<uint8_t> d{0x12, 0x34, 0, 0, 1, 0xB3, 9, 9, 0, 0, 1, 0xB8, 7};
  StreamReader* r = open_bytes(d);
  ASSERT_NE(r, nullptr);
  ASSERT_EQ(sr_next_start_code(r), 1);
  EXPECT_EQ(sr_tell(r), 2);
  ASSERT_EQ(sr_next_start_code(r), 1);  // found again without moving
  EXPECT_EQ(sr_tell(r), 2);
  sr_skip_bits(r, 32);
  ASSERT_EQ(sr_next_start_code(r), 1);
  EXPECT_EQ(sr_tell(r), 8);
  // Back to the first start code, then past it: none before it.
  r->read_pointer -= 4;
  ASSERT_EQ(sr_prev_start_code(r), 1);
  EXPECT_EQ(sr_tell(r), 2);
  r->read_pointer -= 4;
  EXPECT_EQ(sr_prev_start_code(r), 0);
  EXPECT_EQ(sr_tell(r), 0);
  ASSERT_EQ(sr_next_start_code(r), 1);
  EXPECT_EQ(sr_tell(r), 2);
  sr_close(r);
}

TEST_F(StreamReaderTest, ReadBytesSeekAndTell) {
  std::vector<uint8_t> d(2 * kBlock + 333);
  std::mt19937 rng(3);
  for (auto& b : d) b = static_cast<uint8_t>(rng());
  StreamReader* r = open_bytes(d);
  ASSERT_NE(r, nullptr);
  for (int64_t x : {int64_t{0}, int64_t{1}, kBlock - 3, kBlock - 1, kBlock, kBlock + 2,
                    2 * kBlock + 330, static_cast<int64_t>(d.size()) - 1}) {
    EXPECT_EQ(sr_seek(r, x, 0), x);
    EXPECT_EQ(sr_tell(r), x);
    EXPECT_EQ(sr_get_bits(r, 8), d[x]);
    EXPECT_EQ(sr_tell(r), x + 1);
    EXPECT_EQ(sr_seek(r, 0, 1), x + 1);
  }
  // A partly read byte is dropped by read_bytes, and bytes held across a border come first.
  sr_seek(r, kBlock - 2, 0);
  EXPECT_EQ(sr_get_bits(r, 4), uint32_t(d[kBlock - 2] >> 4));
  uint8_t out[16];
  ASSERT_EQ(sr_read_bytes(r, out, 16), 16);
  EXPECT_EQ(std::vector<uint8_t>(out, out + 16),
            std::vector<uint8_t>(d.begin() + kBlock - 1, d.begin() + kBlock + 15));
  EXPECT_EQ(sr_tell(r), kBlock + 15);
  // seek with whence 1 and 0 drops a partly read byte only.
  sr_get_bits(r, 3);
  EXPECT_EQ(sr_seek(r, 0, 1), kBlock + 16);
  EXPECT_EQ(sr_seek(r, -5, 2), static_cast<int64_t>(d.size()) - 5);
  EXPECT_EQ(sr_read_bytes(r, out, 16), 5);
  EXPECT_EQ(sr_read_bytes(r, out, 16), 0);
  sr_close(r);
}

TEST_F(StreamReaderTest, CopyWithASmallMaxContinuesInsideTheUnit) {
  std::vector<uint8_t> d{0, 0, 1, 0xB3, 1, 2, 3, 4, 5, 6, 7, 0, 0, 1, 0xB5};
  StreamReader* r = open_bytes(d);
  ASSERT_NE(r, nullptr);
  uint8_t out[16];
  EXPECT_EQ(sr_copy_to_start_code(r, out, 16), 0);  // standing on a start code
  ASSERT_EQ(sr_read_bytes(r, out, 4), 4);
  EXPECT_EQ(sr_copy_to_start_code(r, out, 3), 3);
  EXPECT_EQ(out[0], 1);
  EXPECT_EQ(sr_copy_to_start_code(r, out, 16), 4);
  EXPECT_EQ(out[0], 4);
  EXPECT_EQ(sr_tell(r), 11);
  ASSERT_EQ(sr_read_bytes(r, out, 4), 4);
  EXPECT_EQ(sr_copy_to_start_code(r, out, 16), 0);
  sr_close(r);
}

}  // namespace

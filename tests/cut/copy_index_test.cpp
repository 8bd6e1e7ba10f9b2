// The first pass writes its copy's frame index beside the copy: it must be, byte for byte, the
// index file a pass over the copy writes, or not be there at all.
#include "cut/copy_index.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "cut/range_copier.h"
#include "decode/decoder.h"
#include "decode/frame_access.h"
#include "decode/gop_index.h"
#include "decode/index_file.h"
#include "platform/hooks.h"
#include "support/test_support.h"

using namespace testing_support;

namespace {

bool exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// The dialog's group lookups, answered by a decoder of the input.
class DecoderLookups : public UiHooks {
 public:
  Mpeg2Decoder* decoder = nullptr;
  bool cancel = false;
  void PumpMessages() override {
    if (cancel) CancelFlag = 1;
  }
  int64_t GopBytePosition(int64_t frame) override { return decoder_lookup_gop(decoder, frame).offset; }
  int64_t GopFrameCount(int64_t frame) override { return decoder_lookup_gop(decoder, frame).frame_count; }
};

// Opens a file with its GOP index (the time codes left aside), which the open writes beside it.
Mpeg2Decoder* open_indexed(const std::string& path) {
  DecoderOptions o{};
  init_decoder_options(&o);
  o.index_flags = kIndexNoTimeCodes;
  return decoder_open_with_options(path.c_str(), &o);
}

struct CopyIndexCase {
  const char* fixture;
  bool written;  // whether the first pass can tell the copy's index (else the second pass makes it)
};

// A first pass of two ranges over a copy of a fixture, in a folder of its own.
struct TwoRangeCopy {
  TwoRangeCopy() {
    dir = temp_dir();
    input = dir + "/in.mpg";
    temp = dir + "/Temp.mpg";
    temp_gop = dir + "/Temp.gop";
  }
  ~TwoRangeCopy() {
    set_ui_hooks(nullptr);
    decoder_close(lookups.decoder);
    std::memset(Ranges, 0, sizeof Ranges);
    RangeCount = 0;
    CancelFlag = 0;
  }
  // Copies two ranges of the fixture, each from one I-frame to another, as the editor marks
  // them: from the second group to a third of the way, and from half way to the last group
  // but one, unless `groups` names the groups of IN, OUT, IN and OUT. A name that is a path
  // names a stream the test made.
  void CopyTwoRanges(const std::string& name, const std::function<void()>& before_copy = {},
                     std::vector<int32_t> groups = {}) {
    std::filesystem::copy_file(name.front() == '/' ? name : fixture(name), input);
    lookups.decoder = open_indexed(input);
    ASSERT_NE(lookups.decoder, nullptr);
    GopIndex* index = gop_index_load((dir + "/in.gop").c_str());
    ASSERT_NE(index, nullptr);
    const int32_t n = index->entry_count;
    if (n < 6) gop_index_free(index);
    ASSERT_GE(n, 6);
    const GopEntry* e = index->entries;
    if (groups.empty()) groups = {1, n / 3, n / 2, n - 2};
    std::memset(Ranges, 0, sizeof Ranges);
    Ranges[0].InFrame = e[groups[0]].first_frame;
    Ranges[0].OutFrame = e[groups[1]].first_frame;
    Ranges[1].InFrame = e[groups[2]].first_frame;
    Ranges[1].OutFrame = e[groups[3]].first_frame;
    RangeCount = 2;
    gop_index_free(index);
    set_ui_hooks(&lookups);
    std::snprintf(InputFilePath, kPathBufferSize, "%s", input.c_str());
    std::snprintf(TempFilePath, kPathBufferSize, "%s", temp.c_str());
    prepare_range_copy();
    if (before_copy) before_copy();
    copy_ranges_to_temp();
  }
  std::string dir, input, temp, temp_gop;
  DecoderLookups lookups;
};

// The index the first pass wrote beside its copy, against the one the index pass over that copy
// writes in its place.
void ExpectTheIndexThePassOverTheCopyWrites(const TwoRangeCopy& t) {
  const std::vector<uint8_t> written = read_file(t.temp_gop);
  ASSERT_EQ(unlink(t.temp_gop.c_str()), 0);
  Mpeg2Decoder* pass = open_indexed(t.temp);
  ASSERT_NE(pass, nullptr);
  decoder_close(pass);
  EXPECT_EQ(read_file(t.temp_gop), written);
}

class FirstPassIndex : public ::testing::TestWithParam<CopyIndexCase> {};

TEST_P(FirstPassIndex, IsTheIndexThePassOverTheCopyWrites) {
  const CopyIndexCase& c = GetParam();
  TwoRangeCopy t;
  t.CopyTwoRanges(c.fixture);
  if (HasFatalFailure()) return;
  ASSERT_EQ(range_copy_outcome().status, kRangeCopyDone);
  ASSERT_EQ(exists(t.temp_gop), c.written);
  if (!c.written) return;
  ExpectTheIndexThePassOverTheCopyWrites(t);
}

// The fixtures whose indexes the pass makes (their time codes aside): open and closed groups,
// one B picture or three, intra only, P only, one sequence header, several recorders' streams,
// recordings joined (the clock steps inside a range), packets so small that group headers
// span two of them.
// Repeated fields, and I pictures without a group header of their own, the first pass leaves to
// the second pass's own count.
INSTANTIATE_TEST_SUITE_P(
    Fixtures, FirstPassIndex,
    ::testing::Values(CopyIndexCase{"ps_open.mpg", true}, CopyIndexCase{"ps_closed.mpg", true},
                      CopyIndexCase{"ps_tff.mpg", true}, CopyIndexCase{"ps_bff.mpg", true},
                      CopyIndexCase{"ps_edit_b1.mpg", true}, CopyIndexCase{"ps_edit_b3.mpg", true},
                      CopyIndexCase{"ps_edit_intra.mpg", true}, CopyIndexCase{"ps_edit_ippp.mpg", true},
                      CopyIndexCase{"ps_edit_one_header.mpg", true}, CopyIndexCase{"ps_edit_512.mpg", true},
                      CopyIndexCase{"ps_edit_pulldown.mpg", false},
                      CopyIndexCase{"ps_qmx_sparse_seq.mpg", true}, CopyIndexCase{"ps_sparse_gop_headers.mpg", false},
                      CopyIndexCase{"ps_small_packs.mpg", true}, CopyIndexCase{"ps_dvd.vob", true},
                      CopyIndexCase{"rec_dvdauthor.vob", true}, CopyIndexCase{"rec_mpegpsmux.mpg", true},
                      CopyIndexCase{"rec_gop30_mpeg2enc.mpg", true}, CopyIndexCase{"rec_one_seqhdr.mpg", true},
                      CopyIndexCase{"rec_gop_headers_some.mpg", false}, CopyIndexCase{"rec_1080i_ac3.mpg", true},
                      CopyIndexCase{"tracks_dvd.vob", true}, CopyIndexCase{"rec_packets_512.mpg", true},
                      CopyIndexCase{"rec_packets_16k.mpg", true}, CopyIndexCase{"rec_svcd.mpg", true},
                      CopyIndexCase{"rec_joined_ahead.mpg", true}, CopyIndexCase{"rec_joined_reset.mpg", true},
                      CopyIndexCase{"rec_pulldown_ac3.mpg", false}),
    [](const ::testing::TestParamInfo<CopyIndexCase>& info) {
      std::string name = info.param.fixture;
      for (char& ch : name)
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
      return name;
    });

// Packets of 101 bytes: the header of the third group (copied in the first range) begins at the
// end of one packet and ends in the next.
TEST(FirstPassIndexPackets, AGroupHeaderAcrossTwoPackets) {
  const std::string made = temp_dir() + "/small_packets.mpg";
  ASSERT_EQ(run("ffmpeg -nostdin -v error -y -i " + sh_quote(fixture("ps_open.mpg")) +
                " -c copy -packetsize 101 -f vob " + sh_quote(made)),
            0);
  TwoRangeCopy t;
  t.CopyTwoRanges(made, {}, {1, 3, 4, 6});
  if (HasFatalFailure()) return;
  ASSERT_EQ(range_copy_outcome().status, kRangeCopyDone);
  ASSERT_TRUE(exists(t.temp_gop));
  ExpectTheIndexThePassOverTheCopyWrites(t);
}

// The index made from an input index of six groups of 12 frames, and what it refuses.
TEST(CopyIndexBuild, NumbersTheCopiedGroupsOrRefuses) {
  GopIndex* input = gop_index_alloc(6, 2);
  ASSERT_NE(input, nullptr);
  input->input_size = 6000;
  input->total_frames = 72;
  for (int32_t k = 0; k < 6; ++k)
    input->entries[k] = GopEntry{1000 * k, 12 * k, 12, &input->records[k < 4 ? 0 : 1]};
  input->records[0].horizontal_size = 720;
  input->records[1].horizontal_size = 704;
  // Groups 1-2 (the group after them leads with 2 frames), then group 4 to the input's end.
  const std::vector<CopiedGroup> plain = {
      {1000, 50, 12, 24, true, false, true, -1},
      {2000, 900, 24, 36, false, true, true, 2},
      {4000, 1800, 48, 60, true, false, true, -1},
      {5000, 2700, 60, 72, false, true, true, -1},
  };
  GopIndex* copy = copy_index_build(input, plain, 3500);
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(copy->input_size, 3500);
  EXPECT_EQ(copy->total_frames, 12 + 10 + 12 + 12);
  const int64_t offsets[] = {50, 900, 1800, 2700}, firsts[] = {0, 12, 22, 34}, counts[] = {12, 10, 12, 12};
  const int32_t records[] = {0, 0, 1, 1};
  ASSERT_EQ(copy->entry_count, 4);
  ASSERT_EQ(copy->record_count, 2);
  for (int32_t i = 0; i < 4; ++i) {
    EXPECT_EQ(copy->entries[i].offset, offsets[i]);
    EXPECT_EQ(copy->entries[i].first_frame, firsts[i]);
    EXPECT_EQ(copy->entries[i].frame_count, counts[i]);
    EXPECT_EQ(copy->entries[i].sequence - copy->records, records[i]);
  }
  EXPECT_EQ(copy->records[1].horizontal_size, 704);
  gop_index_free(copy);

  struct Refused {
    const char* why;
    std::function<void(std::vector<CopiedGroup>&)> change;
  };
  const std::vector<Refused> refused = {
      {"an entry not written", [](auto& g) { g[1].output_position = -1; }},
      {"an entry not at a group header", [](auto& g) { g[2].at_group_header = false; }},
      {"no such entry", [](auto& g) { g[2].input_position = 4001; }},
      {"numbered otherwise", [](auto& g) { g[1].next_frame = 35; }},
      {"not neighbours in a range", [](auto& g) { g[1].input_position = 3000, g[1].first_frame = 36, g[1].next_frame = 48; }},
      {"leading frames unknown", [](auto& g) { g[1].next_lead_frames = -1; }},
      {"leading frames fill the group", [](auto& g) { g[1].next_lead_frames = 12; }},
      {"the last group ends no range", [](auto& g) { g[3].range_end = false; }},
      {"positions going back", [](auto& g) { g[2].output_position = 800; }},
      {"a record change after a range", [](auto& g) { g[1] = {3000, 900, 36, 48, false, true, true, 2}, g[0] = {2000, 50, 24, 36, true, false, true, -1}; }},
  };
  for (const Refused& r : refused) {
    std::vector<CopiedGroup> groups = plain;
    r.change(groups);
    GopIndex* none = copy_index_build(input, groups, 3500);
    EXPECT_EQ(none, nullptr) << r.why;
    gop_index_free(none);
  }
  gop_index_free(input);
}

// The index is written only beside a copy that is complete, only where no file stands, and
// only from an index of the input as it is now.
TEST(FirstPassIndexPlace, OnlyBesideACompleteCopyWhereTheNameIsFree) {
  struct Case {
    const char* name;
    std::function<void(TwoRangeCopy&)> before_copy;
    RangeCopyStatus status;
  };
  const std::vector<Case> cases = {
      {"cancelled", [](TwoRangeCopy& t) { t.lookups.cancel = true; }, kRangeCopyCancelled},
      {"name taken", [](TwoRangeCopy& t) { write_file(t.temp_gop, {'m', 'i', 'n', 'e'}); }, kRangeCopyDone},
      {"input grown", [](TwoRangeCopy& t) { std::ofstream(t.input, std::ios::app) << std::string(2048, '\0'); },
       kRangeCopyDone},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TwoRangeCopy t;
    t.CopyTwoRanges("ps_open.mpg", [&] { c.before_copy(t); });
    if (HasFatalFailure()) return;
    EXPECT_EQ(range_copy_outcome().status, c.status);
    EXPECT_EQ(exists(t.temp), c.status == kRangeCopyDone);
    if (std::string(c.name) == "name taken")
      EXPECT_EQ(read_file(t.temp_gop), (std::vector<uint8_t>{'m', 'i', 'n', 'e'}));
    else
      EXPECT_FALSE(exists(t.temp_gop));
  }
}

}  // namespace

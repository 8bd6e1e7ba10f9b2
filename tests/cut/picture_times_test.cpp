// The times of the pictures of a video whose multiplexer stamped every picture, some, or none:
// the rule both passes of a cut time pictures by, the scan that reads the pictures from the
// video's packets, and the PES headers that are given stamps.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "cut/timestamps.h"
#include "cut/track_units.h"

using namespace tracks;

namespace {

constexpr int32_t k25 = 3;  // frame_rate_code of 25 frames a second: a field is 1800 ticks

CodedPicture pic(int32_t group, int32_t tref, int32_t fields = 2, int64_t pts = -1) {
  return CodedPicture{0, group, tref, fields, pts >= 0, pts};
}

struct TimingCase {
  const char* name;
  std::vector<CodedPicture> pictures;  // coded order
  bool has_start;
  int64_t start;
  std::vector<int64_t> want;  // coded order; empty: none timed
};

class PictureTimes : public ::testing::TestWithParam<TimingCase> {};

TEST_P(PictureTimes, FromTheLastStampAndTheFieldsShownSince) {
  const TimingCase& c = GetParam();
  const std::vector<int64_t> times = picture_times(c.pictures, k25, 0, 0, c.has_start ? &c.start : nullptr);
  EXPECT_EQ(times, c.want);
}

INSTANTIATE_TEST_SUITE_P(
    Rule, PictureTimes,
    ::testing::Values(
        TimingCase{"every_picture_stamped",
                   {pic(0, 2, 2, 7200), pic(0, 0, 2, 0), pic(0, 1, 2, 3600), pic(0, 5, 2, 18000)},
                   false, 0, {7200, 0, 3600, 18000}},
        // No stamp at all: the first picture shown (a leading B picture here) at the start given.
        TimingCase{"no_stamp_at_all",
                   {pic(0, 2), pic(0, 0), pic(0, 1), pic(0, 5), pic(0, 3), pic(0, 4)},
                   true, 1000, {8200, 1000, 4600, 19000, 11800, 15400}},
        TimingCase{"no_stamp_and_no_start", {pic(0, 0), pic(0, 3), pic(0, 1), pic(0, 2)}, false, 0, {}},
        // Stamps on the I pictures only; a stamp that leaves a gap is taken as it stands.
        TimingCase{"stamps_on_i_pictures_only",
                   {pic(0, 0, 2, 90000), pic(0, 3), pic(0, 1), pic(0, 2), pic(1, 0, 2, 108000), pic(1, 1)},
                   false, 0, {90000, 100800, 93600, 97200, 108000, 111600}},
        // Pictures shown before the first stamp are timed back from it.
        TimingCase{"pictures_before_the_first_stamp",
                   {pic(0, 2), pic(0, 0), pic(0, 1), pic(0, 5, 2, 50000), pic(0, 3), pic(0, 4)},
                   false, 0, {39200, 32000, 35600, 50000, 42800, 46400}},
        // 3:2 pulldown: every second picture shows a repeated field.
        TimingCase{"repeated_fields_counted",
                   {pic(0, 0, 3), pic(0, 3, 2), pic(0, 1, 3), pic(0, 2, 2), pic(1, 0, 3)},
                   true, 0, {0, 14400, 5400, 10800, 18000}},
        TimingCase{"repeated_fields_after_a_stamp",
                   {pic(0, 0, 3, 900), pic(0, 1, 2), pic(0, 2, 3), pic(0, 3, 2)},
                   false, 0, {900, 6300, 9900, 15300}},
        // Temporal references that start again in each group are shown group by group.
        TimingCase{"groups_in_turn", {pic(0, 0), pic(0, 1), pic(1, 0), pic(1, 1)}, true, 0, {0, 3600, 7200, 10800}}),
    [](const ::testing::TestParamInfo<TimingCase>& info) { return std::string(info.param.name); });

// Decoding times run on one picture after another, none after the picture is shown: the
// reference picture before the B pictures shown ahead of it is decoded one frame early.
TEST(PictureTimes, DecodingTimesRunOnAndComeNoLaterThanShowing) {
  const std::vector<CodedPicture> closed = {pic(0, 0), pic(0, 3), pic(0, 1), pic(0, 2), pic(1, 0), pic(1, 3)};
  const int64_t start = 0;
  const std::vector<int64_t> shown = picture_times(closed, k25, 0, 0, &start);
  EXPECT_EQ(shown, (std::vector<int64_t>{0, 10800, 3600, 7200, 14400, 18000}));
  EXPECT_EQ(decode_times(closed, shown, k25, 0, 0), (std::vector<int64_t>{-3600, 0, 3600, 7200, 10800, 14400}));
  // A repeated field on a B picture: the pictures after it are decoded that much later.
  const std::vector<CodedPicture> pulldown = {pic(0, 0, 3), pic(0, 2, 2), pic(0, 1, 3)};
  const std::vector<int64_t> shown_pulldown = picture_times(pulldown, k25, 0, 0, &start);
  EXPECT_EQ(shown_pulldown, (std::vector<int64_t>{0, 10800, 5400}));
  EXPECT_EQ(decode_times(pulldown, shown_pulldown, k25, 0, 0), (std::vector<int64_t>{-3600, 1800, 5400}));
  EXPECT_TRUE(decode_times(closed, {}, k25, 0, 0).empty());
}

// Video units of a hand-made stream.
std::vector<uint8_t> sequence_header(int32_t rate_code) {
  return {0, 0, 1, 0xB3, 0x16, 0x01, 0x20, static_cast<uint8_t>(0x20 | rate_code), 0xFF, 0xFF, 0xE0, 0x00,
          0, 0, 1, 0xB5, 0x14, 0x82, 0x00, 0x01, 0x00, 0x00};
}
std::vector<uint8_t> picture(int32_t tref, int32_t type, bool repeat_first_field) {
  return {0, 0, 1, 0x00, static_cast<uint8_t>(tref >> 2), static_cast<uint8_t>((tref & 3) << 6 | type << 3), 0xFF, 0xF8,
          0, 0, 1, 0xB5, 0x8F, 0xFF, 0x03, static_cast<uint8_t>(0x80 | (repeat_first_field ? 0x02 : 0)), 0x80, 0x00,
          0, 0, 1, 0x01, 0x12, 0x34, 0x56};
}
std::vector<uint8_t> operator+(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A packet's stamp belongs to the first picture that begins in it; the fields come from the
// picture coding extension, the rate from the sequence header.
TEST(PictureScan, StampsGoToTheFirstPictureOfEachPacketAndFieldsAreCounted) {
  const std::vector<uint8_t> first = sequence_header(k25) + picture(0, 1, true);
  const std::vector<uint8_t> second = picture(3, 2, false);
  const std::vector<uint8_t> third = picture(1, 3, true) + picture(2, 3, false);
  PictureScan scan;
  // The third packet's payload comes in two pieces, the first ending inside a start code.
  scan.feed(first.data(), static_cast<int32_t>(first.size()), 1000, true, 40000);
  scan.feed(second.data(), static_cast<int32_t>(second.size()), 5000, false, 0);
  scan.feed(third.data(), 2, 9000, true, 47200);
  scan.feed(third.data() + 2, static_cast<int32_t>(third.size()) - 2, 9100, false, 0);
  scan.finish();
  ASSERT_EQ(scan.pictures().size(), 4u);
  EXPECT_EQ(scan.rate_code(), k25);
  EXPECT_TRUE(scan.stamped());
  EXPECT_EQ(scan.origin(), 40000u);
  struct Want {
    int64_t offset;
    int32_t tref, fields;
    bool stamped;
    int64_t pts;
  };
  const Want want[4] = {{1000 + 22, 0, 3, true, 0},
                        {5000, 3, 2, false, 0},
                        {9000, 1, 3, true, 7200},
                        {9100 + static_cast<int64_t>(picture(1, 3, true).size()) - 2, 2, 2, false, 0}};
  for (size_t k = 0; k < 4; ++k) {
    const CodedPicture& p = scan.pictures()[k];
    EXPECT_EQ(p.offset, want[k].offset) << k;
    EXPECT_EQ(p.tref, want[k].tref) << k;
    EXPECT_EQ(p.fields, want[k].fields) << k;
    EXPECT_EQ(p.stamped, want[k].stamped) << k;
    if (want[k].stamped) {
      EXPECT_EQ(p.pts, want[k].pts) << k;
    }
  }
  // Without stamps, the clock of the pictures starts at the first sound stamp.
  PictureScan bare;
  bare.feed(first.data(), static_cast<int32_t>(first.size()), 0, false, 0);
  bare.feed(third.data(), static_cast<int32_t>(third.size()), 100, false, 0);
  bare.finish();
  const UnstampedClock clock = unstamped_clock(bare, 90000);
  ASSERT_TRUE(clock.active);
  EXPECT_EQ(clock.shown, (std::vector<uint64_t>{90000, 95400, 100800}));
  EXPECT_EQ(clock.lasts, (std::vector<int64_t>{5400, 5400, 3600}));
  EXPECT_EQ(clock_picture_in(clock, 23, 100), -1);
  EXPECT_EQ(clock_picture_in(clock, 22, 100), 0);
  EXPECT_EQ(clock_picture_in(clock, 23, 101), 1);
  EXPECT_FALSE(unstamped_clock(scan, 90000).active);  // a stamped video keeps its own stamps
}

// A PES header given a PTS and DTS: over its stuffing, or made longer; its other fields and the
// payload stay.
struct HeaderCase {
  const char* name;
  std::vector<uint8_t> header;  // from 00 00 01 E0 through the header's last byte
  int32_t grows;                // bytes added; -1: the packet cannot take stamps
  std::vector<uint8_t> fields;  // the optional fields after the stamps, as they must stay
};

class PesStamps : public ::testing::TestWithParam<HeaderCase> {};

TEST_P(PesStamps, AreWrittenAndTheRestStays) {
  const HeaderCase& c = GetParam();
  const std::vector<uint8_t> payload = {0, 0, 1, 0, 0x12, 0x34, 0x56};
  std::vector<uint8_t> p = c.header + payload;
  const int32_t size = static_cast<int32_t>(p.size()) - 6;
  p[4] = static_cast<uint8_t>(size >> 8);
  p[5] = static_cast<uint8_t>(size);
  std::vector<uint8_t> out(p.size() + 10);
  const int32_t n = ts::write_pes_stamps(p.data(), static_cast<int32_t>(p.size()), (uint64_t{1} << 33) + 1234, 999, out.data());
  if (c.grows < 0) {
    EXPECT_EQ(n, 0);
    return;
  }
  ASSERT_EQ(n, static_cast<int32_t>(p.size()) + c.grows);
  EXPECT_EQ((out[4] << 8 | out[5]) + 6, n);
  const ts::PesStamps st = ts::find_pes_stamps(out.data(), n);
  ASSERT_EQ(st.pts_at, ts::kPesStampsAt);
  ASSERT_EQ(st.dts_at, ts::kPesStampsAt + ts::kStampBytes);
  EXPECT_EQ(ts::read_stamp(out.data() + st.pts_at), 1234u);
  EXPECT_EQ(ts::read_stamp(out.data() + st.dts_at), 999u);
  EXPECT_EQ(out[9] >> 4, 3);
  EXPECT_EQ(out[14] >> 4, 1);
  EXPECT_EQ(out[7] & 0x3F, p[7] & 0x3F);
  EXPECT_EQ(std::vector<uint8_t>(out.begin() + 19, out.begin() + 19 + static_cast<std::ptrdiff_t>(c.fields.size())), c.fields);
  EXPECT_EQ(std::vector<uint8_t>(out.begin() + st.payload_at, out.begin() + n), payload);
}

INSTANTIATE_TEST_SUITE_P(
    Headers, PesStamps,
    ::testing::Values(
        HeaderCase{"stuffing_takes_them",
                   {0, 0, 1, 0xE0, 0, 0, 0x81, 0x00, 10, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, 0, {}},
        HeaderCase{"an_empty_header_grows", {0, 0, 1, 0xE0, 0, 0, 0x81, 0x00, 0}, 10, {}},
        // The buffer-size extension of a first packet moves behind the stamps.
        HeaderCase{"extension_kept", {0, 0, 1, 0xE0, 0, 0, 0x81, 0x01, 3, 0x1E, 0x60, 0xE8}, 10, {0x1E, 0x60, 0xE8}},
        HeaderCase{"a_pts_alone_gets_a_dts", {0, 0, 1, 0xE0, 0, 0, 0x81, 0x80, 5, 0x21, 0, 1, 0, 1}, 5, {}},
        HeaderCase{"mpeg1_header_refused", {0, 0, 1, 0xE0, 0, 0, 0x0F}, -1, {}},
        HeaderCase{"extension_past_the_header_refused", {0, 0, 1, 0xE0, 0, 0, 0x81, 0x01, 1, 0x10}, -1, {}}),
    [](const ::testing::TestParamInfo<HeaderCase>& info) { return std::string(info.param.name); });

}  // namespace

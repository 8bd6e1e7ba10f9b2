// The Select I-Frame dialog's searches and the editing road's arithmetic, over I-frame sets
// given by hand.
#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "ui/Editing.h"
#include "ui/Unit11.h"

namespace {

// Each query is appended to asked, when it is given, in the order the search makes them, so a test
// can check where a search started; asked must outlive the returned test, which holds only the
// pointer.
IFrameTest IFramesAt(std::set<int64_t> frames, std::vector<int64_t>* asked = nullptr) {
  return [frames, asked](int64_t f) {
    if (asked) asked->push_back(f);
    return frames.count(f) != 0;
  };
}

// Each case is the input to SettleOnIFrame followed by the frame and found flag it must return.
struct SettleCase {
  const char* what;
  int64_t c, n, count;
  std::set<int64_t> iframes;
  int64_t frame;
  bool found;
};

TEST(IFrameSearch, SettlesOnTheNearestMultipleOrTheNearerIFrame) {
  std::set<int64_t> regular;
  // A frame every 12 frames, 0 to 192: the multiples the settle cases round to, e.g. 100 leaves
  // remainder 4 and rounds to 96, while 102 leaves exactly 6 and rounds up to 108.
  for (int64_t f = 0; f < 200; f += 12) regular.insert(f);
  const SettleCase cases[] = {
      {"remainder 4 rounds down", 100, 12, 200, regular, 96, true},
      {"remainder of exactly half rounds up", 102, 12, 200, regular, 108, true},
      {"on a multiple", 96, 12, 200, regular, 96, true},
      {"frame 0", 0, 12, 200, regular, 0, true},
      {"target beyond the count becomes the last frame", 104, 12, 105, {0, 104}, 104, true},
      {"tie goes backward", 100, 12, 200, {95, 105}, 95, true},
      {"forward when strictly nearer", 100, 12, 200, {93, 102}, 102, true},
      {"backward when strictly nearer", 100, 12, 200, {98, 105}, 98, true},
      {"the frame itself, off the multiples", 100, 12, 200, {90, 100, 101}, 100, true},
      {"only ahead", 100, 12, 200, {103}, 103, true},
      {"only behind", 100, 12, 200, {3}, 3, true},
      {"none at all: the frame stays", 100, 12, 200, {}, 100, false},
      {"frequency 0 taken as 1", 7, 0, 20, {7}, 7, true},
      {"a position beyond the count", 500, 12, 75, {0, 60}, 60, true},
  };
  for (const SettleCase& t : cases) {
    IFrameChoice choice = SettleOnIFrame(t.c, t.n, t.count, IFramesAt(t.iframes));
    EXPECT_EQ(choice.frame, t.frame) << t.what;
    EXPECT_EQ(choice.found, t.found) << t.what;
  }
}

TEST(IFrameSearch, FallbackSearchesFromThePositionNotFromTheTarget) {
  // Target 96 is no I-frame. Searching from 96 would find 93 first; from 100 the I-frame 104
  // lies 4 frames ahead and 93 lies 7 behind.
  std::vector<int64_t> asked;
  IFrameChoice choice = SettleOnIFrame(100, 12, 200, IFramesAt({93, 104}, &asked));
  EXPECT_EQ(choice.frame, 104);
  // Checked first so that front() is never read from an empty vector.
  ASSERT_FALSE(asked.empty());
  EXPECT_EQ(asked.front(), 96);
}

TEST(IFrameSearch, NextAndPrevious) {
  IFrameTest is_i = IFramesAt({0, 10, 31, 47});
  EXPECT_EQ(NextIFrameAfter(0, 75, is_i), 10);
  EXPECT_EQ(NextIFrameAfter(10, 75, is_i), 31);
  EXPECT_EQ(NextIFrameAfter(46, 75, is_i), 47);
  EXPECT_EQ(NextIFrameAfter(47, 75, is_i), -1);      // the last I-frame
  EXPECT_EQ(NextIFrameAfter(10, 31, is_i), -1);      // not at or beyond the count
  EXPECT_EQ(PreviousIFrameBefore(47, 75, is_i), 31);
  EXPECT_EQ(PreviousIFrameBefore(11, 75, is_i), 10);
  EXPECT_EQ(PreviousIFrameBefore(0, 75, is_i), -1);  // the first frame
  // A starting point past the count still finds the last I-frame below it, 47.
  EXPECT_EQ(PreviousIFrameBefore(500, 75, is_i), 47);
}

TEST(IFrameSearch, FirstGopLength) {
  // The distance between the first two I-frames, wherever the first lies: 12 - 0 = 12 here, 17 - 2
  // = 15 below.
  EXPECT_EQ(FirstGopLength(75, IFramesAt({0, 12, 24})), 12);
  EXPECT_EQ(FirstGopLength(75, IFramesAt({2, 17, 20})), 15);
  EXPECT_EQ(FirstGopLength(75, IFramesAt({0})), 0);  // one I-frame: nothing measured
  EXPECT_EQ(FirstGopLength(75, IFramesAt({})), 0);
}

TEST(DialogBitmap, RowsAreWholeWords) {
  // Three bytes a pixel, each row rounded up to a multiple of 4: 720 * 3 = 2160 already is one,
  // 350 * 3 = 1050 becomes 1052, and 1 * 3 = 3 becomes 4.
  EXPECT_EQ(BitmapStride(720), 2160);
  EXPECT_EQ(BitmapStride(720) * 576, 1244160);
  EXPECT_EQ(BitmapStride(350), 1052);
  EXPECT_EQ(BitmapStride(1), 4);
}

TEST(EditingTimes, FramesAndTimesAt25FramesPerSecond) {
  // Frames are truncated, not rounded: 83456 ms * 25 / 1000 = 2086.4 gives 2086, and 39 ms gives
  // 0.975, so frame 0.
  EXPECT_EQ(FrameAtMilliseconds(83456, 25.0), 2086);
  EXPECT_EQ(FrameAtMilliseconds(39, 25.0), 0);
  EXPECT_EQ(FrameAtMilliseconds(40, 25.0), 1);
  EXPECT_EQ(MillisecondsOfFrame(2075, 25.0), 83000u);
  EXPECT_EQ(MillisecondsOfFrame(1, 25.0), 40u);
  // 2^40 frames at 40 ms each do not fit in 32 bits, and the result is held at UINT32_MAX.
  EXPECT_EQ(MillisecondsOfFrame(int64_t(1) << 40, 25.0), UINT32_MAX);

  struct {
    uint32_t ms, h, m, s, milli;
  } splits[] = {{83000, 0, 1, 23, 0}, {3725040, 1, 2, 5, 40}, {0, 0, 0, 0, 0},
                {360000000, 100, 0, 0, 0}, {59999, 0, 0, 59, 999}};
  // Hours do not wrap at a day: 360000000 ms splits into 100 hours, and 3725040 ms into 1 h, 2
  // min, 5 s and 40 ms.
  for (const auto& t : splits) {
    SplitTime st = SplitMilliseconds(t.ms);
    EXPECT_EQ(st.hours, t.h) << t.ms;
    EXPECT_EQ(st.minutes, t.m) << t.ms;
    EXPECT_EQ(st.seconds, t.s) << t.ms;
    EXPECT_EQ(st.milliseconds, t.milli) << t.ms;
  }
}

}  // namespace

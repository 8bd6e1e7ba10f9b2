#include "tests/decode/syntax_gen.h"

#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <stdexcept>

namespace syntax_gen {
namespace {

// ---- Bits.

class BitWriter {
 public:
  void put(uint32_t value, int bits) {
    for (int i = bits - 1; i >= 0; --i) bit((value >> i) & 1u);
  }
  // A code written as its bits, spaces allowed.
  void code(const char* s) {
    for (; *s; ++s)
      if (*s == '0' || *s == '1') bit(static_cast<uint32_t>(*s - '0'));
  }
  void start_code(uint8_t value) {
    align();
    for (uint8_t b : {uint8_t{0}, uint8_t{0}, uint8_t{1}, value}) bytes_.push_back(b);
  }
  std::vector<uint8_t> take() {
    align();
    return std::move(bytes_);
  }

 private:
  void align() {
    while (count_ != 0) bit(0);
  }
  void bit(uint32_t b) {
    current_ = static_cast<uint8_t>((current_ << 1) | b);
    if (++count_ == 8) {
      bytes_.push_back(current_);
      current_ = 0;
      count_ = 0;
    }
  }
  std::vector<uint8_t> bytes_;
  uint8_t current_ = 0;
  int count_ = 0;
};

// ---- Code tables (ISO/IEC 13818-2 Annex B), as the writer needs them.

struct ValueCode {
  const char* bits;
  int32_t value;
};

// B.1, increments 1..33.
constexpr const char* kAddressIncrement[33] = {
    "1",            "011",          "010",          "0011",         "0010",
    "0001 1",       "0001 0",       "0000 111",     "0000 110",     "0000 1011",
    "0000 1010",    "0000 1001",    "0000 1000",    "0000 0111",    "0000 0110",
    "0000 0101 11", "0000 0101 10", "0000 0101 01", "0000 0101 00", "0000 0100 11",
    "0000 0100 10", "0000 0100 011", "0000 0100 010", "0000 0100 001", "0000 0100 000",
    "0000 0011 111", "0000 0011 110", "0000 0011 101", "0000 0011 100", "0000 0011 011",
    "0000 0011 010", "0000 0011 001", "0000 0011 000",
};
constexpr const char* kMacroblockEscape = "0000 0001 000";

// macroblock_type flags.
constexpr unsigned Q = 1, F = 2, B = 4, P = 8, I = 16;

// B.2 to B.4.
constexpr ValueCode kTypeI[] = {{"1", I}, {"01", Q | I}};
constexpr ValueCode kTypeP[] = {
    {"1", F | P}, {"01", P}, {"001", F}, {"0001 1", I}, {"0001 0", Q | F | P}, {"0000 1", Q | P}, {"0000 01", Q | I},
};
constexpr ValueCode kTypeB[] = {
    {"10", F | B},          {"11", F | B | P},      {"010", B},       {"011", B | P},
    {"0010", F},            {"0011", F | P},        {"0001 1", I},    {"0001 0", Q | F | B | P},
    {"0000 11", Q | F | P}, {"0000 10", Q | B | P}, {"0000 01", Q | I},
};

// B.9.
constexpr ValueCode kCodedBlockPattern[] = {
    {"111", 60},        {"1101", 4},        {"1100", 8},        {"1011", 16},       {"1010", 32},
    {"1001 1", 12},     {"1001 0", 48},     {"1000 1", 20},     {"1000 0", 40},     {"0111 1", 28},
    {"0111 0", 44},     {"0110 1", 52},     {"0110 0", 56},     {"0101 1", 1},      {"0101 0", 61},
    {"0100 1", 2},      {"0100 0", 62},     {"0011 11", 24},    {"0011 10", 36},    {"0011 01", 3},
    {"0011 00", 63},    {"0010 111", 5},    {"0010 110", 9},    {"0010 101", 17},   {"0010 100", 33},
    {"0010 011", 6},    {"0010 010", 10},   {"0010 001", 18},   {"0010 000", 34},   {"0001 1111", 7},
    {"0001 1110", 11},  {"0001 1101", 19},  {"0001 1100", 35},  {"0001 1011", 13},  {"0001 1010", 49},
    {"0001 1001", 21},  {"0001 1000", 41},  {"0001 0111", 14},  {"0001 0110", 50},  {"0001 0101", 22},
    {"0001 0100", 42},  {"0001 0011", 15},  {"0001 0010", 51},  {"0001 0001", 23},  {"0001 0000", 43},
    {"0000 1111", 25},  {"0000 1110", 37},  {"0000 1101", 26},  {"0000 1100", 38},  {"0000 1011", 29},
    {"0000 1010", 45},  {"0000 1001", 53},  {"0000 1000", 57},  {"0000 0111", 30},  {"0000 0110", 46},
    {"0000 0101", 54},  {"0000 0100", 58},  {"0000 0011 1", 31}, {"0000 0011 0", 47}, {"0000 0010 1", 55},
    {"0000 0010 0", 59}, {"0000 0001 1", 27}, {"0000 0001 0", 39}, {"0000 0000 1", 0},
};

// B.10 magnitudes 0..16; a sign bit follows every code but that of 0.
constexpr const char* kMotionCode[17] = {
    "1",           "01",          "001",         "0001",        "0000 11",     "0000 101",
    "0000 100",    "0000 011",    "0000 0101 1", "0000 0101 0", "0000 0100 1", "0000 0100 01",
    "0000 0100 00", "0000 0011 11", "0000 0011 10", "0000 0011 01", "0000 0011 00",
};

// B.12 and B.13 by dct_dc_size 0..11.
constexpr const char* kDcSizeLuma[12] = {
    "100", "00", "01", "101", "110", "1110", "1111 0", "1111 10", "1111 110", "1111 1110", "1111 1111 0", "1111 1111 1",
};
constexpr const char* kDcSizeChroma[12] = {
    "00",        "01",         "10",          "110",          "1110",         "1111 0",
    "1111 10",   "1111 110",   "1111 1110",   "1111 1111 0",  "1111 1111 10", "1111 1111 11",
};

constexpr const char* kEndOfBlockB14 = "10";
constexpr const char* kEndOfBlockB15 = "0110";
constexpr const char* kCoefficientEscape = "0000 01";

const char* code_of(const ValueCode* table, size_t n, int32_t value) {
  for (size_t i = 0; i < n; ++i)
    if (table[i].value == value) return table[i].bits;
  throw std::logic_error("no code for a value");
}

// quantiser_scale_code values whose quantiser_scale is a multiple of 16, so that a non-intra
// DC coefficient reconstructs to a multiple of 8 and its block to one integer: linear 8, 16,
// 24 (16, 32, 48); non-linear 12, 18, 22 (16, 32, 48).
constexpr int32_t kExactScaleCodes[2][3] = {{8, 16, 24}, {12, 18, 22}};
constexpr int32_t kExactScales[3] = {16, 32, 48};

// ---- Pictures and motion.

constexpr int32_t kTop = 1, kBottom = 2, kFramePicture = 3;
constexpr int32_t kI = 1, kP = 2, kB = 3;
// Motion type values as the macroblock layer keeps them.
constexpr int32_t kMtField = 1, kMtFrame = 2, kMtDualPrime = 3, kMt16x8 = 4;

struct Vec {
  int32_t x = 0, y = 0;
};

// Half-sample vector components that keep size samples from start inside [0, limit).
struct Span {
  int32_t lo, hi;
  bool holds(int32_t v) const { return v >= lo && v <= hi; }
};
Span legal_span(int32_t start, int32_t size, int32_t limit) { return {-2 * start, 2 * (limit - start - size)}; }

// One block prediction: the rows it predicts in its plane (the frame, or one field).
struct Region {
  int32_t top;     // first row in the plane
  int32_t rows;    // 16 or 8
  int32_t height;  // of the plane
};

inline int32_t half_away(int32_t x) { return (x + (x > 0 ? 1 : 0)) >> 1; }

struct PictureSetup {
  int32_t type = kI;
  int32_t structure = kFramePicture;
  bool second_field = false;
  // The P field of an I frame predicts from its I field alone, so that a group of pictures
  // decodes without the one before it.
  bool own_field_only = false;
  bool top_field_first = true;  // frame pictures: the bit written
  bool frame_pred_frame_dct = true;
  bool progressive_frame = true;
  int32_t f_code[2][2] = {{15, 15}, {15, 15}};
  int32_t q_scale_type = 0;
  int32_t intra_vlc_format = 0;
  int32_t intra_dc_precision = 0;  // 8 + this many bits
  bool alternate_scan = false;
  bool concealment_motion_vectors = false;
  int32_t temporal_reference = 0;
};

// The motion of one macroblock as chosen.
struct Motion {
  bool forward = false, backward = false;
  int32_t type = kMtFrame;
  int32_t field_select[2][2] = {{0, 0}, {0, 0}};
  Vec v[2][2];  // [r][s]; vertical in field units for field-based motion
  Vec dmv;      // dual prime dmvector
};

class Writer {
 public:
  explicit Writer(const StreamConfig& c)
      : c_(c),
        state_(c.seed * 2654435761u + 0x9E3779B9u),
        width_((c.width + 15) / 16 * 16),
        height_(c.progressive ? (c.height + 15) / 16 * 16 : (c.height + 31) / 32 * 32) {
    if (c.width <= 0 || c.height <= 0 || c.width > 4095 || c.height > 4095) throw std::invalid_argument("picture size");
  }

  GeneratedStream run();

 private:
  uint32_t next() {
    // xorshift32: the same sequence on every platform.
    state_ ^= state_ << 13;
    state_ ^= state_ >> 17;
    state_ ^= state_ << 5;
    return state_;
  }
  int32_t below(int32_t n) { return n <= 1 ? 0 : static_cast<int32_t>(next() % static_cast<uint32_t>(n)); }
  bool chance(int32_t percent) { return below(100) < percent; }
  int32_t between(int32_t lo, int32_t hi) { return lo + below(hi - lo + 1); }

  void sequence_header();
  void gop_header(int32_t first_frame);
  void picture(const PictureSetup& p);
  void slice(const PictureSetup& p, int32_t row, int32_t first, int32_t end);
  void macroblock_address_increment(int32_t increment);
  void intra_blocks(int32_t blocks);
  void non_intra_blocks(uint32_t cbp, int32_t blocks);
  void motion_vectors(const Motion& m, int32_t s);
  void motion_component(int32_t r, int32_t s, int32_t t, int32_t value, bool halved, const Motion& m);
  void choose_motion(const PictureSetup& p, int32_t bx, int32_t by, Motion* m);
  bool choose_dual_prime(const PictureSetup& p, int32_t bx, int32_t by, Motion* m);
  Vec choose_vector(int32_t bx, const Region& region, int32_t s, bool counted = true);
  bool dual_prime_fits(const PictureSetup& p, int32_t bx, const Region& region, const Vec& v, const Vec& d,
                       Vec dp[2]);
  bool skip_fits(const PictureSetup& p, int32_t bx, int32_t by);
  void avoid_unwrapped_predictor(int32_t bx, const Region& region, int32_t s, Vec* v);
  void count_vector(int32_t bx, const Region& region, const Vec& v);
  Region frame_region(int32_t by) const { return {by, 16, height_}; }
  Region field_region(int32_t by, int32_t first_row, int32_t rows) const {
    return {by / 2 + first_row, rows, height_ / 2};
  }
  int32_t blocks_per_macroblock() const { return c_.chroma_format == 1 ? 6 : c_.chroma_format == 2 ? 8 : 12; }
  void reset_predictors() {
    for (auto& r : pmv_)
      for (auto& s : r) s[0] = s[1] = 0;
  }
  void reset_dc() { dc_[0] = dc_[1] = dc_[2] = 128 << precision_; }

  const StreamConfig& c_;
  uint32_t state_;
  // The coded size: whole macroblocks (of a field pair in an interlaced sequence). Vectors may
  // reach into the macroblocks below and right of the displayed picture.
  int32_t width_, height_;
  BitWriter out_;
  Coverage cov_;
  int32_t structure_ = kFramePicture;  // of the picture being written
  int32_t intra_vlc_format_ = 0;
  int32_t precision_ = 0;  // intra_dc_precision
  bool concealment_ = false;  // intra macroblocks carry concealment motion vectors
  int32_t pictures_ = 0;      // written so far
  int32_t f_code_[2][2] = {};
  int32_t pmv_[2][2][2] = {};   // [r][s][t]; vertical of field vectors of frame pictures in frame units
  int32_t dc_[3] = {128, 128, 128};
  int32_t scale_index_ = 0;     // into kExactScaleCodes
  // The last coded macroblock of the slice, which skipped macroblocks of a B picture repeat.
  bool previous_intra_ = true;
  bool previous_forward_ = false, previous_backward_ = false;
};

void Writer::sequence_header() {
  out_.start_code(0xB3);
  out_.put(static_cast<uint32_t>(c_.width), 12);
  out_.put(static_cast<uint32_t>(c_.height), 12);
  out_.put(1, 4);     // square samples
  out_.put(3, 4);     // 25 frames a second
  out_.put(2500, 18);  // 1 Mbit/s
  out_.put(1, 1);
  out_.put(112, 10);
  out_.put(0, 3);  // constrained parameters, no matrices
  out_.start_code(0xB5);
  out_.put(1, 4);  // sequence extension
  out_.put(c_.chroma_format == 1 ? 0x48 : c_.chroma_format == 2 ? 0x85 : 0x14, 8);
  out_.put(c_.progressive ? 1 : 0, 1);
  out_.put(static_cast<uint32_t>(c_.chroma_format), 2);
  out_.put(0, 4);   // size extensions
  out_.put(0, 12);  // bit rate extension
  out_.put(1, 1);
  out_.put(0, 8);   // vbv buffer size extension
  out_.put(0, 1);   // low_delay
  out_.put(0, 7);   // frame rate extensions
  if (chance(50)) {
    out_.start_code(0xB5);
    out_.put(2, 4);  // sequence display extension, the displayed size as coded
    out_.put(5, 3);  // video_format unspecified
    out_.put(1, 1);  // colour_description
    out_.put(0x010101, 24);
    out_.put(static_cast<uint32_t>(c_.width), 14);
    out_.put(1, 1);
    out_.put(static_cast<uint32_t>(c_.height), 14);
  }
}

void Writer::gop_header(int32_t first_frame) {
  out_.start_code(0xB8);
  const int32_t seconds = first_frame / 25, pictures = first_frame % 25;
  out_.put(0, 1);  // drop_frame_flag
  out_.put(0, 5);
  out_.put(static_cast<uint32_t>(seconds / 60), 6);
  out_.put(1, 1);
  out_.put(static_cast<uint32_t>(seconds % 60), 6);
  out_.put(static_cast<uint32_t>(pictures), 6);
  out_.put(1, 1);  // closed_gop
  out_.put(0, 1);  // broken_link
}

void Writer::macroblock_address_increment(int32_t increment) {
  while (increment > 33) {
    out_.code(kMacroblockEscape);
    increment -= 33;
    ++cov_.escapes;
  }
  out_.code(kAddressIncrement[increment - 1]);
}

void Writer::intra_blocks(int32_t blocks) {
  for (int32_t i = 0; i < blocks; ++i) {
    const int32_t cc = i < 4 ? 0 : (i & 1) ? 2 : 1;
    // Mostly mid values, now and then the extremes that residuals saturate against.
    const int32_t r = below(100);
    // The DC in units of the precision: a whole sample value after the transform.
    const int32_t value = (r < 6 ? 0 : r < 12 ? 255 : between(8, 247)) << precision_;
    const int32_t diff = value - dc_[cc];
    dc_[cc] = value;
    int32_t size = 0;
    for (int32_t m = std::abs(diff); m; m >>= 1) ++size;
    out_.code(cc == 0 ? kDcSizeLuma[size] : kDcSizeChroma[size]);
    if (size > 0) out_.put(static_cast<uint32_t>(diff > 0 ? diff : diff + (1 << size) - 1), size);
    out_.code(intra_vlc_format_ ? kEndOfBlockB15 : kEndOfBlockB14);
  }
}

void Writer::non_intra_blocks(uint32_t cbp, int32_t blocks) {
  for (int32_t i = 0; i < blocks; ++i) {
    if (!((cbp >> (blocks - 1 - i)) & 1u)) continue;
    const int32_t magnitude = chance(40) ? 1 : between(2, 20);
    const bool negative = chance(50);
    if (magnitude == 1) {
      out_.code("1");
      out_.put(negative ? 1 : 0, 1);
    } else {
      out_.code(kCoefficientEscape);
      out_.put(0, 6);  // run
      out_.put(static_cast<uint32_t>(negative ? -magnitude : magnitude) & 0xFFFu, 12);
    }
    out_.code(kEndOfBlockB14);
    ++cov_.coded_blocks;
  }
}

void Writer::count_vector(int32_t bx, const Region& region, const Vec& v) {
  cov_.half_x += v.x & 1;
  cov_.half_y += v.y & 1;
  cov_.left += v.x < 0;
  cov_.right += v.x > 0;
  cov_.up += v.y < 0;
  cov_.down += v.y > 0;
  const Span sx = legal_span(bx, 16, width_), sy = legal_span(region.top, region.rows, region.height);
  if (v.x <= sx.lo + 1 || v.x >= sx.hi - 1 || v.y <= sy.lo + 1 || v.y >= sy.hi - 1) ++cov_.at_edge;
}

// A vector for one block prediction inside both the picture and the range of the f_codes of
// direction s (for field-based motion of frame pictures the vertical range applies to the
// field value, which is what is chosen here), often at or next to a limit.
Vec Writer::choose_vector(int32_t bx, const Region& region, int32_t s, bool counted) {
  auto pick = [this](Span legal, int32_t f_code) {
    const int32_t f = 1 << (f_code - 1);
    const Span span{std::max(legal.lo, -16 * f), std::min(legal.hi, 16 * f - 1)};
    const int32_t r = below(100);
    if (r < 14) return span.lo;
    if (r < 28) return span.hi;
    if (r < 36 && span.lo + 1 <= span.hi) return span.lo + 1;
    if (r < 44 && span.hi - 1 >= span.lo) return span.hi - 1;
    if (r < 50) return 0;
    return between(span.lo, span.hi);
  };
  Vec v;
  v.x = pick(legal_span(bx, 16, width_), f_code_[s][0]);
  v.y = pick(legal_span(region.top, region.rows, region.height), f_code_[s][1]);
  if (counted) count_vector(bx, region, v);
  return v;
}

bool Writer::dual_prime_fits(const PictureSetup& p, int32_t bx, const Region& region, const Vec& v, const Vec& d,
                             Vec dp[2]) {
  if (p.structure == kFramePicture) {
    // Top field from the bottom field (dp[0]) and bottom from top (dp[1]).
    const int32_t near_x = half_away(v.x) + d.x, far_x = half_away(3 * v.x) + d.x;
    const int32_t near_y = half_away(v.y) + d.y, far_y = half_away(3 * v.y) + d.y;
    if (p.top_field_first) {
      dp[0] = {near_x, near_y - 1};
      dp[1] = {far_x, far_y + 1};
    } else {
      dp[0] = {far_x, far_y - 1};
      dp[1] = {near_x, near_y + 1};
    }
  } else {
    dp[0] = {half_away(v.x) + d.x, half_away(v.y) + d.y + (p.structure == kTop ? -1 : 1)};
    dp[1] = dp[0];
  }
  const Span sx = legal_span(bx, 16, width_), sy = legal_span(region.top, region.rows, region.height);
  for (int k = 0; k < 2; ++k)
    if (!sx.holds(dp[k].x) || !sy.holds(dp[k].y)) return false;
  return true;
}

// Dual prime in a P picture: a vector and dmvector whose derived vectors fit too.
bool Writer::choose_dual_prime(const PictureSetup& p, int32_t bx, int32_t by, Motion* m) {
  const bool frame = p.structure == kFramePicture;
  const Region region = frame ? field_region(by, 0, 8) : field_region(by, 0, 16);
  for (int attempt = 0; attempt < 24; ++attempt) {
    // The last tries keep the vector at zero, where only the dmvector has to fit.
    const Vec v = attempt < 16 ? choose_vector(bx, region, 0) : Vec{};
    const Vec d{below(3) - 1, below(3) - 1};
    Vec dp[2];
    if (!dual_prime_fits(p, bx, region, v, d, dp)) continue;
    m->v[0][0] = m->v[1][0] = v;
    m->dmv = d;
    count_vector(bx, region, dp[0]);
    if (frame) count_vector(bx, region, dp[1]);
    if (!frame && p.second_field) ++cov_.from_own_first_field;
    return true;
  }
  return false;
}

void Writer::choose_motion(const PictureSetup& p, int32_t bx, int32_t by, Motion* m) {
  const bool frame = p.structure == kFramePicture;
  int32_t candidates[3];
  int32_t n = 0;
  const bool dual_prime = (c_.motion_types & kDualPrime) && p.type == kP && !p.own_field_only;
  if (frame) {
    if (!p.frame_pred_frame_dct) {
      if (c_.motion_types & kFrameMotion) candidates[n++] = kMtFrame;
      if (c_.motion_types & kFieldMotion) candidates[n++] = kMtField;
      if (dual_prime) candidates[n++] = kMtDualPrime;
    }
    if (n == 0) candidates[n++] = kMtFrame;
  } else {
    if (c_.motion_types & kFieldMotion) candidates[n++] = kMtField;
    if (c_.motion_types & kMotion16x8) candidates[n++] = kMt16x8;
    if (dual_prime) candidates[n++] = kMtDualPrime;
    if (n == 0) candidates[n++] = kMtField;
  }
  m->type = candidates[below(n)];
  if (m->type == kMtDualPrime) {
    if (choose_dual_prime(p, bx, by, m)) return;
    // No derived vector fits here: field motion, which every such picture allows.
    m->type = kMtField;
  }
  const int32_t parity = p.structure == kBottom ? 1 : 0;
  for (int32_t s = 0; s < 2; ++s) {
    if (!(s == 0 ? m->forward : m->backward)) continue;
    if (m->type == kMtFrame) {
      m->v[0][s] = choose_vector(bx, frame_region(by), s);
      avoid_unwrapped_predictor(bx, frame_region(by), s, &m->v[0][s]);
      m->v[1][s] = m->v[0][s];
    } else if (frame) {  // field motion: the top and the bottom field lines apart
      for (int32_t r = 0; r < 2; ++r) {
        m->field_select[r][s] = below(2);
        m->v[r][s] = choose_vector(bx, field_region(by, 0, 8), s);
      }
    } else {
      const bool halves = m->type == kMt16x8;
      for (int32_t r = 0; r < (halves ? 2 : 1); ++r) {
        m->field_select[r][s] = p.own_field_only ? 1 - parity : below(2);
        m->v[r][s] = choose_vector(bx, halves ? field_region(by, 8 * r, 8) : field_region(by, 0, 16), s);
        if (p.type == kP && p.second_field && m->field_select[r][s] != parity) ++cov_.from_own_first_field;
      }
      if (!halves) m->v[1][s] = m->v[0][s];
    }
  }
}

// Whether the skipped macroblock at (bx, by) of a B picture, which repeats the previous
// macroblock's directions and first vectors as frame or same-parity field motion, stays inside.
bool Writer::skip_fits(const PictureSetup& p, int32_t bx, int32_t by) {
  const bool frame = p.structure == kFramePicture;
  const Region region = frame ? frame_region(by) : field_region(by, 0, 16);
  const Span sx = legal_span(bx, 16, width_), sy = legal_span(region.top, region.rows, region.height);
  for (int32_t s = 0; s < 2; ++s) {
    if (!(s == 0 ? previous_forward_ : previous_backward_)) continue;
    if (!sx.holds(pmv_[0][s][0]) || !sy.holds(pmv_[0][s][1])) return false;
  }
  return true;
}

// After field motion in a frame picture the predictors hold twice the field value, which can
// lie outside the range of a frame vector. The vector equal to that predictor modulo the range
// is then coded with motion_code 0, and ffmpeg takes the predictor as it is where the standard
// wraps it into the range; such a vector is moved by a half sample so that the two agree.
void Writer::avoid_unwrapped_predictor(int32_t bx, const Region& region, int32_t s, Vec* v) {
  const Span legal[2] = {legal_span(bx, 16, width_), legal_span(region.top, region.rows, region.height)};
  int32_t* component[2] = {&v->x, &v->y};
  for (int32_t t = 0; t < 2; ++t) {
    const int32_t f = 1 << (f_code_[s][t] - 1);
    const int32_t p = pmv_[0][s][t], low = -16 * f, high = 16 * f - 1;
    int32_t& x = *component[t];
    if ((p >= low && p <= high) || (x - p) % (32 * f) != 0) continue;
    x += (x + 1 <= std::min(high, legal[t].hi)) ? 1 : -1;
  }
}

void Writer::motion_component(int32_t r, int32_t s, int32_t t, int32_t value, bool halved, const Motion& m) {
  const int32_t f = 1 << (f_code_[s][t] - 1);
  int32_t predictor = pmv_[r][s][t];
  if (halved) predictor >>= 1;
  int32_t delta = value - predictor;
  if (delta < -16 * f) delta += 32 * f;
  if (delta > 16 * f - 1) delta -= 32 * f;
  if (delta == 0) {
    out_.code(kMotionCode[0]);
  } else {
    const int32_t magnitude = std::abs(delta) - 1;
    out_.code(kMotionCode[magnitude / f + 1]);
    out_.put(delta < 0 ? 1 : 0, 1);
    if (f > 1) out_.put(static_cast<uint32_t>(magnitude % f), f_code_[s][t] - 1);
  }
  if (m.type == kMtDualPrime) {
    const int32_t d = t == 0 ? m.dmv.x : m.dmv.y;  // B.11
    out_.code(d == 0 ? "0" : d > 0 ? "10" : "11");
  }
  pmv_[r][s][t] = halved ? value * 2 : value;
}

void Writer::motion_vectors(const Motion& m, int32_t s) {
  const bool frame = structure_ == kFramePicture;
  const bool field_format = !frame || m.type != kMtFrame;
  // Vertical components of field-based motion in a frame picture are kept in frame units.
  const bool halved = frame && field_format;
  const bool two = (frame && m.type == kMtField) || (!frame && m.type == kMt16x8);
  if (!two) {
    if (field_format && m.type != kMtDualPrime) out_.put(static_cast<uint32_t>(m.field_select[0][s]), 1);
    motion_component(0, s, 0, m.v[0][s].x, false, m);
    motion_component(0, s, 1, m.v[0][s].y, halved, m);
    pmv_[1][s][0] = pmv_[0][s][0];
    pmv_[1][s][1] = pmv_[0][s][1];
  } else {
    for (int32_t r = 0; r < 2; ++r) {
      out_.put(static_cast<uint32_t>(m.field_select[r][s]), 1);
      motion_component(r, s, 0, m.v[r][s].x, false, m);
      motion_component(r, s, 1, m.v[r][s].y, halved, m);
    }
  }
}

void Writer::slice(const PictureSetup& p, int32_t row, int32_t first, int32_t end) {
  const bool frame = p.structure == kFramePicture;
  out_.start_code(static_cast<uint8_t>(row + 1));
  out_.put(static_cast<uint32_t>(kExactScaleCodes[p.q_scale_type][scale_index_]), 5);
  if (chance(20)) {
    // intra_slice_flag with slice_picture_id and a byte or two of extra information.
    out_.put(1, 1);
    out_.put(0, 1);  // intra_slice
    out_.put(static_cast<uint32_t>(below(128)), 7);
    for (int32_t k = between(0, 2); k > 0; --k) {
      out_.put(1, 1);
      out_.put(static_cast<uint32_t>(between(1, 255)), 8);
    }
    ++cov_.extended_slice_headers;
  }
  out_.put(0, 1);  // extra_bit_slice
  reset_predictors();
  reset_dc();
  previous_intra_ = true;
  const int32_t blocks = blocks_per_macroblock();
  int32_t last_coded = first - 1;
  for (int32_t col = first; col < end; ++col) {
    const int32_t bx = 16 * col, by = frame ? 16 * row : 32 * row;
    ++cov_.macroblocks;
    // A slice begins and ends with a coded macroblock; an I picture skips none, a B picture
    // none after an intra macroblock or where the repeated vectors would leave the picture.
    if (col != first && col != end - 1 && p.type != kI && !p.own_field_only && chance(c_.skip_percent) &&
        (p.type == kP || (!previous_intra_ && skip_fits(p, bx, by)))) {
      if (p.type == kP) {
        reset_predictors();
        ++cov_.skipped_p;
      } else {
        ++cov_.skipped_b;
      }
      reset_dc();
      continue;
    }
    macroblock_address_increment(col == first ? col + 1 : col - last_coded);
    last_coded = col;

    Motion m;
    unsigned flags = 0;
    const int32_t r = below(100);
    if (p.type == kI || r < c_.intra_percent) {
      flags = I | (chance(15) ? Q : 0);
    } else if (p.type == kP) {
      if (r < c_.intra_percent + 10 && !p.own_field_only) {
        flags = P | (chance(30) ? Q : 0);
      } else {
        m.forward = true;
        flags = F | (chance(50) ? P : 0);
        if ((flags & P) && chance(25)) flags |= Q;
      }
    } else {
      const int32_t direction = below(3);
      m.forward = direction != 1;
      m.backward = direction != 0;
      flags = (m.forward ? F : 0) | (m.backward ? B : 0) | (chance(40) ? P : 0);
      if ((flags & P) && chance(25)) flags |= Q;
    }
    if (m.forward || m.backward) choose_motion(p, bx, by, &m);
    // The macroblock's cbp: every block of 4:2:0 may be left out but not all of them; 4:2:2
    // and 4:4:4 may leave out the first six when a further one is coded.
    uint32_t cbp = 0;
    while ((flags & P) && cbp == 0) cbp = next() & ((1u << blocks) - 1);

    const char* type_code;
    if (p.type == kI) type_code = code_of(kTypeI, std::size(kTypeI), static_cast<int32_t>(flags));
    else if (p.type == kP) type_code = code_of(kTypeP, std::size(kTypeP), static_cast<int32_t>(flags));
    else type_code = code_of(kTypeB, std::size(kTypeB), static_cast<int32_t>(flags));
    out_.code(type_code);
    if (frame && !p.frame_pred_frame_dct && (m.forward || m.backward))
      out_.put(static_cast<uint32_t>(m.type == kMtField ? 1 : m.type == kMtFrame ? 2 : 3), 2);
    if (!frame && (m.forward || m.backward))
      out_.put(static_cast<uint32_t>(m.type == kMtField ? 1 : m.type == kMt16x8 ? 2 : 3), 2);
    if (frame && !p.frame_pred_frame_dct && (flags & (I | P))) out_.put(static_cast<uint32_t>(below(2)), 1);
    if (flags & Q) {
      scale_index_ = below(3);
      out_.put(static_cast<uint32_t>(kExactScaleCodes[p.q_scale_type][scale_index_]), 5);
    }
    if (m.forward) motion_vectors(m, 0);
    if (m.backward) motion_vectors(m, 1);
    if ((flags & I) && concealment_) {
      // A forward vector that only concealment would use; it updates the predictors.
      Motion cv;
      cv.type = frame ? kMtFrame : kMtField;
      cv.field_select[0][0] = below(2);
      cv.v[0][0] = choose_vector(bx, frame ? frame_region(by) : field_region(by, 0, 16), 0, false);
      if (frame) avoid_unwrapped_predictor(bx, frame_region(by), 0, &cv.v[0][0]);
      motion_vectors(cv, 0);
      out_.put(1, 1);  // marker bit
      ++cov_.concealment_vectors;
    }
    if (flags & P) {
      const uint32_t high = blocks == 6 ? cbp : cbp >> (blocks - 6);
      out_.code(code_of(kCodedBlockPattern, std::size(kCodedBlockPattern), static_cast<int32_t>(high)));
      if (blocks > 6) out_.put(cbp & ((1u << (blocks - 6)) - 1), blocks - 6);
    }

    if (flags & I) {
      if (!concealment_) reset_predictors();
      intra_blocks(blocks);
      ++cov_.intra;
    } else {
      reset_dc();
      if (!m.forward && !m.backward) {
        reset_predictors();
        ++cov_.no_motion_p;
      } else {
        ++cov_.by_motion[static_cast<size_t>(m.type)];
        if (m.forward && m.backward) ++cov_.interpolated;
        else if (m.forward) ++cov_.forward_only;
        else ++cov_.backward_only;
      }
      non_intra_blocks(cbp, blocks);
    }
    previous_intra_ = (flags & I) != 0;
    previous_forward_ = m.forward;
    previous_backward_ = m.backward;
  }
}

void Writer::picture(const PictureSetup& p) {
  structure_ = p.structure;
  intra_vlc_format_ = p.intra_vlc_format;
  precision_ = p.intra_dc_precision;
  concealment_ = p.concealment_motion_vectors;
  for (int s = 0; s < 2; ++s)
    for (int t = 0; t < 2; ++t) f_code_[s][t] = p.f_code[s][t];
  out_.start_code(0x00);
  out_.put(static_cast<uint32_t>(p.temporal_reference), 10);
  out_.put(static_cast<uint32_t>(p.type), 3);
  out_.put(0xFFFF, 16);
  if (p.type != kI) out_.put(0x7, 4);  // full_pel_forward_vector 0, forward_f_code 7
  if (p.type == kB) out_.put(0x7, 4);
  out_.put(0, 1);  // extra_bit_picture
  out_.start_code(0xB5);
  out_.put(8, 4);  // picture coding extension
  for (int s = 0; s < 2; ++s)
    for (int t = 0; t < 2; ++t) out_.put(static_cast<uint32_t>(p.f_code[s][t]), 4);
  out_.put(static_cast<uint32_t>(p.intra_dc_precision), 2);
  out_.put(static_cast<uint32_t>(p.structure), 2);
  out_.put(p.structure == kFramePicture && p.top_field_first ? 1 : 0, 1);
  out_.put(p.frame_pred_frame_dct ? 1 : 0, 1);
  out_.put(p.concealment_motion_vectors ? 1 : 0, 1);
  out_.put(static_cast<uint32_t>(p.q_scale_type), 1);
  out_.put(static_cast<uint32_t>(p.intra_vlc_format), 1);
  out_.put(p.alternate_scan ? 1 : 0, 1);
  out_.put(0, 1);  // repeat_first_field
  out_.put(c_.chroma_format == 1 && p.progressive_frame ? 1 : 0, 1);  // chroma_420_type
  out_.put(p.progressive_frame ? 1 : 0, 1);
  out_.put(0, 1);  // composite_display_flag

  if (p.structure == kFramePicture) ++cov_.frame_pictures;
  else ++cov_.field_pictures;
  scale_index_ = below(3);
  const int32_t columns = width_ / 16;
  const int32_t rows = height_ / (p.structure == kFramePicture ? 16 : 32);
  for (int32_t row = 0; row < rows; ++row) {
    if (columns > 2 && chance(c_.slice_split_percent)) {
      const int32_t cut = between(1, columns - 1);
      slice(p, row, 0, cut);
      slice(p, row, cut, columns);
    } else {
      slice(p, row, 0, columns);
    }
  }
}

GeneratedStream Writer::run() {
  // Display order per group, then coding order: each reference picture, then the B pictures
  // displayed before it.
  struct Frame {
    char type;
    int32_t temporal_reference;
    int32_t gop_first;  // display number of the group's first frame, on its first picture
  };
  std::vector<std::vector<Frame>> groups;
  int32_t display = 0;
  for (const char* g = c_.gops; *g;) {
    std::string types;
    while (*g && *g != '|') types += *g++;
    if (*g == '|') ++g;
    if (types.empty() || types[0] != 'I' || types.back() == 'B') throw std::invalid_argument("group");
    std::vector<Frame> coded;
    size_t pending = 0;  // first B picture not yet coded
    for (size_t k = 0; k < types.size(); ++k) {
      if (types[k] == 'B') continue;
      coded.push_back({types[k], static_cast<int32_t>(k), -1});
      for (; pending < k; ++pending)
        if (types[pending] == 'B') coded.push_back({'B', static_cast<int32_t>(pending), -1});
      pending = k + 1;
    }
    coded.front().gop_first = display;
    display += static_cast<int32_t>(types.size());
    groups.push_back(std::move(coded));
  }

  const bool with_b = std::string(c_.gops).find('B') != std::string::npos;
  if ((c_.motion_types & kDualPrime) && with_b) throw std::invalid_argument("dual prime with B pictures");
  for (const auto& group : groups) {
    sequence_header();
    gop_header(group.front().gop_first);
    if (chance(50)) {
      out_.start_code(0xB2);  // user data, which decoders pass over
      for (int32_t k = between(1, 12); k > 0; --k) out_.put(static_cast<uint32_t>(between(1, 255)), 8);
    }
    for (const Frame& fr : group) {
      const int32_t type = fr.type == 'I' ? kI : fr.type == 'P' ? kP : kB;
      bool field_pair = false;
      if (!c_.progressive) {
        field_pair = c_.structure == Structure::kField || (c_.structure == Structure::kMixed && chance(50));
      }
      PictureSetup p;
      p.type = type;
      p.temporal_reference = fr.temporal_reference;
      p.q_scale_type = below(2);
      p.intra_vlc_format = below(2);
      p.intra_dc_precision = below(4);
      p.alternate_scan = chance(30);
      // Every third picture, the first one among them.
      p.concealment_motion_vectors = pictures_++ % 3 == 0;
      p.progressive_frame = c_.progressive;
      p.top_field_first = c_.top_field_first;
      for (int s = 0; s < 2; ++s)
        for (int t = 0; t < 2; ++t) {
          const bool used = (s == 0 && (type != kI || p.concealment_motion_vectors)) || (s == 1 && type == kB);
          p.f_code[s][t] = used ? between(1, 5) : 15;
        }
      if (!field_pair) {
        p.structure = kFramePicture;
        p.frame_pred_frame_dct = c_.progressive || !(c_.motion_types & (kFieldMotion | kDualPrime)) || chance(15);
        picture(p);
      } else {
        p.frame_pred_frame_dct = false;
        if (!c_.top_field_first) ++cov_.bottom_first_pairs;
        for (int k = 0; k < 2; ++k) {
          PictureSetup f = p;
          f.structure = (k == 0) == c_.top_field_first ? kTop : kBottom;
          f.second_field = k == 1;
          if (k == 1 && type == kI && c_.second_field_p) {
            f.type = kP;
            f.own_field_only = true;
          }
          if (k == 1) {
            f.q_scale_type = below(2);
            f.intra_vlc_format = below(2);
            f.intra_dc_precision = below(4);
            f.alternate_scan = chance(30);
            f.concealment_motion_vectors = pictures_++ % 3 == 0;
            if (f.type != kB)
              for (int t = 0; t < 2; ++t)
                f.f_code[0][t] = f.type == kP || f.concealment_motion_vectors ? between(1, 5) : 15;
          }
          picture(f);
        }
      }
    }
  }
  out_.start_code(0xB7);
  GeneratedStream g;
  g.bytes = out_.take();
  g.frames = display;
  g.coverage = cov_;
  return g;
}

}  // namespace

GeneratedStream generate_stream(const StreamConfig& config) { return Writer(config).run(); }

}  // namespace syntax_gen

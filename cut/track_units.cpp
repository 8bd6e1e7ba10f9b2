#include "cut/track_units.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>

#include "cut/audio_trim.h"
#include "cut/timestamps.h"
#include "input/stream_reader.h"

namespace tracks {

namespace {

constexpr int32_t kFirstMpegAudio = 0xC0;
constexpr int32_t kFirstAc3 = 0x80;
constexpr int32_t kFirstDts = 0x88;
constexpr int32_t kFirstLpcm = 0xA0;
constexpr int32_t kFirstSubpicture = 0x20;
constexpr int32_t kAc3DtsBase = kMpegAudioSlots;
constexpr int32_t kLpcmBase = kAc3DtsBase + kAc3DtsSlots;
constexpr int32_t kSubpictureBase = kLpcmBase + kLpcmSlots;

// Samples per channel of an AC-3 frame; its length in 16-bit words by frmsizecod / 2 for 48 and
// 32 kHz (44.1 kHz has its own row, odd codes one word more).
constexpr int32_t kAc3Samples = 1536;
constexpr int16_t kAc3Kbits[19] = {32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384, 448, 512, 576, 640};
constexpr int16_t kAc3Words44k[19] = {69,  87,  104, 121, 139, 174, 208, 243, 278, 348,
                                      417, 487, 557, 696, 835, 975, 1114, 1253, 1393};
constexpr int32_t kAc3Rates[3] = {48000, 44100, 32000};
// E-AC-3 (bsid 11-16): blocks per frame by numblkscod; half rates by fscod2.
constexpr int32_t kEac3Blocks[4] = {1, 2, 3, 6};
constexpr int32_t kEac3HalfRates[3] = {24000, 22050, 16000};
constexpr int32_t kDtsRates[16] = {0, 8000, 16000, 32000, 0, 0, 11025, 22050, 44100, 0, 0, 12000, 24000, 48000, 0, 0};
constexpr int32_t kDtsMinFrame = 96;
// LPCM blocks of a cut: one DVD audio frame, 1/600 s.
constexpr int32_t kLpcmUnitsPerSecond = 600;
constexpr int32_t kLpcmRates[4] = {48000, 96000, 44100, 32000};
// How far an LPCM stamp may stand from the samples' own count and still be the same time.
constexpr int64_t kLpcmStampSlack = ts::kTicksPerSecond / 30;
// Subpicture unit: its 16-bit size, then the 16-bit offset of its control sequences.
constexpr int32_t kSubpictureMinUnit = 4;

// Bytes a header needs to be judged.
int32_t header_bytes(TrackKind kind) {
  switch (kind) {
    case kTrackMpegAudio: return 4;
    case kTrackAc3: return 6;
    case kTrackDts: return 10;
    default: return 1;
  }
}

}  // namespace

TrackKind slot_kind(int32_t slot) {
  if (slot < 0 || slot >= kTrackSlots) return kTrackNone;
  if (slot < kAc3DtsBase) return kTrackMpegAudio;
  if (slot < kLpcmBase) return slot - kAc3DtsBase < kFirstDts - kFirstAc3 ? kTrackAc3 : kTrackDts;
  if (slot < kSubpictureBase) return kTrackLpcm;
  return kTrackSubpicture;
}

uint8_t slot_stream_id(int32_t slot) {
  return slot_kind(slot) == kTrackMpegAudio ? static_cast<uint8_t>(kFirstMpegAudio + slot) : kPrivateStream1;
}

uint8_t slot_substream(int32_t slot) {
  switch (slot_kind(slot)) {
    case kTrackAc3:
    case kTrackDts: return static_cast<uint8_t>(kFirstAc3 + slot - kAc3DtsBase);
    case kTrackLpcm: return static_cast<uint8_t>(kFirstLpcm + slot - kLpcmBase);
    case kTrackSubpicture: return static_cast<uint8_t>(kFirstSubpicture + slot - kSubpictureBase);
    default: return 0;
  }
}

PacketTrack classify_packet(const uint8_t* p, int32_t n) {
  PacketTrack t{};
  t.slot = -1;
  if (!p || n < 9 || p[0] != 0 || p[1] != 0 || p[2] != 1 || !may_carry_track(p[3])) return t;
  const ts::PesStamps st = ts::find_pes_stamps(p, n);
  if (st.payload_at >= n) return t;
  t.stream_id = p[3];
  t.has_pts = st.pts_at >= 0;
  t.pts = t.has_pts ? ts::read_stamp(p + st.pts_at) : 0;
  if (p[3] != kPrivateStream1) {
    t.slot = p[3] - kFirstMpegAudio;
    t.kind = kTrackMpegAudio;
    t.media_at = st.payload_at;
    return t;
  }
  const uint8_t sub = p[st.payload_at];
  int32_t slot = -1, header = 0;
  if (sub >= kFirstAc3 && sub < kFirstAc3 + kAc3DtsSlots) {
    slot = kAc3DtsBase + sub - kFirstAc3;
    header = kAc3DtsHeader;
  } else if (sub >= kFirstLpcm && sub < kFirstLpcm + kLpcmSlots) {
    slot = kLpcmBase + sub - kFirstLpcm;
    header = kLpcmHeader;
  } else if (sub >= kFirstSubpicture && sub < kFirstSubpicture + kSubpictureSlots) {
    slot = kSubpictureBase + sub - kFirstSubpicture;
    header = kSubpictureHeader;
  }
  if (slot < 0 || st.payload_at + header > n) return t;
  t.slot = slot;
  t.kind = slot_kind(slot);
  t.substream = sub;
  t.media_at = st.payload_at + header;
  if (t.kind == kTrackLpcm)
    std::memcpy(t.lpcm_format, p + st.payload_at + kLpcmHeader - kLpcmFormatBytes, kLpcmFormatBytes);
  return t;
}

FrameHeader mpa_frame_header(const uint8_t* b, int32_t n) {
  const int32_t length = mpa_frame_length(b, n);
  if (length == 0) return {};
  return {length, mpa_frame_samples(b, n), mpa_sample_rate(b, n)};
}

FrameHeader ac3_frame_header(const uint8_t* b, int32_t n) {
  if (n < 6 || b[0] != 0x0B || b[1] != 0x77) return {};
  const int32_t bsid = b[5] >> 3;
  if (bsid <= 10) {
    const int32_t fscod = b[4] >> 6;
    const int32_t code = b[4] & 0x3F;
    if (fscod == 3 || code >= 38) return {};
    int32_t words = 0;
    if (fscod == 1)
      words = kAc3Words44k[code / 2] + (code & 1);
    else
      words = kAc3Kbits[code / 2] * (fscod == 0 ? 2 : 3);
    return {words * 2, kAc3Samples, kAc3Rates[fscod]};
  }
  if (bsid > 16) return {};
  const int32_t length = (((b[2] & 7) << 8 | b[3]) + 1) * 2;
  // A frame cannot end inside the header that gives its length.
  if (length < header_bytes(kTrackAc3)) return {};
  const int32_t fscod = b[4] >> 6;
  if (fscod == 3) {
    const int32_t half = (b[4] >> 4) & 3;
    if (half == 3) return {};
    return {length, 6 * 256, kEac3HalfRates[half]};
  }
  return {length, kEac3Blocks[(b[4] >> 4) & 3] * 256, kAc3Rates[fscod]};
}

FrameHeader dts_frame_header(const uint8_t* b, int32_t n) {
  if (n < 10 || b[0] != 0x7F || b[1] != 0xFE || b[2] != 0x80 || b[3] != 0x01) return {};
  const int32_t blocks = ((b[4] & 1) << 6 | b[5] >> 2) + 1;
  const int32_t length = ((b[5] & 3) << 12 | b[6] << 4 | b[7] >> 4) + 1;
  const int32_t rate = kDtsRates[(b[8] >> 2) & 0x0F];
  if (length < kDtsMinFrame || rate == 0 || blocks < 6) return {};
  return {length, blocks * 32, rate};
}

LpcmLayout lpcm_layout(const uint8_t f[kLpcmFormatBytes]) {
  const int32_t quantization = f[1] >> 6;  // 16, 20, 24 bits
  const int32_t channels = (f[1] & 7) + 1;
  const int32_t rate = kLpcmRates[(f[1] >> 4) & 3];
  switch (quantization) {
    case 0: return {2 * channels, 1, rate};
    case 1: return {5 * channels, 2, rate};
    case 2: return {6 * channels, 2, rate};
    default: return {};
  }
}

FrameHeader TrackFramer::header_at(const uint8_t* b, int32_t n) const {
  switch (kind_) {
    case kTrackMpegAudio: return mpa_frame_header(b, n);
    case kTrackAc3: return ac3_frame_header(b, n);
    case kTrackDts: return dts_frame_header(b, n);
    default: return {};
  }
}

bool TrackFramer::sync_at(const uint8_t* b, int32_t n) const {
  switch (kind_) {
    case kTrackMpegAudio: return n >= 2 && b[0] == 0xFF && b[1] >= 0xE0;
    case kTrackAc3: return n >= 2 && b[0] == 0x0B && b[1] == 0x77;
    case kTrackDts: return n >= 4 && b[0] == 0x7F && b[1] == 0xFE && b[2] == 0x80 && b[3] == 0x01;
    default: return false;
  }
}

bool TrackFramer::feed(const PacketTrack& track, const uint8_t* packet, int32_t length) {
  if (track.media_at > length) return true;
  int64_t at = consumed_ + static_cast<int64_t>(bytes_.size());
  try {
    if (track.has_pts) {
      Stamp s{at, track.pts};
      if (kind_ == kTrackLpcm) {
        // The PTS times the first audio frame that begins in the packet: the pointer counts from
        // its own last byte, with the format bytes between.
        const int32_t sub_at = track.media_at - kLpcmHeader;
        const int32_t pointer = packet[sub_at + 2] << 8 | packet[sub_at + 3];
        const int32_t first = pointer - 1 - kLpcmFormatBytes;
        if (first > 0 && first < length - track.media_at) s.position += first;
      }
      stamps_.push_back(s);
    }
    if (kind_ == kTrackLpcm && !lpcm_known_) {
      std::memcpy(lpcm_format_, track.lpcm_format, kLpcmFormatBytes);
      lpcm_known_ = true;
    } else if (kind_ == kTrackLpcm) {
      const uint8_t* last = format_changes_.empty() ? lpcm_format_ : format_changes_.back().lpcm_format;
      if (std::memcmp(last, track.lpcm_format, kLpcmFormatBytes) != 0) {
        FormatChange c{at, {}};
        std::memcpy(c.lpcm_format, track.lpcm_format, kLpcmFormatBytes);
        format_changes_.push_back(c);
      }
    }
    bytes_.insert(bytes_.end(), packet + track.media_at, packet + length);
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

void TrackFramer::drop_front(int32_t n) {
  if (n <= 0) return;
  bytes_.erase(bytes_.begin(), bytes_.begin() + n);
  consumed_ += n;
}

int64_t TrackFramer::next_stamp_after(int64_t position) const {
  for (const Stamp& s : stamps_)
    if (s.position > position) return s.position;
  return -1;
}

// The next frame of a frame-coded track: at its offset in bytes_, with its length, samples and
// rate. Bytes before it are passed over.
bool TrackFramer::next_frame(bool at_end, int32_t* at, int32_t* length, int32_t* samples, int32_t* rate) {
  const uint8_t* b = bytes_.data();
  const int32_t n = static_cast<int32_t>(bytes_.size());
  const int32_t need = header_bytes(kind_);
  int32_t p = 0;
  while (n - p >= need) {
    if (!sync_at(b + p, n - p)) {
      ++p;
      continue;
    }
    const FrameHeader h = header_at(b + p, n - p);
    if (h.length <= 0 || h.rate <= 0 || h.samples <= 0) {
      ++p;
      continue;
    }
    if (p + h.length + need > n) {
      if (!(at_end && p + h.length <= n)) break;  // its end, or the next header, is still to come
    } else if (!sync_at(b + p + h.length, n - p - h.length)) {
      ++p;  // a false sync inside the data
      continue;
    }
    *at = p;
    *length = h.length;
    *samples = h.samples;
    *rate = h.rate;
    return true;
  }
  // What cannot begin a frame any more is passed over.
  const int32_t keep_from = at_end ? n : std::max(0, std::min(p, n - need + 1));
  passed_over_ += keep_from;
  drop_front(keep_from);
  return false;
}

// The format in force at consumed_ (the changes up to there taken), and where the next change
// begins (-1 when none is known yet).
int64_t TrackFramer::take_lpcm_format() {
  while (!format_changes_.empty() && format_changes_.front().position <= consumed_) {
    std::memcpy(lpcm_format_, format_changes_.front().lpcm_format, kLpcmFormatBytes);
    format_changes_.pop_front();
  }
  return format_changes_.empty() ? -1 : format_changes_.front().position;
}

// The next block of LPCM: whole sample groups of the format in force, up to one DVD audio frame,
// ending where the next stamp's frame begins and before the format changes (bytes of less than
// a group before a change are passed over).
bool TrackFramer::next_lpcm(bool at_end, int32_t* length, int32_t* samples, int32_t* rate) {
  for (;;) {
    const int64_t change = take_lpcm_format();
    const LpcmLayout l = lpcm_layout(lpcm_format_);
    const int32_t n = static_cast<int32_t>(bytes_.size());
    const int32_t to_change = change >= 0 ? static_cast<int32_t>(std::min<int64_t>(change - consumed_, n)) : n;
    if (l.group_bytes == 0) {
      passed_over_ += to_change;
      drop_front(to_change);
      if (change < 0) return false;
      continue;
    }
    int32_t groups = std::max(1, l.rate / kLpcmUnitsPerSecond / l.group_samples);
    int32_t want = groups * l.group_bytes;
    const int64_t stamp = next_stamp_after(consumed_);
    if (stamp >= 0 && stamp - consumed_ < want) {
      const int32_t to_stamp = static_cast<int32_t>(stamp - consumed_);
      // A stamp inside a sample group is taken at the group's end.
      want = std::max(l.group_bytes, (to_stamp + l.group_bytes - 1) / l.group_bytes * l.group_bytes);
    }
    if (change >= 0 && to_change < want) {
      want = to_change / l.group_bytes * l.group_bytes;
      if (want == 0) {
        passed_over_ += to_change;
        drop_front(to_change);
        continue;
      }
    }
    if (n < want) {
      if (!at_end || n < l.group_bytes) {
        if (at_end) {
          passed_over_ += n;
          drop_front(n);
        }
        return false;
      }
      want = n / l.group_bytes * l.group_bytes;
    }
    *length = want;
    *samples = want / l.group_bytes * l.group_samples;
    *rate = l.rate;
    return true;
  }
}

// The next subpicture unit. Each begins in a stamped packet, where its 16-bit size stands, then
// the offset of its control sequences; a unit that would run past where the next stamped packet
// begins is damaged and passed over.
bool TrackFramer::next_subpicture(bool at_end, TrackUnit* out) {
  for (;;) {
    while (!stamps_.empty() && stamps_.front().position < consumed_) stamps_.pop_front();
    const int32_t n = static_cast<int32_t>(bytes_.size());
    if (stamps_.empty()) {
      passed_over_ += n;
      drop_front(n);
      return false;
    }
    const Stamp s = stamps_.front();
    if (s.position > consumed_) {
      const int32_t skip = static_cast<int32_t>(std::min<int64_t>(s.position - consumed_, n));
      passed_over_ += skip;
      drop_front(skip);
      if (skip == n) return false;
      continue;
    }
    if (n < kSubpictureMinUnit) {
      if (at_end) {
        passed_over_ += n;
        drop_front(n);
        stamps_.pop_front();
      }
      return false;
    }
    const int32_t size = bytes_[0] << 8 | bytes_[1];
    const int32_t control = bytes_[2] << 8 | bytes_[3];
    const int64_t next = next_stamp_after(consumed_);
    if (size < kSubpictureMinUnit || control >= size || (next >= 0 && next - consumed_ < size) ||
        (at_end && n < size)) {
      stamps_.pop_front();
      const int32_t skip = next >= 0 ? static_cast<int32_t>(std::min<int64_t>(next - consumed_, n)) : n;
      passed_over_ += skip;
      drop_front(skip);
      continue;
    }
    if (n < size) return false;  // the rest of the unit is still to come
    stamps_.pop_front();
    out->pts = s.pts;
    out->duration = 0;
    out->samples = 0;
    out->stamped = true;
    try {
      out->bytes.assign(bytes_.begin(), bytes_.begin() + size);
    } catch (const std::bad_alloc&) {
      out->bytes.clear();
    }
    drop_front(size);
    ++units_found_;
    if (!out->bytes.empty()) return true;
  }
}

bool TrackFramer::next_unit(bool at_end, TrackUnit* out) {
  for (;;) {
    int32_t at = 0, length = 0, samples = 0, rate = 0;
    if (kind_ == kTrackSubpicture) return next_subpicture(at_end, out);
    const bool found = kind_ == kTrackLpcm ? next_lpcm(at_end, &length, &samples, &rate)
                                           : next_frame(at_end, &at, &length, &samples, &rate);
    if (!found) return false;
    passed_over_ += at;
    drop_front(at);
    // The stamp of the packet in which the unit begins.
    bool stamped = false;
    uint64_t pts = 0;
    while (!stamps_.empty() && stamps_.front().position <= consumed_) {
      pts = stamps_.front().pts;
      stamped = true;
      stamps_.pop_front();
    }
    // LPCM runs on without gaps: a stamp that agrees with the samples counted since the last one
    // is the same time, and one that does not is a step in the stream's time. Multiplexers that
    // do not set the pointer stamp a packet with the time of a frame that begins further in, so
    // such stamps are late by up to a packet's worth: the earliest of them is the truest, and the
    // count moves back to it.
    const bool own_stamp = stamped;
    if (stamped && kind_ == kTrackLpcm && anchored_ && anchor_rate_ == rate) {
      const int64_t d = ts::stamp_diff(pts, ts::stamp_add(anchor_, since_anchor_ * ts::kTicksPerSecond / rate));
      if (std::llabs(d) <= kLpcmStampSlack) {
        if (d < 0) anchor_ = ts::stamp_add(anchor_, d);
        stamped = false;
      }
    }
    if (stamped) {
      anchored_ = true;
      anchor_ = pts;
      since_anchor_ = 0;
      anchor_rate_ = rate;
    } else if (anchored_ && rate > 0 && rate != anchor_rate_ && anchor_rate_ > 0) {
      anchor_ = ts::stamp_add(anchor_, since_anchor_ * ts::kTicksPerSecond / anchor_rate_);
      since_anchor_ = 0;
      anchor_rate_ = rate;
    }
    ++units_found_;
    const bool timed = anchored_ && anchor_rate_ > 0;
    if (timed) {
      out->pts = ts::stamp_add(anchor_, since_anchor_ * ts::kTicksPerSecond / rate);
      out->duration = rate > 0 ? int64_t{samples} * ts::kTicksPerSecond / rate : 0;
      out->samples = samples;
      out->stamped = own_stamp;
      std::memcpy(out->lpcm_format, lpcm_format_, kLpcmFormatBytes);
      try {
        out->bytes.assign(bytes_.begin(), bytes_.begin() + length);
      } catch (const std::bad_alloc&) {
        out->bytes.clear();
      }
    }
    since_anchor_ += samples;
    drop_front(length);
    if (timed && !out->bytes.empty()) return true;
  }
}

bool plays_on(uint64_t a_pts, int64_t a_duration, uint64_t b_pts) {
  const int64_t gap = ts::stamp_diff(b_pts, ts::stamp_add(a_pts, a_duration));
  return gap >= -1 && gap <= 1;
}

bool unit_in_range(const TrackUnit& u, uint64_t from, uint64_t to) {
  const int64_t a = 2 * ts::stamp_diff(u.pts, from) + u.duration;
  const int64_t b = 2 * ts::stamp_diff(u.pts, to) + u.duration;
  return a >= 0 && b < 0;
}

bool unit_past_end(const TrackUnit& u, uint64_t to) { return 2 * ts::stamp_diff(u.pts, to) + u.duration >= 0; }

size_t units_for_packet(TrackKind kind, const std::deque<TrackUnit>& units, size_t first, size_t end) {
  if (first >= end) return 0;
  if (kind == kTrackSubpicture) return 1;
  size_t count = 1;
  size_t payload = units[first].bytes.size();
  while (first + count < end) {
    const TrackUnit& prev = units[first + count - 1];
    const TrackUnit& next = units[first + count];
    if (payload + next.bytes.size() > static_cast<size_t>(kMaxTrackPayload)) break;
    // A unit that had a stamp of its own begins a packet, so that its stamp stays: the
    // packets of a range stay apart from those of the range after it.
    if (next.stamped) break;
    // A unit that does not follow the one before without a gap (a join of an edit) begins a
    // packet of its own, so that its own time stamp goes with it.
    if (!plays_on(prev.pts, prev.duration, next.pts)) break;
    payload += next.bytes.size();
    ++count;
  }
  return count;
}

void packet_payloads(int32_t slot, const std::deque<TrackUnit>& units, size_t first, size_t count,
                     std::vector<std::vector<uint8_t>>* payloads) {
  payloads->clear();
  const TrackKind kind = slot_kind(slot);
  if (count == 0 || first + count > units.size()) return;
  auto header = [&](std::vector<uint8_t>& out, int32_t n, const uint8_t* format) {
    if (kind == kTrackMpegAudio) return;
    out.push_back(slot_substream(slot));
    if (kind == kTrackSubpicture) return;
    out.push_back(static_cast<uint8_t>(std::min(n, 255)));
    // The first unit begins right after the header.
    const int32_t pointer = kind == kTrackLpcm ? 1 + kLpcmFormatBytes : 1;
    out.push_back(static_cast<uint8_t>(pointer >> 8));
    out.push_back(static_cast<uint8_t>(pointer));
    if (kind == kTrackLpcm) out.insert(out.end(), format, format + kLpcmFormatBytes);
  };
  if (kind == kTrackSubpicture) {
    const std::vector<uint8_t>& b = units[first].bytes;
    for (size_t at = 0; at < b.size(); at += kMaxTrackPayload) {
      std::vector<uint8_t> out;
      header(out, 1, nullptr);
      const size_t n = std::min<size_t>(kMaxTrackPayload, b.size() - at);
      out.insert(out.end(), b.begin() + static_cast<std::ptrdiff_t>(at), b.begin() + static_cast<std::ptrdiff_t>(at + n));
      payloads->push_back(std::move(out));
    }
    return;
  }
  std::vector<uint8_t> out;
  header(out, static_cast<int32_t>(count), units[first].lpcm_format);
  for (size_t i = first; i < first + count; ++i) out.insert(out.end(), units[i].bytes.begin(), units[i].bytes.end());
  payloads->push_back(std::move(out));
}

}  // namespace tracks

namespace tracks {

namespace {

constexpr uint8_t kSequenceHeaderCode = 0xB3;
constexpr uint8_t kExtensionCode = 0xB5;
constexpr uint8_t kGopCode = 0xB8;
constexpr uint8_t kPictureCode = 0x00;
constexpr int32_t kSequenceExtensionId = 1;
constexpr int32_t kPictureCodingExtensionId = 8;
constexpr int32_t kIPicture = 1;
constexpr int32_t kPPicture = 2;

}  // namespace

int32_t picture_fields(const uint8_t* ext, bool progressive_sequence) {
  const int32_t structure = ext[6] & 3;
  if (structure != 3) return 1;
  const bool tff = ext[7] >> 7 & 1, rff = ext[7] >> 1 & 1;
  if (!rff) return 2;
  if (progressive_sequence) return tff ? 6 : 4;
  return 3;
}

int64_t fields_ticks(int64_t fields, int32_t code, int32_t extension_n, int32_t extension_d) {
  static const int64_t kRateNum[9] = {25, 24000, 24, 25, 30000, 30, 50, 60000, 60};
  static const int64_t kRateDen[9] = {1, 1001, 1, 1, 1001, 1, 1, 1001, 1};
  const int32_t c = code >= 1 && code <= 8 ? code : 0;
  const int64_t num = 2 * kRateNum[c] * (extension_n + 1);
  const int64_t den = kRateDen[c] * (extension_d + 1);
  const int64_t ticks = fields * ts::kTicksPerSecond * den;
  return ticks >= 0 ? (ticks + num / 2) / num : -((-ticks + num / 2) / num);
}

void PictureScan::feed(const uint8_t* payload, int32_t n, int64_t input_offset, bool stamped, uint64_t pts) {
  if (n <= 0) return;
  packets_.push_back({es_base_ + es_.size(), input_offset, stamped, pts});
  es_.insert(es_.end(), payload, payload + n);
  parse(false);
}

void PictureScan::parse(bool all) {
  constexpr size_t kHeaderBytes = 12;  // the most a header is read into
  const size_t end = es_base_ + es_.size();
  size_t k = std::max(parsed_, es_base_);
  while (k + 4 <= end && (all || k + kHeaderBytes <= end)) {
    const uint8_t* b = es_.data() + (k - es_base_);
    if (!(b[0] == 0 && b[1] == 0 && b[2] == 1)) {
      const uint8_t* next = find_start_code(b + 1, es_.data() + es_.size());
      k = next ? es_base_ + static_cast<size_t>(next - es_.data()) : std::max(k + 1, end - 2);
      continue;
    }
    const size_t left = end - k;
    const uint8_t code = b[3];
    if (code == kSequenceHeaderCode && left > 7) {
      rate_code_ = b[7] & 0x0F;
      extension_n_ = extension_d_ = 0;
    } else if (code == kExtensionCode && left > 7) {
      const int32_t id = b[4] >> 4;
      if (id == kSequenceExtensionId) {
        progressive_ = b[5] >> 3 & 1;
        if (left > 9) {
          extension_n_ = (b[9] >> 5) & 3;
          extension_d_ = b[9] & 0x1F;
        }
      }
      if (id == kPictureCodingExtensionId && !pictures_.empty() && !full())
        pictures_.back().fields = picture_fields(b, progressive_);
    } else if (code == kGopCode) {
      ++group_;
      last_reference_tref_ = -1;
    } else if (code == kPictureCode && left > 5) {
      while (packets_.size() > 1 && packets_[1].at <= k) packets_.pop_front();
      PacketStart& pk = packets_.front();
      CodedPicture pic{pk.input_offset + static_cast<int64_t>(k - pk.at), group_, b[4] << 2 | b[5] >> 6, 2, false, 0};
      const int32_t type = b[5] >> 3 & 7;
      // Temporal references that start again at a reference picture without a group header.
      if (type == kIPicture || type == kPPicture) {
        if (last_reference_tref_ >= 0 && pic.tref <= last_reference_tref_) pic.group = ++group_;
        last_reference_tref_ = pic.tref;
      }
      // A packet's stamp belongs to the first picture that begins in it.
      if (pk.stamped) {
        if (!have_origin_) origin_ = pk.pts;
        have_origin_ = true;
        pic.stamped = true;
        pic.pts = ts::stamp_diff(pk.pts, origin_);
        pk.stamped = false;
      }
      if (!full()) pictures_.push_back(pic);
    }
    k += 4;
  }
  parsed_ = k;
  const size_t drop = std::min(parsed_, end) - es_base_;
  es_.erase(es_.begin(), es_.begin() + static_cast<std::ptrdiff_t>(drop));
  es_base_ += drop;
}

std::vector<int64_t> picture_times(const std::vector<CodedPicture>& pictures, int32_t rate_code, int32_t extension_n,
                                   int32_t extension_d, const int64_t* unstamped_start) {
  std::vector<size_t> order(pictures.size());
  for (size_t k = 0; k < order.size(); ++k) order[k] = k;
  std::stable_sort(order.begin(), order.end(), [&](size_t x, size_t y) {
    const CodedPicture &a = pictures[x], &b = pictures[y];
    return a.group != b.group ? a.group < b.group : a.tref < b.tref;
  });
  auto ticks = [&](int64_t fields) { return fields_ticks(fields, rate_code, extension_n, extension_d); };
  size_t anchor = 0;
  while (anchor < order.size() && !pictures[order[anchor]].stamped) ++anchor;
  int64_t anchor_time = 0;
  if (anchor < order.size()) {
    anchor_time = pictures[order[anchor]].pts;
  } else if (unstamped_start && !order.empty()) {
    anchor = 0;
    anchor_time = *unstamped_start;
  } else {
    return {};
  }
  std::vector<int64_t> times(pictures.size());
  // From the first stamp on: the last stamp and the fields shown since.
  int64_t last = anchor_time, since = 0;
  for (size_t d = anchor; d < order.size(); ++d) {
    const CodedPicture& p = pictures[order[d]];
    if (p.stamped) {
      last = p.pts;
      since = 0;
    }
    times[order[d]] = last + ticks(since);
    since += p.fields;
  }
  // Before it: back from it by the fields shown between.
  int64_t back = 0;
  for (size_t d = anchor; d-- > 0;) {
    back += pictures[order[d]].fields;
    times[order[d]] = anchor_time - ticks(back);
  }
  return times;
}

std::vector<int64_t> decode_times(const std::vector<CodedPicture>& pictures, const std::vector<int64_t>& shown,
                                  int32_t rate_code, int32_t extension_n, int32_t extension_d) {
  std::vector<int64_t> decoded(pictures.size());
  if (shown.size() != pictures.size() || pictures.empty()) return {};
  int64_t fields = 0, base = std::numeric_limits<int64_t>::max();
  for (size_t k = 0; k < pictures.size(); ++k) {
    decoded[k] = fields_ticks(fields, rate_code, extension_n, extension_d);
    base = std::min(base, shown[k] - decoded[k]);
    fields += pictures[k].fields;
  }
  for (int64_t& t : decoded) t += base;
  return decoded;
}

UnstampedClock unstamped_clock(const PictureScan& scan, uint64_t first_sound) {
  UnstampedClock clock;
  if (scan.stamped() || scan.pictures().empty()) return clock;
  const int32_t code = scan.rate_code(), n = scan.rate_extension_n(), d = scan.rate_extension_d();
  const int64_t start = 0;
  const std::vector<int64_t> shown = picture_times(scan.pictures(), code, n, d, &start);
  const std::vector<int64_t> decoded = decode_times(scan.pictures(), shown, code, n, d);
  if (shown.size() != scan.pictures().size() || decoded.size() != shown.size()) return clock;
  for (size_t k = 0; k < shown.size(); ++k) {
    clock.offsets.push_back(scan.pictures()[k].offset);
    clock.shown.push_back(ts::stamp_add(first_sound, shown[k]));
    clock.decoded.push_back(ts::stamp_add(first_sound, decoded[k]));
    clock.lasts.push_back(fields_ticks(scan.pictures()[k].fields, code, n, d));
  }
  clock.active = true;
  return clock;
}

int64_t clock_picture_in(const UnstampedClock& clock, int64_t from, int64_t to) {
  if (!clock.active) return -1;
  const auto it = std::lower_bound(clock.offsets.begin(), clock.offsets.end(), from);
  if (it == clock.offsets.end() || *it >= to) return -1;
  return it - clock.offsets.begin();
}

void note_sound_stamp(const uint8_t* packet, int32_t length, bool* have, uint64_t* first) {
  if (length < 4 || !may_carry_track(packet[3])) return;
  const PacketTrack t = classify_packet(packet, length);
  if (t.slot < 0 || t.kind == kTrackSubpicture || !t.has_pts) return;
  if (!*have || ts::stamp_diff(t.pts, *first) < 0) *first = t.pts;
  *have = true;
}

}  // namespace tracks

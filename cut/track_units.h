// The streams a program stream carries beside its video, split into the units that play as one
// and can be kept or left out whole: MPEG-audio frames (streams 0xC0-0xDF), and in private
// stream 1 (0xBD) AC-3 frames (substreams 0x80-0x87), DTS frames (0x88-0x8F), linear PCM in
// blocks of whole sample groups (0xA0-0xA7) and subpicture units (0x20-0x3F). Each unit is timed
// from the PTS of the packet in which it begins and the samples before it since then. Both passes
// of a cut take these streams by time through this one framer, and write what they keep in new
// packets whose substream headers say what each packet holds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

namespace tracks {

enum TrackKind : int32_t {
  kTrackNone = 0,
  kTrackMpegAudio = 1,
  kTrackAc3 = 2,
  kTrackDts = 3,
  kTrackLpcm = 4,
  kTrackSubpicture = 5,
};

constexpr uint8_t kPrivateStream1 = 0xBD;
// One slot for each stream or substream that is taken by time.
constexpr int32_t kMpegAudioSlots = 32;   // 0xC0-0xDF
constexpr int32_t kAc3DtsSlots = 16;      // 0x80-0x8F
constexpr int32_t kLpcmSlots = 8;         // 0xA0-0xA7
constexpr int32_t kSubpictureSlots = 32;  // 0x20-0x3F
constexpr int32_t kTrackSlots = kMpegAudioSlots + kAc3DtsSlots + kLpcmSlots + kSubpictureSlots;

// Substream header lengths in private stream 1, counted from the substream id: the id, the
// number of units that begin in the packet, the 16-bit pointer to the first of them (from the
// pointer's last byte: 1 is the byte right after it); LPCM adds three bytes of its format.
constexpr int32_t kAc3DtsHeader = 4;
constexpr int32_t kLpcmHeader = 7;
constexpr int32_t kSubpictureHeader = 1;
constexpr int32_t kLpcmFormatBytes = 3;

// The track of a whole PES packet (from its start code), or slot -1 for a packet of no such
// track (video, padding, navigation data, other private substreams).
struct PacketTrack {
  int32_t slot;
  TrackKind kind;
  uint8_t stream_id;
  uint8_t substream;  // 0 for MPEG audio
  int32_t media_at;   // where the stream's own bytes begin in the packet
  bool has_pts;
  uint64_t pts;
  uint8_t lpcm_format[kLpcmFormatBytes];
};
PacketTrack classify_packet(const uint8_t* packet, int32_t length);
TrackKind slot_kind(int32_t slot);
// The stream id and substream id of a slot.
uint8_t slot_stream_id(int32_t slot);
uint8_t slot_substream(int32_t slot);
// Whether a packet of this stream id can belong to a track (0xBD or MPEG audio).
inline bool may_carry_track(uint8_t stream_id) {
  return stream_id == kPrivateStream1 || (stream_id >= 0xC0 && stream_id <= 0xDF);
}

// The frame whose header starts at b (n bytes there): its length, samples per channel and rate;
// length 0 when no valid header stands there.
struct FrameHeader {
  int32_t length;
  int32_t samples;
  int32_t rate;
};
FrameHeader ac3_frame_header(const uint8_t* b, int32_t n);
FrameHeader dts_frame_header(const uint8_t* b, int32_t n);
FrameHeader mpa_frame_header(const uint8_t* b, int32_t n);

// The sample layout an LPCM format gives: bytes and samples (per channel) of its smallest whole
// group, and the rate; group_bytes 0 for a format that cannot be read.
struct LpcmLayout {
  int32_t group_bytes;
  int32_t group_samples;
  int32_t rate;
};
LpcmLayout lpcm_layout(const uint8_t format[kLpcmFormatBytes]);

// One unit of a track: its bytes and its presentation time (33-bit, 90 kHz), the ticks it plays
// (samples * 90000 / rate, rounded down; 0 for a subpicture).
struct TrackUnit {
  uint64_t pts;
  int64_t duration;
  int32_t samples;
  bool stamped;  // the packet it begins in carried a stamp for it
  uint8_t lpcm_format[kLpcmFormatBytes];
  std::vector<uint8_t> bytes;
};

// Splits one track's bytes into units as its packets come. A unit is taken once the next one's
// header follows it (or the input has ended); bytes that begin no unit are passed over. Units
// before the track's first PTS have no time and are not handed out.
class TrackFramer {
 public:
  explicit TrackFramer(TrackKind kind = kTrackNone) : kind_(kind) {}
  TrackKind kind() const { return kind_; }
  // Appends a packet's media bytes; false when memory ran out.
  bool feed(const PacketTrack& track, const uint8_t* packet, int32_t length);
  // Splits what can be split; at_end: the input has ended, the last unit needs no successor.
  // Calls take(TrackUnit&&) for each timed unit in stream order.
  template <class Take>
  void split(bool at_end, Take&& take) {
    TrackUnit u;
    while (next_unit(at_end, &u)) take(std::move(u));
  }
  // Bytes fed that no unit was found in (damage, or a stream the framer cannot read).
  int64_t bytes_passed_over() const { return passed_over_; }
  int64_t units_found() const { return units_found_; }

 private:
  struct Stamp {
    int64_t position;
    uint64_t pts;
  };
  // Where the LPCM format bytes of a packet first differ from those of the packet before.
  struct FormatChange {
    int64_t position;
    uint8_t lpcm_format[kLpcmFormatBytes];
  };
  bool next_unit(bool at_end, TrackUnit* out);
  bool next_frame(bool at_end, int32_t* at, int32_t* length, int32_t* samples, int32_t* rate);
  bool next_lpcm(bool at_end, int32_t* length, int32_t* samples, int32_t* rate);
  bool next_subpicture(bool at_end, TrackUnit* out);
  FrameHeader header_at(const uint8_t* b, int32_t n) const;
  bool sync_at(const uint8_t* b, int32_t n) const;
  void drop_front(int32_t n);
  int64_t next_stamp_after(int64_t position) const;
  int64_t take_lpcm_format();

  TrackKind kind_;
  std::vector<uint8_t> bytes_;  // fed, not yet split
  int64_t consumed_ = 0;         // stream position of bytes_[0]
  std::deque<Stamp> stamps_;
  bool anchored_ = false;
  uint64_t anchor_ = 0;          // time of the unit the last PTS belonged to
  int64_t since_anchor_ = 0;     // samples since then
  int32_t anchor_rate_ = 0;
  uint8_t lpcm_format_[kLpcmFormatBytes] = {};  // the format of the bytes at consumed_
  bool lpcm_known_ = false;
  std::deque<FormatChange> format_changes_;
  int64_t passed_over_ = 0;
  int64_t units_found_ = 0;
};

// Units of one track that may share a packet: the next plays right after the one before, so one
// PTS times both (rounding of the two times may differ by a tick).
bool plays_on(uint64_t a_pts, int64_t a_duration, uint64_t b_pts);
// A unit whose middle lies in [from, to) belongs to the range; a subpicture when its time does.
bool unit_in_range(const TrackUnit& u, uint64_t from, uint64_t to);
// Whether a unit lies at or past the range's end.
bool unit_past_end(const TrackUnit& u, uint64_t to);

// Whole units up to this much payload go in one new packet (a larger unit goes alone, a larger
// subpicture unit over several packets).
constexpr int32_t kMaxTrackPayload = 2016;

// How many of the units [first, end) go in the next new packet: whole units that play on, up to
// kMaxTrackPayload bytes, at least one (a subpicture unit always alone); a unit that had a stamp
// of its own begins a packet.
size_t units_for_packet(TrackKind kind, const std::deque<TrackUnit>& units, size_t first, size_t end);
// The payloads of new packets for `count` units from `first` of one slot: the substream header
// saying what the payload holds, then the units whole. A subpicture unit longer than one payload
// runs on in further payloads; only the first payload is stamped (with the first unit's PTS).
void packet_payloads(int32_t slot, const std::deque<TrackUnit>& units, size_t first, size_t count,
                     std::vector<std::vector<uint8_t>>* payloads);

// --- The pictures of the video and their times ----------------------------------------------
// Multiplexers stamp every picture, some of them only, or (some capture tools) none at all. Every
// picture's time then comes from the last stamp shown before it and the fields shown since, with
// repeated fields counted; where the video carries no stamp, the first picture shown stands at
// the time the caller gives (the input's first sound stamp, as players take it). Both passes of
// a cut time the pictures by this one rule.

// Fields a frame or field picture is shown for, from its picture coding extension (byte 6
// picture_structure, byte 7 top_field_first and repeat_first_field), in a sequence that is
// progressive or not.
int32_t picture_fields(const uint8_t* ext, bool progressive_sequence);

// 90 kHz ticks that `fields` fields play at a frame_rate_code and the sequence extension's
// frame_rate_extension_n and _d (25 frames a second for a code that names no rate), rounded to
// the nearest tick.
int64_t fields_ticks(int64_t fields, int32_t code, int32_t extension_n, int32_t extension_d);

// One picture as the video's headers give it, in coded order.
struct CodedPicture {
  int64_t offset;  // input offset of its picture start code
  int32_t group;   // display group: a group header, or temporal references that start again
  int32_t tref;
  int32_t fields;  // fields it is shown for
  bool stamped;    // the packet in which it is the first picture to begin carried a PTS
  int64_t pts;     // that stamp, as ticks after the first stamp the scan met
};

// Reads the pictures of one video stream from its packets' payloads, fed in input order.
class PictureScan {
 public:
  static constexpr size_t kMaxPictures = size_t{1} << 20;
  // One packet's payload: its bytes, the input offset of the first, and its PTS when it has one.
  void feed(const uint8_t* payload, int32_t n, int64_t input_offset, bool stamped, uint64_t pts);
  // The last bytes fed end the video: a header cut short there is still read.
  void finish() { parse(true); }
  const std::vector<CodedPicture>& pictures() const { return pictures_; }
  bool full() const { return pictures_.size() >= kMaxPictures; }
  bool stamped() const { return have_origin_; }
  uint64_t origin() const { return origin_; }  // the first stamp met
  // The frame rate of the last sequence header read.
  int32_t rate_code() const { return rate_code_; }
  int32_t rate_extension_n() const { return extension_n_; }
  int32_t rate_extension_d() const { return extension_d_; }

 private:
  struct PacketStart {
    size_t at;  // stream position of its first payload byte
    int64_t input_offset;
    bool stamped;
    uint64_t pts;
  };
  void parse(bool all);
  std::vector<uint8_t> es_;
  size_t es_base_ = 0;  // stream position of es_[0]
  size_t parsed_ = 0;   // stream position parsed up to
  std::deque<PacketStart> packets_;
  std::vector<CodedPicture> pictures_;
  int32_t rate_code_ = 0, extension_n_ = 0, extension_d_ = 0;
  int32_t group_ = 0, last_reference_tref_ = -1;
  bool progressive_ = false, have_origin_ = false;
  uint64_t origin_ = 0;
};

// The time each picture is shown, in the order `pictures` gives them (ticks on the scan's
// clock, after its first stamp): its own stamp, else the time of the picture shown before it
// plus that picture's fields; pictures shown before the first stamp are timed back from it.
// With no stamp among them, the first picture shown is at `unstamped_start`, or (null) none is
// timed: the answer is then empty.
std::vector<int64_t> picture_times(const std::vector<CodedPicture>& pictures, int32_t rate_code, int32_t extension_n,
                                   int32_t extension_d, const int64_t* unstamped_start);
// Decoding times for pictures shown at `shown` (in coded order): one after another by their
// fields, as late as lets none be decoded after it is shown.
std::vector<int64_t> decode_times(const std::vector<CodedPicture>& pictures, const std::vector<int64_t>& shown,
                                  int32_t rate_code, int32_t extension_n, int32_t extension_d);

// The picture clock of a video that carries no stamps at all, made from a scan of the whole
// video (from the input's first byte) and the input's first sound stamp: each picture's start
// code offset, in coded order, with the times it is shown and decoded (33-bit) and how long it
// shows. Pictures past the scan's limit are not on it.
struct UnstampedClock {
  bool active = false;
  std::vector<int64_t> offsets;
  std::vector<uint64_t> shown;
  std::vector<uint64_t> decoded;
  std::vector<int64_t> lasts;  // ticks each picture is shown
};
// The clock of the pictures `scan` read, the first shown at `first_sound`; inactive when the
// scan met a stamp or no picture.
UnstampedClock unstamped_clock(const PictureScan& scan, uint64_t first_sound);
// The first picture of the clock whose start code begins in [from, to); -1 when none does.
int64_t clock_picture_in(const UnstampedClock& clock, int64_t from, int64_t to);
// Notes the PTS of a packet of a sound track (MPEG audio, AC-3, DTS, LPCM): the earliest seen
// is the input's first sound stamp.
void note_sound_stamp(const uint8_t* packet, int32_t length, bool* have, uint64_t* first);

}  // namespace tracks

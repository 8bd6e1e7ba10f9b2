// The framer of the streams taken by time: frame headers of each kind, units of a real DVD-style
// stream against ffprobe's frames, units of hand-made streams split over packets at every size,
// damaged subpicture units, and the substream headers of the new packets.
#include "cut/track_units.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <random>
#include <string>

#include "cut/timestamps.h"
#include "ps_test_util.h"
#include "support/edit_checks.h"
#include "support/test_support.h"

using namespace tracks;
using testing_support::fixture;

namespace {

struct HeaderCase {
  const char* name;
  std::vector<uint8_t> bytes;
  FrameHeader (*parse)(const uint8_t*, int32_t);
  FrameHeader want;
};

// DTS core header: sync, then FTYPE 1, SHORT 31, CPF 0, NBLKS, FSIZE, AMODE 2, SFREQ, RATE.
std::vector<uint8_t> dts_header(int32_t blocks, int32_t size, int32_t sfreq) {
  const int32_t nblks = blocks - 1, fsize = size - 1;
  std::vector<uint8_t> b = {0x7F, 0xFE, 0x80, 0x01, 0, 0, 0, 0, 0, 0};
  b[4] = static_cast<uint8_t>(0x80 | 31 << 2 | (nblks >> 6));
  b[5] = static_cast<uint8_t>((nblks & 0x3F) << 2 | fsize >> 12);
  b[6] = static_cast<uint8_t>(fsize >> 4);
  b[7] = static_cast<uint8_t>((fsize & 0xF) << 4 | 2 >> 2);
  b[8] = static_cast<uint8_t>((2 & 3) << 6 | sfreq << 2);
  return b;
}

TEST(TrackUnits, FrameHeadersOfEveryKind) {
  const HeaderCase cases[] = {
      // AC-3: fscod in the top two bits of byte 4, frmsizecod below; bsid 8 in byte 5.
      {"ac3 48k 192k", {0x0B, 0x77, 0, 0, 0x14, 0x40}, ac3_frame_header, {768, 1536, 48000}},
      {"ac3 48k 448k", {0x0B, 0x77, 0, 0, 0x1E, 0x40}, ac3_frame_header, {1792, 1536, 48000}},
      {"ac3 44.1k 192k", {0x0B, 0x77, 0, 0, 0x54, 0x40}, ac3_frame_header, {834, 1536, 44100}},
      {"ac3 44.1k 192k padded", {0x0B, 0x77, 0, 0, 0x55, 0x40}, ac3_frame_header, {836, 1536, 44100}},
      {"ac3 32k 192k", {0x0B, 0x77, 0, 0, 0x94, 0x40}, ac3_frame_header, {1152, 1536, 32000}},
      {"ac3 reserved rate", {0x0B, 0x77, 0, 0, 0xD4, 0x40}, ac3_frame_header, {}},
      {"ac3 size code past the table", {0x0B, 0x77, 0, 0, 0x26, 0x40}, ac3_frame_header, {}},
      {"ac3 no sync", {0x0B, 0x78, 0, 0, 0x14, 0x40}, ac3_frame_header, {}},
      // E-AC-3 (bsid 16): frmsiz 383 words - 1, fscod 0, six blocks.
      {"eac3 48k", {0x0B, 0x77, 0x01, 0x7F, 0x30, 0x80}, ac3_frame_header, {768, 1536, 48000}},
      // frmsiz 1: a frame of 4 bytes would end inside its own header.
      {"eac3 shorter than its header", {0x0B, 0x77, 0x00, 0x01, 0x30, 0x80}, ac3_frame_header, {}},
      {"eac3 of its header alone", {0x0B, 0x77, 0x00, 0x02, 0x30, 0x80}, ac3_frame_header, {6, 1536, 48000}},
      {"dts 48k 512 samples", dts_header(16, 1006, 13), dts_frame_header, {1006, 512, 48000}},
      {"dts 44.1k", dts_header(16, 2013, 8), dts_frame_header, {2013, 512, 44100}},
      {"dts too short a frame", dts_header(16, 80, 13), dts_frame_header, {}},
      {"dts reserved rate", dts_header(16, 1006, 4), dts_frame_header, {}},
      // MPEG-1 Layer II, 48 kHz, 192 kbit/s.
      {"mp2 48k 192k", {0xFF, 0xFD, 0xA4, 0x00}, mpa_frame_header, {576, 1152, 48000}},
  };
  for (const HeaderCase& c : cases) {
    const FrameHeader h = c.parse(c.bytes.data(), static_cast<int32_t>(c.bytes.size()));
    EXPECT_EQ(h.length, c.want.length) << c.name;
    EXPECT_EQ(h.samples, c.want.samples) << c.name;
    EXPECT_EQ(h.rate, c.want.rate) << c.name;
  }
  // Too few bytes to judge are no header.
  const uint8_t ac3[] = {0x0B, 0x77, 0, 0, 0x14};
  EXPECT_EQ(ac3_frame_header(ac3, 5).length, 0);
}

TEST(TrackUnits, LpcmLayouts) {
  struct Case {
    uint8_t format1;
    LpcmLayout want;
  } cases[] = {
      {0x01, {4, 1, 48000}},    // 16 bits, 48 kHz, stereo
      {0x11, {4, 1, 96000}},    // 96 kHz
      {0x00, {2, 1, 48000}},    // mono
      {0x45, {30, 2, 48000}},   // 20 bits, six channels: two samples in 5 bytes a channel
      {0x81, {12, 2, 48000}},   // 24 bits, stereo
      {0xC1, {0, 0, 0}},        // reserved quantisation
  };
  for (const Case& c : cases) {
    const uint8_t f[3] = {0, c.format1, 0x80};
    const LpcmLayout l = lpcm_layout(f);
    EXPECT_EQ(l.group_bytes, c.want.group_bytes) << int(c.format1);
    EXPECT_EQ(l.group_samples, c.want.group_samples) << int(c.format1);
    if (c.want.group_bytes) {
      EXPECT_EQ(l.rate, c.want.rate) << int(c.format1);
    }
  }
}

// The units of every track of a program stream, by slot.
std::map<int32_t, std::vector<TrackUnit>> frame_file(const std::string& path, std::map<int32_t, int64_t>* media = nullptr) {
  const std::vector<uint8_t> file = testing_support::read_file(path);
  std::vector<ps_test::Pack> packs;
  bool end = false;
  std::string error;
  EXPECT_TRUE(ps_test::parse_program_stream(file, &packs, &end, &error)) << error;
  std::map<int32_t, TrackFramer> framers;
  std::map<int32_t, std::vector<TrackUnit>> units;
  for (const ps_test::Pack& pack : packs)
    for (const ps_test::Packet& p : pack.packets) {
      const PacketTrack t = classify_packet(file.data() + p.offset, static_cast<int32_t>(p.size));
      if (t.slot < 0) continue;
      auto it = framers.emplace(t.slot, TrackFramer(t.kind)).first;
      EXPECT_TRUE(it->second.feed(t, file.data() + p.offset, static_cast<int32_t>(p.size)));
      if (media) (*media)[t.slot] += static_cast<int64_t>(p.size) - t.media_at;
      it->second.split(false, [&](TrackUnit&& u) { units[t.slot].push_back(std::move(u)); });
    }
  for (auto& [slot, framer] : framers) {
    framer.split(true, [&](TrackUnit&& u) { units[slot].push_back(std::move(u)); });
    EXPECT_EQ(framer.bytes_passed_over(), 0) << slot;
  }
  return units;
}

// The frames of a DVD-style stream's AC-3 and MPEG-audio tracks are ffprobe's frames, with its
// stamps; its LPCM comes in blocks of 1/600 s that hold every sample, timed on from each stamp.
TEST(TrackUnits, UnitsOfADvdStreamAreFfprobesFrames) {
  const std::string path = fixture("tracks_dvd.vob");
  std::map<int32_t, int64_t> media;
  const auto units = frame_file(path, &media);
  const auto packets = testing_support::probe_packets(path);
  // ffprobe's stream indexes: 0 navigation, 1 video, 2 AC-3, 3 MPEG audio, 4 LPCM.
  const int32_t kAc3Slot = kMpegAudioSlots, kMpaSlot = 0, kLpcmSlot = kMpegAudioSlots + kAc3DtsSlots;
  for (auto [slot, index] : {std::pair{kAc3Slot, 2}, std::pair{kMpaSlot, 3}}) {
    std::vector<std::pair<int64_t, std::string>> want, got;
    for (const auto& p : packets)
      if (p.stream == index) want.push_back({p.pts, p.md5});
    ASSERT_TRUE(units.count(slot)) << slot;
    for (const TrackUnit& u : units.at(slot)) {
      const std::string file = testing_support::temp_dir() + "/unit";
      testing_support::write_file(file, u.bytes);
      got.push_back({static_cast<int64_t>(u.pts), "MD5:" + testing_support::md5_file(file)});
    }
    ASSERT_GT(want.size(), 100u);
    EXPECT_EQ(got, want) << "slot " << slot;
  }
  ASSERT_TRUE(units.count(kLpcmSlot));
  const auto& lpcm = units.at(kLpcmSlot);
  int64_t bytes = 0;
  for (size_t i = 0; i < lpcm.size(); ++i) {
    bytes += static_cast<int64_t>(lpcm[i].bytes.size());
    EXPECT_EQ(lpcm[i].bytes.size() % 4, 0u);
    EXPECT_LE(lpcm[i].samples, 80);
    // The muxer's stamps stand up to 21 ms from the samples' count: the blocks run on by the
    // count.
    if (i > 0) {
      EXPECT_TRUE(plays_on(lpcm[i - 1].pts, lpcm[i - 1].duration, lpcm[i].pts)) << i;
    }
  }
  EXPECT_EQ(bytes, media[kLpcmSlot]);
  int64_t first_pts = -1;
  for (const auto& p : packets)
    if (p.stream == 4) {
      first_pts = p.pts;
      break;
    }
  EXPECT_EQ(static_cast<int64_t>(lpcm.front().pts), first_pts);
}

// A track made of frames, in packets of random sizes, each packet stamped with the time of the
// first frame that begins in it.
struct MadeTrack {
  std::vector<std::vector<uint8_t>> packets;  // whole PES packets
  std::vector<std::pair<uint64_t, std::vector<uint8_t>>> frames;
};

std::vector<uint8_t> pes(uint8_t id, const std::vector<uint8_t>& sub, const uint8_t* data, size_t n,
                         const uint64_t* pts) {
  std::vector<uint8_t> p = {0, 0, 1, id, 0, 0, 0x81, static_cast<uint8_t>(pts ? 0x80 : 0),
                            static_cast<uint8_t>(pts ? 5 : 0)};
  if (pts) {
    uint8_t s[5] = {0x21, 0, 0, 0, 0};
    ts::write_stamp(s, *pts);
    p.insert(p.end(), s, s + 5);
  }
  p.insert(p.end(), sub.begin(), sub.end());
  p.insert(p.end(), data, data + n);
  const size_t length = p.size() - 6;
  p[4] = static_cast<uint8_t>(length >> 8);
  p[5] = static_cast<uint8_t>(length);
  return p;
}

MadeTrack made_ac3_track(std::mt19937& rng, int32_t frames, uint64_t start, int32_t max_packet) {
  MadeTrack t;
  std::vector<uint8_t> stream;
  std::vector<size_t> starts;
  for (int32_t f = 0; f < frames; ++f) {
    std::vector<uint8_t> frame(768);
    for (uint8_t& b : frame) b = static_cast<uint8_t>(rng() % 0x0B);  // never a sync
    frame[0] = 0x0B;
    frame[1] = 0x77;
    frame[4] = 0x14;
    frame[5] = 0x40;
    starts.push_back(stream.size());
    t.frames.push_back({ts::stamp_add(start, int64_t{f} * 2880), frame});
    stream.insert(stream.end(), frame.begin(), frame.end());
  }
  std::uniform_int_distribution<int32_t> size(1, max_packet);
  for (size_t at = 0; at < stream.size();) {
    const size_t n = std::min<size_t>(static_cast<size_t>(size(rng)), stream.size() - at);
    size_t k = 0;
    while (k < starts.size() && starts[k] < at) ++k;
    const bool begins = k < starts.size() && starts[k] < at + n;
    const uint64_t pts = begins ? t.frames[k].first : 0;
    const std::vector<uint8_t> sub = {0x81, 1, 0, 1};
    t.packets.push_back(pes(0xBD, sub, stream.data() + at, n, begins ? &pts : nullptr));
    at += n;
  }
  return t;
}

TEST(TrackUnits, FramesSplitOverPacketsOfAnySizeKeepTheirTimes) {
  std::mt19937 rng(7);
  for (int32_t max_packet : {1, 7, 300, 2000, 5000}) {
    // Stamps near 2^33 run on across the wrap.
    const MadeTrack t = made_ac3_track(rng, 40, ts::kStampWrap - 20 * 2880, max_packet);
    TrackFramer framer(kTrackAc3);
    std::vector<TrackUnit> units;
    for (const auto& p : t.packets) {
      const PacketTrack c = classify_packet(p.data(), static_cast<int32_t>(p.size()));
      ASSERT_EQ(c.slot, kMpegAudioSlots + 1);
      ASSERT_EQ(c.kind, kTrackAc3);
      ASSERT_TRUE(framer.feed(c, p.data(), static_cast<int32_t>(p.size())));
      framer.split(false, [&](TrackUnit&& u) { units.push_back(std::move(u)); });
    }
    framer.split(true, [&](TrackUnit&& u) { units.push_back(std::move(u)); });
    ASSERT_EQ(units.size(), t.frames.size()) << max_packet;
    for (size_t i = 0; i < units.size(); ++i) {
      EXPECT_EQ(units[i].pts, t.frames[i].first) << max_packet << " frame " << i;
      EXPECT_EQ(units[i].bytes, t.frames[i].second) << max_packet << " frame " << i;
      EXPECT_EQ(units[i].duration, 2880);
    }
    EXPECT_EQ(framer.bytes_passed_over(), 0);
  }
}

// Subpicture units begin in stamped packets and may run over many; a unit whose size runs past
// the next stamped packet is damage and is passed over, the next unit is found.
TEST(TrackUnits, SubpictureUnitsAndADamagedOne) {
  std::vector<std::vector<uint8_t>> spus;
  for (int32_t size : {900, 5000, 60, 3000}) {
    std::vector<uint8_t> u(static_cast<size_t>(size), 0x33);
    u[0] = static_cast<uint8_t>(size >> 8);
    u[1] = static_cast<uint8_t>(size);
    u[2] = static_cast<uint8_t>((size - 20) >> 8);
    u[3] = static_cast<uint8_t>(size - 20);
    spus.push_back(u);
  }
  // The third unit claims more bytes than it has before the fourth begins.
  spus[2][0] = 0x10;
  TrackFramer framer(kTrackSubpicture);
  std::vector<TrackUnit> units;
  const std::vector<uint8_t> sub = {0x21};
  for (size_t k = 0; k < spus.size(); ++k) {
    const uint64_t pts = 90000 * (k + 1);
    for (size_t at = 0; at < spus[k].size(); at += 2000) {
      const size_t n = std::min<size_t>(2000, spus[k].size() - at);
      const auto p = pes(0xBD, sub, spus[k].data() + at, n, at == 0 ? &pts : nullptr);
      const PacketTrack c = classify_packet(p.data(), static_cast<int32_t>(p.size()));
      ASSERT_EQ(c.kind, kTrackSubpicture);
      ASSERT_TRUE(framer.feed(c, p.data(), static_cast<int32_t>(p.size())));
      framer.split(false, [&](TrackUnit&& u) { units.push_back(std::move(u)); });
    }
  }
  framer.split(true, [&](TrackUnit&& u) { units.push_back(std::move(u)); });
  ASSERT_EQ(units.size(), 3u);
  EXPECT_EQ(units[0].bytes, spus[0]);
  EXPECT_EQ(units[0].pts, 90000u);
  EXPECT_EQ(units[1].bytes, spus[1]);
  EXPECT_EQ(units[2].bytes, spus[3]);
  EXPECT_EQ(units[2].pts, 4 * 90000u);
  EXPECT_EQ(framer.bytes_passed_over(), 60);
}

// LPCM: the pointer of a packet's substream header says where its stamped audio frame begins.
TEST(TrackUnits, LpcmStampBelongsToTheFrameThePointerNames) {
  TrackFramer framer(kTrackLpcm);
  std::vector<TrackUnit> units;
  std::vector<uint8_t> samples(4000);
  for (size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<uint8_t>(i * 7);
  // Two packets of 2000 bytes; the second's stamp names the frame 40 bytes (10 samples) in.
  const uint64_t first = 1000, second = 1000 + (500 + 10) * 90000 / 48000;
  const std::vector<uint8_t> sub1 = {0xA0, 7, 0, 4, 0, 0x01, 0x80}, sub2 = {0xA0, 7, 0, 44, 0, 0x01, 0x80};
  for (int k = 0; k < 2; ++k) {
    const uint64_t pts = k == 0 ? first : second;
    const auto p = pes(0xBD, k == 0 ? sub1 : sub2, samples.data() + 2000 * k, 2000, &pts);
    const PacketTrack c = classify_packet(p.data(), static_cast<int32_t>(p.size()));
    ASSERT_EQ(c.kind, kTrackLpcm);
    ASSERT_TRUE(framer.feed(c, p.data(), static_cast<int32_t>(p.size())));
    framer.split(false, [&](TrackUnit&& u) { units.push_back(std::move(u)); });
  }
  framer.split(true, [&](TrackUnit&& u) { units.push_back(std::move(u)); });
  std::vector<uint8_t> joined;
  uint64_t at_2040 = 0;
  for (const TrackUnit& u : units) {
    if (joined.size() == 2040) at_2040 = u.pts;
    joined.insert(joined.end(), u.bytes.begin(), u.bytes.end());
    EXPECT_LE(u.samples, 80);
  }
  EXPECT_EQ(joined, samples);
  EXPECT_EQ(units.front().pts, first);
  EXPECT_EQ(at_2040, second);
}

// LPCM whose format changes from one packet to the next (recordings joined, a channel switch):
// every block holds whole sample groups of the format of the packet it comes from, says that
// format, and is timed by its own sample count, whether or not the new format's packet is
// stamped.
TEST(TrackUnits, LpcmFormatChangeSizesEachBlockByItsOwnFormat) {
  const std::vector<uint8_t> stereo = {0xA0, 7, 0, 4, 0, 0x01, 0x80}, mono = {0xA0, 7, 0, 4, 0, 0x00, 0x80};
  std::vector<uint8_t> samples(3000);
  for (size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<uint8_t>(i * 13 + 1);
  // 2000 bytes of stereo (500 sample groups of 4 bytes), then 1000 of mono (500 groups of 2).
  const uint64_t first = 1000, second = first + 500 * 90000 / 48000;
  for (const bool second_stamped : {true, false}) {
    SCOPED_TRACE(second_stamped ? "the new format's packet stamped" : "not stamped");
    TrackFramer framer(kTrackLpcm);
    std::vector<TrackUnit> units;
    for (int k = 0; k < 2; ++k) {
      const uint64_t pts = k == 0 ? first : second;
      const auto p = pes(0xBD, k == 0 ? stereo : mono, samples.data() + 2000 * k, k == 0 ? 2000 : 1000,
                         k == 0 || second_stamped ? &pts : nullptr);
      const PacketTrack c = classify_packet(p.data(), static_cast<int32_t>(p.size()));
      ASSERT_EQ(c.kind, kTrackLpcm);
      ASSERT_TRUE(framer.feed(c, p.data(), static_cast<int32_t>(p.size())));
      framer.split(false, [&](TrackUnit&& u) { units.push_back(std::move(u)); });
    }
    framer.split(true, [&](TrackUnit&& u) { units.push_back(std::move(u)); });
    std::vector<uint8_t> joined;
    bool second_found = false;
    for (const TrackUnit& u : units) {
      const bool from_second = joined.size() >= 2000;
      if (joined.size() == 2000) {
        second_found = true;
        EXPECT_EQ(u.pts, second);
      }
      EXPECT_LE(joined.size() + u.bytes.size(), from_second ? 3000u : 2000u) << "a block runs over the change";
      const int32_t group = from_second ? 2 : 4;
      EXPECT_EQ(u.lpcm_format[1], from_second ? 0x00 : 0x01) << joined.size();
      EXPECT_EQ(static_cast<int32_t>(u.bytes.size()), u.samples * group) << joined.size();
      joined.insert(joined.end(), u.bytes.begin(), u.bytes.end());
    }
    EXPECT_TRUE(second_found) << "no block begins where the new format does";
    EXPECT_EQ(joined, samples);
    EXPECT_EQ(framer.bytes_passed_over(), 0);
  }
}

TEST(TrackUnits, PayloadsSayWhatTheyHold) {
  std::deque<TrackUnit> units(3);
  for (size_t i = 0; i < units.size(); ++i) {
    units[i].pts = 1000 + 2880 * i;
    units[i].duration = 2880;
    units[i].bytes.assign(600, static_cast<uint8_t>(i));
  }
  units[0].lpcm_format[1] = 0x01;
  std::vector<std::vector<uint8_t>> payloads;
  const int32_t ac3 = kMpegAudioSlots + 2;
  ASSERT_EQ(units_for_packet(kTrackAc3, units, 0, 3), 3u);
  packet_payloads(ac3, units, 0, 3, &payloads);
  ASSERT_EQ(payloads.size(), 1u);
  EXPECT_EQ(std::vector<uint8_t>(payloads[0].begin(), payloads[0].begin() + 4), (std::vector<uint8_t>{0x82, 3, 0, 1}));
  EXPECT_EQ(payloads[0].size(), 4u + 1800u);
  // A gap between two units (a join) starts a new packet, and so does a unit that had a stamp
  // of its own.
  units[2].pts += 100;
  EXPECT_EQ(units_for_packet(kTrackAc3, units, 0, 3), 2u);
  units[1].stamped = true;
  EXPECT_EQ(units_for_packet(kTrackAc3, units, 0, 3), 1u);
  units[1].stamped = false;
  const int32_t lpcm = kMpegAudioSlots + kAc3DtsSlots + 1;
  packet_payloads(lpcm, units, 0, 2, &payloads);
  EXPECT_EQ(std::vector<uint8_t>(payloads[0].begin(), payloads[0].begin() + 7),
            (std::vector<uint8_t>{0xA1, 2, 0, 4, 0, 0x01, 0}));
  // A subpicture unit longer than a payload runs on in payloads with its substream id only.
  std::deque<TrackUnit> spu(1);
  spu[0].bytes.assign(5000, 0x44);
  const int32_t sub = kMpegAudioSlots + kAc3DtsSlots + kLpcmSlots + 3;
  EXPECT_EQ(slot_substream(sub), 0x23);
  packet_payloads(sub, spu, 0, 1, &payloads);
  ASSERT_EQ(payloads.size(), 3u);
  size_t total = 0;
  for (const auto& p : payloads) {
    EXPECT_EQ(p[0], 0x23);
    total += p.size() - 1;
  }
  EXPECT_EQ(total, 5000u);
}

// Bytes of no kind, and headers that lie, never make a unit run past what was fed.
TEST(TrackUnits, HostileBytesAreBounded) {
  std::mt19937 rng(11);
  for (TrackKind kind : {kTrackMpegAudio, kTrackAc3, kTrackDts, kTrackLpcm, kTrackSubpicture}) {
    TrackFramer framer(kind);
    int64_t fed = 0, out = 0;
    for (int32_t k = 0; k < 200; ++k) {
      std::vector<uint8_t> data(rng() % 3000);
      for (uint8_t& b : data) b = static_cast<uint8_t>(rng() % 4 == 0 ? 0x0B + (rng() % 2) * 0x6C : rng());
      const uint64_t pts = rng() % 100000;
      std::vector<uint8_t> sub;
      if (kind == kTrackAc3) sub = {0x80, 1, 0, 1};
      if (kind == kTrackDts) sub = {0x88, 1, 0, 1};
      if (kind == kTrackLpcm) sub = {0xA0, 1, static_cast<uint8_t>(rng()), static_cast<uint8_t>(rng()), 0, static_cast<uint8_t>(rng()), 0};
      if (kind == kTrackSubpicture) sub = {0x20};
      const auto p = pes(kind == kTrackMpegAudio ? 0xC0 : 0xBD, sub, data.data(), data.size(), rng() % 2 ? &pts : nullptr);
      const PacketTrack c = classify_packet(p.data(), static_cast<int32_t>(p.size()));
      ASSERT_EQ(c.kind, kind);
      ASSERT_TRUE(framer.feed(c, p.data(), static_cast<int32_t>(p.size())));
      fed += static_cast<int64_t>(data.size());
      framer.split(false, [&](TrackUnit&& u) { out += static_cast<int64_t>(u.bytes.size()); });
    }
    framer.split(true, [&](TrackUnit&& u) { out += static_cast<int64_t>(u.bytes.size()); });
    EXPECT_LE(out + framer.bytes_passed_over(), fed) << kind;
  }
  // E-AC-3 syncs 4 bytes apart whose sizes say 4 bytes (found by fuzzing): no unit is shorter
  // than the header that gives its length.
  {
    const uint8_t media[] = {0x0B, 0x77, 0x00, 0x01, 0x0B, 0x77, 0x6B, 0xF1, 0x30, 0x0C,
                             0x00, 0x80, 0x07, 0x2E, 0x2E, 0x2E, 0x2E, 0x2E};
    const uint64_t pts = 48120;
    const auto p = pes(0xBD, {0x80, 1, 0, 1}, media, sizeof media, &pts);
    TrackFramer framer(kTrackAc3);
    ASSERT_TRUE(framer.feed(classify_packet(p.data(), static_cast<int32_t>(p.size())), p.data(),
                            static_cast<int32_t>(p.size())));
    framer.split(true, [&](TrackUnit&& u) {
      const FrameHeader h = ac3_frame_header(u.bytes.data(), static_cast<int32_t>(u.bytes.size()));
      EXPECT_EQ(h.length, static_cast<int32_t>(u.bytes.size()));
    });
  }
  // Packets too short for their substream header belong to no track.
  const uint8_t short_ac3[] = {0, 0, 1, 0xBD, 0, 5, 0x81, 0, 0, 0x80, 1};
  EXPECT_EQ(classify_packet(short_ac3, sizeof short_ac3).slot, -1);
  const uint8_t other[] = {0, 0, 1, 0xBD, 0, 7, 0x81, 0, 0, 0xFF, 1, 0, 1};
  EXPECT_EQ(classify_packet(other, sizeof other).slot, -1);
}

}  // namespace

// The streams made the way recordings come (scripts/fixtures.d/80-recordings.sh): each holds the
// tracks its name promises, and the whole-edit checks of every track (audio frames, LPCM
// samples, subtitle units, the sound's offset to the pictures) accept each stream compared with
// itself or with a plain copy, and object to copies whose sound is moved or cut short.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "support/edit_checks.h"
#include "support/test_support.h"

using namespace testing_support;

namespace {

struct FixtureTracks {
  const char* name;
  // Every track as "kind:codec", audio with "/rate"; in any order.
  std::vector<std::string> tracks;
  int32_t width;
  int32_t height;
};

const std::vector<FixtureTracks>& Recordings() {
  const std::string nav = "d:dvd_nav_packet", m2v = "v:mpeg2video", ac3 = "a:ac3/48000", mp2 = "a:mp2/48000";
  static const std::vector<FixtureTracks> all = {
      {"rec_dvd_ac3.vob", {nav, m2v, ac3}, 720, 576},
      {"rec_dvd_lpcm.vob", {nav, m2v, "a:pcm_dvd/48000"}, 720, 576},
      {"rec_dvd_two_tracks.vob", {nav, m2v, ac3, mp2}, 720, 576},
      {"rec_dvd_subs.vob", {nav, m2v, ac3, "s:dvd_subtitle"}, 720, 576},
      {"rec_dvdauthor.vob", {nav, m2v, ac3}, 352, 288},
      {"rec_mplex_f8.mpg", {nav, m2v, ac3}, 352, 288},
      {"rec_mpegpsmux.mpg", {m2v, mp2}, 352, 288},
      {"rec_packets_512.mpg", {m2v, mp2}, 352, 288},
      {"rec_packets_16k.mpg", {m2v, mp2}, 352, 288},
      {"rec_svcd.mpg", {m2v, "a:mp2/44100"}, 480, 576},
      {"rec_audio_ahead.mpg", {m2v, mp2}, 352, 288},
      {"rec_audio_behind.mpg", {m2v, mp2}, 352, 288},
      {"rec_gop30_mpeg2enc.mpg", {m2v, mp2}, 352, 288},
      {"rec_gop_headers_some.mpg", {m2v, mp2}, 352, 288},
      {"rec_one_seqhdr.mpg", {m2v, mp2}, 352, 288},
      {"rec_joined_reset.mpg", {m2v, mp2}, 352, 288},
      {"rec_wrap.mpg", {m2v, mp2}, 352, 288},
      {"rec_pulldown_ac3.mpg", {nav, m2v, ac3}, 352, 480},
      {"rec_ts_to_ps.mpg", {m2v, ac3, mp2}, 720, 576},
      {"rec_1080i_ac3.mpg", {m2v, ac3}, 1920, 1080},
  };
  return all;
}

std::vector<std::string> track_names(const std::vector<ProbedTrack>& tracks) {
  std::vector<std::string> names;
  for (const ProbedTrack& t : tracks)
    names.push_back(std::string(1, t.kind) + ":" + t.codec + (t.kind == 'a' ? "/" + std::to_string(t.sample_rate) : ""));
  std::sort(names.begin(), names.end());
  return names;
}

class RecordingTracks : public ::testing::TestWithParam<FixtureTracks> {};

TEST_P(RecordingTracks, HoldsTheTracksItsNamePromises) {
  const FixtureTracks& f = GetParam();
  const std::string path = fixture(f.name);
  ASSERT_TRUE(std::filesystem::exists(path)) << path;
  const std::vector<ProbedTrack> tracks = probe_tracks(path);
  std::vector<std::string> want = f.tracks;
  std::sort(want.begin(), want.end());
  EXPECT_EQ(track_names(tracks), want);
  auto video = std::find_if(tracks.begin(), tracks.end(), [](const ProbedTrack& t) { return t.kind == 'v'; });
  ASSERT_NE(video, tracks.end());
  EXPECT_EQ(video->width, f.width);
  EXPECT_EQ(video->height, f.height);
  for (const ProbedTrack& t : tracks) {
    if (t.kind == 'a') {
      EXPECT_EQ(t.channels, 2) << t.codec;
    }
  }
  // Enough I-frames for ranges in the whole-edit tables.
  const std::vector<ProbedPicture> pictures = probe_pictures(path);
  EXPECT_GE(std::count_if(pictures.begin(), pictures.end(), [](const ProbedPicture& p) { return p.type == 'I'; }), 6);
}

INSTANTIATE_TEST_SUITE_P(Recordings, RecordingTracks, ::testing::ValuesIn(Recordings()),
                         [](const auto& info) {
                           std::string n = info.param.name;
                           std::replace_if(n.begin(), n.end(), [](char c) { return !std::isalnum(c); }, '_');
                           return n;
                         });

// What each check says of `output` as an edit of `input` over one range that spans the whole
// input, the output's time standing where its first picture stands: one line per check and track.
struct CheckResult {
  std::string check;
  std::string faults;
};

std::vector<CheckResult> whole_file_checks(const std::string& input, const std::string& output) {
  const std::vector<ProbedPacket> in = probe_packets(input), out = probe_packets(output);
  int64_t from = -1, to = -1, in_video = -1, out_video = -1;
  for (const ProbedPacket& p : in) {
    if (p.pts < 0 || p.kind == 'd') continue;
    from = from < 0 ? p.pts : std::min(from, p.pts);
    to = std::max(to, p.pts + std::max<int64_t>(p.duration, 1));
    if (p.kind == 'v') in_video = in_video < 0 ? p.pts : std::min(in_video, p.pts);
  }
  for (const ProbedPacket& p : out)
    if (p.kind == 'v' && p.pts >= 0) out_video = out_video < 0 ? p.pts : std::min(out_video, p.pts);
  const std::vector<TimeSpan> spans = {{from, to}};
  const int64_t start = from + (out_video - in_video);
  std::vector<CheckResult> results;
  const std::vector<ProbedTrack> in_tracks = probe_tracks(input), out_tracks = probe_tracks(output);
  for (const ProbedTrack& t : in_tracks) {
    if (t.kind != 'a' || t.codec.rfind("pcm", 0) == 0) continue;
    const ProbedTrack* o = matching_track(out_tracks, t);
    results.push_back({"frames " + t.codec, o ? audio_faults(packets_of(in, t.stream), packets_of(out, o->stream), spans, start)
                                              : "no such track in the output"});
  }
  const bool lpcm = std::any_of(in_tracks.begin(), in_tracks.end(),
                                [](const ProbedTrack& t) { return t.codec.rfind("pcm", 0) == 0; });
  if (lpcm) results.push_back({"lpcm", lpcm_faults(input, output, spans, start)});
  const bool subtitles =
      std::any_of(in_tracks.begin(), in_tracks.end(), [](const ProbedTrack& t) { return t.kind == 's'; });
  if (subtitles) results.push_back({"subtitles", subtitle_faults(in, out, spans, start)});
  results.push_back({"offset", audio_offset_faults(in, out, spans, start)});
  return results;
}

class RecordingChecks : public ::testing::TestWithParam<FixtureTracks> {};

TEST_P(RecordingChecks, AcceptTheStreamComparedWithItself) {
  const std::string path = fixture(GetParam().name);
  for (const CheckResult& r : whole_file_checks(path, path)) EXPECT_EQ(r.faults, "") << r.check;
}

INSTANTIATE_TEST_SUITE_P(Recordings, RecordingChecks, ::testing::ValuesIn(Recordings()),
                         [](const auto& info) {
                           std::string n = info.param.name;
                           std::replace_if(n.begin(), n.end(), [](char c) { return !std::isalnum(c); }, '_');
                           return n;
                         });

// Copies of a stream made with ffmpeg: a plain copy of every track, the same with the sound (or
// the subtitles) stamped 0.2 s late; the stream's first 55 % of bytes; the stream with three
// AC-3 or LPCM packets halfway turned into padding.
enum class Copy { kPlain, kSoundLate, kSubtitlesLate, kTruncated, kSoundGap };

// The bytes with the three private-stream-1 packets of AC-3 or LPCM at the middle of all of them
// made padding packets.
std::vector<uint8_t> with_sound_gap(std::vector<uint8_t> b) {
  std::vector<size_t> sound;  // where each such packet starts
  size_t i = 0;
  while (i + 9 < b.size()) {
    if (b[i] != 0 || b[i + 1] != 0 || b[i + 2] != 1) {
      ++i;
      continue;
    }
    const uint8_t code = b[i + 3];
    if (code == 0xBA) {
      i += 14 + (b[i + 13] & 7);
    } else if (code >= 0xBB) {
      const size_t size = 6 + (size_t(b[i + 4]) << 8 | b[i + 5]);
      const size_t payload = i + 9 + b[i + 8];
      if (code == 0xBD && payload < b.size() && (b[payload] & 0xF0) != 0x20) sound.push_back(i);
      i += size;
    } else {
      ++i;
    }
  }
  for (size_t k = sound.size() / 2; k < sound.size() / 2 + 3 && k < sound.size(); ++k) {
    const size_t at = sound[k], size = size_t(b[at + 4]) << 8 | b[at + 5];
    b[at + 3] = 0xBE;
    std::fill(b.begin() + static_cast<ptrdiff_t>(at + 6), b.begin() + static_cast<ptrdiff_t>(at + 6 + size), 0xFF);
  }
  return b;
}

std::string make_copy(const std::string& input, Copy how, const std::string& dir) {
  const std::string out = dir + "/copy.vob";
  const bool dvd = input.size() > 4 && input.substr(input.size() - 4) == ".vob";
  const std::string format = dvd ? "dvd" : "vob";
  std::string maps;
  switch (how) {
    case Copy::kPlain:
      maps = " -map 0:v -map 0:a -map 0:s?";
      break;
    case Copy::kSoundLate:
      maps = " -itsoffset 0.2 -i " + sh_quote(input) + " -map 0:v -map 1:a -map 0:s?";
      break;
    case Copy::kSubtitlesLate:
      maps = " -itsoffset 0.2 -i " + sh_quote(input) + " -map 0:v -map 0:a -map 1:s";
      break;
    case Copy::kSoundGap:
      write_file(out, with_sound_gap(read_file(input)));
      return out;
    case Copy::kTruncated: {
      const std::vector<uint8_t> bytes = read_file(input);
      write_file(out, std::vector<uint8_t>(bytes.begin(), bytes.begin() + static_cast<ptrdiff_t>(bytes.size() * 55 / 100)));
      return out;
    }
  }
  const int status = run("ffmpeg -nostdin -loglevel fatal -y -copyts -i " + sh_quote(input) + maps +
                         " -c copy -fflags +bitexact -f " + format + " " + sh_quote(out));
  return status == 0 ? out : std::string();
}

struct CopyCase {
  const char* fixture;
  Copy how;
  // The checks that must object, by the name whole_file_checks gives them; every other must not.
  std::vector<std::string> objecting;
  const char* name;
};

class RecordingCopies : public ::testing::TestWithParam<CopyCase> {};

TEST_P(RecordingCopies, ChecksObjectToWhatTheCopyBroke) {
  const CopyCase& c = GetParam();
  const std::string dir = temp_dir();
  const std::string input = fixture(c.fixture);
  const std::string copy = make_copy(input, c.how, dir);
  ASSERT_FALSE(copy.empty());
  const std::vector<CheckResult> results = whole_file_checks(input, copy);
  for (const std::string& name : c.objecting)
    EXPECT_TRUE(std::any_of(results.begin(), results.end(), [&](const CheckResult& r) { return r.check == name; }))
        << "no check " << name;
  for (const CheckResult& r : results) {
    const bool objects = std::find(c.objecting.begin(), c.objecting.end(), r.check) != c.objecting.end();
    if (objects)
      EXPECT_NE(r.faults, "") << r.check;
    else
      EXPECT_EQ(r.faults, "") << r.check;
  }
}

const std::vector<CopyCase> kCopies = {
    {"rec_dvd_lpcm.vob", Copy::kPlain, {}, "lpcm_plain"},
    {"rec_dvd_lpcm.vob", Copy::kSoundLate, {"lpcm", "offset"}, "lpcm_sound_late"},
    {"rec_dvd_lpcm.vob", Copy::kTruncated, {"lpcm"}, "lpcm_truncated"},
    {"rec_dvd_lpcm.vob", Copy::kSoundGap, {"lpcm"}, "lpcm_gap"},
    {"rec_dvd_subs.vob", Copy::kPlain, {}, "subs_plain"},
    {"rec_dvd_subs.vob", Copy::kSoundLate, {"frames ac3", "offset"}, "subs_sound_late"},
    {"rec_dvd_subs.vob", Copy::kSubtitlesLate, {"subtitles"}, "subs_late"},
    {"rec_dvd_subs.vob", Copy::kTruncated, {"frames ac3", "subtitles"}, "subs_truncated"},
    {"rec_dvd_two_tracks.vob", Copy::kPlain, {}, "two_tracks_plain"},
    {"rec_dvd_two_tracks.vob", Copy::kSoundLate, {"frames ac3", "frames mp2", "offset"}, "two_tracks_sound_late"},
    {"rec_dvd_two_tracks.vob", Copy::kTruncated, {"frames ac3", "frames mp2"}, "two_tracks_truncated"},
    {"rec_dvd_two_tracks.vob", Copy::kSoundGap, {"frames ac3"}, "two_tracks_ac3_gap"},
    {"rec_ts_to_ps.mpg", Copy::kSoundLate, {"frames ac3", "frames mp2", "offset"}, "ts_to_ps_sound_late"},
    {"rec_mpegpsmux.mpg", Copy::kPlain, {}, "mpegpsmux_plain"},
    {"rec_mpegpsmux.mpg", Copy::kSoundLate, {"frames mp2", "offset"}, "mpegpsmux_sound_late"},
};

INSTANTIATE_TEST_SUITE_P(Recordings, RecordingCopies, ::testing::ValuesIn(kCopies),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace

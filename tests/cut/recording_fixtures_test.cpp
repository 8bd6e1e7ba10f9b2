// The streams made the way recordings come (scripts/fixtures.d/80-recordings.sh): each holds the
// tracks its name promises, and the whole-edit checks of every track (audio frames, LPCM
// samples, subtitle units, the sound's offset to the pictures) accept each stream compared with
// itself or with a plain copy, and object to copies whose sound is moved or cut short.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <sstream>

#include "support/edit_checks.h"
#include "support/test_support.h"

using namespace testing_support;

namespace {

// A recording fixture and what probing it must find: its file name, its tracks, and the size of
// its video pictures.
struct FixtureTracks {
  const char* name;
  // Every track as "kind:codec", audio with "/rate"; in any order.
  std::vector<std::string> tracks;
  int32_t width;
  int32_t height;
};

void PrintTo(const FixtureTracks& f, std::ostream* os) { *os << f.name; }

// The table is built once, on the first call. The short names only serve to write it. Each entry's
// tracks are sorted before comparison, so their order here does not matter.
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

// Renders each probed track in the table's "kind:codec" form and adds the rate only for audio, so
// kind 'a', codec ac3 and rate 48000 give "a:ac3/48000". Sorting the result lets it be compared
// with a sorted table entry whatever order the probe lists tracks in.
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
  // Stops at once with the path if the fixture was never made, rather than probing a missing file.
  ASSERT_TRUE(std::filesystem::exists(path)) << path;
  const std::vector<ProbedTrack> tracks = probe_tracks(path);
  std::vector<std::string> want = f.tracks;
  std::sort(want.begin(), want.end());
  EXPECT_EQ(track_names(tracks), want);
  // Only the first video track found is measured. Without one the size checks cannot run, hence
  // the ASSERT.
  auto video = std::find_if(tracks.begin(), tracks.end(), [](const ProbedTrack& t) { return t.kind == 'v'; });
  ASSERT_NE(video, tracks.end());
  EXPECT_EQ(video->width, f.width);
  EXPECT_EQ(video->height, f.height);
  // Every audio track must be stereo, whatever its codec.
  for (const ProbedTrack& t : tracks) {
    if (t.kind == 'a') {
      EXPECT_EQ(t.channels, 2) << t.codec;
    }
  }
  // Enough I-frames for ranges in the whole-edit tables.
  const std::vector<ProbedPicture> pictures = probe_pictures(path);
  EXPECT_GE(std::count_if(pictures.begin(), pictures.end(), [](const ProbedPicture& p) { return p.type == 'I'; }), 6);
}

// The test name is the file name with every character other than a letter or digit made an
// underscore, so "rec_dvd_ac3.vob" becomes "rec_dvd_ac3_vob".
INSTANTIATE_TEST_SUITE_P(Recordings, RecordingTracks, ::testing::ValuesIn(Recordings()),
                         [](const auto& info) {
                           std::string n = info.param.name;
                           std::replace_if(n.begin(), n.end(), [](char c) { return !std::isalnum(c); }, '_');
                           return n;
                         });

// What makes each stream special, seen from outside: "" when it holds, else what was found.
struct Property {
  // The fixture file the check runs on; name becomes the test instance's name.
  const char* fixture;
  const char* name;
  // Given the fixture's full path, returns "" or a description of what it found instead.
  std::function<std::string(const std::string& path)> check;
};

void PrintTo(const Property& p, std::ostream* os) { *os << p.fixture << " " << p.name; }

// Counts every place where the bytes 00 00 01 are followed by code, stepping one byte at a time. A
// match inside a payload counts too, and the last three bytes can start none.
size_t count_codes(const std::vector<uint8_t>& b, uint8_t code) {
  size_t n = 0;
  for (size_t i = 0; i + 3 < b.size(); ++i)
    if (b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1 && b[i + 3] == code) ++n;
  return n;
}

// The size of every pack (from one pack header to the next).
std::vector<size_t> pack_sizes(const std::vector<uint8_t>& b) {
  std::vector<size_t> starts, sizes;
  for (size_t i = 0; i + 3 < b.size(); ++i)
    if (b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1 && b[i + 3] == 0xBA) starts.push_back(i);
  // Each size is the distance between neighbouring pack starts. So n pack headers give n-1 sizes
  // and the last pack is never measured; fewer than two headers give no sizes at all.
  for (size_t k = 1; k < starts.size(); ++k) sizes.push_back(starts[k] - starts[k - 1]);
  return sizes;
}

// Holds only when more than ten packs were measured and every one is exactly size bytes; otherwise
// it reports how many differ, such as "3 of 40 packs are not 512 bytes".
std::string equal_packs(const std::string& path, size_t size) {
  const std::vector<size_t> sizes = pack_sizes(read_file(path));
  const auto odd = std::count_if(sizes.begin(), sizes.end(), [&](size_t s) { return s != size; });
  return sizes.size() > 10 && odd == 0 ? "" : std::to_string(odd) + " of " + std::to_string(sizes.size()) + " packs are not " + std::to_string(size) + " bytes";
}

// For each audio packet, the PTS of the video packet stored last before it minus its own, in
// seconds; the median of them: negative when the sound stands before the pictures of its time.
double sound_placement(const std::string& path) {
  std::string out;
  // ffprobe prints one line per packet as "codec_type,pts,pos".
  run("ffprobe -v error -show_entries packet=codec_type,pts,pos -of csv=p=0 " + sh_quote(path), &out);
  std::vector<std::pair<int64_t, int64_t>> video;  // pos, pts
  std::vector<std::pair<int64_t, int64_t>> audio;
  for (const std::string& line : lines_of(out)) {
    std::istringstream in(line);
    std::string kind, pts, pos;
    std::getline(in, kind, ',');
    std::getline(in, pts, ',');
    std::getline(in, pos, ',');
    // Packets without a stamp or a byte position cannot be placed, so they are skipped.
    if (pts.empty() || pts == "N/A" || pos.empty() || pos == "N/A") continue;
    (kind == "video" ? video : audio).push_back({std::atoll(pos.c_str()), std::atoll(pts.c_str())});
  }
  std::vector<double> d;
  for (auto [pos, pts] : audio) {
    // Searching with (pos, INT64_MAX) finds the first video packet stored after the audio packet,
    // even one sharing its pos; the one before it is the last stored at or before it. The search
    // relies on the video entries ascending in pos.
    auto it = std::upper_bound(video.begin(), video.end(), std::make_pair(pos, INT64_MAX));
    // Stamps count a 90 kHz clock: an audio packet with PTS 180000 stored after a video packet
    // with PTS 90000 gives (90000 - 180000) / 90000 = -1.0 s. Audio packets with no video stored
    // before them are left out.
    if (it != video.begin()) d.push_back(double(std::prev(it)->second - pts) / 90000);
  }
  // When no audio packet could be placed, the result reads as no offset.
  if (d.empty()) return 0;
  std::sort(d.begin(), d.end());
  // For an even count this takes the upper of the two middle values, and a few stray packets
  // cannot move the median far.
  return d[d.size() / 2];
}

// Indexes are positions in the probe's picture list. Each gap between neighbouring I-frames
// outside [low, high] is reported: I-frames at 0, 30 and 95 with low 30 and high 62 give " 65".
// Fewer than two I-frames report nothing.
std::string i_frame_spacing(const std::string& path, size_t low, size_t high) {
  const std::vector<ProbedPicture> pictures = probe_pictures(path);
  std::vector<size_t> at;
  for (size_t k = 0; k < pictures.size(); ++k)
    if (pictures[k].type == 'I') at.push_back(k);
  std::ostringstream bad;
  for (size_t k = 1; k < at.size(); ++k)
    if (at[k] - at[k - 1] < low || at[k] - at[k - 1] > high) bad << " " << at[k] - at[k - 1];
  return bad.str().empty() ? "" : "I-frames apart by" + bad.str();
}

const std::vector<Property>& Properties() {
  // Each entry pairs a fixture with one trait that sets it apart, and the test runs the check on
  // that fixture's path.
  static const std::vector<Property> all = {
      {"rec_dvd_subs.vob", "three_subtitles",
       [](const std::string& path) {
         size_t n = 0;
         // Only subtitle packets that carry a stamp count as units.
         for (const ProbedPacket& p : probe_packets(path)) n += p.kind == 's' && p.pts >= 0;
         return n == 3 ? std::string() : std::to_string(n) + " subtitle units";
       }},
      {"rec_dvdauthor.vob", "navigation_packs_filled_in",
       [](const std::string& path) {
         // The same stream as the multiplexer wrote it, but for what the authoring tool writes
         // into the navigation packs.
         const std::vector<uint8_t> authored = read_file(path), muxed = read_file(fixture("rec_mplex_f8.mpg"));
         // The authored file must have exactly the multiplexer's length yet differ from it, and
         // the 0xBF start code must appear at least seven times.
         if (authored.size() != muxed.size()) return std::string("sizes differ");
         if (authored == muxed) return std::string("the bytes are the multiplexer's");
         return count_codes(authored, 0xBF) >= 7 ? std::string() : std::string("few navigation packets");
       }},
      {"rec_mpegpsmux.mpg", "packs_of_many_sizes",
       [](const std::string& path) {
         const std::vector<size_t> sizes = pack_sizes(read_file(path));
         const std::set<size_t> distinct(sizes.begin(), sizes.end());
         // Needs more than three distinct sizes among the measured packs.
         return distinct.size() > 3 ? std::string() : std::to_string(distinct.size()) + " pack sizes";
       }},
      {"rec_packets_512.mpg", "packs_of_512", [](const std::string& path) { return equal_packs(path, 512); }},
      {"rec_packets_16k.mpg", "packs_of_16384", [](const std::string& path) { return equal_packs(path, 16384); }},
      {"rec_audio_ahead.mpg", "sound_a_second_before",
       [](const std::string& path) {
         const double d = sound_placement(path);
         // Accepts a median strictly between -1.3 and -0.7 s, about one second before the
         // pictures.
         return d < -0.7 && d > -1.3 ? std::string() : "the sound stands " + std::to_string(d) + " s from its pictures";
       }},
      {"rec_audio_behind.mpg", "sound_a_second_after",
       [](const std::string& path) {
         const double d = sound_placement(path);
         return d > 0.7 && d < 1.3 ? std::string() : "the sound stands " + std::to_string(d) + " s from its pictures";
       }},
      // In display order the I-frame after a group of 60 comes after the two B pictures coded
      // behind it.
      {"rec_gop30_mpeg2enc.mpg", "groups_of_30_to_60", [](const std::string& path) { return i_frame_spacing(path, 30, 62); }},
      {"rec_gop_headers_some.mpg", "gop_headers_on_some_i_frames",
       [](const std::string& path) {
         // GOP headers are counted in the video elementary stream that ffmpeg extracts. The check
         // wants more than one header, and at least three I-frames for every two headers: 4
         // headers need at least 4 * 3 / 2 = 6 I-frames.
         const size_t gops = count_codes(ffmpeg_video_es(path), 0xB8);
         const std::vector<ProbedPicture> pictures = probe_pictures(path);
         const auto intra = std::count_if(pictures.begin(), pictures.end(), [](const ProbedPicture& p) { return p.type == 'I'; });
         return gops > 1 && static_cast<int64_t>(gops) * 3 / 2 <= intra
                    ? std::string()
                    : std::to_string(gops) + " GOP headers for " + std::to_string(intra) + " I-frames";
       }},
      {"rec_one_seqhdr.mpg", "one_sequence_header",
       [](const std::string& path) {
         // Exactly one sequence header may occur in the whole video elementary stream.
         const size_t n = count_codes(ffmpeg_video_es(path), 0xB3);
         return n == 1 ? std::string() : std::to_string(n) + " sequence headers";
       }},
      {"rec_joined_reset.mpg", "two_sizes_stamps_restart",
       [](const std::string& path) {
         std::string out;
         run("ffprobe -v error -select_streams v:0 -show_entries frame=width,height -of csv=p=0 " + sh_quote(path), &out);
         std::vector<std::string> sizes;
         // Consecutive frames of the same size collapse into one line, so the list holds each run
         // of sizes in order.
         for (const std::string& l : lines_of(out))
           if (sizes.empty() || sizes.back() != l) sizes.push_back(l);
         int64_t last = -1;
         size_t drops = 0;
         for (const ProbedPacket& p : probe_packets(path))
           if (p.kind == 'v' && p.dts >= 0) {
             // A restart is a video DTS more than one second (90000 ticks) below the one before
             // it.
             drops += last >= 0 && p.dts < last - 90000;
             last = p.dts;
           }
         // Holds only for a 352x288 run followed by a 480x576 run, with exactly one restart.
         return sizes == std::vector<std::string>{"352,288,", "480,576,"} && drops == 1
                    ? std::string()
                    : std::to_string(sizes.size()) + " picture sizes, " + std::to_string(drops) + " restarts";
       }},
      {"rec_wrap.mpg", "stamps_pass_2_33",
       [](const std::string& path) {
         // Carried on past 2^33 by the probe: the stamps in the file start below it and wrap.
         int64_t first = -1, last = -1;
         for (const ProbedPacket& p : probe_packets(path))
           if (p.kind == 'v' && p.pts >= 0) {
             first = first < 0 ? p.pts : std::min(first, p.pts);
             last = std::max(last, p.pts);
           }
         // 33-bit stamps wrap at 2^33. The video must start more than one second below that point
         // and end more than one second above it.
         const int64_t wrap = int64_t(1) << 33;
         return first < wrap - 90000 && last > wrap + 90000
                    ? std::string()
                    : "video from " + std::to_string(first) + " to " + std::to_string(last);
       }},
      {"rec_pulldown_ac3.mpg", "repeated_fields",
       [](const std::string& path) {
         const std::vector<ProbedPicture> pictures = probe_pictures(path);
         const auto repeated = std::count_if(pictures.begin(), pictures.end(), [](const ProbedPicture& p) { return p.repeat > 0; });
         // Exactly half of all pictures must repeat a field, such as 12 of 24.
         return repeated * 2 == static_cast<int64_t>(pictures.size())
                    ? std::string()
                    : std::to_string(repeated) + " of " + std::to_string(pictures.size()) + " pictures repeat a field";
       }},
      {"rec_1080i_ac3.mpg", "top_field_first",
       [](const std::string& path) {
         std::string out;
         run("ffprobe -v error -select_streams v:0 -show_entries stream=field_order -of csv=p=0 " + sh_quote(path), &out);
         // The field order text must begin with "tt".
         return out.find("tt") == 0 ? std::string() : "field order " + out;
       }},
  };
  return all;
}

class RecordingProperties : public ::testing::TestWithParam<Property> {};

TEST_P(RecordingProperties, ShowWhatTheirNameSays) {
  // An empty string means the trait holds; otherwise the check's own words appear in the failure.
  EXPECT_EQ(GetParam().check(fixture(GetParam().fixture)), "") << GetParam().fixture;
}

INSTANTIATE_TEST_SUITE_P(Recordings, RecordingProperties, ::testing::ValuesIn(Properties()),
                         [](const auto& info) { return std::string(info.param.name); });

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
    // The range ends at the latest stamp plus its duration, counted as at least one tick, so a
    // packet with no duration still falls inside. Navigation packets are ignored for both ends.
    to = std::max(to, p.pts + std::max<int64_t>(p.duration, 1));
    if (p.kind == 'v') in_video = in_video < 0 ? p.pts : std::min(in_video, p.pts);
  }
  for (const ProbedPacket& p : out)
    if (p.kind == 'v' && p.pts >= 0) out_video = out_video < 0 ? p.pts : std::min(out_video, p.pts);
  const std::vector<TimeSpan> spans = {{from, to}};
  // Shifts the range start by how far the output's first picture moved. With from 86400, input
  // video first at 90000 and output video first at 0, start is 86400 - 90000 = -3600. A stream
  // compared with itself gives start == from.
  const int64_t start = from + (out_video - in_video);
  std::vector<CheckResult> results;
  const std::vector<ProbedTrack> in_tracks = probe_tracks(input), out_tracks = probe_tracks(output);
  for (const ProbedTrack& t : in_tracks) {
    // PCM tracks get no frame check here; all of them are covered by the single lpcm check below.
    if (t.kind != 'a' || t.codec.rfind("pcm", 0) == 0) continue;
    const ProbedTrack* o = matching_track(out_tracks, t);
    // A track with no match in the output still yields a line, and its text makes that line count
    // as an objection.
    results.push_back({"frames " + t.codec, o ? audio_faults(packets_of(in, t.stream), packets_of(out, o->stream), spans, start)
                                              : "no such track in the output"});
  }
  const bool lpcm = std::any_of(in_tracks.begin(), in_tracks.end(),
                                [](const ProbedTrack& t) { return t.codec.rfind("pcm", 0) == 0; });
  if (lpcm) results.push_back({"lpcm", lpcm_faults(input, output, spans, start)});
  const bool subtitles =
      std::any_of(in_tracks.begin(), in_tracks.end(), [](const ProbedTrack& t) { return t.kind == 's'; });
  if (subtitles) results.push_back({"subtitles", subtitle_faults(in, out, spans, start)});
  // The offset check runs for every stream and is always the last line.
  results.push_back({"offset", audio_offset_faults(in, out, spans, start)});
  return results;
}

class RecordingChecks : public ::testing::TestWithParam<FixtureTracks> {};

TEST_P(RecordingChecks, AcceptTheStreamComparedWithItself) {
  const std::string path = fixture(GetParam().name);
  // A stream must pass every check against its own bytes.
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
  // Walks MPEG program stream headers; bytes that do not start a 00 00 01 prefix are stepped over
  // one at a time.
  while (i + 9 < b.size()) {
    if (b[i] != 0 || b[i + 1] != 0 || b[i + 2] != 1) {
      ++i;
      continue;
    }
    const uint8_t code = b[i + 3];
    if (code == 0xBA) {
      // A pack header is 14 bytes plus the stuffing count held in the low three bits of its last
      // fixed byte.
      i += 14 + (b[i + 13] & 7);
    } else if (code >= 0xBB) {
      // For codes from 0xBB up, the two bytes after the code give the length of the rest, so the
      // walk jumps the whole packet, six bytes more than that length. The payload starts after
      // nine fixed bytes plus the header-data length in byte 8.
      const size_t size = 6 + (size_t(b[i + 4]) << 8 | b[i + 5]);
      const size_t payload = i + 9 + b[i + 8];
      // Only private-stream-1 packets whose first payload byte is not 0x2_ are kept, which leaves
      // out DVD subtitle sub-streams.
      if (code == 0xBD && payload < b.size() && (b[payload] & 0xF0) != 0x20) sound.push_back(i);
      i += size;
    } else {
      ++i;
    }
  }
  // Takes up to three packets, starting at the middle index. With 10 sound packets that is packets
  // 5, 6 and 7; with 4, only packets 2 and 3.
  for (size_t k = sound.size() / 2; k < sound.size() / 2 + 3 && k < sound.size(); ++k) {
    const size_t at = sound[k], size = size_t(b[at + 4]) << 8 | b[at + 5];
    // Renaming the packet to padding and filling its body with 0xFF keeps its length, so every
    // later packet stays where it was.
    b[at + 3] = 0xBE;
    std::fill(b.begin() + static_cast<ptrdiff_t>(at + 6), b.begin() + static_cast<ptrdiff_t>(at + 6 + size), 0xFF);
  }
  return b;
}

std::string make_copy(const std::string& input, Copy how, const std::string& dir) {
  const std::string out = dir + "/copy.vob";
  // Inputs ending in ".vob" are written with ffmpeg's dvd muxer, all others with its vob muxer.
  const bool dvd = input.size() > 4 && input.substr(input.size() - 4) == ".vob";
  const std::string format = dvd ? "dvd" : "vob";
  std::string maps;
  switch (how) {
    case Copy::kPlain:
      maps = " -map 0:v -map 0:a -map 0:s?";
      break;
    case Copy::kSoundLate:
      // The second input is the same file with its stamps moved 0.2 s later by -itsoffset, so
      // mapping the audio from it makes only the sound late.
      maps = " -itsoffset 0.2 -i " + sh_quote(input) + " -map 0:v -map 1:a -map 0:s?";
      break;
    case Copy::kSubtitlesLate:
      // Subtitles come from the shifted second input without "?", so this copy requires a subtitle
      // track.
      maps = " -itsoffset 0.2 -i " + sh_quote(input) + " -map 0:v -map 0:a -map 1:s";
      break;
    case Copy::kSoundGap:
      // The gap and truncated copies are written straight from bytes without ffmpeg, but land at
      // the same path.
      write_file(out, with_sound_gap(read_file(input)));
      return out;
    case Copy::kTruncated: {
      const std::vector<uint8_t> bytes = read_file(input);
      // Keeps the first 55 % of bytes, rounded down: 1,000,000 bytes give 550,000.
      write_file(out, std::vector<uint8_t>(bytes.begin(), bytes.begin() + static_cast<ptrdiff_t>(bytes.size() * 55 / 100)));
      return out;
    }
  }
  // -copyts keeps the input's stamps, so a plain copy lines up with its input. A failing ffmpeg
  // gives an empty path, which the test stops on.
  const int status = run("ffmpeg -nostdin -loglevel fatal -y -copyts -i " + sh_quote(input) + maps +
                         " -c copy -fflags +bitexact -f " + format + " " + sh_quote(out));
  return status == 0 ? out : std::string();
}

// One copy of one fixture and the checks it must trip.
struct CopyCase {
  const char* fixture;
  Copy how;
  // The checks that must object, by the name whole_file_checks gives them; every other must not.
  std::vector<std::string> objecting;
  const char* name;
};

void PrintTo(const CopyCase& c, std::ostream* os) { *os << c.fixture << " " << c.name; }

class RecordingCopies : public ::testing::TestWithParam<CopyCase> {};

TEST_P(RecordingCopies, ChecksObjectToWhatTheCopyBroke) {
  const CopyCase& c = GetParam();
  const std::string dir = temp_dir();
  const std::string input = fixture(c.fixture);
  const std::string copy = make_copy(input, c.how, dir);
  ASSERT_FALSE(copy.empty());
  const std::vector<CheckResult> results = whole_file_checks(input, copy);
  // A named check that whole_file_checks never produced would pass unnoticed in the loop below, so
  // its presence is required first.
  for (const std::string& name : c.objecting)
    EXPECT_TRUE(std::any_of(results.begin(), results.end(), [&](const CheckResult& r) { return r.check == name; }))
        << "no check " << name;
  // Each line must object exactly when its check is named.
  for (const CheckResult& r : results) {
    const bool objects = std::find(c.objecting.begin(), c.objecting.end(), r.check) != c.objecting.end();
    if (objects)
      EXPECT_NE(r.faults, "") << r.check;
    else
      EXPECT_EQ(r.faults, "") << r.check;
  }
}

// Plain copies must pass every check. Each other case names what its change should trip; late
// sound, for one, trips the check of each compressed sound track, or lpcm, along with the offset
// check.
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

// Names come straight from the case table, which uses only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Recordings, RecordingCopies, ::testing::ValuesIn(kCopies),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace

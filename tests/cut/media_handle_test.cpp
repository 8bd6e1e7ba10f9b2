// The media handle interface: refusals of bad records and handles, opening every kind of input,
// what a handle reports against ffprobe, frames and samples against the decoder and ffmpeg,
// frame types, and cuts through the handle decoded by ffmpeg.
#include "cut/media_handle.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "ps_test_util.h"
#include "support/edit_checks.h"
#include "support/test_support.h"

using namespace testing_support;

namespace {

bool file_exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

// A copy of a fixture in a fresh folder, so that an index file the decoder writes beside its
// input stays out of the fixtures.
std::string copy_fixture(const std::string& name, const std::string& as = "") {
  const std::string path = temp_dir() + "/" + (as.empty() ? name : as);
  write_file(path, read_file(fixture(name)));
  return path;
}

struct HandleCloser {
  void operator()(MediaHandle* h) const { EXPECT_EQ(media_close(h), 0); }
};
using HandlePtr = std::unique_ptr<MediaHandle, HandleCloser>;

HandlePtr open_handle(const std::string& path) {
  MediaHandle* h = reinterpret_cast<MediaHandle*>(0x1);
  const unsigned char cancel = CancelFlag;
  EXPECT_EQ(media_open(path.c_str(), &h), 0) << path;
  CancelFlag = cancel;  // MPEG-1 packet headers raise the cancel request as they are read
  return HandlePtr(h);
}

// key=value lines of ffprobe's default writer without section wrappers.
std::map<std::string, std::string> ffprobe_values(const std::string& path, const std::string& args) {
  std::string out;
  run("ffprobe -v error " + args + " -of default=nw=1 " + sh_quote(path), &out);
  std::map<std::string, std::string> values;
  for (const std::string& line : lines_of(out)) {
    const size_t eq = line.find('=');
    if (eq != std::string::npos && !values.count(line.substr(0, eq)))
      values[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return values;
}

// Picture types ('I', 'P', 'B') in display order.
std::string picture_types(const std::string& path) {
  std::string out;
  run("ffprobe -v error -select_streams v:0 -show_entries frame=pict_type -of csv=p=0 " +
          sh_quote(path),
      &out);
  std::string types;
  for (const std::string& line : lines_of(out)) types += line.substr(0, 1);
  return types;
}

std::vector<std::string> frame_md5s(const std::string& path) { return testing_support::ffmpeg_frame_md5s(path); }

// The sample position, on the handle's time line (0 = the first picture shown), of ffmpeg's
// first decoded audio sample.
int64_t audio_start(const std::string& path, int32_t rate) {
  std::string a, v;
  run("ffprobe -v error -select_streams a:0 -show_entries packet=pts -of csv=p=0 -read_intervals %+#1 " +
          sh_quote(path),
      &a);
  run("ffprobe -v error -select_streams v:0 -show_entries frame=pts -of csv=p=0 -read_intervals %+#1 " +
          sh_quote(path),
      &v);
  return pts_to_samples(std::stoll(a) - std::stoll(v), rate);
}

// The frames a decoder indexes of the ffmpeg_frames that ffmpeg decodes: every one, whether or
// not the stream ends with a sequence end code.
int64_t indexed_frames(const std::string& /*path*/, int64_t ffmpeg_frames) { return ffmpeg_frames; }

// Bytes of a record, to show that a refused call left it as it was.
template <typename T>
std::vector<uint8_t> bytes_of(const T& r) {
  const uint8_t* p = reinterpret_cast<const uint8_t*>(&r);
  return std::vector<uint8_t>(p, p + sizeof(T));
}

}  // namespace

// Every call that takes a record, with a null record, every wrong size worth trying (the packed
// size of a record with pointers among them), on an open handle and after it was closed.
TEST(MediaHandleRefusals, BadRecordsAndClosedHandlesFailAndLeaveTheRecord) {
  const std::string path = copy_fixture("ps_closed.mpg");
  MediaHandle* h = nullptr;
  ASSERT_EQ(media_open(path.c_str(), &h), 0);
  ASSERT_NE(h, nullptr);
  const std::string out = temp_dir() + "/out.mpg";

  int16_t samples[2 * 64] = {};
  std::vector<uint8_t> pixels(352 * 288 * 3, 0xAB);
  struct Call {
    const char* what;
    uint32_t right_size;
    std::vector<uint32_t> wrong_sizes;
    // Runs the call on a record with the given size; returns the result and the record bytes
    // before and after.
    int32_t (*run)(MediaHandle*, uint32_t size, bool null_record, std::vector<uint8_t>* before,
                   std::vector<uint8_t>* after, void* extra);
    void* extra;
  };
  static std::string out_path;
  out_path = out;
  Call calls[] = {
      {"media_get_caps", kMediaCapsSize, {0, 4, 12, 16},
       [](MediaHandle* h, uint32_t size, bool null_record, std::vector<uint8_t>* b, std::vector<uint8_t>* a, void*) {
         MediaCaps r{size, 0xDEADBEEF};
         *b = bytes_of(r);
         int32_t res = media_get_caps(h, null_record ? nullptr : &r);
         *a = bytes_of(r);
         return res;
       },
       nullptr},
      {"media_get_info video", kVideoInfoSize, {0, 28, 36, 40},
       [](MediaHandle* h, uint32_t size, bool null_record, std::vector<uint8_t>* b, std::vector<uint8_t>* a, void*) {
         VideoInfo r;
         std::memset(&r, 0x5C, sizeof r);
         r.size = size;
         *b = bytes_of(r);
         int32_t res = media_get_info(h, kMediaVideo, null_record ? nullptr : &r);
         *a = bytes_of(r);
         return res;
       },
       nullptr},
      {"media_get_info audio", kAudioInfoSize, {0, 28, 36},
       [](MediaHandle* h, uint32_t size, bool null_record, std::vector<uint8_t>* b, std::vector<uint8_t>* a, void*) {
         AudioInfo r;
         std::memset(&r, 0x5C, sizeof r);
         r.size = size;
         *b = bytes_of(r);
         int32_t res = media_get_info(h, kMediaAudio, null_record ? nullptr : &r);
         *a = bytes_of(r);
         return res;
       },
       nullptr},
      {"media_read video", kFrameRequestSize, {0, 16, 24, 28},
       [](MediaHandle* h, uint32_t size, bool null_record, std::vector<uint8_t>* b, std::vector<uint8_t>* a, void* px) {
         FrameRequest r{size, 0, static_cast<uint8_t*>(px), 352 * 3};
         *b = bytes_of(r);
         int32_t res = media_read(h, kMediaVideo, null_record ? nullptr : &r);
         *a = bytes_of(r);
         return res;
       },
       pixels.data()},
      {"media_read audio", kAudioRequestSize, {0, 24, 32},
       [](MediaHandle* h, uint32_t size, bool null_record, std::vector<uint8_t>* b, std::vector<uint8_t>* a, void* s) {
         AudioRequest r{size, 0, 64, 0xEEEE, 0x1234, static_cast<int16_t*>(s)};
         *b = bytes_of(r);
         int32_t res = media_read(h, kMediaAudio, null_record ? nullptr : &r);
         *a = bytes_of(r);
         return res;
       },
       samples},
      {"media_get_frame_type", kFrameTypeQuerySize, {0, 12, 20},
       [](MediaHandle* h, uint32_t size, bool null_record, std::vector<uint8_t>* b, std::vector<uint8_t>* a, void*) {
         FrameTypeQuery r{size, 0, 0x77};
         *b = bytes_of(r);
         int32_t res = media_get_frame_type(h, null_record ? nullptr : &r);
         *a = bytes_of(r);
         return res;
       },
       nullptr},
      {"media_cut", kCutRequestSize, {0, 24, 36, 40},
       [](MediaHandle* h, uint32_t size, bool null_record, std::vector<uint8_t>* b, std::vector<uint8_t>* a, void*) {
         CutRequest r{size, out_path.c_str(), 0, 30, nullptr};
         *b = bytes_of(r);
         int32_t res = media_cut(h, null_record ? nullptr : &r);
         *a = bytes_of(r);
         return res;
       },
       nullptr},
  };
  std::vector<uint8_t> before, after;
  for (const Call& c : calls) {
    SCOPED_TRACE(c.what);
    for (uint32_t size : c.wrong_sizes) {
      EXPECT_EQ(c.run(h, size, false, &before, &after, c.extra), E_FAIL) << "size " << size;
      EXPECT_EQ(before, after) << "size " << size;
    }
    EXPECT_EQ(c.run(h, c.right_size, true, &before, &after, c.extra), E_FAIL) << "null record";
  }
  EXPECT_FALSE(file_exists(out)) << "a refused cut made its output";
  EXPECT_EQ(std::count(pixels.begin(), pixels.end(), 0xAB), static_cast<long>(pixels.size()));
  EXPECT_EQ(std::count(samples, samples + 128, 0), 128);

  // Kinds other than video and audio.
  VideoInfo vinfo{};
  vinfo.size = kVideoInfoSize;
  for (int32_t kind : {0, 3, -1}) {
    EXPECT_EQ(media_get_info(h, kind, &vinfo), E_FAIL) << kind;
    EXPECT_EQ(media_read(h, kind, &vinfo), E_FAIL) << kind;
  }
  // Null destinations and a cut without an output path.
  FrameRequest freq{kFrameRequestSize, 0, nullptr, 352 * 3};
  EXPECT_EQ(media_read(h, kMediaVideo, &freq), E_FAIL);
  AudioRequest areq{kAudioRequestSize, 0, 64, 0, 0, nullptr};
  EXPECT_EQ(media_read(h, kMediaAudio, &areq), E_FAIL);
  CutRequest cut{kCutRequestSize, nullptr, 0, 30, nullptr};
  EXPECT_EQ(media_cut(h, &cut), E_FAIL);

  // Once closed, the handle is refused by every call, a second close included.
  ASSERT_EQ(media_close(h), 0);
  for (const Call& c : calls) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.run(h, c.right_size, false, &before, &after, c.extra), E_FAIL) << "closed handle";
    EXPECT_EQ(before, after);
  }
  EXPECT_EQ(media_close(h), E_FAIL);
  EXPECT_FALSE(file_exists(out));
}

// --- Opening ---

struct OpenCase {
  const char* fixture;
  const char* as;   // the copy's name; empty: the fixture's own
  bool opens;
  uint32_t caps;    // when it opens
  const char* what;
};

class MediaOpen : public ::testing::TestWithParam<OpenCase> {};

TEST_P(MediaOpen, OpensWhatTheDecoderTakesWithAudioWhereTheReaderTakesIt) {
  const OpenCase& c = GetParam();
  const std::string path = copy_fixture(c.fixture, c.as);
  const std::string md5 = md5_file(path);
  MediaHandle* h = reinterpret_cast<MediaHandle*>(0x1);
  const unsigned char cancel = CancelFlag;
  const int32_t r = media_open(path.c_str(), &h);
  CancelFlag = cancel;
  if (!c.opens) {
    EXPECT_EQ(r, E_FAIL);
    EXPECT_EQ(h, nullptr);
    return;
  }
  ASSERT_EQ(r, 0);
  ASSERT_NE(h, nullptr);
  EXPECT_NE(h->video, nullptr);
  EXPECT_EQ(h->audio != nullptr, (c.caps & kMediaHasAudio) != 0);
  MediaCaps caps{kMediaCapsSize, 0xFFFFFFFF};
  EXPECT_EQ(media_get_caps(h, &caps), 0);
  EXPECT_EQ(caps.flags, c.caps);
  AudioInfo ainfo{};
  ainfo.size = kAudioInfoSize;
  if (!(c.caps & kMediaHasAudio)) {
    EXPECT_EQ(media_get_info(h, kMediaAudio, &ainfo), E_FAIL);
    int16_t s[8];
    AudioRequest areq{kAudioRequestSize, 0, 4, 7, 0, s};
    EXPECT_EQ(media_read(h, kMediaAudio, &areq), E_FAIL);
    EXPECT_EQ(areq.returned, 7u);
  }
  EXPECT_EQ(media_close(h), 0);
  EXPECT_EQ(md5_file(path), md5) << "the input was changed";
}

const OpenCase kOpenCases[] = {
    {"ps_closed.mpg", "", true, 3, "program stream with Layer II audio"},
    {"ps_audio_mono.mpg", "", true, 3, "program stream with mono audio"},
    {"ps_dvd.vob", "", true, 3, "DVD program stream"},
    {"ps_mp3_then_mp2.mpg", "", true, 1, "first audio stream Layer III"},
    {"ts_188.ts", "", true, 1, "transport stream: its audio is not read"},
    {"video_open.m2v", "", true, 1, "MPEG-2 elementary stream"},
    {"video.m1v", "", true, 1, "MPEG-1 elementary stream"},
    {"mpeg1_system.mpg", "", false, 0, "MPEG-1 system stream: its packet headers stop the decoder"},
    {"ps_closed.mpg", "Clip.MPG", true, 3, "extension in capitals"},
    {"ps_closed.mpg", "clip.Vob", true, 3, "mixed case"},
    {"ps_closed.mpg", "clip.avi", false, 0, "refused extension"},
    {"ps_closed.mpg", "clip.mp4", false, 0, "refused extension"},
    {"ps_closed.mpg", "clip", false, 0, "no extension"},
    {"ps_closed.mpg", "clip.mpg.part", false, 0, "accepted extension not last"},
    {"mpa_48k_stereo_192k.mp2", "", false, 0, "audio only: no sequence header"},
};

INSTANTIATE_TEST_SUITE_P(Fixtures, MediaOpen, ::testing::ValuesIn(kOpenCases),
                         [](const ::testing::TestParamInfo<OpenCase>& info) {
                           std::string name = std::string(info.param.as[0] ? info.param.as : info.param.fixture);
                           for (char& ch : name)
                             if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           return name + "_" + std::to_string(info.index);
                         });

// A program stream whose every audio packet header lacks the MPEG-2 marker bits: the video
// opens as before and the handle has no audio; the cancel request that the editor's dialog
// takes for a failed open is never raised.
TEST(MediaOpen, AnUnreadableAudioTrackOpensWithoutAudio) {
  std::vector<uint8_t> d = read_file(fixture("ps_closed.mpg"));
  size_t damaged = 0;
  for (size_t i = 0; i + 6 < d.size(); ++i)
    if (d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 1 && d[i + 3] == 0xC0) {
      d[i + 6] = 0x0F;
      ++damaged;
    }
  ASSERT_GT(damaged, 10u);
  const std::string path = temp_dir() + "/no_audio.mpg";
  write_file(path, d);
  CancelFlag = 0;
  MediaHandle* h = nullptr;
  ASSERT_EQ(media_open(path.c_str(), &h), 0);
  EXPECT_EQ(CancelFlag, 0);
  MediaCaps caps{kMediaCapsSize, 0};
  EXPECT_EQ(media_get_caps(h, &caps), 0);
  EXPECT_EQ(caps.flags, 1u);
  EXPECT_EQ(h->audio, nullptr);
  EXPECT_EQ(media_close(h), 0);
}

TEST(MediaOpenFailures, MissingAndEmptyFilesFailWithNothingOpen) {
  const std::string dir = temp_dir();
  write_file(dir + "/empty.mpg", {});
  std::vector<uint8_t> noise(200000);
  for (size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<uint8_t>((i * 2654435761u) >> 13);
  write_file(dir + "/noise.m2v", noise);
  for (const std::string& name : {std::string("missing.mpg"), std::string("empty.mpg"), std::string("noise.m2v")}) {
    MediaHandle* h = reinterpret_cast<MediaHandle*>(0x1);
    EXPECT_EQ(media_open((dir + "/" + name).c_str(), &h), E_FAIL) << name;
    EXPECT_EQ(h, nullptr) << name;
  }
}

// --- What a handle reports, against ffprobe and ffmpeg ---

struct InfoCase {
  const char* fixture;
  int64_t frames_less;  // frames the handle gives fewer than ffmpeg decodes
  const char* what;
};

class MediaInfo : public ::testing::TestWithParam<InfoCase> {};

TEST_P(MediaInfo, VideoAndAudioInfoAgreeWithFfprobe) {
  const InfoCase& c = GetParam();
  const std::string path = copy_fixture(c.fixture);
  HandlePtr h = open_handle(path);
  ASSERT_TRUE(h);
  auto v = ffprobe_values(path, "-select_streams v:0 -count_frames -show_entries "
                                "stream=width,height,r_frame_rate,nb_read_frames,sample_aspect_ratio");
  VideoInfo info;
  std::memset(&info, 0xCC, sizeof info);
  info.size = kVideoInfoSize;
  ASSERT_EQ(media_get_info(h.get(), kMediaVideo, &info), 0);
  EXPECT_EQ(+info.frame_count, indexed_frames(path, std::stoll(v["nb_read_frames"])) - c.frames_less);
  // Square samples: the frames keep the coded size.
  if (v["sample_aspect_ratio"] == "1:1") {
    EXPECT_EQ(info.width, static_cast<uint32_t>(std::stoi(v["width"])));
    EXPECT_EQ(info.height, static_cast<uint32_t>(std::stoi(v["height"])));
  }
  const std::string rate = v["r_frame_rate"];
  const uint64_t num = std::stoull(rate.substr(0, rate.find('/')));
  const uint64_t den = std::stoull(rate.substr(rate.find('/') + 1));
  ASSERT_NE(info.rate_denominator, 0u);
  EXPECT_EQ(uint64_t{info.rate_numerator} * den, num * info.rate_denominator)
      << info.rate_numerator << "/" << info.rate_denominator << " against " << rate;
  EXPECT_EQ(info.bits_per_pixel, 24u);

  MediaCaps caps{kMediaCapsSize, 0};
  ASSERT_EQ(media_get_caps(h.get(), &caps), 0);
  if (!(caps.flags & kMediaHasAudio)) return;
  auto a = ffprobe_values(path, "-select_streams a:0 -show_entries stream=sample_rate,channels");
  AudioInfo ainfo;
  std::memset(&ainfo, 0xCC, sizeof ainfo);
  ainfo.size = kAudioInfoSize;
  ASSERT_EQ(media_get_info(h.get(), kMediaAudio, &ainfo), 0);
  const int32_t channels = std::stoi(a["channels"]);
  EXPECT_EQ(ainfo.sample_rate, static_cast<uint32_t>(std::stoi(a["sample_rate"])));
  EXPECT_EQ(ainfo.channels, static_cast<uint32_t>(channels));
  EXPECT_EQ(ainfo.format_tag, 1u);
  EXPECT_EQ(ainfo.bits_per_sample, 16u);
  EXPECT_EQ(ainfo.block_align, static_cast<uint32_t>(channels * 2));
  // The track runs from its start on the handle's time line to the end of ffmpeg's samples.
  const std::vector<int16_t> pcm = ffmpeg_float_pcm(path);
  const int64_t end = audio_start(path, static_cast<int32_t>(ainfo.sample_rate)) +
                      static_cast<int64_t>(pcm.size()) / channels;
  EXPECT_NEAR(static_cast<double>(ainfo.total_samples), static_cast<double>(end), 1.0);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, MediaInfo,
                         ::testing::Values(InfoCase{"ps_closed.mpg", 0, "PS 25 fps"},
                                           InfoCase{"ps_audio_mono.mpg", 0, "PS mono 44.1 kHz"},
                                           InfoCase{"ps_audio_late.mpg", 0, "PS late audio"},
                                           InfoCase{"ps_ntsc_df.mpg", 0, "PS 29.97"},
                                           InfoCase{"ps_tff.mpg", 0, "PS interlaced top first"},
                                           InfoCase{"ps_bff.mpg", 0, "PS interlaced bottom first"},
                                           InfoCase{"ts_188.ts", 0, "TS"},
                                           InfoCase{"video_film.m2v", 0, "ES 23.976"},
                                           InfoCase{"video.m1v", 0, "MPEG-1 ES"}),
                         [](const ::testing::TestParamInfo<InfoCase>& info) {
                           std::string name = info.param.fixture;
                           return name.substr(0, name.find('.'));
                         });

// Samples through the handle against ffmpeg's decode: reads from the start, after a jump, and
// across the end of the track.
TEST(MediaReadAudio, SamplesAgreeWithFfmpeg) {
  for (const char* name : {"ps_closed.mpg", "ps_audio_mono.mpg", "ps_audio_late.mpg", "ps_audio_early.mpg"}) {
    SCOPED_TRACE(name);
    const std::string path = copy_fixture(name);
    HandlePtr h = open_handle(path);
    ASSERT_TRUE(h);
    AudioInfo info{};
    info.size = kAudioInfoSize;
    ASSERT_EQ(media_get_info(h.get(), kMediaAudio, &info), 0);
    const int32_t ch = static_cast<int32_t>(info.channels);
    const std::vector<int16_t> pcm = ffmpeg_float_pcm(path);
    const int64_t start = audio_start(path, static_cast<int32_t>(info.sample_rate));
    const int64_t total = info.total_samples;
    struct Read {
      int64_t position;
      uint32_t wanted;
      uint32_t returned;
    } reads[] = {
        {0, 5000, 5000},
        {5000, 3000, 3000},
        {total / 2, 4000, 4000},
        {total - 1000, 3000, 1000},
    };
    for (const Read& r : reads) {
      SCOPED_TRACE(r.position);
      std::vector<int16_t> got(size_t(r.wanted) * ch + 16, int16_t(0x7A7A));
      AudioRequest req{kAudioRequestSize, r.position, r.wanted, 0, 0xBEEF, got.data()};
      ASSERT_EQ(media_read(h.get(), kMediaAudio, &req), 0);
      EXPECT_EQ(req.returned, r.returned);
      EXPECT_EQ(req.reserved, 0xBEEFu);
      for (size_t i = size_t(r.wanted) * ch; i < got.size(); ++i) ASSERT_EQ(got[i], 0x7A7A) << "written past";
      // Also after a jump, ffmpeg's samples at the same positions.
      int32_t worst = 0;
      for (int64_t i = 0; i < r.returned; ++i)
        for (int32_t c = 0; c < ch; ++c) {
          const int64_t j = (r.position + i - start) * ch + c;
          const int32_t ref = j >= 0 && j < int64_t(pcm.size()) ? pcm[j] : 0;
          worst = std::max(worst, std::abs(ref - got[i * ch + c]));
        }
      EXPECT_LE(worst, 1);
      for (size_t i = size_t(r.returned) * ch; i < size_t(r.wanted) * ch; ++i) ASSERT_EQ(got[i], 0);
    }
    // Wholly past the end: nothing delivered, which fails.
    std::vector<int16_t> got(size_t(100) * ch);
    AudioRequest req{kAudioRequestSize, total + 5000, 100, 55, 0, got.data()};
    EXPECT_EQ(media_read(h.get(), kMediaAudio, &req), E_FAIL);
    EXPECT_EQ(req.returned, 0u);
  }
}

// --- Cuts through the handle ---

// The input frames [start, stop) that a cut of [first, end) keeps: from the first I frame at
// or after first, to the first I or P frame at or after end - 1, or to the end of the input.
// When that frame lies past end - 1 (end - 1 is a B frame, coded after it): a P frame comes
// with the B frames shown before it; an I frame does not, and the B frames shown right before
// it go with it. An empty range (start at or past end) is a cut that fails.
struct Kept {
  int64_t start, stop;
};
Kept kept_frames(const std::string& types, int64_t first, int64_t end) {
  const int64_t n = static_cast<int64_t>(types.size());
  int64_t start = first;
  while (start < n && types[start] != 'I') ++start;
  int64_t i = std::max(end - 1, start);
  while (i < n && types[i] != 'I' && types[i] != 'P') ++i;
  if (i >= n) return {start, n};
  if (types[i] == 'P' || i < end) return {start, i + 1};
  int64_t stop = i;
  while (stop > start && types[stop - 1] == 'B') --stop;
  return {start, stop};
}

std::vector<int32_t>* g_percents = nullptr;
int32_t g_cancel_at = -1;
int32_t record_progress(const char* path, int32_t percent) {
  EXPECT_NE(path, nullptr);
  const int32_t call = static_cast<int32_t>(g_percents->size());
  g_percents->push_back(percent);
  return call == g_cancel_at ? 1 : 0;
}

struct MediaCutCase {
  const char* fixture;
  int64_t first, end;
  const char* output;
};

class MediaCut : public ::testing::TestWithParam<MediaCutCase> {};

TEST_P(MediaCut, OutputDecodesToTheInputsFramesOverTheRange) {
  const MediaCutCase& c = GetParam();
  const std::string path = copy_fixture(c.fixture);
  const std::string md5 = md5_file(path);
  const std::string out = temp_dir() + "/" + c.output;
  HandlePtr h = open_handle(path);
  ASSERT_TRUE(h);
  std::vector<int32_t> percents;
  g_percents = &percents;
  g_cancel_at = -1;
  CutRequest req{kCutRequestSize, out.c_str(), c.first, c.end, record_progress};
  const std::vector<uint8_t> before = bytes_of(req);
  EXPECT_EQ(media_cut(h.get(), &req), 0);
  EXPECT_EQ(bytes_of(req), before);
  g_percents = nullptr;
  EXPECT_EQ(md5_file(path), md5) << "the input was changed";

  ASSERT_FALSE(percents.empty());
  EXPECT_EQ(percents.back(), 100);
  EXPECT_TRUE(std::is_sorted(percents.begin(), percents.end()));

  const std::string types = picture_types(path);
  const std::vector<std::string> in = frame_md5s(path);
  ASSERT_EQ(in.size(), types.size());
  const Kept k = kept_frames(types, c.first, c.end);
  ASSERT_LT(k.start, k.stop);
  const std::vector<std::string> want(in.begin() + k.start, in.begin() + k.stop);
  EXPECT_EQ(frame_md5s(out), want) << "input frames [" << k.start << ", " << k.stop << ")";

  // The sound is the input's over the time of the pictures kept, and ends with the last one.
  const std::vector<ProbedPacket> in_packets = probe_packets(path);
  if (std::any_of(in_packets.begin(), in_packets.end(), [](const ProbedPacket& p) { return p.kind == 'a'; })) {
    const std::vector<ProbedPicture> in_pictures = probe_pictures(path), out_pictures = probe_pictures(out);
    ASSERT_EQ(in_pictures.size(), types.size());
    ASSERT_FALSE(out_pictures.empty());
    const int64_t period = in_pictures[1].pts - in_pictures[0].pts;
    const size_t stop = static_cast<size_t>(k.stop);
    const int64_t to = stop < in_pictures.size() ? in_pictures[stop].pts : in_pictures.back().pts + period;
    EXPECT_EQ(audio_faults(in_packets, probe_packets(out), {{in_pictures[static_cast<size_t>(k.start)].pts, to}},
                           out_pictures.front().pts),
              "");
  }

  // The handle still serves its own file afterwards.
  VideoInfo info{};
  info.size = kVideoInfoSize;
  EXPECT_EQ(media_get_info(h.get(), kMediaVideo, &info), 0);
  EXPECT_EQ(+info.frame_count, indexed_frames(path, static_cast<int64_t>(types.size())));
}

INSTANTIATE_TEST_SUITE_P(Fixtures, MediaCut,
                         ::testing::Values(MediaCutCase{"ps_closed.mpg", 5, 30, "out.mpg"},
                                           MediaCutCase{"ps_open.mpg", 17, 40, "out.mpg"},
                                           // Ends at an I frame: after the B frames of an open
                                           // GOP, which that I frame's GOP leads; after a P frame.
                                           MediaCutCase{"ps_open.mpg", 12, 36, "out.mpg"},
                                           MediaCutCase{"ps_open.mpg", 0, 12, "out.mpg"},
                                           MediaCutCase{"ps_closed.mpg", 12, 36, "out.mpg"},
                                           MediaCutCase{"ps_small_packs.mpg", 24, 48, "out.mpg"},
                                           // One without a GOP header in front of it.
                                           MediaCutCase{"ps_sparse_gop_headers.mpg", 26, 134, "out.mpg"},
                                           MediaCutCase{"ps_sparse_gop_headers.mpg", 122, 194, "out.mpg"},
                                           MediaCutCase{"ps_closed.mpg", 0, 75, "whole.mpg"},
                                           MediaCutCase{"video_closed.m2v", 12, 30, "out.m2v"},
                                           MediaCutCase{"video_open.m2v", 24, 50, "out.m2v"},
                                           MediaCutCase{"video_open.m2v", 12, 36, "out.m2v"},
                                           MediaCutCase{"video_ntsc_df.m2v", 15, 45, "out.m2v"},
                                           MediaCutCase{"video_sparse_gop_headers.m2v", 26, 134, "out.m2v"},
                                           MediaCutCase{"video_sparse_gop_headers.m2v", 122, 194, "out.m2v"},
                                           MediaCutCase{"video.m1v", 24, 40, "out.m1v"}),
                         [](const ::testing::TestParamInfo<MediaCutCase>& info) {
                           std::string name = info.param.fixture;
                           return name.substr(0, name.find('.')) + "_" + std::to_string(info.param.first) +
                                  "_" + std::to_string(info.param.end);
                         });

// A copy of ps_closed.mpg whose pack start code at 40 % of the file reads 00 00 00 BA.
std::string damaged_pack_copy() {
  std::vector<uint8_t> bytes = read_file(fixture("ps_closed.mpg"));
  size_t at = bytes.size() * 2 / 5;
  while (at + 4 < bytes.size() &&
         !(bytes[at] == 0 && bytes[at + 1] == 0 && bytes[at + 2] == 1 && bytes[at + 3] == 0xBA))
    ++at;
  EXPECT_LT(at + 4, bytes.size());
  bytes[at + 2] = 0;
  const std::string path = temp_dir() + "/damaged.mpg";
  write_file(path, bytes);
  return path;
}

// The answer follows the cut's status: 0 for a complete output and for a cancel, E_FAIL for a
// cut that failed, which leaves no output and never reports 100.
TEST(MediaCutResults, FailedCutsAnswerEFailAndLeaveNoOutput) {
  const std::string dir = temp_dir();
  const std::string damaged = damaged_pack_copy();
  const bool have_full = access("/dev/full", W_OK) == 0;
  struct Case {
    const char* what;
    std::string input;
    std::string output;
    int64_t first, end;
    int32_t cancel_at;  // -1: never; -2: no callback in the request
    int32_t result;
    CutStatus status;
    bool output_made;
  } cases[] = {
      {"cancelled at the first call", "ps_closed.mpg", dir + "/cancel.mpg", 0, 75, 0, 0, kCutCancelled, false},
      {"no callback: the default never cancels", "ps_closed.mpg", dir + "/default.mpg", 0, 30, -2, 0, kCutOk, true},
      {"a complete cut", "ps_closed.mpg", dir + "/done.mpg", 12, 30, -1, 0, kCutOk, true},
      {"output in a missing folder", "ps_closed.mpg", dir + "/missing/out.mpg", 0, 30, -1, E_FAIL,
       kCutOutputNotCreated, false},
      {"start past the last I frame", "ps_closed.mpg", dir + "/late.mpg", 74, 75, -1, E_FAIL, kCutNoStart, false},
      {"a damaged pack start code inside the range", damaged, dir + "/damaged.mpg", 0, 73, -1, E_FAIL,
       kCutInputDamaged, false},
      {"elementary stream into a missing folder", "video_closed.m2v", dir + "/missing/out.m2v", 0, 30, -1,
       E_FAIL, kCutOutputNotCreated, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string input = c.input.find('/') == std::string::npos ? copy_fixture(c.input) : c.input;
    HandlePtr h = open_handle(input);
    ASSERT_TRUE(h);
    std::vector<int32_t> percents;
    g_percents = &percents;
    g_cancel_at = c.cancel_at;
    CutRequest req{kCutRequestSize, c.output.c_str(), c.first, c.end,
                   c.cancel_at == -2 ? nullptr : record_progress};
    EXPECT_EQ(media_cut(h.get(), &req), c.result);
    EXPECT_EQ(media_last_cut_status(h.get()), c.status) << cut_status_text(media_last_cut_status(h.get()));
    g_percents = nullptr;
    if (c.cancel_at == 0) {
      EXPECT_EQ(percents.size(), 1u);
    }
    if (c.cancel_at == -2) {
      EXPECT_TRUE(percents.empty());
    }
    EXPECT_EQ(file_exists(c.output), c.output_made);
    if (c.output_made) {
      EXPECT_GT(read_file(c.output).size(), 0u);
    }
    // 100 comes once, as the last call, and only for a complete output.
    const auto hundreds = std::count(percents.begin(), percents.end(), 100);
    EXPECT_EQ(hundreds, c.status == kCutOk && c.cancel_at != -2 ? 1 : 0);
    if (hundreds == 1) {
      EXPECT_EQ(percents.back(), 100);
    }
  }
  // A device as output (here one whose writes all fail, as on a full disk) is refused before
  // anything is written: an output is a regular file or a new one. The device is left alone.
  for (const char* name : {"ps_closed.mpg", "video_closed.m2v"}) {
    if (!have_full) break;
    SCOPED_TRACE(name);
    HandlePtr h = open_handle(copy_fixture(name));
    ASSERT_TRUE(h);
    std::vector<int32_t> percents;
    g_percents = &percents;
    g_cancel_at = -1;
    CutRequest req{kCutRequestSize, "/dev/full", 0, 75, record_progress};
    EXPECT_EQ(media_cut(h.get(), &req), E_FAIL);
    EXPECT_EQ(media_last_cut_status(h.get()), kCutOutputNotRegular);
    g_percents = nullptr;
    EXPECT_EQ(std::count(percents.begin(), percents.end(), 100), 0);
    EXPECT_EQ(access("/dev/full", W_OK), 0);
  }
}

// A range that holds no I frame (ffprobe's picture types say so) cannot be cut: E_FAIL with that
// reason, no output made, no 100 reported. The I frame after the range is not written instead.
TEST(MediaCutResults, ARangeWithoutAnIFrameFailsWithoutOutput) {
  struct Case {
    const char* fixture;
    int64_t first, end;
  } cases[] = {
      {"ps_closed.mpg", 13, 24},    // up to the next I frame
      {"ps_open.mpg", 37, 48},      // the B and P frames of an open GOP, up to the next I frame
      {"ps_open.mpg", 40, 44},      // inside a GOP
      {"ps_open.mpg", 12, 12},      // empty, on an I frame
      {"ps_small_packs.mpg", 1, 12},
      {"video_closed.m2v", 1, 12},  // the elementary-stream cutter
      {"video_open.m2v", 25, 36},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.fixture) + " [" + std::to_string(c.first) + ", " + std::to_string(c.end) + ")");
    const std::string input = copy_fixture(c.fixture);
    const std::string types = picture_types(input);
    ASSERT_GT(static_cast<int64_t>(types.size()), c.end);
    ASSERT_EQ(types.substr(static_cast<size_t>(c.first), static_cast<size_t>(c.end - c.first)).find('I'),
              std::string::npos);
    HandlePtr h = open_handle(input);
    ASSERT_TRUE(h);
    const std::string out = temp_dir() + "/out" + input.substr(input.rfind('.'));
    std::vector<int32_t> percents;
    g_percents = &percents;
    g_cancel_at = -1;
    CutRequest req{kCutRequestSize, out.c_str(), c.first, c.end, record_progress};
    EXPECT_EQ(media_cut(h.get(), &req), E_FAIL);
    g_percents = nullptr;
    EXPECT_EQ(media_last_cut_status(h.get()), kCutNoIFrameInRange) << cut_status_text(media_last_cut_status(h.get()));
    EXPECT_FALSE(file_exists(out));
    EXPECT_EQ(std::count(percents.begin(), percents.end(), 100), 0);
  }
}

// A copy of ps_closed.mpg that ends halfway through the payload of the video packet in which the
// picture start code of its 60th frame (in coded order) begins: the pictures from there on are
// cut off. The first frame of the GOP that holds them is given back.
std::string cut_off_copy(int64_t* damaged_gop) {
  std::vector<uint8_t> bytes = read_file(fixture("ps_closed.mpg"));
  std::vector<ps_test::Pack> packs;
  bool end_code = false;
  std::string error;
  EXPECT_TRUE(ps_test::parse_program_stream(bytes, &packs, &end_code, &error)) << error;
  size_t pictures = 0, cut_at = 0;
  for (const ps_test::Pack& pack : packs)
    for (const ps_test::Packet& p : pack.packets) {
      if (p.id != 0xE0 || cut_at) continue;
      for (size_t k = p.payload; k + 4 <= p.offset + p.size; ++k)
        if (bytes[k] == 0 && bytes[k + 1] == 0 && bytes[k + 2] == 1 && bytes[k + 3] == 0 && ++pictures == 60) {
          cut_at = p.payload + (p.offset + p.size - p.payload) / 2;
          break;
        }
    }
  EXPECT_GT(cut_at, 0u);
  bytes.resize(cut_at);
  *damaged_gop = 48;  // GOPs of 12 frames; the 60th picture lies in the fifth
  const std::string path = temp_dir() + "/cut_off.mpg";
  write_file(path, bytes);
  return path;
}

// A copy of video_closed.m2v that ends halfway through the coded picture of its 60th frame (in
// coded order), between its picture start code and the next picture, group or sequence start
// code: that picture is cut off, the last of the stream. The first frame of the GOP that holds
// it is given back.
std::string cut_off_es_copy(int64_t* damaged_gop) {
  std::vector<uint8_t> bytes = read_file(fixture("video_closed.m2v"));
  size_t pictures = 0, picture_at = 0, cut_at = 0;
  for (size_t k = 0; k + 4 <= bytes.size() && !cut_at; ++k) {
    if (!(bytes[k] == 0 && bytes[k + 1] == 0 && bytes[k + 2] == 1)) continue;
    const uint8_t code = bytes[k + 3];
    const bool ends_picture = code == 0x00 || code == 0xB3 || code == 0xB7 || code == 0xB8;
    if (picture_at && ends_picture) cut_at = picture_at + (k - picture_at) / 2;
    else if (!picture_at && code == 0x00 && ++pictures == 60) picture_at = k;
  }
  EXPECT_GT(cut_at, 0u);
  bytes.resize(cut_at);
  *damaged_gop = 48;  // GOPs of 12 frames; the 60th picture lies in the fifth
  const std::string path = temp_dir() + "/cut_off.m2v";
  write_file(path, bytes);
  return path;
}

// A cut that runs on to the end of an input whose last picture the end of the file cuts off is
// damaged where its frames lie: E_FAIL, kCutInputDamaged, no output and no 100 reported, for a
// program stream (its last packet is cut short) as for an elementary stream (nothing but the
// picture's slices tells). ffmpeg, too, finds that picture damaged. A cut that ends before it is
// whole.
TEST(MediaCutResults, APictureCutOffByTheEndOfTheFileIsDamage) {
  for (const bool elementary : {false, true}) {
    SCOPED_TRACE(elementary ? "elementary stream" : "program stream");
    int64_t damaged_gop = 0;
    const std::string input = elementary ? cut_off_es_copy(&damaged_gop) : cut_off_copy(&damaged_gop);
    ASSERT_NE(ffmpeg_warnings(input), "") << "ffmpeg decodes the cut-off picture without a complaint";
    const std::string types = picture_types(input);
    ASSERT_GT(static_cast<int64_t>(types.size()), damaged_gop);
    ASSERT_EQ(types[static_cast<size_t>(damaged_gop)], 'I');
    HandlePtr h = open_handle(input);
    ASSERT_TRUE(h);
    VideoInfo info{};
    info.size = kVideoInfoSize;
    ASSERT_EQ(media_get_info(h.get(), kMediaVideo, &info), 0);
    const std::string dir = temp_dir();
    const std::string extension = input.substr(input.rfind('.'));
    struct Case {
      const char* what;
      int64_t first, end;
      CutStatus status;
    } cases[] = {
        {"to the frame count", damaged_gop - 12, info.frame_count, kCutInputDamaged},
        {"past the frame count", damaged_gop, info.frame_count + 100, kCutInputDamaged},
        {"ending at the I frame before the damage", 12, damaged_gop, kCutOk},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      const std::string out = dir + "/out" + extension;
      std::vector<int32_t> percents;
      g_percents = &percents;
      g_cancel_at = -1;
      CutRequest req{kCutRequestSize, out.c_str(), c.first, c.end, record_progress};
      EXPECT_EQ(media_cut(h.get(), &req), c.status == kCutOk ? 0 : E_FAIL);
      g_percents = nullptr;
      EXPECT_EQ(media_last_cut_status(h.get()), c.status) << cut_status_text(media_last_cut_status(h.get()));
      EXPECT_EQ(file_exists(out), c.status == kCutOk);
      EXPECT_EQ(std::count(percents.begin(), percents.end(), 100), c.status == kCutOk ? 1 : 0);
      if (c.status == kCutOk) {
        const std::vector<std::string> in = frame_md5s(input);
        ASSERT_GE(in.size(), static_cast<size_t>(damaged_gop));
        EXPECT_EQ(frame_md5s(out), std::vector<std::string>(in.begin() + 12, in.begin() + damaged_gop));
      }
      unlink(out.c_str());
    }
  }
}

// A transport stream opens (the decoder reads its video) but no cutter takes it.
TEST(MediaCutResults, TransportStreamIsRefusedWithoutOutput) {
  const std::string path = copy_fixture("ts_188.ts");
  HandlePtr h = open_handle(path);
  ASSERT_TRUE(h);
  const std::string out = temp_dir() + "/out.mpg";
  std::vector<int32_t> percents;
  g_percents = &percents;
  g_cancel_at = -1;
  CutRequest req{kCutRequestSize, out.c_str(), 0, 30, record_progress};
  EXPECT_EQ(media_cut(h.get(), &req), E_FAIL);
  g_percents = nullptr;
  EXPECT_FALSE(file_exists(out));
  EXPECT_TRUE(percents.empty());
}

// --- Frame types ---

struct TypeCase {
  const char* fixture;
  bool closed_gops;  // every GOP header has closed_gop set
};

class MediaFrameTypes : public ::testing::TestWithParam<TypeCase> {};

// I frames may start and end a cut, P frames end one, the B frames that a closed GOP shows
// before its I frame start one, other B frames neither; frames beyond the file have no flags.
TEST_P(MediaFrameTypes, FlagsFollowFfprobesPictureTypes) {
  const TypeCase& c = GetParam();
  const std::string path = copy_fixture(c.fixture);
  const std::string types = picture_types(path);
  ASSERT_FALSE(types.empty());
  HandlePtr h = open_handle(path);
  ASSERT_TRUE(h);
  VideoInfo info{};
  info.size = kVideoInfoSize;
  ASSERT_EQ(media_get_info(h.get(), kMediaVideo, &info), 0);
  ASSERT_LE(+info.frame_count, static_cast<int64_t>(types.size()));
  ASSERT_GT(+info.frame_count, 0);
  std::string got, want;
  for (int64_t n = 0; n < info.frame_count; ++n) {
    FrameTypeQuery q{kFrameTypeQuerySize, n, 0xFF};
    ASSERT_EQ(media_get_frame_type(h.get(), &q), 0) << n;
    got += static_cast<char>('0' + q.flags);
    const char t = types[n];
    uint32_t flags = 0;
    if (t == 'I') flags = 3;
    if (t == 'P') flags = 2;
    if (t == 'B' && c.closed_gops) {
      size_t k = static_cast<size_t>(n);
      while (k < types.size() && types[k] == 'B') ++k;
      if (k < types.size() && types[k] == 'I') flags = 1;
    }
    want += static_cast<char>('0' + flags);
  }
  EXPECT_EQ(got, want) << "ffprobe: " << types;
  for (int64_t n : {info.frame_count, info.frame_count + 7, int64_t{-1}, int64_t{INT64_MIN}}) {
    FrameTypeQuery q{kFrameTypeQuerySize, n, 0xFF};
    EXPECT_EQ(media_get_frame_type(h.get(), &q), 0) << n;
    EXPECT_EQ(q.flags, 0u) << n;
  }
}

INSTANTIATE_TEST_SUITE_P(Fixtures, MediaFrameTypes,
                         ::testing::Values(TypeCase{"ps_closed.mpg", true}, TypeCase{"ps_open.mpg", false},
                                           TypeCase{"video_open.m2v", false},
                                           TypeCase{"video_closed_lead.m2v", true},
                                           TypeCase{"video.m1v", false}, TypeCase{"ps_bff.mpg", false},
                                           TypeCase{"ts_188.ts", false}),
                         [](const ::testing::TestParamInfo<TypeCase>& info) {
                           std::string name = info.param.fixture;
                           return name.substr(0, name.find('.'));
                         });

// --- Frames ---

namespace {

struct DecoderCloser {
  void operator()(Mpeg2Decoder* d) const { decoder_close(d); }
};
using DecoderPtr = std::unique_ptr<Mpeg2Decoder, DecoderCloser>;

// Frame n as the decoder hands it out, converted top-down with no padding.
std::vector<uint8_t> decoder_frame(Mpeg2Decoder* d, int64_t n) {
  const FrameCacheEntry* e = decoder_get_frame(d, n);
  if (!e) return {};
  OutputParams p = d->output;
  p.pitch = 3 * d->output_width;
  std::vector<uint8_t> rgb(size_t(3) * d->output_width * d->output_height);
  d->convert(e->picture, e->picture, rgb.data(), &p);
  return rgb;
}

// ffmpeg's frames as 24-bit blue, green, red.
std::vector<uint8_t> ffmpeg_bgr(const std::string& path) {
  const std::string raw = temp_dir() + "/frames.bgr";
  EXPECT_EQ(run("ffmpeg -nostdin -v error -y -threads 1 -idct simple -i " + sh_quote(path) +
                " -map 0:v -fps_mode passthrough -sws_flags +accurate_rnd+bitexact -pix_fmt bgr24 -f rawvideo " +
                sh_quote(raw)),
            0);
  return read_file(raw);
}

// Share of the bytes of every second row (from row `parity`) that differ by more than 24.
double mismatch(const uint8_t* a, const uint8_t* b, int32_t w, int32_t h, int32_t parity) {
  size_t bad = 0, all = 0;
  for (int32_t y = parity; y < h; y += 2)
    for (int32_t x = 0; x < 3 * w; ++x, ++all) bad += std::abs(a[y * 3 * w + x] - b[y * 3 * w + x]) > 24;
  return all ? double(bad) / double(all) : 0.0;
}

}  // namespace

struct ReadCase {
  const char* fixture;
  bool pairs_next;  // the output field order takes the odd rows from the next frame
};

class MediaReadVideo : public ::testing::TestWithParam<ReadCase> {};

// Frames read through the handle, top-down and bottom-up with padded rows, in an order that
// seeks forward and back, are the decoder's frames, and ffmpeg's frame of the same number is
// the one that they match.
TEST_P(MediaReadVideo, FramesAreTheDecodersAndFfmpegsFrames) {
  const ReadCase& c = GetParam();
  const std::string path = copy_fixture(c.fixture);
  HandlePtr h = open_handle(path);
  ASSERT_TRUE(h);
  VideoInfo info{};
  info.size = kVideoInfoSize;
  ASSERT_EQ(media_get_info(h.get(), kMediaVideo, &info), 0);
  const int32_t w = static_cast<int32_t>(info.width), ht = static_cast<int32_t>(info.height);
  const size_t frame_bytes = size_t(3) * w * ht;
  const unsigned char cancel = CancelFlag;
  DecoderPtr d(decoder_open(path.c_str()));
  CancelFlag = cancel;
  ASSERT_TRUE(d);
  const std::vector<uint8_t> ff = ffmpeg_bgr(path);
  ASSERT_EQ(ff.size() % frame_bytes, 0u);
  const int64_t ff_frames = static_cast<int64_t>(ff.size() / frame_bytes);

  const int64_t last = info.frame_count - 1;
  for (int64_t n : {int64_t{0}, int64_t{1}, int64_t{2}, int64_t{40}, int64_t{13}, last, int64_t{26}, last - 1}) {
    SCOPED_TRACE(n);
    // Rows of 3w + 5 bytes, the first written row at the top, then at the bottom of the buffer.
    const int32_t stride = 3 * w + 5;
    std::vector<uint8_t> down(size_t(stride) * ht, 0xE7), up(size_t(stride) * ht, 0xE7);
    FrameRequest r{kFrameRequestSize, n, down.data(), stride};
    ASSERT_EQ(media_read(h.get(), kMediaVideo, &r), 0);
    r.destination = up.data() + size_t(stride) * (ht - 1);
    r.pitch = -stride;
    ASSERT_EQ(media_read(h.get(), kMediaVideo, &r), 0);
    std::vector<uint8_t> got(frame_bytes);
    for (int32_t y = 0; y < ht; ++y) {
      const uint8_t* row = down.data() + size_t(stride) * y;
      ASSERT_TRUE(std::equal(row, row + 3 * w, up.data() + size_t(stride) * (ht - 1 - y))) << "row " << y;
      ASSERT_EQ(std::count(row + 3 * w, row + stride, 0xE7), 5) << "written past row " << y;
      std::memcpy(got.data() + size_t(3) * w * y, row, size_t(3) * w);
    }

    // The decoder's frames: even rows from n, odd rows from n or the next frame (the last
    // frame, which has none after it, shows its own two fields).
    const std::vector<uint8_t> a = decoder_frame(d.get(), n);
    const std::vector<uint8_t> b = c.pairs_next && n + 1 < info.frame_count ? decoder_frame(d.get(), n + 1) : a;
    ASSERT_EQ(a.size(), frame_bytes);
    ASSERT_EQ(b.size(), frame_bytes);
    for (int32_t y = 0; y < ht; ++y) {
      const std::vector<uint8_t>& src = y % 2 ? b : a;
      ASSERT_TRUE(std::equal(got.begin() + size_t(3) * w * y, got.begin() + size_t(3) * w * (y + 1),
                             src.begin() + size_t(3) * w * y))
          << "row " << y;
    }

    // ffmpeg: the rows of each parity match its frame of that number best, and closely.
    if (ff_frames <= n + 1) continue;
    for (int32_t parity : {0, 1}) {
      const int64_t m = parity && c.pairs_next ? n + 1 : n;
      const double here = mismatch(got.data(), ff.data() + frame_bytes * m, w, ht, parity);
      // ffmpeg interpolates the chroma of interlaced frames as if they were progressive, so
      // a few per cent of the bytes on coloured edges differ by more.
      EXPECT_LT(here, 0.04) << "parity " << parity;
      for (int64_t other : {m - 1, m + 1}) {
        if (other < 0 || other >= ff_frames) continue;
        EXPECT_LT(here, mismatch(got.data(), ff.data() + frame_bytes * other, w, ht, parity))
            << "parity " << parity << " closer to ffmpeg's frame " << other;
      }
    }
  }
  // Frames outside 0 .. count - 1 fail and leave the buffer alone (also the one after the
  // last, which a re-paired interlaced stream has but only lends its field).
  std::vector<uint8_t> buf(frame_bytes, 0x11);
  for (int64_t n : {int64_t{-1}, +info.frame_count, info.frame_count + 30, int64_t{INT64_MAX}, int64_t{INT64_MIN}}) {
    FrameRequest r{kFrameRequestSize, n, buf.data(), 3 * w};
    EXPECT_EQ(media_read(h.get(), kMediaVideo, &r), E_FAIL) << n;
  }
  EXPECT_EQ(std::count(buf.begin(), buf.end(), 0x11), static_cast<long>(buf.size()));
}

INSTANTIATE_TEST_SUITE_P(Fixtures, MediaReadVideo,
                         ::testing::Values(ReadCase{"ps_closed.mpg", false}, ReadCase{"ps_open.mpg", false},
                                           ReadCase{"video_open.m2v", false}, ReadCase{"video.m1v", false},
                                           ReadCase{"ps_tff.mpg", false}, ReadCase{"ps_bff.mpg", true},
                                           ReadCase{"ts_188.ts", false}, ReadCase{"ps_qmx_sparse_seq.mpg", false}),
                         [](const ::testing::TestParamInfo<ReadCase>& info) {
                           std::string name = info.param.fixture;
                           return name.substr(0, name.find('.'));
                         });

// A program stream whose quantiser matrices change along the stream (picture-level quant
// matrix extensions, groups without a sequence header of their own, drop-frame time codes):
// every frame read through the handle backwards and shuffled, after reading them all in order,
// is the frame read in order.
TEST(MediaReadVideoOrder, FramesInAnyOrderAreTheFramesReadInOrder) {
  const std::string path = copy_fixture("ps_qmx_sparse_seq.mpg");
  HandlePtr h = open_handle(path);
  ASSERT_TRUE(h);
  VideoInfo info{};
  info.size = kVideoInfoSize;
  ASSERT_EQ(media_get_info(h.get(), kMediaVideo, &info), 0);
  const int32_t w = static_cast<int32_t>(info.width), ht = static_cast<int32_t>(info.height);
  auto read = [&](int64_t n) {
    std::vector<uint8_t> rgb(size_t(3) * w * ht);
    FrameRequest r{kFrameRequestSize, n, rgb.data(), 3 * w};
    EXPECT_EQ(media_read(h.get(), kMediaVideo, &r), 0) << n;
    return rgb;
  };
  std::vector<std::vector<uint8_t>> in_order;
  for (int64_t n = 0; n < info.frame_count; ++n) in_order.push_back(read(n));
  ASSERT_GT(in_order.size(), 60u);
  std::vector<int64_t> backwards;
  for (int64_t n = info.frame_count - 1; n >= 0; --n) backwards.push_back(n);
  std::vector<int64_t> shuffled = backwards;
  std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(24));
  for (const std::vector<int64_t>* order : {&backwards, &shuffled})
    for (int64_t n : *order)
      EXPECT_TRUE(read(n) == in_order[size_t(n)]) << "frame " << n << (order == &backwards ? " backwards" : " shuffled");
}

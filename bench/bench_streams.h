// Long test streams for the benchmarks, made once with ffmpeg into $TMPDIR (or /tmp) and kept
// there between runs.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace bench_streams {

inline std::string tmp_path(const std::string& name) {
  const char* tmp = std::getenv("TMPDIR");
  return std::string(tmp && *tmp ? tmp : "/tmp") + "/" + name;
}

inline bool exists(const std::string& p) {
  struct stat st;
  return stat(p.c_str(), &st) == 0 && st.st_size > 0;
}

inline int64_t file_size(const std::string& p) {
  struct stat st;
  return stat(p.c_str(), &st) == 0 ? st.st_size : 0;
}

// 720x576 MPEG-2 at 8 Mbit/s (GOPs of 12, two B pictures) from testsrc2, `seconds` long, with
// `extra` ffmpeg output options (container, time codes), written to $TMPDIR/name once.
inline std::string sd_stream(const std::string& name, int seconds, const std::string& extra) {
  std::string p = tmp_path(name);
  if (!exists(p)) {
    std::string cmd =
        "ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i testsrc2=size=720x576:rate=25:duration=" +
        std::to_string(seconds) +
        " -c:v mpeg2video -b:v 8M -maxrate 8M -bufsize 1835k -g 12 -bf 2 -flags:v +bitexact -fflags +bitexact "
        "-threads 4 " + extra + " '" + p + "'";
    if (std::system(cmd.c_str()) != 0) std::abort();
  }
  return p;
}

// Interlaced MPEG-2 of broadcast kind: testsrc2 at 50 fields a second woven top field first,
// with moving noise so that the blocks carry many coefficients, `seconds` long, written to
// $TMPDIR/name once. size "720x576" at 8 Mbit/s shown at 4:3, or "1920x1080" at 25 Mbit/s
// shown at 16:9.
inline std::string noisy_interlaced_stream(const std::string& name, const std::string& size, int seconds,
                                           const std::string& bitrate, const std::string& aspect) {
  std::string p = tmp_path(name);
  if (!exists(p)) {
    std::string cmd =
        "ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i testsrc2=size=" + size +
        ":rate=50:duration=" + std::to_string(seconds) +
        " -vf noise=alls=12:allf=t,interlace=scan=tff,setfield=tff -top 1"
        " -aspect " + aspect + " -c:v mpeg2video -b:v " + bitrate + " -maxrate " + bitrate + " -bufsize 4M -g 12 -bf 2"
        " -flags:v +bitexact+ilme+ildct -fflags +bitexact -threads 4 -f mpeg2video '" + p + "'";
    if (std::system(cmd.c_str()) != 0) std::abort();
  }
  return p;
}

// 25 interlaced frames per second (top field first, from 50 frames of testsrc2) with GOP time
// codes in a program stream, `size` WxH at `rate` (ffmpeg's units, e.g. "8M") with a VBV
// buffer of `buffer`, written to $TMPDIR/name once (through a partial file, so that a run
// stopped half way leaves nothing to be taken for the stream).
inline std::string interlaced_stream(const std::string& name, int seconds, const std::string& size,
                                     const std::string& rate, const std::string& buffer) {
  const std::string p = tmp_path(name);
  if (!exists(p)) {
    const std::string part = p + ".part";
    const std::string cmd =
        "ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i testsrc2=size=" + size +
        ":rate=50:duration=" + std::to_string(seconds) +
        " -vf tinterlace=interleave_top -c:v mpeg2video -b:v " + rate + " -maxrate " + rate +
        " -bufsize " + buffer +
        " -g 12 -bf 2 -flags:v +bitexact+ildct+ilme -top 1 -fflags +bitexact -threads 4"
        " -timecode 00:00:00:00 -f vob '" + part + "' && mv '" + part + "' '" + p + "'";
    if (std::system(cmd.c_str()) != 0) std::abort();
  }
  return p;
}

inline std::string sd_noisy(int seconds) {
  return noisy_interlaced_stream("tarvo_bench_sd_i_" + std::to_string(seconds) + "s.m2v", "720x576", seconds, "8M", "4:3");
}
inline std::string hd_noisy(int seconds) {
  return noisy_interlaced_stream("tarvo_bench_hd_i_" + std::to_string(seconds) + "s.m2v", "1920x1080", seconds, "25M", "16:9");
}

// The interlaced streams of the random-access and index benchmarks.
inline const std::string& sd60_interlaced() {
  static const std::string p = interlaced_stream("tarvo_access_sd60.mpg", 60, "720x576", "8M", "1835k");
  return p;
}
inline const std::string& sd600_interlaced() {
  static const std::string p = interlaced_stream("tarvo_access_sd600.mpg", 600, "720x576", "8M", "1835k");
  return p;
}
inline const std::string& hd60_interlaced() {
  static const std::string p = interlaced_stream("tarvo_access_hd60.mpg", 60, "1920x1080", "25M", "9781k");
  return p;
}

// A copy of a program stream whose first GOP header says one hour later than it is, written
// to $TMPDIR/name once: the time codes no longer agree with the pictures, so a first open
// makes its frame index with a pass over the whole file, as it must for recordings whose
// time codes do not hold.
inline std::string without_time_codes(const std::string& source, const std::string& name) {
  const std::string p = tmp_path(name);
  if (exists(p)) return p;
  const std::string part = p + ".part";
  if (std::system(("cp '" + source + "' '" + part + "'").c_str()) != 0) std::abort();
  FILE* f = std::fopen(part.c_str(), "r+b");
  if (!f) std::abort();
  std::vector<unsigned char> head(1 << 20);
  const size_t got = std::fread(head.data(), 1, head.size(), f);
  size_t at = 0;
  while (at + 8 <= got && !(head[at] == 0 && head[at + 1] == 0 && head[at + 2] == 1 && head[at + 3] == 0xB8)) ++at;
  if (at + 8 > got) std::abort();
  // The time code's hours are bits 6..2 of the byte after the start code.
  const unsigned char hours = static_cast<unsigned char>((head[at + 4] & 0x83) | (((((head[at + 4] >> 2) & 0x1F) + 1) & 0x1F) << 2));
  if (std::fseek(f, static_cast<long>(at + 4), SEEK_SET) != 0 || std::fputc(hours, f) == EOF || std::fclose(f) != 0)
    std::abort();
  if (std::rename(part.c_str(), p.c_str()) != 0) std::abort();
  return p;
}

}  // namespace bench_streams

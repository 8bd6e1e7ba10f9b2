// Helpers of the editing tests: the Qt application, the frames of a stream as ffprobe and
// ffmpeg see them.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "support/qt_app.h"
#include "support/test_support.h"

namespace editing_test {

// The one application object of the test program.
inline void EnsureQtApp() { testing_support::qt_app(); }

// One frame of the first video stream in display order, as ffprobe lists it.
struct ProbedFrame {
  char type;        // 'I', 'P' or 'B'
  int64_t pkt_pos;  // file offset of the packet that begins the frame
};

inline std::vector<ProbedFrame> ProbeFrames(const std::string& path) {
  std::string out;
  testing_support::run("ffprobe -v error -select_streams v:0 -show_frames -show_entries "
                       "frame=pict_type,pkt_pos -of compact " + testing_support::sh_quote(path),
                       &out);
  std::vector<ProbedFrame> frames;
  size_t at = 0;
  while ((at = out.find("frame|", at)) != std::string::npos) {
    size_t end = out.find('\n', at);
    std::string line = out.substr(at, end == std::string::npos ? std::string::npos : end - at);
    ProbedFrame f{'?', -1};
    size_t p = line.find("pkt_pos=");
    if (p != std::string::npos) f.pkt_pos = std::atoll(line.c_str() + p + 8);
    p = line.find("pict_type=");
    if (p != std::string::npos) f.type = line[p + 10];
    frames.push_back(f);
    at = end == std::string::npos ? out.size() : end;
  }
  return frames;
}

inline std::vector<int64_t> IFramesOf(const std::vector<ProbedFrame>& frames) {
  std::vector<int64_t> out;
  for (size_t i = 0; i < frames.size(); ++i)
    if (frames[i].type == 'I') out.push_back(static_cast<int64_t>(i));
  return out;
}

inline std::vector<std::string> FrameMd5s(const std::string& path) { return testing_support::ffmpeg_frame_md5s(path); }

}  // namespace editing_test

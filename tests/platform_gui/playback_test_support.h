// Shared by the playback tests: the application object, and ffmpeg's view of a stream.
#pragma once

#include <QApplication>
#include <QImage>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "support/test_support.h"

namespace playback_test {

// The one application object of the test program, made by whichever test needs it first, and
// sound sent nowhere (a test machine has no audio device).
inline void EnsureApp() {
  setenv("TARVO_AUDIO_SINK", "fakesink", 0);
  if (QCoreApplication::instance() != nullptr) return;
  static int argc = 1;
  static char name[] = "test_platform_gui";
  static char* argv[] = {name, nullptr};
  // Never destroyed: it lives until the process ends, after every test.
  static QApplication* app = new QApplication(argc, argv);
  (void)app;
}

// Duration of the first video stream as ffmpeg counts it (frames / frame rate), in seconds;
// for a file without video, the container's duration. Negative when ffprobe fails.
inline double FfprobeDurationSeconds(const std::string& path) {
  std::string out;
  testing_support::run("ffprobe -v error -select_streams v:0 -count_frames -show_entries "
                       "stream=nb_read_frames,r_frame_rate -of csv=p=0 " +
                           testing_support::sh_quote(path),
                       &out);
  int num = 0, den = 0;
  long frames = 0;
  if (std::sscanf(out.c_str(), "%d/%d,%ld", &num, &den, &frames) == 3 && num > 0 && den > 0)
    return static_cast<double>(frames) * den / num;
  testing_support::run("ffprobe -v error -show_entries format=duration -of csv=p=0 " +
                           testing_support::sh_quote(path),
                       &out);
  double seconds = -1;
  if (std::sscanf(out.c_str(), "%lf", &seconds) != 1) return -1;
  return seconds;
}

// Width and height of the first video stream.
inline bool FfprobeSize(const std::string& path, int* width, int* height) {
  std::string out;
  testing_support::run("ffprobe -v error -select_streams v:0 -show_entries stream=width,height "
                       "-of csv=p=0 " + testing_support::sh_quote(path),
                       &out);
  return std::sscanf(out.c_str(), "%d,%d", width, height) == 2;
}

// The size the first video stream is shown at on square screen pixels, by ffprobe's display
// aspect ratio: the stored height, the width that gives that ratio.
inline bool FfprobeDisplaySize(const std::string& path, int* width, int* height) {
  std::string out;
  testing_support::run("ffprobe -v error -select_streams v:0 -show_entries "
                       "stream=height,display_aspect_ratio -of csv=p=0 " +
                           testing_support::sh_quote(path),
                       &out);
  int h = 0, num = 0, den = 0;
  if (std::sscanf(out.c_str(), "%d,%d:%d", &h, &num, &den) != 3 || h <= 0 || num <= 0 || den <= 0)
    return false;
  *height = h;
  *width = static_cast<int>(std::lround(static_cast<double>(h) * num / den));
  return true;
}

// Frame n in display order as ffmpeg decodes it, in the layout of QImage::Format_RGB32.
inline QImage FfmpegFrame(const std::string& path, int n, int width, int height) {
  std::string out;
  testing_support::run("ffmpeg -nostdin -v error -i " + testing_support::sh_quote(path) +
                           " -vf 'select=eq(n\\," + std::to_string(n) +
                           ")' -fps_mode passthrough -frames:v 1 -f rawvideo -pix_fmt bgr0 -",
                       &out);
  if (out.size() != static_cast<size_t>(width) * height * 4) return {};
  QImage image(width, height, QImage::Format_RGB32);
  for (int y = 0; y < height; ++y)
    std::memcpy(image.scanLine(y), out.data() + static_cast<size_t>(y) * width * 4, width * 4);
  return image;
}

// Mean absolute difference of the colour channels of two pictures of one size; large when
// the sizes differ.
inline double MeanDifference(const QImage& a, const QImage& b) {
  if (a.size() != b.size() || a.isNull()) return 1e9;
  const QImage x = a.convertToFormat(QImage::Format_RGB32);
  const QImage y = b.convertToFormat(QImage::Format_RGB32);
  double sum = 0;
  for (int row = 0; row < x.height(); ++row) {
    const auto* p = reinterpret_cast<const QRgb*>(x.constScanLine(row));
    const auto* q = reinterpret_cast<const QRgb*>(y.constScanLine(row));
    for (int col = 0; col < x.width(); ++col) {
      sum += std::abs(qRed(p[col]) - qRed(q[col])) + std::abs(qGreen(p[col]) - qGreen(q[col])) +
             std::abs(qBlue(p[col]) - qBlue(q[col]));
    }
  }
  return sum / (3.0 * x.width() * x.height());
}

}  // namespace playback_test

// Helpers shared by the tests: fixture streams, temporary files, running ffmpeg and ffprobe,
// and a recorder for message boxes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/hooks.h"

namespace testing_support {

// Path of a fixture stream made by scripts/make_fixtures.sh.
std::string fixture(const std::string& name);
// A fresh, empty folder for one test's files (removed at process exit is not promised).
std::string temp_dir();
std::vector<uint8_t> read_file(const std::string& path);
void write_file(const std::string& path, const std::vector<uint8_t>& bytes);
std::string md5_file(const std::string& path);
// Runs a shell command; returns its exit status and stores what it printed on stdout
// (and stderr, when merge_stderr) in out.
int run(const std::string& command, std::string* out = nullptr, bool merge_stderr = false);
// ffmpeg's floating-point decode of the file's first audio stream, brought to 16 bits the way
// our Layer II output step does (truncation toward zero, saturation).
std::vector<int16_t> ffmpeg_float_pcm(const std::string& path);
// The lines of a text that are not empty.
std::vector<std::string> lines_of(const std::string& text);
// Quotes a path for the shell.
std::string sh_quote(const std::string& s);
// ffmpeg's md5 of every decoded frame of the first video stream, in display order, each
// picture once (no frame-rate fitting).
std::vector<std::string> ffmpeg_frame_md5s(const std::string& path);

// Collects message boxes instead of showing them, while it lives.
class MessageRecorder : public UiHooks {
 public:
  MessageRecorder();
  ~MessageRecorder() override;
  void MessageBox(const char* text, const char* caption, MessageBoxStyle style) override;
  struct Message {
    std::string text;
    std::string caption;
  };
  std::vector<Message> messages;
};

}  // namespace testing_support

namespace testing_support {

// The first video stream of a file as ffmpeg copies it out into a raw elementary stream
// (format "mpeg2video" or "mpeg1video"); empty when ffmpeg fails.
std::vector<uint8_t> ffmpeg_video_es(const std::string& path, const std::string& format = "mpeg2video");

}  // namespace testing_support

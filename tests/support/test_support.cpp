/*
 * Implements the shared test helpers: fixture paths, temporary folders, whole-file reads and
 * writes, shell commands run through popen, and ffmpeg or md5sum output turned into values. Every
 * folder from temp_dir is recorded in a function-local static whose destructor deletes it when the
 * program exits. MessageRecorder installs itself as the UI hooks for its lifetime and records
 * message boxes instead of showing them.
 */
#include "support/test_support.h"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

namespace testing_support {

std::string fixture(const std::string& name) { return std::string(TARVO_FIXTURE_DIR) + "/" + name; }

namespace {
// Every folder handed out is removed when the test program ends.
struct TempDirs {
  std::vector<std::string> made;
  // Runs at static destruction; a failed removal just moves on to the next folder.
  ~TempDirs() {
    for (const std::string& d : made) {
      if (std::system(("rm -rf " + sh_quote(d)).c_str()) != 0) continue;
    }
  }
};
TempDirs& temp_dirs() {
  static TempDirs dirs;
  return dirs;
}
}  // namespace

std::string temp_dir() {
  // The process id and this counter keep names apart across programs and calls, e.g.
  // /tmp/tarvo-test-4242-0 then /tmp/tarvo-test-4242-1.
  static std::atomic<int> counter{0};
  const char* base = std::getenv("TMPDIR");
  std::string root = std::string(base && *base ? base : "/tmp") + "/tarvo-test-" +
                     std::to_string(getpid()) + "-" + std::to_string(counter++);
  // Removing first empties any leftover folder of the same name; any shell failure aborts the test
  // program.
  std::string cmd = "rm -rf " + sh_quote(root) + " && mkdir -p " + sh_quote(root);
  if (std::system(cmd.c_str()) != 0) std::abort();
  temp_dirs().made.push_back(root);
  return root;
}

std::vector<uint8_t> read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  // A missing file yields an empty vector.
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}

void write_file(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  // "a\n\nb" gives {"a", "b"}.
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) lines.push_back(line);
  return lines;
}

std::string sh_quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) {
    // Each quote closes the string, adds an escaped quote and reopens it: it's becomes 'it'\''s'.
    if (c == '\'')
      q += "'\\''";
    else
      q += c;
  }
  return q + "'";
}

int run(const std::string& command, std::string* out, bool merge_stderr) {
  std::string cmd = command + (merge_stderr ? " 2>&1" : "");
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return -1;
  std::array<char, 4096> buf;
  size_t n;
  std::string text;
  while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) text.append(buf.data(), n);
  int status = pclose(p);
  if (out) *out = text;
  // A command killed by a signal, like a failed popen, gives -1.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::vector<int16_t> ffmpeg_float_pcm(const std::string& path) {
  std::string out;
  run("ffmpeg -nostdin -loglevel error -c:a mp2float -i " + sh_quote(path) + " -map 0:a:0 -f f32le -", &out);
  // Any trailing bytes short of a whole float are dropped.
  std::vector<float> f(out.size() / 4);
  std::memcpy(f.data(), out.data(), f.size() * 4);
  std::vector<int16_t> pcm(f.size());
  for (size_t i = 0; i < f.size(); ++i) {
    const double t = double(f[i]) * 32768.0;
    // The cast truncates toward zero and the ends saturate: 0.5 gives 16384, 1.0 gives 32768 and
    // then 32767.
    pcm[i] = t >= 32767.0 ? 32767 : t <= -32768.0 ? -32768 : int16_t(int32_t(t));
  }
  return pcm;
}

std::string md5_file(const std::string& path) {
  std::string out;
  run("md5sum " + sh_quote(path), &out);
  // md5sum prints 32 hex digits before the name; empty output gives an empty string.
  return out.substr(0, 32);
}

MessageRecorder::MessageRecorder() { set_ui_hooks(this); }
MessageRecorder::~MessageRecorder() { set_ui_hooks(nullptr); }
void MessageRecorder::MessageBox(const char* text, const char* caption, MessageBoxStyle) {
  // A null text or caption is stored as empty.
  messages.push_back({text ? text : "", caption ? caption : ""});
}

}  // namespace testing_support

namespace testing_support {

std::vector<uint8_t> ffmpeg_video_es(const std::string& path, const std::string& format) {
  std::string out = temp_dir() + "/video.es";
  std::string cmd = "ffmpeg -nostdin -hide_banner -loglevel error -y -i " + sh_quote(path) +
                    " -map 0:v:0 -c copy -f " + format + " " + sh_quote(out);
  if (run(cmd) != 0) return {};
  return read_file(out);
}

std::vector<std::string> ffmpeg_frame_md5s(const std::string& path) {
  std::string out;
  run("ffmpeg -nostdin -v error -threads 1 -i " + sh_quote(path) +
          " -map 0:v:0 -fps_mode passthrough -f framemd5 -",
      &out);
  std::vector<std::string> md5s;
  size_t at = 0;
  // Skips empty and '#' lines; the md5 is the field after the last comma, e.g. "0, 0, 0, 1,
  // 3110400, ab12" gives "ab12".
  while (at < out.size()) {
    size_t end = out.find('\n', at);
    if (end == std::string::npos) end = out.size();
    const std::string line = out.substr(at, end - at);
    at = end + 1;
    if (line.empty() || line[0] == '#') continue;
    const size_t comma = line.rfind(',');
    if (comma == std::string::npos) continue;
    const size_t first = line.find_first_not_of(' ', comma + 1);
    if (first != std::string::npos) md5s.push_back(line.substr(first));
  }
  return md5s;
}

}  // namespace testing_support

// One operation of the editor per process, for whole-process timing beside cat and cp
// (bench/whole_process_runs.sh) and for instruction counts under callgrind:
//
//   bench_edit_runs index FILE          first open: the index pass (any index file is removed
//                                       first and removed again after), prints the frame count
//   bench_edit_runs edit FILE DIR       the whole edit of two ranges, index passes included:
//                                       first pass into DIR/Temp.mpg (and its index Temp.gop,
//                                       where the first pass can tell it), then the cut of that
//                                       file whole into DIR/Edited.mpg; both are removed after,
//                                       as the editor removes them
//   bench_edit_runs firstpass FILE DIR  the first pass alone, into DIR/Temp.mpg (which must
//                                       not stand there: the first pass never writes over a
//                                       file)
//   bench_edit_runs cut FILE OUT        a single cut of the middle half of FILE into OUT (the
//                                       index file beside FILE is used when it is there)
//
// The two ranges of an edit are those of the whole-edit benchmark: 10 s to 24 s and 36 s to
// 54 s of each minute's worth of frames (the same fractions of a shorter file's frames).
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cut/media_handle.h"
#include "cut/range_copier.h"
#include "decode/frame_access.h"
#include "platform/hooks.h"

namespace {

// The Select I-Frame dialog's GOP lookups, answered from the open input.
class LookupHooks : public UiHooks {
 public:
  MediaHandle* handle = nullptr;
  int64_t GopBytePosition(int64_t frame) override { return decoder_lookup_gop(handle->video, frame).offset; }
  int64_t GopFrameCount(int64_t frame) override { return decoder_lookup_gop(handle->video, frame).frame_count; }
};

std::string index_file_of(const std::string& path) { return path.substr(0, path.rfind('.')) + ".gop"; }

int64_t frame_count(MediaHandle* h) {
  VideoInfo info{};
  info.size = kVideoInfoSize;
  return media_get_info(h, kMediaVideo, &info) == 0 ? info.frame_count : -1;
}

int run_index(const std::string& path) {
  unlink(index_file_of(path).c_str());
  MediaHandle* h = nullptr;
  if (media_open(path.c_str(), &h) != 0) return 1;
  std::printf("%lld frames\n", static_cast<long long>(frame_count(h)));
  media_close(h);
  unlink(index_file_of(path).c_str());
  return 0;
}

// Opens the input with its index, then copies the two ranges into DIR/Temp.mpg.
int first_pass(const std::string& input, const std::string& dir) {
  LookupHooks hooks;
  set_ui_hooks(&hooks);
  MediaHandle* h = nullptr;
  if (media_open(input.c_str(), &h) != 0) return 1;
  hooks.handle = h;
  const int64_t n = frame_count(h);
  if (n < 4) return 1;
  const std::string temp = dir + "/Temp.mpg";
  std::snprintf(InputFilePath, kPathBufferSize, "%s", input.c_str());
  std::snprintf(TempFilePath, kPathBufferSize, "%s", temp.c_str());
  std::memset(Ranges, 0, sizeof Ranges);
  Ranges[0].InFrame = n * 252 / 1500;
  Ranges[0].OutFrame = n * 600 / 1500;
  Ranges[1].InFrame = n * 900 / 1500;
  Ranges[1].OutFrame = n * 1356 / 1500;
  RangeCount = 2;
  prepare_range_copy();
  const int32_t copied = copy_ranges_to_temp();
  media_close(h);
  set_ui_hooks(nullptr);
  // The copy answers 1 for every program stream it took on; how it went is in its outcome.
  if (copied != 1 || range_copy_outcome().status != kRangeCopyDone) {
    std::fprintf(stderr, "first pass: %s\n", range_copy_failure_text().c_str());
    return 1;
  }
  return 0;
}

int cut_range(const std::string& input, const std::string& output, bool whole) {
  MediaHandle* h = nullptr;
  if (media_open(input.c_str(), &h) != 0) return 1;
  const int64_t n = frame_count(h);
  CutRequest request{};
  request.size = kCutRequestSize;
  request.output_path = output.c_str();
  request.first = whole ? 0 : n / 4;
  request.end = whole ? n : n - n / 4;
  const int32_t cut = media_cut(h, &request);
  media_close(h);
  return cut == 0 ? 0 : 1;
}

// DIR is the run's own: a Temp.mpg left there by a run that was stopped goes first.
int run_edit(const std::string& input, const std::string& dir) {
  const std::string temp = dir + "/Temp.mpg";
  unlink(index_file_of(input).c_str());
  unlink(temp.c_str());
  unlink((dir + "/Temp.gop").c_str());
  const int r = first_pass(input, dir) == 0 ? cut_range(temp, dir + "/Edited.mpg", true) : 1;
  unlink(index_file_of(input).c_str());
  unlink(temp.c_str());
  unlink((dir + "/Temp.gop").c_str());
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string op = argc > 1 ? argv[1] : "";
  if (op == "index" && argc == 3) return run_index(argv[2]);
  if (op == "edit" && argc == 4) return run_edit(argv[2], argv[3]);
  if (op == "firstpass" && argc == 4) return first_pass(argv[2], argv[3]);
  if (op == "cut" && argc == 4) return cut_range(argv[2], argv[3], false);
  std::fprintf(stderr, "usage: %s index FILE | edit FILE DIR | firstpass FILE DIR | cut FILE OUT\n", argv[0]);
  return 2;
}

#include "cut/media_handle.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <unordered_set>

#include "cut/cutter_factory.h"
#include "cut/cutter_ops.h"
#include "cut/es_cutter.h"
#include "decode/decoder.h"
#include "decode/frame_access.h"
#include "decode/index_file.h"
#include "decode/pcm_reader.h"
#include "input/file_source.h"

namespace {

// The handles media_open returned and media_close has not freed. A call with any other
// pointer (null, never opened, already closed) is refused instead of reaching freed memory.
std::mutex g_open_lock;
std::unordered_set<const MediaHandle*>& open_handles() {
  static std::unordered_set<const MediaHandle*> handles;
  return handles;
}

bool is_open(const MediaHandle* handle) {
  if (!handle) return false;
  std::lock_guard<std::mutex> guard(g_open_lock);
  return open_handles().count(handle) != 0;
}

// Frame types as the decoder reports them, turned into cut flags.
uint32_t cut_flags_of(int32_t type) {
  switch (type) {
    case 1: return kFrameMayStartCut | kFrameMayEndCut;  // I picture
    case 2: return kFrameMayEndCut;                      // P picture
    case 4: return kFrameMayStartCut;  // leading B picture of a closed GOP, or a D picture
    default: return 0;                 // other B pictures, missing frames
  }
}

// --- The video side: everything the interface asks of the decoder ---

Mpeg2Decoder* open_video(const char* path) { return decoder_open(path); }

void close_video(Mpeg2Decoder* decoder) { decoder_close(decoder); }

const char* video_input_path(const Mpeg2Decoder* decoder) { return decoder->reader.path; }

// Whether the frame lies in 0 .. frame count - 1, the frames the handle reports. An
// interlaced stream re-paired to the other field order has one frame more that the decoder
// can produce, but only to lend its field to the frame before it.
bool video_has_frame(const Mpeg2Decoder* decoder, int64_t frame) {
  return frame >= 0 && frame < decoder->frame_count;
}

int32_t video_frame_type(Mpeg2Decoder* decoder, int64_t frame) {
  if (!video_has_frame(decoder, frame)) return 0;
  return decoder_get_frame_type(decoder, frame);
}

// One output frame held for conversion: its picture (one reference of ours) and descriptor.
struct HeldFrame {
  PictureBuffer* picture = nullptr;
  FrameDescriptor frame{};
};

// Fetches frame n and takes a reference on its picture, so that the frame stays valid while
// the decoder goes on to the next frame (which may evict it from the frame cache).
bool hold_frame(Mpeg2Decoder* decoder, int64_t n, HeldFrame* held) {
  std::lock_guard<std::recursive_mutex> guard(decoder->lock);
  const FrameCacheEntry* entry = decoder_get_frame(decoder, n);
  if (!entry || !entry->picture) return false;
  held->picture = entry->picture;
  held->frame = entry->frame;
  ++held->picture->reference_count;
  return true;
}

void release_frame(Mpeg2Decoder* decoder, HeldFrame* held) {
  if (!held->picture) return;
  std::lock_guard<std::recursive_mutex> guard(decoder->lock);
  picture_release(held->picture);
  held->picture = nullptr;
}

// Where a cut is written before it is renamed into place: a new file beside the output.
struct CutOutputPlan {
  std::string temp;  // the new file, made by this cut
  bool replaces;     // a regular file stands at the output and is replaced when the cut is done
  mode_t mode;       // that file's permissions, taken over by the new one
};

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Checks the output path and makes the new file beside it. kCutOk, or the refusal with the
// system's error number in *error (0 when the refusal is this system's own rule).
CutStatus plan_cut_output(const char* input, const char* output, CutOutputPlan* plan, int32_t* error) {
  *error = 0;
  plan->replaces = false;
  plan->mode = 0;
  struct stat in_st, out_st;
  const bool input_known = stat(input, &in_st) == 0;
  if (stat(output, &out_st) == 0) {
    // A FIFO or a device there would block the cut or be written in place.
    if (!S_ISREG(out_st.st_mode)) return kCutOutputNotRegular;
    if (input_known && same_file(in_st, out_st)) return kCutOutputIsInput;
    plan->replaces = true;
    plan->mode = out_st.st_mode & 07777;
  } else if (errno != ENOENT) {
    *error = errno;
    return kCutOutputNotCreated;
  }
  // The next open of the input would take a file under its index name for its index.
  char index[PATH_MAX];
  if (gop_index_file_name(input, index, sizeof index) == 1) {
    struct stat index_st;
    if (std::strcmp(index, output) == 0 ||
        (plan->replaces && stat(index, &index_st) == 0 && same_file(index_st, out_st)))
      return kCutOutputIsIndex;
  }
  const char* slash = std::strrchr(output, '/');
  const std::string folder = slash ? std::string(output, static_cast<size_t>(slash - output + 1)) : std::string();
  constexpr int kTries = 100;
  for (int k = 0; k < kTries; ++k) {
    plan->temp = folder + ".cut-" + std::to_string(getpid()) + "-" + std::to_string(k) + ".part";
    const int fd = open(plan->temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) {
      if (plan->replaces) fchmod(fd, plan->mode);
      close(fd);
      return kCutOk;
    }
    if (errno != EEXIST) break;
  }
  *error = errno;
  plan->temp.clear();
  return kCutOutputNotCreated;
}

// Puts a finished cut in place: a complete one over the output, a cancelled one only where no
// file stood before (it stands as far as it got, when it got anywhere). The new file goes in
// every other case.
CutStatus place_cut_output(const CutOutputPlan& plan, const char* output, CutStatus status, int32_t* error) {
  struct stat st;
  const bool written = stat(plan.temp.c_str(), &st) == 0 && st.st_size > 0;
  const bool keep = status == kCutOk || (status == kCutCancelled && !plan.replaces && written);
  if (keep && rename(plan.temp.c_str(), output) != 0) {
    *error = errno;
    status = kCutWriteError;
  } else if (keep) {
    return status;
  }
  unlink(plan.temp.c_str());
  return status;
}

}  // namespace

int32_t get_video_info(Mpeg2Decoder* decoder, VideoInfo* info) {
  if (!decoder || !info || info->size != kVideoInfoSize) return E_FAIL;
  info->frame_count = decoder->frame_count;
  info->rate_numerator = decoder->frame_rate_numerator;
  info->rate_denominator = decoder->frame_rate_denominator;
  info->width = static_cast<uint32_t>(decoder->output_width);
  info->height = static_cast<uint32_t>(decoder->output_height);
  info->bits_per_pixel = 24;
  return 0;
}

int32_t read_video_frame(Mpeg2Decoder* decoder, FrameRequest* request) {
  if (!decoder || !request || request->size != kFrameRequestSize) return E_FAIL;
  uint8_t* destination = request->destination;
  if (!destination || !decoder->convert) return E_FAIL;
  const int64_t n = request->frame;
  if (!video_has_frame(decoder, n)) return E_FAIL;

  // Even rows come from frame a, odd rows from frame b. Re-pairing the fields to the output
  // field order takes the other field from the next frame, where it has one.
  HeldFrame a, b;
  const int32_t order = decoder->options.field_order;
  HeldFrame* wanted = order == 2 ? &b : &a;
  HeldFrame* other = order == 2 ? &a : &b;
  if (!hold_frame(decoder, n, wanted)) return E_FAIL;
  const FrameDescriptor& f = wanted->frame;
  const bool take_next = (order == 1 && f.top_field_first == 0 && f.repeat_first_field == 0) ||
                         (order == 2 && f.top_field_first == 1 && f.repeat_first_field == 0);
  if (!(take_next && hold_frame(decoder, n + 1, other))) other->picture = nullptr;

  // The pitch is the caller's: it goes into a copy of the output parameters.
  OutputParams params;
  FrameConvertFn convert;
  {
    std::lock_guard<std::recursive_mutex> guard(decoder->lock);
    params = decoder->output;
    convert = decoder->convert;
  }
  params.pitch = request->pitch;
  const PictureBuffer* pa = a.picture ? a.picture : b.picture;
  const PictureBuffer* pb = b.picture ? b.picture : a.picture;
  convert(pa, pb, destination, &params);
  release_frame(decoder, &a);
  release_frame(decoder, &b);
  return 0;
}


int32_t get_audio_info(AudioReader* reader, AudioInfo* info) {
  if (!reader || !info || info->size != kAudioInfoSize) return E_FAIL;
  info->total_samples = reader->total_samples;
  info->sample_rate = static_cast<uint32_t>(reader->sample_rate);
  info->format_tag = 1;
  info->channels = static_cast<uint32_t>(reader->channels);
  info->bits_per_sample = 16;
  info->block_align = static_cast<uint32_t>(reader->channels) * 2;
  return 0;
}

int32_t read_audio_samples(AudioReader* reader, AudioRequest* request) {
  if (!reader || !request || request->size != kAudioRequestSize) return E_FAIL;
  if (!request->destination) return E_FAIL;
  const uint32_t delivered =
      audio_reader_read(reader, request->position, request->destination, request->wanted);
  request->returned = delivered;
  return delivered == 0 ? E_FAIL : 0;
}

int32_t media_open(const char* path, MediaHandle** out) {
  if (!out) return E_FAIL;
  *out = nullptr;
  if (!path) return E_FAIL;
  MediaHandle* handle = new (std::nothrow) MediaHandle{nullptr, nullptr, kCutOk, 0};
  if (!handle) return E_FAIL;
  try {
    handle->video = open_video(path);
  } catch (...) {
    handle->video = nullptr;
  }
  if (!handle->video) {
    delete handle;
    return E_FAIL;
  }
  // A track that cannot be read leaves the handle without audio; the video stands.
  try {
    handle->audio = audio_reader_open(path);
  } catch (...) {
    handle->audio = nullptr;
  }
  try {
    std::lock_guard<std::mutex> guard(g_open_lock);
    open_handles().insert(handle);
  } catch (...) {
    if (handle->audio) audio_reader_close(handle->audio);
    close_video(handle->video);
    delete handle;
    return E_FAIL;
  }
  *out = handle;
  return 0;
}

int32_t media_close(MediaHandle* handle) {
  {
    std::lock_guard<std::mutex> guard(g_open_lock);
    if (!handle || open_handles().erase(handle) == 0) return E_FAIL;
  }
  if (handle->video) close_video(handle->video);
  if (handle->audio) audio_reader_close(handle->audio);
  delete handle;
  return 0;
}

int32_t media_get_caps(MediaHandle* handle, MediaCaps* caps) {
  if (!is_open(handle) || !caps || caps->size != kMediaCapsSize) return E_FAIL;
  caps->flags = 0;
  if (handle->video) caps->flags |= kMediaHasVideo;
  if (handle->audio) caps->flags |= kMediaHasAudio;
  return 0;
}

int32_t media_get_info(MediaHandle* handle, int32_t kind, void* record) {
  if (!is_open(handle)) return E_FAIL;
  if (kind == kMediaVideo) return get_video_info(handle->video, static_cast<VideoInfo*>(record));
  if (kind == kMediaAudio) return get_audio_info(handle->audio, static_cast<AudioInfo*>(record));
  return E_FAIL;
}

int32_t media_read(MediaHandle* handle, int32_t kind, void* record) {
  if (!is_open(handle)) return E_FAIL;
  if (kind == kMediaVideo)
    return read_video_frame(handle->video, static_cast<FrameRequest*>(record));
  if (kind == kMediaAudio)
    return read_audio_samples(handle->audio, static_cast<AudioRequest*>(record));
  return E_FAIL;
}

int32_t media_get_frame_type(MediaHandle* handle, FrameTypeQuery* query) {
  if (!is_open(handle) || !query || query->size != kFrameTypeQuerySize) return E_FAIL;
  if (!handle->video) return E_FAIL;
  query->flags = cut_flags_of(video_frame_type(handle->video, query->frame));
  return 0;
}

// The frames at the end of the file that can show its last coded picture: a reference
// picture is shown last, a B picture before the reference shown after it, and each may carry
// a repeated field's extra frame.
constexpr int64_t kLastPictureFrames = 6;

// Whether the end of the file cuts off its last coded picture, asked for a cut that reaches the
// frames that can show it: the decoder conceals such a picture and marks it damaged.
bool input_ends_cut_off(Mpeg2Decoder* decoder, int64_t end) {
  const int64_t count = decoder->frame_count;
  if (end <= count - kLastPictureFrames) return false;
  for (int64_t n = std::max(count - kLastPictureFrames, int64_t{0}); n < count; ++n) {
    const FrameCacheEntry* entry = decoder_get_frame(decoder, n);
    if (entry && entry->frame.damaged) return true;
  }
  return false;
}

int32_t media_cut(MediaHandle* handle, CutRequest* request) {
  if (!is_open(handle) || !request || request->size != kCutRequestSize) return E_FAIL;
  if (!handle->video || !request->output_path) return E_FAIL;
  const char* input = video_input_path(handle->video);
  handle->last_cut_error = 0;
  CutOutputPlan plan;
  CutStatus status = plan_cut_output(input, request->output_path, &plan, &handle->last_cut_error);
  if (status != kCutOk) {
    handle->last_cut = status;
    return E_FAIL;
  }
  CutterOps ops;
  cutter_ops_defaults(&ops);
  if (!create_cutter(input, &ops)) {
    unlink(plan.temp.c_str());
    return E_FAIL;
  }
  if (request->progress) ops.progress = request->progress;
  // The frames asked for are numbered by the decoder: the cut counts them by its field order.
  ops.field_order = handle->video->field_order;
  if (ops.cut == es_cut) ops.input_ends_cut_off = input_ends_cut_off(handle->video, request->end) ? 1 : 0;
  errno = 0;
  status = ops.cut(&ops, plan.temp.c_str(), request->first, request->end);
  // A write that failed left its reason behind; nothing after it in the cutter fails.
  if (status == kCutWriteError || status == kCutOutputNotCreated) handle->last_cut_error = errno;
  // An input that another program shortened reads as one that ended: the cut is not what was
  // asked for.
  if (status != kCutCancelled && ops.reader && file_source_cut_short(ops.reader->source)) {
    status = kCutInputChanged;
    handle->last_cut_error = 0;
  }
  ops.close(&ops);
  status = place_cut_output(plan, request->output_path, status, &handle->last_cut_error);
  handle->last_cut = status;
  return cut_status_acceptable(status) ? 0 : E_FAIL;
}

CutStatus media_last_cut_status(const MediaHandle* handle) {
  return is_open(handle) ? handle->last_cut : kCutOk;
}

std::string media_last_cut_text(const MediaHandle* handle) {
  if (!is_open(handle)) return cut_status_text(kCutOk);
  std::string text = cut_status_text(handle->last_cut);
  if (handle->last_cut_error != 0) text += std::string(": ") + std::strerror(handle->last_cut_error);
  return text;
}

// The media handle interface's records and its refusal of null and unknown handles, readers
// and decoders.
#include "cut/media_handle.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>

// --- Records, handles and results ---

TEST(MediaRecords, SizeValuesAndFieldOrder) {
  // The values callers write into the size field.
  EXPECT_EQ(kMediaCapsSize, 8u);
  EXPECT_EQ(kVideoInfoSize, 32u);
  EXPECT_EQ(kAudioInfoSize, 32u);
  EXPECT_EQ(kFrameRequestSize, 20u);
  EXPECT_EQ(kAudioRequestSize, 28u);
  EXPECT_EQ(kFrameTypeQuerySize, 16u);
  EXPECT_EQ(kCutRequestSize, 28u);
  EXPECT_EQ(E_FAIL, static_cast<int32_t>(0x80004005u));
  // Packed, in the original order; fields after a pointer move by the pointer's extra width.
  constexpr size_t wide = sizeof(void*) - 4;
  EXPECT_EQ(offsetof(VideoInfo, frame_count), 4u);
  EXPECT_EQ(offsetof(VideoInfo, bits_per_pixel), 28u);
  EXPECT_EQ(offsetof(AudioInfo, block_align), 28u);
  EXPECT_EQ(offsetof(FrameRequest, frame), 4u);
  EXPECT_EQ(offsetof(FrameRequest, pitch), 16u + wide);
  EXPECT_EQ(offsetof(AudioRequest, reserved), 20u);
  EXPECT_EQ(offsetof(FrameTypeQuery, frame), 4u);
  EXPECT_EQ(offsetof(CutRequest, first), 8u + wide);
  EXPECT_EQ(offsetof(CutRequest, end), 16u + wide);
  EXPECT_EQ(offsetof(CutRequest, progress), 24u + wide);
}

TEST(MediaHandleRefusals, NullHandlesReadersAndDecodersFail) {
  MediaCaps caps{kMediaCapsSize, 77};
  VideoInfo vinfo{};
  vinfo.size = kVideoInfoSize;
  AudioInfo ainfo{};
  ainfo.size = kAudioInfoSize;
  int16_t samples[4] = {};
  AudioRequest areq{kAudioRequestSize, 0, 2, 99, 0, samples};
  uint8_t pixels[16] = {};
  FrameRequest freq{kFrameRequestSize, 0, pixels, 3};
  FrameTypeQuery query{kFrameTypeQuerySize, 0, 5};
  CutRequest cut{kCutRequestSize, "/nonexistent/out.mpg", 0, 1, nullptr};
  EXPECT_EQ(media_get_caps(nullptr, &caps), E_FAIL);
  EXPECT_EQ(caps.flags, 77u);
  EXPECT_EQ(media_get_info(nullptr, kMediaVideo, &vinfo), E_FAIL);
  EXPECT_EQ(media_get_info(nullptr, kMediaAudio, &ainfo), E_FAIL);
  EXPECT_EQ(media_read(nullptr, kMediaVideo, &freq), E_FAIL);
  EXPECT_EQ(media_read(nullptr, kMediaAudio, &areq), E_FAIL);
  EXPECT_EQ(media_get_frame_type(nullptr, &query), E_FAIL);
  EXPECT_EQ(query.flags, 5u);
  EXPECT_EQ(media_cut(nullptr, &cut), E_FAIL);
  EXPECT_EQ(media_close(nullptr), E_FAIL);
  EXPECT_EQ(media_open(nullptr, nullptr), E_FAIL);
  MediaHandle* h = reinterpret_cast<MediaHandle*>(0x1);
  EXPECT_EQ(media_open(nullptr, &h), E_FAIL);
  EXPECT_EQ(h, nullptr);
  // A handle that media_open never made is no handle either.
  MediaHandle fake{nullptr, nullptr, kCutOk, 0};
  EXPECT_EQ(media_get_caps(&fake, &caps), E_FAIL);
  EXPECT_EQ(media_close(&fake), E_FAIL);

  EXPECT_EQ(get_video_info(nullptr, &vinfo), E_FAIL);
  EXPECT_EQ(read_video_frame(nullptr, &freq), E_FAIL);
  EXPECT_EQ(get_audio_info(nullptr, &ainfo), E_FAIL);
  EXPECT_EQ(read_audio_samples(nullptr, &areq), E_FAIL);
  EXPECT_EQ(areq.returned, 99u);
}


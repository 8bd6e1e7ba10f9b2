// The playing time of an MPEG program stream or MPEG video elementary stream, measured from
// the stream itself: for a program stream from the first and last video presentation time
// stamps, for an elementary stream from its pictures (counted, or taken from the first and
// last GOP time codes in a large file). The playback engine uses it where the decoding
// framework's own figure is missing or only estimated.
#pragma once

#include <cstdint>
#include <string>

// Nanoseconds; 0 when the file is of another kind or tells no usable figure. An elementary
// stream up to count_limit bytes has its pictures counted; a larger one is measured by its
// first and last GOP time codes.
constexpr int64_t kCountPicturesUpTo = int64_t{256} << 20;
int64_t MeasureMpegDurationNs(const std::string& path, int64_t count_limit = kCountPicturesUpTo);

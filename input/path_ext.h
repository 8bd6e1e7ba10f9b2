// File-name extension helpers. A folder ends at '/' (or at '\' in a name written the other
// way); the extension is the part from the last '.' after the last folder separator.
#pragma once

#include <cstdint>

// Cuts the path at the '.' of its extension (the '.' becomes the terminating NUL); 1 when cut,
// 0 when the path has no extension and was left unchanged.
int32_t cut_extension(char* path);
// The extension with its '.', or the terminating NUL when there is none.
const char* path_extension(const char* path);
// Whether the path's extension equals ext (with its dot, ".mpg"), without regard to ASCII case.
bool has_extension(const char* path, const char* ext);

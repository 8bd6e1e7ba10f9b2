// MPEG decoding and frame access.
#pragma once

#include "input/stream_input.h"
#include "decode/idct.h"
#include "decode/vlc_tables.h"
#include "decode/work_area.h"
#include "decode/headers.h"
#include "decode/block.h"
#include "decode/macroblock.h"
#include "decode/frame_descriptor.h"
#include "decode/frame_index.h"
#include "decode/timecode_index.h"
#include "decode/gop_index.h"
#include "decode/index_file.h"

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
#include "decode/layer2_tables.h"
#include "decode/layer2.h"
#include "decode/audio_track.h"
#include "decode/pcm_reader.h"

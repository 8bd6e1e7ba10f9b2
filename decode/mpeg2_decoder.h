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
#include "decode/decoder_options.h"
#include "decode/picture_store.h"
#include "decode/output_convert.h"
#include "decode/frame_cache.h"
#include "decode/motion_comp.h"
#include "decode/scaler.h"

// Stream cutting and the media handle interface.
#pragma once

#include "decode/mpeg2_decoder.h"
#include "cut/cutter_ops.h"
#include "cut/es_cutter.h"
#include "cut/ps_pack.h"
#include "cut/ps_video.h"
#include "cut/audio_trim.h"
#include "cut/ps_cutter.h"
#include "cut/cutter_factory.h"
#include "cut/range_copier.h"

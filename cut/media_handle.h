// Stream cutting and the media handle interface.
#pragma once

#include "decode/mpeg2_decoder.h"
#include "cut/cutter_ops.h"
#include "cut/es_cutter.h"

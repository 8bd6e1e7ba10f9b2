// MPEG decoding and frame access.
#pragma once

#include "input/stream_input.h"
#include "decode/idct.h"

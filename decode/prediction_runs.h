// Predictions of runs of macroblocks side by side that share every prediction parameter, as
// concealment makes them: the macroblocks of a damaged picture's gap repeat the motion of the
// last decoded one, and away from the picture's edges clamping leaves that motion alone, so a
// gap is mostly whole rows of one prediction. A run is predicted a whole run wide at once,
// with the installed block predictors, in place of macroblock by macroblock.
#pragma once

#include <cstdint>

#include "decode/motion_comp.h"

// count macroblocks from bx (16 * macroblock column) in the macroblock row at by (top frame
// line), all with the parameters p: the samples of form_predictions (references, p,
// bx + 16 * k, by) for k from 0 to count - 1. The run lies inside the picture's width. With
// another routine than form_component_prediction in the slot, that routine is called for
// each macroblock as form_predictions calls it. Always 1.
int32_t form_predictions_run(const ReferenceSet* references, const PredictionParams* p, int32_t bx, int32_t by,
                             int32_t count);

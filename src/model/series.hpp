// Forcing and boundary series: the value at a model time, and the advance of
// the forcing cursors.
#pragma once

#include "model/model.hpp"

// The value of a series at model time t (minutes), and the
// advance of the cursors of the forcing series after a solver call.
realtype Interpolation(const TSD* Data, realtype t);
void update(realtype t, void* DS);

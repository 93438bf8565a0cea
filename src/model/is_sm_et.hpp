// The land-surface step: interception, snow and canopy evaporation over one
// step of the forcing.
#pragma once

#include <nvector/nvector_serial.h>

#include "model/model.hpp"

// Interception, snow and canopy evaporation over one step.
void is_sm_et(realtype t, realtype stepsize, void* DS, N_Vector VY);

// Initialization: geometry, calibrated parameters, terrain checks and the
// initial state.
#pragma once

#include <nvector/nvector_serial.h>

#include "model/console.hpp"
#include "model/model.hpp"

// Warnings and the terrain dialogue go through `console`, which also counts
// the warnings.
void initialize(const char* filename, Model_Data DS, Control_Data* CS,
                N_Vector CV_Y, RunConsole& console);

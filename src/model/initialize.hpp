// Initialization: geometry, calibrated parameters, terrain checks and the
// initial state.
#pragma once

#include <nvector/nvector_serial.h>

#include "model/model.hpp"

void initialize(const char* filename, Model_Data DS, Control_Data* CS,
                N_Vector CV_Y);

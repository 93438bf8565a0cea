// Initialization: geometry, calibrated parameters, terrain checks and the
// initial state.
#pragma once

#include <nvector/nvector_serial.h>

#include <string>

#include "model/console.hpp"
#include "model/model.hpp"

// Warnings and the terrain dialogue go through `console`, which also counts
// the warnings.
void initialize(const char* filename, Model_Data DS, Control_Data* CS,
                N_Vector CV_Y, RunConsole& console);

// Whether a saturated height `sat` stands at most twice the aquifer's
// thickness above the bottom of element `e`.
bool SaturatedHeightInAquifer(const element& e, realtype sat);

// Refuses a state whose saturated height stands more than twice the
// aquifer's thickness above its bottom in some element (a water table far
// above the ground describes no aquifer there, and the solver crawls on it),
// naming `file` and the element. The elements' geometry must be assembled.
void RequireSaturatedHeightsInAquifer(const std::string& file,
                                      const model_data_structure& m,
                                      const realtype* y);

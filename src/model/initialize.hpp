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

// Reads a state's saturated zones that stand more than twice the aquifer's
// thickness above its bottom as what they physically are: the aquifer full
// to the ground and the water above it (the porosity times the height above
// the ground) ponded on the element, so that every drop is kept. A run's own
// end state can hold such a zone (under the laws as first written a pond or
// a channel standing high above a bank held the water table as high above
// the ground), and the solver crawls on a water table far above the ground.
// Returns the number of elements so read; the elements' geometry must be
// assembled.
int PondSaturatedZonesFarAboveTheGround(const model_data_structure& m,
                                        realtype* y);
// The console line saying how many elements a state had so (none for 0).
void ReportPondedSaturatedZones(RunConsole& con, const std::string& file,
                                int count);

// Spin-up: a project brought to rest on its own forcing before the run that
// counts. A catchment started from a guessed state (a water table at a fixed
// depth, the unsaturated zone half full) drains or fills for weeks before
// its stores follow the weather; the spin-up runs the project's forcing
// again and again until the water held in each kind of store over the
// catchment (ponded water, unsaturated and saturated zones, channels, beds,
// snow, interception) changes by less than a tolerance per day, summed over
// the kinds, from one pass to the next, and writes that state
// as <project>.init, which a run reads with init_type 2 in the .para file.
#pragma once

#include <cstdio>
#include <string>

#include "model/model.hpp"
#include "run/options.hpp"
#include "run/run.hpp"

// What a spin-up reached.
struct SpinUpResult {
  int cycles = 0;   // passes over the forcing (the last may be partial)
  double days = 0;  // model days run in all
  // Change of the stores per day over the last pass, mm over the catchment,
  // the store kinds' changes summed whole.
  double change_mm = 0;
  bool at_rest = false;  // the change fell below the tolerance
  // Internal solver steps of the last pass and of all passes.
  long last_steps = 0, steps = 0;
  std::string init;  // the state file written
};

// Change of the water held over a catchment of `area_m2` from `before_m3`
// to `after_m3` in `days`, in mm per day; 0 for a pass of no length.
double StorageChangeMmPerDay(double before_m3, double after_m3, double area_m2,
                             double days);

// Spins project `name` up as options.spin_up_days and
// options.spin_up_tolerance_mm ask, one line per pass and a closing line on
// `out`. The passes write their results into the directory
// "<results>.spin-up", removed at the end; the project's own results are not
// touched. Throws ZelmExit when a pass cannot run.
SpinUpResult SpinUp(const std::string& name, const ZelmRoles& roles,
                    const RunOptions& options, FILE* out, FILE* in);

// Command-line options of a run. Every argument that begins with "--" is an
// option and is taken out before the project-name rules see the arguments,
// so an invocation without options behaves exactly as it always has.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "model/model.hpp"
#include "solver/solver_kinds.hpp"

// Everything the options of one invocation ask for. A field keeps its
// default when its option is not given.
struct RunOptions {
  // Solver.
  LinearSolverKind linear_solver = LinearSolverKind::kAuto;  // --linear-solver
  long max_steps = 0;  // --max-steps: internal steps per land-surface step;
                       // 0 for no limit
  // --step-budget=N: the run ends once the solver's pace (over its last
  // StepPaceWindow steps) would need more than N further internal steps to
  // reach the end of the run; 0 sets no floor.
  double step_budget = 1e9;
  bool sharp_thresholds = false;  // --sharp-thresholds: the laws' sharp cuts
  // --difference-products: the Krylov method's products by a difference of
  // the right-hand side each, with spgmr-klu and spgmr-ilu too, instead of
  // from the Jacobian they keep (in one process)
  bool difference_products = false;
  // --sample-outputs: output times inside a land-surface step taken from
  // the solver's interpolant as it passes them, instead of the solver
  // stopped and the step cut at every output time (not with
  // --sharp-thresholds or --max-steps).
  bool sample_outputs = false;
  double depth_ramp_mm = 0.2;  // --depth-ramp: band of the flowing depth
  // --weir-band: band (mm) of the bank weir's rounding at the crest and of
  // its finite slope through a level water surface
  double weir_band_mm = 0.5;
  // --two-point-fluxes: face fluxes from the two-point gradient along the
  // centroid link alone (implied by --sharp-thresholds)
  bool two_point_fluxes = false;
  // --dupuit-faces: groundwater across faces with the water-table planes
  // straight across boundary edges, the thickness carried to the face and
  // prescribed-head edges from the centroid (not with the two-point law)
  bool dupuit_faces = false;
  // --no-return-flow: a water table within the infiltration layer under the
  // pond's full head, and water above the ground held in the saturated zone
  // until it stands above the pond
  bool no_return_flow = false;
  // --unlimited-exchanges: exchanges not limited by what the delivering
  // store holds (water can be created)
  bool unlimited_exchanges = false;
  // --no-catch-up: net precipitation handed to the solver as each
  // land-surface step's rate alone (run/catch_up.hpp)
  bool no_catch_up = false;
  // --plain-newton: each solver step's Newton iteration ends where the
  // solver's own test ends it, leaving the water of its last residual and
  // update in the stores (solver/conserving_newton.hpp)
  bool plain_newton = false;
  bool no_budget = false;  // --no-budget: no <project>.budget, no store watch
  // A step cut for the store constraints is at least
  // halved, never grown (see CapConstraintStepCuts); off with
  // --uncapped-constraint-cuts
  bool cap_constraint_cuts = true;
  // Set by the spin-up for its passes (no option): a run left to auto
  // factorises the Newton matrix (klu) from the start on a mesh small
  // enough for the trade, as its output times are far apart.
  bool spin_up_pass = false;
  // --exact-budget: the budget's quadrature evaluates the right-hand side
  // once more at the end of every solver step, at the accepted state,
  // instead of taking the rates of the Newton iteration's last evaluation
  bool exact_budget = false;
  // --exact-outputs: the fluxes of the result lines at an output time that
  // ends a solver step from one more evaluation at the accepted state,
  // instead of from the integrator's last Newton iterate there
  bool exact_outputs = false;
  // --budget-interval=MIN: budget lines only at output times whose whole
  // minutes are a multiple of MIN; 0: at every output time.
  int budget_interval = 0;
  bool help = false;     // --help: list the options and end
  bool version = false;  // --version: print the version and end

  // Command line and console.
  bool check = false;     // --check: read and check, summarise, do not run
  bool batch = false;     // --batch: no question waits; defaults taken
  bool quiet = false;     // --quiet: no per-step lines on standard output
  bool progress = false;  // --progress: progress line on standard error
  // --save-state=T1,T2,...: model times (minutes) whose state is written
  // as <project>.<T>.init, in increasing order.
  std::vector<double> save_state;
  std::string restart;  // --restart=FILE: the state to start from
  // --restart-time=MIN: model time of that state, when the file has none.
  bool has_restart_time = false;
  double restart_time = 0;
  std::string output_dir;  // --output-dir=DIR: where results are written
  std::string start_date;  // --start-date: calendar date of model time 0

  // Spin-up.
  // --spin-up=DAYS: run the project on its own forcing, repeated, for at
  // most DAYS until the catchment's storage changes by less than
  // spin_up_tolerance_mm per day, write that state as <project>.init and
  // end; 0: no spin-up.
  double spin_up_days = 0;
  double spin_up_tolerance_mm = 0.5;  // --spin-up-tolerance=MM (per day)

  // Outputs.
  // --netcdf: the results also as <project>.nc; --netcdf-deflate=N (which
  // implies --netcdf) compresses them at deflate level N, 0 to 9.
  bool netcdf = false;
  int netcdf_deflate = 0;

  // Threads.
  // --threads=N; 0: up to OMP_NUM_THREADS, or all cores, as many as pay
  int threads = 0;
  VectorKind vector = VectorKind::kAuto;  // --vector
  // --ilu-parts=N: parts of the mesh the incomplete factorisation
  // eliminates side by side; 0: chosen from the mesh's size
  int ilu_parts = 0;
  // Processes.
  // --ensemble=MEMBERS: run the members of the file MEMBERS, one line each
  std::string ensemble;
  // --observed=FILE: observed outlet hydrograph the members are scored on
  std::string observed;
};

// One option: its name without the leading "--", the placeholder of its
// value (null for an option that takes none), one line of help, how its
// value is stored, and whether a run over several processes honours it.
// `set` throws std::invalid_argument with a short reason when the value has
// no meaning for the option.
struct OptionRow {
  const char* name;
  const char* value;
  const char* help;
  void (*set)(RunOptions& options, const std::string& value);
  bool over_processes;
};

// The table of options, in the order --help lists them.
const std::vector<OptionRow>& OptionTable();

// The arguments of one invocation: the options, and the remaining arguments
// with the program name first, as the project-name rules read them.
struct CommandLine {
  RunOptions options;
  std::vector<std::string> args;
  // The option words as given, in order, for ApplyProjectOptions.
  std::vector<std::string> given;
};

// Splits argv into options and remaining arguments. A lone "--" ends the
// options: what follows is taken as it stands. An unknown option, a missing
// or unexpected value, or a value the option refuses throws ZelmExit with one
// line naming the option, and status 1; so does, for a run over several
// processes (`over_processes`), an option whose row that run does not
// honour.
CommandLine ParseOptions(int argc, char** argv, bool over_processes = false);

// How the laws treat their thresholds and faces, as the options ask: the
// settings every run (in one process or over several) gives its model.
LawSettings LawSettingsOf(const RunOptions& options);

// Whether a run with these options keeps its stores at or above zero: the
// laws as first written (sharp switches, unlimited exchanges) run without
// constraints, so that their result files stay those of the first zelm and
// the budget reports the stores they empty below zero.
bool KeepsStoresNonNegative(const RunOptions& options);

// Whether a run with these options ends every solver step's Newton
// iteration with the correction that keeps the catchment's water
// (solver/conserving_newton.hpp): not with --plain-newton, nor with
// --sharp-thresholds, whose result files stay those of the first zelm.
bool ConservesNewtonWater(const RunOptions& options);

// The options a project carries in "<project>.options" (one option a line,
// "#" starts a comment, blank lines are skipped), read before the command
// line: cl.options becomes the file's options with the command line's
// applied over them. A missing file changes nothing. An unknown option, or a
// line that holds anything but one option, throws ZelmExit with one line
// naming the file and the line, and status 1; so does, for a run over
// several processes, an option that run does not honour.
void ApplyProjectOptions(CommandLine& cl, const std::string& project,
                         bool over_processes = false);

// The text of "zelm --help".
std::string OptionsHelp();

// The text of "zelm --version".
std::string VersionText();

// Prints the help or the version text to `out` when the options ask for
// one, and says whether it did: the invocation then ends without a run.
bool PrintsInformation(const RunOptions& options, FILE* out);

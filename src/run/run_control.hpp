// Run control from the command line, around the stages of a run: where the
// results go, the calendar date of model time 0, the start from a saved
// state, the states saved on the way and at the end, and the progress line
// with its closing summary on standard error.
#pragma once

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>

#include "io/calendar.hpp"
#include "model/model.hpp"
#include "run/options.hpp"

struct ZelmRun;

// The solver's counts: internal steps, right-hand-side evaluations of the
// integrator and of the linear solver, nonlinear and linear iterations,
// error-test and nonlinear convergence failures.
struct SolverCounts {
  long steps = 0, rhs = 0, lin_rhs = 0, nonlin = 0, lin = 0, err = 0, conv = 0;
  long setups = 0;  // set-ups of the Newton matrix (factorisations with klu)
};
SolverCounts ReadSolverCounts(void* cvode_mem);

// Progress of a run on standard error: one line rewritten in place.
struct ProgressLine {
  bool on = false;
  FILE* err = stderr;
  realtype from = 0, to = 0;  // model times of the run's start and end
  std::chrono::steady_clock::time_point wall_start, last_shown;
  // Solver counts of the stretches before the solver was re-initialised
  // at a save point (which starts its counts afresh).
  SolverCounts earlier;
  // A line shown and not yet ended by the summary: a run that ends early
  // ends it, so that the message that follows starts on a line of its own.
  bool open_line = false;
  ~ProgressLine() {
    if (open_line) std::fputc('\n', err);
  }
};

// Prefix of the result files: the project name, or with an output directory
// that directory (created when missing) followed by the last component of
// the name. Throws ZelmExit when the directory cannot be created.
std::string ResultPrefix(const std::string& name, const std::string& dir);

// The calendar date of model time 0: the --start-date option, else the
// first word of <project>.start beside the inputs, else none. Throws
// ZelmExit naming the file when it holds no date.
std::optional<CalendarDate> ProjectStartDate(const std::string& name,
                                             const RunOptions& options);

// After initialization, before the solver is configured: the start date,
// the start from a saved state (state, time, accumulators, output times
// already passed), the save points, the progress line. Over several
// processes in two stages: ReadRunControl reads the saved state on the
// first process, which holds the whole model (run.t then holds its time
// there alone), and once every process has run.t, StartRunControl does the
// rest on every process.
void OpenRunControl(ZelmRun& run);
void ReadRunControl(ZelmRun& run);
void StartRunControl(ZelmRun& run);

// The end of a land-surface step from t towards `end`, cut at the next save
// point that lies between them.
realtype CutAtSavePoint(const ZelmRun& run, realtype t, realtype end);

// After a step and its outputs: writes the state of every save point reached
// and re-initialises the solver there, so that a run started from that state
// takes the same path; shows the progress.
void SaveDueStates(ZelmRun& run);

// At the close of a completed run, before anything is released: the state at
// the end (<results>.end.init) and the summary line.
void CloseRunControl(ZelmRun& run);

// The budget discrepancy of the run for the summary line, once the run
// keeps a water budget; empty until then.
std::string BudgetDiscrepancyText(const ZelmRun& run);

// Starts the solver afresh from the run's state at its time: its counts
// carried into the run's totals, the budget's integrals going on from
// their values now.
void RestartSolver(ZelmRun& run);
// True when the model holds the stores of a saved state (a model record
// that has been through initialization).
bool HasStores(const model_data_structure& m);

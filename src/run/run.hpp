// The stages of a run: open (read, check, initialize, create the result
// files, configure the solver), step (one land-surface step and the solver
// call over it, then the output of every output time it reached), close
// (solver statistics, release). RunProject is open, step until the last
// output time, close; couplers and tools drive the stages themselves.
#pragma once

#include <cvode/cvode.h>
#include <nvector/nvector_serial.h>
#include <sundials/sundials_context.h>
#include <sundials/sundials_linearsolver.h>

#include <cstdio>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "io/calendar.hpp"
#include "io/netcdf_output.hpp"
#include "io/result_io.hpp"
#include "model/budget.hpp"
#include "model/console.hpp"
#include "model/model.hpp"
#include "run/catch_up.hpp"
#include "run/distribution.hpp"
#include "run/options.hpp"
#include "run/run_control.hpp"
#include "run/run_lock.hpp"
#include "solver/conserving_newton.hpp"
#include "solver/linear_solver.hpp"

// The program entry and the run driver.

// zelm.cpp: the program entry and run driver.

// The start line of every run; the version is the build's (CMake's project
// version).
inline constexpr char kBanner[] =
    "\n ...  ZELM " ZELM_VERSION " is starting ... \n";

// Printed when no project name can be found; the run then ends with status 0.
inline constexpr char kUsageText[] =
    "\t\nUsage ./zelm project_name"
    "\t\n         OR              "
    "\t\nUsage ./zelm, and have a file in the current directory named "
    "projectName.txt with the project name in it";

// The project name: the argument when there is exactly one, otherwise the
// first whitespace-delimited word of name_file. Throws ZelmExit with
// kUsageText and status 0 when that file cannot be opened, and a one-line
// fatal error with status 1 when it holds no word.
std::string ProjectName(int argc, char** argv,
                        const char* name_file = "projectName.txt");
// The same rules on the arguments that remain once the options are taken
// out (the program name first).
std::string ProjectName(const std::vector<std::string>& args);

// The operations of the other parts that a run calls. ModelRoles() gives
// the model's own; tests hand in stand-ins to exercise the time loop alone.
struct ZelmRoles {
  std::function<void(const char*, Model_Data, Control_Data*, const RunConsole&)>
      read_alloc;
  std::function<void(const char*, Model_Data, Control_Data*, N_Vector,
                     RunConsole&)>
      initialize;
  // Handed to the solver as its right-hand side, so a plain function.
  int (*f)(realtype, N_Vector, N_Vector, void*) = nullptr;
  std::function<void(realtype, realtype, void*, N_Vector)> is_sm_et;
  std::function<void(realtype, void*)> update;
  std::function<void(FILE**, Control_Data*, Model_Data, N_Vector, realtype)>
      PrintData;
  std::function<void(Model_Data, Control_Data*)> FreeData;
};
ZelmRoles ModelRoles();

// One land-surface step as the run took it: it started at `start`, the
// solver integrated towards `end` (also its stop time) and reached `reached`;
// `flag` is what the integrate call returned.
struct ZelmStep {
  realtype start = 0, end = 0, reached = 0;
  int flag = 0;
};

// Optional callbacks into a run, for tests and tools; any may be left empty.
struct ZelmObserver {
  // After each integrate call and the cursor update. cvode_mem is the
  // solver, for queries (CVodeGetLastStep and the like).
  std::function<void(const ZelmStep&, void* cvode_mem, Model_Data,
                     Control_Data*, N_Vector)>
      after_step;
  // After the extra right-hand-side evaluation and PrintData at output time
  // t, the k-th output time (1 .. NumSteps).
  std::function<void(int k, realtype t, Model_Data, Control_Data*, N_Vector)>
      after_output;
  // Before every evaluation of the right-hand side, the solver's and the
  // driver's own at each output time, with its time (told by GuardedRhs).
  std::function<void(realtype t)> on_rhs;
};

// Runs project `name` from the creation of its result files to the release
// of everything: banner, progress and warnings go to `out`, operator answers
// come from `in`. A fatal condition is thrown as ZelmExit once everything
// held has been released; result lines written until then stay complete.
// With a distribution, a run over several processes: every process calls it.
struct RunOptions;
class Distribution;
void RunProject(const std::string& name, const ZelmRoles& roles,
                const ZelmObserver* observer, FILE* out, FILE* in,
                const RunOptions& options, Distribution* dist = nullptr);
void RunProject(const std::string& name, const ZelmRoles& roles,
                const ZelmObserver* observer = nullptr, FILE* out = stdout,
                FILE* in = stdin);
void RunProject(const std::string& name, const ZelmObserver* observer = nullptr,
                FILE* out = stdout, FILE* in = stdin);

// The whole program: finds the project name and runs it; a fatal condition
// becomes its text on `out` and the returned process status. With a
// distribution every process of a run over several calls it, the options
// that such a run does not honour are refused, and only the first process's
// `out` should be the console.
int ZelmMain(int argc, char** argv, const ZelmRoles& roles, FILE* out = stdout,
             Distribution* dist = nullptr, FILE* in = stdin);
int zelm_main(int argc, char** argv);

// Owners of the solver library's objects.
struct ContextFree {
  void operator()(SUNContext ctx) const { SUNContext_Free(&ctx); }
};
struct VectorFree {
  void operator()(N_Vector v) const { N_VDestroy(v); }
};
struct SolverFree {
  void operator()(void* mem) const { CVodeFree(&mem); }
};
struct LinearSolverFree {
  void operator()(SUNLinearSolver ls) const { SUNLinSolFree(ls); }
};
using ContextPtr =
    std::unique_ptr<std::remove_pointer_t<SUNContext>, ContextFree>;
using VectorPtr = std::unique_ptr<std::remove_pointer_t<N_Vector>, VectorFree>;
using SolverPtr = std::unique_ptr<void, SolverFree>;
using LinearSolverPtr =
    std::unique_ptr<std::remove_pointer_t<SUNLinearSolver>, LinearSolverFree>;

// The 23 result files, created (or truncated) whatever the output switches
// say, closed slot 0 first.
class ResultFiles {
 public:
  explicit ResultFiles(const std::string& project);
  ResultFiles(const ResultFiles&) = delete;
  ResultFiles& operator=(const ResultFiles&) = delete;
  ~ResultFiles() { Close(); }

  FILE** handles() { return fp_; }
  void Close();

 private:
  FILE* fp_[kNumResultFiles] = {};
};

// Releases the model's tables through FreeData once initialization has
// completed them, also when the run ends early after that point.
class TableRelease {
 public:
  TableRelease(const ZelmRoles& roles, Model_Data DS, Control_Data* CS)
      : roles_(roles), DS_(DS), CS_(CS) {}
  TableRelease(const TableRelease&) = delete;
  TableRelease& operator=(const TableRelease&) = delete;
  ~TableRelease();
  void Release();

 private:
  const ZelmRoles& roles_;
  Model_Data DS_;
  Control_Data* CS_;
  bool armed_ = true;
};

// Everything one run holds, from its opening to its close. The members are
// released in the reverse order of their declaration when a run ends early:
// solver, linear solver, the model's tables, vectors, context, model record,
// result files. Not copied or moved: the solver and the table release hold
// pointers into it.
struct ZelmRun {
  ZelmRun() = default;
  ZelmRun(const ZelmRun&) = delete;
  ZelmRun& operator=(const ZelmRun&) = delete;

  std::string name;  // the project name, with any directory part
  // Prefix of the result files, the solver statistics and the saved states:
  // the project name, or with --output-dir the directory and the name's
  // last component.
  std::string results;
  ZelmRoles roles;
  const ZelmObserver* observer = nullptr;
  // Null in one process; over several, what the run's stages add (not
  // owned).
  Distribution* dist = nullptr;
  RunOptions options;
  // The start banner on the console: a coupler's run asked for --quiet
  // prints none (its console belongs to the coupler).
  bool banner = true;
  // The console of the run: the banner, progress lines and warnings, the
  // operator's answers, and the warnings counted by initialization.
  RunConsole console;

  // Held from the reading of the project to the end of the run, released
  // after the result files are closed.
  std::optional<ProjectLock> lock;
  std::optional<ResultFiles> files;
  std::unique_ptr<model_data_structure> model;
  Control_Data CS;
  ContextPtr ctx;
  // The whole model's state (over several processes, as the first process
  // last gathered it) and scratch for its derivative.
  VectorPtr y, ydot;
  // The state at an output time inside a land-surface step, from the
  // solver's interpolant (in one process).
  VectorPtr sample;
  // Whether output times inside a land-surface step come from the
  // interpolant: -1 until the first step decides.
  int samples_outputs = -1;
  // Over several processes: this process's part, which holds the solver's
  // state (the stores it owns); released after the solver.
  std::unique_ptr<DistributedPart> part;
  std::optional<TableRelease> tables;
  LinearSolverPtr ls;
  // The Newton iteration's linear solver (linear_solver.hpp), released
  // after the solver.
  std::unique_ptr<NewtonLinearSolver> newton;
  // The Newton iteration that keeps the catchment's water
  // (conserving_newton.hpp), in one process; released after the solver.
  std::unique_ptr<ConservingNewton> conserving;
  // The model time at which a run left to auto traded spgmr for klu
  // (TradesForFactorisation); negative while it has not.
  realtype traded_at = -1;
  // The stores' constraints are off until the state is back at or above
  // zero (the solver could not keep them in a land-surface step).
  bool constraints_suspended = false;
  // The solver's pace since the start of the window the step floor is
  // measured over (step_floor.hpp): its step count and the model time
  // there. The solver returns at least every window's worth of steps.
  long pace_steps = 0;
  realtype pace_from = 0;
  // The net precipitation the solver holds back at the land-surface steps'
  // jumps, caught up by the next step (catch_up.hpp); released after the
  // solver.
  NetPrepCatchUp catch_up;
  SolverPtr mem;
  std::unique_ptr<Budget> budget;  // null with --no-budget
  long output_evaluations = 0;     // the driver's own evaluations at outputs
  std::unique_ptr<NetcdfOutput> netcdf;  // with --netcdf

  realtype t = 0;  // model time reached, minutes
  // The land-surface step's rain, snow and canopy evaporation have been
  // added to the budget up to this time (an output time inside the step).
  realtype budget_mark = 0;
  // A land-surface step never ends beyond this time (a coupler's
  // update-until time); infinite when nothing asks for it.
  realtype stop_at = std::numeric_limits<realtype>::infinity();
  int next_output = 0;        // output times 1 .. next_output have been written
  std::size_t next_save = 0;  // --save-state times before it are written
  std::optional<CalendarDate> start_date;  // of model time 0, when known
  ProgressLine progress;
  bool opened = false;  // set once OpenRun has completed
  bool closed = false;

  Model_Data DS() { return model.get(); }
  // The vector the solver integrates.
  N_Vector SolverState() { return part ? part->State() : y.get(); }
  // True for the process that writes the console and the results.
  bool First() const;
  // True once every output time has been written.
  bool Done() const { return next_output >= CS.NumSteps; }
};

// Writes "<results>.stats": the solver's statistics of a completed run,
// with the counts of the stretches before its last re-initialisation, and
// with budget_rhs and output_rhs given (0 or more) the evaluations of the
// right-hand side by the budget's quadrature and by the driver at output
// times.
void WriteSolverStats(const std::string& results, void* cvode_mem,
                      const SolverCounts& earlier = {}, long budget_rhs = -1,
                      long output_rhs = -1,
                      const NewtonLinearSolver* newton = nullptr,
                      const RunOptions* options = nullptr,
                      const std::string& extra = "");

// Refuses a run whose records the driver cannot size or walk, naming the
// file and the item.
void CheckRun(const std::string& name, const model_data_structure& m,
              const Control_Data& c);

// Every file a run with these options writes under the prefix `results`:
// the 23 result files, the budget, the NetCDF file, the solver statistics
// and the saved states (with their names while written).
std::vector<ResultPath> RunOutputs(const std::string& results,
                                   const RunOptions& options);

// Opens project `name` for a run: banner, reading, checks, initialization,
// result files, solver configuration. Throws ZelmExit on a fatal condition,
// after releasing what it held.
// With a distribution (a run over several processes) every process opens
// the run and integrates its part.
void OpenRun(ZelmRun& run, const std::string& name, const ZelmRoles& roles,
             const ZelmObserver* observer, const RunOptions& options, FILE* out,
             FILE* in, Distribution* dist = nullptr);

// Runs `stage` on every process of the run (the only one without a
// distribution) and agrees on its outcome; OnFirst runs it on the first
// process alone, the others waiting for its outcome.
void OnEvery(ZelmRun& run, const std::function<void()>& stage);
void OnFirst(ZelmRun& run, const std::function<void()>& stage);

// Writes every output whose time the run has reached, then takes one
// land-surface step (at most ETStep, never across the next output time) and
// writes the outputs it reached. Returns false once the last output time has
// been written.
bool StepRun(ZelmRun& run);

// Writes the solver statistics and releases everything in order.
void CloseRun(ZelmRun& run);

// Run driver: finds the project, creates its result files, has the model read
// and initialized, configures the solver, walks the output times in
// land-surface steps and solver calls, writes results at each output time and
// releases everything.
#include <cvode/cvode.h>
#include <cvode/cvode_ls.h>
#include <cvodes/cvodes.h>
#include <fcntl.h>
#include <nvector/nvector_serial.h>
#include <sundials/sundials_context.h>
#include <sunlinsol/sunlinsol_spgmr.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "io/input_file.hpp"
#include "io/netcdf_library.hpp"
#include "io/print.hpp"
#include "io/read_alloc.hpp"
#include "io/result_io.hpp"
#include "io/saved_state.hpp"
#include "model/fatal.hpp"
#include "model/initialize.hpp"
#include "model/is_sm_et.hpp"
#include "model/model.hpp"
#include "model/outputs.hpp"
#include "model/rhs.hpp"
#include "model/series.hpp"
#include "run/check.hpp"
#include "run/distribution.hpp"
#include "run/options.hpp"
#include "run/run.hpp"
#include "run/spin_up.hpp"
#include "solver/blocked_vector.hpp"
#include "solver/guarded_rhs.hpp"
#include "solver/step_floor.hpp"
#include "solver/store_constraints.hpp"
#include "solver/threads.hpp"

namespace {

// The longest project name taken, as long as the longest path.
constexpr std::size_t kMaxProjectName = 4096;
constexpr char kSolving[] = "\nSolving ODE system ... \n";
constexpr char kCreationFailed[] = "CVodeMalloc failed. \n";

struct FileClose {
  void operator()(FILE* fp) const { std::fclose(fp); }
};
using FilePtr = std::unique_ptr<FILE, FileClose>;

// The library's name of a return flag of the integrator (CV_...) or of its
// linear-solver interface (CVLS_...).
std::string FlagName(int flag, bool linear_solver = false) {
  std::unique_ptr<char, decltype(&std::free)> name(
      linear_solver ? CVodeGetLinReturnFlagName(flag)
                    : CVodeGetReturnFlagName(flag),
      &std::free);
  return name ? std::string(name.get()) : std::to_string(flag);
}

// Hands on a fatal condition that the right-hand side raised inside the
// solver, once the solver has returned.
void RethrowRhsError(Model_Data DS) {
  if (DS->rhs.error) {
    std::rethrow_exception(std::exchange(DS->rhs.error, nullptr));
  }
}

// The solver's messages as the library prints them on standard error, but
// for the return at the end of a window of the step floor, which is no
// failure: the driver calls the solver again from where it stopped.
void SolverMessage(int error_code, const char* module, const char* function,
                   char* msg, void* pacing) {
  if (error_code == CV_TOO_MUCH_WORK && pacing != nullptr) return;
  std::fprintf(stderr, "\n[%s %s]  %s\n  %s\n\n", module,
               error_code == CV_WARNING ? "WARNING" : "ERROR", function, msg);
}

// Whether the run keeps a floor under the solver's step: not with a limit
// on the steps of a solver call (--max-steps), whose end is a failure.
// Whether the result lines at an output time that ends a solver step take
// the fluxes of the integrator's last Newton iterate there, rather than of
// one more evaluation at the accepted state: not with --exact-outputs, nor
// with the sharp laws, whose files stay as they always were.
bool ReusesSolverTables(const RunOptions& o) {
  return !o.exact_outputs && !o.sharp_thresholds;
}

bool KeepsStepFloor(const RunOptions& o) {
  return o.max_steps == 0 && o.step_budget > 0;
}

// The solver's statistics of a completed run, one "name value" line each,
// in the file "<project>.stats" beside the results (the console output stays
// as it is): internal steps, right-hand-side evaluations of the integrator
// and of the linear solver's difference quotients, nonlinear and linear
// iterations, error-test and nonlinear convergence failures; with the
// Newton linear solver and the options of the run, the finite-difference
// Jacobians and the evaluations they took, then the configuration, every
// value a number: the linear solver (a line "linear_solver_<kind> 1", and
// "linear_solver_auto 1" when the run chose it itself), the
// step limit (0 for none), whether the laws keep their sharp thresholds,
// the band of the flowing-depth ramp, and whether the face fluxes take the
// two-point gradient alone (1, as the sharp laws imply) or the consistent
// gradient (0). A file that cannot be written ends the
// run like a result file that cannot.
}  // namespace

void WriteSolverStats(const std::string& name, void* mem,
                      const SolverCounts& earlier, long budget_rhs,
                      long output_rhs, const NewtonLinearSolver* newton,
                      const RunOptions* options, const std::string& extra) {
  const SolverCounts now = ReadSolverCounts(mem);
  const long steps = now.steps + earlier.steps;
  const long rhs = now.rhs + earlier.rhs;
  const long lin_rhs = now.lin_rhs + earlier.lin_rhs;
  const long nonlin = now.nonlin + earlier.nonlin;
  const long lin = now.lin + earlier.lin;
  const long err = now.err + earlier.err;
  const long conv = now.conv + earlier.conv;
  const std::string path = name + ".stats";
  // Never through a link.
  RefuseLinkedResult(path, "solver statistics");
  const int fd =
      ::open(path.c_str(),
             O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  FILE* fp = fd >= 0 ? ::fdopen(fd, "w") : nullptr;
  int failure = fp == nullptr ? errno : 0;
  if (fp == nullptr && fd >= 0) ::close(fd);
  if (fp != nullptr) {
    std::string text = Format(
        "steps %ld\nrhs_evals %ld\nlin_rhs_evals %ld\n"
        "nonlin_iters %ld\nlin_iters %ld\nerr_test_fails %ld\n"
        "nonlin_conv_fails %ld\n",
        steps, rhs, lin_rhs, nonlin, lin, err, conv);
    if (budget_rhs >= 0 && output_rhs >= 0) {
      text += Format("budget_rhs_evals %ld\noutput_rhs_evals %ld\n", budget_rhs,
                     output_rhs);
    }
    if (newton != nullptr && options != nullptr) {
      // The finite-difference Jacobians and their evaluations, then the
      // configuration the run used.
      const JacobianStats j = newton->stats();
      text += Format(
          "jacobians %ld\njac_rhs_evals %ld\nlin_setups %ld\n"
          "linear_solver_%s 1\n"
          "linear_solver_auto %d\njacobian_products %d\nmax_steps %ld\n"
          "sharp_thresholds %d\ndepth_ramp_mm %g\ntwo_point_fluxes %d\n",
          j.jacobians, j.rhs_evals, now.setups + earlier.setups,
          LinearSolverName(newton->kind()),
          options->linear_solver == LinearSolverKind::kAuto ? 1 : 0,
          newton->jacobian_products() ? 1 : 0, options->max_steps,
          options->sharp_thresholds ? 1 : 0,
          options->sharp_thresholds ? 0.0 : options->depth_ramp_mm,
          options->sharp_thresholds || options->two_point_fluxes ? 1 : 0);
    }
    text += extra;
    failure = AppendWholeLines(fp, text);
    if (std::fclose(fp) != 0 && failure == 0) failure = errno;
  }
  if (failure != 0) {
    throw ZelmExit(Format(
        "\n  Fatal Error: %s: solver statistics: cannot be written (%s)\n",
        path.c_str(), std::strerror(failure)));
  }
}

namespace {

// A solver call that takes a run-control value and refused it.
void RequireAccepted(int flag, const char* call, const std::string& name,
                     const char* item, const std::string& found) {
  if (flag >= 0) return;
  throw ZelmExit(
      Format("\n  Fatal Error: %s.para: %s: expected a value the "
             "solver accepts, found %s (%s: %s)\n",
             name.c_str(), item, found.c_str(), call, FlagName(flag).c_str()));
}

// A configuration call that takes nothing from the project and still failed.
void RequireConfigured(int flag, const char* call, bool linear_solver = false) {
  if (flag >= 0) return;
  throw ZelmExit(Format("\n  Fatal Error: solver configuration: %s: %s\n", call,
                        FlagName(flag, linear_solver).c_str()));
}

[[noreturn]] void IntegrationFailed(const std::string& name,
                                    const ZelmStep& step, const char* call) {
  throw ZelmExit(Format(
      "\n  Fatal Error: %s: the solver failed at model time "
      "%f, integrating towards %f (%s: %s)\n",
      name.c_str(), step.reached, step.end, call, FlagName(step.flag).c_str()));
}

// A switched-on result gets a line at every output time whose whole minutes
// are a multiple of its interval. A run whose output times give none of its
// switched-on results a single line would run to its end and leave every
// result file empty.
void CheckOutputLines(const std::string& file, const Control_Data& c) {
  std::vector<int> intervals;
  for (int slot = 0; slot < kNumResultFiles; ++slot) {
    int interval = 0;
    if (ResultOn(c, slot, &interval)) intervals.push_back(interval);
  }
  if (intervals.empty() || c.NumSteps < 1) return;
  for (int i = 1; i <= c.NumSteps; ++i) {
    for (int interval : intervals) {
      if (LineDue(c.Tout[i], interval)) return;
    }
  }
  Refuse(file, "output times",
         Cat("expected an output time (from StartTime = ", c.Tout[0],
             ", a = ", c.a, ", b = ", c.b, " to EndTime = ", c.EndTime,
             ") on a multiple of the interval of a switched-on result, found "
             "none: every result file would stay without a line"));
}

}  // namespace

// Refuses a run whose records the driver cannot size or walk: anything
// checked here would otherwise size the state from an undefined mode, index
// past the output times, or never advance the time loop.
void CheckRun(const std::string& name, const model_data_structure& m,
              const Control_Data& c) {
  const char* p = name.c_str();
  if (m.UnsatMode != 2) {
    throw ZelmExit(
        Format("\n  Fatal Error: %s.para: UnsatMode: expected 2, found %d\n", p,
               m.UnsatMode));
  }
  if (m.NumEle < 1) {
    throw ZelmExit(
        Format("\n  Fatal Error: %s.mesh: NumEle: expected at "
               "least 1 element, found %d\n",
               p, m.NumEle));
  }
  if (m.NumRiv < 0) {
    throw ZelmExit(
        Format("\n  Fatal Error: %s.riv: NumRiv: expected 0 or "
               "more segments, found %d\n",
               p, m.NumRiv));
  }
  if (c.NumSteps < 0 ||
      c.Tout.size() < static_cast<std::size_t>(c.NumSteps) + 1) {
    throw ZelmExit(
        Format("\n  Fatal Error: %s.para: output times: expected "
               "%d, found %zu\n",
               p, c.NumSteps + 1, c.Tout.size()));
  }
  for (int k = 0; k <= c.NumSteps; ++k) {
    if (!std::isfinite(c.Tout[k])) {
      throw ZelmExit(
          Format("\n  Fatal Error: %s.para: output time %d: "
                 "expected a finite number of minutes, found %g\n",
                 p, k, c.Tout[k]));
    }
  }
  if (!(c.ETStep > 0) || !std::isfinite(c.ETStep)) {
    throw ZelmExit(
        Format("\n  Fatal Error: %s.para: ETStep: expected a "
               "positive number of minutes, found %g\n",
               p, c.ETStep));
  }
  const struct {
    const char* item;
    realtype value;
  } solver_values[] = {{"abstol", c.abstol},
                       {"reltol", c.reltol},
                       {"InitStep", c.InitStep},
                       {"MaxStep", c.MaxStep},
                       {"StartTime", c.StartTime}};
  for (const auto& v : solver_values) {
    if (!std::isfinite(v.value)) {
      throw ZelmExit(Format(
          "\n  Fatal Error: %s.para: %s: expected a finite number, found %g\n",
          p, v.item, v.value));
    }
  }
  CheckOutputLines(name + ".para", c);
}

std::string ProjectName(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const std::string& a : args)
    argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  return ProjectName(static_cast<int>(args.size()), argv.data());
}

std::string ProjectName(int argc, char** argv, const char* name_file) {
  if (argc == 2) return argv[1];
  FilePtr fp(OpenInputFile(name_file));
  if (!fp) throw ZelmExit(kUsageText, 0);
  std::string word;
  int c = std::fgetc(fp.get());
  while (c != EOF && std::isspace(static_cast<unsigned char>(c))) {
    c = std::fgetc(fp.get());
  }
  while (c != EOF && !std::isspace(static_cast<unsigned char>(c))) {
    // A name longer than any path the system takes names no project; read
    // no further than that.
    if (word.size() == kMaxProjectName) {
      throw ZelmExit(Format(
          "\n  Fatal Error: %s: project name: expected a name of at most %zu "
          "characters, found a longer word\n",
          name_file, kMaxProjectName));
    }
    word.push_back(static_cast<char>(c));
    c = std::fgetc(fp.get());
  }
  if (word.empty()) {
    throw ZelmExit(Format(
        "\n  Fatal Error: %s: project name: expected a word, found none\n",
        name_file));
  }
  return word;
}

ResultFiles::ResultFiles(const std::string& project) {
  try {
    for (int slot = 0; slot < kNumResultFiles; ++slot) {
      fp_[slot] = OpenResultFile(ResultFileName(project, slot), "result file");
    }
  } catch (...) {
    Close();
    throw;
  }
}

void ResultFiles::Close() {
  for (FILE*& fp : fp_) {
    if (fp != nullptr) std::fclose(fp);
    fp = nullptr;
  }
}

TableRelease::~TableRelease() {
  try {
    Release();
  } catch (...) {
    // Already ending early: the fatal condition in flight is the one to
    // report.
  }
}

void TableRelease::Release() {
  if (armed_) {
    armed_ = false;
    roles_.FreeData(DS_, CS_);
  }
}

std::vector<ResultPath> RunOutputs(const std::string& results,
                                   const RunOptions& options) {
  std::vector<ResultPath> out;
  for (int slot = 0; slot < kNumResultFiles; ++slot) {
    out.push_back({ResultFileName(results, slot), "result file"});
  }
  if (!options.no_budget) out.push_back({results + ".budget", "budget file"});
  if (options.netcdf) {
    out.push_back({results + ".nc", "NetCDF result file"});
    out.push_back({results + ".river.nc", "NetCDF result file"});
  }
  out.push_back({results + ".stats", "solver statistics", true});
  // Saved states are written beside and renamed: neither name may be a
  // link.
  std::vector<std::string> states{results + ".end.init"};
  for (double t : options.save_state) {
    states.push_back(StateFileName(results, t));
  }
  for (const std::string& s : states) {
    out.push_back({s, "saved state", true});
    out.push_back({s + ".partial", "saved state", true});
  }
  return out;
}

bool ZelmRun::First() const { return dist == nullptr || dist->First(); }

void OnEvery(ZelmRun& run, const std::function<void()>& stage) {
  if (run.dist != nullptr) {
    run.dist->Agree(stage);
  } else {
    stage();
  }
}

void OnFirst(ZelmRun& run, const std::function<void()>& stage) {
  OnEvery(run, [&] {
    if (run.First()) stage();
  });
}

void OpenRun(ZelmRun& run, const std::string& name, const ZelmRoles& roles,
             const ZelmObserver* observer, const RunOptions& options, FILE* out,
             FILE* in, Distribution* dist) {
  run.dist = dist;
  run.name = name;
  run.roles = roles;
  run.observer = observer;
  run.options = options;
  run.console.out = out;
  run.console.in = in;
  run.console.dialogue = options.batch        ? RunConsole::Dialogue::kBatch
                         : isatty(fileno(in)) ? RunConsole::Dialogue::kAsk
                                              : RunConsole::Dialogue::kNoWait;
  const char* project = run.name.c_str();
  // The first process creates the output directory; the others find it.
  OnFirst(run,
          [&] { run.results = ResultPrefix(run.name, options.output_dir); });
  OnEvery(run,
          [&] { run.results = ResultPrefix(run.name, options.output_dir); });

  run.model = std::make_unique<model_data_structure>();
  Model_Data DS = run.model.get();
  DS->laws = LawSettingsOf(options);
  DS->UnlimitedExchanges = options.unlimited_exchanges;
  Control_Data& CS = run.CS;
  if (run.banner) std::fputs(kBanner, out);

  // Over several processes the first reads the whole project and hands
  // every other process its part and the run control; their own records
  // stay empty.
  OnEvery(run, [&] {
    if (!run.First()) return;
    run.roles.read_alloc(project, DS, &CS, run.console);
    CheckRun(run.name, *DS, CS);
    // Once the project has been read: a mistyped name leaves no lock file.
    // The lock guards the results, wherever they are written.
    run.lock.emplace(run.results);
  });
  if (dist != nullptr) dist->Read(run.name, *DS, CS);
  // A restart takes its whole state from the saved file.
  if (!options.restart.empty()) CS.init_type = 0;

  // The state: surface, unsaturated and saturated stores of every element,
  // then stage and bed store of every river segment.
  const int N = StateSize(*DS);
  DS->DummyY.assign(N, 0.0);
  OnEvery(run, [&] {
    SUNContext raw_ctx = nullptr;
    if (SUNContext_Create(dist != nullptr ? dist->Communicator() : nullptr,
                          &raw_ctx) != 0) {
      throw ZelmExit(kCreationFailed);
    }
    run.ctx.reset(raw_ctx);
    DS->par.threads = ThreadCount(options.threads);
    DS->par.iluParts = options.ilu_parts;
    // The blocked vector shares the solver's own vector operations over the
    // threads; the sharp laws keep the serial vector their files were first
    // written with.
    const bool blocked =
        options.vector == VectorKind::kBlocked ||
        (options.vector == VectorKind::kAuto && !options.sharp_thresholds);
    if (blocked && N > 0) {
      run.y.reset(NewBlockedVector(
          N, DS->par.threads, run.ctx.get(),
          DS->par.vectorBlock > 0 ? DS->par.vectorBlock : kVectorBlock));
    } else {
      run.y.reset(N_VNew_Serial(N, run.ctx.get()));
    }
    run.ydot.reset(run.y ? N_VClone(run.y.get()) : nullptr);
    if (!run.y || !run.ydot) throw ZelmExit(kCreationFailed);
    N_VConst(0.0, run.y.get());
    N_VConst(0.0, run.ydot.get());

    if (run.First()) {
      run.roles.initialize(project, DS, &CS, run.y.get(), run.console);
    }
    run.tables.emplace(run.roles, DS, &CS);
    run.t = CS.StartTime;
    run.next_output = 0;
    ReadRunControl(run);
  });
  // A restart's time, read by the first process.
  if (dist != nullptr) run.t = dist->FromFirst(run.t);
  OnEvery(run, [&] {
    StartRunControl(run);
    // The constrained solver starts from stores at or above zero.
    if (KeepsStoresNonNegative(options)) {
      LiftNegativeStores(N_VGetArrayPointer(run.y.get()), N);
    }
    // Without --threads, as many threads as make the model's right-hand
    // side faster on this machine now (a small mesh runs fastest on one);
    // the choice changes no result.
    if (options.threads == 0 && dist == nullptr && DS->par.threads > 1 &&
        run.roles.f == ::f) {
      const int most = DS->par.threads;
      try {
        DS->par.threads = FastestTeam(most, [&](int team) {
          DS->par.threads = team;
          ::f(run.t, run.y.get(), run.ydot.get(), DS);
        });
      } catch (const ZelmExit&) {
        // The solver's first evaluation reports what went wrong.
        DS->par.threads = most;
      }
      N_VConst(0.0, run.ydot.get());
      SetBlockedVectorThreads(run.y.get(), DS->par.threads);
    }
  });
  // Over several processes the solver integrates the stores each owns.
  if (dist != nullptr) run.part = dist->Split(run);
  if (run.banner) std::fputs(kSolving, out);

  // The solver: BDF with Newton iteration and stability-limit detection,
  // scalar tolerances, SPGMR without preconditioning at the library's default
  // Krylov dimension. The solver calls the right-hand side through
  // GuardedRhs, with the model record as user data.
  OnEvery(run, [&] {
    run.mem.reset(CVodeCreate(CV_BDF, run.ctx.get()));
    void* mem = run.mem.get();
    if (!mem) throw ZelmExit(kCreationFailed);
    if (run.roles.f == nullptr) {
      throw ZelmExit(
          "\n  Fatal Error: solver configuration: CVodeInit: no right-hand "
          "side\n");
    }
    // Over several processes the part's right-hand side, with its halo.
    DS->rhs.f = run.part ? run.part->Rhs() : run.roles.f;
    DS->rhs.on_rhs =
        observer != nullptr && observer->on_rhs ? &observer->on_rhs : nullptr;
    DS->rhs.error = nullptr;

    RequireConfigured(CVodeSetUserData(mem, DS), "CVodeSetUserData");
    RequireAccepted(CVodeSetInitStep(mem, CS.InitStep), "CVodeSetInitStep",
                    name, "InitStep", Format("%g", CS.InitStep));
    RequireConfigured(CVodeSetStabLimDet(mem, SUNTRUE), "CVodeSetStabLimDet");
    RequireAccepted(CVodeSetMaxStep(mem, CS.MaxStep), "CVodeSetMaxStep", name,
                    "MaxStep", Format("%g", CS.MaxStep));
    // The integrator's cut of a step that breaks
    // the constraints stays a cut (see CapConstraintStepCuts); its work
    // vectors copy the state's operations at initialisation. In one process.
    if (options.cap_constraint_cuts && KeepsStoresNonNegative(options) &&
        !run.part) {
      CapConstraintStepCuts(run.SolverState());
    }
    RequireConfigured(CVodeInit(mem, SolverRhs, run.t, run.SolverState()),
                      "CVodeInit");
    // No accepted step holds a store below zero.
    if (KeepsStoresNonNegative(options)) {
      RequireConfigured(ConstrainStoresNonNegative(mem, run.SolverState()),
                        "CVodeSetConstraints");
    }
    RequireAccepted(CVodeSStolerances(mem, CS.reltol, CS.abstol),
                    "CVodeSStolerances", name, "reltol, abstol",
                    Format("%g, %g", CS.reltol, CS.abstol));
    // The number of internal steps the solver takes to cross a land-surface
    // step is no failure of a run, unless --max-steps asks for a limit.
    // Under the step floor the solver returns after every window of
    // steps, so that the driver can measure its pace.
    const bool floor = KeepsStepFloor(options);
    RequireConfigured(
        CVodeSetMaxNumSteps(mem, options.max_steps > 0 ? options.max_steps
                                 : floor ? StepPaceWindow(options.step_budget)
                                         : -1),
        "CVodeSetMaxNumSteps");
    RequireConfigured(
        CVodeSetErrHandlerFn(mem, SolverMessage,
                             floor ? static_cast<void*>(&run) : nullptr),
        "CVodeSetErrHandlerFn");
    run.pace_steps = 0;
    run.pace_from = run.t;
    // A spin-up pass integrates its whole record between two output times,
    // where the unpreconditioned Krylov method crawls on real terrain (the
    // prepared terra catchment: its first pass not done in 15 minutes, four
    // passes with klu); left to auto, a pass of one process factorises from
    // the start on a mesh below kSpinUpKluMaxStores, as it always has.
    LinearSolverKind kind = ChooseLinearSolver(options.linear_solver,
                                               N_VGetLength(run.SolverState()),
                                               options.sharp_thresholds);
    if (options.spin_up_pass &&
        options.linear_solver == LinearSolverKind::kAuto &&
        !options.sharp_thresholds && !run.part && dist == nullptr &&
        run.roles.f == ::f && N_VGetLength(run.y.get()) < kSpinUpKluMaxStores) {
      kind = LinearSolverKind::kKlu;
    }
    run.newton = std::make_unique<NewtonLinearSolver>(
        kind, mem, run.SolverState(), run.ctx.get(), DS, run.roles.f == ::f,
        run.part ? run.part->Block() : nullptr,
        !options.difference_products && !run.part && dist == nullptr);
    // Each step's Newton iteration hands on only the water its fluxes
    // carried, in one process of the model's own right-hand side.
    if (ConservesNewtonWater(options) && !run.part && dist == nullptr &&
        run.roles.f == ::f) {
      VectorPtr volumes(N_VClone(run.SolverState()));
      RequireConfigured(volumes ? CV_SUCCESS : CV_MEM_FAIL, "N_VClone");
      StoreVolumesPerMetre(*DS, N_VGetArrayPointer(volumes.get()));
      run.conserving = std::make_unique<ConservingNewton>(
          mem, volumes.get(), KeepsStoresNonNegative(options), run.ctx.get());
    }
    // The Krylov method's difference quotients evaluate the model at
    // perturbed states, whose fluxes are no step's: they go past the budget.
    if (run.newton->kind() != LinearSolverKind::kKlu &&
        !run.newton->jacobian_products()) {
      RequireConfigured(CVodeSetJacTimesRhsFn(mem, GuardedRhs),
                        "CVodeSetJacTimesRhsFn", true);
    }
  });
  // Only a project that has been read, checked, initialized and handed to
  // the solver replaces the results of an earlier run, and only once every
  // output it will write can be written: a run that cannot write one of them
  // leaves all the earlier results as they were. Over several processes
  // every part integrates its own share of the budget, and the first
  // process writes the whole model's.
  RequestCatchUp(run);
  OnEvery(run, [&] {
    BudgetStores start;
    if (run.part) {
      start = run.part->OpenQuadrature(run.mem.get(), !options.no_budget);
      OpenCatchUp(run);
    }
    if (!run.First()) return;
    // The coordinate system of a NetCDF run is checked with the rest of the
    // project, before anything is replaced.
    const std::string crs = options.netcdf ? ReadProjectCrs(run.name) : "";
    CheckResultsWritable(RunOutputs(run.results, options));
    run.files.emplace(run.results);
    if (!options.no_budget && run.part) {
      // Over several processes the first keeps the parts' sums alone.
      run.budget = OpenSummedBudget(
          run.results, CS, run.part->Outlets(), run.part->OutletLabels(), start,
          run.ctx.get(), stderr, options.budget_interval);
    } else if (!options.no_budget) {
      run.budget =
          OpenBudget(run.results, DS, CS, run.mem.get(), run.y.get(), stderr,
                     options.budget_interval, options.exact_budget);
    }
    if (!run.part) OpenCatchUp(run);
    // The budget's integrals follow the stores' history step for step.
    if (run.conserving && SolverQuadrature(run) != nullptr) {
      RequireConfigured(HoldQuadratureHistory(run.mem.get()),
                        "CVodeSetQuadErrCon");
    }
    if (options.netcdf) {
      LeaveNetcdfFilesAtExit();
      NetcdfSettings nc;
      nc.path = run.results + ".nc";
      nc.deflate = options.netcdf_deflate;
      nc.project = run.name;
      nc.start_time = run.t;
      nc.start_date = run.start_date;
      nc.crs = crs;
      if (run.part) nc.create = run.part->NetcdfCreate();
      const model_data_structure& mesh =
          run.part && run.part->NetcdfMesh() ? *run.part->NetcdfMesh() : *DS;
      run.netcdf = std::make_unique<NetcdfOutput>(nc, mesh, CS);
      if (run.budget) {
        run.netcdf->DeclareBudget(NetcdfBudgetTerms(mesh, *run.budget));
      }
    }
  });
  // Over several processes the first created the NetCDF files from the
  // whole model; where the library writes in parallel every process now
  // writes its own part of them, and the first lets the whole model go.
  if (run.part && options.netcdf) run.part->ShareNetcdf(run);

  run.opened = true;
}

namespace {

// Writes every output whose time the run has reached: the fluxes and rates
// of the right-hand side taken at the output time itself, for the output
// writer (the derivative is scratch), then the result lines.
// The output at time t of state y: the fluxes and rates of the right-hand
// side taken there (the derivative is scratch), then the result lines, the
// budget and the NetCDF record. `inside` marks an output time inside a
// land-surface step, whose state comes from the solver's interpolant.
void WriteOutputAt(ZelmRun& run, realtype t, N_Vector y, bool inside) {
  Model_Data DS = run.DS();
  if (run.part) {
    // Every part evaluated at the output time (its values gathered on the
    // first process where that keeps the whole model).
    run.part->Gather(run, t);
    ++run.output_evaluations;
  } else if (inside ||
             !((run.budget && BudgetTablesAt(*run.budget, *DS, t, y)) ||
               (ReusesSolverTables(run.options) && SolverTablesAt(*DS, t)))) {
    // The budget's quadrature evaluated the right-hand side at this very
    // state at the end of the solver's last step, or the integrator's own
    // last evaluation was its converging Newton iterate at this time: their
    // tables serve.
    GuardedRhs(t, y, run.ydot.get(), DS);
    RethrowRhsError(DS);
    ++run.output_evaluations;
  }
  BudgetStores storage;  // over several processes, the parts' sum
  double deficit = 0;
  if (run.part && !run.options.no_budget) {
    run.part->SumBudget(run.mem.get(), t, run.budget.get(), &storage, &deficit);
  }
  // Over several processes every process writes its pieces of the lines,
  // and the land-surface step's budget terms up to an output time inside it
  // are summed over the parts.
  if (run.part) run.part->WriteResults(run, t);
  if (run.part && inside && !run.options.no_budget) {
    run.part->StepBudget(run, run.budget_mark, t);
  }
  OnFirst(run, [&] {
    try {
      if (!run.part) {
        run.roles.PrintData(run.files->handles(), &run.CS, DS, y, t);
      }
    } catch (const ResultLineNotWritten& e) {
      // The path of the file, wherever the results go.
      throw ZelmExit(LineNotWrittenText(ResultFileName(run.results, e.slot()),
                                        e.t(), e.err()));
    }
    const bool last = run.next_output + 1 == run.CS.NumSteps;
    if (run.budget && run.part) {
      BudgetAtOutput(*run.budget, t, storage, deficit, last);
    } else if (run.budget) {
      void* mem = run.mem.get();
      if (inside) {
        // The integrals at the output time from the interpolant, and the
        // land-surface step's terms up to it (its rates hold over the
        // step, so the step's part before and after adds up to the whole).
        if (CVodeGetQuadDky(run.mem.get(), t, 0, run.budget->quad) < 0) {
          N_VConst(0.0, run.budget->quad);
        }
        mem = nullptr;
        BudgetAfterStep(*run.budget, *DS, run.budget_mark, t, y);
      }
      BudgetAtOutput(*run.budget, mem, *DS, t, y, last);
    }
    if (run.netcdf && !run.netcdf->Shared()) {
      run.netcdf->Record(t, *DS, y);
      if (run.budget) run.netcdf->RecordBudget(t, run.budget->last);
    }
  });
  // NetCDF files the processes share: their results went with the lines,
  // the budget goes from the first process, every process taking part.
  if (run.netcdf && run.netcdf->Shared()) {
    const std::vector<double> none;
    run.netcdf->RecordBudget(t, run.budget ? run.budget->last : none);
  }
  if (inside) run.budget_mark = t;
  ++run.next_output;
  if (run.observer != nullptr && run.observer->after_output) {
    run.observer->after_output(run.next_output, t, DS, &run.CS, y);
  }
}

// Writes every output whose time the run has reached.
void WriteDueOutputs(ZelmRun& run) {
  while (!run.Done() && !(run.CS.Tout[run.next_output + 1] > run.t)) {
    WriteOutputAt(run, run.t, run.y.get(), false);
  }
}

// True when output times inside a land-surface step are taken from the
// solver's interpolant: with --sample-outputs, where stopping the solver at
// each would cost solver steps, that is where output times come at least
// four to a land-surface step (a minute apart under hourly steps); never
// with --sharp-thresholds or a limit on the steps of a solver call
// (--max-steps), which keep the solver stopping at each of them.
bool SamplesOutputs(ZelmRun& run) {
  if (!run.options.sample_outputs || run.options.sharp_thresholds ||
      run.options.max_steps > 0) {
    return false;
  }
  if (run.samples_outputs < 0) {
    realtype gap = std::numeric_limits<realtype>::infinity();
    for (int k = 1; k <= run.CS.NumSteps; ++k) {
      gap = std::min(gap, run.CS.Tout[k] - run.CS.Tout[k - 1]);
    }
    run.samples_outputs = 4 * gap <= run.CS.ETStep ? 1 : 0;
  }
  return run.samples_outputs == 1;
}

// The outputs whose times the solver has passed within the land-surface
// step (before `reached`), each from the interpolant of its last steps.
// Over several processes every part's stores at the output time are put in
// the solver's own vector, gathered from there, and put back.
void WritePassedOutputs(ZelmRun& run, realtype reached) {
  if (run.Done() || !(run.CS.Tout[run.next_output + 1] < reached)) return;
  N_Vector state = run.SolverState();
  if (!run.sample) run.sample.reset(N_VClone(state));
  if (!run.sample) throw ZelmExit(kCreationFailed);
  if (run.part) N_VScale(1.0, state, run.sample.get());
  while (!run.Done() && run.CS.Tout[run.next_output + 1] < reached) {
    const realtype t = run.CS.Tout[run.next_output + 1];
    const int flag =
        CVodeGetDky(run.mem.get(), t, 0, run.part ? state : run.sample.get());
    OnEvery(run, [&] {
      if (flag < 0) {
        throw ZelmExit(Format(
            "\n  Fatal Error: %s: the solver's interpolant at output time %f "
            "(CVodeGetDky: %s)\n",
            run.name.c_str(), t, FlagName(flag).c_str()));
      }
    });
    WriteOutputAt(run, t, run.part ? run.y.get() : run.sample.get(), true);
  }
  if (run.part) N_VScale(1.0, run.sample.get(), state);
}

// Ends the run once the solver's pace over the last window of internal
// steps could not finish the run within the step budget: one line with the
// model time, the pace, the floor and the store the solver struggles with
// most (in one process; over several each holds only its part's errors).
void CheckStepFloor(ZelmRun& run) {
  if (!KeepsStepFloor(run.options)) return;
  long steps = 0;
  CVodeGetNumSteps(run.mem.get(), &steps);
  // The solver restarted (a save point, a trade of the linear solver):
  // its count starts again, and so does the window.
  if (steps < run.pace_steps) {
    run.pace_steps = steps;
    run.pace_from = run.t;
  }
  const long window = steps - run.pace_steps;
  if (window < StepPaceWindow(run.options.step_budget)) return;
  const realtype end = run.CS.Tout[run.CS.NumSteps];
  const realtype advanced = run.t - run.pace_from;
  const bool below =
      BelowStepFloor(window, advanced, end - run.t, run.options.step_budget);
  run.pace_steps = steps;
  run.pace_from = run.t;
  if (!below) return;
  std::string place;
  if (!run.part) {
    VectorPtr error(N_VClone(run.y.get())), weights(N_VClone(run.y.get()));
    if (error && weights &&
        CVodeGetEstLocalErrors(run.mem.get(), error.get()) == CV_SUCCESS &&
        CVodeGetErrWeights(run.mem.get(), weights.get()) == CV_SUCCESS) {
      place = StrugglingStore(*run.DS(), N_VGetArrayPointer(error.get()),
                              N_VGetArrayPointer(weights.get()),
                              N_VGetLength(error.get()));
    }
  }
  const double floor = (end - run.t) / run.options.step_budget;
  throw ZelmExit(Format(
      "\n  Fatal Error: %s: the solver's step fell below a floor that cannot "
      "finish the run: at model time %f its last %ld steps advanced %g min, "
      "a mean step of %g min, below the floor of %g min (the %g min left to "
      "the end at %f over a budget of %.0f steps, --step-budget)%s%s\n",
      run.name.c_str(), run.t, window, advanced,
      advanced / static_cast<double>(window), floor, end - run.t, end,
      run.options.step_budget, place.empty() ? "" : "; it struggles most with ",
      place.c_str()));
}

// One land-surface step. It ends ETStep later, at a save point or a
// coupler's time, and never beyond the last output time; its interception,
// snow and canopy rates stay fixed while the solver integrates over it, so
// the solver is stopped at its end rather than allowed to step past it and
// interpolate. Output times inside the step are taken from the solver's
// interpolant as it passes them with --sample-outputs, so output times a
// minute apart cost no solver steps; otherwise the step ends at the next
// output time.
void TakeLandSurfaceStep(ZelmRun& run) {
  Model_Data DS = run.DS();
  Control_Data& CS = run.CS;
  const bool sample = SamplesOutputs(run);
  const realtype next = CS.Tout[sample ? CS.NumSteps : run.next_output + 1];
  realtype& t = run.t;
  ZelmStep step;
  step.start = t;
  run.budget_mark = t;
  step.end = (t + CS.ETStep >= next) ? next : t + CS.ETStep;
  step.end = CutAtSavePoint(run, t, step.end);
  if (run.stop_at > t && run.stop_at < step.end) step.end = run.stop_at;
  if (!(step.end > t)) {
    // An ETStep below the resolution of the model time would repeat the
    // same empty step for ever.
    throw ZelmExit(
        Format("\n  Fatal Error: %s.para: ETStep: expected a "
               "step that advances the model time %f, found "
               "%g\n",
               run.name.c_str(), t, CS.ETStep));
  }
  // Over several processes every part takes the step of the elements it
  // holds (the budget's rain, snow and canopy terms are summed over the
  // parts).
  if (run.part) {
    run.part->LandSurfaceStep(t, step.end - t);
  } else {
    run.roles.is_sm_et(t, step.end - t, DS, run.y.get());
  }
  BeginCatchUp(run, step.end - t);
  if (!run.options.quiet) {
    std::fprintf(run.console.out, "\n Tsteps = %f ", t);
    std::fflush(run.console.out);
  }
  // Stores are kept at or above zero again once a land-surface step without
  // the constraints has brought every one back there.
  if (run.constraints_suspended && N_VMin(run.SolverState()) >= 0) {
    ConstrainStoresNonNegative(run.mem.get(), run.SolverState());
    run.constraints_suspended = false;
    if (run.conserving) run.conserving->LiftDips(true);
  }
  step.flag = CVodeSetStopTime(run.mem.get(), step.end);
  step.reached = t;
  if (step.flag < 0) IntegrationFailed(run.name, step, "CVodeSetStopTime");
  // The solver's call towards the step's end. Should it fail to keep a store
  // at or above zero however short its step, the land-surface step goes on
  // from the last accepted state without the constraints (the budget
  // reports a store that then falls below -10 abstol) rather than ending
  // the run.
  // Under the step floor the solver returns after every window of steps
  // (CV_TOO_MUCH_WORK, no failure), and is called again from there once its
  // pace has been measured.
  auto integrate = [&](int task) {
    for (;;) {
      int flag = CVode(run.mem.get(), step.end, run.SolverState(), &t, task);
      if (flag == CV_CONSTR_FAIL) {
        CVodeSetConstraints(run.mem.get(), nullptr);
        run.constraints_suspended = true;
        if (run.conserving) run.conserving->LiftDips(false);
        flag = CVode(run.mem.get(), step.end, run.SolverState(), &t, task);
      }
      if (flag != CV_TOO_MUCH_WORK || !KeepsStepFloor(run.options)) {
        if (flag >= 0) CheckStepFloor(run);
        return flag;
      }
      RethrowRhsError(DS);
      step.reached = t;
      CheckStepFloor(run);
    }
  };
  if (sample && CS.Tout[run.next_output + 1] < step.end) {
    // Step by step, each output time passed written from the interpolant.
    do {
      step.flag = integrate(CV_ONE_STEP);
      step.reached = t;
      RethrowRhsError(DS);
      if (step.flag < 0) IntegrationFailed(run.name, step, "CVode");
      WritePassedOutputs(run, t);
    } while (t < step.end);
  } else {
    step.flag = integrate(CV_NORMAL);
  }
  step.reached = t;
  OnEvery(run, [&] {
    RethrowRhsError(DS);
    if (step.flag < 0) IntegrationFailed(run.name, step, "CVode");
  });
  EndCatchUp(run, step.start, step.reached);
  run.roles.update(t, DS);
  if (run.part) {
    run.part->Update(t);
    if (!run.options.no_budget) {
      run.part->StepBudget(run, run.budget_mark, step.reached);
    }
  }
  OnFirst(run, [&] {
    if (run.budget && !run.part) {
      BudgetAfterStep(*run.budget, *DS, run.budget_mark, step.reached,
                      run.y.get());
    }
  });
  if (run.observer != nullptr && run.observer->after_step) {
    run.observer->after_step(step, run.mem.get(), DS, &CS, run.y.get());
  }
}

}  // namespace

namespace {

// A run left to auto on one process trades spgmr for klu once the Newton
// iteration keeps failing to converge (TradesForFactorisation); spgmr-ilu,
// chosen on larger meshes, is kept (on real terrain of 10 000 elements it
// ended a day that klu had not ended in four times its time). The
// integrator restarts from the state reached, as at a save point, with the
// direct solver attached; the counts go on from where they were. Runs with
// --sharp-thresholds keep spgmr throughout, as they always have.
void TradeLinearSolverIfDue(ZelmRun& run) {
  if (run.options.linear_solver != LinearSolverKind::kAuto ||
      run.options.sharp_thresholds || run.part || run.dist != nullptr ||
      !run.newton || run.newton->kind() != LinearSolverKind::kSpgmr ||
      run.Done()) {
    return;
  }
  const SolverCounts now = ReadSolverCounts(run.mem.get());
  const SolverCounts& e = run.progress.earlier;
  if (!TradesForFactorisation(now.steps + e.steps, now.conv + e.conv,
                              N_VGetLength(run.y.get()))) {
    return;
  }
  RestartSolver(run);
  run.newton = std::make_unique<NewtonLinearSolver>(
      LinearSolverKind::kKlu, run.mem.get(), run.SolverState(), run.ctx.get(),
      run.DS(), run.roles.f == ::f);
  run.traded_at = run.t;
}

}  // namespace

bool StepRun(ZelmRun& run) {
  WriteDueOutputs(run);
  if (run.Done()) return false;
  TakeLandSurfaceStep(run);
  WriteDueOutputs(run);
  SaveDueStates(run);
  TradeLinearSolverIfDue(run);
  return !run.Done();
}

void CloseRun(ZelmRun& run) {
  if (run.closed || !run.opened) return;
  run.closed = true;
  CloseRunControl(run);
  std::string extra;
  long budget_rhs = run.budget ? run.budget->evaluations : 0;
  if (run.part) {
    extra = run.part->Statistics(
        std::chrono::duration<double>(std::chrono::steady_clock::now() -
                                      run.progress.wall_start)
            .count());
    budget_rhs = run.part->BudgetEvaluations();
  }
  if (run.traded_at >= 0) {
    extra += Format("linear_solver_traded_min %g\n", run.traded_at);
  }
  OnFirst(run, [&] {
    WriteSolverStats(run.results, run.mem.get(), run.progress.earlier,
                     budget_rhs, run.output_evaluations, run.newton.get(),
                     &run.options, extra);
    if (run.netcdf && !run.netcdf->Shared()) run.netcdf->Close();
  });
  if (run.netcdf && run.netcdf->Shared()) run.netcdf->Close();

  // Clean-up: solver vectors, solver memory (and its linear solver), the
  // model's tables, result files, the model record.
  if (run.budget) run.DS()->rhs.budget = nullptr;
  run.budget.reset();
  run.y.reset();
  run.ydot.reset();
  run.mem.reset();
  run.newton.reset();
  run.conserving.reset();
  run.ls.reset();
  run.part.reset();
  run.tables->Release();
  if (run.files) run.files->Close();
  run.model.reset();
}

ZelmRoles ModelRoles() {
  return {::read_alloc, ::initialize, ::f,       ::is_sm_et,
          ::update,     ::PrintData,  ::FreeData};
}

void RunProject(const std::string& name, const ZelmObserver* observer,
                FILE* out, FILE* in) {
  RunProject(name, ModelRoles(), observer, out, in);
}

int zelm_main(int argc, char** argv) {
  return ZelmMain(argc, argv, ModelRoles());
}

void RunProject(const std::string& name, const ZelmRoles& roles,
                const ZelmObserver* observer, FILE* out, FILE* in,
                const RunOptions& options, Distribution* dist) {
  ZelmRun run;
  OpenRun(run, name, roles, observer, options, out, in, dist);
  while (StepRun(run)) {
  }
  CloseRun(run);
}

void RunProject(const std::string& name, const ZelmRoles& roles,
                const ZelmObserver* observer, FILE* out, FILE* in) {
  RunProject(name, roles, observer, out, in, RunOptions{});
}

int ZelmMain(int argc, char** argv, const ZelmRoles& roles, FILE* out,
             Distribution* dist, FILE* in) {
  try {
    CommandLine cl = ParseOptions(argc, argv, dist != nullptr);
    if (PrintsInformation(cl.options, out)) return 0;
    std::string name;
    auto on_every = [&](const std::function<void()>& stage) {
      if (dist != nullptr) {
        dist->Agree(stage);
      } else {
        stage();
      }
    };
    on_every([&] {
      name = ProjectName(cl.args);
      ApplyProjectOptions(cl, name, dist != nullptr);
    });
    RunOptions options = cl.options;
    // The progress line is shown at a terminal without being asked for,
    // unless the step lines go to that terminal too; over several processes
    // by the first alone.
    if (isatty(STDERR_FILENO) && (options.quiet || !isatty(fileno(out)))) {
      options.progress = true;
    }
    if (dist != nullptr && !dist->First()) options.progress = false;
    if (options.check) {
      // Over several processes the first checks and the others wait for
      // its outcome.
      on_every([&] {
        if (dist == nullptr || dist->First()) {
          CheckProject(name, roles, options, out, in);
        }
      });
      return 0;
    }
    // A spin-up runs in one process (its option is refused over several).
    if (options.spin_up_days > 0) {
      SpinUp(name, roles, options, out, in);
      return 0;
    }
    RunProject(name, roles, nullptr, out, in, options, dist);
    return 0;
  } catch (const ZelmExit& e) {
    std::fputs(e.message().c_str(), out);
    return e.status();
  } catch (const std::bad_alloc&) {
    std::fputs("\n  Fatal Error: out of memory\n", out);
    return 1;
  } catch (const std::exception& e) {
    std::fputs(Format("\n  Fatal Error: %s\n", e.what()).c_str(), out);
    return 1;
  }
}

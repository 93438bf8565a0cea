// Run driver: the time loop, the solver set-up, clean-up and early ends, with
// stand-ins for the other subsystems so that only the driver is exercised.
#include <cvode/cvode.h>
#include <cvode/cvode_ls.h>
#include <gtest/gtest.h>
#include <sunlinsol/sunlinsol_spgmr.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "model/zelm.hpp"
#include "run/zelm_driver_helpers.hpp"
#include "solver/linear_solver.hpp"

namespace {

using zelm_test::Console;
using zelm_test::ReadFile;
using zelm_test::ScratchDir;

// Every store drains at 1 % of its content per minute.
int Decay(realtype, N_Vector y, N_Vector ydot, void*) {
  N_VScale(-0.01, y, ydot);
  return 0;
}
// Fails for good once past 90 minutes.
int FailsAfter90(realtype t, N_Vector y, N_Vector ydot, void* DS) {
  if (t > 90) return -1;
  return Decay(t, y, ydot, DS);
}
// Meets a fatal input condition once past 90 minutes.
int ThrowsAfter90(realtype t, N_Vector y, N_Vector ydot, void* DS) {
  if (t > 90) throw ZelmExit("\n  Fatal Error: outlet code is wrong\n", 1);
  return Decay(t, y, ydot, DS);
}

// Meets a fatal condition on its first evaluation after the first cursor
// update (the stand-in update leaves a mark in the model record), which in a
// run with one output time is the driver's own evaluation at that time.
int ThrowsAfterUpdate(realtype t, N_Vector y, N_Vector ydot, void* DS) {
  if (!static_cast<Model_Data>(DS)->windH.empty()) {
    throw ZelmExit("\n  Fatal Error: outlet code is wrong\n", 1);
  }
  return Decay(t, y, ydot, DS);
}

std::string Num(realtype v) {
  char s[64];
  std::snprintf(s, sizeof s, "%g", v);
  return s;
}

// A stand-in model: one element without rivers (three stores) with the run
// control a test chooses. The stand-ins log what the driver asks of them; the
// right-hand-side evaluations the driver makes itself (outside integrate
// calls) are logged as "f t".
struct Toy {
  int UnsatMode = 2, NumEle = 1, NumRiv = 0;
  std::vector<realtype> Tout{0, 60, 120};
  std::optional<int> NumSteps;  // default: Tout.size() - 1
  realtype ETStep = 60, InitStep = 0.5, MaxStep = 0, abstol = 1e-8,
           reltol = 1e-6;
  std::vector<realtype> initial{1, 1, 1};
  int (*f)(realtype, N_Vector, N_Vector, void*) = Decay;

  std::vector<std::string> log;
  struct Step {
    realtype start, end;
    std::vector<realtype> rhs;  // evaluation times during its integrate call
  };
  std::vector<Step> steps;
  bool integrating = false;

  ZelmRoles Roles() {
    ZelmRoles r;
    r.read_alloc = [this](const char* name, Model_Data DS, Control_Data* CS,
                          const RunConsole&) {
      log.push_back(std::string("read_alloc ") + name);
      DS->UnsatMode = UnsatMode;
      DS->NumEle = NumEle;
      DS->NumRiv = NumRiv;
      CS->Tout = Tout;
      CS->NumSteps = NumSteps ? *NumSteps : static_cast<int>(Tout.size()) - 1;
      CS->StartTime = Tout.front();
      CS->EndTime = Tout.back();
      CS->ETStep = ETStep;
      CS->InitStep = InitStep;
      CS->MaxStep = MaxStep;
      CS->abstol = abstol;
      CS->reltol = reltol;
    };
    r.initialize = [this](const char*, Model_Data DS, Control_Data*, N_Vector y,
                          RunConsole&) {
      log.push_back("initialize N " + Num(N_VGetLength(y)) + " DummyY " +
                    Num(DS->DummyY.size()));
      for (int i = 0; i < N_VGetLength(y); ++i) {
        N_VGetArrayPointer(y)[i] = initial[i % initial.size()];
      }
    };
    r.f = f;
    r.is_sm_et = [this](realtype t, realtype len, void*, N_Vector) {
      log.push_back("is_sm_et " + Num(t) + " " + Num(len));
      steps.push_back({t, t + len, {}});
      integrating = true;
    };
    r.update = [this](realtype t, void* DS) {
      log.push_back("update " + Num(t));
      integrating = false;
      static_cast<Model_Data>(DS)->windH.push_back(1);
    };
    r.PrintData = [this](FILE** outp, Control_Data*, Model_Data, N_Vector,
                         realtype t) {
      log.push_back("PrintData " + Num(t));
      std::fprintf(outp[0], "%f\n", t);  // left to the driver to flush
    };
    r.FreeData = [this](Model_Data, Control_Data*) {
      log.push_back("FreeData");
    };
    return r;
  }

  ZelmObserver Observer() {
    ZelmObserver o;
    o.on_rhs = [this](realtype t) {
      if (integrating) {
        steps.back().rhs.push_back(t);
      } else {
        log.push_back("f " + Num(t));
      }
    };
    return o;
  }
};

struct Outcome {
  int status = 0;
  std::string console;
};

Outcome RunToy(Toy& toy, const std::string& project,
               const ZelmObserver* observer,
               const RunOptions& options = RunOptions{}) {
  Console console;
  Outcome o;
  try {
    RunProject(project, toy.Roles(), observer, console.get(), stdin, options);
  } catch (const ZelmExit& e) {
    std::fputs(e.message().c_str(), console.get());
    o.status = e.status();
  }
  o.console = console.text();
  return o;
}

// Land-surface steps never exceed ETStep and never cross an output time;
// each output time gets one extra right-hand-side evaluation and one
// PrintData, also when it brings no step.
TEST(TimeLoop, StepScheduleAndOutputs) {
  struct Case {
    const char* what;
    std::vector<realtype> Tout;
    realtype ETStep;
    std::vector<std::string> log;  // between initialize and FreeData
  } cases[] = {
      {"ETStep longer than every gap: one step per output time",
       {0, 60, 120},
       100,
       {"is_sm_et 0 60", "update 60", "f 60", "PrintData 60", "is_sm_et 60 60",
        "update 120", "f 120", "PrintData 120"}},
      {"ETStep dividing the gap: gap/ETStep steps, the last ending on it",
       {0, 60, 120},
       20,
       {"is_sm_et 0 20", "update 20", "is_sm_et 20 20", "update 40",
        "is_sm_et 40 20", "update 60", "f 60", "PrintData 60", "is_sm_et 60 20",
        "update 80", "is_sm_et 80 20", "update 100", "is_sm_et 100 20",
        "update 120", "f 120", "PrintData 120"}},
      {"ETStep not dividing the gap: a shorter last step",
       {30, 80},
       20,
       {"is_sm_et 30 20", "update 50", "is_sm_et 50 20", "update 70",
        "is_sm_et 70 10", "update 80", "f 80", "PrintData 80"}},
      {"two equal output times: no step, still f and PrintData",
       {0, 60, 60, 120},
       60,
       {"is_sm_et 0 60", "update 60", "f 60", "PrintData 60", "f 60",
        "PrintData 60", "is_sm_et 60 60", "update 120", "f 120",
        "PrintData 120"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir dir;
    Toy toy;
    toy.Tout = c.Tout;
    toy.ETStep = c.ETStep;
    const ZelmObserver observer = toy.Observer();
    const Outcome o = RunToy(toy, dir / "p", &observer);
    ASSERT_EQ(o.status, 0) << o.console;
    std::vector<std::string> expected{"read_alloc " + (dir / "p"),
                                      "initialize N 3 DummyY 3"};
    expected.insert(expected.end(), c.log.begin(), c.log.end());
    expected.push_back("FreeData");
    EXPECT_EQ(toy.log, expected);
  }
}

TEST(TimeLoop, ConsoleShowsBannerAndTheStartOfEveryStep) {
  ScratchDir dir;
  Toy toy;
  toy.Tout = {0, 60, 90};
  toy.ETStep = 45;
  const Outcome o = RunToy(toy, dir / "p", nullptr);
  ASSERT_EQ(o.status, 0);
  EXPECT_EQ(o.console,
            "\n ...  ZELM 2.2 is starting ... \n"
            "\nSolving ODE system ... \n"
            "\n Tsteps = 0.000000 "
            "\n Tsteps = 45.000000 "
            "\n Tsteps = 60.000000 ");
  for (int slot = 0; slot < kNumResultFiles; ++slot) {
    EXPECT_TRUE(std::filesystem::exists(ResultFileName(dir / "p", slot)))
        << slot;
  }
  EXPECT_EQ(ReadFile(ResultFileName(dir / "p", 0)), "60.000000\n90.000000\n");
}

// The solver is stopped at the end of every land-surface step: it neither
// returns past it nor evaluates the right-hand side beyond it, however large
// a step MaxStep allows (0 leaves the step unbounded).
TEST(TimeLoop, SolverStopsAtTheEndOfEveryLandSurfaceStep) {
  for (realtype max_step : {0.0, 1000.0, 7.0, 1.0}) {
    SCOPED_TRACE("MaxStep " + Num(max_step));
    ScratchDir dir;
    Toy toy;
    toy.Tout = {0, 60, 120, 480};
    toy.ETStep = 25;
    toy.MaxStep = max_step;
    ZelmObserver observer = toy.Observer();
    std::vector<ZelmStep> taken;
    observer.after_step = [&](const ZelmStep& s, void*, Model_Data,
                              Control_Data*, N_Vector) { taken.push_back(s); };
    ASSERT_EQ(RunToy(toy, dir / "p", &observer).status, 0);
    ASSERT_EQ(taken.size(), toy.steps.size());
    ASSERT_EQ(taken.size(), 3u + 3u + 15u);  // 25, 25, 10 twice, then 25s
    for (std::size_t k = 0; k < taken.size(); ++k) {
      EXPECT_EQ(taken[k].start, toy.steps[k].start);
      EXPECT_EQ(taken[k].end, toy.steps[k].end);
      EXPECT_EQ(taken[k].reached, taken[k].end) << "step " << k;
      EXPECT_GE(taken[k].flag, 0);
      ASSERT_FALSE(toy.steps[k].rhs.empty());
      for (realtype t : toy.steps[k].rhs) {
        EXPECT_GE(t, taken[k].start) << "step " << k;
        EXPECT_LE(t, taken[k].end) << "step " << k;
      }
    }
  }
}

// What the library reports back of the configuration: user data, initial
// and largest step, the scalar tolerances (through the error weights
// 1/(reltol*|y| + abstol)), and the linear solver the options ask for: a
// Krylov method without preconditioning, the same preconditioned by the
// factorised (or incompletely factorised) Newton matrix, or that matrix
// solved directly.
TEST(TimeLoop, SolverIsConfiguredAsTheRunControlSays) {
  for (const LinearSolverKind kind :
       {LinearSolverKind::kSpgmr, LinearSolverKind::kSpgmrKlu,
        LinearSolverKind::kKlu, LinearSolverKind::kSpgmrIlu}) {
    SCOPED_TRACE(LinearSolverName(kind));
    ScratchDir dir;
    Toy toy;
    toy.Tout = {0, 30, 60};
    toy.InitStep = 0.25;
    toy.MaxStep = 7;
    toy.reltol = 1e-2;
    toy.abstol = 1e-6;
    toy.initial = {1, 0.1, 0.01};
    int calls = 0;
    int evaluations = 0;
    ZelmObserver observer;
    // Observed or not, the solver's user data is the model record.
    observer.on_rhs = [&](realtype) { ++evaluations; };
    observer.after_step = [&](const ZelmStep&, void* mem, Model_Data DS,
                              Control_Data*, N_Vector y) {
      ++calls;
      void* user_data = nullptr;
      ASSERT_EQ(CVodeGetUserData(mem, &user_data), CV_SUCCESS);
      EXPECT_EQ(user_data, DS);
      realtype h0 = 0, hlast = 0;
      CVodeGetActualInitStep(mem, &h0);
      EXPECT_EQ(h0, 0.25);
      CVodeGetLastStep(mem, &hlast);
      EXPECT_GT(hlast, 0);
      EXPECT_LE(hlast, 7);
      // The weights in force were set from the state at the start of the
      // last internal step.
      realtype tn = 0;
      CVodeGetCurrentTime(mem, &tn);
      N_Vector ewt = N_VClone(y), yprev = N_VClone(y);
      ASSERT_EQ(CVodeGetErrWeights(mem, ewt), CV_SUCCESS);
      ASSERT_EQ(CVodeGetDky(mem, tn - hlast, 0, yprev), CV_SUCCESS);
      for (int i = 0; i < 3; ++i) {
        const realtype yi = N_VGetArrayPointer(yprev)[i];
        EXPECT_NEAR(N_VGetArrayPointer(ewt)[i] * (1e-2 * std::fabs(yi) + 1e-6),
                    1.0, 1e-3)
            << "entry " << i;
      }
      N_VDestroy(ewt);
      N_VDestroy(yprev);
      long iters = 0, precs = 0, jacs = 0;
      CVodeGetNumLinIters(mem, &iters);
      CVodeGetNumPrecEvals(mem, &precs);
      CVodeGetNumJacEvals(mem, &jacs);
      EXPECT_EQ(iters > 0, kind != LinearSolverKind::kKlu);
      EXPECT_EQ(precs > 0, kind == LinearSolverKind::kSpgmrKlu ||
                               kind == LinearSolverKind::kSpgmrIlu);
      EXPECT_EQ(jacs > 0, kind == LinearSolverKind::kKlu);
    };
    RunOptions options;
    options.linear_solver = kind;
    ASSERT_EQ(RunToy(toy, dir / "p", &observer, options).status, 0);
    EXPECT_EQ(calls, 2);
    EXPECT_GT(evaluations, 2);
  }
}

// A failing integrate call ends the run with one line naming the library's
// flag and the model time, status 1; what was written stays complete and
// everything is released.
TEST(TimeLoop, FailingIntegrationEndsTheRun) {
  struct Case {
    const char* what;
    int (*f)(realtype, N_Vector, N_Vector, void*);
    realtype MaxStep, reltol, abstol;
    const char* flag;
    realtype from, to;    // range of the model time reached
    const char* written;  // first result file afterwards
  } cases[] = {
      {"right-hand side fails", FailsAfter90, 0, 1e-6, 1e-8, "CV_RHSFUNC_FAIL",
       60, 90, "60.000000\n"},
      // --max-steps=500: 500 internal steps of at most 0.001 minutes per
      // call.
      {"too many internal steps", Decay, 1e-3, 1e-6, 1e-8, "CV_TOO_MUCH_WORK",
       0.499, 0.501, ""},
      // Zero error weights: the first call cannot start.
      {"no progress at all", Decay, 0, 0, 0, "CV_ILL_INPUT", 0, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir dir;
    Toy toy;
    toy.f = c.f;
    toy.MaxStep = c.MaxStep;
    toy.reltol = c.reltol;
    toy.abstol = c.abstol;
    const std::string project = dir / "p";
    char* argv[] = {const_cast<char*>("zelm"),
                    const_cast<char*>("--max-steps=500"),
                    const_cast<char*>(project.c_str())};
    Console console;
    EXPECT_EQ(ZelmMain(3, argv, toy.Roles(), console.get()), 1);
    const std::string text = console.text();
    const std::size_t line =
        text.rfind("\n  Fatal Error: " + project + ": the solver failed ");
    ASSERT_NE(line, std::string::npos) << text;
    const std::string message = text.substr(line);
    double reached = -1, towards = -1;
    ASSERT_EQ(std::sscanf(message.c_str(),
                          ("\n  Fatal Error: " + project +
                           ": the solver failed at model time %lf, "
                           "integrating towards %lf")
                              .c_str(),
                          &reached, &towards),
              2)
        << message;
    EXPECT_GE(reached, c.from);
    EXPECT_LE(reached, c.to);
    EXPECT_NE(message.find(std::string("(CVode: ") + c.flag + ")\n"),
              std::string::npos)
        << message;
    EXPECT_EQ(message.find('\n', 1), message.size() - 1) << "one line";
    EXPECT_EQ(toy.log.back(), "FreeData");
    EXPECT_EQ(ReadFile(ResultFileName(project, 0)), c.written);
  }
}

// Without --max-steps the number of internal steps a land-surface step
// takes is no failure: the run that stops above for too much work finishes.
TEST(TimeLoop, ManyInternalStepsAreNoFailure) {
  ScratchDir dir;
  Toy toy;
  toy.Tout = {0, 1};
  toy.MaxStep = 1e-3;
  long steps = 0;
  ZelmObserver observer;
  observer.after_step = [&](const ZelmStep&, void* mem, Model_Data,
                            Control_Data*,
                            N_Vector) { CVodeGetNumSteps(mem, &steps); };
  const Outcome o = RunToy(toy, dir / "p", &observer);
  ASSERT_EQ(o.status, 0) << o.console;
  EXPECT_GE(steps, 1000);
}

// The first store of a stand-in law that ignores what it holds: drained at
// 1 cm a minute in the first hour and the fourth, filled at that rate in the
// second, left alone in the third; the other stores decay.
int DrainsAnEmptyStore(realtype t, N_Vector y, N_Vector ydot, void* DS) {
  Decay(t, y, ydot, DS);
  const double rate[] = {-0.01, 0.01, 0, -0.01};
  N_VGetArrayPointer(ydot)[0] = rate[std::min(3, static_cast<int>(t / 60))];
  return 0;
}

// A store the solver cannot keep at or above zero however short its step
// (CV_CONSTR_FAIL) does not end the run: the land-surface step goes on
// without the constraints, the store falls below zero (water the budget
// reports), and the constraints return at the start of the first
// land-surface step whose stores are all back at or above zero, where they
// fail again on the next drain.
TEST(TimeLoop, ConstraintFailureGoesOnUnconstrainedUntilTheStoresRecover) {
  ScratchDir dir;
  Toy toy;
  toy.Tout = {0, 60, 120, 180, 240};
  toy.initial = {0.1, 1, 1};
  toy.abstol = 1e-6;
  toy.reltol = 1e-4;
  toy.MaxStep = 30;
  toy.f = DrainsAnEmptyStore;
  Console console;
  ZelmRun run;
  OpenRun(run, dir / "p", toy.Roles(), nullptr, RunOptions{}, console.get(),
          stdin);
  // One step cut for the constraints allowed per step, so that the first
  // store to break them ends the integrate call with CV_CONSTR_FAIL.
  ASSERT_EQ(CVodeSetMaxConvFails(run.mem.get(), 1), CV_SUCCESS);
  struct After {
    bool suspended;
    double store;
  };
  std::vector<After> after;
  while (StepRun(run)) {
    after.push_back(
        {run.constraints_suspended, N_VGetArrayPointer(run.y.get())[0]});
  }
  after.push_back(
      {run.constraints_suspended, N_VGetArrayPointer(run.y.get())[0]});
  CloseRun(run);
  ASSERT_EQ(after.size(), 4u) << console.text();
  // The first hour empties the store at minute 10 and runs on below zero.
  EXPECT_TRUE(after[0].suspended);
  EXPECT_NEAR(after[0].store, -0.5, 0.01);
  // The second starts below zero, unconstrained, and refills the store.
  EXPECT_TRUE(after[1].suspended);
  EXPECT_NEAR(after[1].store, 0.1, 0.01);
  // The third starts with every store at or above zero: constrained again.
  EXPECT_FALSE(after[2].suspended);
  EXPECT_NEAR(after[2].store, 0.1, 0.01);
  // The fourth drains the store again: the constraints were back, and fail.
  EXPECT_TRUE(after[3].suspended);
  EXPECT_LT(after[3].store, 0);
}

// The first store drained at 1 cm a minute for 11 minutes from 10 cm.
int DrainsToEmpty(realtype t, N_Vector y, N_Vector ydot, void* DS) {
  Decay(t, y, ydot, DS);
  N_VGetArrayPointer(ydot)[0] = t < 11 ? -0.01 : 0;
  return 0;
}

// A store emptied at a steady rate is predicted exactly, below zero, and the
// integrator's cut of such a step, taken from that prediction, grows the step
// without bound (to an infinite step and a state of NaN). Capped, as by
// default, the step stays finite: the run ends with the store at zero within
// the tolerance.
TEST(TimeLoop, StoreEmptiedAtASteadyRateKeepsItsStepsFinite) {
  ScratchDir dir;
  Toy toy;
  toy.Tout = {0, 30};
  toy.ETStep = 30;
  toy.MaxStep = 30;
  toy.initial = {0.1, 1, 1};
  toy.abstol = 1e-6;
  toy.reltol = 1e-4;
  toy.f = DrainsToEmpty;
  double store = -1;
  RunOptions capped;
  ZelmObserver observer;
  observer.after_step = [&](const ZelmStep&, void*, Model_Data, Control_Data*,
                            N_Vector y) { store = N_VGetArrayPointer(y)[0]; };
  const Outcome o = RunToy(toy, dir / "p", &observer, capped);
  ASSERT_EQ(o.status, 0) << o.console;
  EXPECT_GE(store, -10 * toy.abstol);
  EXPECT_LE(store, 10 * toy.abstol);
}

TEST(TimeLoop, FatalConditionInTheRightHandSideEndsTheRun) {
  // Raised inside an integrate call, and in the driver's own evaluation at
  // an output time: either way the message and status are the right-hand
  // side's, and nothing after it runs.
  const struct {
    const char* what;
    int (*f)(realtype, N_Vector, N_Vector, void*);
    std::vector<realtype> Tout;
    const char* written;
    const char* last_before_release;
  } cases[] = {
      {"inside the solver",
       ThrowsAfter90,
       {0, 60, 120},
       "60.000000\n",
       "is_sm_et 60 60"},
      {"at the output time", ThrowsAfterUpdate, {0, 60}, "", "update 60"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir dir;
    Toy toy;
    toy.f = c.f;
    toy.Tout = c.Tout;
    const std::string project = dir / "p";
    char* argv[] = {const_cast<char*>("zelm"),
                    const_cast<char*>("--max-steps=500"),
                    const_cast<char*>(project.c_str())};
    Console console;
    EXPECT_EQ(ZelmMain(3, argv, toy.Roles(), console.get()), 1);
    const std::string text = console.text();
    const std::string message = "\n  Fatal Error: outlet code is wrong\n";
    ASSERT_GE(text.size(), message.size());
    EXPECT_EQ(text.substr(text.size() - message.size()), message);
    ASSERT_GE(toy.log.size(), 2u);
    EXPECT_EQ(toy.log.back(), "FreeData");
    EXPECT_EQ(toy.log[toy.log.size() - 2], c.last_before_release);
    EXPECT_EQ(ReadFile(ResultFileName(project, 0)), c.written);
  }
}

// The solver's right-hand side keeps an exception of f from unwinding
// through the solver library: the integrate call itself returns, with a
// failure flag, and the exception waits in the model record. Return values
// of f reach the solver unchanged, and the observer hears of every call.
TEST(GuardedRhs, KeepsTheExceptionAndReturnsAnUnrecoverableFailure) {
  SUNContext ctx = nullptr;
  ASSERT_EQ(SUNContext_Create(nullptr, &ctx), 0);
  N_Vector y = N_VNew_Serial(3, ctx);
  N_Vector ydot = N_VNew_Serial(3, ctx);
  N_VConst(1.0, y);
  model_data_structure m;
  std::vector<realtype> told;
  const std::function<void(realtype)> on_rhs = [&](realtype t) {
    told.push_back(t);
  };
  m.rhs.on_rhs = &on_rhs;

  // Plain calls: the value of f passes through.
  m.rhs.f = Decay;
  EXPECT_EQ(GuardedRhs(5, y, ydot, &m), 0);
  EXPECT_EQ(N_VGetArrayPointer(ydot)[0], -0.01);
  m.rhs.f = FailsAfter90;
  EXPECT_EQ(GuardedRhs(95, y, ydot, &m), -1);
  EXPECT_FALSE(m.rhs.error);
  m.rhs.f = ThrowsAfter90;
  EXPECT_LT(GuardedRhs(95, y, ydot, &m), 0);
  ASSERT_TRUE(m.rhs.error);
  m.rhs.error = nullptr;
  EXPECT_EQ(told, (std::vector<realtype>{5, 95, 95}));

  // Inside the solver.
  told.clear();
  void* mem = CVodeCreate(CV_BDF, ctx);
  SUNLinearSolver ls = SUNLinSol_SPGMR(y, SUN_PREC_NONE, 0, ctx);
  ASSERT_EQ(CVodeSetUserData(mem, &m), CV_SUCCESS);
  ASSERT_EQ(CVodeInit(mem, GuardedRhs, 0, y), CV_SUCCESS);
  ASSERT_EQ(CVodeSStolerances(mem, 1e-6, 1e-8), CV_SUCCESS);
  ASSERT_EQ(CVodeSetLinearSolver(mem, ls, nullptr), CV_SUCCESS);
  realtype t = 0;
  int flag = 0;
  EXPECT_NO_THROW(flag = CVode(mem, 200, y, &t, CV_NORMAL));
  EXPECT_LT(flag, 0);
  EXPECT_LE(t, 90);
  ASSERT_FALSE(told.empty());
  EXPECT_GT(told.back(), 90);
  ASSERT_TRUE(m.rhs.error);
  try {
    std::rethrow_exception(m.rhs.error);
  } catch (const ZelmExit& e) {
    EXPECT_EQ(e.message(), "\n  Fatal Error: outlet code is wrong\n");
    EXPECT_EQ(e.status(), 1);
  } catch (...) {
    ADD_FAILURE() << "another exception was kept";
  }
  CVodeFree(&mem);
  SUNLinSolFree(ls);
  N_VDestroy(y);
  N_VDestroy(ydot);
  SUNContext_Free(&ctx);
}

// Runs the driver cannot size or walk are refused with one line, status 1:
// an unsaturated-zone mode other than 2 before anything is sized from it.
TEST(RunProject, RefusesRunsItCannotSizeOrWalk) {
  const realtype nan = std::numeric_limits<realtype>::quiet_NaN();
  struct Case {
    const char* what;
    void (*change)(Toy&, realtype);
    const char* message;  // after "\n  Fatal Error: <project>"
    bool initialized;
  } cases[] = {
      {"UnsatMode 1", [](Toy& t, realtype) { t.UnsatMode = 1; },
       ".para: UnsatMode: expected 2, found 1\n", false},
      {"no element", [](Toy& t, realtype) { t.NumEle = 0; },
       ".mesh: NumEle: expected at least 1 element, found 0\n", false},
      {"negative segment count", [](Toy& t, realtype) { t.NumRiv = -2; },
       ".riv: NumRiv: expected 0 or more segments, found -2\n", false},
      {"fewer output times than steps",
       [](Toy& t, realtype) { t.NumSteps = 3; },
       ".para: output times: expected 4, found 3\n", false},
      {"output time not a number", [](Toy& t, realtype n) { t.Tout[2] = n; },
       ".para: output time 2: expected a finite number of minutes, found "
       "nan\n",
       false},
      {"ETStep 0", [](Toy& t, realtype) { t.ETStep = 0; },
       ".para: ETStep: expected a positive number of minutes, found 0\n",
       false},
      {"ETStep not a number", [](Toy& t, realtype n) { t.ETStep = n; },
       ".para: ETStep: expected a positive number of minutes, found nan\n",
       false},
      {"ETStep below the resolution of the model time",
       [](Toy& t, realtype) {
         t.Tout = {1e6, 1e6 + 60};
         t.ETStep = 1e-11;
       },
       ".para: ETStep: expected a step that advances the model time "
       "1000000.000000, found 1e-11\n",
       true},
      {"MaxStep not a number", [](Toy& t, realtype n) { t.MaxStep = n; },
       ".para: MaxStep: expected a finite number, found nan\n", false},
      {"negative MaxStep", [](Toy& t, realtype) { t.MaxStep = -1; },
       ".para: MaxStep: expected a value the solver accepts, found -1 "
       "(CVodeSetMaxStep: CV_ILL_INPUT)\n",
       true},
      {"negative tolerance", [](Toy& t, realtype) { t.reltol = -1e-3; },
       ".para: reltol, abstol: expected a value the solver accepts, found "
       "-0.001, 1e-08 (CVodeSStolerances: CV_ILL_INPUT)\n",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir dir;
    Toy toy;
    c.change(toy, nan);
    const std::string project = dir / "p";
    const Outcome o = RunToy(toy, project, nullptr);
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.console,
              std::string("\n ...  ZELM 2.2 is starting ... \n") +
                  (c.initialized ? "\nSolving ODE system ... \n" : "") +
                  "\n  Fatal Error: " + project + c.message);
    std::vector<std::string> expected{"read_alloc " + project};
    if (c.initialized) {
      expected.push_back("initialize N 3 DummyY 3");
      expected.push_back("FreeData");
    }
    EXPECT_EQ(toy.log, expected);
    for (int slot = 0; slot < kNumResultFiles; ++slot) {
      EXPECT_EQ(ReadFile(ResultFileName(project, slot)), "") << slot;
    }
  }
}

// A result file that cannot be created ends the run once the project has
// been read and initialized: one line naming the file, status 1. A project
// in a directory that does not exist cannot even take its lock.
TEST(RunProject, ResultFileThatCannotBeCreated) {
  ScratchDir dir;
  std::filesystem::create_directory(dir / "p.rivFlx10");
  const struct {
    std::string project, message;
    bool initialized;
  } cases[] = {
      {dir / "missing/p", dir / "missing/p.lock: run lock: cannot be created (",
       false},
      {dir / "p", dir / "p.rivFlx10: result file: cannot be created (", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.project);
    Toy toy;
    const Outcome o = RunToy(toy, c.project, nullptr);
    EXPECT_EQ(o.status, 1);
    const std::string before =
        std::string("\n ...  ZELM 2.2 is starting ... \n") +
        (c.initialized ? "\nSolving ODE system ... \n" : "");
    EXPECT_EQ(o.console.rfind(before + "\n  Fatal Error: " + c.message, 0), 0u)
        << o.console;
    EXPECT_EQ(o.console.back(), '\n');
    EXPECT_EQ(o.console.find('\n', before.size() + 1), o.console.size() - 1)
        << "one line";
    std::vector<std::string> log{"read_alloc " + c.project};
    if (c.initialized) {
      log.push_back("initialize N 3 DummyY 3");
      log.push_back("FreeData");
    }
    EXPECT_EQ(toy.log, log);
  }
  EXPECT_TRUE(std::filesystem::exists(dir / "p.rivFlx9"));
}

}  // namespace

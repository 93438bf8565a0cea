// The Newton iteration that keeps the water: two stores in exchange, rain
// on the first and a drain from the second, integrated at loose tolerances
// in long steps. The water the stores gain must equal what the integrator's
// quadrature of the fluxes says came in less what went out, as the budget
// integrates it (the rates of the solver's last evaluation in each step).
#include "solver/conserving_newton.hpp"

#include <cvodes/cvodes.h>
#include <gtest/gtest.h>
#include <nvector/nvector_serial.h>
#include <sundials/sundials_context.h>
#include <sunlinsol/sunlinsol_dense.h>
#include <sunmatrix/sunmatrix_dense.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "model/zelm.hpp"
#include "run/options.hpp"
#include "run/zelm_driver_helpers.hpp"
#include "solver/linear_solver.hpp"

namespace {

// Store volumes per metre (m3/m), the exchange and drain coefficients (m2
// per minute), and the rain (m3 per minute) of the first store.
struct Catchment {
  double v1 = 2, v2 = 3, k = 50, c = 0.8;
  double rain = 0;
  double in = 0, out = 0;  // the rates of the last evaluation
};

double Rain(double t) {
  // Bursts of rain that stop and start: the drain empties the second store
  // between them, where the corrector dips below zero.
  return std::fmod(t, 100.0) < 30 ? 1.0 : 0.0;
}

int Rhs(realtype t, N_Vector y, N_Vector ydot, void* data) {
  auto& c = *static_cast<Catchment*>(data);
  const realtype* s = NV_DATA_S(y);
  realtype* d = NV_DATA_S(ydot);
  const double exchange = c.k * (s[0] - s[1]);
  const double drain = c.c * std::max(s[1], 0.0) * std::sqrt(std::fabs(s[1]));
  c.in = Rain(t);
  c.out = drain;
  d[0] = (c.in - exchange) / c.v1;
  d[1] = (exchange - drain) / c.v2;
  return 0;
}

int Jac(realtype, N_Vector y, N_Vector, SUNMatrix J, void* data, N_Vector,
        N_Vector, N_Vector) {
  auto& c = *static_cast<Catchment*>(data);
  const realtype s2 = std::max(NV_DATA_S(y)[1], 0.0);
  const double ddrain = 1.5 * c.c * std::sqrt(s2);
  SM_ELEMENT_D(J, 0, 0) = -c.k / c.v1;
  SM_ELEMENT_D(J, 0, 1) = c.k / c.v1;
  SM_ELEMENT_D(J, 1, 0) = c.k / c.v2;
  SM_ELEMENT_D(J, 1, 1) = (-c.k - ddrain) / c.v2;
  return 0;
}

// The quadrature of inflow and outflow from the rates of the last
// evaluation of the right-hand side.
int Quad(realtype, N_Vector, N_Vector q, void* data) {
  auto& c = *static_cast<Catchment*>(data);
  NV_DATA_S(q)[0] = c.in;
  NV_DATA_S(q)[1] = c.out;
  return 0;
}

// The water the stores hold beyond what came in and went out, per cent of
// the inflow, after 1 000 minutes, with or without the conserving iteration
// and the quadrature's history held to the stores'.
double Closure(bool conserving, bool constrained) {
  sundials::Context ctx;
  Catchment c;
  N_Vector y = N_VNew_Serial(2, ctx);
  N_Vector q = N_VNew_Serial(2, ctx);
  N_Vector vol = N_VNew_Serial(2, ctx);
  NV_DATA_S(y)[0] = NV_DATA_S(y)[1] = 0.1;
  N_VConst(0.0, q);
  NV_DATA_S(vol)[0] = c.v1;
  NV_DATA_S(vol)[1] = c.v2;
  const double start = c.v1 * 0.1 + c.v2 * 0.1;
  void* mem = CVodeCreate(CV_BDF, ctx);
  CVodeInit(mem, Rhs, 0.0, y);
  CVodeSetUserData(mem, &c);
  CVodeSStolerances(mem, 1e-3, 1e-4);
  CVodeSetMaxStep(mem, 10);
  CVodeSetInitStep(mem, 0.1);
  CVodeSetInitStep(mem, 0.1);
  SUNMatrix A = SUNDenseMatrix(2, 2, ctx);
  SUNLinearSolver ls = SUNLinSol_Dense(y, A, ctx);
  CVodeSetLinearSolver(mem, ls, A);
  CVodeSetJacFn(mem, Jac);
  CVodeQuadInit(mem, Quad, q);
  if (conserving) {
    EXPECT_EQ(HoldQuadratureHistory(mem), CV_SUCCESS);
  }
  N_Vector ones = N_VNew_Serial(2, ctx);
  N_VConst(1.0, ones);
  if (constrained) CVodeSetConstraints(mem, ones);
  {
    std::unique_ptr<ConservingNewton> newton;
    if (conserving) {
      newton = std::make_unique<ConservingNewton>(mem, vol, constrained, ctx);
    }
    realtype t = 0;
    // Stops at every burst's start and end, as the land-surface steps do.
    for (int burst = 0; burst < 10; ++burst) {
      for (const double stop : {100.0 * burst + 30, 100.0 * burst + 100}) {
        CVodeSetStopTime(mem, stop);
        EXPECT_GE(CVode(mem, stop, y, &t, CV_NORMAL), 0);
      }
    }
    CVodeGetQuad(mem, &t, q);
  }
  const double now = c.v1 * NV_DATA_S(y)[0] + c.v2 * NV_DATA_S(y)[1];
  const double in = NV_DATA_S(q)[0], out = NV_DATA_S(q)[1];
  CVodeFree(&mem);
  SUNLinSolFree(ls);
  SUNMatDestroy(A);
  for (N_Vector v : {y, q, vol, ones}) N_VDestroy(v);
  return 100 * (now - start - (in - out)) / in;
}

TEST(ConservingNewton, StoresGainWhatTheFluxesCarry) {
  for (const bool constrained : {false, true}) {
    SCOPED_TRACE(constrained);
    // The integrator's own iteration leaves water in the stores...
    EXPECT_GT(std::fabs(Closure(false, constrained)), 1e-6);
    // ...which the conserving one takes out, to rounding.
    EXPECT_LT(std::fabs(Closure(true, constrained)), 1e-10);
  }
}

// The example valley's first two days (rain turning from snow, then the
// melt) with hourly output times, so that the solver takes steps of up to
// half an hour: the budget closes to rounding where the integrator's own
// iteration leaves a part in a thousand of the rain in the stores
// (unpreconditioned Krylov solves) or a part in ten thousand (a Newton
// matrix kept over many steps).
TEST(ConservingNewton, ExampleValleyBudgetClosesInLongSteps) {
  struct Case {
    LinearSolverKind solver;
    bool plain;
    double min_closure, max_closure;
  };
  const Case cases[] = {
      {LinearSolverKind::kSpgmr, false, 0, 1e-6},
      {LinearSolverKind::kSpgmr, true, 5e-4, 1},
      {LinearSolverKind::kKlu, false, 0, 1e-6},
      {LinearSolverKind::kKlu, true, 2e-5, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(LinearSolverName(c.solver)) +
                 (c.plain ? " plain" : " conserving"));
    zelm_test::ScratchDir dir;
    const std::string name = zelm_test::ExampleValley(
        dir,
        "0 0\n1\n1 1 1 1\n1 1 1\n1 1 1\n1 1 1 1 1 1 1 1 1 1\n"
        "60 60 60 60\n60 60 60 60\n60\n2 2 2\n1\n"
        "0.0001 0.001\n1 30 60\n0 2880 0\n1 60\n");
    RunOptions options;
    options.linear_solver = c.solver;
    options.plain_newton = c.plain;
    zelm_test::Console out, in;
    RunProject(name, ModelRoles(), nullptr, out.get(), in.get(), options);
    const std::vector<std::string> lines =
        zelm_test::Lines(zelm_test::ReadFile(name + ".budget"));
    std::istringstream head(lines.front()), last(lines.back());
    std::map<std::string, double> b;
    std::string column;
    double value = 0;
    while (head >> column && last >> value) b[column] = value;
    ASSERT_GT(b["cum_inflow_m3"], 0);
    const double closure =
        std::fabs(b["cum_discrepancy_m3"]) / b["cum_inflow_m3"];
    EXPECT_GE(closure, c.min_closure);
    EXPECT_LT(closure, c.max_closure);
  }
}

}  // namespace

// The Newton iteration that conserves the catchment's water.
//
// Each step of the integrator solves y = a + gamma f(y) by a modified Newton
// iteration, stopped once its update is small against the error tolerances.
// The stores it hands on then hold the water of the last iterate's residual
// plus the last update: water the fluxes of the step did not carry. Within
// the tolerances of every store that is little, but it is all of one sign
// where the rain fills the catchment, and with steps of an hour (or
// Jacobians kept over many steps, or an unpreconditioned Krylov solve) it
// adds up to a budget off by a part in a thousand of the rain. The budget's
// quadrature integrates the rates of the iteration's last evaluation, so
// that this water is known exactly: the volume-weighted residual of the
// last iterate plus the volume-weighted last update. The iteration here is
// the integrator's own Newton iteration followed by one correction that
// takes that water out again, spread over the stores in proportion to their
// volume per metre times the square of their tolerance (the smallest change
// in the error test's norm that removes it): almost all of it goes to the
// stores with the most slack, the saturated zones, by fractions of their
// tolerance. Vectors of any kind whose dot product spans the whole state
// (serial, blocked, or a part's vector over several processes).
#pragma once

#include <sundials/sundials_context.h>
#include <sundials/sundials_nonlinearsolver.h>
#include <sundials/sundials_nvector.h>

#include <memory>

struct ConservingNewtonContent;

// The integrator raises the order of its quadratures from a correction it
// keeps only for integrals under its error test; without, the quadrature's
// multistep history parts from the stores' at every raise of the order, and
// the budget drifts from the stores by a part in a million of the water
// over the steps that follow. Putting the quadratures of cvode_mem under
// the test with tolerances no integral can reach (a relative tolerance of
// 0, an absolute one of 1e100 m3) keeps the two histories the same without
// changing a step. The CVODES flag.
int HoldQuadratureHistory(void* cvode_mem);

class ConservingNewton {
 public:
  // Attaches the iteration to the integrator cvode_mem (initialised, with
  // its linear solver attached or to be attached). `volumes` holds the water
  // volume (m3) per metre of every store, in the state's layout; it is
  // copied. With `lifts_dips`, for an integrator that keeps every store at
  // or above zero, the stores the iteration leaves a little below zero are
  // lifted to zero with water from the other stores (LiftDips).
  ConservingNewton(void* cvode_mem, N_Vector volumes, bool lifts_dips,
                   SUNContext ctx);
  ~ConservingNewton();
  ConservingNewton(const ConservingNewton&) = delete;
  ConservingNewton& operator=(const ConservingNewton&) = delete;

  // Whether small dips below zero are lifted: the integrator's constraints
  // lift them, with water created, where this does not; off while the
  // constraints are.
  void LiftDips(bool lifts);

 private:
  void Release();
  SUNNonlinearSolver nls_ = nullptr;
  std::unique_ptr<ConservingNewtonContent> content_;
};

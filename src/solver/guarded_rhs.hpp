// The right-hand side as the solver calls it: exceptions kept out of the
// solver library's frames.
#pragma once

#include <nvector/nvector_serial.h>
#include <sundials/sundials_types.h>

// The right-hand side the run driver hands the solver, with the model record
// as user data: tells DS->rhs.on_rhs (when set), evaluates DS->rhs.f, and
// turns any exception it raises into a negative (unrecoverable) return,
// keeping the exception in DS->rhs.error for the driver to rethrow once the
// integrate call has returned.
int GuardedRhs(realtype t, N_Vector y, N_Vector ydot, void* user_data);

// The right-hand side the integrator itself evaluates (its initial step,
// predictor and Newton residuals): GuardedRhs, after which the run's water
// budget keeps the catchment rates of the flux tables for its quadrature
// (BudgetKeepRates). The linear solver's difference quotients and the
// finite-difference Jacobians evaluate GuardedRhs alone, at perturbed states
// whose fluxes belong to no step.
int SolverRhs(realtype t, N_Vector y, N_Vector ydot, void* user_data);

struct model_data_structure;
// Whether the model's flux tables are those of the integrator's own latest
// evaluation, taken at time t: at the end of a step, the last Newton
// iterate's, which lies within the iteration's convergence test of the
// accepted state (no difference quotient or Jacobian evaluation since).
bool SolverTablesAt(const model_data_structure& m, realtype t);

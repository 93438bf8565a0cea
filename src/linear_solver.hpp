// The linear solves of the integrator's Newton iteration: the unpreconditioned
// Krylov method, the same method preconditioned by the factorised Newton
// matrix of the finite-difference Jacobian, or that matrix solved directly.
#pragma once

#include <sundials/sundials_context.h>
#include <sundials/sundials_linearsolver.h>
#include <sundials/sundials_matrix.h>

#include <memory>
#include <string>

#include "jacobian.hpp"
#include "zelm.hpp"

enum class LinearSolverKind {
  // SPGMR without preconditioning, the library's default Krylov dimension.
  kSpgmr,
  // SPGMR preconditioned (left) by I - gamma J, J the coloured
  // finite-difference Jacobian, factorised by KLU. The preconditioner is
  // local to the stores it is built from, so a part of a split mesh can
  // build its own.
  kSpgmrKlu,
  // I - gamma J solved directly by KLU.
  kKlu,
};

// The option value of each kind ("spgmr", "spgmr-klu", "klu").
const char* LinearSolverName(LinearSolverKind kind);
// The kind an option value names; false for an unknown value.
bool ParseLinearSolver(const std::string& value, LinearSolverKind* kind);

// What the Jacobian-based solvers have done in a run.
struct JacobianStats {
  long jacobians = 0;  // finite-difference Jacobians evaluated
  long rhs_evals = 0;  // right-hand-side evaluations they took
  int colours = 0;     // evaluations per Jacobian
  long nonzeros = 0;   // entries of the pattern
};

// The linear solver attached to an integrator, and everything it owns. The
// integrator must have been initialised (CVodeInit) and its user data must
// be the model record DS; DS->rhs.linear points here while it lives, and f
// is reached through DS->rhs.f.
class NewtonLinearSolver {
 public:
  NewtonLinearSolver(LinearSolverKind kind, void* cvode_mem, N_Vector y,
                     SUNContext ctx, Model_Data DS);
  ~NewtonLinearSolver();
  NewtonLinearSolver(const NewtonLinearSolver&) = delete;
  NewtonLinearSolver& operator=(const NewtonLinearSolver&) = delete;

  LinearSolverKind kind() const { return kind_; }
  JacobianStats stats() const;

  struct Work;  // the callbacks' view

 private:
  LinearSolverKind kind_;
  Model_Data DS_;
  std::unique_ptr<Work> work_;
};

// The linear solves of the integrator's Newton iteration: the unpreconditioned
// Krylov method, the same method preconditioned by the factorised (or
// incompletely factorised) Newton matrix of the finite-difference Jacobian,
// or that matrix solved directly.
#pragma once

#include <sundials/sundials_context.h>
#include <sundials/sundials_linearsolver.h>
#include <sundials/sundials_matrix.h>

#include <memory>
#include <string>

#include "model/model.hpp"
#include "solver/jacobian.hpp"
#include "solver/solver_kinds.hpp"

// The option value of each kind ("auto", "spgmr", "spgmr-klu", "klu",
// "spgmr-ilu").
const char* LinearSolverName(LinearSolverKind kind);
// The kind an option value names; false for an unknown value.
bool ParseLinearSolver(const std::string& value, LinearSolverKind* kind);

// The linear solver of a run of `stores` stores (the whole model's, however
// many processes share it): `asked` unless it is kAuto. Left to auto, the
// Krylov method without preconditioning (spgmr) on meshes of fewer than
// kIluMinStores stores, and on every mesh with the sharp laws (their files
// as they always were); the same method preconditioned by the incomplete
// factorisation of the Newton matrix (spgmr-ilu, per process over several)
// on larger meshes (docs/PERFORMANCE.md, "Choice of the linear solver").
// With its products from the kept Jacobian spgmr-ilu ran 1.1 to 2.6 times
// as fast as spgmr on every mesh measured from 1 000 to 15 000 stores, and
// 2 to 3.4 times as fast as the Krylov method traded for klu on the real
// terrains of 4 900 to 6 100 stores. Its budget once closed to more than
// 1e-4 of the inflow on three of nine meshes below 9 000 stores; with the
// Newton iteration that keeps the water every one closes to rounding, and
// six days of storm on seven prepared real terrains of about 5 000 stores
// took 1.5 to 3.4 times less user time than left to spgmr and its trade. Below
// 1 000 stores (the example valley, R's volcano) the two are within a tenth of
// each other, and such meshes keep spgmr. The rule reads the whole model's size
// alone, so a run takes the same kind of solver over any number of processes.
// The complete factorisation costs more than the evaluations it saves on every
// catchment measured, from 100 to 100 000 elements. A run in one process may
// trade its Krylov method for klu later (TradesForFactorisation).
inline constexpr long kIluMinStores = 1000;
// A spin-up pass of one process left to auto factorises the Newton matrix
// (klu) below this many stores, where the unpreconditioned Krylov method
// crawled through a pass's long steps on real terrain.
inline constexpr long kSpinUpKluMaxStores = 9000;
LinearSolverKind ChooseLinearSolver(LinearSolverKind asked, long stores = 0,
                                    bool sharp = false);

// Whether a run left to auto trades spgmr for the factorised Newton matrix
// (klu), from the integrator's counts since the start of the run: on a
// catchment whose channels switch between flow regimes within a step (a
// river stage at its bank), the unpreconditioned Newton iteration fails to
// converge again and again and the steps shrink to a few seconds, where the
// exact Newton matrix keeps them long. The trade needs kTradeMinSteps steps
// of evidence, nonlinear convergence failures on more than one step in
// kTradeStepsPerFailure, and a mesh of at most kTradeMaxStores stores (the
// factorisation's cost grows faster than the stores).
inline constexpr long kTradeMinSteps = 500;
inline constexpr long kTradeStepsPerFailure = 50;
inline constexpr long kTradeMaxStores = 60000;
bool TradesForFactorisation(long steps, long conv_fails, long stores);

// The Krylov method's linear tolerance, as a fraction of the Newton
// iteration's, when its products come from the kept Jacobian (the
// integrator's default is 0.05): on the prepared terra catchment (1 769
// elements, six days with a storm) spgmr-ilu closes the budget to 7e-7 of
// the inflow with it and to 1.9e-4 with the default.
inline constexpr double kJacobianProductsEpsLin = 0.005;

// What the Jacobian-based solvers have done in a run.
struct JacobianStats {
  long jacobians = 0;  // finite-difference Jacobians evaluated
  long rhs_evals = 0;  // right-hand-side evaluations they took
  int colours = 0;     // evaluations per Jacobian
  long nonzeros = 0;   // entries of the pattern
};

// The block of the Newton matrix that one process of a run over several
// owns: the Jacobian of its own stores' derivatives with respect to its own
// stores, the halo held as last exchanged. Preconditioning each process by
// its own block (block Jacobi over the parts) needs no exchange beyond the
// right-hand side's own.
struct LocalBlock {
  // The entries, in the process's own layout of its stores.
  SparsityPattern pattern;
  // The derivatives of the process's own stores from its own stores, on
  // serial vectors of their length.
  FdJacobian::Rhs rhs = nullptr;
  void* user_data = nullptr;
  // The flag of a setup or solve agreed over the processes: unrecoverable
  // (negative) when it is anywhere, else recoverable when it is anywhere.
  int (*agree)(int flag, void* user_data) = nullptr;
};

// The linear solver attached to an integrator, and everything it owns. The
// integrator must have been initialised (CVodeInit) and its user data must
// be the model record DS; DS->rhs.linear points here while it lives, and the
// right-hand side is reached through DS->rhs.f. With model_rhs the Jacobian
// has the pattern of the model's own right-hand side f; otherwise (a
// stand-in right-hand side) every entry.
class NewtonLinearSolver {
 public:
  // With `block` (a run over several processes, y its distributed state)
  // the preconditioner of spgmr-klu and spgmr-ilu is the process's own
  // block; the direct klu solver then has no meaning and is refused.
  // With `jacobian_products`, spgmr-klu and spgmr-ilu in one process take
  // the Krylov method's products J v from the finite-difference Jacobian
  // they keep for their preconditioner (the Jacobian of the Newton matrix
  // the direct solver factorises), where a product otherwise costs one
  // evaluation of the right-hand side at a perturbed state.
  NewtonLinearSolver(LinearSolverKind kind, void* cvode_mem, N_Vector y,
                     SUNContext ctx, Model_Data DS, bool model_rhs = true,
                     const LocalBlock* block = nullptr,
                     bool jacobian_products = false);
  ~NewtonLinearSolver();
  NewtonLinearSolver(const NewtonLinearSolver&) = delete;
  NewtonLinearSolver& operator=(const NewtonLinearSolver&) = delete;

  LinearSolverKind kind() const { return kind_; }
  JacobianStats stats() const;
  // Whether the Krylov method's products come from the kept Jacobian
  // rather than from differences of the right-hand side.
  bool jacobian_products() const;

  struct Work;  // the callbacks' view

 private:
  LinearSolverKind kind_;
  Model_Data DS_;
  std::unique_ptr<Work> work_;
};

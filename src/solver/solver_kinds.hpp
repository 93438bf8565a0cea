// The kinds of linear solver and state vector a run can ask the solver for.
#pragma once

// The linear solves of the integrator's Newton iteration (--linear-solver).
enum class LinearSolverKind {
  // Chosen by the run from the size of the mesh and the laws
  // (ChooseLinearSolver, linear_solver.hpp).
  kAuto,
  // SPGMR without preconditioning, the library's default Krylov dimension.
  kSpgmr,
  // SPGMR preconditioned by I - gamma J, J the coloured finite-difference
  // Jacobian of the right-hand side, factorised by KLU.
  kSpgmrKlu,
  // I - gamma J solved directly by KLU.
  kKlu,
  // SPGMR preconditioned by the incomplete factorisation without fill
  // (ILU(0)) of the same Newton matrix.
  kSpgmrIlu,
};

// The solver's state vector (--vector).
enum class VectorKind {
  kAuto,     // blocked, but serial for the sharp laws (their files unchanged)
  kSerial,   // the library's serial vector: its operations on one thread
  kBlocked,  // operations in fixed blocks shared over the threads
};

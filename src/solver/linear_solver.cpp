// Linear solvers of the Newton iteration and their Jacobian callbacks.
#include "solver/linear_solver.hpp"

#include <cvode/cvode.h>
#include <cvode/cvode_ls.h>
#include <sunlinsol/sunlinsol_klu.h>
#include <sunlinsol/sunlinsol_spgmr.h>
#include <sunmatrix/sunmatrix_sparse.h>

#include <algorithm>
#include <cstring>

#include "model/fatal.hpp"
#include "solver/guarded_rhs.hpp"
#include "solver/incomplete_lu.hpp"

const char* LinearSolverName(LinearSolverKind kind) {
  switch (kind) {
    case LinearSolverKind::kAuto:
      return "auto";
    case LinearSolverKind::kSpgmr:
      return "spgmr";
    case LinearSolverKind::kSpgmrKlu:
      return "spgmr-klu";
    case LinearSolverKind::kKlu:
      return "klu";
    case LinearSolverKind::kSpgmrIlu:
      return "spgmr-ilu";
  }
  return "spgmr";
}

bool ParseLinearSolver(const std::string& value, LinearSolverKind* kind) {
  for (const LinearSolverKind k :
       {LinearSolverKind::kAuto, LinearSolverKind::kSpgmr,
        LinearSolverKind::kSpgmrKlu, LinearSolverKind::kKlu,
        LinearSolverKind::kSpgmrIlu}) {
    if (value == LinearSolverName(k)) {
      *kind = k;
      return true;
    }
  }
  return false;
}

LinearSolverKind ChooseLinearSolver(LinearSolverKind asked, long stores,
                                    bool sharp) {
  if (asked != LinearSolverKind::kAuto) return asked;
  if (sharp) return LinearSolverKind::kSpgmr;
  return stores >= kIluMinStores ? LinearSolverKind::kSpgmrIlu
                                 : LinearSolverKind::kSpgmr;
}

bool TradesForFactorisation(long steps, long conv_fails, long stores) {
  return steps >= kTradeMinSteps && stores <= kTradeMaxStores &&
         conv_fails * kTradeStepsPerFailure > steps;
}

struct NewtonLinearSolver::Work {
  void* mem = nullptr;
  std::unique_ptr<FdJacobian> jac;
  SUNLinearSolver ls = nullptr;   // attached to the integrator
  SUNLinearSolver klu = nullptr;  // the preconditioner's factorisation
  // or its incomplete factorisation, in place of klu and P
  std::unique_ptr<IncompleteLu> ilu;
  SUNMatrix A = nullptr;  // the direct solver's matrix
  SUNMatrix P = nullptr;  // the preconditioner's matrix
  N_Vector ewt = nullptr;
  bool have_jacobian = false;
  bool jacobian_products = false;  // J v from the kept Jacobian
  // Over several processes: the process's own block, and serial views of
  // the local entries of the distributed vectors the callbacks receive.
  const LocalBlock* block = nullptr;
  N_Vector view_y = nullptr, view_f = nullptr, view_w = nullptr;
  N_Vector view_r = nullptr, view_z = nullptr;
};

namespace {

using Work = NewtonLinearSolver::Work;

Work& WorkOf(void* user_data) {
  return *static_cast<Work*>(static_cast<Model_Data>(user_data)->rhs.linear);
}

// The finite-difference Jacobian at (t, y), increments scaled by the
// integrator's error weights.
int EvaluateJacobian(Work& w, void* user_data, realtype t, N_Vector y,
                     N_Vector fy) {
  const N_Vector ewt =
      CVodeGetErrWeights(w.mem, w.ewt) == CV_SUCCESS ? w.ewt : nullptr;
  if (w.block != nullptr) {
    // The process's own block, from its own entries of the state.
    N_VSetArrayPointer(N_VGetArrayPointer(y), w.view_y);
    N_VSetArrayPointer(N_VGetArrayPointer(fy), w.view_f);
    if (ewt != nullptr) N_VSetArrayPointer(N_VGetArrayPointer(ewt), w.view_w);
    int flag = w.jac->Evaluate(w.block->rhs, w.block->user_data, t, w.view_y,
                               w.view_f, ewt != nullptr ? w.view_w : nullptr);
    flag = w.block->agree(flag, w.block->user_data);
    w.have_jacobian = flag == 0;
    return flag < 0 ? -1 : flag;
  }
  const int flag = w.jac->Evaluate(GuardedRhs, user_data, t, y, fy, ewt);
  w.have_jacobian = flag == 0;
  // A failed evaluation (the right-hand side raised a fatal condition) is
  // unrecoverable; anything else the integrator may retry.
  return flag < 0 ? -1 : flag;
}

// Writes the pattern of the Jacobian into a compressed-column matrix, with
// entry k = scale * J_k, plus shift on the diagonal.
void FillMatrix(const FdJacobian& jac, realtype scale, realtype shift,
                SUNMatrix M, const ParallelPlan* par = nullptr) {
  const SparsityPattern& p = jac.pattern();
  sunindextype* colptr = SUNSparseMatrix_IndexPointers(M);
  sunindextype* rowind = SUNSparseMatrix_IndexValues(M);
  realtype* data = SUNSparseMatrix_Data(M);
  const std::vector<realtype>& v = jac.values();
  for (int j = 0; j <= p.n; ++j) colptr[j] = p.colptr[j];
  const int team = par ? TeamFor(par->threads, p.n, par->columnsPerThread) : 1;
#pragma omp parallel for num_threads(team) schedule(static) if (team > 1)
  for (int j = 0; j < p.n; ++j) {
    for (int k = p.colptr[j]; k < p.colptr[j + 1]; ++k) {
      rowind[k] = p.rowind[k];
      data[k] = scale * v[k] + (p.rowind[k] == j ? shift : 0);
    }
  }
}

int DirectJacobian(realtype t, N_Vector y, N_Vector fy, SUNMatrix J,
                   void* user_data, N_Vector, N_Vector, N_Vector) {
  Work& w = WorkOf(user_data);
  const int flag = EvaluateJacobian(w, user_data, t, y, fy);
  if (flag != 0) return flag;
  FillMatrix(*w.jac, 1.0, 0.0, J, &static_cast<Model_Data>(user_data)->par);
  return 0;
}

// Threads of the incomplete factorisation and its solves: the run's team
// in one process (the groups make the factors independent of it), one in
// a process of a run over several.
int IluTeam(const Work& w, void* user_data) {
  return w.block != nullptr ? 1
                            : static_cast<Model_Data>(user_data)->par.threads;
}

int PreconditionerSetup(realtype t, N_Vector y, N_Vector fy, booleantype jok,
                        booleantype* jcurPtr, realtype gamma, void* user_data) {
  Work& w = WorkOf(user_data);
  *jcurPtr = SUNFALSE;
  if (!jok || !w.have_jacobian) {
    const int flag = EvaluateJacobian(w, user_data, t, y, fy);
    if (flag != 0) return flag;
    *jcurPtr = SUNTRUE;
  }
  // A singular factorisation is recoverable: the integrator retries with a
  // fresh Jacobian or a smaller step.
  int flag = 0;
  if (w.ilu) {
    flag = w.ilu->Factor(w.jac->values(), -gamma, 1.0, IluTeam(w, user_data))
               ? 0
               : 1;
  } else {
    FillMatrix(*w.jac, -gamma, 1.0, w.P,
               &static_cast<Model_Data>(user_data)->par);
    flag = SUNLinSolSetup(w.klu, w.P) == SUNLS_SUCCESS ? 0 : 1;
  }
  return w.block != nullptr ? w.block->agree(flag, w.block->user_data) : flag;
}

int PreconditionerSolve(realtype, N_Vector, N_Vector, N_Vector r, N_Vector z,
                        realtype, realtype, int, void* user_data) {
  Work& w = WorkOf(user_data);
  if (w.ilu) {
    // The process's own entries, in one process all of them.
    w.ilu->Solve(N_VGetArrayPointer(r), N_VGetArrayPointer(z),
                 IluTeam(w, user_data));
    return 0;
  }
  if (w.block != nullptr) {
    N_VSetArrayPointer(N_VGetArrayPointer(r), w.view_r);
    N_VSetArrayPointer(N_VGetArrayPointer(z), w.view_z);
    const int flag =
        SUNLinSolSolve(w.klu, w.P, w.view_z, w.view_r, 0.0) == SUNLS_SUCCESS
            ? 0
            : 1;
    return w.block->agree(flag, w.block->user_data);
  }
  return SUNLinSolSolve(w.klu, w.P, z, r, 0.0) == SUNLS_SUCCESS ? 0 : 1;
}

// The Krylov method's product J v from the Jacobian of the last set-up,
// in place of a difference of the right-hand side per product: the Newton
// iteration then solves with the kept Newton matrix, as the direct solver
// does, and the integrator's set-up rules (a Jacobian kept over several
// steps, a fresh one after a failed iteration) apply to both alike.
int JacobianProducts(N_Vector v, N_Vector Jv, realtype, N_Vector, N_Vector,
                     void* user_data, N_Vector) {
  Work& w = WorkOf(user_data);
  if (!w.have_jacobian) return 1;  // recoverable: a set-up evaluates one
  w.jac->Multiply(N_VGetArrayPointer(v), N_VGetArrayPointer(Jv),
                  static_cast<Model_Data>(user_data)->par.threads);
  return 0;
}

void FreeViews(Work& w) {
  for (N_Vector* v : {&w.view_y, &w.view_f, &w.view_w, &w.view_r, &w.view_z}) {
    if (*v != nullptr) N_VDestroy(*v);
    *v = nullptr;
  }
}

void Require(bool ok, const char* call) {
  if (!ok) {
    throw ZelmExit(std::string("\n  Fatal Error: solver configuration: ") +
                   call + ": failed\n");
  }
}

// The Krylov method preconditioned by the Newton matrix: the matrix of the
// Jacobian's pattern (n stores) factorised by KLU on the entries of klu_y,
// with the minimum-degree ordering of the (nearly symmetric) mesh couplings,
// or with `incomplete` factorised without fill on the same pattern, and
// SPGMR on the integrator's vectors y. In one process klu_y is y itself;
// over several processes it is the serial view of the process's own block.
void AttachPreconditionedKrylov(Work& w, void* cvode_mem, N_Vector klu_y,
                                N_Vector y, sunindextype n, SUNContext ctx,
                                bool incomplete,
                                const std::vector<int>& groups = {}) {
  if (incomplete) {
    w.ilu = std::make_unique<IncompleteLu>(w.jac->pattern(), groups);
  } else {
    w.P = SUNSparseMatrix(n, n, w.jac->pattern().nnz(), CSC_MAT, ctx);
    Require(w.P != nullptr, "SUNSparseMatrix");
    FillMatrix(*w.jac, 0.0, 1.0, w.P);
    w.klu = SUNLinSol_KLU(klu_y, w.P, ctx);
    Require(w.klu != nullptr, "SUNLinSol_KLU");
    SUNLinSol_KLUSetOrdering(w.klu, 0);
    Require(SUNLinSolInitialize(w.klu) == SUNLS_SUCCESS, "SUNLinSolInitialize");
  }
  w.ls = SUNLinSol_SPGMR(y, SUN_PREC_LEFT, 0, ctx);
  Require(w.ls != nullptr, "SUNLinSol_SPGMR");
  Require(CVodeSetLinearSolver(cvode_mem, w.ls, nullptr) == CVLS_SUCCESS,
          "CVodeSetLinearSolver");
  Require(CVodeSetPreconditioner(cvode_mem, PreconditionerSetup,
                                 PreconditionerSolve) == CVLS_SUCCESS,
          "CVodeSetPreconditioner");
}

// The Krylov method's products from the kept Jacobian (one process), and
// its linear solves ten times as tight as the integrator's default: what a
// Newton correction leaves of the linear residual changes the state without
// passing through the fluxes the budget integrates, and a product from the
// kept Jacobian costs a few hundredths of an evaluation of the model.
void AttachJacobianProducts(Work& w, void* cvode_mem) {
  Require(
      CVodeSetJacTimes(cvode_mem, nullptr, JacobianProducts) == CVLS_SUCCESS,
      "CVodeSetJacTimes");
  Require(CVodeSetEpsLin(cvode_mem, kJacobianProductsEpsLin) == CVLS_SUCCESS,
          "CVodeSetEpsLin");
  w.jac->PrepareProducts();
  w.jacobian_products = true;
}

}  // namespace

NewtonLinearSolver::NewtonLinearSolver(LinearSolverKind kind, void* cvode_mem,
                                       N_Vector y, SUNContext ctx,
                                       Model_Data DS, bool model_rhs,
                                       const LocalBlock* block,
                                       bool jacobian_products)
    : kind_(kind), DS_(DS), work_(std::make_unique<Work>()) {
  Work& w = *work_;
  w.mem = cvode_mem;
  DS->rhs.linear = &w;
  try {
    if (kind == LinearSolverKind::kAuto) {
      throw ZelmExit(
          "\n  Fatal Error: solver configuration: linear solver: expected a "
          "kind chosen by ChooseLinearSolver, found auto\n");
    }
    if (block != nullptr && kind == LinearSolverKind::kKlu) {
      throw ZelmExit(
          "\n  Fatal Error: command line: --linear-solver: expected spgmr, "
          "spgmr-klu or spgmr-ilu in a run over several processes, found "
          "klu\n");
    }
    const bool incomplete = kind == LinearSolverKind::kSpgmrIlu;
    if (block != nullptr && kind != LinearSolverKind::kSpgmr) {
      // Block Jacobi over the parts: every matrix and factorisation is the
      // process's own, on serial views of its entries.
      w.block = block;
      const sunindextype local = block->pattern.n;
      for (N_Vector* v :
           {&w.view_y, &w.view_f, &w.view_w, &w.view_r, &w.view_z}) {
        *v = N_VNewEmpty_Serial(local, ctx);
        Require(*v != nullptr, "N_VNewEmpty_Serial");
      }
      w.jac = std::make_unique<FdJacobian>(block->pattern, w.view_y);
      w.ewt = N_VClone(y);
      Require(w.ewt != nullptr, "N_VClone");
      AttachPreconditionedKrylov(w, cvode_mem, w.view_y, y, local, ctx,
                                 incomplete);
      return;
    }
    if (kind != LinearSolverKind::kSpgmr) {
      w.jac = std::make_unique<FdJacobian>(
          model_rhs ? JacobianPattern(*DS)
                    : DensePattern(static_cast<int>(N_VGetLength(y))),
          y, model_rhs ? ElementMajorOrder(*DS) : std::vector<int>{});
      w.jac->SetThreads(DS->par.threads, DS->par.columnsPerThread);
      w.ewt = N_VClone(y);
      Require(w.ewt != nullptr, "N_VClone");
    }
    const sunindextype n = N_VGetLength(y);
    switch (kind) {
      case LinearSolverKind::kAuto:
        break;
      case LinearSolverKind::kSpgmr:
        w.ls = SUNLinSol_SPGMR(y, SUN_PREC_NONE, 0, ctx);
        Require(w.ls != nullptr, "SUNLinSol_SPGMR");
        Require(CVodeSetLinearSolver(cvode_mem, w.ls, nullptr) == CVLS_SUCCESS,
                "CVodeSetLinearSolver");
        break;
      case LinearSolverKind::kSpgmrKlu:
      case LinearSolverKind::kSpgmrIlu:
        // The incomplete factorisation in parts of the mesh, eliminated side
        // by side over the threads.
        AttachPreconditionedKrylov(
            w, cvode_mem, y, y, n, ctx, incomplete,
            incomplete && model_rhs
                ? IluGroups(*DS, DS->par.iluParts > 0 ? DS->par.iluParts
                                                      : IluPartsFor(DS->NumEle))
                : std::vector<int>{});
        if (jacobian_products) AttachJacobianProducts(w, cvode_mem);
        break;
      case LinearSolverKind::kKlu: {
        const sunindextype nnz = w.jac->pattern().nnz();
        w.A = SUNSparseMatrix(n, n, nnz, CSC_MAT, ctx);
        Require(w.A != nullptr, "SUNSparseMatrix");
        FillMatrix(*w.jac, 0.0, 1.0, w.A);
        w.ls = SUNLinSol_KLU(y, w.A, ctx);
        Require(w.ls != nullptr, "SUNLinSol_KLU");
        SUNLinSol_KLUSetOrdering(w.ls, 0);
        Require(CVodeSetLinearSolver(cvode_mem, w.ls, w.A) == CVLS_SUCCESS,
                "CVodeSetLinearSolver");
        Require(CVodeSetJacFn(cvode_mem, DirectJacobian) == CVLS_SUCCESS,
                "CVodeSetJacFn");
        break;
      }
    }
  } catch (...) {
    DS->rhs.linear = nullptr;
    if (w.ls) SUNLinSolFree(w.ls);
    if (w.klu) SUNLinSolFree(w.klu);
    if (w.A) SUNMatDestroy(w.A);
    if (w.P) SUNMatDestroy(w.P);
    if (w.ewt) N_VDestroy(w.ewt);
    FreeViews(w);
    throw;
  }
}

NewtonLinearSolver::~NewtonLinearSolver() {
  Work& w = *work_;
  if (DS_->rhs.linear == &w) DS_->rhs.linear = nullptr;
  if (w.ls) SUNLinSolFree(w.ls);
  if (w.klu) SUNLinSolFree(w.klu);
  if (w.A) SUNMatDestroy(w.A);
  if (w.P) SUNMatDestroy(w.P);
  if (w.ewt) N_VDestroy(w.ewt);
  FreeViews(w);
}

JacobianStats NewtonLinearSolver::stats() const {
  JacobianStats s;
  if (work_->jac) {
    const FdJacobian& j = *work_->jac;
    s.colours = j.colouring().count;
    s.rhs_evals = j.evaluations();
    s.jacobians = s.colours > 0 ? s.rhs_evals / s.colours : 0;
    s.nonzeros = j.pattern().nnz();
  }
  return s;
}

bool NewtonLinearSolver::jacobian_products() const {
  return work_->jacobian_products;
}

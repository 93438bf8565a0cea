#include "solver/conserving_newton.hpp"

#include <cvodes/cvodes.h>
#include <sunnonlinsol/sunnonlinsol_newton.h>

#include <string>

#include "model/fatal.hpp"

struct ConservingNewtonContent {
  SUNNonlinearSolver inner = nullptr;  // the integrator's Newton iteration
  // The integrator's own functions and its memory, which the inner
  // iteration reaches through the wrappers below.
  SUNNonlinSolSysFn sys = nullptr;
  SUNNonlinSolLSetupFn lsetup = nullptr;
  SUNNonlinSolLSolveFn lsolve = nullptr;
  void* mem = nullptr;
  N_Vector volumes = nullptr;
  N_Vector spread = nullptr, state = nullptr, mask = nullptr, ones = nullptr;
  bool lifts_dips = false;
  // Volume-weighted last residual and last update of the current solve.
  realtype residual = 0, update = 0;
};

namespace {

ConservingNewtonContent* Content(SUNNonlinearSolver nls) {
  return static_cast<ConservingNewtonContent*>(nls->content);
}

int Residual(N_Vector ycor, N_Vector res, void* data) {
  auto* c = static_cast<ConservingNewtonContent*>(data);
  const int flag = c->sys(ycor, res, c->mem);
  if (flag == 0) c->residual = N_VDotProd(c->volumes, res);
  return flag;
}

int Setup(booleantype jbad, booleantype* jcur, void* data) {
  auto* c = static_cast<ConservingNewtonContent*>(data);
  return c->lsetup(jbad, jcur, c->mem);
}

int Solve(N_Vector b, void* data) {
  auto* c = static_cast<ConservingNewtonContent*>(data);
  const int flag = c->lsolve(b, c->mem);
  if (flag == 0) c->update = N_VDotProd(c->volumes, b);
  return flag;
}

SUNNonlinearSolver_Type GetType(SUNNonlinearSolver) {
  return SUNNONLINEARSOLVER_ROOTFIND;
}

int Initialize(SUNNonlinearSolver nls) {
  return SUNNonlinSolInitialize(Content(nls)->inner);
}

int SolveStep(SUNNonlinearSolver nls, N_Vector y0, N_Vector ycor, N_Vector w,
              realtype tol, booleantype call_setup, void* mem) {
  ConservingNewtonContent* c = Content(nls);
  c->mem = mem;
  c->residual = c->update = 0;
  const int flag = SUNNonlinSolSolve(c->inner, y0, ycor, w, tol, call_setup, c);
  if (flag != SUN_NLS_SUCCESS) return flag;
  // The water the corrected stores hold beyond what the step's fluxes
  // carried.
  realtype excess = c->residual + c->update;
  // Stores the iteration left a little below zero are lifted to zero, as
  // the integrator's constraints would lift them, but with water taken from
  // the other stores rather than created: the dips are lifted where they
  // are as small, in the error test's norm, as the iteration's own
  // tolerance; a larger dip is left for the integrator to retake the step
  // shorter. `mask` marks the stores that dip (1) and keep their water (0).
  N_VConst(0.0, c->mask);
  if (c->lifts_dips) {
    N_VLinearSum(1.0, y0, 1.0, ycor, c->state);
    if (!N_VConstrMask(c->ones, c->state, c->mask)) {
      N_VProd(c->mask, c->state, c->state);  // the dips, below zero
      if (N_VWrmsNorm(c->state, w) <= tol) {
        N_VLinearSum(1.0, ycor, -1.0, c->state, ycor);
        const realtype lifted = -N_VDotProd(c->volumes, c->state);
        excess += lifted;
      } else {
        N_VConst(0.0, c->mask);
      }
    }
  }
  if (excess == 0) return flag;
  // Taken out of the stores that did not dip in proportion to volume times
  // tolerance squared.
  N_VProd(w, w, c->spread);
  N_VDiv(c->volumes, c->spread, c->spread);
  N_VProd(c->mask, c->spread, c->state);
  N_VLinearSum(1.0, c->spread, -1.0, c->state, c->spread);
  const realtype weight = N_VDotProd(c->volumes, c->spread);
  if (!(weight > 0)) return flag;
  N_VLinearSum(1.0, ycor, -excess / weight, c->spread, ycor);
  return flag;
}

int SetSys(SUNNonlinearSolver nls, SUNNonlinSolSysFn fn) {
  Content(nls)->sys = fn;
  return SUNNonlinSolSetSysFn(Content(nls)->inner, Residual);
}

int SetLSetup(SUNNonlinearSolver nls, SUNNonlinSolLSetupFn fn) {
  Content(nls)->lsetup = fn;
  return SUNNonlinSolSetLSetupFn(Content(nls)->inner,
                                 fn != nullptr ? Setup : nullptr);
}

int SetLSolve(SUNNonlinearSolver nls, SUNNonlinSolLSolveFn fn) {
  Content(nls)->lsolve = fn;
  return SUNNonlinSolSetLSolveFn(Content(nls)->inner,
                                 fn != nullptr ? Solve : nullptr);
}

int SetConvTest(SUNNonlinearSolver nls, SUNNonlinSolConvTestFn fn, void* data) {
  return SUNNonlinSolSetConvTestFn(Content(nls)->inner, fn, data);
}

int SetMaxIters(SUNNonlinearSolver nls, int iters) {
  return SUNNonlinSolSetMaxIters(Content(nls)->inner, iters);
}

int GetNumIters(SUNNonlinearSolver nls, long* iters) {
  return SUNNonlinSolGetNumIters(Content(nls)->inner, iters);
}

int GetCurIter(SUNNonlinearSolver nls, int* iter) {
  return SUNNonlinSolGetCurIter(Content(nls)->inner, iter);
}

int GetNumConvFails(SUNNonlinearSolver nls, long* fails) {
  return SUNNonlinSolGetNumConvFails(Content(nls)->inner, fails);
}

// The integrator frees nothing of a solver it was handed; the owner does.
int FreeNothing(SUNNonlinearSolver) { return SUN_NLS_SUCCESS; }

}  // namespace

ConservingNewton::ConservingNewton(void* cvode_mem, N_Vector volumes,
                                   bool lifts_dips, SUNContext ctx)
    : content_(std::make_unique<ConservingNewtonContent>()) {
  ConservingNewtonContent& c = *content_;
  c.lifts_dips = lifts_dips;
  c.volumes = N_VClone(volumes);
  c.spread = N_VClone(volumes);
  c.state = N_VClone(volumes);
  c.mask = N_VClone(volumes);
  c.ones = N_VClone(volumes);
  c.inner = SUNNonlinSol_Newton(volumes, ctx);
  nls_ = SUNNonlinSolNewEmpty(ctx);
  if (c.volumes == nullptr || c.spread == nullptr || c.state == nullptr ||
      c.mask == nullptr || c.ones == nullptr || c.inner == nullptr ||
      nls_ == nullptr) {
    Release();
    throw ZelmExit(
        "\n  Fatal Error: solver configuration: SUNNonlinSol_Newton: out of "
        "memory\n");
  }
  N_VScale(1.0, volumes, c.volumes);
  N_VConst(1.0, c.ones);  // the constraint y >= 0 on every store
  nls_->content = &c;
  nls_->ops->gettype = GetType;
  nls_->ops->initialize = Initialize;
  nls_->ops->solve = SolveStep;
  nls_->ops->free = FreeNothing;
  nls_->ops->setsysfn = SetSys;
  nls_->ops->setlsetupfn = SetLSetup;
  nls_->ops->setlsolvefn = SetLSolve;
  nls_->ops->setctestfn = SetConvTest;
  nls_->ops->setmaxiters = SetMaxIters;
  nls_->ops->getnumiters = GetNumIters;
  nls_->ops->getcuriter = GetCurIter;
  nls_->ops->getnumconvfails = GetNumConvFails;
  if (CVodeSetNonlinearSolver(cvode_mem, nls_) != CV_SUCCESS) {
    Release();
    throw ZelmExit(
        "\n  Fatal Error: solver configuration: CVodeSetNonlinearSolver\n");
  }
}

ConservingNewton::~ConservingNewton() { Release(); }

void ConservingNewton::Release() {
  if (nls_ != nullptr) {
    nls_->content = nullptr;
    SUNNonlinSolFreeEmpty(nls_);
    nls_ = nullptr;
  }
  if (content_) {
    ConservingNewtonContent& c = *content_;
    if (c.inner != nullptr) SUNNonlinSolFree(c.inner);
    for (N_Vector* v : {&c.volumes, &c.spread, &c.state, &c.mask, &c.ones}) {
      if (*v != nullptr) N_VDestroy(*v);
      *v = nullptr;
    }
    c.inner = nullptr;
  }
}

int HoldQuadratureHistory(void* cvode_mem) {
  const int flag = CVodeSetQuadErrCon(cvode_mem, SUNTRUE);
  if (flag < 0) return flag;
  return CVodeQuadSStolerances(cvode_mem, 0.0, 1e100);
}

void ConservingNewton::LiftDips(bool lifts) { content_->lifts_dips = lifts; }

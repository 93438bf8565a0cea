// The catch-up of the net precipitation the solver holds back at the jumps
// of the land-surface rates.
#include "run/catch_up.hpp"

#include <cvodes/cvodes.h>

#include <algorithm>
#include <cmath>
#include <exception>
#include <string>

#include "model/budget.hpp"
#include "model/fatal.hpp"
#include "model/rhs.hpp"
#include "run/run.hpp"

namespace {

// The quadrature of a run without a budget: each element's uptake alone.
int CatchUpQuadratureRhs(realtype t, N_Vector y, N_Vector yQdot,
                         void* user_data) {
  const Model_Data DS = static_cast<Model_Data>(user_data);
  try {
    GroundNetPrepRates(*DS, t, N_VGetArrayPointer(y),
                       N_VGetArrayPointer(yQdot));
    return 0;
  } catch (...) {
    if (!DS->rhs.error) DS->rhs.error = std::current_exception();
    return -1;
  }
}

bool CatchesUp(const ZelmRun& run) {
  return run.model && run.model->rhs.catch_up_offset >= 0;
}

}  // namespace

bool CatchesUpNetPrep(const RunOptions& options) {
  return !options.sharp_thresholds && !options.no_catch_up;
}

void RequestCatchUp(ZelmRun& run) {
  Model_Data DS = run.DS();
  DS->rhs.catch_up_offset = -1;
  if (run.part || run.dist != nullptr || !CatchesUpNetPrep(run.options) ||
      !HasStores(*DS)) {
    return;
  }
  DS->rhs.catch_up_offset = 0;
}

void OpenCatchUp(ZelmRun& run) {
  if (!CatchesUp(run)) return;
  Model_Data DS = run.DS();
  DS->EleNetPrepOwed.assign(DS->NumEle, 0.0);
  DS->EleCatchUp.assign(DS->NumEle, 0.0);
  DS->EleCatchUpFrom.assign(DS->NumEle, 0.0);
  run.catch_up.taken.assign(DS->NumEle, 0.0);
  if (run.budget) return;  // the budget's quadrature integrates the uptake
  run.catch_up.own = N_VNew_Serial(DS->NumEle, run.ctx.get());
  if (run.catch_up.own == nullptr) {
    throw ZelmExit(
        "\n  Fatal Error: solver configuration: cannot create the vector "
        "of the net precipitation's quadrature\n");
  }
  N_VConst(0.0, run.catch_up.own);
  const int flag =
      CVodeQuadInit(run.mem.get(), CatchUpQuadratureRhs, run.catch_up.own);
  if (flag < 0) {
    throw ZelmExit("\n  Fatal Error: solver configuration: CVodeQuadInit: " +
                   std::to_string(flag) + "\n");
  }
}

N_Vector SolverQuadrature(ZelmRun& run) {
  if (run.part) return run.part->Quadrature();
  if (run.budget && run.budget->integrates) return run.budget->quad;
  return run.catch_up.own;
}

void BeginCatchUp(ZelmRun& run, realtype minutes) {
  if (!CatchesUp(run)) return;
  model_data_structure& m = *run.DS();
  // What is owed is handed over a land-surface step of full length; a step
  // cut short (at an output time the solver stops at) hands its share, so
  // that short steps do not turn a small debt into a large rate.
  const realtype horizon = std::max(minutes, run.CS.ETStep) / 1440;
  m.CatchUpFrom = run.t;
  m.CatchUpMinutes = minutes;
  for (int i = 0; i < m.NumEle; ++i) {
    m.EleCatchUpFrom[i] = m.EleCatchUp[i];
    m.EleCatchUp[i] = m.EleNetPrepOwed[i] / horizon;
  }
}

void EndCatchUp(ZelmRun& run, realtype start, realtype reached) {
  if (!CatchesUp(run)) return;
  model_data_structure& m = *run.DS();
  N_Vector quad = SolverQuadrature(run);
  realtype tq = reached;
  if (quad == nullptr || CVodeGetQuad(run.mem.get(), &tq, quad) < 0) return;
  const realtype* q = N_VGetArrayPointer(quad) + m.rhs.catch_up_offset;
  const realtype days = (reached - start) / 1440;
  std::vector<realtype>& taken = run.catch_up.taken;
  for (int i = 0; i < m.NumEle; ++i) {
    m.EleNetPrepOwed[i] += m.EleNetPrep[i] * days - (q[i] - taken[i]);
    taken[i] = q[i];
  }
}

void SettleCatchUp(ZelmRun& run) {
  if (!CatchesUp(run)) return;
  model_data_structure& m = *run.DS();
  realtype* y = N_VGetArrayPointer(run.y.get());
  double settled = 0;
  for (int i = 0; i < m.NumEle; ++i) {
    // Water owed goes onto the surface; water handed ahead comes back from
    // the ponded water, then from the unsaturated zone.
    realtype& s = y[SurfIdx(m, i)];
    realtype& u = y[UnsatIdx(m, i)];
    const realtype owed = m.EleNetPrepOwed[i];
    const realtype phi = m.Ele[i].Porosity;
    const realtype ponded = std::max(owed, -std::max(s, 0.0));
    const realtype soaked =
        owed < 0 ? std::max(owed - ponded, -phi * std::max(u, 0.0)) : 0;
    s += ponded;
    if (soaked != 0) u += soaked / phi;
    settled += std::fabs(m.Ele[i].area) * (ponded + soaked);
    m.EleNetPrepOwed[i] = 0;
    m.EleCatchUp[i] = 0;
    m.EleCatchUpFrom[i] = 0;
  }
  if (run.budget) run.budget->settled += settled;
}

void RestartCatchUp(ZelmRun& run, N_Vector quad) {
  if (!CatchesUp(run) || quad == nullptr) return;
  model_data_structure& m = *run.DS();
  realtype* q = N_VGetArrayPointer(quad) + m.rhs.catch_up_offset;
  std::fill(q, q + m.NumEle, 0.0);
  run.catch_up.taken.assign(m.NumEle, 0.0);
}

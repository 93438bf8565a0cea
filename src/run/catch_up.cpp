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
#include "run/distribution.hpp"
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

// The elements a process catches up: in one process every element of the
// model; over several those this process owns, in its part's record. The
// k-th of the n holds its ponded water at state[k] and its unsaturated store
// at state[n + k] of the solver's state (the whole model's layout in one
// process, the piece's over several).
struct CaughtUp {
  model_data_structure& m;
  const std::vector<int>* at;  // positions in m; null: every element
  int n;
  realtype* state;
  int Element(int k) const { return at != nullptr ? (*at)[k] : k; }
};

CaughtUp Elements(ZelmRun& run) {
  if (run.part) {
    const std::vector<int>& own = run.part->OwnElements();
    return {run.part->Record(), &own, static_cast<int>(own.size()),
            N_VGetArrayPointer(run.part->State())};
  }
  model_data_structure& m = *run.DS();
  return {m, nullptr, m.NumEle, N_VGetArrayPointer(run.y.get())};
}

}  // namespace

bool CatchesUpNetPrep(const RunOptions& options) {
  return !options.sharp_thresholds && !options.no_catch_up;
}

void RequestCatchUp(ZelmRun& run) {
  Model_Data DS = run.DS();
  DS->rhs.catch_up_offset = -1;
  if (!CatchesUpNetPrep(run.options) ||
      !HasStores(run.part ? run.part->Record() : *DS)) {
    return;
  }
  DS->rhs.catch_up_offset = 0;
}

void OpenCatchUp(ZelmRun& run) {
  if (!CatchesUp(run)) return;
  const CaughtUp c = Elements(run);
  model_data_structure& m = c.m;
  m.EleNetPrepOwed.assign(m.NumEle, 0.0);
  m.EleCatchUp.assign(m.NumEle, 0.0);
  m.EleCatchUpFrom.assign(m.NumEle, 0.0);
  run.catch_up.taken.assign(c.n, 0.0);
  // The budget's quadrature, or the part's, integrates the uptake.
  if (run.budget || run.part) return;
  Model_Data DS = run.DS();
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
  const CaughtUp c = Elements(run);
  model_data_structure& m = c.m;
  // What is owed is handed over a window of at least a full land-surface
  // step. Steps cut short at output times the solver stops at (a minute
  // apart, say) go on with the window they are in: a catch-up renewed
  // every such step would change its slope every minute and cost the solver
  // steps.
  if (run.t < m.CatchUpFrom + m.CatchUpMinutes && m.CatchUpMinutes > 0) {
    return;
  }
  const realtype window = std::max(minutes, run.CS.ETStep);
  m.CatchUpFrom = run.t;
  m.CatchUpMinutes = window;
  for (int k = 0; k < c.n; ++k) {
    const int i = c.Element(k);
    m.EleCatchUpFrom[i] = m.EleCatchUp[i];
    m.EleCatchUp[i] = m.EleNetPrepOwed[i] / (window / 1440);
  }
}

void EndCatchUp(ZelmRun& run, realtype start, realtype reached) {
  if (!CatchesUp(run)) return;
  const CaughtUp c = Elements(run);
  model_data_structure& m = c.m;
  N_Vector quad = SolverQuadrature(run);
  realtype tq = reached;
  if (quad == nullptr || CVodeGetQuad(run.mem.get(), &tq, quad) < 0) return;
  const realtype* q = N_VGetArrayPointer(quad) + run.DS()->rhs.catch_up_offset;
  const realtype days = (reached - start) / 1440;
  std::vector<realtype>& taken = run.catch_up.taken;
  for (int k = 0; k < c.n; ++k) {
    const int i = c.Element(k);
    m.EleNetPrepOwed[i] += m.EleNetPrep[i] * days - (q[k] - taken[k]);
    taken[k] = q[k];
  }
}

void SettleCatchUp(ZelmRun& run) {
  if (!CatchesUp(run)) return;
  const CaughtUp c = Elements(run);
  model_data_structure& m = c.m;
  double settled = 0;
  for (int k = 0; k < c.n; ++k) {
    const int i = c.Element(k);
    // Water owed goes onto the surface; water handed ahead comes back from
    // the ponded water, then from the unsaturated zone.
    realtype& s = c.state[k];
    realtype& u = c.state[c.n + k];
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
  m.CatchUpFrom = run.t;
  m.CatchUpMinutes = 0;
  // Over several processes the first's budget holds every part's.
  if (run.dist != nullptr) settled = run.dist->Sum(settled);
  if (run.budget) run.budget->settled += settled;
}

void RestartCatchUp(ZelmRun& run, N_Vector quad) {
  if (!CatchesUp(run) || quad == nullptr) return;
  const int n = Elements(run).n;
  realtype* q = N_VGetArrayPointer(quad) + run.DS()->rhs.catch_up_offset;
  std::fill(q, q + n, 0.0);
  run.catch_up.taken.assign(n, 0.0);
}

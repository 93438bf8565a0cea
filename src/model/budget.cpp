// The water budget of a run (see budget.hpp): the places it watches, the
// rates the solver's quadrature integrates, the storage of every store kind,
// the budget file, and the reports of negative stores and of prescribed
// outflows that fall short.
#include "model/budget.hpp"

#include <cvodes/cvodes.h>
#include <nvector/nvector_serial.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <exception>
#include <limits>
#include <string>

#include "io/result_io.hpp"
#include "model/outputs.hpp"
#include "model/rhs.hpp"

namespace {

// Plan area (m2) of the prism that the stage of segment k fills: the
// bank-full width times the length, as the stage's derivative takes it.
double ChannelPlan(const model_data_structure& m, int k) {
  const river_segment& r = m.Riv[k];
  return EquivalentWidth(m.Riv_Shape[r.shape - 1].interpOrd, r.depth, r.coeff) *
         r.Length;
}

// True when the record holds the tables a run of the model fills.
bool HasModelTables(const model_data_structure& m) {
  const auto ne = static_cast<std::size_t>(m.NumEle);
  const auto nr = static_cast<std::size_t>(m.NumRiv);
  return m.NumEle >= 1 && m.Ele.size() >= ne + nr && m.Riv.size() == nr &&
         m.FluxSurf.size() == ne && m.FluxSub.size() == ne &&
         m.FluxRiv.size() == nr && m.EleET.size() == ne &&
         m.ElePrep.size() == ne && m.EleSnowFall.size() == ne &&
         m.EleETloss.size() == ne && m.EleIS.size() == ne &&
         m.EleSnowGrnd.size() == ne && m.EleSnowCanopy.size() == ne &&
         m.EdgeShortfall.size() == ne && m.RivShortfall.size() == nr;
}

// The quadrature's right-hand side: the model's fluxes at (t, y), summed
// per term, per minute. A fatal condition of the right-hand side is kept for
// the driver, as for the solver's own evaluations.
// Places whose prescribed outflow falls short in the flux tables now, from
// model time t on, for the report after the step.
void NoteShortfalls(Budget& b, const model_data_structure& m, realtype t) {
  const int ne = static_cast<int>(b.edges.size());
  for (int p = 0; p < ne; ++p) {
    const BudgetEdge& e = b.edges[p];
    if (m.EdgeShortfall[e.ele][e.edge] > 0 && std::isnan(b.short_since[p]))
      b.short_since[p] = t;
  }
  for (std::size_t o = 0; o < b.outlets.size(); ++o) {
    if (m.RivShortfall[b.outlets[o]] > 0 && std::isnan(b.short_since[ne + o]))
      b.short_since[ne + o] = t;
  }
}

// The quadrature's right-hand side at the accepted state (t, y) of a step.
// By default the rates the solver's own last evaluation in the step left
// (its Newton iteration converged from there, so they differ from the
// accepted state's by the last correction); with b.exact, or before the
// solver has evaluated anything, from an evaluation at (t, y) itself.
int QuadratureRhs(realtype t, N_Vector y, N_Vector yQdot, void* user_data) {
  Model_Data DS = static_cast<Model_Data>(user_data);
  Budget& b = *DS->rhs.budget;
  realtype* q = N_VGetArrayPointer(yQdot);
  if (BudgetTakeKeptRates(b, q)) {
    if (DS->rhs.catch_up_offset >= 0) {
      GroundNetPrepRates(*DS, t, N_VGetArrayPointer(y),
                         q + DS->rhs.catch_up_offset);
    }
    return 0;
  }
  try {
    if (DS->rhs.on_rhs != nullptr) (*DS->rhs.on_rhs)(t);
    ++b.evaluations;
    const int flag = DS->rhs.f(t, y, b.scratch, DS);
    if (flag != 0) return flag;
    const realtype* v = N_VGetArrayPointer(y);
    std::copy(v, v + b.tables_y.size(), b.tables_y.begin());
    b.tables_t = t;
    b.tables_evaluation = DS->rhs.evaluations;
    BudgetTableRates(b, *DS, t, q);
    if (DS->rhs.catch_up_offset >= 0) {
      GroundNetPrepRates(*DS, t, v, q + DS->rhs.catch_up_offset);
    }
    return 0;
  } catch (...) {
    if (!DS->rhs.error) DS->rhs.error = std::current_exception();
    return -1;
  }
}

const char* const kStoreKinds[5] = {"surface water", "unsaturated zone",
                                    "saturated zone", "river stage",
                                    "river bed"};

// The cumulative value of every column (before the two percentages) from the
// quadrature, the land-surface totals and the stores now.
std::vector<double> Cumulative(const Budget& b, const realtype* q,
                               const BudgetStores& now) {
  const std::size_t no = b.outlets.size();
  std::vector<double> v;
  // Inflow.
  v.push_back(b.rain);
  v.push_back(b.snow);
  v.push_back(q[kBudgetHeadIn]);
  v.push_back(q[kBudgetSurfIn]);
  v.push_back(q[kBudgetSubIn]);
  double in =
      b.rain + b.snow + q[kBudgetHeadIn] + q[kBudgetSurfIn] + q[kBudgetSubIn];
  for (std::size_t o = 0; o < no; ++o) {
    v.push_back(q[kBudgetFixedTerms + 3 * o + 1]);
    in += q[kBudgetFixedTerms + 3 * o + 1];
  }
  v.push_back(in);
  // Outflow.
  v.push_back(b.canopy);
  v.push_back(q[kBudgetTranspiration]);
  v.push_back(q[kBudgetGroundEvap]);
  double out = b.canopy + q[kBudgetTranspiration] + q[kBudgetGroundEvap];
  for (std::size_t o = 0; o < no; ++o) {
    v.push_back(q[kBudgetFixedTerms + 3 * o]);
    out += q[kBudgetFixedTerms + 3 * o];
  }
  v.push_back(q[kBudgetHeadOut]);
  v.push_back(q[kBudgetSurfOut]);
  v.push_back(q[kBudgetSubOut]);
  out += q[kBudgetHeadOut] + q[kBudgetSurfOut] + q[kBudgetSubOut];
  v.push_back(out);
  // Prescribed outflow not delivered: not water, kept out of the balance.
  for (std::size_t o = 0; o < no; ++o)
    v.push_back(q[kBudgetFixedTerms + 3 * o + 2]);
  v.push_back(q[kBudgetSurfShort]);
  v.push_back(q[kBudgetSubShort]);
  // Storage change.
  const BudgetStores& s = b.start;
  v.push_back(now.surface - s.surface);
  v.push_back(now.unsat - s.unsat);
  v.push_back(now.saturated - s.saturated);
  v.push_back(now.channel - s.channel);
  v.push_back(now.bed - s.bed);
  v.push_back(now.snow - s.snow);
  v.push_back(now.interception - s.interception);
  const double change = now.Total() - s.Total();
  v.push_back(change);
  // Net precipitation as the land-surface steps delivered it less what the
  // integrator took up and what was settled into the stores: the steps'
  // rates jump at every step boundary, and the integrator carries its
  // history across the jumps; what it holds back there is caught up by the
  // next step (run/catch_up.hpp), so the column holds what is owed now.
  v.push_back(b.netprep - q[kBudgetNetPrep] - b.settled);
  // What a coupler set into the stores is a term of its own: not inflow,
  // not outflow, but part of the balance.
  v.push_back(b.coupler);
  v.push_back(in + b.coupler - out - change);
  return v;
}

// Position of the total inflow and of the discrepancy in the cumulative
// vector.
std::size_t InflowColumn(std::size_t outlets) { return 5 + outlets; }

void Append(std::string& line, const char* fmt, double x) {
  char field[64];
  std::snprintf(field, sizeof field, fmt, x);
  line += field;
}

// The volume a discrepancy is measured against: the inflow since the start
// of the run with what a coupler put in, or before any water came in the
// water held at the start (a dry interval, the first minutes of a run), so
// that the per cent stays finite and comparable from line to line.
double DiscrepancyReference(const Budget& b, const std::vector<double>& cum) {
  const double in =
      cum[InflowColumn(b.outlets.size())] + std::max(0.0, b.coupler);
  return in > 0 ? in : b.start.Total();
}

// The volumes of a block, then its discrepancy in per cent of `reference`.
void WriteBlock(std::string& line, const std::vector<double>& v,
                double reference) {
  for (double x : v) Append(line, "\t%.10g", x);
  const double disc = v.back();
  if (reference > 0) {
    Append(line, "\t%.6g", 100 * disc / reference);
  } else {
    line += disc == 0 ? "\t0" : "\tnan";
  }
}

// A budget line that cannot be written ends the run like a result line.
void Written(const Budget& b, int err, const char* what);

// The cumulative row's size and the file with its header.
void StartBudgetFile(Budget& b, const std::vector<std::string>& cols,
                     int interval) {
  b.last.assign((cols.size() - 2) / 2 - 1, 0.0);
  b.written = b.last;
  b.interval = interval;
  // Each line reaches the file in one write, or not at all.
  b.file.reset(OpenResultFile(b.path, "budget file"));
  std::string header;
  for (std::size_t c = 0; c < cols.size(); ++c) {
    header += (c == 0 ? "" : "\t") + cols[c];
  }
  header += '\n';
  Written(b, AppendWholeLines(b.file.get(), header), "header");
}

// A budget line that cannot be written ends the run like a result line.
void Written(const Budget& b, int err, const char* what) {
  if (err == 0) return;
  throw ZelmExit("\n  Fatal Error: " + b.path + ": " + what +
                 ": could not be written (" + std::strerror(err) +
                 "); the file ends at its last complete line\n");
}

}  // namespace

Budget::~Budget() {
  if (quad != nullptr) N_VDestroy(quad);
  if (scratch != nullptr) N_VDestroy(scratch);
}

std::vector<std::string> BudgetColumns(const model_data_structure& m,
                                       const std::vector<int>& outlets) {
  std::vector<int> labels;
  for (int k : outlets) labels.push_back(m.Riv[k].index);
  return BudgetColumns(labels);
}

std::vector<std::string> BudgetColumns(const std::vector<int>& outlets) {
  std::vector<std::string> block = {"rain_m3", "snow_m3", "head_bc_in_m3",
                                    "surf_bc_in_m3", "sub_bc_in_m3"};
  for (int k : outlets)
    block.push_back("outlet" + std::to_string(k) + "_in_m3");
  block.insert(block.end(), {"inflow_m3", "canopy_evap_m3", "transpiration_m3",
                             "ground_evap_m3"});
  for (int k : outlets)
    block.push_back("outlet" + std::to_string(k) + "_out_m3");
  block.insert(block.end(), {"head_bc_out_m3", "surf_bc_out_m3",
                             "sub_bc_out_m3", "outflow_m3"});
  for (int k : outlets)
    block.push_back("outlet" + std::to_string(k) + "_short_m3");
  block.insert(
      block.end(),
      {"surf_bc_short_m3", "sub_bc_short_m3", "d_surface_m3", "d_unsat_m3",
       "d_saturated_m3", "d_channel_m3", "d_bed_m3", "d_snow_m3",
       "d_interception_m3", "d_storage_m3", "integration_m3", "coupler_m3",
       "discrepancy_m3", "discrepancy_pct"});
  std::vector<std::string> cols = {"time_min"};
  cols.insert(cols.end(), block.begin(), block.end());
  for (const std::string& c : block) cols.push_back("cum_" + c);
  cols.push_back("deficit_m3");
  return cols;
}

namespace {

// The net precipitation the surface of element i took up at the latest
// evaluation (m/day), with its catch-up.
realtype TakenNetPrep(const model_data_structure& m, int i) {
  if (m.EleCatchUp.size() <= static_cast<std::size_t>(i) ||
      m.EleCatchUpFrom.size() <= static_cast<std::size_t>(i)) {
    return m.EleNetPrep[i];
  }
  const CatchUpSplit g = GroundNetPrep(
      m, i, m.rhs.time, m.DummyY[SurfIdx(m, i)], m.DummyY[UnsatIdx(m, i)]);
  return g.surface + g.soil;
}

}  // namespace

void BudgetRates(const Budget& b, const model_data_structure& m, realtype* q) {
  const int slots =
      b.outlet_slots >= 0 ? b.outlet_slots : static_cast<int>(b.outlets.size());
  const int nq = kBudgetFixedTerms + 3 * slots;
  for (int k = 0; k < nq; ++k) q[k] = 0;
  for (int i = 0; i < m.NumEle; ++i) {
    if (!b.counted.empty() && !b.counted[i]) continue;
    const realtype a = std::fabs(m.Ele[i].area);
    q[kBudgetTranspiration] += a * m.EleET[i][1];
    q[kBudgetGroundEvap] += a * m.EleET[i][2];
    q[kBudgetNetPrep] += a * TakenNetPrep(m, i);
  }
  for (const BudgetEdge& e : b.edges) {
    const realtype flux = m.FluxSurf[e.ele][e.edge] + m.FluxSub[e.ele][e.edge];
    const int in = e.kind == 1   ? kBudgetHeadIn
                   : e.kind == 2 ? kBudgetSurfIn
                                 : kBudgetSubIn;
    if (flux > 0) {
      q[in + 1] += flux;
    } else {
      q[in] -= flux;
    }
    const realtype shortfall = m.EdgeShortfall[e.ele][e.edge];
    if (e.kind == 2) q[kBudgetSurfShort] += shortfall;
    if (e.kind == 3) q[kBudgetSubShort] += shortfall;
  }
  for (std::size_t o = 0; o < b.outlets.size(); ++o) {
    const int k = b.outlets[o];
    const realtype discharge = m.FluxRiv[k][1];
    const std::size_t slot = b.outlet_slot.empty() ? o : b.outlet_slot[o];
    realtype* p = q + kBudgetFixedTerms + 3 * slot;
    if (discharge > 0) {
      p[0] += discharge;
    } else {
      p[1] -= discharge;
    }
    p[2] += m.RivShortfall[k];
  }
}

ElementVolumes ElementVolumesPerMetre(const model_data_structure& m, int i) {
  const element& e = m.Ele[i];
  const double a = std::fabs(e.area);
  return {a, a * e.Porosity};
}

SegmentVolumes SegmentVolumesPerMetre(const model_data_structure& m, int k) {
  const double plan = ChannelPlan(m, k);
  return {plan, plan * m.Ele[BedEleIdx(m, k)].Porosity};
}

void StoreVolumesPerMetre(const model_data_structure& m, realtype* v) {
  for (int i = 0; i < m.NumEle; ++i) {
    const ElementVolumes e = ElementVolumesPerMetre(m, i);
    v[SurfIdx(m, i)] = e.surface;
    v[UnsatIdx(m, i)] = e.pores;
    v[GWIdx(m, i)] = e.pores;
  }
  for (int k = 0; k < m.NumRiv; ++k) {
    const SegmentVolumes s = SegmentVolumesPerMetre(m, k);
    v[RivStgIdx(m, k)] = s.stage;
    v[RivBedIdx(m, k)] = s.bed;
  }
}

BudgetStores BudgetStorage(const Budget& b, const model_data_structure& m,
                           const realtype* y, double* deficit) {
  BudgetStores s;
  double missing = 0;
  auto below = [&](double weight, realtype v) {
    if (v < b.threshold) missing -= weight * v;
  };
  for (int i = 0; i < m.NumEle; ++i) {
    if (!b.counted.empty() && !b.counted[i]) continue;
    const ElementVolumes v = ElementVolumesPerMetre(m, i);
    const double a = v.surface, an = v.pores;
    s.surface += a * y[SurfIdx(m, i)];
    s.unsat += an * y[UnsatIdx(m, i)];
    s.saturated += an * y[GWIdx(m, i)];
    s.snow += a * (m.EleSnowGrnd[i] + m.EleSnowCanopy[i]);
    s.interception += a * m.EleIS[i];
    below(a, y[SurfIdx(m, i)]);
    below(an, y[UnsatIdx(m, i)]);
    below(an, y[GWIdx(m, i)]);
  }
  for (int k = 0; k < m.NumRiv; ++k) {
    if (!b.counted_segments.empty() && !b.counted_segments[k]) continue;
    const SegmentVolumes v = SegmentVolumesPerMetre(m, k);
    const double plan = v.stage, bedPlan = v.bed;
    s.channel += plan * y[RivStgIdx(m, k)];
    s.bed += bedPlan * y[RivBedIdx(m, k)];
    below(plan, y[RivStgIdx(m, k)]);
    below(bedPlan, y[RivBedIdx(m, k)]);
  }
  if (deficit != nullptr) *deficit = missing;
  return s;
}

void FindBudgetPlaces(const model_data_structure& m, Budget& b) {
  // Boundary edges with a condition of their own. The edge of a bank along a
  // river on the domain boundary carries the river exchange instead.
  for (int i = 0; i < m.NumEle; ++i) {
    const element& e = m.Ele[i];
    for (int j = 0; j < 3; ++j) {
      if (e.nabr[j] >= 1 || e.BC[j] == 0) continue;
      bool river = false;
      for (int k = 0; k < m.NumRiv && !river; ++k) {
        const river_segment& r = m.Riv[k];
        if (r.LeftEle == i + 1) river = RiverEdge(e, r, r.RightEle) == j;
        if (r.RightEle == i + 1 && !river)
          river = RiverEdge(e, r, r.LeftEle) == j;
      }
      if (river) continue;
      b.edges.push_back({i, j, e.BC[j] == 1 ? 1 : e.BC[j] >= 2 ? 2 : 3});
    }
  }
  for (int k = 0; k < m.NumRiv; ++k) {
    if (IsOutlet(m.Riv[k])) b.outlets.push_back(k);
  }
}

bool BudgetTakeKeptRates(Budget& b, realtype* q) {
  if (b.exact || !b.has_rates) return false;
  std::copy(b.rates.begin(), b.rates.end(), q);
  const std::size_t places = b.short_now.size();
  for (std::size_t p = 0; p < places; ++p) {
    if (b.short_now[p] && std::isnan(b.short_since[p]))
      b.short_since[p] = b.rates_t;
  }
  return true;
}

void BudgetTableRates(Budget& b, const model_data_structure& m, realtype t,
                      realtype* q) {
  BudgetRates(b, m, q);
  const int n = static_cast<int>(b.rates.size());
  for (int k = 0; k < n; ++k) q[k] /= 1440;
  NoteShortfalls(b, m, t);
}

void BudgetKeepRates(Budget& b, const model_data_structure& m, realtype t) {
  if (!b.integrates || b.exact) return;
  BudgetRates(b, m, b.rates.data());
  for (realtype& r : b.rates) r /= 1440;
  const std::size_t ne = b.edges.size();
  for (std::size_t p = 0; p < ne; ++p) {
    const BudgetEdge& e = b.edges[p];
    b.short_now[p] = m.EdgeShortfall[e.ele][e.edge] > 0;
  }
  for (std::size_t o = 0; o < b.outlets.size(); ++o) {
    b.short_now[ne + o] = m.RivShortfall[b.outlets[o]] > 0;
  }
  b.rates_t = t;
  b.has_rates = true;
}

std::unique_ptr<Budget> OpenBudget(const std::string& project, Model_Data DS,
                                   const Control_Data& CS, void* cvode_mem,
                                   N_Vector y, FILE* err, int interval,
                                   bool exact) {
  model_data_structure& m = *DS;
  if (!HasModelTables(m) || N_VGetLength(y) != StateSize(m)) return nullptr;
  auto b = std::make_unique<Budget>();
  b->path = project + ".budget";
  b->err = err;
  b->threshold = -10 * CS.abstol;

  FindBudgetPlaces(m, *b);
  const std::size_t places = b->edges.size() + b->outlets.size();
  b->short_since.assign(places, std::numeric_limits<realtype>::quiet_NaN());
  b->short_reported.assign(places, 0);
  b->negative.assign(StateSize(m), 0);
  b->tables_y.assign(StateSize(m), 0.0);

  const int nq = kBudgetFixedTerms + 3 * static_cast<int>(b->outlets.size());
  // A run that catches up the net precipitation the solver holds back
  // integrates each element's uptake after the budget's own terms.
  const bool catch_up = cvode_mem != nullptr && m.rhs.catch_up_offset >= 0;
  if (catch_up) m.rhs.catch_up_offset = nq;
  b->quad = N_VNew_Serial(nq + (catch_up ? m.NumEle : 0), y->sunctx);
  b->scratch = N_VClone(y);
  if (b->quad == nullptr || b->scratch == nullptr) {
    throw ZelmExit(
        "\n  Fatal Error: water budget: cannot create its vectors\n");
  }
  N_VConst(0.0, b->quad);
  b->integrates = cvode_mem != nullptr;
  b->exact = exact;
  b->rates.assign(nq, 0.0);
  b->short_now.assign(places, 0);
  m.rhs.budget = b.get();
  const int flag = cvode_mem != nullptr
                       ? CVodeQuadInit(cvode_mem, QuadratureRhs, b->quad)
                       : 0;
  if (flag < 0) {
    m.rhs.budget = nullptr;
    throw ZelmExit("\n  Fatal Error: solver configuration: CVodeQuadInit: " +
                   std::to_string(flag) + "\n");
  }

  b->start = BudgetStorage(*b, m, N_VGetArrayPointer(y));
  StartBudgetFile(*b, BudgetColumns(m, b->outlets), interval);
  return b;
}

std::unique_ptr<Budget> OpenSummedBudget(
    const std::string& project, const Control_Data& CS,
    const std::vector<int>& outlets, const std::vector<int>& labels,
    const BudgetStores& start, SUNContext ctx, FILE* err, int interval) {
  auto b = std::make_unique<Budget>();
  b->path = project + ".budget";
  b->err = err;
  b->threshold = -10 * CS.abstol;
  b->outlets = outlets;
  const int nq = kBudgetFixedTerms + 3 * static_cast<int>(outlets.size());
  b->quad = N_VNew_Serial(nq, ctx);
  if (b->quad == nullptr) {
    throw ZelmExit(
        "\n  Fatal Error: water budget: cannot create its vectors\n");
  }
  N_VConst(0.0, b->quad);
  b->rates.assign(nq, 0.0);
  b->start = start;
  StartBudgetFile(*b, BudgetColumns(labels), interval);
  return b;
}

void AddLandSurfaceTerms(const model_data_structure& m,
                         const std::vector<char>& counted, realtype start,
                         realtype reached, double terms[4]) {
  // Rates of the land-surface step, held over the step.
  const double days = (reached - start) / 1440;
  for (int i = 0; i < m.NumEle; ++i) {
    if (!counted.empty() && !counted[i]) continue;
    const double a = std::fabs(m.Ele[i].area) * days;
    terms[0] += a * (m.ElePrep[i] - m.EleSnowFall[i]);
    terms[1] += a * m.EleSnowFall[i];
    terms[2] += a * m.EleETloss[i];
    terms[3] += a * m.EleNetPrep[i];
  }
}

void ReportNegativeStore(const Budget& b, int N, int R, int k, realtype reached,
                         realtype v) {
  const int kind = k < 3 * N ? k / N : 3 + (k - 3 * N) / R;
  const int object = k < 3 * N ? k % N : (k - 3 * N) % R;
  std::fprintf(b.err,
               "zelm: negative store: %s of %s %d at model time %f min: "
               "%g m\n",
               kStoreKinds[kind], kind < 3 ? "element" : "segment", object + 1,
               reached, v);
}

void ReportShortfall(const Budget& b, const BudgetEdge* edge, int segment,
                     realtype since) {
  if (edge != nullptr) {
    std::fprintf(b.err,
                 "zelm: prescribed %s outflow of element %d, edge %d, "
                 "falls short of its series from model time %f min\n",
                 edge->kind == 2 ? "overland" : "groundwater", edge->ele + 1,
                 edge->edge + 1, since);
  } else {
    std::fprintf(b.err,
                 "zelm: prescribed discharge of outlet segment %d falls "
                 "short of its series from model time %f min\n",
                 segment + 1, since);
  }
}

void ReportShortfalls(Budget& b) {
  const std::size_t ne = b.edges.size();
  for (std::size_t p = 0; p < b.short_since.size(); ++p) {
    if (std::isnan(b.short_since[p]) || b.short_reported[p]) continue;
    b.short_reported[p] = 1;
    if (p < ne) {
      ReportShortfall(b, &b.edges[p], -1, b.short_since[p]);
    } else {
      ReportShortfall(b, nullptr, b.outlets[p - ne], b.short_since[p]);
    }
  }
}

void BudgetAfterStep(Budget& b, const model_data_structure& m, realtype start,
                     realtype reached, N_Vector y) {
  double terms[4] = {b.rain, b.snow, b.canopy, b.netprep};
  AddLandSurfaceTerms(m, {}, start, reached, terms);
  b.rain = terms[0];
  b.snow = terms[1];
  b.canopy = terms[2];
  b.netprep = terms[3];

  const realtype* v = N_VGetArrayPointer(y);
  const int N = m.NumEle, R = m.NumRiv, size = StateSize(m);
  for (int k = 0; k < size; ++k) {
    if (!(v[k] < b.threshold) || b.negative[k]) continue;
    b.negative[k] = 1;
    ReportNegativeStore(b, N, R, k, reached, v[k]);
  }
  ReportShortfalls(b);
}

bool BudgetTablesAt(const Budget& b, const model_data_structure& m, realtype t,
                    N_Vector y) {
  if (b.tables_evaluation != m.rhs.evaluations || !(b.tables_t == t)) {
    return false;
  }
  // Bit for bit: the same state gives the same tables.
  return std::memcmp(N_VGetArrayPointer(y), b.tables_y.data(),
                     b.tables_y.size() * sizeof(realtype)) == 0;
}

void BudgetAtOutput(Budget& b, void* cvode_mem, const model_data_structure& m,
                    realtype t, N_Vector y, bool last) {
  realtype tq = t;
  if (cvode_mem != nullptr && CVodeGetQuad(cvode_mem, &tq, b.quad) < 0) {
    N_VConst(0.0, b.quad);  // nothing integrated yet
  }
  double deficit = 0;
  const BudgetStores now = BudgetStorage(b, m, N_VGetArrayPointer(y), &deficit);
  BudgetAtOutput(b, t, now, deficit, last);
}

void BudgetAtOutput(Budget& b, realtype t, const BudgetStores& now,
                    double deficit, bool last) {
  const std::vector<double> cum =
      Cumulative(b, N_VGetArrayPointer(b.quad), now);
  b.last = cum;
  FILE* fp = b.file.get();
  if (fp == nullptr) return;
  // A line at the output times whose whole minutes end an interval, as the
  // result files take theirs, and at the end of the run.
  if (b.interval > 0 && !LineDue(t, b.interval) && !last) {
    return;
  }
  std::vector<double> interval(cum.size());
  for (std::size_t c = 0; c < cum.size(); ++c) {
    interval[c] = cum[c] - b.written[c];
  }
  b.written = cum;
  // A store or a flux that is no number (a run gone wrong) ends the run as
  // it ends a result file: the budget keeps its last complete line.
  const auto finite = [](const std::vector<double>& v) {
    return std::all_of(v.begin(), v.end(),
                       [](double x) { return std::isfinite(x); });
  };
  if (!finite(interval) || !finite(cum) || !std::isfinite(deficit)) {
    throw ZelmExit(LineNotWrittenText(b.path, t, EDOM));
  }
  std::string line;
  Append(line, "%f", t);
  const double reference = DiscrepancyReference(b, cum);
  WriteBlock(line, interval, reference);
  WriteBlock(line, cum, reference);
  Append(line, "\t%.10g\n", deficit);
  Written(b, AppendWholeLines(fp, line), "line");
}

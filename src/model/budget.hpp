// The water budget of a run: where the water came from and where it went,
// written beside the result files as "<project>.budget".
//
// The terms that follow the state (transpiration, evaporation from the
// ground, the fluxes across the domain boundary by kind, the discharge of
// every outlet, and the prescribed outflows that a store running dry could
// not deliver) are integrated along the solution by the solver's quadrature,
// from the fluxes of the right-hand side at every step: by default those of
// the solver's own last evaluation in the step (its Newton iteration's, at
// the state the iteration converged from), so the budget costs no evaluation
// of its own; with `exact` from one more evaluation at the accepted state,
// as the budget first did. The terms of the
// land-surface step (rain, snow, canopy evaporation) are rates held over
// each step and summed exactly. The storage of every store kind comes from
// the state itself, so the discrepancy (inflow - outflow - storage change)
// measures water that the laws or the solver created or lost.
//
// The same record watches the state after every land-surface step: a store
// more than ten times the absolute tolerance below zero is reported once on
// standard error, and the water missing from such stores is the budget's
// deficit column.
#pragma once

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "model/flux_laws.hpp"
#include "model/model.hpp"

// Catchment totals of the rates that the quadrature integrates. The first
// kBudgetFixedTerms components, then three per outlet segment (discharge
// out of the domain, inflow through the outlet, and the prescribed
// discharge the channel could not deliver).
enum BudgetTerm : int {
  kBudgetTranspiration,
  kBudgetGroundEvap,
  kBudgetHeadIn,     // across prescribed-head edges, into the domain
  kBudgetHeadOut,    // across prescribed-head edges, out of the domain
  kBudgetSurfIn,     // prescribed overland flux, in
  kBudgetSurfOut,    // prescribed overland flux, out (as delivered)
  kBudgetSubIn,      // prescribed groundwater flux, in
  kBudgetSubOut,     // prescribed groundwater flux, out (as delivered)
  kBudgetSurfShort,  // prescribed overland outflow not delivered
  kBudgetSubShort,   // prescribed groundwater outflow not delivered
  kBudgetNetPrep,    // net precipitation reaching the ground
  kBudgetFixedTerms
};

// Water held by each store kind (m3).
struct BudgetStores {
  double surface = 0, unsat = 0, saturated = 0, channel = 0, bed = 0, snow = 0,
         interception = 0;
  double Total() const {
    return surface + unsat + saturated + channel + bed + snow + interception;
  }
};

// A boundary edge that carries a condition of its own: element, edge, and
// the kind of the condition (1 head, 2 overland flux, 3 groundwater flux).
struct BudgetEdge {
  int ele = 0, edge = 0, kind = 0;
};

struct FileCloser {
  void operator()(FILE* fp) const {
    if (fp != nullptr) std::fclose(fp);
  }
};

struct Budget {
  std::string path;  // "<project>.budget"
  std::unique_ptr<FILE, FileCloser> file;
  FILE* err = stderr;      // negative stores and shortfalls are reported here
  realtype threshold = 0;  // a store below this depth is negative (m)

  std::vector<BudgetEdge> edges;  // boundary edges with a condition
  std::vector<int> outlets;       // 0-based segments that leave the domain
  // The budget of one part of a run over several processes: the elements
  // whose rates it counts (empty: every element), the slot of each of its
  // outlets among the whole model's (empty: its own order), and the number
  // of outlet slots of the whole model (-1: its own outlets).
  std::vector<char> counted;
  std::vector<char> counted_segments;  // the segments whose storage it counts
  std::vector<int> outlet_slot;
  int outlet_slots = -1;
  // Quadrature of the state-following terms (m3 since the start) and the
  // derivative the right-hand side writes when the quadrature evaluates it.
  N_Vector quad = nullptr;
  N_Vector scratch = nullptr;

  // Land-surface terms since the start (m3): rain, snow, canopy evaporation,
  // and the net precipitation the steps handed to the ground.
  double rain = 0, snow = 0, canopy = 0, netprep = 0;
  // Net precipitation still owed to the ground that was put straight into
  // the surface stores before a saved state (m3; run/catch_up.hpp).
  double settled = 0;
  // Water a coupler put into the stores (negative: took out) by setting
  // them through the coupling interface, since the start (m3).
  double coupler = 0;
  BudgetStores start;
  // Cumulative values of every column at the latest output time, and at the
  // latest line written; lines are written at output times whose whole
  // minutes are a multiple of `interval` (every output time for 0).
  std::vector<double> last, written;
  int interval = 0;

  // Stores already reported negative, one flag per state entry; model time
  // at which each place with a prescribed outflow (edges first, then
  // outlets) first fell short, and whether that has been reported.
  std::vector<char> negative;
  std::vector<realtype> short_since;
  std::vector<char> short_reported;

  // The state, time and evaluation count of the quadrature's latest
  // evaluation of the right-hand side: while no other evaluation has
  // followed, the flux tables are those of (tables_t, tables_y).
  std::vector<realtype> tables_y;
  realtype tables_t = 0;
  long tables_evaluation = -1;
  long evaluations = 0;  // of the right-hand side, by the quadrature

  // Whether the quadrature is this budget's own (a solver was given), and
  // whether it evaluates the right-hand side at every accepted state
  // (--exact-budget) instead of taking `rates`.
  bool integrates = false;
  bool exact = false;
  // The quadrature's rates (m3 per minute) from the solver's latest own
  // evaluation of the right-hand side (BudgetKeepRates), its time, and the
  // places (edges, then outlets) whose prescribed outflow fell short there.
  std::vector<realtype> rates;
  realtype rates_t = 0;
  bool has_rates = false;
  std::vector<char> short_now;

  Budget() = default;
  Budget(const Budget&) = delete;
  Budget& operator=(const Budget&) = delete;
  ~Budget();
};

// The places of a budget: the boundary edges with a condition of their own
// and the outlet segments of `m`.
void FindBudgetPlaces(const model_data_structure& m, Budget& b);

// Sets up the budget of a run once the solver is configured: the places
// with a boundary condition, the outlets, the initial storage, the file and
// its header, and the solver's quadrature (none without a solver:
// cvode_mem null, the integrals then handed in). Returns null for a model
// record without the model's tables (stand-in roles of the driver's tests). A
// file that cannot be created is reported on `err`; the run goes on without it.
std::unique_ptr<Budget> OpenBudget(const std::string& project, Model_Data DS,
                                   const Control_Data& CS, void* cvode_mem,
                                   N_Vector y, FILE* err = stderr,
                                   int interval = 0, bool exact = false);

// The budget of a run over several processes, kept by the first process
// without the whole model: the integrals, the land-surface terms and the
// storage are the parts' sums, handed in. `outlets` are the whole model's
// outlet segments (0-based), `labels` their numbers in the river file, and
// `start` the storage at the start summed over the parts. Every vector it
// holds is as long as the terms, none as long as the model.
std::unique_ptr<Budget> OpenSummedBudget(const std::string& project,
                                         const Control_Data& CS,
                                         const std::vector<int>& outlets,
                                         const std::vector<int>& labels,
                                         const BudgetStores& start,
                                         SUNContext ctx, FILE* err = stderr,
                                         int interval = 0);

// After an evaluation of the right-hand side by the solver itself (not by
// its linear solver's difference quotients or a Jacobian): keeps the
// catchment rates of the flux tables at time t for the quadrature of the
// step, which takes the last kept before the step is accepted. Costs a pass
// over the elements and allocates nothing.
void BudgetKeepRates(Budget& b, const model_data_structure& m, realtype t);

// The quadrature's rates (m3 per minute) at the accepted state of a step
// from those kept from the solver's own last evaluation (BudgetKeepRates),
// the places that fell short there noted; false where the budget evaluates
// the accepted state itself instead (b.exact, or nothing kept yet).
bool BudgetTakeKeptRates(Budget& b, realtype* q);
// The quadrature's rates (m3 per minute) from the flux tables of `m`, just
// filled by an evaluation at model time t, the places that fall short there
// noted.
void BudgetTableRates(Budget& b, const model_data_structure& m, realtype t,
                      realtype* q);

// The land-surface terms of the step from `start` to `reached` over the
// elements of `m` marked in `counted` (all when it is empty), m3: rain,
// snow, canopy evaporation and net precipitation, added into `terms`.
void AddLandSurfaceTerms(const model_data_structure& m,
                         const std::vector<char>& counted, realtype start,
                         realtype reached, double terms[4]);
// Reports store k of the state layout of a model of N elements and R
// segments, turned negative at `reached` with depth v.
void ReportNegativeStore(const Budget& b, int N, int R, int k, realtype reached,
                         realtype v);
// Reports the places whose prescribed outflow began to fall short.
void ReportShortfalls(Budget& b);
// Reports that the prescribed outflow of one place began to fall short at
// model time `since`: a boundary edge, or where `edge` is null the outlet
// segment `segment` (0-based), in the numbers of the whole model.
void ReportShortfall(const Budget& b, const BudgetEdge* edge, int segment,
                     realtype since);

// After every land-surface step from `start` to `reached`: adds the step's
// rain, snow and canopy evaporation, reports stores that have turned
// negative and places whose prescribed outflow began to fall short.
void BudgetAfterStep(Budget& b, const model_data_structure& m, realtype start,
                     realtype reached, N_Vector y);

// True when the flux tables hold the right-hand side at exactly (t, y): the
// quadrature evaluated it there at the end of the solver's last step and no
// evaluation has followed. The output at t then needs no evaluation of its
// own.
bool BudgetTablesAt(const Budget& b, const model_data_structure& m, realtype t,
                    N_Vector y);

// At output time t: one line of the budget file where t ends a budget
// interval, and at the run's last output time (`last`). Without a solver
// (cvode_mem null) the integrals are those already in b.quad.
void BudgetAtOutput(Budget& b, void* cvode_mem, const model_data_structure& m,
                    realtype t, N_Vector y, bool last = false);

// The same from the storage `now` and the deficit already summed, the
// integrals already in b.quad (a run over several processes).
void BudgetAtOutput(Budget& b, realtype t, const BudgetStores& now,
                    double deficit, bool last);

// Catchment rates of the state-following terms (m3/day) from the flux tables
// of the last right-hand-side evaluation: kBudgetFixedTerms + 3 * outlets
// entries.
void BudgetRates(const Budget& b, const model_data_structure& m, realtype* q);

// Water volume (m3) per metre of depth in the stores of an element: its
// ponded water (the plan area) and its unsaturated and saturated zones (the
// pore space); of a segment: its stage (the channel's plan) and its bed
// (the bed's pore space).
struct ElementVolumes {
  double surface = 0, pores = 0;
};
struct SegmentVolumes {
  double stage = 0, bed = 0;
};
ElementVolumes ElementVolumesPerMetre(const model_data_structure& m, int i);
SegmentVolumes SegmentVolumesPerMetre(const model_data_structure& m, int k);

// The same for every store of the state, in its layout (StateSize(m)
// entries).
void StoreVolumesPerMetre(const model_data_structure& m, realtype* v);

// Water held by every store kind at state y and the model record's
// land-surface stores (m3), over the elements and segments b.counted and
// b.counted_segments mark (all where empty); `deficit`, when given, receives
// the water missing from stores below b.threshold.
BudgetStores BudgetStorage(const Budget& b, const model_data_structure& m,
                           const realtype* y, double* deficit = nullptr);

// The names of the budget file's columns, in order, with their units.
std::vector<std::string> BudgetColumns(const model_data_structure& m,
                                       const std::vector<int>& outlets);
// The same from the outlets' numbers in the river file.
std::vector<std::string> BudgetColumns(const std::vector<int>& labels);

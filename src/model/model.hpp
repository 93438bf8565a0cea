// The records of the watershed model: mesh, parameter classes, river
// network, forcing series, flux tables, land-surface arrays, output
// accumulators and run control, the layout of the solver's state vector and
// the columns of the river-flux table, and the lists of forcing tables and
// per-element arrays.
#pragma once

#include <nvector/nvector_serial.h>
#include <sundials/sundials_types.h>

#include <array>
#include <cstdio>
#include <exception>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "model/flux_laws.hpp"
#include "model/parallel_plan.hpp"

// ---------------------------------------------------------------------------
// Time series (day stamps, values) with a forward-only read cursor.
// ---------------------------------------------------------------------------
struct TSD {
  char name[5] = {0, 0, 0, 0, 0};  // label as written, at most 4 characters
  int index = 0;                   // series number as written
  int length = 0;                  // number of rows
  int iCounter = 0;                // cursor: row index 0 .. length-1
  std::vector<std::array<realtype, 2>> TS;  // row j: stamp (days), value
};

// ---------------------------------------------------------------------------
// Mesh, classes and river records. References are 1-based, as read.
// ---------------------------------------------------------------------------
struct element {
  int index = 0;
  int node[3] = {0, 0, 0};
  int nabr[3] = {0, 0, 0};
  realtype edge[3] = {0, 0, 0};
  realtype area = 0;
  realtype x = 0, y = 0;
  realtype zmin = 0;
  realtype zmax = 0;
  realtype KsatH = 0;
  realtype KsatV = 0;
  realtype infKsatV = 0;
  realtype Porosity = 0;
  realtype infD = 0;
  realtype Alpha = 0, Beta = 0;
  realtype RzD = 0;
  realtype macD = 0;
  realtype macKsatH = 0;
  realtype macKsatV = 0;
  realtype vAreaF = 0;
  realtype hAreaF = 0;
  int Macropore = 0;
  realtype LAImax = 0;
  realtype VegFrac = 0;
  realtype Albedo = 0;
  realtype Rs_ref = 0;
  realtype Rmin = 0;
  realtype Rough = 0;
  realtype windH = 0;
  int soil = 0, geol = 0, LC = 0;
  int IC = 0;
  int BC[3] = {0, 0, 0};
  int prep = 0, temp = 0, humidity = 0, WindVel = 0, Rn = 0, G = 0,
      pressure = 0, source = 0, meltF = 0;
  realtype surfH[3] = {0, 0, 0}, surfX[3] = {0, 0, 0}, surfY[3] = {0, 0, 0};
  realtype dhBYdx = 0, dhBYdy = 0;
  // Gradient of the water table's plane through the heads beyond the three
  // edges (the consistent face gradient of groundwater flow reads it).
  realtype dgBYdx = 0, dgBYdy = 0;
  // Gradient of the plane of the saturated thickness through the same
  // points, which carries the thickness from the centroid to each face.
  realtype dtBYdx = 0, dtBYdy = 0;
};

struct nodes {
  int index = 0;
  realtype x = 0, y = 0;
  realtype zmin = 0, zmax = 0;
};

struct element_IC {
  int index = 0;
  realtype interception = 0, snow = 0, surf = 0, unsat = 0, sat = 0;
};

struct soils {
  int index = 0;
  realtype KsatV = 0, ThetaS = 0, ThetaR = 0, Alpha = 0, Beta = 0, hAreaF = 0,
           macKsatV = 0, infD = 0;
};

struct geol {
  int index = 0;
  realtype KsatH = 0, KsatV = 0, ThetaS = 0, ThetaR = 0, Alpha = 0, Beta = 0,
           vAreaF = 0, macKsatH = 0, macD = 0;
};

struct LC {
  int index = 0;
  realtype LAImax = 0, VegFrac = 0, Albedo = 0, Rs_ref = 0, Rmin = 0, Rough = 0,
           RzD = 0;
};

struct river_segment {
  int index = 0;
  realtype x = 0, y = 0;
  realtype zmin = 0;
  realtype zmax = 0;
  realtype depth = 0;
  realtype Length = 0;
  realtype Rough = 0;
  realtype KsatH = 0, KsatV = 0;
  realtype bedThick = 0;
  realtype coeff = 0;
  int FromNode = 0, ToNode = 0;
  int down = 0;
  int LeftEle = 0, RightEle = 0;
  int shape = 0, material = 0, IC = 0;
  int BC = 0;
  int reservoir = 0;
};

// Whether segment r ends in an outlet (a downstream code of -1 to -4, the
// condition at its downstream node) rather than draining into segment
// r.down.
inline bool IsOutlet(const river_segment& r) { return r.down < 1; }

struct river_shape {
  int index = 0;
  realtype depth = 0;
  int interpOrd = 0;
  realtype coeff = 0;
};

struct river_material {
  int index = 0;
  realtype Rough = 0, Cwr = 0, KsatH = 0, KsatV = 0, bedThick = 0;
};

struct river_IC {
  int index = 0;
  realtype value = 0;
};

// Global calibration multipliers, in file order.
struct globalCal {
  realtype KsatH = 1, KsatV = 1, infKsatV = 1, macKsatH = 1, macKsatV = 1,
           infD = 1, RzD = 1, macD = 1, Porosity = 1, Alpha = 1, Beta = 1,
           vAreaF = 1, hAreaF = 1, Temp = 1, Prep = 1, VegFrac = 1, Albedo = 1,
           Rough = 1, rivRough = 1, rivKsatH = 1, rivKsatV = 1, rivbedThick = 1,
           rivDepth = 1, rivShapeCoeff = 1;
};

// Evapotranspiration multipliers: canopy evaporation, transpiration,
// evaporation from the ground.
struct processCal {
  realtype Et0 = 1, Et1 = 1, Et2 = 1;
};

// Number of result files, and of output accumulators: one per file. What
// each slot holds is the table kResultOutputs (outputs.hpp).
inline constexpr int kNumResultFiles = 23;
inline constexpr int kNumAccumulators = kNumResultFiles;

// Columns of a river segment's row of FluxRiv (m^3/day).
// Channel inflow from the upstream segments (negative) and the channel flow
// downstream or through the outlet.
inline constexpr int kRivInflow = 0;
inline constexpr int kRivDischarge = 1;
// Overland exchange with the left and the right bank element, positive from
// the river to the element.
inline constexpr int kRivSurfLeft = 2;
inline constexpr int kRivSurfRight = 3;
// Groundwater exchange of the channel with the left and the right bank.
inline constexpr int kRivChannelGWLeft = 4;
inline constexpr int kRivChannelGWRight = 5;
// Leakage from the channel into its bed.
inline constexpr int kRivLeakage = 6;
// Groundwater exchange of the bed with the left and the right bank.
inline constexpr int kRivBedGWLeft = 7;
inline constexpr int kRivBedGWRight = 8;
// Bed flow to the downstream bed (0 at an outlet), and the bed inflow from
// the upstream beds (negative).
inline constexpr int kRivBedOutflow = 9;
inline constexpr int kRivBedInflow = 10;
inline constexpr int kNumRivFlux = 11;

// What the run driver's right-hand-side callback needs while the solver calls
// it: the right-hand side to evaluate, an observer to tell first (or null),
// and a fatal condition that the right-hand side raised, kept here until the
// integrate call has returned, because it must not unwind through the solver
// library's frames.
struct Budget;
struct model_data_structure;
struct RhsCallback {
  int (*f)(realtype, N_Vector, N_Vector, void*) = nullptr;
  const std::function<void(realtype)>* on_rhs = nullptr;
  std::exception_ptr error;
  // The Newton iteration's linear solver and its Jacobian work
  // (linear_solver.cpp), reached by the solver's Jacobian callbacks.
  void* linear = nullptr;
  // The run's water budget, for the solver's quadrature callback (budget.hpp);
  // null when the run keeps none. Over several processes this process's
  // part's budget, whose rates come from the flux tables of the part's
  // record (`tables`; null: this record's own).
  Budget* budget = nullptr;
  model_data_structure* tables = nullptr;
  // Where each element's integral of the net precipitation its surface
  // took up begins among the solver's quadrature components (one per
  // element, after the budget's own), or -1 where the run does not catch up
  // the net precipitation the solver holds back (EleNetPrepOwed).
  long catch_up_offset = -1;
  // This process's part of a run over several processes
  // (run/distribution.hpp), reached by its right-hand side f; null in one.
  void* part = nullptr;
  // Evaluations of the model's right-hand side so far (counted by f): the
  // flux tables are those of the latest.
  long evaluations = 0;
  realtype time = 0;  // model time of the latest evaluation (minutes)
  // The count of the integrator's own latest evaluation (SolverRhs): while
  // it equals `evaluations`, the flux tables are those of the integrator's
  // last Newton iterate (or its predictor), no perturbed state's.
  long solver_evaluation = -1;
};

// How the laws treat the thresholds at which they switch. The smooth forms
// are the defaults; `sharp` gives every law with its sharp switch.
struct LawSettings {
  bool sharp = false;
  // Width (m) of the ramp over which the flowing depth of a face rises from
  // 0 to the upstream depth, centred on the dry depth of 0.5 mm.
  realtype avgYBand = 0.0002;
  // Width (m) of the band of water-surface differences around a level
  // surface over which a face's flowing depth (overland, groundwater) and a
  // channel's flow area blend from one side's to the other's.
  realtype levelBand = 0.001;
  // Width (m) over which the heads of the bank weir round off at the crest
  // and its square root turns into a cubic of finite slope at a level
  // surface.
  realtype weirBand = 0.0005;
  // Fluxes across faces from the two-point gradient alone (the difference of
  // the heads over the centroid distance), exact only where the centroid
  // link crosses the face at a right angle; `sharp` implies it.
  bool twoPoint = false;
  // Groundwater across faces under the consistent gradient with the
  // water-table planes straight across boundary edges, the saturated
  // thickness carried to the face, and prescribed-head edges from the
  // centroid (--dupuit-faces).
  bool dupuitFaces = false;
  // A saturated zone above the ground returns its water to the surface,
  // and a pond presses on a water table in the infiltration layer only as
  // far as the column has room for it, and a full unsaturated zone takes
  // no more from a pond than it passes on (off: --no-return-flow, and with
  // `sharp`).
  bool returnFlow = true;
};

// ---------------------------------------------------------------------------
// The model record.
// ---------------------------------------------------------------------------
struct model_data_structure {
  int UnsatMode = 0;
  int SurfMode = 0;
  int RivMode = 0;

  int NumEle = 0, NumNode = 0;
  int NumRiv = 0;
  int NumPrep = 0, NumTemp = 0, NumHumidity = 0, NumWindVel = 0, NumRn = 0,
      NumG = 0, NumP = 0, NumSource = 0;
  int NumSoil = 0, NumGeol = 0;
  int NumRes = 0;
  int NumLC = 0;
  int NumMeltF = 0;
  int Num1BC = 0, Num2BC = 0;
  int NumEleIC = 0;
  int NumRivShape = 0, NumRivMaterial = 0, NumRivIC = 0, NumRivBC = 0;

  std::vector<element> Ele;  // NumEle mesh elements, then NumRiv bed records
  std::vector<nodes> Node;
  std::vector<element_IC> Ele_IC;
  std::vector<soils> Soil;
  std::vector<geol> Geol;
  std::vector<LC> LandC;
  std::vector<river_segment> Riv;
  std::vector<river_shape> Riv_Shape;
  std::vector<river_material> Riv_Mat;
  std::vector<river_IC> Riv_IC;

  std::vector<TSD> TSD_LAI, TSD_RL;
  std::vector<realtype> ISFactor;
  std::vector<realtype> windH;
  std::vector<TSD> TSD_MeltF;
  std::vector<TSD> TSD_EleBC;
  std::vector<TSD> TSD_Riv;
  std::vector<TSD> TSD_Prep, TSD_Temp, TSD_Humidity, TSD_WindVel, TSD_Rn, TSD_G,
      TSD_Pressure, TSD_Source;

  std::vector<std::array<realtype, 3>> FluxSurf;           // NumEle rows
  std::vector<std::array<realtype, 3>> FluxSub;            // NumEle rows
  std::vector<std::array<realtype, kNumRivFlux>> FluxRiv;  // NumRiv rows

  std::vector<realtype> ElePrep, EleETloss, EleNetPrep, EleViR, Recharge,
      EleSnow, EleSnowGrnd, EleSnowCanopy, EleIS, EleISmax, EleISsnowmax, EleTF;
  // Canopy evaporation, transpiration and evaporation from the ground
  // (m/day), NumEle rows.
  std::vector<std::array<realtype, 3>> EleET;
  // Snowfall of the land-surface step (m/day), the part of ElePrep that
  // falls as snow.
  std::vector<realtype> EleSnowFall;
  // The net precipitation that the solver has not yet handed to each
  // element's surface (m; negative where it handed water ahead of its fall),
  // and the rate (m/day) at which the land-surface step in progress catches
  // it up, over and above its net precipitation. The solver carries the
  // history of its steps across the jumps of the land-surface rates, so
  // that after a jump it hands the ground part of the old rate for a few
  // steps (half a step's worth of the jump in all at the second order); the
  // next land-surface step delivers what that held back. Zero where the
  // net precipitation is handed to the solver as the step's rate alone.
  // EleCatchUpFrom is the rate the step begins with, that of the step
  // before at its end: over the step the rate runs in a straight line from
  // it to EleCatchUp (CatchUpRate), so that the catch-up adds no jump of its
  // own where one step hands over to the next. The land-surface step that
  // catches up starts at CatchUpFrom and lasts CatchUpMinutes (minutes).
  std::vector<realtype> EleNetPrepOwed, EleCatchUp, EleCatchUpFrom;
  realtype CatchUpFrom = 0, CatchUpMinutes = 0;
  // Prescribed outflow that a store running dry could not deliver (m3/day):
  // per element edge with a prescribed flux, per outlet with a prescribed
  // discharge; 0 elsewhere. Sized by PrepareRhs.
  std::vector<std::array<realtype, 3>> EdgeShortfall;  // NumEle rows
  std::vector<realtype> RivShortfall;                  // NumRiv entries
  // Exchanges as the laws were first written: the channel's flow area always
  // the upstream segment's, prescribed outflows taken in full from empty
  // stores, roots and the ground drawing on an empty saturated zone. Water
  // can then be created; off unless asked for.
  bool UnlimitedExchanges = false;

  std::vector<realtype> DummyY;  // non-negative copy of the state

  // Working values of the right-hand side, one row per element (f.cpp;
  // sized by PrepareRhs): the ground elevation and the air pressure at it,
  // then, rewritten by every evaluation, the horizontal conductivity and the
  // magnitude of the water-surface slope.
  std::vector<std::array<realtype, 4>> EleRhs;
  // Every element's soil retention terms as its last evaluation left them,
  // with the saturation and the soil's Beta they are for (rhs_cache.hpp);
  // sized by PrepareRhs.
  std::vector<KeptRetention> EleRetention;
  // Every element's faces as their flux laws see them (outward normal and
  // the centroid link's run along the face), from the mesh; sized and
  // filled by PrepareRhs.
  std::vector<std::array<FaceGeometry, 3>> FaceGeo;
  // For every element's faces, the slot of the element among its
  // neighbour's (-1: none, or no neighbour); filled by PrepareRhs.
  std::vector<std::array<int, 3>> FaceBack;

  std::array<std::vector<realtype>, kNumAccumulators> PrintVar;

  processCal pcCal;

  // Set by the run driver for the solver's right-hand-side callback.
  RhsCallback rhs;

  LawSettings laws;
  // Threads of the passes and the right-hand side's segment lists.
  ParallelPlan par;
};
using Model_Data = model_data_structure*;

// The eleven forcing tables of the model record, each with the count of its
// series (the leaf-area index and roughness-length series are counted by the
// land covers) and what it holds. The cursors of all of them advance with the
// model time; the element and river boundary tables are not among them.
struct ForcingTable {
  const char* what;
  std::vector<TSD> model_data_structure::*table;
  int model_data_structure::*count;
};
inline constexpr ForcingTable kForcingTables[] = {
    {"precipitation", &model_data_structure::TSD_Prep,
     &model_data_structure::NumPrep},
    {"temperature", &model_data_structure::TSD_Temp,
     &model_data_structure::NumTemp},
    {"humidity", &model_data_structure::TSD_Humidity,
     &model_data_structure::NumHumidity},
    {"wind velocity", &model_data_structure::TSD_WindVel,
     &model_data_structure::NumWindVel},
    {"net radiation", &model_data_structure::TSD_Rn,
     &model_data_structure::NumRn},
    {"ground heat", &model_data_structure::TSD_G, &model_data_structure::NumG},
    {"pressure", &model_data_structure::TSD_Pressure,
     &model_data_structure::NumP},
    {"leaf-area index", &model_data_structure::TSD_LAI,
     &model_data_structure::NumLC},
    {"roughness length", &model_data_structure::TSD_RL,
     &model_data_structure::NumLC},
    {"melt factor", &model_data_structure::TSD_MeltF,
     &model_data_structure::NumMeltF},
    {"source", &model_data_structure::TSD_Source,
     &model_data_structure::NumSource},
};

// The per-element arrays of the land-surface step and of the right-hand
// side's vertical rates, NumEle entries each, allocated together by
// initialization.
inline constexpr std::vector<realtype> model_data_structure::*kElementArrays[] =
    {&model_data_structure::ElePrep,
     &model_data_structure::EleViR,
     &model_data_structure::Recharge,
     &model_data_structure::EleIS,
     &model_data_structure::EleISmax,
     &model_data_structure::EleISsnowmax,
     &model_data_structure::EleSnow,
     &model_data_structure::EleSnowGrnd,
     &model_data_structure::EleSnowCanopy,
     &model_data_structure::EleTF,
     &model_data_structure::EleETloss,
     &model_data_structure::EleNetPrep,
     &model_data_structure::EleSnowFall,
     &model_data_structure::EleNetPrepOwed,
     &model_data_structure::EleCatchUp,
     &model_data_structure::EleCatchUpFrom};

// ---------------------------------------------------------------------------
// Run control.
// ---------------------------------------------------------------------------
struct control_data_structure {
  int Verbose = 0;
  int Debug = 0;
  int Solver = 0;
  int NumSteps = 0;

  int gwD = 0, surfD = 0, snowD = 0, rivStg = 0, Rech = 0, IsD = 0, usD = 0;
  int et[3] = {0, 0, 0};
  int rivFlx[10] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0};

  int gwDInt = 0, surfDInt = 0, snowDInt = 0, rivStgInt = 0, RechInt = 0,
      IsDInt = 0, usDInt = 0, etInt = 0, rivFlxInt = 0;

  int init_type = 0;

  realtype abstol = 0, reltol = 0;
  realtype InitStep = 0, MaxStep = 0;
  realtype ETStep = 0;

  int GSType = 0, MaxK = 0;
  realtype delt = 0;

  realtype StartTime = 0, EndTime = 0;

  int outtype = 0;
  realtype a = 0, b = 0;

  std::vector<realtype> Tout;  // NumSteps + 1 output times, minutes

  globalCal Cal;
};
using Control_Data = control_data_structure;

// ---------------------------------------------------------------------------
// State-vector layout: NumEle surface depths, NumEle unsaturated storages,
// NumEle saturated heights, NumRiv river stages, NumRiv bed-store heights.
// ---------------------------------------------------------------------------
// The five blocks of the state vector, in order.
inline constexpr int kSurfBlock = 0;
inline constexpr int kUnsatBlock = 1;
inline constexpr int kGWBlock = 2;
inline constexpr int kRivStgBlock = 3;
inline constexpr int kRivBedBlock = 4;
// First entry of a block.
inline int BlockStart(const model_data_structure& m, int block) {
  return block <= kRivStgBlock ? block * m.NumEle : 3 * m.NumEle + m.NumRiv;
}
inline int StateSize(const model_data_structure& m) {
  return 3 * m.NumEle + 2 * m.NumRiv;
}
inline int SurfIdx(const model_data_structure&, int i) { return i; }
inline int UnsatIdx(const model_data_structure& m, int i) {
  return m.NumEle + i;
}
inline int GWIdx(const model_data_structure& m, int i) {
  return 2 * m.NumEle + i;
}
inline int RivStgIdx(const model_data_structure& m, int i) {
  return 3 * m.NumEle + i;
}
inline int RivBedIdx(const model_data_structure& m, int i) {
  return 3 * m.NumEle + m.NumRiv + i;
}
// Element record holding the aquifer beneath river segment i.
inline int BedEleIdx(const model_data_structure& m, int i) {
  return m.NumEle + i;
}

// The laws as the model's settings ask for them.

// The band of the flowing-depth ramp (avgY) the model's settings ask for (0
// for the sharp cut).
inline realtype AvgYBand(const model_data_structure& m) {
  return m.laws.sharp ? 0 : m.laws.avgYBand;
}
// The bands of the upwinding through a level surface and of the bank weir
// (0 for the sharp laws).
inline realtype LevelBand(const model_data_structure& m) {
  return m.laws.sharp ? 0 : m.laws.levelBand;
}
inline realtype WeirBand(const model_data_structure& m) {
  return m.laws.sharp ? 0 : m.laws.weirBand;
}
// Whether a saturated zone above the ground returns its water to the
// surface (not with the sharp laws).
inline bool ReturnFlow(const model_data_structure& m) {
  return m.laws.returnFlow && !m.laws.sharp;
}
// Whether the face fluxes take the two-point gradient alone (the sharp laws
// are the laws as first written, so they do).
inline bool TwoPointFaces(const model_data_structure& m) {
  return m.laws.sharp || m.laws.twoPoint;
}
// Whether groundwater across faces takes the refinements of --dupuit-faces
// (only with the consistent gradient).
inline bool DupuitFaces(const model_data_structure& m) {
  return m.laws.dupuitFaces && !TwoPointFaces(m);
}

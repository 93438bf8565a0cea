// The 23 result variables in one table: for every result-file slot, the
// extension of its file, whether it holds one value per river segment or per
// element, where its values come from (a block of the state vector or a
// variable of the model record), and the run-control switch and interval
// that govern it. The driver names the files from it, the writer
// accumulates from it, the report and the tests read it.
#pragma once

#include <array>
#include <cmath>
#include <iterator>
#include <string>
#include <type_traits>

#include "model/model.hpp"

// The result-file slots by name: the eleven river fluxes follow
// kSlotRivFlux in the order of the FluxRiv columns.
inline constexpr int kSlotGW = 0;
inline constexpr int kSlotSurf = 1;
// Canopy evaporation; transpiration and ground evaporation follow.
inline constexpr int kSlotEt0 = 2;
inline constexpr int kSlotIS = 5;
inline constexpr int kSlotSnow = 6;
// .rivFlx0 to .rivFlx10.
inline constexpr int kSlotRivFlux = 7;
inline constexpr int kSlotStage = 18;
inline constexpr int kSlotUnsat = 19;
inline constexpr int kSlotRech = 20;
inline constexpr int kSlotRbed = 21;
inline constexpr int kSlotInfil = 22;

// Variables of the model record that a result file can hold, as the writer's
// record codes (avgResults_MD): three columns of EleET from kCodeET, the
// eleven columns of FluxRiv from kCodeRivFlux.
inline constexpr int kCodeET = 3;
inline constexpr int kCodeIS = 6;
inline constexpr int kCodeSnow = 7;
inline constexpr int kCodeRivFlux = 8;
inline constexpr int kCodeRecharge = 19;
inline constexpr int kCodeInfiltration = 21;

// Whether output time t (minutes) ends a line of a result written every
// `interval` minutes: its whole minutes are a multiple of the interval. The
// text files, the NetCDF file, the budget's lines and the run check all
// take their lines at these times. fmod is exact, so this holds for any
// time, however large.
inline bool LineDue(realtype t, int interval) {
  return std::fmod(std::trunc(t), static_cast<realtype>(interval)) == 0.0;
}

// A run-control field of a result variable, its switch or its interval: the
// field's name in the run-control record (an entry of an array as
// "name[k]"), which the Python package reads, and its value.
struct ControlField {
  const char* name;
  int (*get)(const Control_Data&);
  int operator()(const Control_Data& c) const { return get(c); }
};

namespace result_outputs {
template <int control_data_structure::*F>
constexpr int Get(const Control_Data& c) {
  return c.*F;
}
template <int control_data_structure::*F>
constexpr ControlField Field(const char* name) {
  return {name, &Get<F>};
}
template <int k>
constexpr int GetEt(const Control_Data& c) {
  return c.et[k];
}
template <int k>
constexpr int GetRivFlx(const Control_Data& c) {
  return c.rivFlx[k];
}
inline constexpr const char* kEtNames[] = {"et[0]", "et[1]", "et[2]"};
inline constexpr const char* kRivFlxNames[] = {
    "rivFlx[0]", "rivFlx[1]", "rivFlx[2]", "rivFlx[3]", "rivFlx[4]",
    "rivFlx[5]", "rivFlx[6]", "rivFlx[7]", "rivFlx[8]", "rivFlx[9]"};
template <int k>
constexpr ControlField Et() {
  return {kEtNames[k], &GetEt<k>};
}
template <int k>
constexpr ControlField RivFlx() {
  return {kRivFlxNames[k], &GetRivFlx<k>};
}
}  // namespace result_outputs

struct ResultOutput {
  const char* extension;  // the project name followed by it names the file
  bool river;             // one value per river segment, else per element
  bool from_state;        // a slice of the state vector, else a record code
  int source;             // the StateBlock, or the record code
  ControlField on;        // written only when this is 1
  ControlField interval;  // minutes
  // The variable's name in the NetCDF file and the Python package, its long
  // name, its units and its CF standard name (empty where CF has none for
  // the quantity).
  const char* name;
  const char* long_name;
  const char* units;
  const char* standard_name;
};

namespace result_outputs {
using C = control_data_structure;
inline constexpr ControlField kRivInt = Field<&C::rivFlxInt>("rivFlxInt");
inline constexpr std::array<ResultOutput, kNumResultFiles> kTable = {{
    {".GW", false, true, kGWBlock, Field<&C::gwD>("gwD"),
     Field<&C::gwDInt>("gwDInt"), "groundwater_height",
     "height of the water table above the aquifer bottom", "m", ""},
    {".surf", false, true, kSurfBlock, Field<&C::surfD>("surfD"),
     Field<&C::surfDInt>("surfDInt"), "surface_water_depth",
     "ponded surface water depth", "m", ""},
    {".et0", false, false, kCodeET + 0, Et<0>(), Field<&C::etInt>("etInt"),
     "canopy_evaporation", "evaporation from the canopy", "m day-1", ""},
    {".et1", false, false, kCodeET + 1, Et<1>(), Field<&C::etInt>("etInt"),
     "transpiration", "transpiration", "m day-1", ""},
    {".et2", false, false, kCodeET + 2, Et<2>(), Field<&C::etInt>("etInt"),
     "ground_evaporation", "evaporation from the ground", "m day-1", ""},
    {".is", false, false, kCodeIS, Field<&C::IsD>("IsD"),
     Field<&C::IsDInt>("IsDInt"), "interception_storage",
     "interception storage", "m", ""},
    {".snow", false, false, kCodeSnow, Field<&C::snowD>("snowD"),
     Field<&C::snowDInt>("snowDInt"), "snow_storage",
     "snow water equivalent on the ground and in the canopy", "m", ""},
    {".rivFlx0", true, false, kCodeRivFlux + kRivInflow, RivFlx<0>(), kRivInt,
     "channel_inflow",
     "channel inflow from upstream segments (negative into the segment)",
     "m3 day-1", ""},
    {".rivFlx1", true, false, kCodeRivFlux + kRivDischarge, RivFlx<1>(),
     kRivInt, "channel_discharge",
     "channel discharge downstream or through the outlet", "m3 day-1",
     "water_volume_transport_in_river_channel"},
    {".rivFlx2", true, false, kCodeRivFlux + kRivSurfLeft, RivFlx<2>(), kRivInt,
     "overland_exchange_left",
     "overland exchange with the left bank element (positive from river to "
     "element)",
     "m3 day-1", ""},
    {".rivFlx3", true, false, kCodeRivFlux + kRivSurfRight, RivFlx<3>(),
     kRivInt, "overland_exchange_right",
     "overland exchange with the right bank element (positive from river to "
     "element)",
     "m3 day-1", ""},
    {".rivFlx4", true, false, kCodeRivFlux + kRivChannelGWLeft, RivFlx<4>(),
     kRivInt, "channel_groundwater_exchange_left",
     "groundwater exchange of the channel with the left bank element",
     "m3 day-1", ""},
    {".rivFlx5", true, false, kCodeRivFlux + kRivChannelGWRight, RivFlx<5>(),
     kRivInt, "channel_groundwater_exchange_right",
     "groundwater exchange of the channel with the right bank element",
     "m3 day-1", ""},
    {".rivFlx6", true, false, kCodeRivFlux + kRivLeakage, RivFlx<6>(), kRivInt,
     "channel_bed_leakage", "leakage from the channel into its bed", "m3 day-1",
     ""},
    {".rivFlx7", true, false, kCodeRivFlux + kRivBedGWLeft, RivFlx<7>(),
     kRivInt, "bed_groundwater_exchange_left",
     "groundwater exchange of the river bed with the left bank element",
     "m3 day-1", ""},
    {".rivFlx8", true, false, kCodeRivFlux + kRivBedGWRight, RivFlx<8>(),
     kRivInt, "bed_groundwater_exchange_right",
     "groundwater exchange of the river bed with the right bank element",
     "m3 day-1", ""},
    {".rivFlx9", true, false, kCodeRivFlux + kRivBedOutflow, RivFlx<9>(),
     kRivInt, "bed_outflow", "bed flow to the bed of the downstream segment",
     "m3 day-1", ""},
    // The bed inflow from the upstream beds is the receiving end of the bed
    // outflow: the bed-flow switch writes both files.
    {".rivFlx10", true, false, kCodeRivFlux + kRivBedInflow, RivFlx<9>(),
     kRivInt, "bed_inflow",
     "bed inflow from upstream beds (negative into the segment)", "m3 day-1",
     ""},
    {".stage", true, true, kRivStgBlock, Field<&C::rivStg>("rivStg"),
     Field<&C::rivStgInt>("rivStgInt"), "river_stage",
     "river stage above the channel bed", "m", ""},
    {".unsat", false, true, kUnsatBlock, Field<&C::usD>("usD"),
     Field<&C::usDInt>("usDInt"), "unsaturated_storage",
     "unsaturated-zone storage as a thickness of filled pore space", "m", ""},
    {".Rech", false, false, kCodeRecharge, Field<&C::Rech>("Rech"),
     Field<&C::RechInt>("RechInt"), "recharge",
     "recharge from the unsaturated to the saturated zone", "m day-1", ""},
    {".rbed", true, true, kRivBedBlock, Field<&C::rivStg>("rivStg"),
     Field<&C::rivStgInt>("rivStgInt"), "bed_water_table",
     "water table beneath the river bed above its aquifer bottom", "m", ""},
    {".infil", false, false, kCodeInfiltration, Field<&C::Rech>("Rech"),
     Field<&C::RechInt>("RechInt"), "infiltration",
     "infiltration into the unsaturated zone", "m day-1", ""},
}};
}  // namespace result_outputs

// The result variables, indexed by slot.
inline constexpr const std::array<ResultOutput, kNumResultFiles>&
    kResultOutputs = result_outputs::kTable;

namespace result_outputs {
// Every slot holds a row: a row left out of the table would be empty, and
// its file and variable nameless. A left-out row has every field empty, so
// its texts tell it; the switch and interval accessors are not compared,
// since a sanitized build cannot compare function addresses at compile time.
constexpr bool EveryRowFilled() {
  for (const ResultOutput& o : kTable) {
    if (o.extension == nullptr || o.name == nullptr || o.long_name == nullptr ||
        o.units == nullptr || o.standard_name == nullptr ||
        o.on.name == nullptr || o.interval.name == nullptr) {
      return false;
    }
  }
  return true;
}
static_assert(EveryRowFilled(), "a result slot without its row");

constexpr bool SameText(const char* a, const char* b) {
  while (*a != '\0' && *a == *b) {
    ++a;
    ++b;
  }
  return *a == *b;
}
// The named slots are the rows they name: a row moved in the table would
// send the writer, the budget and the report to another variable's file.
constexpr bool SlotsNameTheirRows() {
  const char* const rivFlx[kNumRivFlux] = {
      ".rivFlx0", ".rivFlx1", ".rivFlx2", ".rivFlx3", ".rivFlx4", ".rivFlx5",
      ".rivFlx6", ".rivFlx7", ".rivFlx8", ".rivFlx9", ".rivFlx10"};
  for (int c = 0; c < kNumRivFlux; ++c) {
    const ResultOutput& o = kTable[kSlotRivFlux + c];
    if (!SameText(o.extension, rivFlx[c]) || o.source != kCodeRivFlux + c) {
      return false;
    }
  }
  for (int c = 0; c < 3; ++c) {
    if (kTable[kSlotEt0 + c].source != kCodeET + c) return false;
  }
  return SameText(kTable[kSlotGW].extension, ".GW") &&
         SameText(kTable[kSlotSurf].extension, ".surf") &&
         SameText(kTable[kSlotEt0].extension, ".et0") &&
         SameText(kTable[kSlotIS].extension, ".is") &&
         SameText(kTable[kSlotSnow].extension, ".snow") &&
         SameText(kTable[kSlotStage].extension, ".stage") &&
         SameText(kTable[kSlotUnsat].extension, ".unsat") &&
         SameText(kTable[kSlotRech].extension, ".Rech") &&
         SameText(kTable[kSlotRbed].extension, ".rbed") &&
         SameText(kTable[kSlotInfil].extension, ".infil");
}
static_assert(SlotsNameTheirRows(), "a named result slot names another row");
// The river-flux slots and record codes are one per column of FluxRiv, and
// the switches of the run control one per name the table gives them.
static_assert(kSlotRivFlux + kNumRivFlux == kSlotStage);
static_assert(kCodeRivFlux + kNumRivFlux <= kCodeRecharge);
static_assert(std::size(kEtNames) ==
              std::extent_v<decltype(control_data_structure::et)>);
static_assert(std::size(kRivFlxNames) ==
              std::extent_v<decltype(control_data_structure::rivFlx)>);
}  // namespace result_outputs

// The cells of the model record that hold object j of the variable of a
// record code: one, or for the snow those of the ground and of the canopy,
// whose sum the result holds; none for a code that names no variable. Model
// is model_data_structure, const or not: the writer reads the cells, the
// gather of a distributed run fills them.
template <class Model>
auto RecordCells(Model& m, int code, int j) {
  struct Cells {
    decltype(&m.EleIS[0]) cell[2] = {nullptr, nullptr};
    int count = 0;
  } c;
  auto add = [&c](auto& cell) { c.cell[c.count++] = &cell; };
  if (code >= kCodeET && code < kCodeET + 3) {
    add(m.EleET[j][code - kCodeET]);
  } else if (code >= kCodeRivFlux && code < kCodeRivFlux + kNumRivFlux) {
    add(m.FluxRiv[j][code - kCodeRivFlux]);
  } else if (code == kCodeIS) {
    add(m.EleIS[j]);
  } else if (code == kCodeSnow) {
    add(m.EleSnowGrnd[j]);
    add(m.EleSnowCanopy[j]);
  } else if (code == kCodeRecharge) {
    add(m.Recharge[j]);
  } else if (code == kCodeInfiltration) {
    add(m.EleViR[j]);
  }
  return c;
}

// How many cells RecordCells gives for a record code.
constexpr int RecordCellCount(int code) {
  if (code == kCodeSnow) return 2;
  return (code >= kCodeET && code < kCodeET + 3) ||
                 (code >= kCodeRivFlux && code < kCodeRivFlux + kNumRivFlux) ||
                 code == kCodeIS || code == kCodeRecharge ||
                 code == kCodeInfiltration
             ? 1
             : 0;
}

// Value of object j of a model-record variable (a record code, with its
// column); 0 for a code that names none.
realtype RecordValue(const model_data_structure& m, int code, int j);
// Value of object j of the variable of result slot `slot` at an output time,
// from the state y or from the model record.
realtype ResultValue(int slot, const model_data_structure& m, const realtype* y,
                     int j);
// True when the variable of `slot` is written: its switch is 1 and its
// interval, given in *interval, at least 1 minute.
bool ResultOn(const Control_Data& c, int slot, int* interval);

// Name of the result file of slot 0 .. 22: the project name followed by the
// slot's extension (".GW", ".surf", ".et0" ... ".rivFlx0" ... ".rivFlx10",
// ".stage", ".unsat", ".Rech", ".rbed", ".infil").
std::string ResultFileName(const std::string& project, int slot);

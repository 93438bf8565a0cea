// The 23 result variables in one table: for every result-file slot, the
// extension of its file, whether it holds one value per river segment or per
// element, where its values come from (a block of the state vector or a
// variable of the model record), and the run-control switch and interval
// that govern it. The driver names the files from it, the writer
// accumulates from it, the report and the tests read it.
#pragma once

#include <array>
#include <cmath>
#include <string>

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

// A run-control field of a result variable: its switch or its interval.
using ControlField = int (*)(const Control_Data&);

namespace result_outputs {
template <int control_data_structure::*F>
constexpr int Field(const Control_Data& c) {
  return c.*F;
}
template <int k>
constexpr int Et(const Control_Data& c) {
  return c.et[k];
}
template <int k>
constexpr int RivFlx(const Control_Data& c) {
  return c.rivFlx[k];
}
}  // namespace result_outputs

struct ResultOutput {
  const char* extension;  // the project name followed by it names the file
  bool river;             // one value per river segment, else per element
  bool from_state;        // a slice of the state vector, else a record code
  int source;             // the StateBlock, or the record code
  ControlField on;        // written only when this is 1
  ControlField interval;  // minutes
};

namespace result_outputs {
using C = control_data_structure;
inline constexpr ControlField kRivInt = Field<&C::rivFlxInt>;
inline constexpr std::array<ResultOutput, kNumResultFiles> kTable = {{
    {".GW", false, true, kGWBlock, Field<&C::gwD>, Field<&C::gwDInt>},
    {".surf", false, true, kSurfBlock, Field<&C::surfD>, Field<&C::surfDInt>},
    {".et0", false, false, kCodeET + 0, Et<0>, Field<&C::etInt>},
    {".et1", false, false, kCodeET + 1, Et<1>, Field<&C::etInt>},
    {".et2", false, false, kCodeET + 2, Et<2>, Field<&C::etInt>},
    {".is", false, false, kCodeIS, Field<&C::IsD>, Field<&C::IsDInt>},
    {".snow", false, false, kCodeSnow, Field<&C::snowD>, Field<&C::snowDInt>},
    {".rivFlx0", true, false, kCodeRivFlux + kRivInflow, RivFlx<0>, kRivInt},
    {".rivFlx1", true, false, kCodeRivFlux + kRivDischarge, RivFlx<1>, kRivInt},
    {".rivFlx2", true, false, kCodeRivFlux + kRivSurfLeft, RivFlx<2>, kRivInt},
    {".rivFlx3", true, false, kCodeRivFlux + kRivSurfRight, RivFlx<3>, kRivInt},
    {".rivFlx4", true, false, kCodeRivFlux + kRivChannelGWLeft, RivFlx<4>,
     kRivInt},
    {".rivFlx5", true, false, kCodeRivFlux + kRivChannelGWRight, RivFlx<5>,
     kRivInt},
    {".rivFlx6", true, false, kCodeRivFlux + kRivLeakage, RivFlx<6>, kRivInt},
    {".rivFlx7", true, false, kCodeRivFlux + kRivBedGWLeft, RivFlx<7>, kRivInt},
    {".rivFlx8", true, false, kCodeRivFlux + kRivBedGWRight, RivFlx<8>,
     kRivInt},
    {".rivFlx9", true, false, kCodeRivFlux + kRivBedOutflow, RivFlx<9>,
     kRivInt},
    // The bed inflow from the upstream beds is the receiving end of the bed
    // outflow: the bed-flow switch writes both files.
    {".rivFlx10", true, false, kCodeRivFlux + kRivBedInflow, RivFlx<9>,
     kRivInt},
    {".stage", true, true, kRivStgBlock, Field<&C::rivStg>,
     Field<&C::rivStgInt>},
    {".unsat", false, true, kUnsatBlock, Field<&C::usD>, Field<&C::usDInt>},
    {".Rech", false, false, kCodeRecharge, Field<&C::Rech>, Field<&C::RechInt>},
    {".rbed", true, true, kRivBedBlock, Field<&C::rivStg>,
     Field<&C::rivStgInt>},
    {".infil", false, false, kCodeInfiltration, Field<&C::Rech>,
     Field<&C::RechInt>},
}};
}  // namespace result_outputs

// The result variables, indexed by slot.
inline constexpr const std::array<ResultOutput, kNumResultFiles>&
    kResultOutputs = result_outputs::kTable;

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

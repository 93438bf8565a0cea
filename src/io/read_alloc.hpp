// The input reader: the ten project files into the model and run-control
// records, the initial-state file, and the release of the records.
#pragma once

#include <array>
#include <string>
#include <utility>
#include <vector>

#include "model/console.hpp"
#include "model/model.hpp"

// The most water a store on or in an element holds, in metres (of depth,
// of snow water, of height above the aquifer bottom): the deepest lake holds
// some 1 600 m, the thickest ice sheet some 4 000 m of water. The initial
// state of the attribute file, of an initial-state file and of a saved state
// are held to it.
inline constexpr double kMaxStoreDepth = 1e4;

// The meteorological forcings the forcing file holds to a physical range.
enum class ForcingQuantity {
  kPrecipitation,
  kAirTemperature,
  kHumidity,
  kWindSpeed
};
// Empty when `v` lies in the range the forcing file holds the quantity to;
// else what is expected, as the reader's messages state it ("a precipitation
// rate in m/day at most 100").
std::string ForcingOutOfRange(ForcingQuantity q, double v);

// The ten project files, and their release. A series whose record ends
// before the run is reported on the console's error stream.
void read_alloc(const char* filename, Model_Data DS, Control_Data* CS,
                const RunConsole& console);
void FreeData(Model_Data DS, Control_Data* CS);
// The run control of PROJECT.para alone, read and checked as a run reads
// it, with its output times: for tools that need the run's times without
// its catchment.
void ReadRunControl(const std::string& project, Control_Data* CS);
// The initial state of PROJECT.init, as read: per element interception,
// snow, surface water, unsaturated storage and saturated height; per segment
// stage and bed-store height. A file that cannot be read, a value that is
// not a number, a missing value and (in a file not saved by zelm) a negative
// storage end the run.
struct InitFileState {
  std::vector<std::array<realtype, 5>> ele;
  std::vector<std::array<realtype, 2>> riv;
};
InitFileState ReadInitFile(const char* filename, const model_data_structure& m);
// The calibration multipliers by name, in the order of the calibration file.
std::vector<std::pair<const char*, realtype*>> CalibrationFields(
    Model_Data DS, Control_Data* CS);

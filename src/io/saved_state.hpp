// Saved states of a run: the state of every store written as an
// initial-state file (<project>.end.init at the end of every run,
// <project>.<T>.init at the times asked for), and a run started again from
// such a file exactly where the first one stopped.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "model/model.hpp"

// What a saved state holds beyond the records of the initial-state layout.
struct SavedState {
  bool has_time = false;
  realtype time = 0;  // model time of the state, minutes
  // Snow on the ground and on the canopy, per element (empty when the file
  // holds only the total).
  std::vector<realtype> snow_ground, snow_canopy;
  // Running sums of the result slots since their last line, by slot.
  std::vector<std::pair<int, std::vector<realtype>>> accumulators;
};

// Writes the state at model time t to `path`: per element interception,
// snow (ground and canopy), surface water, unsaturated storage and
// saturated height, per segment stage and bed store, then the time, the
// counts of elements and segments, the split of the snow, the open
// accumulators and the end marker, every value to 17 significant digits. The
// file appears complete or not at all (written beside and renamed). Throws
// ZelmExit when it cannot be written.
void WriteStateFile(const std::string& path, const model_data_structure& m,
                    const realtype* y, realtype t);

// The pieces of a state file, for a state written from the parts of a run
// over several processes, each formatting its own elements and segments:
// the lines are those of WriteStateFile, byte for byte.
void AppendStateElement(std::string& text, realtype interception, realtype snow,
                        realtype surface, realtype unsat, realtype saturated);
void AppendStateSegment(std::string& text, realtype stage, realtype bed);
// The time, the counts and the head of the snow split.
std::string StateTrailer(realtype t, int elements, int segments);
void AppendSnowSplit(std::string& text, realtype ground, realtype canopy);
// An open accumulator's line: its head, its values, then a line end.
std::string AccumulatorHead(int slot, std::size_t count);
void AppendAccumulatorValue(std::string& text, realtype v);
inline constexpr char kStateEnd[] = "end\n";
// Refuses a state holding a value that is not a number, in entry `entry`
// (0-based) of the state.
[[noreturn]] void RefuseNonFiniteState(const std::string& path, long entry,
                                       realtype v);

// A state file written beside its path and renamed there once whole.
class StateFileWriter {
 public:
  // Refuses a link at either name; throws ZelmExit when it cannot be opened.
  explicit StateFileWriter(const std::string& path);
  ~StateFileWriter();
  StateFileWriter(const StateFileWriter&) = delete;
  StateFileWriter& operator=(const StateFileWriter&) = delete;
  void Write(const std::string& text);
  // Flushes, closes and renames; throws ZelmExit (the partial file removed)
  // when any of the writes failed.
  void Finish();

 private:
  std::string path_, partial_;
  FILE* fp_ = nullptr;
  bool ok_ = true;
};

// Reads a state file written by WriteStateFile (or an initial-state file
// written by hand, which holds the records only) into the stores of the
// model and the state y, and returns what it held beyond the records. Every
// value is checked; a fault stops the run naming the file and the item. A
// state zelm saved must carry the counts of this project and its end
// marker, with nothing unread; its stores may lie below 0 down to
// `negative_floor` (the solver's own dip), those of a file written by hand
// not at all. A state without counts (saved by an earlier zelm, or cut) is
// refused.
SavedState ReadStateFile(const std::string& path, Model_Data DS, realtype* y,
                         realtype negative_floor);

// Name of the state file of model time t: the prefix, the time in its
// shortest decimal form, ".init".
std::string StateFileName(const std::string& prefix, realtype t);

// The values of the result variables, their switches and their file names,
// read from the one table of result variables.
#include "model/outputs.hpp"

#include <stdexcept>
#include <string>

std::string ResultFileName(const std::string& project, int slot) {
  if (slot < 0 || slot >= kNumResultFiles) {
    throw std::out_of_range("result-file slot " + std::to_string(slot));
  }
  return project + kResultOutputs[slot].extension;
}

realtype RecordValue(const model_data_structure& m, int code, int j) {
  const auto c = RecordCells(m, code, j);
  if (c.count == 0) return 0;
  return c.count == 1 ? *c.cell[0] : *c.cell[0] + *c.cell[1];
}

realtype ResultValue(int slot, const model_data_structure& m, const realtype* y,
                     int j) {
  const ResultOutput& o = kResultOutputs[slot];
  if (o.from_state) return y[BlockStart(m, o.source) + j];
  return RecordValue(m, o.source, j);
}

bool ResultOn(const Control_Data& c, int slot, int* interval) {
  const ResultOutput& o = kResultOutputs[slot];
  *interval = o.interval(c);
  return o.on(c) == 1 && *interval > 0;
}

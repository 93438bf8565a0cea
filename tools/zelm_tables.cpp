// Writes the table of result variables as JSON on standard output, for the
// Python package: per result slot, in slot order, the file extension, the
// variable's name, long name, units and standard name, whether it lives on
// elements or river segments, and the names of its switch and interval in
// the run-control record. The build writes it to <build>/python.
#include <cstdio>
#include <string>

#include "model/outputs.hpp"

namespace {

// A JSON string: the table's texts hold no control characters, but quotes
// and backslashes are escaped all the same.
std::string Quoted(const char* text) {
  std::string s = "\"";
  for (const char* p = text; *p != '\0'; ++p) {
    if (*p == '"' || *p == '\\') s += '\\';
    s += *p;
  }
  return s + "\"";
}

}  // namespace

int main() {
  std::puts("{\"results\": [");
  for (int slot = 0; slot < kNumResultFiles; ++slot) {
    const ResultOutput& o = kResultOutputs[slot];
    std::printf(
        "  {\"ext\": %s, \"name\": %s, \"long_name\": %s, \"units\": %s, "
        "\"standard_name\": %s, \"location\": %s, \"switch\": %s, "
        "\"interval\": %s}%s\n",
        Quoted(o.extension).c_str(), Quoted(o.name).c_str(),
        Quoted(o.long_name).c_str(), Quoted(o.units).c_str(),
        Quoted(o.standard_name).c_str(),
        Quoted(o.river ? "segment" : "element").c_str(),
        Quoted(o.on.name).c_str(), Quoted(o.interval.name).c_str(),
        slot + 1 < kNumResultFiles ? "," : "");
  }
  std::puts("]}");
  return std::fflush(stdout) == 0 ? 0 : 1;
}

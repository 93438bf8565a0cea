// The model's tables and rules for the Python package, which restates none
// of them.
//
//   zelm_tables                        the table of result variables as JSON
//   zelm_tables --output-times PROJECT the output times of PROJECT.para
//
// The JSON holds per result slot, in slot order, the file extension, the
// variable's name, long name, units and standard name, whether it lives on
// elements or river segments, and the names of its switch and interval in
// the run-control record; the build writes it to <build>/python. The output
// times are those the run takes from its run control, one a line in minutes
// with every digit a double holds (the start of the run first); a run
// control the model refuses gives its message on standard output and status
// 1, as a run would.
#include <cstdio>
#include <cstring>
#include <string>

#include "io/read_alloc.hpp"
#include "model/fatal.hpp"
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

int OutputTimes(const char* project) {
  Control_Data c;
  try {
    ReadRunControl(project, &c);
  } catch (const ZelmExit& e) {
    std::fputs(e.message().c_str(), stdout);
    return e.status();
  }
  for (const realtype t : c.Tout) std::printf("%.17g\n", t);
  return std::fflush(stdout) == 0 ? 0 : 1;
}

int ResultTable() {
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

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--output-times") == 0) {
    return OutputTimes(argv[2]);
  }
  if (argc != 1) {
    std::fputs("usage: zelm_tables [--output-times PROJECT]\n", stderr);
    return 2;
  }
  return ResultTable();
}

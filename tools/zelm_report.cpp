// zelm_report: the outlet hydrograph and the water balance of a finished run.
//
//   zelm_report PROJECT
//
// PROJECT is the name that zelm was given; the report reads its project
// files and result files (see zelm_report.hpp).
#include "zelm_report.hpp"

#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  if (argc != 2 || std::strcmp(argv[1], "--help") == 0) {
    std::fputs(
        "Usage: zelm_report PROJECT\n"
        "Prints the outlet hydrograph and the water balance of a finished "
        "run of PROJECT.\n",
        argc == 2 ? stdout : stderr);
    return argc == 2 ? 0 : 2;
  }
  try {
    zelm_report::Print(zelm_report::Summarize(argv[1]), stdout);
    return 0;
  } catch (const ZelmExit& e) {
    std::fputs(e.message().c_str(), stderr);
    return e.status() == 0 ? 1 : e.status();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "zelm_report: %s\n", e.what());
    return 1;
  }
}

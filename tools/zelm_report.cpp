// zelm_report: the outlet hydrograph and the water balance of a finished run.
//
//   zelm_report [--output-dir=DIR] PROJECT
//
// PROJECT is the name that zelm was given; the report reads its project
// files, and its result files beside them or, for a run made with
// --output-dir=DIR, in DIR (see zelm_report.hpp).
#include "zelm_report.hpp"

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

int main(int argc, char** argv) {
  std::string project, dir;
  bool usage = false, help = false;
  for (int k = 1; k < argc; ++k) {
    const std::string a = argv[k];
    if (a == "--help") {
      help = true;
    } else if (a.rfind("--output-dir=", 0) == 0 && a.size() > 13) {
      dir = a.substr(13);
    } else if (a.rfind("--", 0) == 0 || !project.empty()) {
      usage = true;
    } else {
      project = a;
    }
  }
  if (help || usage || project.empty()) {
    std::fputs(
        "Usage: zelm_report [--output-dir=DIR] PROJECT\n"
        "Prints the outlet hydrograph and the water balance of a finished "
        "run of PROJECT;\n"
        "with --output-dir the results are read from DIR, as the run wrote "
        "them.\n",
        help ? stdout : stderr);
    return help ? 0 : 2;
  }
  const std::string results = dir.empty()
                                  ? project
                                  : (std::filesystem::path(dir) /
                                     std::filesystem::path(project).filename())
                                        .string();
  try {
    zelm_report::Print(zelm_report::Summarize(project, results), stdout);
    return 0;
  } catch (const ZelmExit& e) {
    std::fputs(e.message().c_str(), stderr);
    return e.status() == 0 ? 1 : e.status();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "zelm_report: %s\n", e.what());
    return 1;
  }
}

// Command-line options: the one table of options, their parsing and the help
// text printed from the table.
#include "options.hpp"

#include <cerrno>
#include <cstdlib>
#include <stdexcept>

#include "linear_solver.hpp"
#include "zelm.hpp"

namespace {

void SetLinearSolver(RunOptions& o, const std::string& v) {
  if (!ParseLinearSolver(v, &o.linear_solver)) {
    throw std::invalid_argument("expected spgmr, spgmr-klu or klu, found \"" +
                                v + "\"");
  }
}
void SetMaxSteps(RunOptions& o, const std::string& v) {
  char* end = nullptr;
  errno = 0;
  const long n = std::strtol(v.c_str(), &end, 10);
  if (v.empty() || *end != '\0' || errno != 0 || n < 0) {
    throw std::invalid_argument(
        "expected a whole number of steps, 0 for no limit, found \"" + v +
        "\"");
  }
  o.max_steps = n;
}
void SetSharpThresholds(RunOptions& o, const std::string&) {
  o.sharp_thresholds = true;
}
void SetDepthRamp(RunOptions& o, const std::string& v) {
  char* end = nullptr;
  errno = 0;
  const double w = std::strtod(v.c_str(), &end);
  if (v.empty() || *end != '\0' || errno != 0 || !(w >= 0) || !(w <= 1)) {
    throw std::invalid_argument(
        "expected a band of 0 to 1 millimetres, found \"" + v + "\"");
  }
  o.depth_ramp_mm = w;
}
void SetHelp(RunOptions& o, const std::string&) { o.help = true; }
void SetVersion(RunOptions& o, const std::string&) { o.version = true; }

[[noreturn]] void Refuse(const std::string& option, const std::string& what) {
  throw ZelmExit("\n  Fatal Error: command line: --" + option + ": " + what +
                 "\n");
}

}  // namespace

const std::vector<OptionSpec>& OptionTable() {
  static const std::vector<OptionSpec> table = {
      {"linear-solver", "KIND",
       "Newton linear solves: klu (default), spgmr-klu, spgmr",
       SetLinearSolver},
      {"max-steps", "N", "fail after N solver steps in one land-surface step",
       SetMaxSteps},
      {"sharp-thresholds", nullptr, "flow laws with their sharp switches",
       SetSharpThresholds},
      {"depth-ramp", "MM", "band of the 0.5 mm flowing-depth ramp (0.2)",
       SetDepthRamp},
      {"help", nullptr, "list the options and end", SetHelp},
      {"version", nullptr, "print the version and end", SetVersion},
  };
  return table;
}

CommandLine ParseOptions(int argc, char** argv) {
  CommandLine cl;
  bool options_end = false;
  for (int k = 0; k < argc; ++k) {
    const std::string arg = argv[k] != nullptr ? argv[k] : "";
    if (k == 0 || options_end || arg.rfind("--", 0) != 0) {
      cl.args.push_back(arg);
      continue;
    }
    if (arg == "--") {
      options_end = true;
      continue;
    }
    const std::size_t eq = arg.find('=');
    const std::string name =
        arg.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
    const OptionSpec* spec = nullptr;
    for (const OptionSpec& s : OptionTable()) {
      if (name == s.name) spec = &s;
    }
    if (spec == nullptr) {
      Refuse(name, "unknown option (zelm --help lists them)");
    }
    std::string value;
    if (spec->value != nullptr) {
      if (eq == std::string::npos) {
        Refuse(name, std::string("expected a value, as --") + spec->name + "=" +
                         spec->value);
      }
      value = arg.substr(eq + 1);
    } else if (eq != std::string::npos) {
      Refuse(name, "takes no value, found \"" + arg.substr(eq + 1) + "\"");
    }
    try {
      spec->set(cl.options, value);
    } catch (const std::invalid_argument& e) {
      Refuse(name, e.what());
    }
  }
  return cl;
}

std::string OptionsHelp() {
  std::string text =
      "Usage: zelm [OPTIONS] [PROJECT]\n"
      "Simulates the water cycle of the watershed PROJECT (the common name of\n"
      "its input files, with any directory part); without PROJECT the name\n"
      "is read from projectName.txt. docs/INPUT.md describes every input\n"
      "file.\n\nOptions:\n";
  for (const OptionSpec& s : OptionTable()) {
    std::string left = std::string("  --") + s.name;
    if (s.value != nullptr) left += std::string("=") + s.value;
    if (left.size() < 28) {
      left.resize(28, ' ');
    } else {
      left += "\n" + std::string(28, ' ');
    }
    text += left + s.help + "\n";
  }
  return text;
}

std::string VersionText() { return "zelm 2.2\n"; }

// Command-line options: the one table of options, their parsing and the help
// text printed from the table.
#include "options.hpp"

#include <stdexcept>

#include "zelm.hpp"

namespace {

void SetHelp(RunOptions& o, const std::string&) { o.help = true; }
void SetVersion(RunOptions& o, const std::string&) { o.version = true; }

// Only plain digits count, so a sign, a space or a decimal point is refused, while leading zeros
// pass: "0016" gives 16.
void SetThreads(RunOptions& o, const std::string& v) {
  int n = 0;
  // The limit of four characters keeps n at 9999 or less, so the sum below cannot overflow an int.
  bool ok = !v.empty() && v.size() <= 4;
  for (const char c : v) {
    ok = ok && c >= '0' && c <= '9';
    if (ok) n = 10 * n + (c - '0');
  }
  // "0" and "0000" pass the digit test and are refused here by n < 1.
  if (!ok || n < 1) {
    throw std::invalid_argument(
        "expected a whole number of threads from 1 "
        "to 9999, found \"" +
        v + "\"");
  }
  o.threads = n;
}
void SetVector(RunOptions& o, const std::string& v) {
  if (v != "serial" && v != "blocked") {
    throw std::invalid_argument("expected serial or blocked, found \"" + v +
                                "\"");
  }
  o.blocked_vector = v == "blocked";
}

// Never returns, which ParseOptions relies on: it dereferences spec right after refusing a null
// one.
[[noreturn]] void Refuse(const std::string& option, const std::string& what) {
  throw ZelmExit("\n  Fatal Error: command line: --" + option + ": " + what +
                 "\n");
}

}  // namespace

const std::vector<OptionSpec>& OptionTable() {
  // Built at the first call and kept until the program ends, so the pointers ParseOptions takes
  // into it stay valid.
  static const std::vector<OptionSpec> table = {
      {"help", nullptr, "list the options and end", SetHelp},
      {"version", nullptr, "print the version and end", SetVersion},
      {"threads", "N",
       "threads to share a run over (default: OMP_NUM_THREADS, or all cores)",
       SetThreads},
      {"vector", "KIND",
       "solver vector: serial (default) or blocked (shared over the threads)",
       SetVector},
  };
  return table;
}

CommandLine ParseOptions(int argc, char** argv) {
  CommandLine cl;
  bool options_end = false;
  for (int k = 0; k < argc; ++k) {
    const std::string arg = argv[k] != nullptr ? argv[k] : "";
    // The program name is kept even if it begins with "--"; an argument with a single dash is no
    // option and stays too.
    if (k == 0 || options_end || arg.rfind("--", 0) != 0) {
      cl.args.push_back(arg);
      continue;
    }
    if (arg == "--") {
      options_end = true;
      continue;
    }
    const std::size_t eq = arg.find('=');
    // For "--threads=8" eq is 9, so the 7 characters from position 2 give "threads".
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
      // The value must be joined by "=": "--threads 8" is refused here, while "--threads=" passes
      // an empty value on to the setter.
      if (eq == std::string::npos) {
        Refuse(name, std::string("expected a value, as --") + spec->name + "=" +
                         spec->value);
      }
      value = arg.substr(eq + 1);
    } else if (eq != std::string::npos) {
      Refuse(name, "takes no value, found \"" + arg.substr(eq + 1) + "\"");
    }
    try {
      // Options are stored from left to right, so the last of a repeated option holds.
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
    // "  --threads=N" has 13 characters and is padded to 28; a left part of 28 or more puts its
    // help on the next line.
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

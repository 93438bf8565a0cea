// Command-line options of a run. Every argument that begins with "--" is an
// option and is taken out before the project-name rules see the arguments,
// so an invocation without options behaves exactly as it always has.
#pragma once

#include <string>
#include <vector>

// Everything the options of one invocation ask for. A field keeps its
// default when its option is not given.
struct RunOptions {
  bool help = false;            // --help: list the options and end
  bool version = false;         // --version: print the version and end
  int threads = 0;              // --threads=N; 0: OMP_NUM_THREADS, or all cores
  bool blocked_vector = false;  // --vector=blocked
};

// One option: its name without the leading "--", the placeholder of its
// value (null for an option that takes none), one line of help, and how its
// value is stored. `set` throws std::invalid_argument with a short reason
// when the value has no meaning for the option.
struct OptionSpec {
  const char* name;
  const char* value;
  const char* help;
  void (*set)(RunOptions& options, const std::string& value);
};

// The table of options, in the order --help lists them.
const std::vector<OptionSpec>& OptionTable();

// The arguments of one invocation: the options, and the remaining arguments
// with the program name first, as the project-name rules read them.
struct CommandLine {
  RunOptions options;
  std::vector<std::string> args;
};

// Splits argv into options and remaining arguments. A lone "--" ends the
// options: what follows is taken as it stands. An unknown option, a missing
// or unexpected value, or a value the option refuses throws ZelmExit with one
// line naming the option, and status 1.
CommandLine ParseOptions(int argc, char** argv);

// The text of "zelm --help".
std::string OptionsHelp();

// The text of "zelm --version".
std::string VersionText();

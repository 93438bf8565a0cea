// The run's console: where warnings, the terrain dialogue and the operator's
// answers go and come from, how the dialogue goes, and the warnings counted
// so far. The run owns it and hands it to the reader and initialization;
// the model record, which the solver hands to the right-hand side, holds
// none of it.
#pragma once

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

struct RunConsole {
  // Warnings, the terrain dialogue and the operator's answers: standard
  // output and input in a run; tests and tools substitute files.
  FILE* out = stdout;
  FILE* in = stdin;
  // Warnings that leave the console output as it is (a series that ends
  // before the run): standard error in a run.
  FILE* err = stderr;
  // How the dialogue goes. kAsk: warnings wait for a key and the terrain
  // question is read. kNoWait (standard input is no terminal): warnings are
  // printed as always but nothing waits; only the answer to the terrain
  // question is read, when it is already there. kBatch: nothing is read,
  // every question takes its default, and each kind of warning is printed
  // once with the number of elements or segments it concerns.
  enum class Dialogue { kAsk, kNoWait, kBatch };
  Dialogue dialogue = Dialogue::kAsk;
  // Warnings of initialization, by text, with the number of elements or
  // segments each concerns (every dialogue counts; kBatch prints only these).
  std::vector<std::pair<std::string, int>> warnings;
};

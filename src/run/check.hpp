// zelm --check: reads and checks a whole project as a run would, and prints
// a summary of it without running.
#pragma once

#include <cstdio>
#include <string>

#include "model/model.hpp"
#include "run/options.hpp"
#include "run/run.hpp"

// Reads, checks and initializes project `name` (nothing waits: questions
// take their default answers), prints the summary on `out` and releases
// everything. No result file is created. A fault is thrown as ZelmExit.
void CheckProject(const std::string& name, const ZelmRoles& roles,
                  const RunOptions& options, FILE* out, FILE* in);

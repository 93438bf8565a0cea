// The net precipitation the solver's history holds back at the jumps of the
// land-surface rates, caught up by the next land-surface step: on the
// example valley's first storm (rain starting as snow, then the melt),
// taken in long solver steps, the budget closes where without the catch-up
// about one per cent of the water goes missing at the jumps.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "model/zelm.hpp"
#include "run/options.hpp"
#include "run/zelm_driver_helpers.hpp"

namespace {

using zelm_test::Console;
using zelm_test::Lines;
using zelm_test::ReadFile;
using zelm_test::ScratchDir;

// Two days, hourly land-surface steps, output times a minute apart.
std::string CopyValley(const ScratchDir& dir) {
  return zelm_test::ExampleValley(
      dir,
      "0 0\n1\n1 1 1 1\n1 1 1\n1 1 1\n1 1 1 1 1 1 1 1 1 1\n"
      "120 120 120 120\n120 120 120 120\n120\n2 2 2\n1\n"
      "0.0001 0.001\n1 30 60\n0 2880 0\n1 1\n");
}

// The cumulative columns of the budget's last line.
std::map<std::string, double> LastBudgetLine(const std::string& path) {
  const std::vector<std::string> lines = Lines(ReadFile(path));
  std::istringstream head(lines.front()), last(lines.back());
  std::map<std::string, double> row;
  std::string column;
  double value = 0;
  while (head >> column && last >> value) row[column] = value;
  return row;
}

TEST(CatchUp, BudgetClosesAcrossTheJumpsOfLongSolverSteps) {
  struct Case {
    bool catch_up;
    double max_closure, min_closure, max_owed;
  };
  for (const Case& c : {Case{true, 2e-4, 0, 1e-6}, Case{false, 1, 5e-3, 1}}) {
    SCOPED_TRACE(c.catch_up);
    ScratchDir dir;
    const std::string name = CopyValley(dir);
    RunOptions options;
    options.linear_solver = LinearSolverKind::kKlu;
    options.sample_outputs = true;
    options.no_catch_up = !c.catch_up;
    Console out, in;
    RunProject(name, ModelRoles(), nullptr, out.get(), in.get(), options);
    std::map<std::string, double> b = LastBudgetLine(name + ".budget");
    const double inflow = b["cum_inflow_m3"];
    ASSERT_GT(inflow, 0);
    const double closure = std::fabs(b["cum_discrepancy_m3"]) / inflow;
    EXPECT_LT(closure, c.max_closure);
    EXPECT_GE(closure, c.min_closure);
    // What is still owed at the end is all the integration column holds.
    EXPECT_LT(std::fabs(b["cum_integration_m3"]) / inflow, c.max_owed);
  }
}

}  // namespace

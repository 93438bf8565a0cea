// A run whose solver steps fall below the floor that can finish it ends
// with one line naming the time and the store; above the floor the returns
// that measure the pace leave every result as it was.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "model/outputs.hpp"
#include "model/zelm.hpp"
#include "run/run.hpp"
#include "run/zelm_driver_helpers.hpp"

namespace {

using zelm_test::Console;
using zelm_test::ReadFile;
using zelm_test::ScratchDir;
using zelm_test::Tiny;
using zelm_test::WriteFile;

// Every result file the run wrote, with the statistics and the budget.
std::vector<std::string> Results(const std::string& name) {
  std::vector<std::string> files;
  for (int slot = 0; slot < kNumResultFiles; ++slot) {
    files.push_back(ReadFile(name + kResultOutputs[slot].extension));
  }
  files.push_back(ReadFile(name + ".budget"));
  files.push_back(ReadFile(name + ".end.init"));
  return files;
}

TEST(StepFloor, ARunTooSlowForItsBudgetEndsNamingTimeAndStore) {
  ScratchDir dir;
  const std::string name = Tiny(dir);
  RunOptions o;
  o.quiet = true;
  o.step_budget = 100;  // ten steps must cover a tenth of what is left
  Console out, in;
  try {
    RunProject(name, ModelRoles(), nullptr, out.get(), in.get(), o);
    ADD_FAILURE() << "finished within a budget of 100 steps";
  } catch (const ZelmExit& e) {
    EXPECT_EQ(e.status(), 1);
    const std::string& m = e.message();
    EXPECT_NE(m.find("\n  Fatal Error: " + name +
                     ": the solver's step fell below a floor that cannot "
                     "finish the run: at model time "),
              std::string::npos)
        << m;
    EXPECT_NE(m.find(" its last 10 steps advanced "), std::string::npos) << m;
    EXPECT_NE(m.find("over a budget of 100 steps, --step-budget); it "
                     "struggles most with the "),
              std::string::npos)
        << m;
    EXPECT_NE(m.find(" times its tolerance)\n"), std::string::npos) << m;
    EXPECT_EQ(std::count(m.begin(), m.end(), '\n'), 2) << m;
  }
  // Whatever was written holds whole lines.
  for (const std::string& text : Results(name)) {
    EXPECT_TRUE(text.empty() || text.back() == '\n') << text;
  }
}

// The tiny project at tight tolerances crosses its run in one land-surface
// step of some 600 solver steps; windows of 100 make the solver return six
// times within it. Smoothed and sharp laws alike write the same bytes as
// without a floor.
TEST(StepFloor, ReturnsThatMeasureThePaceChangeNoResult) {
  for (const bool sharp : {false, true}) {
    SCOPED_TRACE(sharp ? "sharp thresholds" : "smoothed laws");
    std::vector<std::string> results[2];
    for (const double budget : {0.0, 1e7}) {
      ScratchDir dir;
      const std::string name = Tiny(dir);
      std::string para = ReadFile(name + ".para");
      for (const auto& [from, to] :
           {std::pair<std::string, std::string>{"1e-4 1e-3", "1e-12 1e-11"},
            {"1e-3 30 60", "1e-3 30 240"}}) {
        ASSERT_NE(para.find(from), std::string::npos) << from;
        para.replace(para.find(from), from.size(), to);
      }
      WriteFile(name + ".para", para);
      RunOptions o;
      o.quiet = true;
      o.sharp_thresholds = sharp;
      o.step_budget = budget;
      Console out, in;
      RunProject(name, ModelRoles(), nullptr, out.get(), in.get(), o);
      results[budget > 0] = Results(name);
      const std::string stats = ReadFile(name + ".stats");
      EXPECT_GT(std::stol(stats.substr(stats.find("steps ") + 6)), 300)
          << stats;
    }
    EXPECT_EQ(results[0], results[1]);
  }
}

}  // namespace

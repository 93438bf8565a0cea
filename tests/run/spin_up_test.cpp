// The spin-up: passes of the project's own forcing until its stores are at
// rest, the state written as <project>.init, the project's results left as
// they were; and the check's warning of a start far from rest.
#include "run/spin_up.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "model/zelm.hpp"
#include "run/check.hpp"
#include "run/options.hpp"
#include "run/run.hpp"
#include "run/zelm_driver_helpers.hpp"

namespace {

using zelm_test::Console;
using zelm_test::ReadFile;
using zelm_test::ScratchDir;
using zelm_test::Tiny;
using zelm_test::WriteFile;

CommandLine Parse(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  return ParseOptions(static_cast<int>(argv.size()), argv.data());
}

TEST(SpinUp, OptionsTakeDaysAndATolerance) {
  const RunOptions o =
      Parse({"zelm", "--spin-up=30", "--spin-up-tolerance=0.2", "p"}).options;
  EXPECT_EQ(o.spin_up_days, 30);
  EXPECT_EQ(o.spin_up_tolerance_mm, 0.2);
  EXPECT_EQ(Parse({"zelm", "p"}).options.spin_up_days, 0);
  for (const char* bad : {"--spin-up=0", "--spin-up=-3", "--spin-up=x",
                          "--spin-up-tolerance=0", "--spin-up=inf"}) {
    EXPECT_THROW(Parse({"zelm", bad, "p"}), ZelmExit) << bad;
  }
}

TEST(SpinUp, ChangeOfStoragePerDayInMillimetres) {
  const struct {
    double before, after, area, days, mm;
  } cases[] = {
      {1000, 1100, 1e4, 2, 5},    // 100 m3 over 1 ha in 2 days
      {1100, 1000, 1e4, 1, -10},  // falling
      {5, 5, 1e4, 3, 0},
      {0, 1, 1e4, 0, 0},  // a pass of no length
  };
  for (const auto& c : cases) {
    EXPECT_DOUBLE_EQ(StorageChangeMmPerDay(c.before, c.after, c.area, c.days),
                     c.mm);
  }
}

TEST(SpinUp, WritesTheStateAtRestAndLeavesTheResults) {
  ScratchDir dir;
  const std::string name = Tiny(dir);
  // A result of an earlier run stays as it was.
  WriteFile(name + ".GW", "earlier\n");
  RunOptions o;
  o.spin_up_days = 2;
  o.spin_up_tolerance_mm = 1e9;  // the first pass counts as at rest
  Console out;
  const SpinUpResult r = SpinUp(name, ModelRoles(), o, out.get(), stdin);
  EXPECT_TRUE(r.at_rest);
  EXPECT_EQ(r.cycles, 1);
  // The tiny project runs 240 minutes: one pass.
  EXPECT_NEAR(r.days, 240.0 / 1440, 1e-12);
  EXPECT_EQ(ReadFile(name + ".GW"), "earlier\n");
  EXPECT_FALSE(std::filesystem::exists(name + ".spin-up"));
  ASSERT_TRUE(std::filesystem::exists(name + ".init"));
  EXPECT_NE(out.text().find("spin-up: at rest after 0.167 days (1 passes"),
            std::string::npos)
      << out.text();

  // A tolerance no pass meets: the days run out, in passes of the
  // project's length, the last cut short, and the state is written all the
  // same.
  o.spin_up_days = 0.4;  // 576 min: 240 + 240 + 96
  o.spin_up_tolerance_mm = 1e-12;
  Console again;
  const SpinUpResult s = SpinUp(name, ModelRoles(), o, again.get(), stdin);
  EXPECT_FALSE(s.at_rest);
  EXPECT_EQ(s.cycles, 3);
  EXPECT_NEAR(s.days, 0.4, 1e-9);
  EXPECT_NE(again.text().find("spin-up: not at rest after 0.400 days"),
            std::string::npos)
      << again.text();
  // Each pass says what it cost the solver, the last line what all did.
  long steps = 0, fails = -1, total = 0, last = 0;
  const std::string text = again.text();
  const std::size_t third = text.find("spin-up: pass 3,");
  ASSERT_NE(third, std::string::npos) << text;
  ASSERT_EQ(std::sscanf(text.c_str() + text.find("mm/day (", third),
                        "mm/day (%ld solver steps, %ld convergence failures)",
                        &steps, &fails),
            2)
      << text;
  EXPECT_GT(steps, 0);
  EXPECT_GE(fails, 0);
  ASSERT_EQ(std::sscanf(text.c_str() + text.find("(3 passes, "),
                        "(3 passes, %ld solver steps, %ld in the last", &total,
                        &last),
            2)
      << text;
  EXPECT_EQ(last, steps);
  EXPECT_GT(total, steps);
}

TEST(SpinUp, ZelmMainSpinsUpInsteadOfRunning) {
  ScratchDir dir;
  const std::string name = Tiny(dir);
  std::vector<std::string> argv_s = {"zelm", "--spin-up=1", name};
  std::vector<char*> argv;
  for (std::string& a : argv_s) argv.push_back(a.data());
  Console out;
  EXPECT_EQ(ZelmMain(3, argv.data(), ModelRoles(), out.get()), 0);
  EXPECT_TRUE(std::filesystem::exists(name + ".init"));
  // No result file of a run.
  EXPECT_FALSE(std::filesystem::exists(name + ".GW"));
  EXPECT_NE(out.text().find("spin-up: pass 1,"), std::string::npos);
}

}  // namespace

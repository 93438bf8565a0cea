// The solver's statistics of a completed run, written to "<project>.stats"
// beside the results: every right-hand-side evaluation of the run is
// accounted for, and a statistics file that cannot be written costs the run
// nothing.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "model/zelm.hpp"
#include "run/options.hpp"
#include "run/run.hpp"
#include "run/zelm_driver_helpers.hpp"

namespace {

using zelm_test::Console;
using zelm_test::Lines;
using zelm_test::ReadFile;
using zelm_test::ScratchDir;

// The tiny watershed (two elements, one segment) copied into a scratch
// directory with its own run control: four hourly outputs.
struct TinyCopy {
  ScratchDir dir;
  std::string name = dir / "tiny";
  TinyCopy() {
    for (const char* ext : {".riv", ".mesh", ".att", ".soil", ".geol", ".lc",
                            ".forc", ".ibc", ".para", ".calib"}) {
      std::filesystem::copy_file(
          std::string(ZELM_TEST_DATA) + "/driver/tiny" + ext, name + ext);
    }
  }
};

struct CountedRun {
  long rhs_calls = 0;  // evaluations seen by the observer
  int outputs = 0;
  std::string console;
};

CountedRun RunWithCounts(const TinyCopy& p,
                         const RunOptions& options = RunOptions{}) {
  CountedRun r;
  ZelmObserver observer;
  observer.on_rhs = [&r](realtype) { ++r.rhs_calls; };
  observer.after_output = [&r](int, realtype, Model_Data, Control_Data*,
                               N_Vector) { ++r.outputs; };
  Console console, in;
  RunProject(p.name, ModelRoles(), &observer, console.get(), in.get(), options);
  r.console = console.text();
  return r;
}

// By default the budget's quadrature takes the rates of the solver's own
// evaluations and evaluates nothing itself; with --exact-budget it
// evaluates at every accepted state, where the driver's output then finds
// its fluxes. By default the output finds them in the integrator's last
// Newton iterate at the output time where nothing was evaluated after it;
// with --exact-outputs it evaluates at every output time.
TEST(SolverStats, AccountForEveryEvaluationOfTheRun) {
  for (const bool exact : {false, true}) {
    SCOPED_TRACE(exact ? "--exact-budget" : "default budget");
    TinyCopy p;
    RunOptions options;
    options.exact_budget = exact;
    options.exact_outputs = !exact;
    const CountedRun run = RunWithCounts(p, options);
    const std::vector<std::string> lines = Lines(ReadFile(p.name + ".stats"));
    const std::vector<std::string> names = {"steps",
                                            "rhs_evals",
                                            "lin_rhs_evals",
                                            "nonlin_iters",
                                            "lin_iters",
                                            "err_test_fails",
                                            "nonlin_conv_fails",
                                            "budget_rhs_evals",
                                            "output_rhs_evals",
                                            "jacobians",
                                            "jac_rhs_evals",
                                            "lin_setups"};
    // Then the configuration of the run: the solver it chose.
    const std::vector<std::string> configuration = {
        "linear_solver_spgmr 1", "linear_solver_auto 1", "jacobian_products 0",
        "max_steps 0",           "sharp_thresholds 0",   "depth_ramp_mm 0.2",
        "two_point_fluxes 0"};
    ASSERT_EQ(lines.size(), names.size() + configuration.size());
    std::map<std::string, long> stat;
    for (std::size_t k = 0; k < names.size(); ++k) {
      std::istringstream in(lines[k]);
      std::string key, rest;
      long value = -1;
      in >> key >> value;
      EXPECT_EQ(key, names[k]) << lines[k];
      EXPECT_FALSE(in.fail()) << lines[k];
      EXPECT_FALSE(in >> rest) << lines[k];
      EXPECT_GE(value, 0) << lines[k];
      stat[key] = value;
    }
    for (std::size_t k = 0; k < configuration.size(); ++k) {
      EXPECT_EQ(lines[names.size() + k], configuration[k]);
    }
    EXPECT_GT(stat["steps"], 0);
    EXPECT_GE(stat["nonlin_iters"], stat["steps"]);
    // The integrator's evaluations, its linear solver's, the Jacobians', the
    // budget's quadrature's and the driver's own at output times make up
    // every evaluation of the run. With --exact-budget the quadrature
    // evaluates once per step at least and the driver only where the
    // quadrature's last evaluation was not at the output's state; by default
    // the quadrature evaluates nothing, and with --exact-outputs the driver
    // evaluates at every output time.
    EXPECT_EQ(run.outputs, 4);
    if (exact) {
      EXPECT_GE(stat["budget_rhs_evals"], stat["steps"]);
      EXPECT_LE(stat["output_rhs_evals"], run.outputs);
    } else {
      EXPECT_EQ(stat["budget_rhs_evals"], 0);
      EXPECT_EQ(stat["output_rhs_evals"], run.outputs);
    }
    EXPECT_EQ(stat["rhs_evals"] + stat["lin_rhs_evals"] +
                  stat["jac_rhs_evals"] + stat["budget_rhs_evals"] +
                  stat["output_rhs_evals"],
              run.rhs_calls);
    // Nothing of it reaches the console.
    EXPECT_EQ(run.console.find("rhs_evals"), std::string::npos);
  }
}

// Options the project carries in <project>.options reach the run, and the
// command line overrides them; the statistics name the solver the run used
// and whether the run chose it.
TEST(SolverStats, NameTheSolverTheProjectOptionsAndCommandLineAsked) {
  TinyCopy p;
  std::FILE* fp = std::fopen((p.name + ".options").c_str(), "w");
  ASSERT_NE(fp, nullptr);
  std::fputs(
      "# the Krylov method suits this project\n\n"
      "  --linear-solver=spgmr   # unpreconditioned\n"
      "--depth-ramp=0.3\n",
      fp);
  std::fclose(fp);
  const struct {
    std::vector<std::string> args;
    std::vector<std::string> expected;
  } cases[] = {
      {{"zelm", "--quiet"},
       {"linear_solver_spgmr 1", "linear_solver_auto 0", "depth_ramp_mm 0.3"}},
      {{"zelm", "--linear-solver=spgmr-klu", "--depth-ramp=0.1"},
       {"linear_solver_spgmr-klu 1", "linear_solver_auto 0",
        "jacobian_products 1", "depth_ramp_mm 0.1"}},
      {{"zelm", "--linear-solver=spgmr-ilu", "--difference-products"},
       {"linear_solver_spgmr-ilu 1", "jacobian_products 0"}},
      {{"zelm", "--linear-solver=auto", "--sharp-thresholds"},
       {"linear_solver_spgmr 1", "linear_solver_auto 1", "depth_ramp_mm 0",
        "two_point_fluxes 1"}},
      {{"zelm", "--linear-solver=klu"},
       {"linear_solver_klu 1", "linear_solver_auto 0", "jacobian_products 0",
        "depth_ramp_mm 0.3", "two_point_fluxes 0"}},
      {{"zelm", "--two-point-fluxes"},
       {"linear_solver_spgmr 1", "sharp_thresholds 0", "two_point_fluxes 1"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = c.args;
    args.push_back(p.name);
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    Console console;
    ASSERT_EQ(ZelmMain(static_cast<int>(args.size()), argv.data(), ModelRoles(),
                       console.get()),
              0)
        << console.text();
    const std::string stats = ReadFile(p.name + ".stats");
    for (const std::string& line : c.expected) {
      EXPECT_NE(stats.find(line + "\n"), std::string::npos)
          << c.args.back() << ": " << line << "\n"
          << stats;
    }
  }
}

// Statistics that cannot be written end the run like a result file that
// cannot: one line naming the file, status 1, the results complete.
TEST(SolverStats, UnwritableFileEndsTheRunWithStatus1) {
  TinyCopy p;
  std::filesystem::create_directory(p.name + ".stats");
  try {
    RunWithCounts(p);
    ADD_FAILURE() << "the lost statistics went unreported";
  } catch (const ZelmExit& e) {
    EXPECT_EQ(e.message(), "\n  Fatal Error: " + p.name +
                               ".stats: solver statistics: cannot be written "
                               "(Is a directory)\n");
    EXPECT_EQ(e.status(), 1);
  }
  EXPECT_EQ(Lines(ReadFile(ResultFileName(p.name, 0))).size(), 4u);
}

}  // namespace

// Run driver with the model's own subsystems on a tiny watershed: two
// triangular elements and one river segment along their shared edge
// (tests/data/driver/tiny.*).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "model/outputs.hpp"
#include "model/zelm.hpp"
#include "run/options.hpp"
#include "run/zelm_driver_helpers.hpp"

namespace {

using zelm_test::Console;
using zelm_test::Lines;
using zelm_test::ReadFile;
using zelm_test::ScratchDir;
using zelm_test::WorkingDir;
using zelm_test::WriteFile;

// The run control of the tiny watershed, written as its .para file: every
// output switched on, output times b*a^k minutes apart from StartTime to
// EndTime.
struct RunControl {
  int UnsatMode = 2;
  double abstol = 1e-4, reltol = 1e-3;
  double InitStep = 1e-3, MaxStep = 30, ETStep = 60;
  double StartTime = 0, EndTime = 240;
  double a = 1, b = 60;
  int interval = 60;

  std::string Text() const {
    const std::string i = std::to_string(interval);
    char solver[256];
    std::snprintf(solver, sizeof solver,
                  "%d 2 2\n1\n%.17g %.17g\n%.17g %.17g %.17g\n%.17g %.17g 0\n"
                  "%.17g %.17g\n",
                  UnsatMode, abstol, reltol, InitStep, MaxStep, ETStep,
                  StartTime, EndTime, a, b);
    return "0 0\n1\n1 1 1 1\n1 1 1\n1 1 1\n1 1 1 1 1 1 1 1 1 1\n" + i + " " +
           i + " " + i + " " + i + "\n" + i + " " + i + " " + i + " " + i +
           "\n" + i + "\n" + solver;
  }
};

// A copy of the tiny watershed in a scratch directory, with its own run
// control; results are written next to it.
struct TinyProject {
  ScratchDir dir;
  std::string name = dir / "tiny";

  explicit TinyProject(const RunControl& rc = RunControl()) {
    for (const char* ext : {".riv", ".mesh", ".att", ".soil", ".geol", ".lc",
                            ".forc", ".ibc", ".calib"}) {
      std::filesystem::copy_file(
          std::string(ZELM_TEST_DATA) + "/driver/tiny" + ext, name + ext);
    }
    WriteFile(name + ".para", rc.Text());
  }
  std::string Result(int slot) const {
    return ReadFile(ResultFileName(name, slot));
  }
};

struct Outcome {
  int status = 0;
  std::string console;
};

Outcome RunTiny(const TinyProject& p, const ZelmObserver* observer,
                const RunOptions& options = RunOptions{}) {
  Console console;
  Outcome o;
  try {
    RunProject(p.name, ModelRoles(), observer, console.get(), stdin, options);
  } catch (const ZelmExit& e) {
    std::fputs(e.message().c_str(), console.get());
    o.status = e.status();
  }
  o.console = console.text();
  return o;
}

// Splits a result line into its tab-ended fields.
std::vector<std::string> Fields(const std::string& line) {
  std::vector<std::string> fields;
  std::size_t from = 0;
  for (std::size_t tab; (tab = line.find('\t', from)) != std::string::npos;
       from = tab + 1) {
    fields.push_back(line.substr(from, tab - from));
  }
  EXPECT_EQ(from, line.size()) << "every field ends with a tab: " << line;
  return fields;
}

// The program as run from a shell in the project's directory with the name
// in projectName.txt: status 0, the 23 result files, one line per output
// time in those that are switched on.
TEST(TinyWatershed, RunsToCompletionFromTheNameFile) {
  TinyProject p;
  WriteFile(p.dir / "projectName.txt", "tiny\n");
  WorkingDir cwd(p.dir.path());
  char* argv[] = {const_cast<char*>("zelm"), nullptr};
  testing::internal::CaptureStdout();
  const int status = zelm_main(1, argv);
  const std::string console = testing::internal::GetCapturedStdout();
  ASSERT_EQ(status, 0) << console;
  EXPECT_EQ(console.rfind("\n ...  ZELM 2.2 is starting ... \n", 0), 0u);
  EXPECT_NE(console.find("\nSolving ODE system ... \n"), std::string::npos);
  EXPECT_NE(console.find("\n Tsteps = 180.000000 "), std::string::npos);
  EXPECT_EQ(console.find("Fatal"), std::string::npos) << console;

  for (int slot = 0; slot < kNumResultFiles; ++slot) {
    ASSERT_TRUE(std::filesystem::exists(ResultFileName("tiny", slot))) << slot;
  }
  // Element variables have two values per line, river variables one.
  for (int slot = 0; slot < kNumResultFiles; ++slot) {
    SCOPED_TRACE("slot " + std::to_string(slot));
    const bool river = (slot >= 7 && slot <= 18) || slot == 21;
    const std::vector<std::string> lines = Lines(p.Result(slot));
    ASSERT_EQ(lines.size(), 4u);
    for (std::size_t k = 0; k < lines.size(); ++k) {
      const std::vector<std::string> fields = Fields(lines[k]);
      ASSERT_EQ(fields.size(), river ? 2u : 3u) << lines[k];
      EXPECT_EQ(fields[0], std::to_string(60 * (k + 1)) + ".000000");
      for (const std::string& v : fields) {
        EXPECT_TRUE(std::isfinite(std::strtod(v.c_str(), nullptr))) << v;
      }
    }
  }
  // One value per 60-minute interval, divided by the interval: saturated
  // heights stay within the 5 m aquifer.
  for (const std::string& line : Lines(p.Result(0))) {
    const std::vector<std::string> f = Fields(line);
    for (std::size_t e = 1; e < f.size(); ++e) {
      const double height = 60 * std::strtod(f[e].c_str(), nullptr);
      EXPECT_GT(height, 0) << line;
      EXPECT_LT(height, 5) << line;
    }
  }
}

// With the model's own right-hand side the solver neither returns past the
// end of a land-surface step nor evaluates the right-hand side beyond it,
// whatever MaxStep allows.
TEST(TinyWatershed, SolverStopsAtTheEndOfEveryLandSurfaceStep) {
  for (double max_step : {0.0, 1000.0, 5.0}) {
    SCOPED_TRACE("MaxStep " + std::to_string(max_step));
    RunControl rc;
    rc.ETStep = 25;
    rc.MaxStep = max_step;
    TinyProject p(rc);
    std::vector<realtype> pending;  // evaluations since the last step
    realtype latest = -1;           // time of the latest evaluation
    int steps = 0, outputs = 0;
    ZelmObserver observer;
    observer.on_rhs = [&](realtype t) {
      pending.push_back(t);
      latest = t;
    };
    observer.after_step = [&](const ZelmStep& s, void*, Model_Data,
                              Control_Data*, N_Vector) {
      ++steps;
      EXPECT_EQ(s.reached, s.end);
      EXPECT_LE(s.end - s.start, 25);
      // The driver's own evaluation at the previous output time is at the
      // start of this step.
      for (realtype t : pending) {
        EXPECT_GE(t, s.start) << "step " << steps;
        EXPECT_LE(t, s.end) << "step " << steps;
      }
      pending.clear();
    };
    observer.after_output = [&](int k, realtype t, Model_Data, Control_Data*,
                                N_Vector) {
      ++outputs;
      EXPECT_EQ(t, 60.0 * k);
      // The flux tables written come from an evaluation at the output time:
      // the driver's own, or the budget's at the end of the last step.
      EXPECT_EQ(latest, t);
    };
    const Outcome o = RunTiny(p, &observer);
    ASSERT_EQ(o.status, 0) << o.console;
    EXPECT_EQ(steps, 4 * 3);  // 25, 25 and 10 minutes per output time
    EXPECT_EQ(outputs, 4);
  }
}

// A solver held to at most 500 internal steps per call (--max-steps=500) of
// 1e-5 minutes stops the run in its second output interval: status 1, one
// line with the library's flag, and the first output's lines complete.
TEST(TinyWatershed, FailingIntegrationKeepsTheLinesWritten) {
  RunControl rc;
  rc.InitStep = 1e-5;
  rc.MaxStep = 1e-5;
  rc.EndTime = 0.012;  // output times 0.004, 0.012, 0.028
  rc.a = 2;
  rc.b = 0.002;
  TinyProject p(rc);
  RunOptions limited;
  limited.max_steps = 500;
  const Outcome o = RunTiny(p, nullptr, limited);
  EXPECT_EQ(o.status, 1);
  const std::string message =
      "\n  Fatal Error: " + p.name + ": the solver failed at model time 0.00";
  const std::size_t at = o.console.rfind(message);
  ASSERT_NE(at, std::string::npos) << o.console;
  EXPECT_NE(o.console.find("integrating towards 0.012000 (CVode: "
                           "CV_TOO_MUCH_WORK)\n",
                           at),
            std::string::npos)
      << o.console.substr(at);
  const std::string gw = p.Result(0);
  ASSERT_EQ(Lines(gw).size(), 1u) << gw;
  EXPECT_EQ(gw.rfind("0.004000\t", 0), 0u) << gw;
  EXPECT_EQ(gw.back(), '\n');
}

// Only the unsaturated-zone mode 2 sizes a state; any other is refused
// after reading, before anything is sized, with all result files created
// and empty.
TEST(TinyWatershed, UnsatModeOtherThanTwoIsRefused) {
  RunControl rc;
  rc.UnsatMode = 1;
  TinyProject p(rc);
  const Outcome o = RunTiny(p, nullptr);
  EXPECT_EQ(o.status, 1);
  const std::string message =
      "\n  Fatal Error: " + p.name + ".para: UnsatMode: expected 2, found 1\n";
  ASSERT_GE(o.console.size(), message.size());
  EXPECT_EQ(o.console.substr(o.console.size() - message.size()), message);
  EXPECT_EQ(o.console.find("Initializing"), std::string::npos);
  for (int slot = 0; slot < kNumResultFiles; ++slot) {
    EXPECT_EQ(p.Result(slot), "") << slot;
  }
}

// An outlet code the river routing does not know is refused by the reader,
// naming the segment: the run ends with status 1 before any result line.
TEST(TinyWatershed, InvalidOutletCodeEndsTheRun) {
  TinyProject p;
  WriteFile(p.name + ".riv",
            "1\n1 3 1 -7 1 2 1 1 1 0 0\nShape 1\n1 1.0 1 2.0\nMaterial 1\n"
            "1 4.63e-7 0.6 0.1 0.1 0.5\nIC 1\n1 0.1\nBC 0\nRes 0\n");
  const Outcome o = RunTiny(p, nullptr);
  EXPECT_EQ(o.status, 1);
  const std::string message =
      ".riv: segment 1, downstream segment: expected a segment number from 1 "
      "to 1, or an outlet code -1 (depth), -2 (discharge), -3 (normal depth) "
      "or -4 (critical depth), found -7\n";
  ASSERT_GE(o.console.size(), message.size()) << o.console;
  EXPECT_EQ(o.console.substr(o.console.size() - message.size()), message);
  EXPECT_EQ(o.console.find("Tsteps"), std::string::npos) << o.console;
  for (int slot = 0; slot < kNumResultFiles; ++slot) {
    EXPECT_EQ(p.Result(slot), "") << slot;
  }
}

}  // namespace

// Output times a minute apart under hourly land-surface steps: with
// --sample-outputs the outputs come from the solver's interpolant as it
// passes them and the land-surface steps run their full hour, so the
// solver takes exactly the steps of a run with hourly output times (the
// same final state, bit for bit) instead of stopping every minute; the
// budget still closes at every line. --sharp-thresholds keeps the solver
// stopping at every output time.
TEST(TinyWatershed, OutputTimesFromTheInterpolant) {
  RunControl rc;
  rc.reltol = 1e-5;
  rc.abstol = 1e-7;
  struct Run {
    std::string end_state, console, gw;
    long steps = 0;
    std::vector<std::string> budget;
  };
  auto run = [&](double spacing, RunOptions o) {
    rc.b = spacing;
    TinyProject p(rc);
    const Outcome out = RunTiny(p, nullptr, o);
    EXPECT_EQ(out.status, 0) << out.console;
    Run r;
    r.end_state = ReadFile(p.name + ".end.init");
    r.console = out.console;
    r.gw = p.Result(kSlotGW);
    std::istringstream stats(ReadFile(p.name + ".stats"));
    std::string key;
    stats >> key >> r.steps;
    r.budget = zelm_test::Lines(ReadFile(p.name + ".budget"));
    return r;
  };
  auto land_steps = [](const std::string& text) {
    std::size_t n = 0;
    for (std::size_t at = text.find("Tsteps"); at != std::string::npos;
         at = text.find("Tsteps", at + 1)) {
      ++n;
    }
    return n;
  };
  RunOptions sampled;
  sampled.sample_outputs = true;
  const Run minute = run(1, RunOptions{});
  const Run hourly = run(60, RunOptions{});
  const Run sample = run(1, sampled);
  EXPECT_EQ(land_steps(minute.console), 240u);
  EXPECT_EQ(land_steps(sample.console), 4u);
  EXPECT_EQ(sample.end_state, hourly.end_state);
  EXPECT_EQ(sample.steps, hourly.steps);
  EXPECT_LT(2 * sample.steps, minute.steps);
  // Four lines, each the mean of its hour.
  EXPECT_EQ(zelm_test::Lines(sample.gw).size(), 4u);
  // A budget line at every output time; the land-surface step's rain and
  // evaporation taken in pieces up to each output time inside it add up to
  // the hourly run's, and its cumulative terms end where that run's do.
  ASSERT_EQ(sample.budget.size(), 241u);
  ASSERT_EQ(minute.budget.size(), 241u);
  auto cumulative = [](const std::vector<std::string>& budget,
                       const std::string& column) {
    std::istringstream header(budget[0]), last(budget.back());
    std::string name, value;
    while (header >> name && last >> value) {
      if (name == column) return std::stod(value);
    }
    return -1.0;
  };
  for (const char* column : {"cum_rain_m3", "cum_canopy_evap_m3",
                             "cum_d_storage_m3", "cum_outflow_m3"}) {
    const double h = cumulative(hourly.budget, column);
    EXPECT_NEAR(cumulative(sample.budget, column), h, 1e-9 * std::fabs(h))
        << column;
  }

  // The sharp laws stop at every output time as they always did.
  RunOptions sharp, sharp_sampled;
  sharp.sharp_thresholds = sharp_sampled.sharp_thresholds = true;
  sharp_sampled.sample_outputs = true;
  const Run a = run(1, sharp), b = run(1, sharp_sampled);
  EXPECT_EQ(a.gw, b.gw);
  EXPECT_EQ(a.end_state, b.end_state);
}

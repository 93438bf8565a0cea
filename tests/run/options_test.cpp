// Command-line options: taken out before the project-name rules, refused
// when unknown or malformed, listed by --help.
#include "run/options.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "model/zelm.hpp"
#include "run/zelm_driver_helpers.hpp"
#include "solver/linear_solver.hpp"

namespace {

using zelm_test::Console;
using zelm_test::ScratchDir;
using zelm_test::WorkingDir;

CommandLine Parse(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  return ParseOptions(static_cast<int>(args.size()), argv.data());
}

TEST(ParseOptions, OptionsAreTakenOutAndTheRestKeepsItsOrder) {
  const CommandLine cl = Parse({"zelm", "--version", "valley", "--help"});
  EXPECT_TRUE(cl.options.version);
  EXPECT_TRUE(cl.options.help);
  EXPECT_EQ(cl.args, (std::vector<std::string>{"zelm", "valley"}));

  // A lone "--" ends the options: a project may be named like one.
  const CommandLine end = Parse({"zelm", "--", "--odd-name"});
  EXPECT_FALSE(end.options.help);
  EXPECT_EQ(end.args, (std::vector<std::string>{"zelm", "--odd-name"}));

  // A single dash is no option.
  EXPECT_EQ(Parse({"zelm", "-h"}).args.size(), 2u);

  // The laws' bands reach the law settings in metres; the sharp laws and
  // --no-return-flow give up the return flow of a saturated zone above the
  // ground.
  const LawSettings wide =
      LawSettingsOf(Parse({"zelm", "--weir-band=20", "valley"}).options);
  EXPECT_DOUBLE_EQ(wide.weirBand, 0.02);
  EXPECT_TRUE(wide.returnFlow);
  EXPECT_DOUBLE_EQ(LawSettingsOf(RunOptions{}).weirBand, 0.0005);
  EXPECT_FALSE(
      LawSettingsOf(Parse({"zelm", "--no-return-flow"}).options).returnFlow);
}

// A run over several processes refuses, from the table, every option whose
// row it does not honour, with one message, and takes every other row.
TEST(ParseOptions, ARunOverSeveralProcessesRefusesTheRowsItDoesNotHonour) {
  for (const OptionRow& row : OptionTable()) {
    SCOPED_TRACE(row.name);
    std::string arg = std::string("--") + row.name;
    if (row.value != nullptr) {
      arg +=
          std::string("=") + (std::string(row.name) == "linear-solver" ? "klu"
                              : std::string(row.name) == "vector" ? "blocked"
                                                                  : "1");
    }
    std::vector<std::string> args = {"zelm", arg, "valley"};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    if (row.over_processes) {
      continue;  // its own value checks are the one-process run's
    }
    try {
      ParseOptions(3, argv.data(), true);
      ADD_FAILURE() << "taken over several processes";
    } catch (const ZelmExit& e) {
      EXPECT_EQ(e.message(), std::string("\n  Fatal Error: command line: ") +
                                 arg.substr(0, arg.find('=')) +
                                 ": expected a run in one process, found a "
                                 "run over several\n");
    }
    // In one process the same row is taken.
    EXPECT_NO_THROW(ParseOptions(3, argv.data(), false));
  }
  // Restart, saved states, checks, NetCDF, progress, batch and the start
  // date are honoured over several processes.
  for (const char* name :
       {"restart", "save-state", "check", "netcdf", "progress", "batch",
        "start-date", "restart-time", "threads", "output-dir"}) {
    bool found = false;
    for (const OptionRow& row : OptionTable()) {
      if (std::string(row.name) == name) found = row.over_processes;
    }
    EXPECT_TRUE(found) << name;
  }
}

TEST(ParseOptions, RefusesWhatItCannotRead) {
  const struct {
    std::vector<std::string> args;
    std::string fragment;
  } cases[] = {
      {{"zelm", "--no-such-option", "valley"}, "--no-such-option: unknown"},
      {{"zelm", "--help=yes"}, "--help: takes no value"},
      {{"zelm", "--threads=0"}, "--threads: expected a whole number"},
      {{"zelm", "--threads=4x"}, "--threads: expected a whole number"},
      {{"zelm", "--threads"}, "--threads: expected a value"},
      {{"zelm", "--vector=fast"}, "--vector: expected auto, serial or blocked"},
      {{"zelm", "--weir-band=-1"},
       "--weir-band: expected a band of 0 to 1000 millimetres"},
  };
  for (const auto& c : cases) {
    try {
      Parse(c.args);
      ADD_FAILURE() << c.fragment;
    } catch (const ZelmExit& e) {
      EXPECT_EQ(e.status(), 1);
      EXPECT_NE(e.message().find(c.fragment), std::string::npos) << e.message();
      EXPECT_EQ(e.message().find("Fatal Error: command line"), 3u);
    }
  }
}

// "<project>.options": one option a line, "#" comments, read before the
// command line, refused line by line as the command line refuses.
TEST(ProjectOptions, FileFirstThenTheCommandLine) {
  ScratchDir dir;
  const std::string project = dir / "valley";
  CommandLine none = Parse({"zelm", "--threads=2", "valley"});
  ApplyProjectOptions(none, project);  // no file: nothing changes
  EXPECT_EQ(none.options.threads, 2);
  EXPECT_EQ(none.options.linear_solver, LinearSolverKind::kAuto);

  std::FILE* fp = std::fopen((project + ".options").c_str(), "w");
  ASSERT_NE(fp, nullptr);
  std::fputs(
      "# chosen for this catchment\n"
      "--linear-solver=klu\n"
      "\t--threads=3  # the file's\n"
      "\n"
      "--no-budget\r\n"
      "--depth-ramp=0.5",  // no line end at the end of the file
      fp);
  std::fclose(fp);
  CommandLine cl = Parse({"zelm", "--threads=5", "valley", "--quiet"});
  ApplyProjectOptions(cl, project);
  EXPECT_EQ(cl.options.linear_solver, LinearSolverKind::kKlu);
  EXPECT_EQ(cl.options.threads, 5);  // the command line has the last word
  EXPECT_TRUE(cl.options.no_budget);
  EXPECT_TRUE(cl.options.quiet);
  EXPECT_EQ(cl.options.depth_ramp_mm, 0.5);
  EXPECT_EQ(cl.args, (std::vector<std::string>{"zelm", "valley"}));
}

TEST(ProjectOptions, RefusesALineItCannotReadNamingFileAndLine) {
  ScratchDir dir;
  const std::string project = dir / "valley";
  const struct {
    const char* text;
    std::string fragment;
  } cases[] = {
      {"--quiet\n# fine\n--frobnicate\n",
       ".options: line 3: --frobnicate: unknown option"},
      {"--linear-solver=fast\n",
       ".options: line 1: --linear-solver: expected auto, spgmr"},
      {"\n--quiet --batch\n", ".options: line 2: expected one option a line"},
      {"threads=4\n", ".options: line 1: expected one option a line"},
      {"--\n", ".options: line 1: expected one option a line"},
  };
  for (const auto& c : cases) {
    std::FILE* fp = std::fopen((project + ".options").c_str(), "w");
    ASSERT_NE(fp, nullptr);
    std::fputs(c.text, fp);
    std::fclose(fp);
    CommandLine cl = Parse({"zelm", "valley"});
    try {
      ApplyProjectOptions(cl, project);
      ADD_FAILURE() << c.fragment;
    } catch (const ZelmExit& e) {
      EXPECT_EQ(e.status(), 1);
      EXPECT_NE(e.message().find("Fatal Error: " + project + c.fragment),
                std::string::npos)
          << e.message();
      EXPECT_EQ(std::count(e.message().begin(), e.message().end(), '\n'), 2)
          << e.message();
    }
  }
}

TEST(ChooseLinearSolver, GivenKindsStandAndAutoTakesTheKrylovMethod) {
  using K = LinearSolverKind;
  const struct {
    K asked;
    K chosen;
  } cases[] = {{K::kAuto, K::kSpgmr},
               {K::kSpgmr, K::kSpgmr},
               {K::kSpgmrKlu, K::kSpgmrKlu},
               {K::kSpgmrIlu, K::kSpgmrIlu},
               {K::kKlu, K::kKlu}};
  for (const auto& c : cases) {
    EXPECT_EQ(ChooseLinearSolver(c.asked), c.chosen)
        << LinearSolverName(c.asked);
  }
}

// Left to auto, a large mesh takes the incompletely factorised
// preconditioner, a small mesh the Krylov method alone, the sharp laws
// spgmr always; a kind asked for stands at every size.
TEST(ChooseLinearSolver, AutoPreconditionsLargeMeshesAndDistributedRuns) {
  using K = LinearSolverKind;
  const struct {
    K asked;
    long stores;
    bool sharp;
    K chosen;
  } cases[] = {
      {K::kAuto, kIluMinStores - 1, false, K::kSpgmr},
      {K::kAuto, kIluMinStores, false, K::kSpgmrIlu},
      {K::kAuto, 3000000, false, K::kSpgmrIlu},
      {K::kAuto, 3000000, true, K::kSpgmr},
      {K::kSpgmr, 3000000, false, K::kSpgmr},
      {K::kSpgmrKlu, 3000000, false, K::kSpgmrKlu},
      {K::kKlu, 3000000, false, K::kKlu},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ChooseLinearSolver(c.asked, c.stores, c.sharp), c.chosen)
        << LinearSolverName(c.asked) << ", " << c.stores << " stores, sharp "
        << c.sharp;
  }
}

TEST(ZelmMain, HelpAndVersionEndWithoutARun) {
  ScratchDir dir;
  WorkingDir cwd(dir.path());
  const struct {
    const char* option;
    std::string fragment;
  } cases[] = {{"--help", "--version"}, {"--version", "zelm 2.2"}};
  for (const auto& c : cases) {
    char* argv[] = {const_cast<char*>("zelm"), const_cast<char*>(c.option),
                    const_cast<char*>("valley"), nullptr};
    Console console;
    EXPECT_EQ(ZelmMain(3, argv, ZelmRoles{}, console.get()), 0);
    EXPECT_NE(console.text().find(c.fragment), std::string::npos);
  }
  // Every option of the table appears in the help text.
  for (const OptionRow& s : OptionTable()) {
    EXPECT_NE(OptionsHelp().find(std::string("--") + s.name),
              std::string::npos);
  }
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST(ZelmMain, UnknownOptionEndsWithStatusOneBeforeAnythingIsCreated) {
  ScratchDir dir;
  WorkingDir cwd(dir.path());
  char* argv[] = {const_cast<char*>("zelm"), const_cast<char*>("valley"),
                  const_cast<char*>("--frobnicate"), nullptr};
  Console console;
  EXPECT_EQ(ZelmMain(3, argv, ZelmRoles{}, console.get()), 1);
  EXPECT_NE(console.text().find("--frobnicate: unknown option"),
            std::string::npos);
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

}  // namespace

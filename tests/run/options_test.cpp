// Command-line options: taken out before the project-name rules, refused
// when unknown or malformed, listed by --help.
#include "run/options.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "model/zelm.hpp"
#include "run/zelm_driver_helpers.hpp"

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
      {{"zelm", "--vector=fast"}, "--vector: expected serial or blocked"},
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

// The command line of a run: the options of run control and the console,
// the output directory, the project check, the progress line and the
// calendar dates of model time.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "../tools/zelm_report.hpp"
#include "io/calendar.hpp"
#include "model/outputs.hpp"
#include "model/zelm.hpp"
#include "run/check.hpp"
#include "run/options.hpp"
#include "run/run.hpp"
#include "run/run_control.hpp"
#include "run/zelm_driver_helpers.hpp"

namespace {

using zelm_test::Console;
using zelm_test::ReadFile;
using zelm_test::ScratchDir;
using zelm_test::Tiny;
using zelm_test::WriteFile;

// An albedo above 1 in the one land-cover class: refused, where it was a
// warning for each element.
void BrightAlbedo(const std::string& name) {
  WriteFile(name + ".lc", "1\n1 4.0 5.787e-4 2.592e6 1.5 0.8 1.16e-6 0.5\n");
}
constexpr char kBrightAlbedoRefused[] =
    ".lc: land-cover class 1, Albedo: expected an albedo from 0 to 1, found "
    "\"1.5\"";

// A soil whose residual moisture content fills its pores: no porosity, on
// which no solver can run; it used to be a warning for each element.
void NoPores(const std::string& name) {
  WriteFile(name + ".soil", "1\n1 0.5 0.4 0.4 0.1 2.0 1.5 0.01 10.0\n");
}
constexpr char kNoPoresRefused[] =
    ".soil: soil class 1, ThetaR: expected a residual moisture content at "
    "least 0.001 below ThetaS (0.4), the least porosity that drains, found "
    "0.4";

// A pit in the ground of element 1 (node 2 lowered by 6 m), which the terrain
// check of a debugging run raises to its lowest neighbour, with a warning.
void GroundPit(const std::string& name) {
  std::string mesh = ReadFile(name + ".mesh");
  mesh.replace(mesh.find("2 100 0 6 11\n"), 13, "2 100 0 0 5\n");
  WriteFile(name + ".mesh", mesh);
  std::string para = ReadFile(name + ".para");
  para.replace(0, 4, "0 1\n");
  WriteFile(name + ".para", para);
}

CommandLine Parse(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  return ParseOptions(static_cast<int>(argv.size()), argv.data());
}

std::string Refusal(std::vector<std::string> args) {
  try {
    Parse(std::move(args));
  } catch (const ZelmExit& e) {
    EXPECT_EQ(e.status(), 1);
    return e.message();
  }
  return "";
}

TEST(CommandLine, ValuesOfTheRunControlOptions) {
  const CommandLine cl =
      Parse({"zelm", "--save-state=60,120.5", "--restart=a.init",
             "--restart-time=30", "--output-dir=out", "--quiet", "--batch",
             "--start-date=2024-02-29T23:59", "valley"});
  EXPECT_EQ(cl.options.save_state, (std::vector<double>{60, 120.5}));
  EXPECT_EQ(cl.options.restart, "a.init");
  EXPECT_TRUE(cl.options.has_restart_time);
  EXPECT_EQ(cl.options.restart_time, 30);
  EXPECT_EQ(cl.options.output_dir, "out");
  EXPECT_TRUE(cl.options.quiet && cl.options.batch);
  EXPECT_FALSE(cl.options.check || cl.options.progress);
  EXPECT_EQ(cl.args, (std::vector<std::string>{"zelm", "valley"}));

  const struct {
    const char* arg;
    const char* says;
  } refused[] = {
      {"--save-state=120,60", "--save-state: expected increasing model times"},
      {"--save-state=60,,120", "--save-state: expected a model time"},
      {"--save-state=1e999", "--save-state: expected a model time"},
      {"--restart-time=soon", "--restart-time: expected a model time"},
      {"--restart=", "--restart: expected a file name"},
      {"--output-dir=", "--output-dir: expected a directory"},
      {"--start-date=2023-02-29", "expected a date of the calendar"},
      {"--start-date=2024-3-1", "expected a date as YYYY-MM-DD"},
      {"--start-date=2024-03-01T24:00", "expected a date of the calendar"},
      {"--start-date=2024-03-01 10:00", "expected a date as YYYY-MM-DD"},
      {"--step-budget=-1", "--step-budget: expected a whole number of steps"},
      {"--step-budget=1.5", "--step-budget: expected a whole number of steps"},
      {"--step-budget=1e16", "--step-budget: expected a whole number"},
      {"--step-budget=nan", "--step-budget: expected a whole number"},
  };
  EXPECT_EQ(Parse({"zelm", "--step-budget=1e7", "v"}).options.step_budget, 1e7);
  EXPECT_EQ(Parse({"zelm", "v"}).options.step_budget, 1e9);
  for (const auto& r : refused) {
    EXPECT_NE(Refusal({"zelm", r.arg, "valley"}).find(r.says),
              std::string::npos)
        << r.arg;
  }
}

TEST(CommandLine, DatesOfModelTime) {
  const CalendarDate leap = ParseCalendarDate("2024-02-28T12:00");
  const struct {
    double minutes;
    const char* date;
  } cases[] = {
      {0, "2024-02-28 12:00"},
      {720, "2024-02-29 00:00"},  // a leap year
      {2160, "2024-03-01 00:00"},
      {59.99, "2024-02-28 12:59"},   // rounded down to the minute
      {-720.5, "2024-02-27 23:59"},  // before model time 0
      {525600, "2025-02-27 12:00"},  // 365 days on, past the leap day
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DateAfter(leap, c.minutes), c.date) << c.minutes;
  }
  EXPECT_EQ(DateAfter(ParseCalendarDate("1999-12-31"), 1440),
            "2000-01-01 00:00");
}

TEST(CommandLine, QuietDropsTheStepLinesOnly) {
  std::string results[2];
  for (bool quiet : {false, true}) {
    ScratchDir dir;
    const std::string name = Tiny(dir);
    RunOptions o;
    o.quiet = quiet;
    Console out, in;
    RunProject(name, ModelRoles(), nullptr, out.get(), in.get(), o);
    const std::string text = out.text();
    EXPECT_EQ(text.find("Tsteps") == std::string::npos, quiet);
    EXPECT_NE(text.find("Solving ODE system"), std::string::npos);
    results[quiet] = ReadFile(name + ".GW") + ReadFile(name + ".rivFlx1");
  }
  EXPECT_EQ(results[0], results[1]);
}

// Results, statistics, budget and the final state go to the directory;
// the inputs are only read, and nothing is written beside them.
TEST(CommandLine, OutputDirectoryHoldsEverythingWritten) {
  ScratchDir dir;
  const std::string name = Tiny(dir);
  std::vector<std::string> inputs;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
    inputs.push_back(e.path().filename().string());
  }
  RunOptions o;
  o.output_dir = dir / "runs/first";  // created with its parent
  o.save_state = {120};
  Console out, in;
  RunProject(name, ModelRoles(), nullptr, out.get(), in.get(), o);
  std::vector<std::string> after;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
    if (e.is_regular_file()) after.push_back(e.path().filename().string());
  }
  std::sort(inputs.begin(), inputs.end());
  std::sort(after.begin(), after.end());
  EXPECT_EQ(after, inputs);
  const std::string results = dir / "runs/first/tiny";
  for (int slot = 0; slot < kNumResultFiles; ++slot) {
    EXPECT_TRUE(
        std::filesystem::exists(results + kResultOutputs[slot].extension))
        << kResultOutputs[slot].extension;
  }
  for (const char* ext : {".stats", ".end.init", ".120.init"}) {
    EXPECT_TRUE(std::filesystem::exists(results + ext)) << ext;
  }
  EXPECT_EQ(zelm_test::Lines(ReadFile(results + ".GW")).size(), 4u);
  // The report finds the results where the run wrote them.
  EXPECT_EQ(zelm_report::Summarize(name, results).last_line, 240);
  EXPECT_THROW(zelm_report::Summarize(name), std::runtime_error);

  // A directory that cannot be made is one line naming it.
  WriteFile(dir / "plain", "");
  o.output_dir = dir / "plain/sub";
  try {
    RunProject(name, ModelRoles(), nullptr, out.get(), in.get(), o);
    ADD_FAILURE() << "ran without its output directory";
  } catch (const ZelmExit& e) {
    EXPECT_NE(
        e.message().find("plain/sub: output directory: cannot be created"),
        std::string::npos)
        << e.message();
  }
}

TEST(CommandLine, CheckSummarisesWithoutWriting) {
  ScratchDir dir;
  const std::string name = Tiny(dir);
  std::vector<std::string> argv_s = {"zelm", "--check", name};
  std::vector<char*> argv;
  for (std::string& a : argv_s) argv.push_back(a.data());
  Console out;
  EXPECT_EQ(ZelmMain(3, argv.data(), ModelRoles(), out.get()), 0);
  const std::string text = out.text();
  for (const char* line : {
           "  elements 2, nodes 4, river segments 1\n",
           "  catchment area 0.010000 km2 (10000.0 m2)\n",
           "  aquifer depth from 5.000 to 5.000 m\n",
           "  outlets 1: segment 1 (normal depth)\n",
           "  longest flow path 141.4 m (1 segments from segment 1)\n",
           "  soil 1 of 1, geology 1 of 1, land cover 1 of 1\n",
           "  precipitation       1 series, day 0.000 to day 10.000\n",
           "Output schedule (4 output times, the last at 240.0 min)\n",
           "  .GW               4 lines, every 60 min\n",
           "  .rivFlx10         4 lines, every 60 min\n",
           // Hourly output times and hourly lines: a line is a sixtieth.
           " .rbed .infil holds the sum of 1 value(s) divided by 60: 1/60 of "
           "their mean, not the mean (output times 60 min apart)\n",
           // The guessed start draws on the water table.
           "  initial state far from rest: recharge over the catchment at the "
           "start -",
       }) {
    EXPECT_NE(text.find(line), std::string::npos) << line << "\nin\n" << text;
  }
  EXPECT_EQ(text.find("Tsteps"), std::string::npos);
  // Nothing but the inputs.
  int files = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
    EXPECT_NE(e.path().extension(), ".GW");
    ++files;
  }
  EXPECT_EQ(files, 10);

  // A project that would not run is refused as a run refuses it.
  WriteFile(name + ".mesh", "2 4\n");
  Console bad;
  EXPECT_EQ(ZelmMain(3, argv.data(), ModelRoles(), bad.get()), 1);
  EXPECT_NE(bad.text().find("Fatal Error: " + name + ".mesh: element 1"),
            std::string::npos)
      << bad.text();
  // So is an albedo above 1, which the check used to count as a warning.
  Tiny(dir);
  BrightAlbedo(name);
  Console bright;
  EXPECT_EQ(ZelmMain(3, argv.data(), ModelRoles(), bright.get()), 1);
  EXPECT_NE(bright.text().find(name + kBrightAlbedoRefused), std::string::npos)
      << bright.text();
  // And a soil without pores, which it counted as a warning too.
  Tiny(dir);
  NoPores(name);
  Console poreless;
  EXPECT_EQ(ZelmMain(3, argv.data(), ModelRoles(), poreless.get()), 1);
  EXPECT_NE(poreless.text().find(name + kNoPoresRefused), std::string::npos)
      << poreless.text();
  // The warnings of initialization are listed with their counts.
  Tiny(dir);
  GroundPit(name);
  Console pit;
  EXPECT_EQ(ZelmMain(3, argv.data(), ModelRoles(), pit.get()), 0);
  EXPECT_NE(pit.text().find("Warnings\n  initial state far from rest"),
            std::string::npos)
      << pit.text();
  EXPECT_NE(
      pit.text().find("  Sinks of the ground surface raised to their lowest "
                      "neighbour: 1\n"),
      std::string::npos)
      << pit.text();
}

// A date kept with the project is shown by the check and by the report.
TEST(CommandLine, StartDateKeptWithTheProject) {
  ScratchDir dir;
  const std::string name = Tiny(dir);
  WriteFile(name + ".start", "2026-03-01T06:30\n");
  Console check, in;
  CheckProject(name, ModelRoles(), RunOptions{}, check.get(), in.get());
  EXPECT_NE(check.text().find("  run from 0.0 min to 240.0 min "
                              "(2026-03-01 06:30 to 2026-03-01 10:30)\n"),
            std::string::npos)
      << check.text();
  Console out;
  RunProject(name, ModelRoles(), nullptr, out.get(), in.get(), RunOptions{});
  Console report;
  zelm_report::Print(zelm_report::Summarize(name), report.get());
  EXPECT_NE(
      report.text().find("  dates from 2026-03-01 06:30 to 2026-03-01 10:30\n"),
      std::string::npos)
      << report.text();
}

// A start date on a named pipe would wait for a writer for ever: it is
// refused at once, with one line naming the file; so is a directory in the
// start date's place, which would leave the results undated.
TEST(CommandLine, StartDateOnANamedPipeIsRefusedWithoutWaiting) {
  ScratchDir dir;
  const std::string name = Tiny(dir);
  ASSERT_EQ(mkfifo((name + ".start").c_str(), 0600), 0);
  try {
    ProjectStartDate(name, RunOptions{});
    ADD_FAILURE() << "read a named pipe";
  } catch (const ZelmExit& e) {
    EXPECT_EQ(e.message(), "\n  Fatal Error: " + name +
                               ".start: file type: expected a regular file, "
                               "found a named pipe (FIFO)\n");
    EXPECT_EQ(e.status(), 1);
  }
  std::filesystem::remove(name + ".start");
  std::filesystem::create_directory(name + ".start");
  try {
    ProjectStartDate(name, RunOptions{});
    ADD_FAILURE() << "ran undated on a directory";
  } catch (const ZelmExit& e) {
    EXPECT_EQ(e.message(), "\n  Fatal Error: " + name +
                               ".start: start date: expected a file holding "
                               "a calendar date, found a directory\n");
    EXPECT_EQ(e.status(), 1);
  }
}

// Output times never lie past EndTime: growing intervals end at EndTime,
// where the run ends; output times that give no switched-on result a single
// line are refused before anything runs, by the check as by a run.
TEST(CommandLine, OutputTimesEndAtEndTimeAndGiveLines) {
  {
    ScratchDir dir;
    const std::string name = Tiny(dir);
    // a = 2, b = 15: output times 30, 90, 210, then 450 cut back to 240.
    std::string para = ReadFile(name + ".para");
    para.replace(para.rfind("1 60\n"), 5, "2 15\n");
    WriteFile(name + ".para", para);
    Console out, in;
    RunProject(name, ModelRoles(), nullptr, out.get(), in.get(), RunOptions{});
    const std::vector<std::string> lines =
        zelm_test::Lines(ReadFile(name + ".GW"));
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back().rfind("240.000000\t", 0), 0u) << lines.back();
    EXPECT_NE(ReadFile(name + ".end.init").find("\ntime 240\n"),
              std::string::npos);
  }
  ScratchDir dir;
  const std::string name = Tiny(dir);
  // Output times at 25, 50, ..., 225 and 240, none a multiple of the
  // intervals of 11 minutes.
  std::string para = ReadFile(name + ".para");
  para.replace(para.find("60 60 60 60\n60 60 60 60\n60\n"), 26,
               "11 11 11 11\n11 11 11 11\n11\n");
  para.replace(para.rfind("1 60\n"), 5, "1 25\n");
  WriteFile(name + ".para", para);
  const std::string says =
      name +
      ".para: output times: expected an output time (from StartTime = 0, a = "
      "1, b = 25 to EndTime = 240) on a multiple of the interval of a "
      "switched-on result, found none";
  for (bool check : {true, false}) {
    Console out, in;
    RunOptions o;
    o.check = check;
    try {
      if (check) {
        CheckProject(name, ModelRoles(), o, out.get(), in.get());
      } else {
        RunProject(name, ModelRoles(), nullptr, out.get(), in.get(), o);
      }
      ADD_FAILURE() << "ran without a line";
    } catch (const ZelmExit& e) {
      EXPECT_NE(e.message().find(says), std::string::npos) << e.message();
    }
  }
  EXPECT_FALSE(std::filesystem::exists(name + ".GW"));
}

TEST(CommandLine, BatchPrintsEachWarningOnceAndReadsNothing) {
  ScratchDir dir;
  const std::string name = Tiny(dir);
  GroundPit(name);
  RunOptions o;
  o.batch = true;
  Console out, in;
  std::fputs("xy", in.get());
  std::rewind(in.get());
  RunProject(name, ModelRoles(), nullptr, out.get(), in.get(), o);
  const std::string text = out.text();
  EXPECT_NE(text.find("\n Sinks of the ground surface raised to their lowest "
                      "neighbour (1 element)\n Do you want to correct Bed "
                      "Rock Elev too (1[y]/0[n]) 0 (batch)"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("Ele 1 is sink"), std::string::npos) << text;
  EXPECT_EQ(std::fgetc(in.get()), 'x');
  // A soil without pores, once a warning for each element, is refused.
  Tiny(dir);
  NoPores(name);
  try {
    RunProject(name, ModelRoles(), nullptr, out.get(), in.get(), o);
    ADD_FAILURE() << "ran on a soil without pores";
  } catch (const ZelmExit& e) {
    EXPECT_NE(e.message().find(name + kNoPoresRefused), std::string::npos)
        << e.message();
  }
  // An albedo above 1 no longer runs with a warning: it is refused.
  Tiny(dir);
  BrightAlbedo(name);
  try {
    RunProject(name, ModelRoles(), nullptr, out.get(), in.get(), o);
    ADD_FAILURE() << "ran with an albedo of 1.5";
  } catch (const ZelmExit& e) {
    EXPECT_NE(e.message().find(name + kBrightAlbedoRefused), std::string::npos)
        << e.message();
  }
}

// The progress line counts model time (with its date) and ends in the
// summary; the date comes from the option or from <project>.start.
TEST(CommandLine, ProgressLineAndSummary) {
  const struct {
    const char* option;
    const char* start_file;
    const char* date;
  } cases[] = {
      {"2026-03-01T06:00", nullptr, "(2026-03-01 10:00)"},
      {nullptr, "2025-12-31\n", "(2025-12-31 04:00)"},
      {"2026-03-01", "1999-01-01", "(2026-03-01 04:00)"},  // option first
      {nullptr, nullptr, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.date);
    ScratchDir dir;
    const std::string name = Tiny(dir);
    if (c.start_file != nullptr) WriteFile(name + ".start", c.start_file);
    RunOptions o;
    o.progress = true;
    if (c.option != nullptr) o.start_date = c.option;
    Console out, in, err;
    ZelmRun run;
    OpenRun(run, name, ModelRoles(), nullptr, o, out.get(), in.get());
    run.progress.err = err.get();
    while (StepRun(run)) {
    }
    CloseRun(run);
    const std::string text = err.text();
    EXPECT_NE(text.find("\r100.0 %  t 240 min " + std::string(c.date)),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("\rzelm: done in "), std::string::npos) << text;
    EXPECT_NE(text.find(" internal steps, "), std::string::npos) << text;
    EXPECT_NE(text.find("budget discrepancy "), std::string::npos) << text;
    EXPECT_EQ(text.find("budget discrepancy not kept"), std::string::npos);
  }
  ScratchDir dir;
  const std::string name = Tiny(dir);
  WriteFile(name + ".start", "March 1st\n");
  Console out, in;
  try {
    RunProject(name, ModelRoles(), nullptr, out.get(), in.get(), RunOptions{});
    ADD_FAILURE() << "ran with an unreadable start date";
  } catch (const ZelmExit& e) {
    EXPECT_NE(
        e.message().find("tiny.start: start date: expected a date as "
                         "YYYY-MM-DD or YYYY-MM-DDTHH:MM, found \"March\""),
        std::string::npos)
        << e.message();
  }
}

}  // namespace

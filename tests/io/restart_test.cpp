// Saved states and restarts on the example valley (snow on the upper
// slopes, interception, a river network with a tributary): a run split at a
// save point and started again from the saved state writes, after that
// point, exactly the lines of the run that went through.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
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
using zelm_test::WriteFile;

// The valley over its first two days (the first storm, starting as snow,
// and the melt), in surface mode `surf_mode`, with output intervals of two
// hours at hourly output times, so that a save point between two lines
// leaves sums open.
std::string CopyValley(const ScratchDir& dir, int surf_mode) {
  return zelm_test::ExampleValley(
      dir,
      "0 0\n1\n1 1 1 1\n1 1 1\n1 1 1\n1 1 1 1 1 1 1 1 1 1\n"
      "120 120 120 120\n120 120 120 120\n120\n2 " +
          std::to_string(surf_mode) +
          " 2\n1\n0.0001 0.001\n1 30 60\n0 2880 0\n1 60\n");
}

void RunValley(const std::string& name, const RunOptions& options) {
  Console out, in;
  RunProject(name, ModelRoles(), nullptr, out.get(), in.get(), options);
}

// The lines of a result file whose time lies after t.
std::vector<std::string> LinesAfter(const std::string& path, double t) {
  std::vector<std::string> after;
  for (const std::string& line : Lines(ReadFile(path))) {
    if (std::stod(line) > t) after.push_back(line);
  }
  return after;
}

long Steps(const std::string& stats) {
  long n = -1;
  std::sscanf(ReadFile(stats).c_str(), "steps %ld", &n);
  return n;
}

TEST(Restart, SplitRunWritesTheLinesOfTheContinuousRun) {
  // 1410 lies between two output times and within an open interval.
  const double kSave = 1410;
  for (int surf_mode : {1, 2}) {
    SCOPED_TRACE(surf_mode);
    ScratchDir whole, split;
    const std::string name = CopyValley(whole, surf_mode);
    RunOptions save;
    save.save_state = {0, 720, kSave};
    RunValley(name, save);
    const std::string state = name + ".1410.init";
    ASSERT_TRUE(std::filesystem::exists(state));
    ASSERT_TRUE(std::filesystem::exists(name + ".0.init"));
    ASSERT_TRUE(std::filesystem::exists(name + ".720.init"));
    ASSERT_TRUE(std::filesystem::exists(name + ".end.init"));
    // The saved state carries snow and interception, and sums left open.
    const std::string text = ReadFile(state);
    int wet_canopy = 0, snowy = 0;
    const std::vector<std::string> records = Lines(text);
    for (int i = 0; i < 300; ++i) {
      double is = 0, snow = 0;
      ASSERT_EQ(std::sscanf(records[i].c_str(), "%lf %lf", &is, &snow), 2);
      wet_canopy += is > 0;
      snowy += snow > 0;
    }
    EXPECT_GT(wet_canopy, 0);
    EXPECT_GT(snowy, 0);
    EXPECT_NE(text.find("time 1410\n"), std::string::npos);
    EXPECT_NE(text.find("\naccumulator 0 300 "), std::string::npos);

    // Started again from the saved state, inputs read where they are and
    // results written elsewhere.
    RunOptions restart;
    restart.restart = state;
    restart.output_dir = (split.path() / "out").string();
    RunValley(name, restart);
    const std::string again = split / "out/valley";
    int compared = 0;
    for (int slot = 0; slot < kNumResultFiles; ++slot) {
      const std::string ext = kResultOutputs[slot].extension;
      SCOPED_TRACE(ext);
      const std::vector<std::string> expected = LinesAfter(name + ext, kSave);
      ASSERT_FALSE(expected.empty());
      EXPECT_EQ(LinesAfter(again + ext, kSave), expected);
      // Nothing before the restart is written again.
      EXPECT_EQ(Lines(ReadFile(again + ext)).size(), expected.size());
      ++compared;
    }
    EXPECT_EQ(compared, kNumResultFiles);
    // Both runs end in the same state, bit for bit.
    EXPECT_EQ(ReadFile(again + ".end.init"), ReadFile(name + ".end.init"));
    // The statistics count the whole run, not only its last stretch, which
    // the restarted run took step for step.
    EXPECT_GT(Steps(name + ".stats"), Steps(again + ".stats"));
  }
}

TEST(Restart, StateFileWithoutTimeNeedsOne) {
  ScratchDir dir;
  const std::string name = CopyValley(dir, 2);
  RunOptions save;
  save.save_state = {600};
  RunValley(name, save);
  // Only the records, as an initial-state file written by hand holds them.
  std::string records;
  for (const std::string& line : Lines(ReadFile(name + ".600.init"))) {
    if (line.rfind("time", 0) == 0) break;
    records += line + "\n";
  }
  WriteFile(name + ".hand.init", records);
  RunOptions restart;
  restart.restart = name + ".hand.init";
  restart.output_dir = dir / "hand";
  try {
    RunValley(name, restart);
    ADD_FAILURE() << "a state without a time ran";
  } catch (const ZelmExit& e) {
    EXPECT_NE(e.message().find(".hand.init: time: expected the model time"),
              std::string::npos)
        << e.message();
  }
  restart.has_restart_time = true;
  restart.restart_time = 600;
  RunValley(name, restart);
  // Without the split of the snow it is shared by the vegetated fraction,
  // so the run goes on close to, not exactly on, the first one's path.
  const std::vector<std::string> lines =
      Lines(ReadFile(dir / "hand/valley.stage"));
  EXPECT_EQ(lines.size(), LinesAfter(name + ".stage", 600).size());
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front().rfind("720.000000\t", 0), 0u);
}

// The message of a restart from `state` of the tiny project `name`, or ""
// when it ran.
std::string RestartRefusal(const std::string& name, const std::string& state,
                           const std::string& out, double restart_time = -1) {
  RunOptions restart;
  restart.restart = state;
  restart.output_dir = out;
  if (restart_time >= 0) {
    restart.has_restart_time = true;
    restart.restart_time = restart_time;
  }
  try {
    RunValley(name, restart);
  } catch (const ZelmExit& e) {
    EXPECT_EQ(e.status(), 1);
    return e.message();
  }
  return "";
}

// A saved state carries the counts of its project and an end marker: a
// state cut anywhere, with a stray word, with stores below 0, of another
// project or saved without them is refused, naming the file and the item,
// rather than run from.
TEST(Restart, CutForeignAndNegativeStatesAreRefused) {
  ScratchDir dir;
  const std::string name = dir / "tiny";
  for (const char* ext : {".riv", ".mesh", ".att", ".soil", ".geol", ".lc",
                          ".forc", ".ibc", ".para", ".calib"}) {
    std::filesystem::copy_file(
        std::string(ZELM_TEST_DATA) + "/driver/tiny" + ext, name + ext);
  }
  RunOptions save;
  save.save_state = {90};
  RunValley(name, save);
  const std::string whole = ReadFile(name + ".90.init");
  const std::string state = dir / "state.init";
  ASSERT_NE(whole.find("\ncounts 2 1\n"), std::string::npos) << whole;
  ASSERT_EQ(whole.substr(whole.size() - 5), "\nend\n");
  WriteFile(state, whole);
  EXPECT_EQ(RestartRefusal(name, state, dir / "whole"), "");

  // Every cut of the file short of its end marker.
  for (std::size_t n = 0; n + 1 < whole.size(); ++n) {
    WriteFile(state, whole.substr(0, n));
    SCOPED_TRACE(whole.substr(0, n));
    EXPECT_NE(RestartRefusal(name, state, dir / "cut"), "");
  }
  const std::size_t records = whole.find("time ");
  const std::string rec = whole.substr(0, records);
  const std::string after = whole.substr(records);
  // The segment's record, the last before the time line: its stage first.
  const std::size_t segment = rec.rfind('\n', rec.size() - 2) + 1;
  const std::string stage =
      "\n" + rec.substr(segment, rec.find(' ', segment) - segment) + " ";
  auto replaced = [&](const std::string& from, const std::string& to) {
    std::string t = whole;
    t.replace(t.find(from), from.size(), to);
    return t;
  };
  // The state with the first line of its snow split given.
  auto snow_split = [&](const std::string& line) {
    std::string t = whole;
    const std::size_t from = t.find("snow_split\n") + 11;
    t.replace(from, t.find('\n', from) - from, line);
    return t;
  };
  const struct {
    const char* what;
    std::string text;
    double restart_time;
    const char* says;
  } cases[] = {
      {"cut at its time line", whole.substr(0, whole.find("counts")), -1,
       "state.init: counts: expected the counts of the project after the "
       "time of a saved state, found end of file (the state is cut short)"},
      {"without its end marker", whole.substr(0, whole.size() - 4), -1,
       "state.init: end: expected the end marker of a saved state, found end "
       "of file (the state is cut short)"},
      {"a stray word after the records", rec + "junk\n" + after, -1,
       "state.init: after the records: expected the end of the records of a "
       "project of 2 elements and 1 segments, found \"junk\""},
      {"a stray word after the end", whole + "junk\n", -1,
       "state.init: after end: expected nothing after the end marker, found "
       "\"junk\""},
      {"another project's state", replaced("counts 2 1", "counts 1000 7"), -1,
       "state.init: counts: expected the state of a project of 2 elements and "
       "1 segments, found one of 1000 elements and 7 segments"},
      {"more records than the project holds, given a time", rec + rec + after,
       90, "state.init: after the records: expected the end of the records"},
      {"saved without counts and end marker",
       replaced("counts 2 1\n", "").substr(0, whole.size() - 15), -1,
       "state.init: counts: expected the counts of the project and an end "
       "marker, found a state without them"},
      {"a negative stage", replaced(stage, "\n-0.5 "), -1,
       "state.init: segment 1, river stage: expected 0 or more metres, found "
       "-0.5"},
      {"a negative water table written by hand",
       rec.substr(0, rec.find(" 2.98")) + " -1e-9" + rec.substr(rec.find('\n')),
       90,
       "state.init: element 1, saturated-zone height: expected 0 or more "
       "metres, found -1e-09"},
      // Stores beyond any lake or ice sheet.
      {"a stage of 1e308 m", replaced(stage, "\n1e308 "), -1,
       "state.init: segment 1, river stage: expected at most 10000 metres, "
       "found 1e+308"},
      {"20 km of snow on the ground", snow_split("20000 0"), -1,
       "state.init: snow_split, element 1: expected at most 10000 metres of "
       "snow, found 20000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    WriteFile(state, c.text);
    const std::string message =
        RestartRefusal(name, state, dir / "bad", c.restart_time);
    EXPECT_NE(message.find(c.says), std::string::npos) << message << c.text;
    EXPECT_EQ(message.rfind("\n  Fatal Error: " + state + ": ", 0), 0u)
        << message;
  }
}

// A saturated zone standing higher above the ground than its aquifer is
// thick, in an initial state (init_type 2) or a saved state, is read as
// what it physically is: the aquifer full to the ground and the water above
// it ponded on the element. The run goes on as from that state, to the
// byte, and says how many elements were so read.
TEST(Restart, SaturatedZoneFarAboveTheGroundIsReadAsPondedWater) {
  ScratchDir dir;
  const std::string name = zelm_test::Tiny(dir);
  std::string para = ReadFile(name + ".para");
  ASSERT_EQ(para.find("0 0\n1\n"), 0u) << para;
  para.replace(0, 6, "0 0\n2\n");
  WriteFile(name + ".para", para);
  auto results = [&](const std::string& init, std::string* said = nullptr) {
    WriteFile(name + ".init", init);
    Console out, in;
    RunProject(name, ModelRoles(), nullptr, out.get(), in.get(), RunOptions{});
    if (said != nullptr) *said = out.text();
    return ReadFile(name + ".surf") + ReadFile(name + ".GW") +
           ReadFile(name + ".budget");
  };
  // Element 2: ground at 11 m over an aquifer bottom at 6 m, porosity
  // 0.45 - 0.05; its water table 12 m up is 7 m above the ground.
  char ponded[64];
  std::snprintf(ponded, sizeof ponded, "%.17g", (0.45 - 0.05) * (12.0 - 5.0));
  std::string said;
  const std::string far = results("0 0 0 0 3\n0 0 0 0 12\n0.1 1\n", &said);
  EXPECT_NE(said.find(name + ".init: saturated zones standing more than "
                             "their aquifer's thickness above the ground "
                             "read as a full aquifer and ponded water (1 "
                             "element)"),
            std::string::npos)
      << said;
  EXPECT_EQ(far,
            results("0 0 0 0 3\n0 0 " + std::string(ponded) + " 0 5\n0.1 1\n"));
  // A restart from a saved state holding such a zone is read alike.
  RunOptions save;
  save.save_state = {90};
  results("0 0 0 0 3\n0 0 0 0 4\n0.1 1\n");
  {
    Console out, in;
    RunProject(name, ModelRoles(), nullptr, out.get(), in.get(), save);
  }
  std::string state = ReadFile(name + ".90.init");
  const std::size_t second = state.find('\n') + 1;
  std::size_t last = state.rfind(' ', state.find('\n', second));
  state.replace(last + 1, state.find('\n', second) - last - 1, "12");
  WriteFile(dir / "far.init", state);
  RunOptions restart;
  restart.restart = dir / "far.init";
  Console out, in;
  RunProject(name, ModelRoles(), nullptr, out.get(), in.get(), restart);
  EXPECT_NE(out.text().find("far.init: saturated zones standing more than"),
            std::string::npos)
      << out.text();
}

// An initial state holding more water than any lake is refused.
TEST(Restart, InitialStateBeyondAnyLakeIsRefused) {
  ScratchDir dir;
  const std::string name = zelm_test::Tiny(dir);
  std::string para = ReadFile(name + ".para");
  para.replace(0, 6, "0 0\n2\n");
  WriteFile(name + ".para", para);
  // Its volume would overflow the budget.
  WriteFile(name + ".init", "0 0 1e308 0 3\n0 0 0 0 4\n0.1 1\n");
  try {
    RunValley(name, RunOptions{});
    ADD_FAILURE() << "ran from 1e308 m of ponded water";
  } catch (const ZelmExit& e) {
    EXPECT_NE(
        e.message().find(name + ".init: element 1, surface water depth: "
                                "expected at most 10000 metres, found 1e+308"),
        std::string::npos)
        << e.message();
  }
  // Within the bound, the run goes.
  WriteFile(name + ".init", "0 0 0 0 3\n0 0 0 0 4\n0.1 1\n");
  RunValley(name, RunOptions{});
}

TEST(Restart, SavePointsOutsideTheRunAreRefused) {
  ScratchDir dir;
  const std::string name = CopyValley(dir, 2);
  RunOptions save;
  save.save_state = {3000};
  try {
    RunValley(name, save);
    ADD_FAILURE() << "a save point after the end ran";
  } catch (const ZelmExit& e) {
    EXPECT_NE(e.message().find("--save-state: expected model times from "
                               "StartTime (0) to the last output time (2880), "
                               "found 3000"),
              std::string::npos)
        << e.message();
  }
}

}  // namespace

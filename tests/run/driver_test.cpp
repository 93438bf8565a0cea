// Run driver: project name, usage text and result-file names.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "model/zelm.hpp"
#include "run/zelm_driver_helpers.hpp"

namespace {

using zelm_test::Console;
using zelm_test::ScratchDir;
using zelm_test::WorkingDir;
using zelm_test::WriteFile;

TEST(ResultFileName, AllSlotsForALongProjectName) {
  // Longer than any fixed name buffer would be sized for a short name.
  const std::string name = "watershed_of_the_upper_valley_";
  ASSERT_EQ(name.size(), 30u);
  const char* const extensions[] = {
      ".GW",      ".surf",    ".et0",     ".et1",     ".et2",     ".is",
      ".snow",    ".rivFlx0", ".rivFlx1", ".rivFlx2", ".rivFlx3", ".rivFlx4",
      ".rivFlx5", ".rivFlx6", ".rivFlx7", ".rivFlx8", ".rivFlx9", ".rivFlx10",
      ".stage",   ".unsat",   ".Rech",    ".rbed",    ".infil"};
  static_assert(std::size(extensions) == kNumResultFiles);
  for (int slot = 0; slot < kNumResultFiles; ++slot) {
    EXPECT_EQ(ResultFileName(name, slot), name + extensions[slot])
        << "slot " << slot;
  }
  EXPECT_EQ(ResultFileName("dir/sub/p", 17), "dir/sub/p.rivFlx10");
  EXPECT_THROW(ResultFileName(name, kNumResultFiles), std::out_of_range);
}

// The name comes from the single argument, else from the first word of the
// name file; a missing file gives the usage text (status 0), an empty one a
// one-line error (status 1).
TEST(ProjectName, ArgumentOrFirstWordOfTheNameFile) {
  struct Case {
    std::vector<const char*> args;         // after the program name
    std::optional<std::string> name_file;  // absent: no such file
    std::string name;                      // expected, when no exit
    int status;  // expected exit status, or -1; 2: status 1, too long
  } cases[] = {
      {{"alpha"}, "beta", "alpha", -1},
      {{"alpha"}, std::nullopt, "alpha", -1},
      {{}, "  beta gamma\n", "beta", -1},
      {{}, "\n\tbeta\n", "beta", -1},
      {{"alpha", "delta"}, "beta", "beta", -1},
      {{},
       "a_name_of_more_than_sixty_four_characters_for_a_watershed_project"
       "_on_one_line",
       "a_name_of_more_than_sixty_four_characters_for_a_watershed_project"
       "_on_one_line",
       -1},
      {{}, std::nullopt, "", 0},
      {{"alpha", "delta"}, std::nullopt, "", 0},
      {{}, "", "", 1},
      {{}, " \n\t \n", "", 1},
      // The longest name taken, and one longer, which is refused once it
      // passes the limit, however long the word goes on.
      {{}, std::string(4096, 'n') + "\n", std::string(4096, 'n'), -1},
      {{}, std::string(1 << 20, 'n'), "", 2},
  };
  for (const Case& c : cases) {
    ScratchDir dir;
    const std::string file = dir / "projectName.txt";
    if (c.name_file) WriteFile(file, *c.name_file);
    std::vector<char*> argv{const_cast<char*>("zelm")};
    for (const char* a : c.args) argv.push_back(const_cast<char*>(a));
    const int argc = static_cast<int>(argv.size());
    SCOPED_TRACE("argc " + std::to_string(argc) + ", file " +
                 (c.name_file ? "\"" + *c.name_file + "\"" : "missing"));
    if (c.status < 0) {
      EXPECT_EQ(ProjectName(argc, argv.data(), file.c_str()), c.name);
      continue;
    }
    try {
      ProjectName(argc, argv.data(), file.c_str());
      ADD_FAILURE() << "no exit";
    } catch (const ZelmExit& e) {
      EXPECT_EQ(e.status(), c.status == 2 ? 1 : c.status);
      if (c.status == 2) {
        EXPECT_EQ(e.message(), "\n  Fatal Error: " + file +
                                   ": project name: expected a name of at "
                                   "most 4096 characters, found a longer "
                                   "word\n");
      } else if (c.status == 0) {
        EXPECT_EQ(e.message(), kUsageText);
      } else {
        EXPECT_EQ(e.message(), "\n  Fatal Error: " + file +
                                   ": project name: expected a word, found "
                                   "none\n");
      }
    }
  }
}

TEST(ZelmMain, UsageTextByteForByteWithStatusZero) {
  const std::string usage =
      "\t\nUsage ./zelm project_name"
      "\t\n         OR              "
      "\t\nUsage ./zelm, and have a file in the current directory named "
      "projectName.txt with the project name in it";
  ASSERT_EQ(usage.size(), 27u + 27u + 106u);
  ScratchDir dir;
  WorkingDir cwd(dir.path());
  for (int argc : {1, 3}) {
    char* argv[] = {const_cast<char*>("zelm"), const_cast<char*>("a"),
                    const_cast<char*>("b"), nullptr};
    Console console;
    EXPECT_EQ(ZelmMain(argc, argv, ZelmRoles{}, console.get()), 0);
    EXPECT_EQ(console.text(), usage) << "argc " << argc;
  }
  // Nothing was created: the run never started.
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

}  // namespace

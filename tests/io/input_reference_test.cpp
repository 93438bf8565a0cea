// Holds the input reference (docs/INPUT.md) against the reader: every value
// the reader takes, in its order, with its name and type, and every range
// the reference states in a checkable form.
//
// The reader's own account of each value is obtained by running a complete
// small project (tests/data/inputref) cut short after every token in turn:
// the message for the missing value names its item and its type. Records
// repeat, so record and row numbers are folded to `k` and `j` and each item
// is taken at its first place, which is how the reference lists them.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <utility>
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
using zelm_test::WriteFile;

const char* const kFiles[] = {"riv",  "geol", "mesh", "att",   "soil", "lc",
                              "forc", "ibc",  "para", "calib", "init"};
// The reader's order; the reference follows it.
const std::vector<std::string> kOrder = {"riv",  "mesh",  "att",  "soil",
                                         "geol", "lc",    "forc", "ibc",
                                         "para", "calib", "init"};

struct Row {
  std::string item, type, accepted;
};
struct Section {
  std::string ext;
  std::vector<Row> rows;
};

// Cells of a table row, split at the bars that are not escaped.
std::vector<std::string> Cells(const std::string& line) {
  std::vector<std::string> cells;
  std::string cell;
  for (std::size_t i = 1; i < line.size(); ++i) {
    if (line[i] == '\\' && i + 1 < line.size() && line[i + 1] == '|') {
      cell += '|';
      ++i;
    } else if (line[i] == '|') {
      const auto b = cell.find_first_not_of(' ');
      const auto e = cell.find_last_not_of(' ');
      cells.push_back(b == std::string::npos ? "" : cell.substr(b, e - b + 1));
      cell.clear();
    } else {
      cell += line[i];
    }
  }
  return cells;
}

// The field tables of the reference, one section per file, in order.
std::vector<Section> ReadReference() {
  std::istringstream in(ReadFile(ZELM_SOURCE_DIR "/docs/INPUT.md"));
  const std::regex heading(R"(^## `\.(\w+)`)");
  std::vector<Section> sections;
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    if (std::regex_search(line, m, heading)) {
      sections.push_back({m[1], {}});
      continue;
    }
    if (sections.empty() || line.rfind("| ", 0) != 0) continue;
    const std::vector<std::string> c = Cells(line);
    if (c.size() < 5 || c[0] == "Item" || c[0].rfind("---", 0) == 0) continue;
    sections.back().rows.push_back({c[0], c[2], c[4]});
  }
  return sections;
}

// A scratch copy of the reference project.
struct Project {
  ScratchDir dir;
  std::string name = dir / "ref";
  Project() {
    for (const char* ext : kFiles) {
      std::filesystem::copy_file(
          std::string(ZELM_TEST_DATA "/inputref/ref.") + ext, name + "." + ext);
    }
  }
  std::string path(const std::string& ext) const { return name + "." + ext; }
};

std::vector<std::string> Tokens(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> t;
  for (std::string s; in >> s;) t.push_back(s);
  return t;
}

std::string Join(const std::vector<std::string>& t, std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n && i < t.size(); ++i) s += t[i] + " ";
  return s + "\n";
}

// Runs the project in-process; the console text of a fatal condition, or
// an empty string for a completed run.
std::string RunRef(const Project& p) {
  Console out, in;
  try {
    RunProject(p.name, nullptr, out.get(), in.get());
  } catch (const ZelmExit& e) {
    return e.message();
  }
  return "";
}

// Reads and initializes the project as a run would, without running it
// (zelm --check); the console text of a fatal condition, or an empty string
// for a project the reader takes. A value at the end of a stated range can
// hold the solver for minutes (10 km of ponded water on a small mesh), and
// whether the reader takes it shows before the run starts.
std::string CheckRef(const Project& p) {
  Console out, in;
  try {
    CheckProject(p.name, ModelRoles(), RunOptions{}, out.get(), in.get());
  } catch (const ZelmExit& e) {
    return e.message();
  }
  return "";
}

// The item and type the reader names for the value it could not find.
std::pair<std::string, std::string> Missing(const std::string& message,
                                            const std::string& file) {
  const std::regex re(
      ": (.*): expected (an integer|a real number|a number|"
      "a word), found (the )?end of (the )?file");
  std::smatch m;
  if (!std::regex_search(message, m, re)) return {"?? " + message, ""};
  const std::string type = m[2] == "an integer" ? "integer"
                           : m[2] == "a word"   ? "word"
                                                : "real";
  std::string item = m[1];
  const std::string prefix = file + ": ";
  if (item.rfind(prefix, 0) == 0) item = item.substr(prefix.size());
  return {item, type};
}

std::string Fold(const std::string& item) {
  static const std::regex record(R"(^([^,]*?) \d+, )"), row(R"(row \d+)");
  return std::regex_replace(std::regex_replace(item, record, "$1 k, "), row,
                            "row j");
}

std::string Unfold(const std::string& item) {
  static const std::regex k(R"(^([^,]*?) k, )"), j(R"(row j)");
  return std::regex_replace(std::regex_replace(item, k, "$1 1, "), j, "row 1");
}

struct ReaderItem {
  std::string item, type;
  std::size_t token;  // first place in the reference project's file
};

std::vector<ReaderItem> ReaderItems(const std::string& ext) {
  Project p;
  const std::string file = p.path(ext);
  const std::vector<std::string> tokens = Tokens(ReadFile(file));
  std::vector<ReaderItem> items;
  for (std::size_t n = 0; n < tokens.size(); ++n) {
    WriteFile(file, Join(tokens, n));
    const auto [item, type] = Missing(RunRef(p), file);
    const std::string folded = Fold(item);
    bool seen = false;
    for (const ReaderItem& r : items) seen = seen || r.item == folded;
    if (!seen) items.push_back({folded, type, n});
  }
  return items;
}

TEST(InputReference, ListsEveryFileInReadingOrder) {
  std::vector<std::string> listed;
  for (const Section& s : ReadReference()) listed.push_back(s.ext);
  listed.erase(std::remove(listed.begin(), listed.end(), "start"),
               listed.end());
  EXPECT_EQ(listed, kOrder);
}

TEST(InputReference, ReferenceProjectRuns) {
  Project p;
  EXPECT_EQ(RunRef(p), "");
}

// Every value of every file, in order, with the reader's name and type.
TEST(InputReference, ItemsAndTypesMatchTheReader) {
  for (const Section& s : ReadReference()) {
    if (s.ext == "start") continue;
    SCOPED_TRACE("." + s.ext);
    std::vector<std::string> doc, reader;
    for (const Row& r : s.rows) doc.push_back(r.item + " : " + r.type);
    for (const ReaderItem& r : ReaderItems(s.ext)) {
      reader.push_back(r.item + " : " + r.type);
    }
    EXPECT_EQ(doc, reader);
  }
}

// Values just outside a stated range stop the run naming the item.
TEST(InputReference, StatedRangesAreEnforced) {
  const std::regex span(R"(^(-?\d+) to (-?\d+)$)"),
      reference(R"(^1 to `\w+`$)"), single(R"(^-?\d+$)");
  int checked = 0;
  for (const Section& s : ReadReference()) {
    if (s.ext == "start") continue;
    const std::vector<ReaderItem> items = ReaderItems(s.ext);
    for (const Row& r : s.rows) {
      std::vector<std::string> outside, inside;
      std::smatch m;
      const std::string& a = r.accepted;
      if (a == "≥ 0" || a.rfind("≥ 0 ", 0) == 0) {
        outside = {"-1"};
      } else if (a.rfind("> 0", 0) == 0 || a == "≥ 1") {
        outside = {"0"};
      } else if (std::regex_match(a, m, span)) {
        outside = {std::to_string(std::stoi(m[1]) - 1),
                   std::to_string(std::stoi(m[2]) + 1)};
        inside = {m[1], m[2]};
      } else if (std::regex_match(a, reference)) {
        outside = {"0", "999999"};
      } else if (std::regex_match(a, single)) {
        outside = {std::to_string(std::stoi(a) + 1)};
      }
      if (outside.empty()) continue;
      std::size_t token = 0;
      bool found = false;
      for (const ReaderItem& i : items) {
        if (i.item == r.item) token = i.token, found = true;
      }
      ASSERT_TRUE(found) << r.item;
      // A value outside the range is refused by the run; one inside it is
      // taken by the reader and initialization (the check of the project).
      auto refused = [&](const std::string& value, bool run) {
        Project p;
        std::vector<std::string> tokens = Tokens(ReadFile(p.path(s.ext)));
        tokens[token] = value;
        WriteFile(p.path(s.ext), Join(tokens, tokens.size()));
        return (run ? RunRef(p) : CheckRef(p))
                   .find(": " + Unfold(r.item) + ": expected") !=
               std::string::npos;
      };
      for (const std::string& value : outside) {
        EXPECT_TRUE(refused(value, true))
            << "." << s.ext << ": " << r.item << " = " << value << " is read";
        ++checked;
      }
      // The ends of a stated span are values the reader takes.
      for (const std::string& value : inside) {
        EXPECT_FALSE(refused(value, false)) << "." << s.ext << ": " << r.item
                                            << " = " << value << " is refused";
      }
    }
  }
  EXPECT_GT(checked, 0);
}

}  // namespace

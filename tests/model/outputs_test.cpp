// The table of result variables: every row's switch and interval read the
// run-control field the row names (the Python package finds them by those
// names), and the rows of model-record variables name cells of their own,
// which the writer reads and the gather of a distributed run fills.
#include "model/outputs.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

namespace {

// A run control whose every switch and interval holds a value of its own,
// and the value of each under the name the model gives it.
struct NumberedControl {
  Control_Data c;
  std::map<std::string, int> by_name;
  NumberedControl() {
    using C = control_data_structure;
    const std::pair<const char*, int C::*> kScalars[] = {
        {"gwD", &C::gwD},
        {"surfD", &C::surfD},
        {"snowD", &C::snowD},
        {"rivStg", &C::rivStg},
        {"Rech", &C::Rech},
        {"IsD", &C::IsD},
        {"usD", &C::usD},
        {"gwDInt", &C::gwDInt},
        {"surfDInt", &C::surfDInt},
        {"snowDInt", &C::snowDInt},
        {"rivStgInt", &C::rivStgInt},
        {"RechInt", &C::RechInt},
        {"IsDInt", &C::IsDInt},
        {"usDInt", &C::usDInt},
        {"etInt", &C::etInt},
        {"rivFlxInt", &C::rivFlxInt}};
    int next = 100;
    for (const auto& [name, field] : kScalars) {
      c.*field = next;
      by_name[name] = next++;
    }
    for (int k = 0; k < 3; ++k) {
      c.et[k] = next;
      by_name["et[" + std::to_string(k) + "]"] = next++;
    }
    for (int k = 0; k < 10; ++k) {
      c.rivFlx[k] = next;
      by_name["rivFlx[" + std::to_string(k) + "]"] = next++;
    }
  }
};

TEST(ResultTable, SwitchAndIntervalReadTheFieldsTheyName) {
  const NumberedControl n;
  for (int slot = 0; slot < kNumResultFiles; ++slot) {
    const ResultOutput& o = kResultOutputs[slot];
    SCOPED_TRACE(o.extension);
    ASSERT_EQ(n.by_name.count(o.on.name), 1u) << o.on.name;
    ASSERT_EQ(n.by_name.count(o.interval.name), 1u) << o.interval.name;
    EXPECT_EQ(o.on(n.c), n.by_name.at(o.on.name));
    EXPECT_EQ(o.interval(n.c), n.by_name.at(o.interval.name));
  }
}

TEST(ResultTable, RecordRowsNameCellsOfTheirOwn) {
  // One element and one segment, every record cell a value of its own.
  model_data_structure m;
  m.EleET.assign(1, {1, 2, 3});
  m.EleIS.assign(1, 4);
  m.EleSnowGrnd.assign(1, 5);
  m.EleSnowCanopy.assign(1, 6);
  m.Recharge.assign(1, 7);
  m.EleViR.assign(1, 8);
  m.FluxRiv.assign(1, {});
  for (int c = 0; c < kNumRivFlux; ++c) m.FluxRiv[0][c] = 10 + c;
  std::set<const realtype*> seen;
  for (int slot = 0; slot < kNumResultFiles; ++slot) {
    const ResultOutput& o = kResultOutputs[slot];
    SCOPED_TRACE(o.extension);
    if (o.from_state) continue;
    const auto cells = RecordCells(m, o.source, 0);
    ASSERT_GE(cells.count, 1);
    EXPECT_EQ(cells.count, RecordCellCount(o.source));
    realtype sum = 0;
    for (int c = 0; c < cells.count; ++c) {
      // A cell carried by two rows would be gathered twice; one carried by
      // none would be missing on the first process.
      EXPECT_TRUE(seen.insert(cells.cell[c]).second);
      sum += *cells.cell[c];
    }
    EXPECT_EQ(RecordValue(m, o.source, 0), sum);
  }
  // Every record variable of an element and a segment has its row.
  EXPECT_EQ(seen.size(), 3u + 1 + 2 + 1 + 1 + kNumRivFlux);
  EXPECT_EQ(RecordCellCount(-1), 0);
  EXPECT_EQ(RecordValue(m, -1, 0), 0);
}

}  // namespace

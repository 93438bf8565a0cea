// The table of result variables: every row's switch and interval read the
// run-control field the row names (the Python package finds them by those
// names).
#include "model/outputs.hpp"

#include <gtest/gtest.h>

#include <map>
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

}  // namespace

// The floor under the solver's step: when a window of steps went too slowly
// to finish the run, and which store the message names.
#include "solver/step_floor.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

namespace {

TEST(StepFloor, PaceBelowTheTimeLeftOverTheBudget) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const struct {
    long steps;
    double advanced, left, budget;
    bool below;
  } cases[] = {
      // 10 000 steps over 1 min, 1e6 min left: 1e10 more steps.
      {10000, 1, 1e6, 1e9, true},
      // The same pace with 1e5 min left: 1e9 steps, the budget itself.
      {10000, 1, 1e5, 1e9, false},
      // A storm's onset: 10 000 steps of 6 s over three years to go.
      {10000, 1000, 1.6e6, 1e9, false},
      // No advance at all can never finish; nothing left always can.
      {10000, 0, 1, 1e9, true},
      {10000, 0, 0, 1e9, false},
      // No budget, no floor.
      {10000, 0, 1e6, 0, false},
      // A step count of zero measures nothing.
      {0, 0, 1e6, 1e9, false},
      // A pace that overflows is below any floor; a NaN advance too.
      {10000, 1e-300, 1e300, 1e9, true},
      {10000, nan, 1, 1e9, true},
      {10000, 1, inf, 1e9, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(BelowStepFloor(c.steps, c.advanced, c.left, c.budget), c.below)
        << c.steps << " steps over " << c.advanced << " min, " << c.left
        << " min left, budget " << c.budget;
  }
}

TEST(StepFloor, WindowScalesWithTheBudgetWithinItsBounds) {
  EXPECT_EQ(StepPaceWindow(1e9), 10000);
  EXPECT_EQ(StepPaceWindow(1e15), 10000);
  EXPECT_EQ(StepPaceWindow(1e7), 100);
  EXPECT_EQ(StepPaceWindow(100), 10);
  EXPECT_EQ(StepPaceWindow(0), 10000);
}

// Two elements and one segment: the entry of the largest weighted error is
// named by its store and its element or segment, whatever its sign.
TEST(StepFloor, StrugglingStoreNamesEveryKindOfStore) {
  model_data_structure m;
  m.NumEle = 2;
  m.NumRiv = 1;
  const char* const kNames[] = {
      "the ponded surface water of element 1",
      "the ponded surface water of element 2",
      "the unsaturated zone of element 1",
      "the unsaturated zone of element 2",
      "the saturated zone of element 1",
      "the saturated zone of element 2",
      "the channel stage of segment 1",
      "the bed store of segment 1",
  };
  for (long at = 0; at < 8; ++at) {
    std::vector<realtype> error(8, 1e-6), weights(8, 1e3);
    error[at] = -0.5;             // a weighted error of 500
    weights[(at + 1) % 8] = 1e5;  // 0.1: large weight, small error
    const std::string text =
        StrugglingStore(m, error.data(), weights.data(), 8);
    EXPECT_EQ(text, std::string(kNames[at]) +
                        " (its estimated local error 500 times its tolerance)");
  }
  EXPECT_EQ(StrugglingStore(m, nullptr, nullptr, 8), "");
}

}  // namespace

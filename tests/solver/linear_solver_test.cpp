// The trade of a run left to auto from the unpreconditioned Krylov method
// to the factorised Newton matrix.
#include "solver/linear_solver.hpp"

#include <gtest/gtest.h>

namespace {

// The trade comes with enough steps, convergence failures on more than one
// step in kTradeStepsPerFailure and a mesh small enough to factorise; never
// on a few steps' evidence, on a run that converges, or on a large mesh.
TEST(LinearSolverTrade, NeedsStepsFailuresAndASmallMesh) {
  const struct {
    long steps, conv_fails, stores;
    bool trades;
  } cases[] = {
      // The prepared catchment at its storm: 1 543 elements, failures on
      // one step in 30.
      {31000, 1177, 4700, true},
      {kTradeMinSteps, kTradeMinSteps / kTradeStepsPerFailure + 1, 4700, true},
      // Exactly one failure in kTradeStepsPerFailure steps is no trade.
      {5000, 5000 / kTradeStepsPerFailure, 4700, false},
      // Too few steps to judge, however many failed.
      {kTradeMinSteps - 1, kTradeMinSteps - 1, 4700, false},
      // An easy run: hardly a failure.
      {5800, 3, 4700, false},
      // The factorisation of a large mesh costs more than it saves.
      {31000, 1177, kTradeMaxStores, true},
      {31000, 1177, kTradeMaxStores + 1, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TradesForFactorisation(c.steps, c.conv_fails, c.stores), c.trades)
        << c.steps << " steps, " << c.conv_fails << " failures, " << c.stores
        << " stores";
  }
}

}  // namespace

// Right-hand side: no exchange takes water from an empty store. For every
// exchange, the store on the side the water would leave is emptied and the
// heads are set so that water would leave it; the flux out of it must be 0.
// The cases the laws as first written get wrong show that fault with the
// unlimited exchanges switched on, and a prescribed outflow that cannot be
// delivered is the place's shortfall.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "model/f_fixture.hpp"
#include "model/flux_laws.hpp"

namespace {

using rhs_test::Catchment;
using rhs_test::Constant;
using rhs_test::Watershed;

// The catchment of f_fixture.hpp (four elements around a centre node, three
// segments joining at segment 3) with water in every store.
void Wet(Watershed& w, int outlet, std::array<int, 4> bc = {0, 0, 0, 0}) {
  Catchment(w, 55, 45, bc, outlet);
  w.Complete();
  for (int i = 0; i < w.N(); ++i) {
    w.Surf(i) = 0.01;
    w.Unsat(i) = 0.5;
    w.GW(i) = 3;
  }
  for (int k = 0; k < w.R(); ++k) {
    w.Stage(k) = 0.4;
    w.Bed(k) = 4;
  }
}

// Two triangles without a river (TwoTriangles), the second 4 m higher, with
// water in every store.
void WetPair(Watershed& w) {
  // With equal depths in both elements the difference in height alone drives the flow, out of
  // element 1 and into element 0.
  rhs_test::TwoTriangles(w, 10, 14);
  w.Complete();
  for (int i = 0; i < w.N(); ++i) {
    w.Surf(i) = 0.01;
    w.Unsat(i) = 0.5;
    w.GW(i) = 3;
  }
}

// One row of the table below. The setup receives a blank watershed and must build it before
// changing anything. Where the model counts the exchange as positive into the emptied store, the
// row's function negates it, so that a positive result means the same in every row.
struct EmptyCase {
  const char* what;
  std::function<void(Watershed&)> setup;
  // The flux out of the emptied store (positive: leaving it).
  std::function<realtype(const Watershed&)> leaving;
  bool mended;  // the laws as first written take water from the empty store
};

const model_data_structure& M(const Watershed& w) { return w.m; }

TEST(EmptyStore, NoExchangeDrawsOnAnEmptyStore) {
  const EmptyCase cases[] = {
      {"prescribed overland outflow from a dry surface",
       [](Watershed& w) {
         // The outlet code picks the law at segment 3: -1 a prescribed depth, -2 a prescribed
         // discharge, -3 normal depth, -4 critical depth. Rows that are not about the outlet use
         // -4, which needs no series.
         Wet(w, -4, {3, 0, 0, 0});
         // The size of an edge code is the one-based number of its series: code 3 reads entry 2,
         // code -2 entry 1 and code 1 entry 0. A positive flux series means outflow.
         w.m.TSD_EleBC[2] = Constant(5.0);
         w.Surf(0) = 0;
       },
       [](const Watershed& w) { return M(w).FluxSurf[0][2]; }, true},
      {"prescribed groundwater outflow from an empty saturated zone",
       [](Watershed& w) {
         Wet(w, -4, {-2, 0, 0, 0});
         w.m.TSD_EleBC[1] = Constant(3.0);
         w.GW(0) = 0;
       },
       [](const Watershed& w) { return M(w).FluxSub[0][2]; }, true},
      {"prescribed discharge from an empty channel",
       [](Watershed& w) {
         Wet(w, -2);
         w.m.TSD_Riv[0] = Constant(12.5);
         w.Stage(2) = 0;
       },
       [](const Watershed& w) { return M(w).FluxRiv[2][1]; }, true},
      {"water rising from an empty bed whose bottom lies above the channel's",
       [](Watershed& w) {
         Wet(w, -4);
         // The bed elements follow the N land elements, so this is the bed of segment 3. Raised by
         // 0.5 m, even an empty bed has its head above that of the empty channel, and water would
         // rise.
         w.m.Ele[w.N() + 2].zmin = w.m.Riv[2].zmin + 0.5;
         w.Bed(2) = 0;
         w.Stage(2) = 0;
       },
       [](const Watershed& w) { return -M(w).FluxRiv[2][6]; }, true},
      {"transpiration of roots reaching an empty saturated zone",
       [](Watershed& w) {
         Wet(w, -4);
         w.m.Ele[0].RzD = 50;  // deeper than the aquifer
         w.GW(0) = 0;
         w.Unsat(0) = 0;
       },
       [](const Watershed& w) { return M(w).EleET[0][1]; }, true},
      {"ground evaporation from an empty saturated zone under an "
       "infiltration layer reaching the aquifer bottom",
       [](Watershed& w) {
         Wet(w, -4);
         // A layer deeper than the aquifer is thick puts even a water table at the bottom inside
         // it: a depth of 0 still exceeds thickness minus 50. The evaporation is then charged to
         // the saturated zone.
         w.m.Ele[0].infD = 50;
         w.GW(0) = 0;
         w.Surf(0) = 0;
       },
       [](const Watershed& w) { return M(w).EleET[0][2]; }, true},
      {"channel flow out of an empty segment",
       [](Watershed& w) {
         Wet(w, -4);
         w.Stage(0) = 0;
         // Segment 1 drains into segment 3. Emptying the receiver too keeps its water from
         // standing against the flow, so the fall of the channel points out of segment 1.
         w.Stage(2) = 0;
       },
       [](const Watershed& w) { return M(w).FluxRiv[0][1]; }, false},
      {"bed flow out of an empty bed",
       [](Watershed& w) {
         Wet(w, -4);
         w.Bed(0) = 0;
         w.Bed(2) = 0;
       },
       [](const Watershed& w) { return M(w).FluxRiv[0][9]; }, false},
      {"weir flow from a dry bank into a low river",
       [](Watershed& w) {
         Wet(w, -4);
         w.Surf(0) = 0;
         // The low stage keeps the river from spilling over the bank, which would turn the flow
         // round.
         w.Stage(2) = 0.1;
       },
       [](const Watershed& w) { return -M(w).FluxRiv[2][2]; }, false},
      {"groundwater flow from an empty channel to its banks",
       [](Watershed& w) {
         Wet(w, -4);
         // Elements 1 and 2 are the two banks of segment 3. Both tables lie on the same side of
         // the channel's head, so the two fluxes summed below share a sign and cannot hide each
         // other by cancelling.
         w.GW(0) = w.GW(1) = 0.5;  // water tables below the channel bottom
         w.Stage(2) = 0;
       },
       [](const Watershed& w) {
         return M(w).FluxRiv[2][4] + M(w).FluxRiv[2][5];
       },
       false},
      {"groundwater flow from an empty bank above the channel's water",
       [](Watershed& w) {
         Wet(w, -4);
         // As with the raised bed, the lift gives the empty bank a head 0.5 m above the empty
         // channel, so water would run towards the river.
         w.m.Ele[0].zmin = w.m.Riv[2].zmin + 0.5;
         w.GW(0) = 0;
         w.Stage(2) = 0;
       },
       [](const Watershed& w) { return -M(w).FluxRiv[2][4]; }, false},
      {"groundwater flow from an empty bed to its banks",
       [](Watershed& w) {
         Wet(w, -4);
         w.GW(0) = w.GW(1) = 0;
         w.Bed(2) = 0;
       },
       [](const Watershed& w) {
         return M(w).FluxRiv[2][7] + M(w).FluxRiv[2][8];
       },
       false},
      {"leakage of an empty channel into its bed",
       [](Watershed& w) {
         Wet(w, -4);
         w.Bed(2) = 0;
         w.Stage(2) = 0;
       },
       [](const Watershed& w) { return M(w).FluxRiv[2][6]; }, false},
      {"outlet at a prescribed depth below an empty channel",
       [](Watershed& w) {
         Wet(w, -1);
         w.m.TSD_Riv[0] = Constant(0);
         w.Stage(2) = 0;
       },
       [](const Watershed& w) { return M(w).FluxRiv[2][1]; }, false},
      {"outlet at normal depth from an empty channel",
       [](Watershed& w) {
         Wet(w, -3);
         w.Stage(2) = 0;
       },
       [](const Watershed& w) { return M(w).FluxRiv[2][1]; }, false},
      {"outlet at critical depth from an empty channel",
       [](Watershed& w) {
         Wet(w, -4);
         w.Stage(2) = 0;
       },
       [](const Watershed& w) { return M(w).FluxRiv[2][1]; }, false},
      {"prescribed-head outflow from an empty saturated zone",
       [](Watershed& w) {
         Wet(w, -4, {1, 0, 0, 0});
         w.m.TSD_EleBC[0] = Constant(0);  // head below the aquifer bottom
         w.GW(0) = 0;
       },
       [](const Watershed& w) { return M(w).FluxSub[0][2]; }, false},
      {"groundwater flow from an empty element to a lower neighbour",
       [](Watershed& w) {
         WetPair(w);
         // Element 2 is the higher one, so its bare bottom is still a head above its neighbour's
         // water table.
         w.GW(1) = 0;
         w.GW(0) = 0.1;  // water table below the empty element's bottom
       },
       [](const Watershed& w) { return M(w).FluxSub[1][0]; }, false},
      {"overland flow from a dry element to a lower neighbour",
       [](Watershed& w) {
         WetPair(w);
         w.Surf(1) = 0;
       },
       [](const Watershed& w) { return M(w).FluxSurf[1][0]; }, false},
      {"infiltration from a dry surface",
       [](Watershed& w) {
         Wet(w, -4);
         w.Surf(0) = 0;
       },
       [](const Watershed& w) { return M(w).EleViR[0]; }, false},
      {"recharge from an empty unsaturated zone",
       [](Watershed& w) {
         Wet(w, -4);
         w.Unsat(0) = 0;
         w.GW(0) = 0;
       },
       [](const Watershed& w) { return M(w).Recharge[0]; }, false},
      {"capillary rise from an empty saturated zone",
       [](Watershed& w) {
         Wet(w, -4);
         w.GW(0) = 0;
       },
       [](const Watershed& w) { return -M(w).Recharge[0]; }, false},
      {"transpiration from a dry soil above the water table",
       [](Watershed& w) {
         Wet(w, -4);
         // The same stores are empty as in the row with the deep roots, but here the root depth is
         // left alone and the roots end above the water table. That is why this row is not marked
         // as mended.
         w.GW(0) = 0;
         w.Unsat(0) = 0;
       },
       [](const Watershed& w) { return M(w).EleET[0][1]; }, false},
      {"ground evaporation from a dry soil",
       [](Watershed& w) {
         Wet(w, -4);
         w.Surf(0) = 0;
         w.Unsat(0) = 0;
       },
       [](const Watershed& w) { return M(w).EleET[0][2]; }, false},
  };
  for (const EmptyCase& c : cases) {
    SCOPED_TRACE(c.what);
    Watershed w;
    c.setup(w);
    ASSERT_EQ(w.Eval(), 0);
    // Exactly zero and not merely small: a tiny leak would still draw on an empty store. The
    // negated rows may yield -0.0, which compares equal to 0.
    EXPECT_EQ(c.leaving(w), 0);
    if (c.mended) {
      // The same state is evaluated again with only the switch changed. A positive flux now proves
      // that the setup does pull on the store, so the zero above comes from the limit and not from
      // a missing gradient.
      w.m.UnlimitedExchanges = true;
      w.Eval();
      EXPECT_GT(c.leaving(w), 0) << "the first laws deliver here";
    }
  }
}

// A store shallower than the dry depth delivers a prescribed outflow in
// proportion to its depth; the rest is the place's shortfall, and an inflow
// is never limited.
TEST(EmptyStore, PrescribedOutflowFallsShortByWhatTheStoreLacks) {
  struct Case {
    const char* what;
    int outlet;
    std::array<int, 4> bc;
    // Applied after Wet, which would otherwise overwrite the depth and the series.
    std::function<void(Watershed&, realtype q, realtype depth)> set;
    std::function<realtype(const Watershed&)> flux, shortfall;
  };
  const Case cases[] = {
      {"overland flux edge",
       -4,
       {3, 0, 0, 0},
       [](Watershed& w, realtype q, realtype d) {
         w.m.TSD_EleBC[2] = Constant(q);
         w.Surf(0) = d;
       },
       [](const Watershed& w) { return M(w).FluxSurf[0][2]; },
       [](const Watershed& w) { return M(w).EdgeShortfall[0][2]; }},
      {"groundwater flux edge",
       -4,
       {-2, 0, 0, 0},
       [](Watershed& w, realtype q, realtype d) {
         w.m.TSD_EleBC[1] = Constant(q);
         w.GW(0) = d;
       },
       [](const Watershed& w) { return M(w).FluxSub[0][2]; },
       [](const Watershed& w) { return M(w).EdgeShortfall[0][2]; }},
      {"outlet discharge",
       -2,
       {0, 0, 0, 0},
       [](Watershed& w, realtype q, realtype d) {
         w.m.TSD_Riv[0] = Constant(q);
         w.Stage(2) = d;
       },
       [](const Watershed& w) { return M(w).FluxRiv[2][1]; },
       [](const Watershed& w) { return M(w).RivShortfall[2]; }},
  };
  // The delivered share is depth over kDryDepth, capped at 1: a quarter of the dry depth passes 2
  // of 8, the full dry depth or more passes all 8. The inflow of -6 enters even an empty store
  // whole.
  const struct {
    realtype q, depth, delivered;
  } levels[] = {{8, 0, 0},         {8, 0.25 * kDryDepth, 2},
                {8, kDryDepth, 8}, {8, 1, 8},
                {-6, 0, -6},       {0, 0, 0}};
  for (const Case& c : cases) {
    for (const auto& l : levels) {
      SCOPED_TRACE(std::string(c.what) + ", series " + std::to_string(l.q) +
                   ", depth " + std::to_string(l.depth));
      Watershed w;
      Wet(w, c.outlet, c.bc);
      c.set(w, l.q, l.depth);
      w.Eval();
      EXPECT_DOUBLE_EQ(c.flux(w), l.delivered);
      // What is delivered and what falls short add up to the series: 8 - 2 = 6 at a quarter of the
      // dry depth. An inflow or a zero series must report no shortfall.
      EXPECT_DOUBLE_EQ(c.shortfall(w), l.q > 0 ? l.q - l.delivered : 0);
    }
  }
}

}  // namespace

// Right-hand side: the working copy of the state, lateral fluxes between
// elements and through the boundary, and the vertical fluxes of an element.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "model/f_fixture.hpp"

namespace {

using rhs_test::Catchment;
using rhs_test::Constant;
using rhs_test::TwoTriangles;
using rhs_test::Watershed;

constexpr realtype kNaN = std::numeric_limits<realtype>::quiet_NaN();
constexpr realtype kInf = std::numeric_limits<realtype>::infinity();

// ---------------------------------------------------------------------------
// Opening
// ---------------------------------------------------------------------------

TEST(Opening, WorkingCopyClearsBadEntriesAndLeavesTheStateAlone) {
  Watershed w;
  Catchment(w, 55, 45, {0, 1, 3, -2}, -4);
  w.Complete();
  const int n = StateSize(w.m);
  const realtype values[] = {0.02, -0.01, kNaN, kInf, -kInf, 0.0};
  for (int i = 0; i < n; ++i) w.Y(i) = values[i % 6] + (i % 6 == 0 ? i : 0);
  for (int i = 0; i < n; ++i) NV_Ith_S(w.dy(), i) = kNaN;
  for (auto& row : w.m.FluxRiv) row.fill(kNaN);
  EXPECT_EQ(w.Eval(), 0);
  std::vector<realtype> first(n);
  for (int i = 0; i < n; ++i) {
    const realtype y = values[i % 6] + (i % 6 == 0 ? i : 0);
    if (i % 6 == 0) {
      EXPECT_EQ(w.m.DummyY[i], y);
    } else {
      EXPECT_EQ(w.m.DummyY[i], 0) << "entry " << i;
    }
    if (std::isnan(y)) {
      EXPECT_TRUE(std::isnan(w.Y(i)));
    } else {
      EXPECT_EQ(w.Y(i), y);  // the solver's vector is not touched
    }
    EXPECT_TRUE(std::isfinite(w.DY(i))) << "entry " << i;
    first[i] = w.DY(i);
  }
  // Accumulators start from zero at every call: a second call repeats.
  EXPECT_EQ(w.Eval(), 0);
  for (int i = 0; i < n; ++i) EXPECT_EQ(w.DY(i), first[i]) << "entry " << i;
}

TEST(Opening, MacroporeDepthIsLimitedToTheAquiferForGood) {
  for (realtype gw4 : {0.2, 0.0}) {
    SCOPED_TRACE(gw4);
    Watershed w;
    Catchment(w, 55, 45, {0, 0, 0, 0}, -4);
    w.Complete();
    const element &e3 = w.m.Ele[2], &e4 = w.m.Ele[3];
    ASSERT_GT(e3.macD, e3.zmax - e3.zmin);
    w.m.Ele[3].macD = 20;  // deeper than its aquifer, in a later element
    w.GW(0) = 0.3;
    w.GW(3) = gw4;  // its water table lies above that of element 1
    w.Eval();
    EXPECT_EQ(e3.macD, e3.zmax - e3.zmin);
    EXPECT_EQ(e4.macD, e4.zmax - e4.zmin);
    // Elements 1 and 4 see the same conductivities across their edge from
    // the first evaluation on: equal and opposite, finite fluxes.
    EXPECT_TRUE(std::isfinite(w.m.FluxSub[0][1]));
    EXPECT_EQ(w.m.FluxSub[0][1], -w.m.FluxSub[3][0]);
    if (gw4 > 0) {
      EXPECT_LT(w.m.FluxSub[0][1], 0);
    }
    w.Eval();
    EXPECT_EQ(e4.macD, e4.zmax - e4.zmin);
  }
}

TEST(Opening, EveryStateGivesFiniteDerivatives) {
  // Stores at and around their limits, over-full, empty, and the undefined
  // values a failed solver trial can leave behind.
  for (int mode : {1, 2}) {
    Watershed w;
    Catchment(w, 50, 50, {1, 3, -2, 0}, -1);
    w.Complete();
    w.m.SurfMode = mode;
    const int N = w.N(), R = w.R(), n = StateSize(w.m);
    std::mt19937 rng(99 + mode);
    auto pick = [&](std::initializer_list<realtype> v) {
      return *(v.begin() + rng() % v.size());
    };
    for (int trial = 0; trial < 3000; ++trial) {
      for (int i = 0; i < N; ++i) {
        const element& e = w.m.Ele[i];
        const realtype aq = e.zmax - e.zmin;
        w.Surf(i) = pick({0, 1e-12, 0.0005, 0.02, 3, -1, kNaN, kInf});
        w.GW(i) = pick({0, 1e-12, aq - e.infD, aq - e.RzD, aq - e.macD, aq,
                        1.5 * aq, 0.3 * aq, -2, kNaN});
        const realtype room = aq - w.GW(i);
        w.Unsat(i) = pick({0, 1e-12, room, 0.5 * room, 2 * room, 1, kNaN});
      }
      for (int k = 0; k < R; ++k) {
        const realtype d = w.m.Riv[k].depth;
        w.Stage(k) = pick({0, 1e-12, 0.0005, d, d + 1e-9, 5, -1, kNaN});
        w.Bed(k) = pick({0, 1e-12, 3, 7, 20, -1, kNaN, kInf});
      }
      ASSERT_EQ(w.Eval(), 0);
      for (int i = 0; i < n; ++i) {
        ASSERT_TRUE(std::isfinite(w.DY(i)))
            << "mode " << mode << " trial " << trial << " entry " << i;
      }
    }
  }
}

// ---------------------------------------------------------------------------
// Lateral fluxes between elements
// ---------------------------------------------------------------------------

TEST(Lateral, KinematicWaveIsConservativeAcrossAnEdge) {
  for (realtype z2 : {10.0, 12.0, 10.000001}) {
    SCOPED_TRACE(z2);
    Watershed w;
    TwoTriangles(w, 10, z2);
    w.Complete();
    w.m.SurfMode = 1;
    w.Surf(0) = 0.01;
    w.Surf(1) = 0.02;
    w.Eval();
    const element &e1 = w.m.Ele[0], &e2 = w.m.Ele[1];
    const realtype dist = std::hypot(e1.x - e2.x, e1.y - e2.y);
    const realtype slope = (e2.zmax - e1.zmax) / dist;
    // Element 2 is the upper one: its depth flows, at its own slope.
    const realtype sf = std::max(slope, 5e-8);
    const realtype q = e2.edge[0] * 0.02 * std::pow(0.02, 2.0 / 3) * slope /
                       (e2.Rough * std::sqrt(sf));
    EXPECT_NEAR(w.m.FluxSurf[1][0], q, 1e-12 * std::fabs(q) + 1e-300);
    EXPECT_EQ(w.m.FluxSurf[0][0], -w.m.FluxSurf[1][0]);
    if (z2 == 10.0) {
      EXPECT_EQ(w.m.FluxSurf[1][0], 0);
    }
  }
}

// Gradient of the plane through three points, from the normal vector.
std::array<realtype, 2> PlaneGradient(const element& e) {
  const realtype ax = e.surfX[1] - e.surfX[0], ay = e.surfY[1] - e.surfY[0],
                 ah = e.surfH[1] - e.surfH[0];
  const realtype bx = e.surfX[2] - e.surfX[0], by = e.surfY[2] - e.surfY[0],
                 bh = e.surfH[2] - e.surfH[0];
  const realtype nx = ay * bh - ah * by, ny = ah * bx - ax * bh,
                 nh = ax * by - ay * bx;
  return {-nx / nh, -ny / nh};
}

TEST(Lateral, DiffusionWaveFollowsTheWaterSurfacePlanes) {
  Watershed w;
  TwoTriangles(w, 10, 10);
  w.Complete();
  // The two-point law: the planes set the friction slope only.
  w.m.laws.twoPoint = true;
  w.Surf(0) = 0.05;
  w.Surf(1) = 0.05;
  w.Eval();
  // A flat, level water surface: no slope, no flow.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(w.m.Ele[i].dhBYdx, 0);
    EXPECT_EQ(w.m.Ele[i].dhBYdy, 0);
    EXPECT_EQ(w.m.FluxSurf[i][0], 0);
  }
  w.Surf(0) = 0.1;
  w.Eval();
  const element &e1 = w.m.Ele[0], &e2 = w.m.Ele[1];
  EXPECT_EQ(e1.surfH[0], 10.05);  // the neighbour's water surface
  EXPECT_EQ(e1.surfH[1], 10.1);   // boundary: its own
  for (const element* e : {&e1, &e2}) {
    const auto g = PlaneGradient(*e);
    EXPECT_NEAR(e->dhBYdx, g[0], 1e-15);
    EXPECT_NEAR(e->dhBYdy, g[1], 1e-15);
  }
  const realtype dist = std::hypot(e1.x - e2.x, e1.y - e2.y);
  const realtype grad = 0.05 / dist;
  const realtype sf = 0.5 * (std::hypot(e1.dhBYdx, e1.dhBYdy) +
                             std::hypot(e2.dhBYdx, e2.dhBYdy));
  const realtype q = e1.edge[0] * 0.1 * std::pow(0.1, 2.0 / 3) * grad /
                     (e1.Rough * std::sqrt(sf));
  EXPECT_NEAR(w.m.FluxSurf[0][0], q, 1e-12 * q);
  EXPECT_EQ(w.m.FluxSurf[1][0], -w.m.FluxSurf[0][0]);
}

TEST(Lateral, GroundwaterFlowsDownTheHeadGradient) {
  Watershed w;
  TwoTriangles(w, 10, 10);
  w.Complete();
  const element &e1 = w.m.Ele[0], &e2 = w.m.Ele[1];
  w.GW(0) = 3;
  w.GW(1) = 3 + (e1.zmin - e2.zmin);  // equal heads
  w.Eval();
  EXPECT_EQ(w.m.FluxSub[0][0], 0);
  EXPECT_EQ(w.m.FluxSub[1][0], 0);
  w.GW(1) = 4;
  const realtype dist = std::hypot(e1.x - e2.x, e1.y - e2.y);
  const realtype q =
      e2.KsatH * ((e2.zmin + 4) - (e1.zmin + 3)) / dist * 4 * e2.edge[0];
  // The law carries the flow by the upstream thickness, 4 m.
  w.Eval();
  EXPECT_NEAR(w.m.FluxSub[1][0], q, 1e-12 * q);
  EXPECT_EQ(w.m.FluxSub[0][0], -w.m.FluxSub[1][0]);
  // With --dupuit-faces by the upstream thickness carried to the face,
  // between the 3 m downstream and the 4 m upstream.
  w.m.laws.dupuitFaces = true;
  w.Eval();
  EXPECT_LT(w.m.FluxSub[1][0], q);
  EXPECT_GT(w.m.FluxSub[1][0], q * 3 / 4);
  EXPECT_EQ(w.m.FluxSub[0][0], -w.m.FluxSub[1][0]);
}

// ---------------------------------------------------------------------------
// Boundary edges
// ---------------------------------------------------------------------------

// Distance from point (px, py) to the line through (ax, ay) and (bx, by).
realtype LineDistance(realtype px, realtype py, realtype ax, realtype ay,
                      realtype bx, realtype by) {
  return std::fabs((bx - ax) * (ay - py) - (ax - px) * (by - ay)) /
         std::hypot(bx - ax, by - ay);
}

TEST(Boundary, EachCodeSetsItsFluxesAndOnlyThose) {
  // Triangle (0,0), (120,0), (30,90): not right-angled.
  Watershed w;
  w.AddNode(0, 0, 4, 10);
  w.AddNode(120, 0, 4, 10);
  w.AddNode(30, 90, 4, 10);
  w.AddElement({1, 2, 3}, {0, 0, 0}, {1, 3, -2});
  w.m.TSD_EleBC = {Constant(8.0), Constant(-3.0), Constant(2.5)};
  w.Complete();
  w.GW(0) = 2;
  w.Surf(0) = 0.3;
  // The head's gradient from the circumcentre, with --dupuit-faces from the
  // centroid.
  w.Eval();
  const element& e = w.m.Ele[0];
  // Code 1: Darcy inflow from the prescribed head, through its depth.
  const realtype cx = 60, cy = 30;  // circumcentre of the triangle
  const realtype dist = LineDistance(cx, cy, 120, 0, 30, 90);
  const realtype q =
      e.KsatH * ((2 + e.zmin) - 8.0) / dist * (8.0 - e.zmin) * e.edge[0];
  EXPECT_LT(q, 0);
  EXPECT_NEAR(w.m.FluxSub[0][0], q, 1e-12 * std::fabs(q));
  EXPECT_EQ(w.m.FluxSurf[0][0], 0);
  w.m.laws.dupuitFaces = true;
  w.Eval();
  const realtype q_consistent = q * dist / LineDistance(50, 30, 120, 0, 30, 90);
  EXPECT_NEAR(w.m.FluxSub[0][0], q_consistent, 1e-12 * std::fabs(q));
  w.m.laws.dupuitFaces = false;
  // Code 3: overland flux from series 2; no groundwater.
  EXPECT_EQ(w.m.FluxSurf[0][1], 2.5);
  EXPECT_EQ(w.m.FluxSub[0][1], 0);
  // Code -2: groundwater flux from series 1; no overland flow.
  EXPECT_EQ(w.m.FluxSub[0][2], -3.0);
  EXPECT_EQ(w.m.FluxSurf[0][2], 0);

  for (int j = 0; j < 3; ++j) w.m.Ele[0].BC[j] = 0;
  w.Eval();
  for (int j = 0; j < 3; ++j) {
    EXPECT_EQ(w.m.FluxSurf[0][j], 0);
    EXPECT_EQ(w.m.FluxSub[0][j], 0);
  }
}

TEST(Boundary, HeadOnTheHypotenuseUsesTheCentroidDistance) {
  // Right angle at node 3: the circumcentre is the midpoint of edge 2.
  realtype rate[2];
  for (bool clockwise : {false, true}) {
    SCOPED_TRACE(clockwise);
    Watershed w;
    w.AddNode(0, 0, 4, 10);
    w.AddNode(100, 0, 4, 10);
    w.AddNode(50, 50, 4, 10);
    if (clockwise) {
      w.AddElement({2, 1, 3}, {0, 0, 0}, {0, 0, 1});
    } else {
      w.AddElement({1, 2, 3}, {0, 0, 0}, {0, 0, 1});
    }
    w.m.TSD_EleBC = {Constant(5.0)};
    w.Complete();
    w.GW(0) = 3;  // head 7 above the boundary head 5
    w.Eval();
    const element& e = w.m.Ele[0];
    EXPECT_EQ(e.area, clockwise ? -2500 : 2500);
    const realtype dist = LineDistance(e.x, e.y, 0, 0, 100, 0);
    const realtype q = e.KsatH * (7.0 - 5.0) / dist * 3 * e.edge[2];
    EXPECT_NEAR(w.m.FluxSub[0][2], q, 1e-12 * q);
    rate[clockwise] = w.DY(2);
  }
  // The outflow acts on the water table alike whatever the orientation of
  // the vertices.
  EXPECT_NE(rate[0], 0);
  EXPECT_NEAR(rate[0], rate[1], 1e-12 * std::fabs(rate[0]));
}

// ---------------------------------------------------------------------------
// Vertical fluxes of one element: no lateral exchange (all edges closed).
// ---------------------------------------------------------------------------

class Column : public ::testing::Test {
 protected:
  void SetUp() override {
    w.AddNode(0, 0, 4, 10);
    w.AddNode(100, 0, 4, 10);
    w.AddNode(0, 100, 4, 10);
    w.AddElement({1, 2, 3}, {0, 0, 0});
    w.Complete();
  }
  // Derivatives back in m/day of water.
  realtype SurfRate() const { return w.DY(0) * 1440; }
  realtype UnsatRate() const { return w.DY(1) * 1440 * e().Porosity; }
  realtype GWRate() const { return w.DY(2) * 1440 * e().Porosity; }
  const element& e() const { return w.m.Ele[0]; }
  realtype ViR() const { return w.m.EleViR[0]; }
  realtype Rech() const { return w.m.Recharge[0]; }
  realtype ET1() const { return w.m.EleET[0][1]; }
  realtype ET2() const { return w.m.EleET[0][2]; }
  Watershed w;
};

// Aquifer 6 m deep, infiltration layer 0.5 m, root zone 1 m.

TEST_F(Column, EmptyStoresWithoutRainStayEmpty) {
  w.m.EleNetPrep[0] = 0;
  w.Eval();
  EXPECT_EQ(w.DY(0), 0);
  EXPECT_EQ(w.DY(1), 0);
  EXPECT_EQ(w.DY(2), 0);
}

TEST_F(Column, ShallowWaterTableInfiltratesStraightToGroundwater) {
  w.GW(0) = 5.8;
  w.Unsat(0) = 0.05;
  w.Eval();  // dry surface, downward gradient: nothing enters
  EXPECT_EQ(ViR(), 0);
  EXPECT_EQ(Rech(), 0);
  w.Surf(0) = 0.01;
  w.Eval();
  // The pond presses on the water table 0.2 m down the 0.5 m layer in the
  // share the column has room for.
  const realtype grad = (10 + 0.01 * PondHeadShare(0.2, 0.5) - 9.8) / 0.5;
  const realtype k =
      e().macKsatV * e().hAreaF + (1 - e().hAreaF) * e().infKsatV;
  EXPECT_NEAR(ViR(), k * grad, 1e-15);
  EXPECT_EQ(Rech(), ViR());
  EXPECT_EQ(UnsatRate(), 0);  // no net infiltration term, roots in the GW
  EXPECT_NEAR(GWRate(), Rech() - ET1(), 1e-15);
  EXPECT_NEAR(SurfRate(), 0.01 - ViR() - ET2(), 1e-15);
  w.Surf(0) = 0;
  w.GW(0) = 6.2;  // above the ground: exfiltration stays
  w.Eval();
  EXPECT_LT(ViR(), 0);
  EXPECT_NEAR(GWRate(), Rech() - ET2() - ET1(), 1e-15);
}

// A saturated zone a metre above the ground under a 3 m pond (a hollow
// filled by an overtopping channel, a bank fed by a channel standing above
// it) returns its water to the pond, the water moving from one store to the
// other; with the pond's full head on it (--no-return-flow) it took more from
// the pond until it stood as high above the ground as the pond.
TEST_F(Column, SaturatedZoneAboveTheGroundReturnsItsWaterUnderAPond) {
  w.m.EleNetPrep[0] = 0;
  w.Surf(0) = 3;
  w.GW(0) = 7;
  for (const bool returnFlow : {true, false}) {
    SCOPED_TRACE(returnFlow ? "return flow" : "the pond's full head");
    w.m.laws.returnFlow = returnFlow;
    w.Eval();
    if (returnFlow) {
      EXPECT_LT(ViR(), 0);
      EXPECT_LT(GWRate(), 0);
    } else {
      EXPECT_GT(ViR(), 0);
      EXPECT_GT(GWRate(), 0);
    }
    // What the saturated zone gives the pond gains, less evapotranspiration.
    EXPECT_NEAR(SurfRate() + UnsatRate() + GWRate(), -ET1() - ET2(), 1e-12);
  }
}

// A pond over an unsaturated zone that has filled its room above the water
// table: the zone takes from the pond what it passes on to the water table,
// and the rest of the pond stays (as first written, --no-return-flow, the
// zone kept filling beyond its room).
TEST_F(Column, FullUnsaturatedZoneTakesFromAPondOnlyWhatItPassesOn) {
  w.m.EleNetPrep[0] = 0;
  w.Surf(0) = 1;
  w.GW(0) = 2;
  w.Unsat(0) = 4;  // all of the 4 m deficit
  for (const bool returnFlow : {true, false}) {
    SCOPED_TRACE(returnFlow ? "limited by its room" : "as first written");
    w.m.laws.returnFlow = returnFlow;
    w.Eval();
    EXPECT_GT(Rech(), 0);
    if (returnFlow) {
      EXPECT_NEAR(ViR(), Rech(), 1e-15);
      EXPECT_LE(UnsatRate(), 0);
    } else {
      EXPECT_GT(ViR(), Rech());
      EXPECT_GT(UnsatRate(), 0);
    }
    EXPECT_NEAR(SurfRate() + UnsatRate() + GWRate(), -ET1() - ET2(), 1e-12);
  }
}

TEST_F(Column, DryUnsaturatedZoneNeitherEvaporatesNorRecharges) {
  w.m.Ele[0].Alpha = 30;  // a soil that would drain even at saturation 0.1
  w.GW(0) = 2;
  w.Unsat(0) = 0;
  w.Eval();
  EXPECT_EQ(ET2(), 0);   // saturation 0.1 on a dry surface
  EXPECT_EQ(ET1(), 0);   // no water within reach of the roots
  EXPECT_EQ(Rech(), 0);  // a positive recharge is cut
  EXPECT_EQ(UnsatRate(), ViR());
}

TEST_F(Column, CapillaryRiseNeedsGroundwater) {
  w.Unsat(0) = 0.3;  // saturation 0.3/5.5 of the deficit
  w.GW(0) = 0.5;
  w.Eval();
  EXPECT_LT(Rech(), 0);
  EXPECT_NEAR(GWRate(), Rech(), 1e-15);
  w.GW(0) = 0;
  w.Eval();
  EXPECT_EQ(Rech(), 0);
}

TEST_F(Column, GroundEvaporationFromPondOrFromSoilMoisture) {
  w.GW(0) = 2;
  w.Unsat(0) = 2;  // saturation 0.5 of the 4 m deficit
  w.Surf(0) = 0.01;
  w.Eval();
  const realtype wet = ET2();
  EXPECT_GT(wet, 0);
  EXPECT_NEAR(SurfRate(), 0.01 - ViR() - wet, 1e-15);
  w.Surf(0) = 0;
  w.Eval();
  EXPECT_NEAR(ET2(), 0.5 * wet, 1e-15);
  EXPECT_NEAR(UnsatRate(), ViR() - Rech() - ET2() - ET1(), 1e-15);
  EXPECT_NEAR(SurfRate(), 0.01 - ViR(), 1e-15);
}

TEST_F(Column, TranspirationFromTheStoreTheRootsReach) {
  w.Unsat(0) = 0.4;
  w.GW(0) = 5.5;  // inside the root zone
  w.Eval();
  ASSERT_GT(ET1(), 0);
  EXPECT_NEAR(GWRate(), Rech() - ET1(), 1e-15);
  w.GW(0) = 3;  // below it
  w.Eval();
  ASSERT_GT(ET1(), 0);
  EXPECT_NEAR(UnsatRate(), ViR() - Rech() - ET2() - ET1(), 1e-15);
  EXPECT_NEAR(GWRate(), Rech(), 1e-15);
  w.m.TSD_LAI[0] = Constant(0);
  w.Eval();
  EXPECT_EQ(ET1(), 0);
}

TEST_F(Column, CanopyWithoutCapacityIsDry) {
  w.Unsat(0) = 0.4;
  w.GW(0) = 3;
  w.m.EleIS[0] = 0;
  w.Eval();
  const realtype dry = ET1();
  w.m.EleISmax[0] = 0;
  w.m.EleISsnowmax[0] = 0;
  w.Eval();
  EXPECT_EQ(ET1(), dry);
  w.m.EleIS[0] = 0.0004;  // water on a canopy that holds none
  w.Eval();
  EXPECT_EQ(ET1(), dry);
  w.m.EleISmax[0] = 0.0008;
  w.Eval();
  EXPECT_LT(ET1(), dry);  // a half-wet canopy transpires less
}

TEST_F(Column, VeryDrySoilLimitsSuctionTo70m) {
  element& el = w.m.Ele[0];
  el.Alpha = 0.01;  // suction far above 70 m at saturation 0.1
  el.macKsatV = 0;
  el.hAreaF = 0;
  w.GW(0) = 1;
  w.Surf(0) = 0.002;
  w.Eval();
  const realtype s = 0.1, b = el.Beta;
  const realtype kr =
      std::sqrt(s) *
      std::pow(std::pow(1 - std::pow(s, b / (b - 1)), (b - 1) / b) - 1, 2);
  const realtype grad = (0.002 + 70 + 0.5) / 0.5;
  EXPECT_NEAR(ViR(), 0.5 * el.infKsatV * kr * grad, 1e-14);
}

TEST_F(Column, DryAirGivesFiniteEvaporation) {
  w.m.TSD_Humidity[0] = Constant(0);
  w.GW(0) = 5.5;
  w.Unsat(0) = 0.3;
  w.Eval();
  EXPECT_GT(ET2(), 0);
  EXPECT_GT(ET1(), 0);
  EXPECT_TRUE(std::isfinite(ET1() + ET2()));
}

}  // namespace

// Right-hand side: a river along the domain boundary, with one bank element.
// Its exchange with the channel must reach the bank's edge along the river,
// whatever number marks the missing bank, and leave the bank's other boundary
// edges to their own conditions.
#include <gtest/gtest.h>

#include <cmath>
#include <ostream>
#include <random>
#include <string>

#include "model/f_fixture.hpp"

namespace {

using rhs_test::Constant;
using rhs_test::Series;
using rhs_test::TwoTriangles;
using rhs_test::Watershed;

struct OneBankCase {
  int missing;      // number written for the missing bank: 0 or -1
  bool bankOnLeft;  // the existing bank lies on the left of the flow
  int surfMode;
};

void PrintTo(const OneBankCase& c, std::ostream* os) {
  *os << "missing bank " << c.missing << ", existing bank on the "
      << (c.bankOnLeft ? "left" : "right") << ", surface mode " << c.surfMode;
}

std::string Name(const ::testing::TestParamInfo<OneBankCase>& info) {
  const OneBankCase& c = info.param;
  return std::string(c.missing < 0 ? "MinusOne" : "Zero") +
         (c.bankOnLeft ? "Left" : "Right") + "Mode" +
         std::to_string(c.surfMode);
}

// A 100 m square of two triangles (TwoTriangles). Element 1 is a corner
// element: edge 1 (nodes 3-1, x = 0) is a prescribed-head boundary, edge 2
// (nodes 1-2, y = 0) is the boundary along which one river segment runs to
// its outlet at critical depth. Element 2 has an overland-flux edge and a
// groundwater-flux edge. The river edge is the second boundary edge of
// element 1, so "the first boundary edge" would be the wrong one.
void BoundaryRiver(Watershed& w, const OneBankCase& c) {
  TwoTriangles(w, 10, 14);
  w.m.Ele[0].BC[1] = 1;
  w.m.Ele[1].BC[1] = 3;
  w.m.Ele[1].BC[2] = -2;
  w.m.Ele[1].Macropore = 1;
  if (c.bankOnLeft) {  // from (0, 0) to (100, 0): element 1 on the left
    w.AddSegment(1, 2, -4, 1, c.missing, 1);
  } else {  // from (100, 0) to (0, 0): element 1 on the right
    w.AddSegment(2, 1, -4, c.missing, 1, 1);
  }
  w.m.TSD_EleBC = {Series({{0, 9.0}, {1, 11.0}}), Constant(-3.0),
                   Series({{0, 2.0}, {1, -4.0}})};
  w.Complete();
  w.m.SurfMode = c.surfMode;
}

class OneBankRiver : public ::testing::TestWithParam<OneBankCase> {};

TEST_P(OneBankRiver, WaterBalanceCloses) {
  const OneBankCase& c = GetParam();
  Watershed w;
  BoundaryRiver(w, c);
  const int N = w.N();
  const bool left = c.bankOnLeft;
  std::mt19937 rng(99 + c.surfMode + 3 * c.missing + (left ? 10 : 0));
  std::uniform_real_distribution<realtype> u(0, 1);
  for (int trial = 0; trial < 30; ++trial) {
    SCOPED_TRACE("state " + std::to_string(trial));
    for (int i = 0; i < N; ++i) {
      const element& e = w.m.Ele[i];
      const realtype aq = e.zmax - e.zmin;
      w.Surf(i) = u(rng) < 0.3 ? 0 : 0.05 * u(rng);
      w.GW(i) = aq * (u(rng) < 0.5 ? 0.5 + 0.55 * u(rng) : 0.9 * u(rng));
      w.Unsat(i) = (aq - w.GW(i)) * u(rng);
    }
    // Stages below and above the bank (bank-full 1.5 m), so that the weir
    // carries water both ways.
    w.Stage(0) = u(rng) < 0.2 ? 0 : 2.5 * u(rng);
    w.Bed(0) = 6.0 * u(rng);
    ASSERT_EQ(w.Eval(), 0);

    const river_segment& r = w.m.Riv[0];
    const std::array<realtype, 11>& fr = w.m.FluxRiv[0];
    // The exchange with the bank (slots of its side) is on edge 2 of
    // element 1; the missing side's slots are empty.
    const int s = left ? 2 : 3, g = left ? 4 : 5, b = left ? 7 : 8;
    EXPECT_EQ(w.m.FluxSurf[0][2], -fr[s]);
    EXPECT_EQ(w.m.FluxSub[0][2], -fr[g] - fr[b]);
    for (int j : {left ? 3 : 2, left ? 5 : 4, left ? 8 : 7}) {
      EXPECT_EQ(fr[j], 0) << j;
    }

    // Storage change, m^3/day.
    realtype change = 0, scale = 0;
    for (int i = 0; i < N; ++i) {
      const element& e = w.m.Ele[i];
      const realtype a = std::fabs(e.area);
      change +=
          a * (w.DY(SurfIdx(w.m, i)) +
               e.Porosity * (w.DY(UnsatIdx(w.m, i)) + w.DY(GWIdx(w.m, i))));
    }
    const realtype W = w.BankfullWidth(0);
    const realtype phi = w.m.Ele[BedEleIdx(w.m, 0)].Porosity;
    change += W * r.Length *
              (w.DY(RivStgIdx(w.m, 0)) + phi * w.DY(RivBedIdx(w.m, 0)));
    change *= 1440;
    // Sources and sinks, m^3/day: every boundary edge except the river's.
    realtype sources = -fr[1];
    for (int i = 0; i < N; ++i) {
      const element& e = w.m.Ele[i];
      const realtype a = std::fabs(e.area);
      sources += a * (w.m.EleNetPrep[i] - w.m.EleET[i][1] - w.m.EleET[i][2]);
      scale += a * (std::fabs(w.m.EleNetPrep[i]) + w.m.EleET[i][1] +
                    w.m.EleET[i][2] + std::fabs(w.m.EleViR[i]) +
                    std::fabs(w.m.Recharge[i]));
      for (int j = 0; j < 3; ++j) {
        if (e.nabr[j] < 1 && !(i == 0 && j == 2)) {
          sources -= w.m.FluxSurf[i][j] + w.m.FluxSub[i][j];
        }
        scale += std::fabs(w.m.FluxSurf[i][j]) + std::fabs(w.m.FluxSub[i][j]);
      }
    }
    for (realtype q : fr) scale += std::fabs(q);
    ASSERT_GT(scale, 0);
    EXPECT_NEAR(change, sources, 1e-12 * scale)
        << "change " << change << " sources " << sources << " scale " << scale;
  }
}

std::vector<OneBankCase> Cases() {
  std::vector<OneBankCase> cases;
  for (int mode : {1, 2}) {
    for (int missing : {0, -1}) {
      for (bool left : {true, false}) cases.push_back({missing, left, mode});
    }
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(BoundaryRiver, OneBankRiver,
                         ::testing::ValuesIn(Cases()), Name);

// The prescribed-head edge of the corner bank keeps its own flux: Darcy flow
// towards the head of series 0, over the circumcentre's distance to the edge
// (with --dupuit-faces the centroid's).
TEST(OneBankRiverEdges, OtherBoundaryEdgeKeepsItsCondition) {
  for (const bool dupuit : {false, true}) {
    SCOPED_TRACE(dupuit ? "--dupuit-faces" : "default");
    Watershed w;
    BoundaryRiver(w, {0, true, 2});
    w.m.laws.dupuitFaces = dupuit;
    const element& e = w.m.Ele[0];
    w.GW(0) = 4.0;  // water table 10.33 m, above the head
    w.Stage(0) = 1.0;
    w.Bed(0) = 3.0;
    w.Eval(720);  // half a day: head 10 m
    // Right isosceles triangle with legs 100: the circumcentre is the
    // hypotenuse's midpoint (50, 50), 50 m from the leg x = 0, the centroid
    // 100 / 3 m from it.
    const realtype head = 10.0, gw = e.zmin + 4.0;
    const realtype dist = dupuit ? 100.0 / 3 : 50.0;
    const realtype q = e.KsatH * (gw - head) / dist * 4.0 * 100.0;
    EXPECT_NEAR(w.m.FluxSub[0][1], q, 1e-12 * std::fabs(q));
    EXPECT_EQ(w.m.FluxSurf[0][1], 0);
    EXPECT_NE(w.m.FluxRiv[0][4] + w.m.FluxRiv[0][7], 0);
  }
}

// A bank with no edge joining the segment's end nodes takes the exchange on
// its first boundary edge.
TEST(OneBankRiverEdges, NoEdgeOnTheEndNodesFallsBackToTheFirstBoundaryEdge) {
  Watershed w;
  BoundaryRiver(w, {-1, true, 2});
  w.m.Riv[0].ToNode = 4;  // (100, 100): not a vertex of element 1
  w.Stage(0) = 2.0;
  w.Surf(0) = 0.1;
  w.GW(0) = 3.0;
  w.Bed(0) = 3.0;
  w.Eval();
  const std::array<realtype, 11>& fr = w.m.FluxRiv[0];
  ASSERT_NE(fr[2], 0);
  EXPECT_EQ(w.m.FluxSurf[0][1], -fr[2]);
  EXPECT_EQ(w.m.FluxSub[0][1], -fr[4] - fr[7]);
  EXPECT_EQ(w.m.FluxSurf[0][2], 0);  // a no-flow edge as read
  EXPECT_EQ(w.m.FluxSub[0][2], 0);
}

}  // namespace

// Right-hand side: channel routing between segments and through the outlet,
// bank overflow, channel-bank-bed exchange and bed leakage.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "model/f_fixture.hpp"

namespace {

using rhs_test::Catchment;
using rhs_test::Constant;
using rhs_test::Watershed;

// Segments 1 (rectangular, bed 11 m) and 2 (triangular, bed 10.5 m) flow into
// segment 3 (parabolic, bed 7.5 m), whose outlet is node 2 at (100, 0).
class River : public ::testing::Test {
 protected:
  void Build(int outlet) {
    Catchment(w, 55, 45, {0, 0, 0, 0}, outlet);
    w.Complete();
    for (int i = 0; i < w.N(); ++i) w.GW(i) = 2;
  }
  const river_segment& seg(int k) const { return w.m.Riv[k]; }
  realtype slot(int k, int j) const { return w.m.FluxRiv[k][j]; }
  realtype Section(int k, realtype h, realtype sel) const {
    const river_segment& r = seg(k);
    const CrossSection s =
        CrossSectionOf(w.m.Riv_Shape[r.shape - 1].interpOrd, h, r.coeff);
    return sel == 1 ? s.area : sel == 2 ? s.perimeter : s.width;
  }
  // Manning flow from segment k to segment d at gradient grad and friction
  // slope sf: the area of the segment the water leaves (k for a positive
  // gradient, d for a negative one), the mean hydraulic radius of both.
  // Within half a millimetre of a level surface (`level` the head
  // difference) the area passes from the upstream one through the harmonic
  // mean of both at level, the upstream weight u(2 - u) at u of the way to
  // the band's edge.
  realtype Channel(int k, int d, realtype grad, realtype sf,
                   realtype level = HUGE_VAL) const {
    const realtype hk = w.m.DummyY[3 * w.N() + k];
    const realtype hd = w.m.DummyY[3 * w.N() + d];
    const realtype rh = (Section(k, hk, 1) + Section(d, hd, 1)) * 0.5 /
                        ((Section(k, hk, 2) + Section(d, hd, 2)) / 2);
    realtype from = grad < 0 ? Section(d, hd, 1) : Section(k, hk, 1);
    if (std::fabs(level) < 0.0005) {
      const realtype ak = Section(k, hk, 1), ad = Section(d, hd, 1);
      const realtype u = std::fabs(level) / 0.0005;
      from = u * (2 - u) * from + (1 - u * (2 - u)) * 2 * ak * ad / (ak + ad);
    }
    return from * std::pow(rh, 2.0 / 3) * grad /
           ((seg(k).Rough + seg(d).Rough) / 2 * std::sqrt(sf));
  }
  realtype Reach(int k, int d) const {
    return (seg(k).Length + seg(d).Length) * 0.5;
  }
  Watershed w;
};

TEST_F(River, EqualWaterSurfacesExchangeNoChannelFlow) {
  Build(-4);
  w.Stage(0) = 1.0;  // surface 12 m
  w.Stage(2) = 4.5;  // surface 12 m
  w.Eval();
  EXPECT_EQ(slot(0, 1), 0);
}

// Water flows up the channel by the same law as down it: the friction slope
// is the gradient's magnitude. The sharp laws take the fallback 0.05 against
// the gradient.
TEST_F(River, HigherWaterDownstreamFlowsUpstreamByTheSameLaw) {
  Build(-4);
  w.Stage(0) = 0.5;  // surface 11.5 m
  w.Stage(2) = 4.5;  // surface 12 m
  const realtype grad = -0.5 / Reach(0, 2);
  for (const bool sharp : {false, true}) {
    SCOPED_TRACE(sharp ? "sharp" : "smooth");
    w.m.laws.sharp = sharp;
    w.Eval();
    const realtype q = Channel(0, 2, grad, sharp ? 0.05 : -grad);
    EXPECT_LT(slot(0, 1), 0);
    EXPECT_NEAR(slot(0, 1), q, 1e-12 * std::fabs(q));
  }
}

// Between the two directions the discharge passes continuously through 0,
// with the friction slope floored at 5e-8 and the flow area blended through
// the level surface.
TEST_F(River, DischargeIsContinuousThroughALevelWaterSurface) {
  Build(-4);
  w.Stage(2) = 4.5;  // surface 12 m
  realtype last = -HUGE_VAL;
  for (const realtype dz : {-1e-3, -1e-6, -1e-9, 0.0, 1e-9, 1e-6, 1e-3}) {
    w.Stage(0) = 1.0 + dz;  // surface 12 m + dz
    w.Eval();
    const realtype grad = dz / Reach(0, 2);
    const realtype q = Channel(0, 2, grad, std::max(std::fabs(grad), 5e-8), dz);
    // The head difference itself is rounded at a surface of 12 m.
    EXPECT_NEAR(slot(0, 1), q, 1e-6 * std::fabs(q)) << dz;
    EXPECT_GT(slot(0, 1), last) << dz;
    last = slot(0, 1);
  }
}

TEST_F(River, KinematicModeFollowsTheBedWhateverTheStages) {
  Build(-4);
  w.m.RivMode = 1;
  w.Stage(0) = 0.8;
  w.Stage(2) = 0.2;
  w.Eval();
  const realtype down = Channel(0, 2, 3.5 / Reach(0, 2), 3.5 / Reach(0, 2));
  EXPECT_NEAR(slot(0, 1), down, 1e-12 * down);
  w.m.Riv[0].zmin = 7.0;  // a bed rising towards segment 3
  for (const bool sharp : {false, true}) {
    SCOPED_TRACE(sharp ? "sharp" : "smooth");
    w.m.laws.sharp = sharp;
    w.Eval();
    const realtype grad = -0.5 / Reach(0, 2);
    const realtype up = Channel(0, 2, grad, sharp ? 0.05 : -grad);
    EXPECT_LT(slot(0, 1), 0);
    EXPECT_NEAR(slot(0, 1), up, 1e-12 * std::fabs(up));
  }
}

// Water running upstream leaves the downstream segment: an empty one gives
// none, however high its bed lies above the upstream water surface (a
// reversed reach), and an empty upstream segment still receives. Taking
// the upstream area (the laws as first written) lets the empty downstream
// segment deliver.
TEST_F(River, WaterRunningUpstreamComesOnlyFromWaterDownstream) {
  Build(-4);
  w.m.Riv[2].zmin = 12.0;  // bed of segment 3 above the surface of segment 1
  w.Stage(0) = 0.5;        // surface 11.5 m
  w.Stage(2) = 0;
  w.Eval();
  EXPECT_EQ(slot(0, 1), 0);
  w.m.UnlimitedExchanges = true;
  w.Eval();
  EXPECT_LT(slot(0, 1), 0);
  w.m.UnlimitedExchanges = false;
  w.Stage(0) = 0;  // empty upstream, water downstream: it flows up
  w.Stage(2) = 0.5;
  w.Eval();
  const realtype grad = -1.5 / Reach(0, 2);
  const realtype q = Channel(0, 2, grad, -grad);
  EXPECT_LT(slot(0, 1), 0);
  EXPECT_NEAR(slot(0, 1), q, 1e-12 * std::fabs(q));
}

TEST_F(River, TributariesSumIntoTheDownstreamAccumulators) {
  Build(-4);
  w.Stage(0) = 0.8;
  w.Stage(1) = 0.6;
  w.Stage(2) = 0.3;
  for (int k = 0; k < 3; ++k) w.Bed(k) = 3.0 + k;
  w.Eval();
  EXPECT_GT(slot(0, 1), 0);
  EXPECT_GT(slot(1, 1), 0);
  EXPECT_EQ(slot(2, 0), -(slot(0, 1) + slot(1, 1)));
  EXPECT_EQ(slot(2, 10), -(slot(0, 9) + slot(1, 9)));
  EXPECT_NE(slot(2, 10), 0);
  EXPECT_EQ(slot(0, 0), 0);  // nothing flows into the head segments
  EXPECT_EQ(slot(1, 10), 0);
}

TEST_F(River, StageChangesByInflowMinusOutflowOverThePrism) {
  Build(-4);
  for (river_segment& r : w.m.Riv) {  // no banks, no leakage
    r.LeftEle = r.RightEle = 0;
    r.KsatV = 0;
  }
  w.Stage(0) = 0.8;
  w.Stage(1) = 0.6;
  w.Stage(2) = 0.3;
  w.Eval();
  for (int j : {2, 3, 4, 5, 6, 7, 8}) EXPECT_EQ(slot(2, j), 0) << j;
  const realtype W = w.BankfullWidth(2);
  const realtype expected =
      (slot(0, 1) + slot(1, 1) - slot(2, 1)) / (W * seg(2).Length * 1440);
  EXPECT_NEAR(w.DY(3 * w.N() + 2), expected, 1e-12 * std::fabs(expected));
}

TEST_F(River, OutletConditions) {
  struct Case {
    const char* what;
    int code;
    realtype series, stage, expected;  // expected < 0: computed below
  };
  Build(-1);
  const river_segment& r = seg(2);
  const nodes& q = w.m.Node[r.ToNode - 1];
  const realtype dist = std::hypot(r.x - q.x, r.y - q.y);
  const realtype zq = q.zmax - r.depth;
  auto manning = [&](realtype h, realtype grad) {
    const realtype A = Section(2, h, 1), P = Section(2, h, 2);
    return A * std::pow(A / P, 2.0 / 3) * grad /
           (r.Rough * std::sqrt(std::fabs(grad)));
  };
  const Case cases[] = {
      {"prescribed depth below the water surface", -1, 0.6, 1.0,
       manning(1.0, ((r.zmin + 1.0) - (zq + 0.6)) / dist)},
      {"prescribed depth above it: inflow", -1, 1.8, 0.5,
       manning(0.5, ((r.zmin + 0.5) - (zq + 1.8)) / dist)},
      {"prescribed depth level with it", -1, 1.5, 0.5, 0},
      {"prescribed discharge", -2, 12.5, 0.5, 12.5},
      {"prescribed discharge of nothing", -2, 0, 0.5, 0},
      {"normal depth on the bed slope", -3, 0, 0.7,
       manning(0.7, (r.zmin - zq) / dist)},
      {"critical depth", -4, 0, 0.7,
       Section(2, 0.7, 1) * std::sqrt(73156608000.0 * 0.7)},
      {"critical depth of an empty channel", -4, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    w.m.Riv[2].down = c.code;
    w.m.TSD_Riv[0] = Constant(c.series);
    w.Stage(2) = c.stage;
    w.Bed(2) = 4;
    EXPECT_EQ(w.Eval(), 0);
    EXPECT_NEAR(slot(2, 1), c.expected, 1e-12 * std::fabs(c.expected));
    EXPECT_EQ(slot(2, 9), 0);  // no bed flow through the outlet
  }
  // A bed rising towards the outlet node drives nothing out.
  w.m.Riv[2].down = -3;
  w.m.Node[r.ToNode - 1].zmax = 10;
  w.Eval();
  EXPECT_EQ(slot(2, 1), 0);
}

TEST_F(River, InvalidOutletCodeIsFatal) {
  for (int code : {0, -5}) {
    Watershed v;
    Catchment(v, 55, 45, {0, 0, 0, 0}, code);
    v.Complete();
    try {
      v.Eval();
      ADD_FAILURE() << "outlet code " << code << " accepted";
    } catch (const ZelmExit& e) {
      EXPECT_EQ(e.message(),
                "\n  Fatal Error: river segment 3: outlet code: expected -1, "
                "-2, -3 or -4, found " +
                    std::to_string(code) + "\n");
      EXPECT_EQ(e.status(), 1);
    }
  }
}

TEST_F(River, PondedBankSpillsFreelyIntoALowRiver) {
  Build(-4);
  const element& bank = w.m.Ele[0];   // left bank of segment 3, ground 10 m
  ASSERT_GT(bank.zmax, seg(2).zmax);  // the ground is the crest
  w.Surf(0) = 0.2;
  w.Stage(2) = 1.0;  // surface 8.5 m, below the crest
  w.Eval();
  const realtype K = 2 * 0.6 * std::sqrt(2 * 73156608000.0) * seg(2).Length / 3;
  const realtype q = -K * std::pow(0.2, 1.5);
  EXPECT_NEAR(slot(2, 2), q, 1e-12 * std::fabs(q));
  // The bank's edge along the river carries the spill, out of the element.
  EXPECT_EQ(w.m.FluxSurf[0][0], -slot(2, 2));
  EXPECT_EQ(w.m.FluxSub[0][0], -slot(2, 4) - slot(2, 7));
  EXPECT_EQ(w.m.FluxSurf[1][1], -slot(2, 3));
  EXPECT_EQ(w.m.FluxSub[1][1], -slot(2, 5) - slot(2, 8));
}

TEST_F(River, ChannelAboveADrainedBedLeaksFreely) {
  Build(-4);
  const realtype bedZmin = w.m.Ele[BedEleIdx(w.m, 2)].zmin;
  w.Stage(2) = 0.4;
  realtype first = 0;
  for (realtype b : {0.0, 2.0, 7.5 - bedZmin - 0.1}) {
    w.Bed(2) = b;
    w.Eval();
    if (b == 0) first = slot(2, 6);
    EXPECT_EQ(slot(2, 6), first) << b;
  }
  const realtype q =
      seg(2).KsatV * Section(2, 0.4, 3) * seg(2).Length * 0.4 / seg(2).bedThick;
  EXPECT_NEAR(first, q, 1e-12 * q);
  w.Bed(2) = 7.5 - bedZmin + 0.1;  // bed water above the channel bottom
  w.Eval();
  EXPECT_NEAR(slot(2, 6), q * 0.3 / 0.4, 1e-12 * q);
}

TEST_F(River, HighBottomBankTakesOnlyFromTheBed) {
  Build(-4);
  w.m.Ele[0].zmin = 8.0;  // bank aquifer bottom above the channel bed (7.5)
  const realtype bedZmin = w.m.Ele[BedEleIdx(w.m, 2)].zmin;
  const realtype L = seg(2).Length;
  const realtype dist =
      std::hypot(seg(2).x - w.m.Ele[0].x, seg(2).y - w.m.Ele[0].y);
  w.GW(0) = 1.0;     // bank water table at 9 m
  w.GW(1) = 0.5;     // other bank below its macropores: KsatH
  w.Stage(2) = 0.5;  // channel surface at 8 m, below the bank's
  w.Bed(2) = 1.0;    // bed water below the bank's too
  w.Eval();
  // The bank's whole groundwater depth faces the channel.
  const realtype kc = (seg(2).KsatH + 1.0) * 0.5;
  EXPECT_NEAR(slot(2, 4), L * kc * ((7.5 + 0.5) - 9.0) / dist * 1.0, 1e-12);
  EXPECT_EQ(slot(2, 7), 0);  // nothing of the bank lies below the channel
  w.Bed(2) = 9.5 - bedZmin;  // bed water above the bank's: flows out of it
  w.Eval();
  EXPECT_NEAR(slot(2, 7), L * 1.0 * 0.5 / dist * (9.5 - bedZmin), 1e-10);
  EXPECT_GT(slot(2, 7), 0);
}

TEST_F(River, MissingBankLeavesItsSlotsEmptyAndTheBedToTheOther) {
  Build(-4);
  w.m.Riv[2].RightEle = 0;
  w.m.Ele[1].KsatH = 100;  // the missing bank's neighbour must not count
  w.GW(0) = 2;             // bank water table at 5.83 m
  w.Bed(2) = 4;
  w.Stage(2) = 0.3;
  w.Eval();
  for (int j : {3, 5, 8}) EXPECT_EQ(slot(2, j), 0) << j;
  const element& bank = w.m.Ele[0];
  const realtype bedHead = w.m.Ele[BedEleIdx(w.m, 2)].zmin + 4;
  const realtype dist = std::hypot(seg(2).x - bank.x, seg(2).y - bank.y);
  const realtype q =
      seg(2).Length * bank.KsatH * (bedHead - (bank.zmin + 2)) / dist * 4;
  EXPECT_NEAR(slot(2, 7), q, 1e-12 * std::fabs(q));
}

}  // namespace

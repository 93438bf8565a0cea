// The elementary flux laws: cross-sections, Manning flow, bank weir, Darcy
// flow, upwind depth and wet share of a surface, the soil-moisture limit,
// transpiration, ground evaporation, infiltration, recharge, drip, the
// split of a bank's aquifer at the channel bottom, outlet flow at normal
// depth and effective conductivities.
#include "model/flux_laws.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <limits>
#include <string>

#include "model/rhs_cache.hpp"
#include "model/zelm.hpp"

namespace {

constexpr realtype kNaN = std::numeric_limits<realtype>::quiet_NaN();

TEST(Atmosphere, PressureAndSaturationVapourPressureMatchTables) {
  // Standard atmosphere: 101.3 kPa at sea level, 89.9 kPa at 1000 m.
  EXPECT_DOUBLE_EQ(AirPressure(0), 101325);
  EXPECT_NEAR(AirPressure(1000), 89880, 300);
  // Saturation vapour pressure over water: 611.2 Pa at 0 deg C, 2.34 kPa at
  // 20 deg C, 286 Pa at -10 deg C over supercooled water.
  EXPECT_DOUBLE_EQ(SaturationVapourPressure(0), 611.2);
  EXPECT_NEAR(SaturationVapourPressure(20), 2339, 5);
  EXPECT_NEAR(SaturationVapourPressure(-10), 286, 1);
}

TEST(Penman, SaturatedAirWithoutRadiationDoesNotEvaporate) {
  const AirTemperature air = AirTemperatureTerms(12);
  const realtype P = AirPressure(300);
  const realtype r_a = AerodynamicResistance(std::log(10 / 0.1), 3 * 86400.0);
  EXPECT_EQ(Penman(air, 1.0, 0.0, P, r_a).ETp, 0);
  // Dry air or radiation alone drive evaporation; more wind, less resistance.
  EXPECT_GT(Penman(air, 0.5, 0.0, P, r_a).ETp, 0);
  EXPECT_GT(Penman(air, 1.0, 1e7, P, r_a).ETp, 0);
  EXPECT_LT(AerodynamicResistance(std::log(10 / 0.1), 6 * 86400.0), r_a);
  // A clear summer day (15 MJ m^-2 of net radiation, 60 per cent humidity,
  // 2 m/s of wind) evaporates a few millimetres.
  const realtype summer =
      Penman(AirTemperatureTerms(20), 0.6, 15e6, AirPressure(300),
             AerodynamicResistance(std::log(10 / 0.1), 2 * 86400.0))
          .ETp;
  EXPECT_GT(summer, 0.002);
  EXPECT_LT(summer, 0.008);
}

TEST(SnowFraction, AllSnowAtMinusThreeNoneAtOneLinearBetween) {
  const struct {
    realtype T, snow;
  } cases[] = {{-20, 1}, {-3, 1}, {-1, 0.5}, {0, 0.25}, {1, 0}, {25, 0}};
  for (const auto& c : cases) EXPECT_EQ(SnowFraction(c.T), c.snow) << c.T;
}

TEST(CrossSection, EachNamedPartIsThatOfTheWholeSection) {
  for (int order = 1; order <= 4; ++order) {
    SCOPED_TRACE(order);
    const CrossSection s = CrossSectionOf(order, 1.3, 0.7);
    EXPECT_EQ(FlowArea(order, 1.3, 0.7), s.area);
    EXPECT_EQ(WettedPerimeter(order, 1.3, 0.7), s.perimeter);
    EXPECT_EQ(EquivalentWidth(order, 1.3, 0.7), s.width);
    EXPECT_GT(s.area, 0);
    EXPECT_GT(s.perimeter, 0);
    EXPECT_GT(s.width, 0);
  }
}

TEST(CrossSection, AreaPerimeterAndWidthOfEachOrder) {
  struct Case {
    int order;
    realtype d, c, area, perem, width;
  };
  const Case cases[] = {
      // Rectangle of width c.
      {1, 0.0, 4.0, 0.0, 4.0, 4.0},
      {1, 1.5, 4.0, 6.0, 7.0, 4.0},
      // Triangle: an empty channel still has the width 0.1/c.
      {2, 0.0, 0.5, 0.0, 0.0, 0.2},
      {2, 2.0, 0.5, 8.0, 2 * 2 * std::sqrt(1.25) / 0.5, 2 * 2.05 / 0.5},
      // Parabola.
      {3, 1.0, 1.0, 4.0 / 3, std::sqrt(5.0) + std::log(std::sqrt(5.0) + 2) / 2,
       2 * std::sqrt(1.05)},
      {3, 0.0, 0.2, 0.0, 0.0, 2 * std::sqrt(0.05 / 0.2)},
      // Cubic bed.
      {4, 1.0, 1.0, 1.5,
       2 * (std::sqrt(10.0) / 3 + std::log(std::sqrt(10.0) + 3) / 9),
       2 * std::cbrt(1.05)},
      {4, 8.0, 8.0, 3 * 16.0 / (2 * 2),
       2 * (std::sqrt((9 * 4.0 * 8 + 1) * 8) / 3 +
            std::log(std::sqrt(9 * 4.0 * 8 + 1) + 3 * 2 * std::sqrt(8.0)) /
                (9 * 2)),
       2 * std::cbrt(8.05) / 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("order " + std::to_string(c.order) + " depth " +
                 std::to_string(c.d));
    EXPECT_NEAR(FlowArea(c.order, c.d, c.c), c.area, 1e-12);
    EXPECT_NEAR(WettedPerimeter(c.order, c.d, c.c), c.perem, 1e-12);
    EXPECT_NEAR(EquivalentWidth(c.order, c.d, c.c), c.width, 1e-12);
  }
}

TEST(CrossSection, TriangleAreaIsTheExactSquareOfTheDepth) {
  // 2.759^2 rounds to 7.612081 (checked in exact rational arithmetic); a
  // library power of 2 returns one unit less in the last place here, and
  // unoptimised builds used it.
  EXPECT_EQ(FlowArea(2, 2.759, 0.5), 15.224162);
}

TEST(CrossSection, UnknownOrderGivesZero) {
  // The reader refuses such an order; a record built in-process gets a
  // section that carries nothing.
  for (int order : {0, 5}) {
    const CrossSection s = CrossSectionOf(order, 1.25, 2.5);
    EXPECT_EQ(s.area, 0);
    EXPECT_EQ(s.perimeter, 0);
    EXPECT_EQ(s.width, 0);
  }
}

TEST(ManningFlow, ManningLawWithSignOfGradientAndMagnitudeOfSlope) {
  const realtype q = 0.8 * std::pow(0.008, 2.0 / 3) * 0.01 / (2e-6 * 0.1);
  EXPECT_NEAR(ManningFlow(0.008, 0.01, 0.01, 0.8, 2e-6), q, 1e-9 * q);
  EXPECT_NEAR(ManningFlow(0.008, -0.01, -0.01, 0.8, 2e-6), -q, 1e-9 * q);
  const realtype r =
      3.0 * std::pow(0.5, 2.0 / 3) * 0.002 / (4e-7 * std::sqrt(0.05));
  EXPECT_NEAR(ManningFlow(0.5, 0.002, 0.05, 3.0, 4e-7), r, 1e-9 * r);
  // A dry face carries nothing.
  EXPECT_EQ(ManningFlow(0, 0.01, 0.01, 0.8, 2e-6), 0);
}

TEST(BankWeirFlow, WeirFlowBetweenBankAndChannel) {
  const realtype cwr = 0.6, len = 50;
  const realtype K = 2 * cwr * std::sqrt(2 * 73156608000.0) * len / 3;
  struct Case {
    const char* what;
    realtype ele, eleZ, rivZmax, riv, expected;
  };
  const Case cases[] = {
      {"equal surfaces above the crest", 10.5, 10, 9.8, 10.5, 0},
      {"river above crest, element below: free overflow onto the element", 10.0,
       10, 9.8, 10.3, K * std::pow(0.3, 1.5)},
      {"both above the crest, river higher: drowned weir", 10.1, 10, 9.8, 10.3,
       K * 0.3 * std::sqrt(0.2)},
      {"both above the crest, element higher: drowned, into the river", 10.3,
       10, 9.8, 10.1, -K * 0.3 * std::sqrt(0.2)},
      {"element above crest, river below: free overflow into the river", 10.2,
       10, 9.8, 9.5, -K * std::pow(0.2, 1.5)},
      {"both below the crest", 10.0, 10, 9.8, 9.9, 0},
      {"the bank is the crest when it is higher", 10.2, 10, 10.4, 10.3, 0},
      {"bank crest, river spills", 10.2, 10, 10.4, 10.6,
       K * std::pow(0.2, 1.5)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_NEAR(BankWeirFlow(c.ele, c.eleZ, cwr, c.rivZmax, c.riv, len),
                c.expected, 1e-9 * std::fabs(c.expected));
  }
}

// The bank weir with a band: the law as first written with one side at or
// below the crest and away from a level surface; through a level drowned
// surface and where the lower surface reaches the crest, continuous with a
// finite slope that changes continuously (central differences on either
// side of each point agree).
TEST(BankWeirFlow, BandedWeirIsTheFirstLawAwayFromLevelAndSmoothThrough) {
  const realtype z = 10, crest = 10.2, band = 0.0005, L = 50, cwr = 0.6;
  auto smooth = [&](realtype ele, realtype riv) {
    return BankWeirFlow(ele, z, cwr, crest, riv, L, band);
  };
  auto first = [&](realtype ele, realtype riv) {
    return BankWeirFlow(ele, z, cwr, crest, riv, L);
  };
  // {element surface, river surface}: free overflow each way (thin and
  // deep), drowned far from level, both below the crest.
  const realtype same[][2] = {{10.2001, 10.0},  {10.5, 10.1}, {10.0, 10.2003},
                              {10.1, 10.6},     {10.9, 10.3}, {10.3, 10.9},
                              {10.19, 10.1999}, {10.1, 10.15}};
  for (const auto& c : same) {
    EXPECT_EQ(smooth(c[0], c[1]), first(c[0], c[1])) << c[0] << " " << c[1];
  }
  EXPECT_EQ(BankWeirFlow(10.7, z, cwr, crest, 10.7003, L, 0),
            first(10.7, 10.7003));
  // Through a level drowned surface 0.5 m over the crest, and where the
  // element's surface reaches the crest under a river 0.3 m over it.
  const realtype h = 1e-7;
  for (const auto& [riv, e0, e1] :
       {std::array<realtype, 3>{10.7, 10.699, 10.701},
        std::array<realtype, 3>{10.5, 10.1995, 10.2012}}) {
    realtype last = smooth(e0 - h, riv), slope = HUGE_VAL;
    for (realtype e = e0; e <= e1; e += 1e-5) {
      const realtype q = smooth(e, riv);
      const realtype left = (q - smooth(e - h, riv)) / h;
      const realtype right = (smooth(e + h, riv) - q) / h;
      EXPECT_TRUE(std::isfinite(left) && std::isfinite(right)) << e;
      EXPECT_NEAR(left, right, 1e-3 * std::fabs(left) + 1e3) << e;
      EXPECT_LE(left, 0) << e;  // more water on the element, less flow onto it
      if (slope != HUGE_VAL) {
        EXPECT_NEAR(left, slope, 0.1 * std::fabs(slope) + 1e6) << e;
      }
      slope = left;
      EXPECT_LE(q, last + 1e-6 * std::fabs(last)) << e;
      last = q;
    }
  }
  // Level: no flow.
  EXPECT_EQ(smooth(10.7, 10.7), 0);
}

// The flowing depth of a face blended through a level water surface: the
// upstream depth outside half the band, the harmonic mean at level, never
// more than twice the depth the water leaves, nothing from an empty store,
// and continuous.
TEST(UpwindBlend, UpstreamOutsideTheBandHarmonicMeanAtLevel) {
  const realtype band = 0.001;
  EXPECT_EQ(UpwindBlend(0.0005, 0.2, 0.05, band), 0.2);
  EXPECT_EQ(UpwindBlend(-0.0005, 0.2, 0.05, band), 0.05);
  EXPECT_EQ(UpwindBlend(1e-9, 0.2, 0.05, 0), 0.2);
  EXPECT_EQ(UpwindBlend(0, 0.2, 0.05, 0), 0.05);
  EXPECT_DOUBLE_EQ(UpwindBlend(0, 0.2, 0.05, band), 2 * 0.2 * 0.05 / 0.25);
  for (realtype d = -0.0006; d <= 0.0006; d += 1e-6) {
    const realtype y = UpwindBlend(d, 0.2, 0.05, band);
    EXPECT_NEAR(y, UpwindBlend(d + 1e-9, 0.2, 0.05, band), 1e-5) << d;
    EXPECT_LE(y, 2 * (d > 0 ? 0.2 : 0.05) + 1e-15) << d;
    EXPECT_EQ(UpwindBlend(std::fabs(d) + 1e-12, 0, 0.05, band), 0) << d;
    EXPECT_EQ(UpwindBlend(-std::fabs(d) - 1e-12, 0.2, 0, band), 0) << d;
  }
}

TEST(AvgY, UpstreamDepthAboveHalfAMillimetre) {
  EXPECT_EQ(avgY(0, 1, 2), 2);  // no difference: the neighbour's depth
  EXPECT_EQ(avgY(1, 0.3, 2), 0.3);
  EXPECT_EQ(avgY(-1, 0.3, 2), 2);
  EXPECT_EQ(avgY(1, 0.0005, 2), 0);
  EXPECT_EQ(avgY(-1, 2, 0.0004), 0);
  EXPECT_EQ(avgY(-1, 2, 0.00051), 0.00051);
}

TEST(WetFraction, SmoothStepAcrossTheBandAroundTheDryDepth) {
  const realtype band = 0.0002, lo = kDryDepth - band / 2;
  struct Case {
    realtype depth, wet;
  };
  // x = (depth - lo) / band; the step 3x^2 - 2x^3 between 0 and 1.
  const Case cases[] = {
      {0, 0},
      {lo, 0},
      {lo + 0.25 * band, 0.15625},
      {kDryDepth, 0.5},
      {lo + 0.75 * band, 0.84375},
      {lo + band, 1},
      {0.01, 1},
  };
  for (const Case& c : cases) {
    EXPECT_NEAR(WetFraction(c.depth, band), c.wet, 1e-12) << c.depth;
  }
  // The sharp cut at the dry depth without a band.
  EXPECT_EQ(WetFraction(kDryDepth * 0.999, 0), 0);
  EXPECT_EQ(WetFraction(kDryDepth, 0), 1);
  // The flowing depth is the upstream depth times its wet share.
  EXPECT_NEAR(avgY(1, lo + 0.25 * band, 2, band), (lo + 0.25 * band) * 0.15625,
              1e-15);
}

TEST(DarcyFlow, ConductivityGradientSectionAndWidth) {
  // 2 m/day over a gradient of 0.01 through 3 m of saturated depth across a
  // 40 m face: 2.4 m3/day; the reach form the same over a 40 m reach.
  EXPECT_NEAR(DarcyFlow(2, 0.01, 3, 40), 2.4, 1e-14);
  EXPECT_NEAR(ReachDarcyFlow(40, 2, 0.01, 3), 2.4, 1e-14);
  EXPECT_NEAR(DarcyFlow(2, -0.01, 3, 40), -2.4, 1e-14);
  // A 0.5 m bed of 0.1 m/day under a 4 m wide, 100 m long channel, with
  // 0.25 m of head across it: 0.1 * 4 * 100 * 0.5 m3/day.
  EXPECT_NEAR(BedLeakageFlow(0.1, 4, 100, 0.25 / 0.5), 20, 1e-12);
}

TEST(SoilMoisture, RootZoneSaturationFollowsTheCosineRise) {
  struct Case {
    const char* what;
    realtype u, room, rzd, expected;
  };
  const Case cases[] = {
      {"water table inside the root zone", 0.1, 0.5, 0.6, 1},
      {"a quarter filled", 0.5, 2, 1, 0.5 * (1 - std::cos(3.14 * 0.25))},
      {"half filled", 1, 2, 1, 0.5 * (1 - std::cos(3.14 * 0.5))},
      {"over-full", 3, 2, 1, 1},
      {"negative storage", -0.1, 2, 1, 0},
      {"no room above a water table at the surface", 0, 0, 0,
       0.5 * (1 - std::cos(3.14))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_NEAR(RootZoneSaturation(c.u, c.room, c.rzd), c.expected, 1e-15);
  }
  // The rise is slower than a straight line below half filled.
  EXPECT_LT(RootZoneSaturation(0.5, 2, 1), 0.2);
}

TEST(SoilMoisture, LimitBetweenWiltingPointAndReferenceContent) {
  const realtype thetaS = 0.5, thetaR = 0.05, porosity = 0.45;
  // The reference content is 0.7 ThetaS, the wilting point 1.05 ThetaR.
  const realtype ref = 0.35, wilt = 0.0525;
  struct Case {
    realtype rootSatn, expected;
  };
  const Case cases[] = {
      {0.5, (porosity * 0.5 + thetaR - wilt) / (ref - wilt)},
      {0.25, (porosity * 0.25 + thetaR - wilt) / (ref - wilt)},
      {1, 1},  // wetter than the reference content
      {0, 0.0001},
  };
  for (const Case& c : cases) {
    EXPECT_NEAR(SoilMoistureLimit(porosity, c.rootSatn, thetaS, thetaR),
                c.expected, 1e-14)
        << c.rootSatn;
  }
  // At the reference content the limit is just 1.
  EXPECT_NEAR(
      SoilMoistureLimit(porosity, (ref - thetaR) / porosity, thetaS, thetaR), 1,
      1e-14);
  EXPECT_EQ(SoilMoistureLimit(porosity, kNaN, thetaS, thetaR), 0.0001);
}

TEST(Transpiration, StomatalResistanceAndWetCanopy) {
  Canopy c;
  c.LAI = 3;
  c.VegFrac = 0.6;
  c.Rmin = 100.0 / 86400;
  c.Rs_ref = 30 * 86400.0;
  c.capacity = 0.001;
  c.Rn = 10e6;
  c.T = 20;
  c.es = SaturationVapourPressure(20);
  c.VP = 0.6 * c.es;
  c.r_a = 50.0 / 86400;
  const PotentialEvaporation pe =
      Penman(AirTemperatureTerms(20), 0.6, c.Rn, AirPressure(300), c.r_a);
  const realtype dry = Transpiration(c, pe, 1, 1);
  // By hand: f_r, alpha_r, eta_s, gamma_s, r_s and the canopy factor.
  const realtype Rmax = 5000.0 / 86400;
  const realtype f_r = 1.65 * c.Rn / (c.Rs_ref * c.LAI);
  const realtype alpha_r = (1 + f_r) / (c.Rmin / Rmax + f_r);
  const realtype eta_s = 1 - 0.0016 * (24.85 - 20) * (24.85 - 20);
  const realtype gamma_s = 1 / (1 + 0.00025 * (c.es - c.VP));
  const realtype r_s = c.Rmin * alpha_r / (c.LAI * eta_s * gamma_s);
  const realtype dg = pe.Delta / pe.Gamma;
  const realtype P_c = (1 + dg) / (1 + r_s / c.r_a + dg);
  EXPECT_NEAR(dry, c.VegFrac * P_c * pe.ETp, 1e-12 * dry);
  EXPECT_GT(dry, 0);
  // A quarter-wet canopy transpires half as much from the dry leaves...
  c.water = 0.00025;
  EXPECT_NEAR(Transpiration(c, pe, 1, 1), 0.5 * dry, 1e-12 * dry);
  // ... a drier soil raises the stomatal resistance...
  c.water = 0;
  EXPECT_LT(Transpiration(c, pe, 0.2, 1), dry);
  // ... the multiplier scales it, and without leaves there is none.
  EXPECT_NEAR(Transpiration(c, pe, 1, 2), 2 * dry, 1e-12 * dry);
  c.LAI = 0;
  EXPECT_EQ(Transpiration(c, pe, 1, 1), 0);
}

TEST(SoilWater, SuctionRechargeAndDrip) {
  const SoilShape shape = SoilShapeOf(2);
  // Retention curve with Beta 2: h = (s^-2 - 1)^(1/2) / Alpha.
  EXPECT_NEAR(SuctionHead(0.5, shape, 2), -std::sqrt(3.0) / 2, 1e-14);
  EXPECT_EQ(SuctionHead(1, shape, 2), 0);
  EXPECT_EQ(SuctionHead(0.001, shape, 2), -70);  // suction at most 70 m
  // Recharge with Beta 2: (Kv g + effK D) (Alpha D - 2 (s^-2 - 1)^(1/2)) /
  // (Alpha (g + D)^2).
  const realtype g = 2, D = 3, a = 2, kv = 0.3, k = 0.1, s = 0.5;
  EXPECT_NEAR(RechargeRate(kv, g, k, D, a, s, shape),
              (kv * g + k * D) * (a * D - 2 * std::sqrt(3.0)) / (a * 25),
              1e-14);
  EXPECT_EQ(RechargeRate(kv, g, k, 0, a, s, shape), 0);
  // Drip grows exponentially with the store's filling.
  EXPECT_EQ(CanopyDrip(0, 0.002), 0);
  EXPECT_NEAR(CanopyDrip(0.001, 0.002), 0.0565 * 0.002 * std::exp(3.89 / 2),
              1e-15);
}

TEST(SoilWater, GroundEvaporationAndTheSaturationInfiltrationSees) {
  // The bare fraction of the potential rate, scaled; never below 0.
  EXPECT_DOUBLE_EQ(GroundEvaporationRate(0.25, 0.8, 0.5, 0.004),
                   0.75 * 0.8 * 0.5 * 0.004);
  EXPECT_EQ(GroundEvaporationRate(0.25, 0.8, 0.5, -0.004), 0);  // dew
  EXPECT_EQ(GroundEvaporationRate(0.25, 0.8, 0.5, kNaN), 0);
  // The saturation of the unsaturated zone, held between 0.1 and 1.
  struct Case {
    realtype u, deficit, satn;
  };
  const Case cases[] = {
      {0.3, 1.2, 0.25}, {0.05, 1, 0.1}, {2, 1, 1},
      {-0.1, 1, 0.1},   {0, 0, 0.1},  // no room and no water: the floor
      {0.2, 0, 1},                    // water over a water table at the surface
  };
  for (const Case& c : cases) {
    EXPECT_EQ(InfiltrationSaturation(c.u, c.deficit), c.satn)
        << c.u << " over " << c.deficit;
  }
  // A dry surface evaporates from the soil at the soil's saturation, not at
  // all from a soil at the floor.
  EXPECT_DOUBLE_EQ(DrySoilEvaporation(0.004, 0.25), 0.001);
  EXPECT_EQ(DrySoilEvaporation(0.004, 0.1), 0);
}

// A water table within the infiltration layer (0.5 m deep, ground at 10 m
// over an aquifer bottom at 4 m) under a pond: the pond's head presses on it
// only as far as the column has room, and a saturated zone above the ground
// gives its water back to the surface however deep the pond stands on it.
TEST(SoilWater, ThePondPressesOnlyOnAColumnWithRoom) {
  struct Case {
    const char* what;
    realtype s, g, share;  // pond, saturated height, share of its head
  };
  const Case cases[] = {
      {"at the layer's bottom: the full head", 0.3, 5.5, 1},
      {"half way up: half the head", 0.3, 5.75, 0.5},
      {"at the ground: none", 0.3, 6, 0},
      {"a metre above the ground under a 3 m pond", 3, 7, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_DOUBLE_EQ(PondHeadShare(6 - c.g, 0.5), c.share);
    const realtype grad =
        InfiltrationLayerGradient(10, c.s, 4, c.g, 0.5, c.share, 1);
    EXPECT_NEAR(grad, (c.s * c.share + 6 - c.g) / 0.5, 1e-12);
  }
  // A full column takes nothing from the pond; a saturated zone above the
  // ground returns its excess whatever stands on it, and with the pond's
  // full head (the law as first written) it took water from a 3 m pond
  // until it stood 3 m above the ground.
  EXPECT_EQ(InfiltrationLayerGradient(10, 3, 4, 6, 0.5, 0, 1), 0);
  EXPECT_EQ(InfiltrationLayerGradient(10, 3, 4, 7, 0.5, 0, 1), -2);
  EXPECT_EQ(InfiltrationLayerGradient(10, 3, 4, 7, 0.5, 1, 1), 4);
  // The share falls with continuous slope to none at the ground.
  const realtype h = 1e-7;
  EXPECT_NEAR((PondHeadShare(0.5, 0.5) - PondHeadShare(0.5 - h, 0.5)) / h, 0,
              1e-5);
  EXPECT_NEAR(PondHeadShare(h, 0.5) / h, 0, 1e-5);
  EXPECT_EQ(PondHeadShare(-1, 0.5), 0);
  // No water enters from a dry surface; water leaves a column through it.
  EXPECT_EQ(InfiltrationLayerGradient(10, 0.3, 4, 5.75, 0.5, 0.5, 0), 0);
  EXPECT_EQ(InfiltrationLayerGradient(10, 0, 4, 7, 0.5, 0, 0), -2);
}

TEST(Infiltration, AFullUnsaturatedZoneTakesOnlyWhatItPassesOn) {
  // 4 m of room above the water table; the layer would pass 0.2 m/day, the
  // zone drains 0.05 m/day to the water table.
  struct Case {
    const char* what;
    realtype vir, rech, u, taken;
  };
  const Case cases[] = {
      {"room to spare", 0.2, 0.05, 2, 0.2},
      {"nine tenths full", 0.2, 0.05, 3.6, 0.2},
      {"full", 0.2, 0.05, 4, 0.05},
      {"a twentieth beyond its room", 0.2, 0.05, 4.2, 0.025},
      {"a tenth beyond its room, or more: it drains", 0.2, 0.05, 4.4, 0},
      {"far beyond (a state written before the limit)", 0.2, 0.05, 18, 0},
      {"full, drawn up by the water table", 0.2, -0.01, 4, 0},
      {"full, passing more than the layer brings", 0.02, 0.05, 4, 0.02},
      {"exfiltration", -0.1, 0.05, 4, -0.1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_NEAR(InfiltrationIntoRoom(c.vir, c.rech, c.u, 4), c.taken, 1e-15);
  }
  // Halfway through the last tenth, halfway between the two; the limit
  // sets in and completes with continuous slope.
  EXPECT_NEAR(InfiltrationIntoRoom(0.2, 0.05, 3.8, 4), 0.125, 1e-12);
  const realtype h = 1e-7;
  for (const realtype u : {3.6, 4.0, 4.4}) {
    EXPECT_NEAR((InfiltrationIntoRoom(0.2, 0.05, u + h, 4) -
                 InfiltrationIntoRoom(0.2, 0.05, u - h, 4)) /
                    (2 * h),
                0, 1e-5);
  }
  // No room at all: nothing.
  EXPECT_EQ(InfiltrationIntoRoom(0.2, 0.05, 0, 0), 0);
}

TEST(BankExchange, TheBanksWaterTableSplitsAtTheChannelBottom) {
  // Channel bottom at 10 m; the bank's aquifer bottom and water table.
  struct Case {
    realtype g, bankBottom, above, below;
  };
  const Case cases[] = {
      {3, 8, 1, 2},      // water table 1 m above the channel bottom
      {1.5, 8, 0, 1.5},  // water table below the channel bottom
      {2, 8, 0, 2},      // water table at the channel bottom
      {3, 11, 3, 0},     // aquifer bottom above the channel bottom
      {0, 8, 0, 0},      // empty aquifer
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.g);
    const realtype above = BankDepthAboveChannelBottom(c.g, c.bankBottom, 10);
    const realtype below = BankDepthBelowChannelBottom(c.g, c.bankBottom, 10);
    EXPECT_EQ(above, c.above);
    EXPECT_EQ(below, c.below);
    // The two parts are the whole saturated depth: none is counted twice.
    EXPECT_EQ(above + below, c.g);
  }
}

TEST(NormalDepthFlow, ManningOnTheBedSlopeNoneUphill) {
  // A rectangle 4 m wide holding 1 m: area 4, perimeter 6.
  const realtype n = 3e-6;
  EXPECT_DOUBLE_EQ(NormalDepthFlow(0.01, 4, 6, n),
                   std::sqrt(0.01) * 4 * std::pow(4.0 / 6, 2.0 / 3) / n);
  EXPECT_EQ(NormalDepthFlow(-0.01, 4, 6, n), 0);  // bed rising to the outlet
  EXPECT_EQ(NormalDepthFlow(0, 4, 6, n), 0);
  EXPECT_EQ(NormalDepthFlow(0.01, 0, 0, n), 0);  // an empty channel
}

// The retention terms an element keeps give the suction, conductivity and
// recharge of the laws to the bit, and are derived anew once the saturation
// or the soil's Beta differ by a bit from those they were kept for.
TEST(SoilWater, KeptRetentionTermsAreTheLawsToTheBit) {
  rhs::SoilShapeSlots soil;
  KeptRetention kept;
  const struct {
    realtype beta, satn;
  } cases[] = {{2, 0.5},   {2, 0.1},    {1.3, 0.1}, {1.3, 0.37},
               {5.5, 1.0}, {5.5, 0.99}, {1.05, 0.2}};
  const realtype kv = 0.3, g = 1.7, k = 0.1, D = 2.2, alpha = 1.9;
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << "Beta " << c.beta << ", satn " << c.satn);
    const SoilShape shape = SoilShapeOf(c.beta);
    for (int again = 0; again < 2; ++again) {
      const Retention& r = rhs::KeptRetentionAt(kept, c.satn, c.beta, soil);
      EXPECT_EQ(SuctionHeadOf(r, alpha), SuctionHead(c.satn, shape, alpha));
      EXPECT_EQ(r.relK, RelativeK(c.satn, shape));
      EXPECT_EQ(RechargeRateOf(kv, g, k, D, alpha, r),
                RechargeRate(kv, g, k, D, alpha, c.satn, shape));
      EXPECT_EQ(RechargeRateOf(kv, g, k, 0, alpha, r), 0);
    }
  }
  // One bit more saturation is another column state.
  const realtype s = std::nextafter(0.37, 1.0);
  const Retention& r = rhs::KeptRetentionAt(kept, s, 1.3, soil);
  EXPECT_EQ(r.relK, RelativeK(s, SoilShapeOf(1.3)));
  EXPECT_NE(r.relK, RelativeK(0.37, SoilShapeOf(1.3)));
}

TEST(EffKV, MatrixAndMacroporeBranches) {
  const realtype macKV = 5, KV = 0.3, aF = 0.02;
  struct Case {
    const char* what;
    realtype kf, grad, expected;
  };
  const Case cases[] = {
      {"near saturation: full macropores", 0.98, 3,
       macKV * aF + (1 - aF) * KV * 0.98},
      {"gentle gradient: the matrix alone", 0.5, 0.9, KV * 0.5},
      {"unit gradient: the matrix alone", 0.5, -1.0, KV * 0.5},
      {"steep gradient, macropores carry it: scaled macropores", 0.5, 1.5,
       (1 - aF) * KV * 0.5 + macKV * aF * 0.5},
      {"steeper than matrix and macropores: full macropores", 0.5, 2.0,
       (1 - aF) * KV * 0.5 + macKV * aF},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_NEAR(effKV(c.kf, c.grad, macKV, KV, aF), c.expected, 1e-15);
  }
}

TEST(EffKH, MacroporeZoneWeighting) {
  const realtype aq = 6, macD = 2, macK = 40, aF = 0.05, k = 1.5;
  const realtype full = (macK * macD * aF + k * (aq - macD * aF)) / aq;
  EXPECT_EQ(effKH(0, 5.9, aq, macD, macK, aF, k), k);
  EXPECT_EQ(effKH(0, 7.0, aq, macD, macK, aF, k), k);
  EXPECT_EQ(effKH(1, 1.0, aq, macD, macK, aF, k), k);
  EXPECT_EQ(effKH(1, aq - macD, aq, macD, macK, aF, k), k);
  EXPECT_NEAR(effKH(1, aq, aq, macD, macK, aF, k), full, 1e-14);
  EXPECT_NEAR(effKH(1, 8.0, aq, macD, macK, aF, k), full, 1e-14);
  // Halfway into the macropore zone.
  const realtype e = 1.0;
  EXPECT_NEAR(effKH(1, 5.0, aq, macD, macK, aF, k),
              (macK * aF * e + k * ((aq - macD) + (1 - aF) * e)) / 5.0, 1e-14);
  // Continuous at both bounds.
  EXPECT_NEAR(effKH(1, aq - macD + 1e-9, aq, macD, macK, aF, k), k, 1e-8);
  EXPECT_NEAR(effKH(1, aq - 1e-9, aq, macD, macK, aF, k), full, 1e-8);
}

// The point straight across a boundary edge: the centroid's mirror image in
// the edge's line, whatever the edge's direction and length.
TEST(MirrorAcross, ReflectsInTheEdgesLine) {
  const struct {
    realtype x, y, ax, ay, bx, by, mx, my;
  } cases[] = {
      {2, 3, 0, 0, 10, 0, 2, -3},  // across a horizontal edge
      {2, 3, 0, 0, 0, 7, -2, 3},   // across a vertical edge
      {1, 0, 0, 0, 4, 4, 0, 1},    // across the diagonal
      {5, 5, -1, 2, 3, 2, 5, -1},  // the foot beyond the edge's end
  };
  for (const auto& c : cases) {
    const std::array<realtype, 2> p =
        MirrorAcross(c.x, c.y, c.ax, c.ay, c.bx, c.by);
    EXPECT_NEAR(p[0], c.mx, 1e-12) << c.x << " " << c.y;
    EXPECT_NEAR(p[1], c.my, 1e-12) << c.x << " " << c.y;
  }
}

// The saturated thickness at a face: carried there by the plane of the
// thickness, and kept between the two sides' thicknesses
// and below twice the element's own, so that an empty aquifer passes
// nothing.
TEST(FaceThickness, PlaneAlongTheOffsetLimitedByBothSides) {
  FaceGeometry face;
  face.rx = 4;
  face.ry = -2;
  const struct {
    realtype g, gn, gx, gy, expected;
  } cases[] = {
      {2.0, 3.0, 0.1, -0.05, 2.0 + 0.5},  // within the bounds
      {2.0, 2.3, 0.1, -0.05, 2.3},        // the neighbour's bound
      {2.0, 1.0, 0.1, -0.05, 2.0},        // not beyond its own
      {2.0, 1.0, -0.3, 0.05, 1.0},        // nor below the neighbour's
      {0.1, 3.0, 0.1, -0.05, 0.2},        // at most twice its own
      {0.0, 3.0, 0.1, -0.05, 0.0},        // an empty aquifer
  };
  for (const auto& c : cases) {
    EXPECT_NEAR(FaceThickness(c.g, c.gn, c.gx, c.gy, face), c.expected, 1e-12)
        << c.g << " " << c.gn << " " << c.gx;
  }
}

}  // namespace

// The elementary flux laws: cross-sections, Manning flow, bank weir,
// upwind depth and effective conductivities.
#include "model/flux_laws.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <string>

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

TEST(ReturnVal, SelectsAreaPerimeterOrWidth) {
  EXPECT_EQ(returnVal(1, 2, 3, 1.0), 1);
  EXPECT_EQ(returnVal(1, 2, 3, 2.0), 2);
  EXPECT_EQ(returnVal(1, 2, 3, 3.0), 3);
  EXPECT_EQ(returnVal(1, 2, 3, 2.5), 3);
  EXPECT_EQ(returnVal(1, 2, 3, kNaN), 3);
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
    EXPECT_NEAR(CS_AreaOrPerem(c.order, c.d, c.c, 1), c.area, 1e-12);
    EXPECT_NEAR(CS_AreaOrPerem(c.order, c.d, c.c, 2), c.perem, 1e-12);
    EXPECT_NEAR(CS_AreaOrPerem(c.order, c.d, c.c, 3), c.width, 1e-12);
  }
}

TEST(CrossSection, TriangleAreaIsTheExactSquareOfTheDepth) {
  // 2.759^2 rounds to 7.612081 (checked in exact rational arithmetic); a
  // library power of 2 returns one unit less in the last place here, and
  // unoptimised builds used it.
  EXPECT_EQ(CS_AreaOrPerem(2, 2.759, 0.5, 1), 15.224162);
}

TEST(CrossSection, UnknownOrderWarnsAndGivesZero) {
  FILE* out = std::tmpfile();
  ASSERT_NE(out, nullptr);
  for (realtype sel : {1.0, 2.0, 3.0}) {
    EXPECT_EQ(CS_AreaOrPerem(5, 1.25, 2.5, sel, out), 0);
  }
  EXPECT_EQ(CS_AreaOrPerem(0, 1.25, 2.5, 1.0, out), 0);
  std::rewind(out);
  char buf[512] = {};
  const size_t n = std::fread(buf, 1, sizeof buf - 1, out);
  std::fclose(out);
  const std::string one =
      "\n Relevant Values entered are wrong"
      "\n Depth: 1.250000\tCoeff: 2.500000\tOrder: 5\t";
  EXPECT_EQ(std::string(buf, n),
            one + one + one +
                "\n Relevant Values entered are wrong"
                "\n Depth: 1.250000\tCoeff: 2.500000\tOrder: 0\t");
}

TEST(OverlandFlow, ManningLawWithSignOfGradientAndMagnitudeOfSlope) {
  std::vector<std::array<realtype, 3>> surf(2, {0, 0, 0});
  OverlandFlow(surf, 1, 2, 0.008, 0.01, 0.01, 0.8, 2e-6);
  const realtype q = 0.8 * std::pow(0.008, 2.0 / 3) * 0.01 / (2e-6 * 0.1);
  EXPECT_NEAR(surf[1][2], q, 1e-9 * q);
  OverlandFlow(surf, 0, 0, 0.008, -0.01, -0.01, 0.8, 2e-6);
  EXPECT_NEAR(surf[0][0], -q, 1e-9 * q);
  std::vector<std::array<realtype, 11>> riv(1);
  OverlandFlow(riv, 0, 1, 0.5, 0.002, 0.05, 3.0, 4e-7);
  const realtype r =
      3.0 * std::pow(0.5, 2.0 / 3) * 0.002 / (4e-7 * std::sqrt(0.05));
  EXPECT_NEAR(riv[0][1], r, 1e-9 * r);
}

TEST(OLFeleToriv, WeirFlowBetweenBankAndChannel) {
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
  std::vector<std::array<realtype, 11>> riv(2);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    riv[1][3] = kNaN;
    OLFeleToriv(c.ele, c.eleZ, cwr, c.rivZmax, c.riv, riv, 1, 3, len);
    EXPECT_NEAR(riv[1][3], c.expected, 1e-9 * std::fabs(c.expected));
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

}  // namespace

// Right-hand side against an independent evaluation of every derivative and
// flux on the test catchment (tests/data/rhs/reference.py, which writes the
// golden files).
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <string>

#include "model/f_fixture.hpp"

namespace {

using rhs_test::Catchment;
using rhs_test::Watershed;

struct GoldenCase {
  const char* file;
  realtype cx, cy;
  std::array<int, 4> bc;
  int outlet, surfMode, rivMode;
  bool mixed;  // two soils and two channel materials
};

// The second soil on the eastern elements 3 and 4 and the second channel
// material on the lower segments 2 and 3 (as reference.py's `mixed`).
void TwoSoilsAndTwoMaterials(Watershed& w) {
  soils s = w.m.Soil[0];
  s.ThetaS = 0.38;
  s.ThetaR = 0.08;
  w.m.Soil.push_back(s);
  w.m.NumSoil = 2;
  w.m.Ele[2].soil = w.m.Ele[3].soil = 2;
  river_material mat;
  mat.Rough = 9e-7;
  mat.Cwr = 0.4;
  mat.KsatH = 0.8;
  mat.KsatV = 0.05;
  mat.bedThick = 0.8;
  w.m.Riv_Mat.push_back(mat);
  w.m.NumRivMaterial = 2;
  w.m.Riv[1].material = w.m.Riv[2].material = 2;
}

// The state of the comparison (as in reference.py).
const realtype kState[] = {0.0, 0.012, 0.0003, 0.04,  // surface
                           0.8, -0.01, 1.5,    0.3,   // unsaturated
                           5.9, 2.0,   6.0,    5.5,   // groundwater
                           0.6, 0.0,   1.1,           // stage
                           3.0, 5.5,   4.2};          // bed

realtype Value(const model_data_structure& m, const Watershed& w,
               const std::string& table, int row, int col) {
  if (table == "DY") return w.DY(col);
  if (table == "FluxSurf") return m.FluxSurf[row][col];
  if (table == "FluxSub") return m.FluxSub[row][col];
  if (table == "FluxRiv") return m.FluxRiv[row][col];
  if (table == "EleET") return m.EleET[row][col + 1];
  if (table == "EleViR") return m.EleViR[col];
  if (table == "Recharge") return m.Recharge[col];
  if (table == "dhBYdx") return m.Ele[col].dhBYdx;
  if (table == "dhBYdy") return m.Ele[col].dhBYdy;
  ADD_FAILURE() << "unknown table " << table;
  return 0;
}

TEST(Golden, EveryFluxAndDerivativeMatchesTheIndependentEvaluation) {
  const GoldenCase cases[] = {
      {"golden_diffusive.txt", 55, 45, {0, 1, 3, -2}, -1, 2, 2, false},
      {"golden_kinematic.txt", 50, 50, {1, -2, 0, 3}, -3, 1, 1, false},
      {"golden_mixed.txt", 52, 47, {0, 3, -2, 1}, -1, 2, 2, true},
  };
  for (const GoldenCase& c : cases) {
    SCOPED_TRACE(c.file);
    Watershed w;
    Catchment(w, c.cx, c.cy, c.bc, c.outlet);
    if (c.mixed) TwoSoilsAndTwoMaterials(w);
    w.Complete();
    w.m.SurfMode = c.surfMode;
    w.m.RivMode = c.rivMode;
    // The independent evaluation holds the two-point face gradient.
    w.m.laws.twoPoint = true;
    ASSERT_EQ(StateSize(w.m), 18);
    for (int i = 0; i < 18; ++i) w.Y(i) = kState[i];
    ASSERT_EQ(w.Eval(1000), 0);
    std::ifstream in(std::string(ZELM_TEST_DATA) + "/rhs/" + c.file);
    ASSERT_TRUE(in) << c.file;
    std::string table;
    int row, col, count = 0;
    realtype expected;
    while (in >> table >> row >> col >> expected) {
      const realtype got = Value(w.m, w, table, row, col);
      EXPECT_NEAR(got, expected, 1e-13 * std::fabs(expected) + 1e-300)
          << table << "[" << row << "][" << col << "]";
      ++count;
    }
    EXPECT_EQ(count, 99);
  }
}

}  // namespace

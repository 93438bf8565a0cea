// Right-hand side: the water balance of a catchment with a river network.
// Every internal exchange leaves one store and enters another, so the
// volume-weighted sum of the derivatives equals net precipitation minus
// evapotranspiration minus what leaves through the boundary and the outlet.
#include <gtest/gtest.h>

#include <cmath>
#include <ostream>
#include <random>
#include <string>

#include "model/f_fixture.hpp"

namespace {

using rhs_test::Catchment;
using rhs_test::Watershed;

struct BalanceCase {
  int surfMode;
  int outlet;
  std::array<int, 4> bc;  // codes of the four outer edges
  realtype cx, cy;        // interior node; (50, 50) gives right triangles
};

// GoogleTest finds this by argument-dependent lookup and prints the parameter with it when a case
// fails, in place of a byte dump.
void PrintTo(const BalanceCase& c, std::ostream* os) {
  *os << "surface mode " << c.surfMode << ", outlet " << c.outlet
      << ", boundary codes " << c.bc[0] << " " << c.bc[1] << " " << c.bc[2]
      << " " << c.bc[3] << ", interior node (" << c.cx << ", " << c.cy << ")";
}

// GoogleTest allows no minus sign in a test name and needs the names to be unique, so the outlet
// code is negated and a negative edge code gets an "m": mode 1, outlet -1, edges {0, 1, 3, -2}, cx
// 55 gives Mode1Outlet1Bc013m2Oblique.
std::string Name(const ::testing::TestParamInfo<BalanceCase>& info) {
  const BalanceCase& c = info.param;
  std::string s = "Mode" + std::to_string(c.surfMode) + "Outlet" +
                  std::to_string(-c.outlet) + "Bc";
  for (int b : c.bc) s += b < 0 ? "m" + std::to_string(-b) : std::to_string(b);
  s += c.cx == 50 ? "Right" : "Oblique";
  return s;
}

class WaterBalance : public ::testing::TestWithParam<BalanceCase> {};

TEST_P(WaterBalance, ClosesToRoundOff) {
  const BalanceCase& c = GetParam();
  Watershed w;
  Catchment(w, c.cx, c.cy, c.bc, c.outlet);
  w.Complete();
  w.m.SurfMode = c.surfMode;
  const int N = w.N(), R = w.R(), n = StateSize(w.m);
  // A fixed seed per mode and outlet, so a failing trial recurs on every run: mode 1 with outlet
  // -1 gives 1242.
  std::mt19937 rng(1234 + c.surfMode * 7 - c.outlet);
  std::uniform_real_distribution<realtype> u(0, 1);
  bool caseA = false, caseB = false;
  for (int trial = 0; trial < 40; ++trial) {
    SCOPED_TRACE("state " + std::to_string(trial));
    for (int i = 0; i < N; ++i) {
      const element& e = w.m.Ele[i];
      const realtype aq = e.zmax - e.zmin;
      w.Surf(i) = u(rng) < 0.3 ? 0 : 0.05 * u(rng);
      // Half the draws lie between 0.5 and 1.05 of the aquifer's thickness, so some water tables
      // stand above the ground. The unsaturated depth is drawn from what is left and must come
      // second.
      w.GW(i) = aq * (u(rng) < 0.5 ? 0.5 + 0.55 * u(rng) : 0.9 * u(rng));
      w.Unsat(i) = (aq - w.GW(i)) * u(rng);
    }
    for (int k = 0; k < R; ++k) {
      w.Stage(k) = u(rng) < 0.2 ? 0 : 2.0 * u(rng);
      w.Bed(k) = 8.0 * u(rng);
    }
    // The solver's trial states may hold slightly negative or undefined
    // entries: they count as empty stores.
    if (trial % 5 == 4) {
      // The index runs over the whole state, so any kind of store can be hit: trials 4, 14, 24 and
      // 34 plant the negative entry, trials 9, 19, 29 and 39 the NaN.
      const int i = static_cast<int>(u(rng) * n);
      w.Y(i) = trial % 10 == 4 ? -1e-6 : std::nan("");
    }
    ASSERT_EQ(w.Eval(), 0);
    for (int i = 0; i < n; ++i) ASSERT_TRUE(std::isfinite(w.DY(i))) << i;
    for (int i = 0; i < N; ++i) {  // water table in the infiltration layer?
      const element& e = w.m.Ele[i];
      if (w.m.DummyY[GWIdx(w.m, i)] > e.zmax - e.zmin - e.infD) {
        caseA = true;
      } else {
        caseB = true;
      }
    }

    // Storage change, m^3/day.
    realtype change = 0, scale = 0;
    for (int i = 0; i < N; ++i) {
      const element& e = w.m.Ele[i];
      // Subsurface depths count times porosity to become water volumes; the absolute value keeps
      // the weight positive whichever sign the area carries.
      const realtype a = std::fabs(e.area);
      change +=
          a * (w.DY(SurfIdx(w.m, i)) +
               e.Porosity * (w.DY(UnsatIdx(w.m, i)) + w.DY(GWIdx(w.m, i))));
    }
    for (int k = 0; k < R; ++k) {
      const realtype plan = w.BankfullWidth(k) * w.m.Riv[k].Length;
      const realtype phi = w.m.Ele[BedEleIdx(w.m, k)].Porosity;
      change +=
          plan * (w.DY(RivStgIdx(w.m, k)) + phi * w.DY(RivBedIdx(w.m, k)));
    }
    change *= 1440;
    // Sources and sinks, m^3/day.
    realtype sources = 0;
    for (int i = 0; i < N; ++i) {
      const element& e = w.m.Ele[i];
      const realtype a = std::fabs(e.area);
      sources += a * (w.m.EleNetPrep[i] - w.m.EleET[i][1] - w.m.EleET[i][2]);
      scale += a * (std::fabs(w.m.EleNetPrep[i]) + w.m.EleET[i][1] +
                    w.m.EleET[i][2] + std::fabs(w.m.EleViR[i]) +
                    std::fabs(w.m.Recharge[i]));
      for (int j = 0; j < 3; ++j) {
        // An edge without a neighbour is on the boundary, and its positive flux leaves the
        // catchment. Fluxes between elements cancel in pairs, so they enter only the scale.
        if (e.nabr[j] < 1) {
          sources -= w.m.FluxSurf[i][j] + w.m.FluxSub[i][j];
        }
        scale += std::fabs(w.m.FluxSurf[i][j]) + std::fabs(w.m.FluxSub[i][j]);
      }
    }
    for (int k = 0; k < R; ++k) {
      if (IsOutlet(w.m.Riv[k])) sources -= w.m.FluxRiv[k][1];
      for (realtype q : w.m.FluxRiv[k]) scale += std::fabs(q);
    }
    ASSERT_GT(scale, 0);
    // The scale sums the sizes of the exchanges that cancel as well, because round-off grows with
    // them and not with the small net result: a scale of 1e5 allows 1e-7.
    EXPECT_NEAR(change, sources, 1e-12 * scale)
        << "change " << change << " sources " << sources << " scale " << scale;
  }
  // Without both positions of the water table among the 40 states, the balance would be shown for
  // one branch only.
  EXPECT_TRUE(caseA);
  EXPECT_TRUE(caseB);
}

std::vector<BalanceCase> Cases() {
  std::vector<BalanceCase> cases;
  // Both meshes carry the same four edge codes in a different order, which makes 2 x 4 x 2 = 16
  // cases.
  for (int mode : {1, 2}) {
    for (int outlet : {-1, -2, -3, -4}) {
      cases.push_back({mode, outlet, {0, 1, 3, -2}, 55, 45});
      cases.push_back({mode, outlet, {1, -2, 0, 3}, 50, 50});
    }
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Catchment, WaterBalance, ::testing::ValuesIn(Cases()),
                         Name);

}  // namespace

// Land-surface step: snow partition and melt, drip limit, and the cases of
// the interception balance against an independent evaluation.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "model/zelm.hpp"

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// One element's site and forcing; every series is constant in time.
struct Site {
  double prep = 0, T = 20, RH = 0.5, Vel = 172800, Rn = 1.0e7;
  double LAI = 4, rl = 0.1, meltf = 0;
  double vegFrac = 0.8, isFactor = 0.000625, zmax = 500, windH = 10;
  double IS = 0, snowGrnd = 0, snowCanopy = 0;
};

TSD Series(std::vector<std::array<realtype, 2>> rows) {
  TSD s;
  s.length = static_cast<int>(rows.size());
  s.TS = std::move(rows);
  return s;
}

// Appends a series and returns its 1-based number.
int Push(std::vector<TSD>& table, int& count, double value) {
  table.push_back(Series({{0, value}}));
  return ++count;
}

// Appends a land cover (leaf area, roughness length, interception factor)
// and returns its 1-based number.
int PushLandCover(model_data_structure& m, double lai, double rl,
                  double isFactor) {
  m.TSD_LAI.push_back(Series({{0, lai}}));
  m.TSD_RL.push_back(Series({{0, rl}}));
  m.ISFactor.push_back(isFactor);
  return ++m.NumLC;
}

// A model whose series tables and land covers start with an unused entry of
// NaN, so that an element reading any series but its own (or the series of
// its own index) shows up as NaN in the results.
model_data_structure EmptyModel() {
  model_data_structure m;
  Push(m.TSD_Prep, m.NumPrep, kNaN);
  Push(m.TSD_Temp, m.NumTemp, kNaN);
  Push(m.TSD_Humidity, m.NumHumidity, kNaN);
  Push(m.TSD_WindVel, m.NumWindVel, kNaN);
  Push(m.TSD_Rn, m.NumRn, kNaN);
  Push(m.TSD_MeltF, m.NumMeltF, kNaN);
  PushLandCover(m, kNaN, kNaN, kNaN);
  return m;
}

int AddElement(model_data_structure& m, const Site& s) {
  element e;
  e.zmax = s.zmax;
  e.VegFrac = s.vegFrac;
  e.windH = s.windH;
  e.prep = Push(m.TSD_Prep, m.NumPrep, s.prep);
  e.temp = Push(m.TSD_Temp, m.NumTemp, s.T);
  e.humidity = Push(m.TSD_Humidity, m.NumHumidity, s.RH);
  e.WindVel = Push(m.TSD_WindVel, m.NumWindVel, s.Vel);
  e.Rn = Push(m.TSD_Rn, m.NumRn, s.Rn);
  e.meltF = Push(m.TSD_MeltF, m.NumMeltF, s.meltf);
  e.LC = PushLandCover(m, s.LAI, s.rl, s.isFactor);
  m.Ele.push_back(e);
  // Rewritten by every step: start as NaN so a missed write shows.
  for (auto* v : {&m.ElePrep, &m.EleETloss, &m.EleNetPrep, &m.EleISmax,
                  &m.EleISsnowmax, &m.EleTF}) {
    v->push_back(kNaN);
  }
  m.EleIS.push_back(s.IS);
  m.EleSnowGrnd.push_back(s.snowGrnd);
  m.EleSnowCanopy.push_back(s.snowCanopy);
  m.EleET.push_back({kNaN, 0, 0});
  return m.NumEle++;
}

void Step(model_data_structure& m, double t, double minutes) {
  is_sm_et(t, minutes, &m, nullptr);
}

// Expected values come from tests/data/lsm/land_surface_reference.py, an
// independent evaluation of the step: a warm, half-humid day at 500 m with
// a 2 m/s wind over a canopy that holds 2 mm.
struct Case {
  const char* name;
  int balanceCase;  // row of the interception balance that applies
  double prep, T, RH, meltf, IS, snowGrnd, snowCanopy, minutes;
  double ET0, ETloss, TF, newIS, NetPrep, ISmax, ISsnowmax, newSnowGrnd,
      newSnowCanopy;
};

const Case kCases[] = {
    // clang-format off
    {"full canopy, heavy rain", 1, 0.2, 20.0, 0.5, 0.0, 0.003, 0.0, 0.0, 60.0,
     0.004098268286633893, 0.004098268286633893, 0.17990173171336615, 0.002, 0.21990173171336613, 0.002, 0.0, 0.0, 0.0},
    {"full canopy drains out", 2, 0.0, 20.0, 0.5, 0.0, 0.002, 0.0, 0.0, 720.0,
     0.0020242689629821438, 0.0020242689629821438, 0.0019757310370178563, 0.0, 0.0019757310370178563, 0.002, 0.0, 0.0, 0.0},
    {"full canopy, dry hour", 3, 0.0, 20.0, 0.5, 0.0, 0.002, 0.0, 0.0, 60.0,
     0.004098268286633893, 0.004098268286633893, 0.0055269301771817035, 0.0015989500640076835, 0.0055269301771817035, 0.002, 0.0, 0.0, 0.0},
    {"half canopy fills", 4, 0.1, 20.0, 0.5, 0.0, 0.001, 0.0, 0.0, 60.0,
     0.0028979132966005998, 0.0028979132966005998, 0.05310208670339941, 0.002, 0.0731020867033994, 0.002, 0.0, 0.0, 0.0},
    {"small store drains out", 5, 0.0, 20.0, 0.5, 0.0, 0.0001, 0.0, 0.0, 720.0,
     0.00017394582415654637, 0.00017394582415654637, 2.605417584345363e-05, 0.0, 2.605417584345363e-05, 0.002, 0.0, 0.0, 0.0},
    {"empty canopy, nothing falls", 5, 0.0, 20.0, 0.5, 0.0, 0.0, 0.0, 0.0, 60.0,
     0.0, 0.0, 0.0, 0.0, 0.0, 0.002, 0.0, 0.0, 0.0},
    {"half canopy, light rain", 6, 0.002, 20.0, 0.5, 0.0, 0.001, 0.0, 0.0, 60.0,
     0.0028979132966005998, 0.0028979132966005998, 0.0007902803996187256, 0.0009129919293241948, 0.0011902803996187254, 0.002, 0.0, 0.0, 0.0},
    {"dry air", 6, 0.0, 20.0, 0.0, 0.0, 0.001, 0.0, 0.0, 60.0,
     0.004646962356598016, 0.004646962356598016, 0.0007902803996187256, 0.0007734482184909692, 0.0007902803996187256, 0.002, 0.0, 0.0, 0.0},
    {"melting canopy snow", 4, 0.0, 2.0, 0.5, 0.01, 0.0005, 0.3, 0.002, 180.0,
     0.0009908196735961836, 0.0009908196735961836, 0.003009180326403816, 0.002, 0.10300918032640383, 0.002, 0.009600000000000001, 0.2875, 0.0},
    {"snowfall overloads the canopy", 5, 0.1, -5.0, 0.5, 0.0, 0.0005, 0.0, 0.0, 1440.0,
     0.00034732104007703624, 0.00034732104007703624, 0.00015267895992296377, 0.0, 0.00015267895992296377, 0.002, 0.009600000000000001, 0.09040000000000001, 0.009600000000000001},
    // clang-format on
};

void ExpectClose(double expected, double actual, const char* what) {
  EXPECT_NEAR(actual, expected, 1e-12 * std::fabs(expected) + 1e-18) << what;
}

TEST(IsSmEt, InterceptionBalanceCasesMatchReference) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    model_data_structure m = EmptyModel();
    Site s;
    s.prep = c.prep;
    s.T = c.T;
    s.RH = c.RH;
    s.meltf = c.meltf;
    s.IS = c.IS;
    s.snowGrnd = c.snowGrnd;
    s.snowCanopy = c.snowCanopy;
    const int i = AddElement(m, s);
    Step(m, 0, c.minutes);
    EXPECT_EQ(m.ElePrep[i], c.prep);
    ExpectClose(c.ET0, m.EleET[i][0], "canopy evaporation");
    ExpectClose(c.ETloss, m.EleETloss[i], "evaporation removed");
    ExpectClose(c.TF, m.EleTF[i], "drip");
    ExpectClose(c.newIS, m.EleIS[i], "interception storage");
    ExpectClose(c.NetPrep, m.EleNetPrep[i], "net precipitation");
    ExpectClose(c.ISmax, m.EleISmax[i], "interception capacity");
    ExpectClose(c.ISsnowmax, m.EleISsnowmax[i], "canopy snow capacity");
    ExpectClose(c.newSnowGrnd, m.EleSnowGrnd[i], "ground snow");
    ExpectClose(c.newSnowCanopy, m.EleSnowCanopy[i], "canopy snow");
  }
}

TEST(IsSmEt, StoreThatEmptiesLowersTheEvaporationRate) {
  // The same full canopy over an hour keeps the potential rate; over half a
  // day it empties, and evaporation and drip share what it held.
  model_data_structure m = EmptyModel();
  Site s;
  s.IS = 0.002;
  AddElement(m, s);
  model_data_structure m2 = m;
  Step(m, 0, 60);
  Step(m2, 0, 720);
  EXPECT_GT(m.EleIS[0], 0);
  EXPECT_EQ(m2.EleIS[0], 0);
  EXPECT_LT(m2.EleET[0][0], m.EleET[0][0]);
  // What left the store is exactly what it held.
  EXPECT_NEAR((m2.EleET[0][0] + m2.EleTF[0]) * 0.5, 0.002, 1e-15);
}

TEST(IsSmEt, SnowFractionIsLinearBetweenMinusThreeAndOne) {
  // Open ground, no canopy: a day of unit precipitation adds the snow
  // fraction to the ground store and the rest reaches the ground as rain.
  // The melt factor is set, yet at or below 0 degrees nothing melts.
  const struct {
    double T, fracSnow;
  } rows[] = {{-5, 1}, {-3, 1}, {-1, 0.5}, {0, 0.25}, {1, 0}, {3, 0}};
  model_data_structure m = EmptyModel();
  for (const auto& r : rows) {
    Site s;
    s.prep = 1;
    s.T = r.T;
    s.LAI = 0;
    s.vegFrac = 0;
    s.meltf = 0.01;
    AddElement(m, s);
  }
  // A temperature rising from -3 to 1 over the first day is taken at the
  // step's start (-1 at noon), not at its end.
  Site ramp;
  ramp.prep = 1;
  ramp.LAI = 0;
  ramp.vegFrac = 0;
  const int r = AddElement(m, ramp);
  m.TSD_Temp[m.Ele[r].temp - 1] = Series({{0, -3}, {1, 1}});
  Step(m, 720, 1440);
  for (size_t i = 0; i < std::size(rows); ++i) {
    SCOPED_TRACE(rows[i].T);
    EXPECT_DOUBLE_EQ(m.EleSnowGrnd[i], rows[i].fracSnow);
    EXPECT_DOUBLE_EQ(m.EleNetPrep[i], 1 - rows[i].fracSnow);
    EXPECT_EQ(m.EleSnowCanopy[i], 0);
  }
  EXPECT_DOUBLE_EQ(m.EleSnowGrnd[r], 0.5);
  EXPECT_DOUBLE_EQ(m.EleNetPrep[r], 0.5);
}

TEST(IsSmEt, MeltAndMeltOut) {
  // At 2 degrees with a melt-factor value of 0.01 snow melts at 0.1 per
  // day. Over half a day a deep store loses 0.05; a store of 0.04 melts out
  // and its melt rate becomes 0.08 per day.
  model_data_structure m = EmptyModel();
  Site s;
  s.T = 2;
  s.meltf = 0.01;
  s.LAI = 0;
  s.vegFrac = 0;
  s.snowGrnd = 1.0;
  AddElement(m, s);
  s.snowGrnd = 0.04;
  AddElement(m, s);
  Step(m, 0, 720);
  EXPECT_DOUBLE_EQ(m.EleSnowGrnd[0], 0.95);
  EXPECT_DOUBLE_EQ(m.EleNetPrep[0], 0.1);
  EXPECT_EQ(m.EleSnowGrnd[1], 0);
  EXPECT_DOUBLE_EQ(m.EleNetPrep[1], 0.08);
}

TEST(IsSmEt, DripNeverDrainsMoreThanTheStoreHolds) {
  // The drip formula gives about 0.059 per day; over half a day the store
  // of 0.01 can supply only 0.02 per day.
  model_data_structure m = EmptyModel();
  m.pcCal.Et0 = 0;  // no evaporation
  Site s;
  s.LAI = 1;
  s.vegFrac = 1;
  s.isFactor = 1;
  s.IS = 0.01;
  AddElement(m, s);
  Step(m, 0, 720);
  EXPECT_DOUBLE_EQ(m.EleTF[0], 0.02);
  EXPECT_EQ(m.EleIS[0], 0);
  EXPECT_DOUBLE_EQ(m.EleNetPrep[0], 0.02);
  EXPECT_EQ(m.EleET[0][0], 0);
}

TEST(IsSmEt, CanopyWithoutCapacityDrainsAndStaysFinite) {
  // No leaves; leaves with a zero interception factor; leaves on an
  // unvegetated element. None evaporates from the canopy or drips by the
  // formula, and a store left from before drains completely.
  model_data_structure m = EmptyModel();
  Site s;
  s.prep = 0.01;
  s.IS = 0.003;
  s.LAI = 0;
  s.vegFrac = 0.5;
  AddElement(m, s);
  s.LAI = 2;
  s.isFactor = 0;
  AddElement(m, s);
  s.isFactor = 0.000625;
  s.vegFrac = 0;
  AddElement(m, s);
  Step(m, 0, 720);
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const double veg = m.Ele[i].VegFrac;
    EXPECT_EQ(m.EleISmax[i], 0);
    EXPECT_EQ(m.EleET[i][0], 0);
    EXPECT_EQ(m.EleETloss[i], 0);
    EXPECT_EQ(m.EleIS[i], 0);
    const double drip = 0.01 * veg + 0.003 / 0.5;
    EXPECT_DOUBLE_EQ(m.EleTF[i], drip);
    EXPECT_DOUBLE_EQ(m.EleNetPrep[i], 0.01 * (1 - veg) + drip);
  }
}

}  // namespace

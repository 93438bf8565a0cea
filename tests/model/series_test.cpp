// Series lookup and cursor advance.
#include <gtest/gtest.h>

#include <random>

#include "model/zelm.hpp"

namespace {

TSD Series(std::vector<std::array<realtype, 2>> rows) {
  TSD s;
  s.length = static_cast<int>(rows.size());
  s.TS = std::move(rows);
  return s;
}

TEST(Interpolation, BracketsClampsAndSearchesFromCursor) {
  TSD s = Series({{0, 10}, {1, 20}, {2, 40}});
  EXPECT_DOUBLE_EQ(Interpolation(&s, 720), 15);       // half a day
  EXPECT_DOUBLE_EQ(Interpolation(&s, -100), 10);      // before first stamp
  EXPECT_DOUBLE_EQ(Interpolation(&s, 5 * 1440), 40);  // after last stamp
  EXPECT_DOUBLE_EQ(Interpolation(&s, 1440), 20);      // on a stamp
  s.iCounter = 2;
  // Behind the cursor the search does not move back: the segment ending at
  // the cursor row is extended.
  EXPECT_DOUBLE_EQ(Interpolation(&s, 720), 10);
  TSD one = Series({{3, 7}});
  EXPECT_DOUBLE_EQ(Interpolation(&one, 0), 7);
  EXPECT_DOUBLE_EQ(Interpolation(&one, 1e9), 7);
}

TEST(Interpolation, RepeatedStampIsAStepNotADivisionByZero) {
  TSD s = Series({{0, 1}, {1, 2}, {1, 5}, {2, 5}});
  s.iCounter = 2;
  EXPECT_DOUBLE_EQ(Interpolation(&s, 1000), 5);
}

// The lookup as a plain forward scan from the cursor.
realtype ScanLookup(const TSD& s, realtype t) {
  const realtype d = t / 1440.0;
  int i = s.iCounter;
  while (i < s.length && d > s.TS[i][0]) ++i;
  if (i == 0) return s.TS[0][1];
  if (i == s.length) return s.TS[s.length - 1][1];
  const realtype t0 = s.TS[i - 1][0], t1 = s.TS[i][0];
  if (t1 == t0) return s.TS[i][1];
  return ((t1 - d) * s.TS[i - 1][1] + (d - t0) * s.TS[i][1]) / (t1 - t0);
}

TEST(Interpolation, LongSeriesFromAnyCursorMatchTheForwardScan) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<realtype> u(0, 1);
  for (int len : {1, 2, 3, 17, 1000}) {
    std::vector<std::array<realtype, 2>> rows;
    realtype stamp = 0.5;
    for (int k = 0; k < len; ++k) {
      // Some repeated stamps (step changes) among increasing ones.
      stamp += u(rng) < 0.1 ? 0 : u(rng);
      rows.push_back({stamp, u(rng) * 10});
    }
    TSD s = Series(rows);
    for (int trial = 0; trial < 400; ++trial) {
      s.iCounter = static_cast<int>(u(rng) * len);
      realtype t = (u(rng) * (stamp + 2) - 1) * 1440;
      if (trial % 10 == 0) t = s.TS[static_cast<int>(u(rng) * len)][0] * 1440;
      ASSERT_EQ(Interpolation(&s, t), ScanLookup(s, t))
          << "length " << len << " cursor " << s.iCounter << " t " << t;
    }
  }
}

TEST(Update, AdvancesOnlyPastStrictlyExceededStamps) {
  model_data_structure m;
  m.NumPrep = 1;
  m.TSD_Prep.push_back(Series({{0, 0}, {1, 0}, {2, 0}, {3, 0}}));
  m.NumLC = 1;
  m.TSD_LAI.push_back(m.TSD_Prep[0]);
  m.TSD_RL.push_back(m.TSD_Prep[0]);
  m.NumSource = 1;
  m.TSD_Source.push_back(m.TSD_Prep[0]);
  m.TSD_EleBC.push_back(m.TSD_Prep[0]);
  m.Num1BC = 1;
  update(2880, &m);
  EXPECT_EQ(m.TSD_Prep[0].iCounter, 1);
  update(2881, &m);
  EXPECT_EQ(m.TSD_Prep[0].iCounter, 2);
  EXPECT_EQ(m.TSD_LAI[0].iCounter, 2);
  EXPECT_EQ(m.TSD_RL[0].iCounter, 2);
  EXPECT_EQ(m.TSD_Source[0].iCounter, 2);
  EXPECT_EQ(m.TSD_EleBC[0].iCounter, 0);  // boundary series never advance
  update(1e7, &m);
  EXPECT_EQ(m.TSD_Prep[0].iCounter, 3);  // stops on the last row
}

// Every forcing table advances, read by a computation or not; the element
// and river boundary tables never do.
TEST(Update, AdvancesAllElevenForcingTablesAndNoBoundaryTable) {
  model_data_structure m;
  const TSD daily = Series({{0, 0}, {1, 0}, {2, 0}, {3, 0}});
  const std::vector<std::pair<std::vector<TSD>*, int*>> forcing = {
      {&m.TSD_Prep, &m.NumPrep},
      {&m.TSD_Temp, &m.NumTemp},
      {&m.TSD_Humidity, &m.NumHumidity},
      {&m.TSD_WindVel, &m.NumWindVel},
      {&m.TSD_Rn, &m.NumRn},
      {&m.TSD_G, &m.NumG},
      {&m.TSD_Pressure, &m.NumP},
      {&m.TSD_MeltF, &m.NumMeltF},
      {&m.TSD_Source, &m.NumSource}};
  for (auto [table, count] : forcing) {
    table->assign(2, daily);
    *count = 2;
  }
  m.NumLC = 2;
  m.TSD_LAI.assign(2, daily);
  m.TSD_RL.assign(2, daily);
  m.Num1BC = 1;
  m.TSD_EleBC.assign(1, daily);
  m.NumRivBC = 1;
  m.TSD_Riv.assign(1, daily);
  update(2 * 1440 + 1, &m);
  for (auto [table, count] : forcing) {
    EXPECT_EQ((*table)[0].iCounter, 2);
    EXPECT_EQ((*table)[1].iCounter, 2);
  }
  EXPECT_EQ(m.TSD_LAI[1].iCounter, 2);
  EXPECT_EQ(m.TSD_RL[1].iCounter, 2);
  EXPECT_EQ(m.TSD_EleBC[0].iCounter, 0);
  EXPECT_EQ(m.TSD_Riv[0].iCounter, 0);
}

TEST(Interpolation, OnAStampWithTheCursorOnTheRowBefore) {
  TSD s = Series({{0, 10}, {1, 20}, {2, 40}});
  s.iCounter = 1;
  EXPECT_DOUBLE_EQ(Interpolation(&s, 2880), 40);
  EXPECT_DOUBLE_EQ(Interpolation(&s, 2160), 30);
  TSD one = Series({{0, 7}});
  model_data_structure m;
  m.NumPrep = 1;
  m.TSD_Prep.push_back(one);
  update(1e6, &m);
  EXPECT_EQ(m.TSD_Prep[0].iCounter, 0);  // a single row is always the cursor
}

}  // namespace

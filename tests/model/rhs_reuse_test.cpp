// The right-hand side derives shared and constant values once: forcing per
// series and evaluation, air pressure per element. Sharing must never change
// a result: every flux and derivative equals, bit for bit, the one of a
// model record where nothing can be shared or kept.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "model/f_fixture.hpp"

namespace {

using rhs_test::Series;
using rhs_test::Watershed;

// A strip of `n` triangles (pairs of a 100 m square), all evaluated from one
// state with ponding, a shallow water table on every other element and some
// macropores, so every branch of the element pass is taken somewhere.
void Strip(Watershed& w, int n) {
  const int cols = n / 2;
  for (int k = 0; k <= cols; ++k) {
    const realtype z = 10 + 0.3 * k;
    w.AddNode(100 * k, 0, z - 5, z);
    w.AddNode(100 * k, 100, z - 4.5, z + 0.2);
  }
  for (int k = 0; k < cols; ++k) {
    const int a = 2 * k + 1, b = a + 1, c = a + 2, d = a + 3;
    const int lo = 2 * k + 1, hi = lo + 1;  // 1-based element numbers
    w.AddElement({a, c, b}, {hi, k > 0 ? lo - 1 : 0, 0});
    w.AddElement({d, b, c}, {lo, k + 1 < cols ? hi + 1 : 0, 0});
  }
}

void SetState(Watershed& w) {
  for (int e = 0; e < w.N(); ++e) {
    w.Surf(e) = e % 3 == 0 ? 0.002 : 0;
    w.Unsat(e) = 0.3 + 0.01 * e;
    w.GW(e) = e % 2 == 0 ? 4.8 : 2.0;
    w.m.Ele[e].Macropore = e % 4 == 1;
  }
}

// Every output of an evaluation, as bits.
std::vector<unsigned char> Outputs(Watershed& w) {
  std::vector<unsigned char> out;
  auto add = [&out](const void* p, std::size_t n) {
    const auto* c = static_cast<const unsigned char*>(p);
    out.insert(out.end(), c, c + n);
  };
  for (int i = 0; i < 3 * w.N() + 2 * w.R(); ++i) {
    const realtype v = w.DY(i);
    add(&v, sizeof v);
  }
  for (int e = 0; e < w.N(); ++e) {
    add(w.m.FluxSurf[e].data(), sizeof(realtype) * 3);
    add(w.m.FluxSub[e].data(), sizeof(realtype) * 3);
    add(w.m.EleET[e].data(), sizeof w.m.EleET[e]);
    add(&w.m.EleViR[e], sizeof(realtype));
    add(&w.m.Recharge[e], sizeof(realtype));
  }
  return out;
}

// Forcing for element e: temperature, humidity, wind, radiation and leaf
// area differ from element to element, in time as well.
TSD Forcing(int e, realtype base, realtype spread) {
  return Series({{0, base + spread * e}, {1, base + spread * (e + 3)}});
}

// Model `shared`: 140 elements reading series whose numbers collide in the
// lookup's slots (element e reads series 1 + 64 * (e % 2) + e / 2 of 134), and
// land covers shared by elements of different wind heights. Model `own`:
// every element its own series, numbered in order, and its own land cover.
TEST(RhsReuse, SharedForcingSlotsGiveTheResultsOfOwnSeries) {
  const int n = 140;
  Watershed shared, own;
  Strip(shared, n);
  Strip(own, n);
  for (Watershed* w : {&shared, &own}) {
    w->m.TSD_Rn.clear();
    w->m.TSD_Temp.clear();
    w->m.TSD_WindVel.clear();
    w->m.TSD_Humidity.clear();
    w->m.TSD_LAI.clear();
    w->m.TSD_RL.clear();
  }
  const int nseries = 64 + n / 2;
  auto seriesOf = [](int e) { return 1 + 64 * (e % 2) + e / 2; };
  for (int k = 0; k < nseries; ++k) {
    // Series k of the shared model is what its element(s) would read.
    shared.m.TSD_Rn.push_back(Forcing(k, 1.0e7, 1.0e5));
    shared.m.TSD_Temp.push_back(Forcing(k, -4, 0.3));
    shared.m.TSD_WindVel.push_back(Forcing(k, 90000, 2000));
    shared.m.TSD_Humidity.push_back(Forcing(k, 0.4, 0.004));
  }
  for (int e = 0; e < n; ++e) {
    const int k = seriesOf(e) - 1;
    own.m.TSD_Rn.push_back(shared.m.TSD_Rn[k]);
    own.m.TSD_Temp.push_back(shared.m.TSD_Temp[k]);
    own.m.TSD_WindVel.push_back(shared.m.TSD_WindVel[k]);
    own.m.TSD_Humidity.push_back(shared.m.TSD_Humidity[k]);
  }
  // Three land covers, shared by elements of three wind heights; in the
  // other model one land cover per element with the same series.
  for (int c = 0; c < 3; ++c) {
    shared.m.TSD_LAI.push_back(Forcing(c, 1.5, 0.5));
    shared.m.TSD_RL.push_back(Forcing(c, 0.05, 0.02));
  }
  for (int e = 0; e < n; ++e) {
    own.m.TSD_LAI.push_back(shared.m.TSD_LAI[e % 3]);
    own.m.TSD_RL.push_back(shared.m.TSD_RL[e % 3]);
  }
  for (int e = 0; e < n; ++e) {
    const realtype windH = 2 + (e % 5);
    element& s = shared.m.Ele[e];
    element& o = own.m.Ele[e];
    s.Rn = s.temp = s.WindVel = s.humidity = seriesOf(e);
    o.Rn = o.temp = o.WindVel = o.humidity = e + 1;
    s.LC = 1 + e % 3;
    o.LC = e + 1;
    s.windH = o.windH = windH;
  }
  shared.m.NumRn = shared.m.NumTemp = shared.m.NumWindVel =
      shared.m.NumHumidity = nseries;
  shared.m.NumLC = 3;
  own.m.NumRn = own.m.NumTemp = own.m.NumWindVel = own.m.NumHumidity = n;
  own.m.NumLC = n;
  shared.Complete();
  own.Complete();
  SetState(shared);
  SetState(own);
  for (realtype t : {300.0, 1000.0}) {
    ASSERT_EQ(shared.Eval(t), 0);
    ASSERT_EQ(own.Eval(t), 0);
    EXPECT_TRUE(Outputs(shared) == Outputs(own)) << "t = " << t;
  }
}

// Elements of many soil shapes: each element's vertical fluxes equal those
// it has in a model where every element shares its shape, whatever other
// shapes an evaluation met before it.
TEST(RhsReuse, SoilShapesOfOtherElementsLeaveAnElementAlone) {
  const int n = 40;
  auto beta = [](int e) { return 1.2 + 0.037 * ((e * 7) % n); };
  auto build = [&](Watershed& w, int only) {
    Strip(w, n);
    w.Complete();
    SetState(w);
    for (int e = 0; e < n; ++e) w.m.Ele[e].Beta = beta(only < 0 ? e : only);
  };
  Watershed mixed;
  build(mixed, -1);
  ASSERT_EQ(mixed.Eval(), 0);
  for (int k = 0; k < n; ++k) {
    Watershed alone;
    build(alone, k);
    ASSERT_EQ(alone.Eval(), 0);
    SCOPED_TRACE("element " + std::to_string(k));
    EXPECT_EQ(
        std::memcmp(&mixed.m.EleViR[k], &alone.m.EleViR[k], sizeof(realtype)),
        0);
    EXPECT_EQ(std::memcmp(&mixed.m.Recharge[k], &alone.m.Recharge[k],
                          sizeof(realtype)),
              0);
    EXPECT_EQ(std::memcmp(mixed.m.EleET[k].data(), alone.m.EleET[k].data(),
                          sizeof mixed.m.EleET[k]),
              0);
  }
}

// The air pressure kept from an element's elevation follows a change of the
// elevation: the evaluation after it equals that of a model record built
// with the new elevation from the start.
TEST(RhsReuse, KeptPressureFollowsAChangedElevation) {
  Watershed before, fresh;
  Strip(before, 6);
  Strip(fresh, 6);
  before.Complete();
  fresh.Complete();
  SetState(before);
  SetState(fresh);
  ASSERT_EQ(before.Eval(), 0);
  for (Watershed* w : {&before, &fresh}) {
    w->m.Ele[3].zmax += 250;
    w->m.Ele[3].zmin += 250;
  }
  ASSERT_EQ(before.Eval(), 0);
  ASSERT_EQ(fresh.Eval(), 0);
  EXPECT_TRUE(Outputs(before) == Outputs(fresh));
  // The rows a run gets from initialize hold the pressure already.
  Watershed prepared;
  Strip(prepared, 6);
  prepared.Complete();
  SetState(prepared);
  PrepareRhs(&prepared.m);
  ASSERT_EQ(prepared.m.EleRhs.size(), 6u);
  Watershed lazy;
  Strip(lazy, 6);
  lazy.Complete();
  SetState(lazy);
  ASSERT_EQ(prepared.Eval(), 0);
  ASSERT_EQ(lazy.Eval(), 0);
  EXPECT_TRUE(Outputs(prepared) == Outputs(lazy));
}

}  // namespace

// Element vertical fluxes evaluated to the last bit where the laws reduce to
// plain arithmetic, so the expected values need no library function.
#include <gtest/gtest.h>

#include "model/f_fixture.hpp"

namespace {

using rhs_test::Watershed;

TEST(VerticalExact, SaturatedSoilOverAnEmptyAquiferDrainsAtItsConductivity) {
  // One closed element, aquifer 2.759 m deep, no macropores. A full
  // unsaturated zone (saturation 1) over an empty aquifer: the recharge law
  // (KsatV*g + KsatV*Deficit) * Alpha*Deficit / (Alpha*(g + Deficit)^2)
  // reduces to KsatV = 0.5 with g = 0. In floating point the numerator is
  // the rounded 2.759^2 and the denominator twice it, so the result is 0.5
  // exactly when the square is the rounded product; a library power of 2
  // (one unit low at 2.759) gives 0.5000000000000001.
  Watershed w;
  w.AddNode(0, 0, 0, 3);
  w.AddNode(100, 0, 0, 3);
  w.AddNode(0, 100, 0, 3);
  w.AddElement({1, 2, 3}, {0, 0, 0});
  w.Complete();
  element& e = w.m.Ele[0];
  e.zmin = 0;
  e.zmax = 2.759;
  ASSERT_EQ(e.Macropore, 0);
  ASSERT_EQ(e.KsatV, 0.5);
  w.Unsat(0) = 3;  // more than the deficit: saturation limited to 1
  w.GW(0) = 0;
  w.Surf(0) = 0;
  ASSERT_EQ(w.Eval(), 0);
  EXPECT_EQ(w.m.Recharge[0], 0.5);
}

}  // namespace

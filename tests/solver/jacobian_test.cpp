// The Jacobian's sparsity pattern, its colouring and the coloured
// finite-difference Jacobian, against a dense finite-difference Jacobian of
// f on small generated valleys in every surface mode, river mode and outlet
// condition.
#include "solver/jacobian.hpp"

#include <gtest/gtest.h>
#include <nvector/nvector_serial.h>
#include <sundials/sundials_context.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>

#include "model/zelm.hpp"
#include "zelm_gen.hpp"

namespace {

// A generated valley read and initialized as a run has it, with a wet state
// in which every law is active: ponded water on every element, partly
// filled soils, water tables at every height, channels from low to over
// the banks.
class WetValley {
 public:
  WetValley(int surf_mode, int riv_mode, int outlet) {
    SUNContext_Create(nullptr, &ctx_);
    char dir[] = "/tmp/zelm-jac-XXXXXX";
    if (mkdtemp(dir) == nullptr) throw std::runtime_error("mkdtemp");
    dir_ = dir;
    const std::string prefix = dir_ + "/v";
    zelm_gen::Options o;
    o.elements = 48;
    o.days = 1;
    o.surf_mode = surf_mode;
    o.riv_mode = riv_mode;
    o.outlet_code = outlet;
    zelm_gen::Write(zelm_gen::Generate(o), prefix);
    null_ = std::fopen("/dev/null", "w");
    RunConsole con;
    con.out = null_;
    read_alloc(prefix.c_str(), &m, &c_, con);
    const int n = StateSize(m);
    m.DummyY.assign(n, 0.0);
    y = N_VNew_Serial(n, ctx_);
    fy = N_VNew_Serial(n, ctx_);
    initialize(prefix.c_str(), &m, &c_, y, con);
    // Macropores everywhere, so that the conductivities depend on the water
    // tables wherever they may.
    for (int i = 0; i < m.NumEle; ++i) m.Ele[i].Macropore = 1;
    realtype* Y = N_VGetArrayPointer(y);
    const int N = m.NumEle;
    for (int i = 0; i < N; ++i) {
      const element& e = m.Ele[i];
      const double aq = e.zmax - e.zmin;
      const double r = zelm_gen::detail::Uniform(7, 1, i);
      Y[SurfIdx(m, i)] = 0.002 + 0.03 * r;
      Y[GWIdx(m, i)] = aq * (0.2 + 0.75 * zelm_gen::detail::Uniform(7, 2, i));
      Y[UnsatIdx(m, i)] = (aq - Y[GWIdx(m, i)]) * e.Porosity * 0.5 *
                          zelm_gen::detail::Uniform(7, 3, i);
    }
    for (int k = 0; k < m.NumRiv; ++k) {
      const double u = zelm_gen::detail::Uniform(7, 4, k);
      Y[RivStgIdx(m, k)] = m.Riv[k].depth * (0.3 + 1.2 * u);
      Y[RivBedIdx(m, k)] = 0.5 + 2 * zelm_gen::detail::Uniform(7, 5, k);
    }
    is_sm_et(60, 60, &m, y);
    f(60, y, fy, &m);
  }
  ~WetValley() {
    N_VDestroy(y);
    N_VDestroy(fy);
    FreeData(&m, &c_);
    if (null_) std::fclose(null_);
    SUNContext_Free(&ctx_);
    std::filesystem::remove_all(dir_);
  }

  model_data_structure m;
  N_Vector y = nullptr, fy = nullptr;
  SUNContext ctx() const { return ctx_; }

 private:
  SUNContext ctx_ = nullptr;
  Control_Data c_;
  std::string dir_;
  FILE* null_ = nullptr;
};

struct Modes {
  int surf, riv, outlet;
};

class JacobianOfF : public ::testing::TestWithParam<Modes> {};

// Column by column, the dense difference quotient of f with the same
// increments equals the coloured one wherever the pattern has an entry and
// is exactly 0 wherever it has none.
TEST_P(JacobianOfF, MatchesTheDenseDifferenceQuotientEntryByEntry) {
  const Modes md = GetParam();
  WetValley v(md.surf, md.riv, md.outlet);
  const int n = StateSize(v.m);
  FdJacobian jac(JacobianPattern(v.m), v.y);
  ASSERT_EQ(jac.Evaluate(f, &v.m, 60, v.y, v.fy, nullptr), 0);
  // Far fewer evaluations than stores.
  EXPECT_LT(jac.colouring().count, n / 3);

  const SparsityPattern& p = jac.pattern();
  N_Vector yp = N_VClone(v.y), fp = N_VClone(v.y);
  const realtype* Y = N_VGetArrayPointer(v.y);
  const realtype* FY = N_VGetArrayPointer(v.fy);
  realtype* YP = N_VGetArrayPointer(yp);
  const realtype* FP = N_VGetArrayPointer(fp);
  int nonzero_entries = 0;
  for (int j = 0; j < n; ++j) {
    N_VScale(1.0, v.y, yp);
    const realtype inc =
        std::sqrt(UNIT_ROUNDOFF) * std::max(std::fabs(Y[j]), 1e-3);
    YP[j] = Y[j] + inc;
    const realtype dj = YP[j] - Y[j];
    f(60, yp, fp, &v.m);
    for (int i = 0; i < n; ++i) {
      const realtype dense = (FP[i] - FY[i]) / dj;
      int k = -1;
      for (int q = p.colptr[j]; q < p.colptr[j + 1]; ++q) {
        if (p.rowind[q] == i) k = q;
      }
      if (k < 0) {
        ASSERT_EQ(dense, 0.0) << "store " << i << " depends on store " << j
                              << " outside the pattern";
      } else {
        if (dense != 0) ++nonzero_entries;
        EXPECT_NEAR(jac.values()[k], dense, 1e-9 * (1 + std::fabs(dense)))
            << "row " << i << " column " << j;
      }
    }
  }
  // The state exercises the couplings: most pattern entries are nonzero.
  EXPECT_GT(nonzero_entries, p.nnz() / 2);
  N_VDestroy(yp);
  N_VDestroy(fp);
}

INSTANTIATE_TEST_SUITE_P(EveryMode, JacobianOfF,
                         ::testing::Values(Modes{2, 2, -1}, Modes{2, 2, -2},
                                           Modes{2, 2, -3}, Modes{2, 2, -4},
                                           Modes{1, 1, -1}, Modes{1, 1, -2},
                                           Modes{1, 1, -3}, Modes{1, 1, -4},
                                           Modes{1, 2, -3}, Modes{2, 1, -3}),
                         [](const auto& info) {
                           const Modes& m = info.param;
                           return "Surface" + std::to_string(m.surf) + "River" +
                                  std::to_string(m.riv) + "Outlet" +
                                  std::to_string(-m.outlet);
                         });

// The product with the kept Jacobian sums each row's entries in the order
// of their columns, as a pass over the compressed columns does, whatever
// the threads.
TEST(FdJacobian, ProductIsTheMatrixTimesTheVector) {
  WetValley v(2, 2, -3);
  const int n = StateSize(v.m);
  FdJacobian jac(JacobianPattern(v.m), v.y);
  jac.SetThreads(4, 8);
  ASSERT_EQ(jac.Evaluate(f, &v.m, 60, v.y, v.fy, nullptr), 0);
  std::vector<realtype> x(n), expected(n, 0.0), one(n), team(n);
  for (int j = 0; j < n; ++j) {
    x[j] = zelm_gen::detail::Uniform(7, 6, j) - 0.5;
  }
  const SparsityPattern& p = jac.pattern();
  for (int j = 0; j < n; ++j) {
    for (int k = p.colptr[j]; k < p.colptr[j + 1]; ++k) {
      expected[p.rowind[k]] += jac.values()[k] * x[j];
    }
  }
  jac.Multiply(x.data(), one.data(), 1);
  jac.Multiply(x.data(), team.data(), 4);
  for (int i = 0; i < n; ++i) {
    ASSERT_EQ(one[i], expected[i]) << "row " << i;
    ASSERT_EQ(team[i], one[i]) << "row " << i;
  }
}

// Columns of one colour never share a row.
TEST(ColourColumns, ColumnsOfOneColourShareNoRow) {
  WetValley v(2, 2, -3);
  const SparsityPattern p = JacobianPattern(v.m);
  const ColumnColouring c = ColourColumns(p);
  std::vector<int> seen(p.n, -1);
  for (int q = 0; q < c.count; ++q) {
    for (int s = c.start[q]; s < c.start[q + 1]; ++s) {
      const int j = c.columns[s];
      EXPECT_EQ(c.colour[j], q);
      for (int k = p.colptr[j]; k < p.colptr[j + 1]; ++k) {
        EXPECT_NE(seen[p.rowind[k]], q) << "row " << p.rowind[k];
        seen[p.rowind[k]] = q;
      }
    }
  }
  EXPECT_EQ(c.start[c.count], p.n);
}

// Columns 0-3, 1-2 and 2-3 share a row: one greedy pass in column order
// takes three colours (2 must differ from 1, 3 from 0 and 2), where two
// do ({0, 2} and {1, 3}); every colour is an evaluation per Jacobian, and
// the recolouring finds the two.
TEST(ColourColumns, RecolouringFindsFewerColoursThanOneGreedyPass) {
  SparsityPattern p;
  p.n = 4;
  p.colptr = {0, 1, 2, 4, 7};
  p.rowind = {0, 1, 1, 2, 0, 2, 3};
  const ColumnColouring c = ColourColumns(p);
  EXPECT_EQ(c.count, 2);
  EXPECT_EQ(c.colour[0], c.colour[2]);
  EXPECT_EQ(c.colour[1], c.colour[3]);
  EXPECT_NE(c.colour[0], c.colour[1]);
}

// The consistent face gradient of groundwater flow reads the water-table
// planes of both elements of a face, so an element's saturated store depends
// on its neighbours' neighbours; the two-point law reads the neighbours only.
TEST(JacobianPattern, HoldsTheWaterTablesOfTheNeighboursNeighbours) {
  WetValley v(2, 2, -3);
  const int N = v.m.NumEle;
  auto reach = [&](const SparsityPattern& p) {
    int held = 0, pairs = 0;
    for (int i = 0; i < N; ++i) {
      for (const int n : v.m.Ele[i].nabr) {
        if (n < 1 || n > N) continue;
        const element& en = v.m.Ele[n - 1];
        for (int j = 0; j < 3; ++j) {
          // Across a river the plane reads the aquifer beneath it instead.
          const int nn = en.nabr[j];
          if (nn < 1 || nn > N || nn == i + 1 || en.BC[j] <= -4) continue;
          ++pairs;
          held += p.Has(GWIdx(v.m, i), GWIdx(v.m, nn - 1));
        }
      }
    }
    EXPECT_GT(pairs, N);
    return static_cast<double>(held) / pairs;
  };
  EXPECT_EQ(reach(JacobianPattern(v.m)), 1.0);
  v.m.laws.twoPoint = true;
  // Only where a neighbour's neighbour is a neighbour too.
  EXPECT_LT(reach(JacobianPattern(v.m)), 0.2);
}

}  // namespace

// The incomplete factorisation without fill of the Newton matrix.
#include "solver/incomplete_lu.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <vector>

#include "solver/jacobian.hpp"

namespace {

// A pattern in compressed columns from the entries of a dense matrix.
struct Sparse {
  SparsityPattern pattern;
  std::vector<double> values;
};
Sparse FromDense(const std::vector<std::vector<double>>& a) {
  Sparse s;
  const int n = static_cast<int>(a.size());
  s.pattern.n = n;
  s.pattern.colptr.assign(1, 0);
  for (int j = 0; j < n; ++j) {
    for (int i = 0; i < n; ++i) {
      if (a[i][j] != 0 || i == j) {
        s.pattern.rowind.push_back(i);
        s.values.push_back(a[i][j]);
      }
    }
    s.pattern.colptr.push_back(static_cast<int>(s.pattern.rowind.size()));
  }
  return s;
}

// The matrix the factors stand for, M = L U, from the solves of its unit
// columns (M^-1 e_j) inverted densely.
std::vector<std::vector<double>> FactoredMatrix(const IncompleteLu& lu) {
  const int n = lu.size();
  std::vector<std::vector<double>> inv(n, std::vector<double>(n));
  for (int j = 0; j < n; ++j) {
    std::vector<double> z(n, 0.0);
    z[j] = 1;
    lu.Solve(z.data(), z.data());
    for (int i = 0; i < n; ++i) inv[i][j] = z[i];
  }
  // Gauss-Jordan elimination with partial pivoting of [inv | I].
  std::vector<std::vector<double>> m(n, std::vector<double>(n, 0.0));
  for (int i = 0; i < n; ++i) m[i][i] = 1;
  for (int c = 0; c < n; ++c) {
    int p = c;
    for (int r = c + 1; r < n; ++r) {
      if (std::fabs(inv[r][c]) > std::fabs(inv[p][c])) p = r;
    }
    std::swap(inv[c], inv[p]);
    std::swap(m[c], m[p]);
    const double d = inv[c][c];
    for (int k = 0; k < n; ++k) {
      inv[c][k] /= d;
      m[c][k] /= d;
    }
    for (int r = 0; r < n; ++r) {
      if (r == c) continue;
      const double f = inv[r][c];
      for (int k = 0; k < n; ++k) {
        inv[r][k] -= f * inv[c][k];
        m[r][k] -= f * m[c][k];
      }
    }
  }
  return m;
}

// The Newton matrix I - gamma J of nine stores on a three by three grid,
// each draining to its four neighbours, with an uneven (not symmetric)
// exchange: elimination fills in entries outside its pattern.
std::vector<std::vector<double>> GridJacobian() {
  std::vector<std::vector<double>> j(9, std::vector<double>(9, 0.0));
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c) {
      const int i = 3 * r + c;
      const int nb[4][2] = {{r - 1, c}, {r + 1, c}, {r, c - 1}, {r, c + 1}};
      for (const auto& q : nb) {
        if (q[0] < 0 || q[0] > 2 || q[1] < 0 || q[1] > 2) continue;
        const int k = 3 * q[0] + q[1];
        const double rate = 0.5 + 0.1 * i + 0.03 * k;
        j[i][i] -= rate;  // what store i loses to k
        j[k][i] += rate;  // k gains it
      }
    }
  }
  return j;
}

// On the pattern's own entries the factors reproduce the matrix exactly
// (what defines ILU(0)), while the solve is not exact where elimination
// would fill in; on a tridiagonal pattern (a channel of segments), which
// fills in nothing, the factorisation is the complete one.
TEST(IncompleteLu, FactorsMatchTheMatrixOnItsPattern) {
  const double gamma = 3.0;
  for (const bool chain : {false, true}) {
    SCOPED_TRACE(chain ? "channel" : "grid");
    std::vector<std::vector<double>> jac = GridJacobian();
    if (chain) {
      for (int i = 0; i < 9; ++i) {
        for (int k = 0; k < 9; ++k) {
          if (std::abs(i - k) > 1) jac[i][k] = 0;
        }
      }
    }
    const Sparse s = FromDense(jac);
    IncompleteLu lu(s.pattern);
    ASSERT_TRUE(lu.Factor(s.values, -gamma, 1.0));
    // In parts (the grid's rows): the stores of the first two rows couple
    // to a later row and are eliminated last (the channel's rows do not
    // couple at all). Another order, the same property on the pattern.
    IncompleteLu parted(s.pattern, {0, 0, 0, 1, 1, 1, 2, 2, 2});
    EXPECT_EQ(parted.groups(), 3);
    EXPECT_EQ(parted.separators(), chain ? 0 : 6);
    ASSERT_TRUE(parted.Factor(s.values, -gamma, 1.0, 2));
    const auto mp = FactoredMatrix(parted);
    for (int i = 0; i < 9; ++i) {
      for (int k = 0; k < 9; ++k) {
        if (!s.pattern.Has(i, k)) continue;
        const double a = (i == k ? 1.0 : 0.0) - gamma * jac[i][k];
        EXPECT_NEAR(mp[i][k], a, 1e-12) << "in parts: " << i << ", " << k;
      }
    }
    const auto m = FactoredMatrix(lu);
    double outside = 0;
    for (int i = 0; i < 9; ++i) {
      for (int k = 0; k < 9; ++k) {
        const double a = (i == k ? 1.0 : 0.0) - gamma * jac[i][k];
        if (s.pattern.Has(i, k)) {
          EXPECT_NEAR(m[i][k], a, 1e-12) << i << ", " << k;
        } else {
          outside = std::max(outside, std::fabs(m[i][k]));
        }
      }
    }
    if (chain) {
      EXPECT_LT(outside, 1e-12);
    } else {
      EXPECT_GT(outside, 1e-3);
    }
  }
}

// A dense block (twenty stores all coupled, as a lake of many stores would
// be) needs more updates than are planned per entry and is eliminated by
// merging its rows at every set-up; without room for fill the incomplete
// factorisation is the complete one, before and after planning alike.
TEST(IncompleteLu, DensePatternFactorsCompletely) {
  for (const int n : {9, 20}) {
    SCOPED_TRACE(n);
    std::vector<std::vector<double>> jac(n, std::vector<double>(n, 0.0));
    for (int i = 0; i < n; ++i) {
      for (int k = 0; k < n; ++k) {
        jac[i][k] = i == k ? -1.0 - 0.1 * i : 0.01 * (i + 1) + 0.003 * k;
      }
    }
    const Sparse s = FromDense(jac);
    IncompleteLu lu(s.pattern);
    ASSERT_TRUE(lu.Factor(s.values, -2.0, 1.0));
    const auto m = FactoredMatrix(lu);
    for (int i = 0; i < n; ++i) {
      for (int k = 0; k < n; ++k) {
        EXPECT_NEAR(m[i][k], (i == k ? 1.0 : 0.0) - 2.0 * jac[i][k], 1e-12)
            << i << ", " << k;
      }
    }
  }
}

// A vanishing or undefined pivot is reported, for the integrator to retry
// with a fresh Jacobian or a shorter step; a pattern without its whole
// diagonal is refused when the factorisation is planned.
TEST(IncompleteLu, RefusesAZeroPivotAndAPatternWithoutItsDiagonal) {
  const Sparse s = FromDense(GridJacobian());
  IncompleteLu lu(s.pattern);
  // I - gamma J with J_00 = 1 / gamma: the first pivot is zero.
  std::vector<double> values = s.values;
  values[0] = 1.0;
  EXPECT_FALSE(lu.Factor(values, -1.0, 1.0));
  values[0] = std::nan("");
  EXPECT_FALSE(lu.Factor(values, -1.0, 1.0));
  EXPECT_TRUE(lu.Factor(s.values, -1.0, 1.0));

  SparsityPattern off;
  off.n = 2;
  off.colptr = {0, 1, 2};
  off.rowind = {1, 0};
  EXPECT_THROW(IncompleteLu{off}, std::invalid_argument);
}

// The Newton matrix of a grid of w by h cells (one store each, exchanging
// unevenly with the four neighbours), and its cells split into quarters.
struct Grid {
  Sparse s;
  std::vector<int> groups;
};
Grid Quartered(int w, int h) {
  Grid g;
  const int n = w * h;
  std::vector<std::vector<double>> a(n, std::vector<double>(n, 0.0));
  for (int r = 0; r < h; ++r) {
    for (int c = 0; c < w; ++c) {
      const int i = r * w + c;
      a[i][i] = 1;
      const int nb[4][2] = {{r - 1, c}, {r + 1, c}, {r, c - 1}, {r, c + 1}};
      for (const auto& q : nb) {
        if (q[0] < 0 || q[0] >= h || q[1] < 0 || q[1] >= w) continue;
        const int k = q[0] * w + q[1];
        const double rate = 0.2 + 0.01 * ((7 * i + 3 * k) % 11);
        a[i][i] += rate;
        a[k][i] -= rate;
      }
      g.groups.push_back((r < h / 2 ? 0 : 2) + (c < w / 2 ? 0 : 1));
    }
  }
  g.s = FromDense(a);
  return g;
}

// The parts decide the factors, the threads do not: the factorisation and
// its solves (in place or not) give the same bits on 1 to 8 threads, and
// each solve still preconditions (the residual of the grid's matrix falls
// well below that of the right-hand side).
TEST(IncompleteLu, PartsGiveTheSameSolveOnEveryThreadCount) {
  const Grid g = Quartered(12, 10);
  const int n = g.s.pattern.n;
  IncompleteLu lu(g.s.pattern, g.groups);
  EXPECT_EQ(lu.groups(), 4);
  EXPECT_GT(lu.separators(), 0);
  EXPECT_LT(lu.separators(), n / 4);
  std::vector<double> r(n);
  for (int i = 0; i < n; ++i) r[i] = std::sin(0.37 * i) + 0.5;
  std::vector<double> one;
  for (const int team : {1, 2, 3, 8}) {
    SCOPED_TRACE(team);
    ASSERT_TRUE(lu.Factor(g.s.values, 1.0, 0.0, team));
    std::vector<double> z(n, 0.0), in_place = r;
    lu.Solve(r.data(), z.data(), team);
    lu.Solve(in_place.data(), in_place.data(), team);
    EXPECT_TRUE(z == in_place);
    if (one.empty()) {
      one = z;
      // | r - A z | against | r |.
      double res = 0, norm = 0;
      for (int i = 0; i < n; ++i) {
        double az = 0;
        for (int j = 0; j < n; ++j) {
          for (int k = g.s.pattern.colptr[j]; k < g.s.pattern.colptr[j + 1];
               ++k) {
            if (g.s.pattern.rowind[k] == i) az += g.s.values[k] * z[j];
          }
        }
        res += (r[i] - az) * (r[i] - az);
        norm += r[i] * r[i];
      }
      EXPECT_LT(res, 0.05 * norm);
    }
    EXPECT_TRUE(z == one);
  }
}

// The parts of a mesh: compact (the quarters of a square grid of element
// centroids) and of equal size, every store of an element in its part, the
// river network after them; one part is no grouping at all.
TEST(IncompleteLu, PartsOfTheMeshAreCompactAndEven) {
  model_data_structure m;
  m.NumEle = 64;
  m.NumRiv = 3;
  m.Ele.resize(m.NumEle);
  for (int e = 0; e < m.NumEle; ++e) {
    // Numbered column by column, so that index ranges are not the parts.
    m.Ele[e].x = e / 8 + 0.5;
    m.Ele[e].y = e % 8 + 0.5;
  }
  EXPECT_TRUE(IluGroups(m, 1).empty());
  const std::vector<int> g = IluGroups(m, 4);
  ASSERT_EQ(static_cast<int>(g.size()), StateSize(m));
  std::vector<int> size(5, 0);
  for (int e = 0; e < m.NumEle; ++e) {
    const int quarter = (m.Ele[e].x < 4 ? 0 : 2) + (m.Ele[e].y < 4 ? 0 : 1);
    EXPECT_EQ(g[SurfIdx(m, e)], quarter) << e;
    EXPECT_EQ(g[UnsatIdx(m, e)], g[SurfIdx(m, e)]);
    EXPECT_EQ(g[GWIdx(m, e)], g[SurfIdx(m, e)]);
    ++size[g[SurfIdx(m, e)]];
  }
  EXPECT_EQ(size, (std::vector<int>{16, 16, 16, 16, 0}));
  for (int k = 3 * m.NumEle; k < StateSize(m); ++k) EXPECT_EQ(g[k], 4);
  EXPECT_EQ(IluPartsFor(1000), 1);
  EXPECT_EQ(IluPartsFor(10000), 9);
  EXPECT_EQ(IluPartsFor(1000000), kIluMaxParts);
}

}  // namespace

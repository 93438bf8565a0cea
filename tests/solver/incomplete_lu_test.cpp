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

}  // namespace

// ILU(0): Gaussian elimination row by row that keeps only the entries of
// the matrix's own pattern.
#include "solver/incomplete_lu.hpp"

#include <cmath>
#include <stdexcept>

IncompleteLu::IncompleteLu(const SparsityPattern& p)
    : n_(p.n),
      rowptr_(p.n + 1, 0),
      colind_(p.nnz()),
      from_csc_(p.nnz()),
      diag_(p.n, -1),
      lu_(p.nnz(), 0.0),
      where_(p.n, -1) {
  for (int k = 0; k < p.nnz(); ++k) ++rowptr_[p.rowind[k] + 1];
  for (int i = 0; i < n_; ++i) rowptr_[i + 1] += rowptr_[i];
  std::vector<int> next(rowptr_.begin(), rowptr_.end() - 1);
  // Columns are visited in increasing order, so every row's columns are.
  for (int j = 0; j < n_; ++j) {
    for (int k = p.colptr[j]; k < p.colptr[j + 1]; ++k) {
      const int q = next[p.rowind[k]]++;
      colind_[q] = j;
      from_csc_[q] = k;
      if (p.rowind[k] == j) diag_[j] = q;
    }
  }
  for (int i = 0; i < n_; ++i) {
    if (diag_[i] < 0) {
      throw std::invalid_argument(
          "incomplete factorisation: the pattern misses a diagonal entry");
    }
  }
}

bool IncompleteLu::Factor(const std::vector<realtype>& values, realtype scale,
                          realtype shift) {
  for (int i = 0; i < n_; ++i) {
    for (int q = rowptr_[i]; q < rowptr_[i + 1]; ++q) {
      lu_[q] = scale * values[from_csc_[q]] + (q == diag_[i] ? shift : 0);
    }
  }
  for (int i = 0; i < n_; ++i) {
    const int first = rowptr_[i], last = rowptr_[i + 1];
    for (int q = first; q < last; ++q) where_[colind_[q]] = q;
    // Eliminate the entries left of the diagonal with the rows above,
    // updating only what the pattern holds.
    for (int q = first; q < diag_[i]; ++q) {
      const int k = colind_[q];
      const realtype lik = lu_[q] / lu_[diag_[k]];
      lu_[q] = lik;
      for (int s = diag_[k] + 1; s < rowptr_[k + 1]; ++s) {
        const int at = where_[colind_[s]];
        if (at >= 0) lu_[at] -= lik * lu_[s];
      }
    }
    for (int q = first; q < last; ++q) where_[colind_[q]] = -1;
    const realtype pivot = lu_[diag_[i]];
    if (!std::isfinite(pivot) || pivot == 0) return false;
  }
  return true;
}

void IncompleteLu::Solve(const realtype* r, realtype* z) const {
  // L y = r (unit diagonal), then U z = y, in place.
  for (int i = 0; i < n_; ++i) {
    realtype s = r[i];
    for (int q = rowptr_[i]; q < diag_[i]; ++q) s -= lu_[q] * z[colind_[q]];
    z[i] = s;
  }
  for (int i = n_ - 1; i >= 0; --i) {
    realtype s = z[i];
    for (int q = diag_[i] + 1; q < rowptr_[i + 1]; ++q) {
      s -= lu_[q] * z[colind_[q]];
    }
    z[i] = s / lu_[diag_[i]];
  }
}

// ILU(0): Gaussian elimination row by row that keeps only the entries of
// the matrix's own pattern, in an order that lets parts of the mesh be
// eliminated side by side.
#include "solver/incomplete_lu.hpp"

#include <omp.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <stdexcept>

IncompleteLu::IncompleteLu(const SparsityPattern& p,
                           const std::vector<int>& groups)
    : n_(p.n),
      rowptr_(p.n + 1, 0),
      col_(p.nnz()),
      from_csc_(p.nnz()),
      diag_(p.n, -1),
      lu_(p.nnz(), 0.0),
      w_(p.n, 0.0) {
  if (!groups.empty() && static_cast<int>(groups.size()) != n_) {
    throw std::invalid_argument(
        "incomplete factorisation: expected a group for every store");
  }
  const int count =
      groups.empty() ? 1 : *std::max_element(groups.begin(), groups.end()) + 1;
  auto group = [&](int i) { return groups.empty() ? 0 : groups[i]; };
  // A store coupled (either way) to a store of a later group is eliminated
  // after all groups; what is left of two groups is then uncoupled.
  std::vector<unsigned char> separator(n_, 0);
  for (int j = 0; j < n_; ++j) {
    for (int k = p.colptr[j]; k < p.colptr[j + 1]; ++k) {
      const int i = p.rowind[k];
      if (group(i) > group(j)) separator[j] = 1;
      if (group(j) > group(i)) separator[i] = 1;
    }
  }
  // The order of elimination: every group in the stores' own order, then
  // the separators in theirs.
  group_start_.assign(count + 1, 0);
  for (int i = 0; i < n_; ++i) {
    if (!separator[i]) ++group_start_[group(i) + 1];
  }
  for (int g = 0; g < count; ++g) group_start_[g + 1] += group_start_[g];
  std::vector<int> rank(n_);
  {
    std::vector<int> next(group_start_.begin(), group_start_.end() - 1);
    int sep = group_start_.back();
    order_.resize(n_);
    for (int i = 0; i < n_; ++i) {
      order_[separator[i] ? sep++ : next[group(i)]++] = i;
    }
  }
  for (int r = 0; r < n_; ++r) rank[order_[r]] = r;

  // The rows in that order, columns increasing in it (the compressed
  // columns are visited in that order).
  for (int k = 0; k < p.nnz(); ++k) ++rowptr_[rank[p.rowind[k]] + 1];
  for (int r = 0; r < n_; ++r) rowptr_[r + 1] += rowptr_[r];
  std::vector<int> next(rowptr_.begin(), rowptr_.end() - 1);
  for (int c = 0; c < n_; ++c) {
    const int j = order_[c];
    for (int k = p.colptr[j]; k < p.colptr[j + 1]; ++k) {
      const int r = rank[p.rowind[k]];
      const int q = next[r]++;
      col_[q] = c;
      from_csc_[q] = k;
      if (r == c) diag_[r] = q;
    }
  }
  for (int r = 0; r < n_; ++r) {
    if (diag_[r] < 0) {
      throw std::invalid_argument(
          "incomplete factorisation: the pattern misses a diagonal entry");
    }
  }
  PlanUpdates();
}

void IncompleteLu::PlanUpdates() {
  // Every update of the elimination, found once by the merge of the two
  // rows that FactorRow would otherwise repeat at each set-up: for entry q
  // below the diagonal of row r (column k), the entries of row r after q
  // that the upper part of row k reaches, in the merge's order. Kept only
  // while they number at most kMaxUpdatesPerEntry per entry of the pattern.
  const long long nnz = rowptr_[n_];
  const long long limit = kMaxUpdatesPerEntry * nnz;
  upd_start_.assign(nnz + 1, 0);
  for (int r = 0; r < n_; ++r) {
    const int last = rowptr_[r + 1];
    for (int q = rowptr_[r]; q < last; ++q) {
      upd_start_[q + 1] = upd_start_[q];
      if (q >= diag_[r]) continue;
      const int k = col_[q];
      int a = q + 1;
      const int end = rowptr_[k + 1];
      for (int s = diag_[k] + 1; s < end && a < last; ++s) {
        const int want = col_[s];
        while (a < last && col_[a] < want) ++a;
        if (a < last && col_[a] == want) {
          if (static_cast<long long>(upd_target_.size()) >= limit) {
            upd_start_.clear();
            upd_target_.clear();
            upd_source_.clear();
            upd_start_.shrink_to_fit();
            upd_target_.shrink_to_fit();
            upd_source_.shrink_to_fit();
            return;
          }
          upd_target_.push_back(a);
          upd_source_.push_back(s);
          ++upd_start_[q + 1];
        }
      }
    }
  }
}

void IncompleteLu::FactorRow(int r) {
  if (!upd_start_.empty()) {
    // The planned updates: the same operations in the same order as the
    // merge below, without its search.
    const int* start = upd_start_.data();
    const int* target = upd_target_.data();
    const int* source = upd_source_.data();
    realtype* lu = lu_.data();
    for (int q = rowptr_[r]; q < diag_[r]; ++q) {
      const realtype lik = lu[q] / lu[diag_[col_[q]]];
      lu[q] = lik;
      for (int u = start[q]; u < start[q + 1]; ++u) {
        lu[target[u]] -= lik * lu[source[u]];
      }
    }
    return;
  }
  const int last = rowptr_[r + 1];
  // Eliminate the entries before the diagonal with the rows eliminated
  // before, updating only what the pattern holds: the rest of row r and
  // the upper part of row k both run in the order of elimination.
  for (int q = rowptr_[r]; q < diag_[r]; ++q) {
    const int k = col_[q];
    const realtype lik = lu_[q] / lu_[diag_[k]];
    lu_[q] = lik;
    int a = q + 1;
    const int end = rowptr_[k + 1];
    for (int s = diag_[k] + 1; s < end && a < last; ++s) {
      const int want = col_[s];
      while (a < last && col_[a] < want) ++a;
      if (a < last && col_[a] == want) lu_[a] -= lik * lu_[s];
    }
  }
}

bool IncompleteLu::Factor(const std::vector<realtype>& values, realtype scale,
                          realtype shift, int team) {
  const int count = groups();
  team = std::max(1, std::min(team, count));
  auto load = [&](int first, int last) {
    for (int r = first; r < last; ++r) {
      for (int q = rowptr_[r]; q < rowptr_[r + 1]; ++q) {
        lu_[q] = scale * values[from_csc_[q]] + (q == diag_[r] ? shift : 0);
      }
    }
  };
#pragma omp parallel for num_threads(team) schedule(dynamic, 1) if (team > 1)
  for (int g = 0; g < count; ++g) {
    load(group_start_[g], group_start_[g + 1]);
    for (int r = group_start_[g]; r < group_start_[g + 1]; ++r) FactorRow(r);
  }
  load(group_start_.back(), n_);
  for (int r = group_start_.back(); r < n_; ++r) FactorRow(r);
  for (int r = 0; r < n_; ++r) {
    const realtype pivot = lu_[diag_[r]];
    if (!std::isfinite(pivot) || pivot == 0) return false;
  }
  return true;
}

void IncompleteLu::Lower(int first, int last) const {
  realtype* w = w_.data();
  for (int r = first; r < last; ++r) {
    realtype s = w[r];
    for (int q = rowptr_[r]; q < diag_[r]; ++q) s -= lu_[q] * w[col_[q]];
    w[r] = s;
  }
}

void IncompleteLu::Upper(int first, int last) const {
  realtype* w = w_.data();
  for (int r = last - 1; r >= first; --r) {
    realtype s = w[r];
    for (int q = diag_[r] + 1; q < rowptr_[r + 1]; ++q) {
      s -= lu_[q] * w[col_[q]];
    }
    w[r] = s / lu_[diag_[r]];
  }
}

void IncompleteLu::Solve(const realtype* r, realtype* z, int team) const {
  // L y = r (unit diagonal), then U z = y, in the order of elimination: the
  // groups side by side, the separators after them on the way down and
  // before them on the way up. Every group reads its own entries of r
  // before any entry of z is written, so z may be r.
  const int count = groups();
  const int sep = group_start_.back();
  realtype* w = w_.data();
  team = std::max(1, std::min(team, count));
#pragma omp parallel for num_threads(team) schedule(dynamic, 1) if (team > 1)
  for (int g = 0; g < count; ++g) {
    for (int o = group_start_[g]; o < group_start_[g + 1]; ++o) {
      w[o] = r[order_[o]];
    }
    Lower(group_start_[g], group_start_[g + 1]);
  }
  for (int o = sep; o < n_; ++o) w[o] = r[order_[o]];
  Lower(sep, n_);
  Upper(sep, n_);
  for (int o = sep; o < n_; ++o) z[order_[o]] = w[o];
#pragma omp parallel for num_threads(team) schedule(dynamic, 1) if (team > 1)
  for (int g = 0; g < count; ++g) {
    Upper(group_start_[g], group_start_[g + 1]);
    for (int o = group_start_[g]; o < group_start_[g + 1]; ++o) {
      z[order_[o]] = w[o];
    }
  }
}

int IluPartsFor(int elements) {
  const int parts = elements / kIluPartElements;
  if (parts < 2) return 1;
  return std::min(parts, kIluMaxParts);
}

namespace {

// Splits the elements ids[lo, hi) into `parts` parts numbered from `first`
// at the median of their centroids along the longer side of their box; the
// centroids are ordered with the element number breaking ties, so the
// parts are the same on every machine.
void Bisect(const model_data_structure& m, std::vector<int>& ids, int lo,
            int hi, int first, int parts, std::vector<int>& part) {
  if (parts <= 1 || hi - lo < 2) {
    for (int k = lo; k < hi; ++k) part[ids[k]] = first;
    return;
  }
  double x0 = HUGE_VAL, x1 = -HUGE_VAL, y0 = HUGE_VAL, y1 = -HUGE_VAL;
  for (int k = lo; k < hi; ++k) {
    const element& e = m.Ele[ids[k]];
    x0 = std::min(x0, e.x);
    x1 = std::max(x1, e.x);
    y0 = std::min(y0, e.y);
    y1 = std::max(y1, e.y);
  }
  const bool along_x = x1 - x0 >= y1 - y0;
  const int left = parts / 2;
  const int mid =
      lo + static_cast<int>(static_cast<long long>(hi - lo) * left / parts);
  std::nth_element(ids.begin() + lo, ids.begin() + mid, ids.begin() + hi,
                   [&](int a, int b) {
                     const double ca = along_x ? m.Ele[a].x : m.Ele[a].y;
                     const double cb = along_x ? m.Ele[b].x : m.Ele[b].y;
                     return ca < cb || (ca == cb && a < b);
                   });
  Bisect(m, ids, lo, mid, first, left, part);
  Bisect(m, ids, mid, hi, first + left, parts - left, part);
}

}  // namespace

std::vector<int> IluGroups(const model_data_structure& m, int parts) {
  const int N = m.NumEle;
  if (parts <= 1 || N < 2 || static_cast<int>(m.Ele.size()) < N) return {};
  std::vector<int> ids(N), part(N, 0);
  std::iota(ids.begin(), ids.end(), 0);
  Bisect(m, ids, 0, N, 0, parts, part);
  std::vector<int> groups(StateSize(m), parts);  // the rivers after all
  for (int e = 0; e < N; ++e) {
    groups[SurfIdx(m, e)] = part[e];
    groups[UnsatIdx(m, e)] = part[e];
    groups[GWIdx(m, e)] = part[e];
  }
  return groups;
}

// Sparsity, colouring and finite-difference Jacobian of the right-hand side.
#include "solver/jacobian.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

bool SparsityPattern::Has(int i, int j) const {
  if (j < 0 || j >= n) return false;
  const auto first = rowind.begin() + colptr[j];
  const auto last = rowind.begin() + colptr[j + 1];
  return std::binary_search(first, last, i);
}

namespace {

// The stores each derivative row depends on, gathered row by row.
class RowSets {
 public:
  explicit RowSets(int n) : rows_(n) {}
  void Add(int row, int col) {
    if (row >= 0 && col >= 0) rows_[row].push_back(col);
  }
  template <typename Cols>
  void AddAll(int row, const Cols& cols) {
    for (const int c : cols) Add(row, c);
  }
  SparsityPattern Compress() {
    const int n = static_cast<int>(rows_.size());
    for (int i = 0; i < n; ++i) {
      std::vector<int>& r = rows_[i];
      r.push_back(i);  // the diagonal, for the Newton matrix I - gamma J
      std::sort(r.begin(), r.end());
      r.erase(std::unique(r.begin(), r.end()), r.end());
    }
    SparsityPattern p;
    p.n = n;
    p.colptr.assign(n + 1, 0);
    for (const std::vector<int>& r : rows_) {
      for (const int c : r) ++p.colptr[c + 1];
    }
    for (int j = 0; j < n; ++j) p.colptr[j + 1] += p.colptr[j];
    p.rowind.resize(p.colptr[n]);
    std::vector<int> next(p.colptr.begin(), p.colptr.end() - 1);
    // Rows in increasing order within every column, since rows are visited
    // in order.
    for (int i = 0; i < n; ++i) {
      for (const int c : rows_[i]) p.rowind[next[c]++] = i;
    }
    return p;
  }

 private:
  std::vector<std::vector<int>> rows_;
};

// Segment (0-based) whose river runs along edge j of element e, or -1.
int RiverOfEdge(const element& e, int j) {
  if (e.nabr[j] >= 1 && e.BC[j] <= -4) return -(e.BC[j] / 4) - 1;
  return -1;
}

}  // namespace

SparsityPattern JacobianPattern(const model_data_structure& m) {
  const int N = m.NumEle, R = m.NumRiv;
  const int n = StateSize(m);
  RowSets sets(n);
  auto valid_ele = [&](int e) { return e >= 0 && e < N; };
  auto valid_riv = [&](int k) { return k >= 0 && k < R; };

  // Stores that span the water-surface plane of element e in the
  // diffusion-wave mode: its own surface, its neighbours' surfaces and the
  // stages of the rivers along its edges.
  std::vector<int> plane;
  auto add_plane = [&](int e) {
    plane.push_back(SurfIdx(m, e));
    const element& el = m.Ele[e];
    for (int j = 0; j < 3; ++j) {
      const int k = RiverOfEdge(el, j);
      if (valid_riv(k)) {
        plane.push_back(RivStgIdx(m, k));
      } else if (el.nabr[j] >= 1 && valid_ele(el.nabr[j] - 1)) {
        plane.push_back(SurfIdx(m, el.nabr[j] - 1));
      }
    }
  };

  // Stores that span the water-table plane of element e, which the
  // consistent gradient of groundwater flow across its faces reads: its own
  // saturated store, its neighbours' and the aquifers beneath the rivers
  // along its edges.
  const bool consistent = !TwoPointFaces(m);
  std::vector<int> table;
  auto add_table = [&](int e) {
    table.push_back(GWIdx(m, e));
    const element& el = m.Ele[e];
    for (int j = 0; j < 3; ++j) {
      const int k = RiverOfEdge(el, j);
      if (valid_riv(k)) {
        table.push_back(RivBedIdx(m, k));
      } else if (el.nabr[j] >= 1 && valid_ele(el.nabr[j] - 1)) {
        table.push_back(GWIdx(m, el.nabr[j] - 1));
      }
    }
  };

  for (int i = 0; i < N; ++i) {
    const element& e = m.Ele[i];
    const int own[3] = {SurfIdx(m, i), UnsatIdx(m, i), GWIdx(m, i)};
    // Infiltration, recharge and evapotranspiration join the three stores.
    for (const int row : own) sets.AddAll(row, own);
    plane.clear();
    table.clear();
    if (m.SurfMode == 2) add_plane(i);
    if (consistent) add_table(i);
    for (int j = 0; j < 3; ++j) {
      if (e.nabr[j] < 1 || !valid_ele(e.nabr[j] - 1)) continue;
      const int nb = e.nabr[j] - 1;
      sets.Add(SurfIdx(m, i), SurfIdx(m, nb));
      sets.Add(GWIdx(m, i), GWIdx(m, nb));
      if (m.SurfMode == 2) add_plane(nb);
      if (consistent) add_table(nb);
    }
    sets.AddAll(SurfIdx(m, i), plane);
    sets.AddAll(GWIdx(m, i), table);
  }

  // Segments draining into each segment.
  std::vector<std::vector<int>> upstream(R);
  for (int k = 0; k < R; ++k) {
    const int d = m.Riv[k].down - 1;
    if (!IsOutlet(m.Riv[k]) && valid_riv(d)) upstream[d].push_back(k);
  }
  // Saturated stores of the banks of segment k: they set the conductivity of
  // the aquifer beneath its bed.
  auto bank_gw = [&](int k, std::vector<int>& out) {
    for (const int b : {m.Riv[k].LeftEle, m.Riv[k].RightEle}) {
      if (b >= 1 && valid_ele(b - 1)) out.push_back(GWIdx(m, b - 1));
    }
  };
  std::vector<int> cols;
  for (int k = 0; k < R; ++k) {
    const river_segment& r = m.Riv[k];
    const int H = RivStgIdx(m, k), B = RivBedIdx(m, k);
    // Channel: its own stage and bed, the banks' surface and saturated
    // stores, the stage downstream and the stages of the segments above.
    cols = {H, B};
    for (const int b : {r.LeftEle, r.RightEle}) {
      if (b >= 1 && valid_ele(b - 1)) {
        cols.push_back(SurfIdx(m, b - 1));
        cols.push_back(GWIdx(m, b - 1));
      }
    }
    const int d = r.down - 1;
    if (!IsOutlet(r) && valid_riv(d)) cols.push_back(RivStgIdx(m, d));
    for (const int u : upstream[k]) cols.push_back(RivStgIdx(m, u));
    sets.AddAll(H, cols);
    // Bed: its channel, its own banks, and the beds and bank aquifers up and
    // down the channel.
    cols = {H, B};
    bank_gw(k, cols);
    if (!IsOutlet(r) && valid_riv(d)) {
      cols.push_back(RivBedIdx(m, d));
      bank_gw(d, cols);
    }
    for (const int u : upstream[k]) {
      cols.push_back(RivBedIdx(m, u));
      bank_gw(u, cols);
    }
    sets.AddAll(B, cols);
    // A bank element: its river edge carries the exchange with the channel
    // and the bed, whose conductivity comes from both banks.
    cols = {H, B};
    bank_gw(k, cols);
    for (const int b : {r.LeftEle, r.RightEle}) {
      if (b < 1 || !valid_ele(b - 1)) continue;
      sets.Add(SurfIdx(m, b - 1), H);
      sets.AddAll(GWIdx(m, b - 1), cols);
    }
  }
  return sets.Compress();
}

SparsityPattern DensePattern(int n) {
  SparsityPattern p;
  p.n = n;
  p.colptr.resize(n + 1);
  p.rowind.resize(static_cast<std::size_t>(n) * n);
  for (int j = 0; j <= n; ++j) p.colptr[j] = j * n;
  for (int j = 0; j < n; ++j) {
    for (int i = 0; i < n; ++i) p.rowind[j * n + i] = i;
  }
  return p;
}

namespace {
// Rounds of recolouring at most, each as costly as the first pass (half a
// second at 100 000 elements on the loaded machine); on the generated
// valleys in element order the first round finds what forty do.
constexpr int kRecolourRounds = 4;
}  // namespace

std::vector<int> ElementMajorOrder(const model_data_structure& m) {
  std::vector<int> order;
  order.reserve(StateSize(m));
  for (int e = 0; e < m.NumEle; ++e) {
    order.push_back(SurfIdx(m, e));
    order.push_back(UnsatIdx(m, e));
    order.push_back(GWIdx(m, e));
  }
  for (int k = 3 * m.NumEle; k < StateSize(m); ++k) order.push_back(k);
  return order;
}

ColumnColouring ColourColumns(const SparsityPattern& p,
                              std::vector<int> order) {
  const int n = p.n;
  // The rows of the pattern, to find the columns that meet in a row.
  std::vector<int> rowptr(n + 1, 0), colind(p.nnz());
  for (int k = 0; k < p.nnz(); ++k) ++rowptr[p.rowind[k] + 1];
  for (int i = 0; i < n; ++i) rowptr[i + 1] += rowptr[i];
  {
    std::vector<int> next(rowptr.begin(), rowptr.end() - 1);
    for (int j = 0; j < n; ++j) {
      for (int k = p.colptr[j]; k < p.colptr[j + 1]; ++k) {
        colind[next[p.rowind[k]]++] = j;
      }
    }
  }
  ColumnColouring c;
  // forbidden[colour] == j + 1 while colouring column j.
  std::vector<int> forbidden, colour(n);
  // Colours the columns greedily in `order` (each the first colour that no
  // column sharing a row with it has) into `colour`; returns their count.
  auto greedy = [&](const std::vector<int>& order) {
    std::fill(colour.begin(), colour.end(), -1);
    std::fill(forbidden.begin(), forbidden.end(), 0);
    int count = 0;
    for (const int j : order) {
      for (int k = p.colptr[j]; k < p.colptr[j + 1]; ++k) {
        const int i = p.rowind[k];
        for (int q = rowptr[i]; q < rowptr[i + 1]; ++q) {
          const int other = colour[colind[q]];
          if (other >= 0) forbidden[other] = j + 1;
        }
      }
      int chosen = 0;
      while (chosen < count && forbidden[chosen] == j + 1) ++chosen;
      if (chosen == count) {
        ++count;
        if (static_cast<int>(forbidden.size()) < count) forbidden.push_back(0);
      }
      colour[j] = chosen;
    }
    return count;
  };
  if (static_cast<int>(order.size()) != n) {
    order.resize(n);
    for (int j = 0; j < n; ++j) order[j] = j;
  }
  c.count = greedy(order);
  c.colour = colour;
  // Every colour is one evaluation of the right-hand side per Jacobian.
  // Colouring again with the groups of the last colouring in reverse order
  // (each group's columns in their order) never takes more colours and
  // often fewer: repeated while it finds fewer. The Jacobian's values do
  // not depend on the colouring, only the evaluations it takes.
  std::vector<int> reordered(n), start;
  for (int round = 0, idle = 0, last = c.count;
       round < kRecolourRounds && idle < 1; ++round) {
    start.assign(last + 1, 0);
    for (int j = 0; j < n; ++j) ++start[last - colour[j]];
    for (int q = 0; q < last; ++q) start[q + 1] += start[q];
    for (const int j : order) reordered[start[last - 1 - colour[j]]++] = j;
    order.swap(reordered);
    const int count = greedy(order);
    last = count;
    if (count < c.count) {
      c.count = count;
      c.colour = colour;
      idle = 0;
    } else {
      ++idle;
    }
  }
  c.start.assign(c.count + 1, 0);
  for (int j = 0; j < n; ++j) ++c.start[c.colour[j] + 1];
  for (int q = 0; q < c.count; ++q) c.start[q + 1] += c.start[q];
  c.columns.resize(n);
  std::vector<int> next(c.start.begin(), c.start.end() - 1);
  for (int j = 0; j < n; ++j) c.columns[next[c.colour[j]]++] = j;
  return c;
}

FdJacobian::FdJacobian(SparsityPattern pattern, N_Vector like,
                       std::vector<int> order)
    : pattern_(std::move(pattern)),
      colouring_(ColourColumns(pattern_, std::move(order))),
      values_(pattern_.nnz(), 0.0),
      increment_(pattern_.n, 0.0) {
  if (N_VGetLength(like) != pattern_.n) {
    throw std::invalid_argument("Jacobian pattern and state differ in size");
  }
  ypert_ = N_VClone(like);
  fpert_ = N_VClone(like);
  if (ypert_ == nullptr || fpert_ == nullptr) {
    if (ypert_) N_VDestroy(ypert_);
    if (fpert_) N_VDestroy(fpert_);
    throw std::bad_alloc();
  }
}

FdJacobian::~FdJacobian() {
  N_VDestroy(ypert_);
  N_VDestroy(fpert_);
}

int FdJacobian::Evaluate(Rhs rhs, void* user_data, realtype t, N_Vector y,
                         N_Vector fy, N_Vector ewt) {
  const realtype srur = std::sqrt(UNIT_ROUNDOFF);
  const realtype* Y = N_VGetArrayPointer(y);
  const realtype* FY = N_VGetArrayPointer(fy);
  const realtype* W = ewt != nullptr ? N_VGetArrayPointer(ewt) : nullptr;
  realtype* YP = N_VGetArrayPointer(ypert_);
  realtype* FP = N_VGetArrayPointer(fpert_);
  const int n = pattern_.n;
  // Every column writes its own increment and entries.
  const int team = TeamFor(threads_, n, perThread_);
#pragma omp parallel for num_threads(team) schedule(static) if (team > 1)
  for (int j = 0; j < n; ++j) {
    const realtype scale = (W != nullptr && W[j] > 0) ? 1 / W[j] : 1e-3;
    const realtype inc = srur * std::max(std::fabs(Y[j]), scale);
    // The increment actually represented, so the quotient is exact in it.
    increment_[j] = (Y[j] + inc) - Y[j];
  }
  N_VScale(1.0, y, ypert_);
  for (int q = 0; q < colouring_.count; ++q) {
    const int first = colouring_.start[q], last = colouring_.start[q + 1];
    const int columns = TeamFor(threads_, last - first, perThread_);
#pragma omp parallel for num_threads(columns) schedule(static) if (columns > 1)
    for (int c = first; c < last; ++c) {
      const int j = colouring_.columns[c];
      YP[j] = Y[j] + increment_[j];
    }
    ++evaluations_;
    const int flag = rhs(t, ypert_, fpert_, user_data);
#pragma omp parallel for num_threads(columns) schedule(static) if (columns > 1)
    for (int c = first; c < last; ++c) {
      const int j = colouring_.columns[c];
      YP[j] = Y[j];
      const realtype inv = 1 / increment_[j];
      for (int k = pattern_.colptr[j]; k < pattern_.colptr[j + 1]; ++k) {
        const int i = pattern_.rowind[k];
        values_[k] = (FP[i] - FY[i]) * inv;
      }
    }
    if (flag != 0) return flag;
  }
  return 0;
}

void FdJacobian::PrepareProducts() {
  const int n = pattern_.n;
  if (row_ptr_.empty()) {
    row_ptr_.assign(n + 1, 0);
    row_pos_.resize(pattern_.nnz());
    row_col_.resize(pattern_.nnz());
    for (int k = 0; k < pattern_.nnz(); ++k) ++row_ptr_[pattern_.rowind[k] + 1];
    for (int i = 0; i < n; ++i) row_ptr_[i + 1] += row_ptr_[i];
    std::vector<int> next(row_ptr_.begin(), row_ptr_.end() - 1);
    for (int j = 0; j < n; ++j) {
      for (int k = pattern_.colptr[j]; k < pattern_.colptr[j + 1]; ++k) {
        const int q = next[pattern_.rowind[k]]++;
        row_pos_[q] = k;
        row_col_[q] = j;
      }
    }
  }
}

void FdJacobian::Multiply(const realtype* v, realtype* out, int team) {
  PrepareProducts();
  const int n = pattern_.n;
  const int* ptr = row_ptr_.data();
  const int* pos = row_pos_.data();
  const int* col = row_col_.data();
  const realtype* val = values_.data();
  const int threads = TeamFor(team, n, perThread_);
#pragma omp parallel for num_threads(threads) schedule(static) if (threads > 1)
  for (int i = 0; i < n; ++i) {
    realtype sum = 0;
    for (int q = ptr[i]; q < ptr[i + 1]; ++q) sum += val[pos[q]] * v[col[q]];
    out[i] = sum;
  }
}

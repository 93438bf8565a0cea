// An incomplete LU factorisation without fill (ILU(0)) of a sparse matrix on
// a fixed pattern: the preconditioner of the Krylov method that costs time
// and memory linear in the entries, where the complete factorisation of the
// Newton matrix of a large mesh fills in and grows faster than its stores.
//
// The stores may be split into groups (parts of the mesh) so that the
// factorisation and its solves run on several threads: a store that couples
// to a store of a later group is a separator, and the stores are eliminated
// group by group, the separators last. The stores left inside two groups
// never couple, so the groups are factorised and solved independently; the
// separators follow on one thread. The elimination order depends on the
// groups alone, so the factors and every solve are the same, bit for bit,
// whatever the number of threads.
#pragma once

#include <sundials/sundials_types.h>

#include <vector>

#include "model/model.hpp"
#include "solver/jacobian.hpp"

class IncompleteLu {
 public:
  // The pattern must hold its whole diagonal (JacobianPattern's does).
  // `groups` is empty (the stores eliminated in their own order) or holds
  // the group of every store, 0 and up.
  explicit IncompleteLu(const SparsityPattern& pattern,
                        const std::vector<int>& groups = {});

  // Factorises scale * values + shift * I, values[k] being the entry at
  // position k of the pattern's compressed columns, with the pattern's own
  // entries only, the groups shared over up to `team` threads. False
  // (nothing to solve with) when a pivot vanishes or is not a finite
  // number. Allocates nothing.
  bool Factor(const std::vector<realtype>& values, realtype scale,
              realtype shift, int team = 1);

  // z = (L U)^-1 r over the n entries; z may be r. Allocates nothing.
  void Solve(const realtype* r, realtype* z, int team = 1) const;

  int size() const { return n_; }
  // Groups of stores eliminated apart, and the stores eliminated after
  // them on one thread.
  int groups() const { return static_cast<int>(group_start_.size()) - 1; }
  int separators() const { return n_ - group_start_.back(); }

 private:
  void PlanUpdates();
  void FactorRow(int r);
  // Rows [first, last) of the order of elimination, forward (L) or
  // backward (U), on the entries in that order (w_).
  void Lower(int first, int last) const;
  void Upper(int first, int last) const;

  int n_ = 0;
  // The stores in the order of elimination: group g is
  // order_[group_start_[g], group_start_[g+1]), the separators follow.
  std::vector<int> order_, group_start_;
  // The rows in the order of elimination, each row's columns by their place
  // in that order too (col_), so that a part's rows and entries lie
  // together in memory; from_csc_[p] is the position in the compressed
  // columns of row entry p, diag_[r] the position of the diagonal of row r.
  std::vector<int> rowptr_, col_, from_csc_, diag_;
  std::vector<realtype> lu_;  // L (unit diagonal, not held) and U, by rows
  // The elimination's updates, planned once (PlanUpdates): entry q below a
  // diagonal subtracts its multiplier times lu_[upd_source_[u]] from
  // lu_[upd_target_[u]] for u in [upd_start_[q], upd_start_[q + 1]); empty
  // where they would outgrow kMaxUpdatesPerEntry per entry.
  std::vector<int> upd_start_, upd_target_, upd_source_;
  mutable std::vector<realtype> w_;  // a solve's entries in that order
};

// Parts of the mesh for the factorisation over threads: no more than
// kIluMaxParts, each of at least kIluPartElements elements (a mesh smaller
// than two parts is one). The count depends on the mesh alone, never on the
// threads, so a run's results do not either.
inline constexpr int kIluPartElements = 1024;
// Updates of the elimination planned per entry of the pattern at most (two
// indices each); beyond, every set-up finds them by merging the rows.
inline constexpr long long kMaxUpdatesPerEntry = 4;
inline constexpr int kIluMaxParts = 64;
int IluPartsFor(int elements);

// The group of every store of the model for `parts` parts of the mesh:
// the elements split by recursive bisection of their centroids along the
// longer side of their bounding box (compact parts, so few stores couple
// across), each element's three stores in its part, and the stores of the
// river network one group after all parts. Empty for one part.
std::vector<int> IluGroups(const model_data_structure& m, int parts);

// An incomplete LU factorisation without fill (ILU(0)) of a sparse matrix on
// a fixed pattern: the preconditioner of the Krylov method that costs time
// and memory linear in the entries, where the complete factorisation of the
// Newton matrix of a large mesh fills in and grows faster than its stores.
#pragma once

#include <sundials/sundials_types.h>

#include <vector>

#include "solver/jacobian.hpp"

class IncompleteLu {
 public:
  // The pattern must hold its whole diagonal (JacobianPattern's does).
  explicit IncompleteLu(const SparsityPattern& pattern);

  // Factorises scale * values + shift * I, values[k] being the entry at
  // position k of the pattern's compressed columns, with the pattern's own
  // entries only. False (nothing to solve with) when a pivot vanishes or is
  // not a finite number. Allocates nothing.
  bool Factor(const std::vector<realtype>& values, realtype scale,
              realtype shift);

  // z = (L U)^-1 r over the n entries; z may be r. Allocates nothing.
  void Solve(const realtype* r, realtype* z) const;

  int size() const { return n_; }

 private:
  int n_ = 0;
  // The pattern by rows, columns increasing in every row; from_csc_[p] is
  // the position in the compressed columns of row entry p, diag_[i] the
  // row position of the diagonal of row i.
  std::vector<int> rowptr_, colind_, from_csc_, diag_;
  std::vector<realtype> lu_;  // L (unit diagonal, not held) and U, by rows
  std::vector<int> where_;    // row position of a column while factorising
};

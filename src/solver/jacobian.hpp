// The Jacobian of the right-hand side: which stores each derivative depends
// on (known from the mesh and the river network), a colouring of the stores
// into groups that share no derivative, and the finite-difference Jacobian
// that one evaluation of the right-hand side per colour gives.
#pragma once

#include <nvector/nvector_serial.h>
#include <sundials/sundials_types.h>

#include <vector>

#include "model/model.hpp"

// Entries of a square matrix in compressed columns: the rows of column j are
// rowind[colptr[j]] .. rowind[colptr[j + 1] - 1], in increasing order.
struct SparsityPattern {
  int n = 0;
  std::vector<int> colptr;  // n + 1 entries
  std::vector<int> rowind;  // colptr[n] entries
  int nnz() const { return colptr.empty() ? 0 : colptr[n]; }
  // Whether row i of column j is an entry.
  bool Has(int i, int j) const;
};

// Every entry of the Jacobian of f that the mesh, the river network and the
// flow-law modes allow to be nonzero, and the whole diagonal. An element's
// surface store couples to its own three stores and to its neighbours'
// surface stores (in the diffusion-wave mode also to the stores that span
// its own and its neighbours' water-surface planes); its saturated store to
// its neighbours' saturated stores; a bank element to the stage and bed of
// its river segment; a segment to its banks, to the segments up and down
// the channel and to its bed, and a bed to the beds and banks up and down
// the channel.
SparsityPattern JacobianPattern(const model_data_structure& m);
// Every entry of an n by n matrix: the pattern of a right-hand side of
// unknown structure.
SparsityPattern DensePattern(int n);

// Groups of columns of which no two have an entry in the same row (a
// greedy colouring of the column intersection graph): colour[j] is the
// group of column j, 0 .. count - 1.
struct ColumnColouring {
  int count = 0;
  std::vector<int> colour;
  std::vector<int> start;    // count + 1 offsets into columns
  std::vector<int> columns;  // the columns of each colour in turn
};
// `order` (empty: the columns' own) is the order of the first greedy pass;
// the columns are coloured again with its groups in reverse order while
// that takes fewer colours, so the count never exceeds one pass's.
ColumnColouring ColourColumns(const SparsityPattern& p,
                              std::vector<int> order = {});
// The model's stores element by element (each element's surface,
// unsaturated and saturated store together), the river network after
// them: the order that colours the Jacobian of the model with the fewest
// colours measured (21 against 27 of the stores' own order on the
// generated valleys of 10 000 and 100 000 elements).
std::vector<int> ElementMajorOrder(const model_data_structure& m);

// The finite-difference Jacobian of a right-hand side over a colouring of
// its pattern: values[k] is the entry at pattern position k.
class FdJacobian {
 public:
  using Rhs = int (*)(realtype, N_Vector, N_Vector, void*);
  // `order`: the first order of the colouring (ColourColumns).
  FdJacobian(SparsityPattern pattern, N_Vector like,
             std::vector<int> order = {});
  ~FdJacobian();
  FdJacobian(const FdJacobian&) = delete;
  FdJacobian& operator=(const FdJacobian&) = delete;

  // Differences of rhs at (t, y) over every colour, fy being rhs(t, y).
  // Store j is raised by sqrt(unit roundoff) times the larger of |y_j| and
  // its scale, scale_j = 1 / ewt_j from the solver's error weights (or 1e-3
  // without them), so a dry store is probed on the scale of the tolerance.
  // Returns the first nonzero return of rhs, else 0.
  int Evaluate(Rhs rhs, void* user_data, realtype t, N_Vector y, N_Vector fy,
               N_Vector ewt);

  // Threads sharing the columns of an evaluation (the right-hand side
  // shares its own work by the model's thread count); the values are the
  // same for any number.
  void SetThreads(int threads, long long columnsPerThread) {
    threads_ = threads;
    perThread_ = columnsPerThread;
  }

  // out = J v over the n stores, with the values of the last Evaluate:
  // each row summed in the order of its columns, shared over up to `team`
  // threads by rows, so the product is the same bits for any team. The
  // rows' view of the entries is built by PrepareProducts (or the first
  // call); the products allocate nothing.
  void PrepareProducts();
  void Multiply(const realtype* v, realtype* out, int team = 1);

  const SparsityPattern& pattern() const { return pattern_; }
  const ColumnColouring& colouring() const { return colouring_; }
  const std::vector<realtype>& values() const { return values_; }
  long evaluations() const { return evaluations_; }

 private:
  SparsityPattern pattern_;
  ColumnColouring colouring_;
  std::vector<realtype> values_;
  std::vector<realtype> increment_;
  // The entries by rows, for Multiply: row i holds the positions
  // row_pos_[row_ptr_[i] ..] of the compressed columns, in the columns
  // row_col_ of the same places.
  std::vector<int> row_ptr_, row_pos_, row_col_;
  N_Vector ypert_ = nullptr, fpert_ = nullptr;
  long evaluations_ = 0;
  int threads_ = 1;
  long long perThread_ = 1 << 30;
};

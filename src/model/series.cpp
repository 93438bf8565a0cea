// Time series of the forcing and the boundary conditions: the value at a
// model time, and the advance of the read cursors after each solver call.
#include "model/series.hpp"

#include "model/model.hpp"

// Value of a series at model time t (minutes), searching forward from the
// series' cursor. Before the first stamp searched: first value; after the
// last stamp: last value; otherwise linear between the bracketing rows.
realtype Interpolation(const TSD* Data, realtype t) {
  const realtype d = t / 1440.0;
  int i = Data->iCounter;
  const int n = Data->length;
  // First row at or after the cursor whose stamp is not before d. The stamps
  // increase, so the rows before d form a prefix: gallop forward from the
  // cursor, then halve the bracket. Advanced series find their row in a step
  // or two; boundary series, whose cursor stays on row 0, in a number of
  // steps logarithmic in their length.
  if (i < n && d > Data->TS[i][0]) {
    int lo = i;  // stamp(lo) < d
    int hi = n;  // stamp(hi) >= d, or the end
    for (int step = 1;; step *= 2) {
      if (step >= n - lo) break;
      const int probe = lo + step;
      if (!(d > Data->TS[probe][0])) {
        hi = probe;
        break;
      }
      lo = probe;
    }
    while (hi - lo > 1) {
      const int mid = lo + (hi - lo) / 2;
      if (d > Data->TS[mid][0]) {
        lo = mid;
      } else {
        hi = mid;
      }
    }
    i = hi;
  }
  if (i == 0) return Data->TS[0][1];
  if (i == n) return Data->TS[n - 1][1];
  const realtype t0 = Data->TS[i - 1][0], t1 = Data->TS[i][0];
  // Two rows with the same stamp (a step change in the series) bracket no
  // interval: the later row's value holds.
  if (t1 == t0) return Data->TS[i][1];
  return ((t1 - d) * Data->TS[i - 1][1] + (d - t0) * Data->TS[i][1]) /
         (t1 - t0);
}

namespace {

// Move each series' cursor forward while the next stamp lies strictly before
// the model time (in days), never past the last row.
void advance(std::vector<TSD>& table, int count, realtype d) {
  for (int k = 0; k < count; ++k) {
    TSD& s = table[k];
    while (s.iCounter + 1 < s.length && d > s.TS[s.iCounter + 1][0]) {
      ++s.iCounter;
    }
  }
}

}  // namespace

void update(realtype t, void* DS) {
  Model_Data m = static_cast<Model_Data>(DS);
  const realtype d = t / 1440.0;
  for (const ForcingTable& f : kForcingTables) {
    advance(m->*f.table, m->*f.count, d);
  }
}

// The hydrologic right-hand side and the series lookup it relies on.
#include "zelm.hpp"

// Value of a series at model time t (minutes), searching forward from the
// series' cursor. Before the first stamp searched: first value; after the
// last stamp: last value; otherwise linear between the bracketing rows.
realtype Interpolation(const TSD* Data, realtype t) {
  const realtype d = t / 1440.0;
  int i = Data->iCounter;
  const int n = Data->length;
  while (i < n && d > Data->TS[i][0]) ++i;
  if (i == 0) return Data->TS[0][1];
  if (i == n) return Data->TS[n - 1][1];
  const realtype t0 = Data->TS[i - 1][0], t1 = Data->TS[i][0];
  // Two rows with the same stamp (a step change in the series) bracket no
  // interval: the later row's value holds.
  if (t1 == t0) return Data->TS[i][1];
  return ((t1 - d) * Data->TS[i - 1][1] + (d - t0) * Data->TS[i][1]) /
         (t1 - t0);
}

// How the passes of the model (the right-hand side, the land-surface step,
// the output accumulation) share their elements and segments over threads,
// and the least work per thread worth waking one for. The passes give the
// same values whatever the thread count: every element and segment writes
// only its own entries, and what several segments add into one downstream
// segment is gathered in segment order.
#pragma once

#include <vector>

// Threads worth starting for a pass over `items` items when each thread
// should get at least `perThread` of them: between 1 and `threads`. A pass
// over a small mesh costs less than waking the threads would.
inline int TeamFor(int threads, long long items, long long perThread) {
  const long long n = items / perThread;
  if (n < 2 || threads < 2) return 1;
  return n < threads ? static_cast<int>(n) : threads;
}

// Elements per thread of the passes over elements (right-hand side,
// land-surface step), and values per thread of a result line, at least. A
// run without --threads measures the team it takes (FastestTeam), so the
// element floor is low: on the loaded machine 250 elements a thread never
// paid and 1 000 to 2 000 did only now and then (docs/PERFORMANCE.md).
inline constexpr long long kElementsPerThread = 512;
inline constexpr long long kFieldsPerThread = 8192;
// Columns per thread of the finite-difference Jacobian and its matrix.
inline constexpr long long kColumnsPerThread = 8192;

struct ParallelPlan {
  // Threads of the passes of the right-hand side, the land-surface step and
  // the output accumulation. A model record built without the run driver
  // (tools, tests) runs its passes on one thread.
  int threads = 1;
  // The least work per thread (kElementsPerThread, kFieldsPerThread,
  // kColumnsPerThread); the results are the same for any values. Entries
  // per block of the blocked state vector (0: kVectorBlock).
  long long vectorBlock = 0;
  long long elementsPerThread = kElementsPerThread;
  long long fieldsPerThread = kFieldsPerThread;
  long long columnsPerThread = kColumnsPerThread;
  // Parts of the mesh the incomplete factorisation of the Newton matrix
  // eliminates side by side (0: as many as the mesh's size gives). The
  // parts, not the threads, decide its values.
  int iluParts = 0;

  // Parts of the right-hand side's element pass, planned for a number of
  // parts and elements (f.cpp): part c is the elements
  // [partStart[c], partStart[c+1]); early marks every element that the
  // fluxes of another part read, opened before the pass.
  int plannedParts = 0, plannedElements = -1;
  std::vector<int> partStart;
  std::vector<unsigned char> early;

  // Working lists of the right-hand side, rebuilt by every evaluation from
  // the segments' downstream references (their storage is kept): the
  // segments draining into segment k are upSeg[upStart[k] .. upStart[k+1]),
  // in increasing order.
  std::vector<int> upStart, upSeg;
};

// Thread count of a run.
#include "solver/threads.hpp"

#include <omp.h>

int ThreadCount(int requested) {
  if (requested > 0) return requested;
  // The OpenMP runtime's default team: OMP_NUM_THREADS, or the cores this
  // process may run on.
  const int n = omp_get_max_threads();
  return n > 0 ? n : 1;
}

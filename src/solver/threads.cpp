// Thread count of a run.
#include "solver/threads.hpp"

#include <omp.h>

#include <algorithm>
#include <chrono>
#include <limits>

int ThreadCount(int requested) {
  if (requested > 0) return requested;
  // The OpenMP runtime's default team: OMP_NUM_THREADS, or the cores this
  // process may run on.
  const int n = omp_get_max_threads();
  return n > 0 ? n : 1;
}

int FastestTeam(int threads, const std::function<void(int team)>& evaluate) {
  if (threads < 2) return 1;
  auto seconds = [&](int team) {
    evaluate(team);  // wakes the team and warms the caches
    double best = std::numeric_limits<double>::infinity();
    for (int k = 0; k < 3; ++k) {
      const auto start = std::chrono::steady_clock::now();
      evaluate(team);
      const std::chrono::duration<double> d =
          std::chrono::steady_clock::now() - start;
      if (d.count() < best) best = d.count();
    }
    return best;
  };
  int fastest = 1;
  double best = seconds(1);
  for (int team = 2; team <= threads;
       team = team * 2 > threads && team < threads ? threads : team * 2) {
    const double s = seconds(team);
    if (!(s < best)) break;
    best = s;
    fastest = team;
  }
  return fastest;
}

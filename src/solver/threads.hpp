// How a run shares its passes over elements and river segments out over
// threads. The passes give the same values whatever the thread count: every
// element and segment writes only its own entries, and what several
// segments add into one downstream segment is gathered in segment order.
#pragma once

#include <functional>

#include "model/parallel_plan.hpp"

// Threads for a run: `requested` when it is positive, otherwise the
// OMP_NUM_THREADS of the environment, or every core when that is unset.
int ThreadCount(int requested);

// The team that runs `evaluate` fastest, measured on this machine as it is
// loaded now: `evaluate(team)` is timed on 1, 2, 4, ... threads and on
// `threads` itself, the best of three evaluations after one that wakes the
// team, and the doubling stops at the first team slower than the best so
// far. Which team is chosen changes no result, only the wall time.
int FastestTeam(int threads, const std::function<void(int team)>& evaluate);

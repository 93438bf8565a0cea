// One evaluation of the right-hand side f and one land-surface step
// is_sm_et on generated valleys of about 1 000, 10 000 and 100 000
// elements, reported per element.
//
// Each project is generated, read and initialized once, on the first
// benchmark that needs it, and evaluated at its initial state one hour and
// a half into the run (the first storm is then falling as snow and rain),
// with the forcing cursors and the land-surface rates where the run driver
// would have them.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <map>
#include <memory>
#include <vector>

#include "model/zelm.hpp"
#include "projects.hpp"

namespace {

constexpr double kTime = 90;  // minutes into the run
constexpr double kDays = 7;   // generated span

class Projects {
 public:
  zelm_bench::LoadedProject& Get(int elements) {
    auto& p = loaded_[elements];
    if (!p) {
      p = std::make_unique<zelm_bench::LoadedProject>(elements, kDays);
      update(kTime, &p->model());
      is_sm_et(kTime, 60, &p->model(), p->y());
    }
    return *p;
  }

 private:
  std::map<int, std::unique_ptr<zelm_bench::LoadedProject>> loaded_;
};

// Seconds per element, from the iteration time.
void PerElement(benchmark::State& state, const model_data_structure& m) {
  state.SetItemsProcessed(state.iterations() * m.NumEle);
  state.counters["per_element"] = benchmark::Counter(
      m.NumEle, benchmark::Counter::kIsIterationInvariantRate |
                    benchmark::Counter::kInvert);
  state.counters["elements"] = m.NumEle;
  state.counters["segments"] = m.NumRiv;
  state.SetComplexityN(m.NumEle);
}

void Rhs(benchmark::State& state, Projects* projects) {
  zelm_bench::LoadedProject& p = projects->Get(state.range(0));
  for (auto _ : state) {
    f(kTime, p.y(), p.ydot(), &p.model());
    benchmark::ClobberMemory();
  }
  PerElement(state, p.model());
}

void LandSurface(benchmark::State& state, Projects* projects) {
  zelm_bench::LoadedProject& p = projects->Get(state.range(0));
  // Repeated steps from the same start: the stores drift, the work does not.
  for (auto _ : state) {
    is_sm_et(kTime, 60, &p.model(), p.y());
    benchmark::ClobberMemory();
  }
  PerElement(state, p.model());
}

// The same evaluations shared over threads: range(0) elements, range(1)
// threads. Timed by the wall clock (the threads' time is not the caller's).
void RhsThreads(benchmark::State& state, Projects* projects) {
  zelm_bench::LoadedProject& p = projects->Get(state.range(0));
  p.model().par.threads = static_cast<int>(state.range(1));
  for (auto _ : state) {
    f(kTime, p.y(), p.ydot(), &p.model());
    benchmark::ClobberMemory();
  }
  p.model().par.threads = 1;
  PerElement(state, p.model());
  state.counters["threads"] = state.range(1);
}

// Small meshes shared over every thread asked for, however few elements each
// gets (range(0) elements, range(1) threads): where a team first beats one
// thread is the least work per thread worth a team (kElementsPerThread).
void RhsSmallThreads(benchmark::State& state, Projects* projects) {
  zelm_bench::LoadedProject& p = projects->Get(state.range(0));
  ParallelPlan& par = p.model().par;
  par.threads = static_cast<int>(state.range(1));
  const long long kept = par.elementsPerThread;
  par.elementsPerThread = 1;
  for (auto _ : state) {
    f(kTime, p.y(), p.ydot(), &p.model());
    benchmark::ClobberMemory();
  }
  par.elementsPerThread = kept;
  par.threads = 1;
  PerElement(state, p.model());
  state.counters["threads"] = state.range(1);
}

void LandSurfaceThreads(benchmark::State& state, Projects* projects) {
  zelm_bench::LoadedProject& p = projects->Get(state.range(0));
  p.model().par.threads = static_cast<int>(state.range(1));
  for (auto _ : state) {
    is_sm_et(kTime, 60, &p.model(), p.y());
    benchmark::ClobberMemory();
  }
  p.model().par.threads = 1;
  PerElement(state, p.model());
  state.counters["threads"] = state.range(1);
}

}  // namespace

int main(int argc, char** argv) {
  Projects projects;
  for (auto* b : {benchmark::RegisterBenchmark("BM_Rhs", Rhs, &projects),
                  benchmark::RegisterBenchmark("BM_LandSurfaceStep",
                                               LandSurface, &projects)}) {
    b->Arg(1000)->Arg(10000)->Arg(100000)->Complexity(benchmark::oN);
    // On a shared machine the fastest repetition is the one least disturbed.
    b->ComputeStatistics("min", [](const std::vector<double>& v) {
      return *std::min_element(v.begin(), v.end());
    });
  }
  // Threads: 1, 2, 4, 8 and every core, at 100 000 and 1 000 000 elements
  // (select with --benchmark_filter=Threads).
  const int cores = ThreadCount(0);
  for (auto* b :
       {benchmark::RegisterBenchmark("BM_RhsThreads", RhsThreads, &projects),
        benchmark::RegisterBenchmark("BM_LandSurfaceStepThreads",
                                     LandSurfaceThreads, &projects)}) {
    for (const int n : {100000, 1000000}) {
      for (const int t : {1, 2, 4, 8}) b->Args({n, t});
      if (cores != 1 && cores != 2 && cores != 4 && cores != 8) {
        b->Args({n, cores});
      }
    }
    b->UseRealTime();
    b->ComputeStatistics("min", [](const std::vector<double>& v) {
      return *std::min_element(v.begin(), v.end());
    });
  }
  // Where threads begin to pay (select with --benchmark_filter=SmallThreads).
  auto* small = benchmark::RegisterBenchmark("BM_RhsSmallThreads",
                                             RhsSmallThreads, &projects);
  for (const int n : {250, 500, 1000, 2000, 4000, 8000}) {
    for (const int t : {1, 2, 4, 8}) small->Args({n, t});
  }
  small->UseRealTime();
  small->ComputeStatistics("min", [](const std::vector<double>& v) {
    return *std::min_element(v.begin(), v.end());
  });
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

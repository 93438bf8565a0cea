// The land-surface step: one is_sm_et over every element of a catchment of
// 1 000, 10 000 and 100 000 elements, reported per element.
#include <benchmark/benchmark.h>

#include "bench_models.hpp"
#include "model/zelm.hpp"

namespace {

// Seconds per element, from the iteration time.
void PerElement(benchmark::State& state, int n) {
  state.SetItemsProcessed(state.iterations() * n);
  state.counters["per_element"] =
      benchmark::Counter(n, benchmark::Counter::kIsIterationInvariantRate |
                                benchmark::Counter::kInvert);
  state.SetComplexityN(n);
}

// On a model built in the records: hourly forcing of a station network.
void BM_LandSurfaceStepBuilt(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  model_data_structure m = zelm_bench::LandSurfaceModel(n, 22);
  // Mid-run, cursors where the run driver would have left them.
  const double t = 5.3 * 1440;
  update(t, &m);
  for (auto _ : state) {
    is_sm_et(t, 60, &m, nullptr);
    benchmark::ClobberMemory();
  }
  PerElement(state, n);
}
BENCHMARK(BM_LandSurfaceStepBuilt)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->Complexity(benchmark::oN);

}  // namespace

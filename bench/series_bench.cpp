// Series lookup: the cost of one Interpolation on an advanced series (the
// cursor kept near the model time by update, as for every forcing series)
// and on a boundary series (cursor 0, searched from the first row at every
// call), for series of an hour's resolution from a day to ten years long.
#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "model/zelm.hpp"

namespace {

constexpr int kTimes = 256;  // lookup times per benchmark iteration

// Hourly series of `rows` rows with a diurnal wave.
TSD HourlySeries(int rows) {
  TSD s;
  s.length = rows;
  s.TS.resize(rows);
  for (int j = 0; j < rows; ++j) {
    s.TS[j] = {j / 24.0, 10.0 + 5.0 * std::sin(j * 0.2617993877991494)};
  }
  return s;
}

// Lookup times (minutes) spread evenly over the series in a scrambled order,
// each a third of an hour past a stamp.
std::vector<double> LookupTimes(int rows) {
  std::vector<double> t(kTimes);
  for (int k = 0; k < kTimes; ++k) {
    const int j = (k * 97) % kTimes;  // 97 is prime to 256
    const long row = static_cast<long>(j) * (rows - 1) / kTimes;
    t[k] = row * 60.0 + 20.0;
  }
  return t;
}

// The cursor that update leaves at model time t: the last row whose stamp
// lies strictly before t, or 0.
int CursorAt(const TSD& s, double t) {
  int c = 0;
  while (c + 1 < s.length && t / 1440.0 > s.TS[c + 1][0]) ++c;
  return c;
}

void Report(benchmark::State& state) {
  state.SetItemsProcessed(state.iterations() * kTimes);
  state.counters["per_call"] =
      benchmark::Counter(kTimes, benchmark::Counter::kIsIterationInvariantRate |
                                     benchmark::Counter::kInvert);
}

void BM_InterpolationAdvanced(benchmark::State& state) {
  const int rows = static_cast<int>(state.range(0));
  TSD s = HourlySeries(rows);
  const std::vector<double> t = LookupTimes(rows);
  std::vector<int> cursor(kTimes);
  for (int k = 0; k < kTimes; ++k) cursor[k] = CursorAt(s, t[k]);
  for (auto _ : state) {
    double sum = 0;
    for (int k = 0; k < kTimes; ++k) {
      s.iCounter = cursor[k];
      // The solver evaluates a little past the time the cursor was set at.
      sum += Interpolation(&s, t[k] + 15.0);
    }
    benchmark::DoNotOptimize(sum);
  }
  Report(state);
}
BENCHMARK(BM_InterpolationAdvanced)->Arg(24)->Arg(720)->Arg(8760)->Arg(87600);

void BM_InterpolationBoundary(benchmark::State& state) {
  const int rows = static_cast<int>(state.range(0));
  const TSD s = HourlySeries(rows);  // cursor 0: never advanced
  const std::vector<double> t = LookupTimes(rows);
  for (auto _ : state) {
    double sum = 0;
    for (int k = 0; k < kTimes; ++k) sum += Interpolation(&s, t[k]);
    benchmark::DoNotOptimize(sum);
  }
  Report(state);
  state.SetComplexityN(rows);
}
BENCHMARK(BM_InterpolationBoundary)
    ->Arg(24)
    ->Arg(720)
    ->Arg(8760)
    ->Arg(87600)
    ->Complexity(benchmark::oAuto);

}  // namespace

// What this machine can do for the model's element loop, measured with small
// loops of our own on one core (the model runs on one thread):
//
// - memory bandwidth: STREAM-like copy, read (sum) and triad loops over
//   arrays far larger than the caches, reported as bytes per second counted
//   as the loop's explicit reads and writes (the STREAM convention: the
//   write-allocate read of the destination is not counted);
// - throughput of exp, log, pow, sqrt and cos: independent calls on
//   arguments held in the first-level cache, over the ranges the hydrologic
//   laws use, reported as calls per second.
//
// Same compiler flags as the model (no fast-math, no contraction), so the
// calls are the same library calls that the model makes.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace {

// Three arrays of 2^24 doubles (128 MiB each): twelve times the last-level
// cache of any current server core, so every pass streams from memory.
constexpr std::size_t kStreamLength = std::size_t{1} << 24;

// Filled on construction, so that every page exists before any timing.
struct StreamArrays {
  std::vector<double> a, b, c;
  StreamArrays()
      : a(kStreamLength, 1.0), b(kStreamLength, 2.0), c(kStreamLength, 0.5) {}
};

void BM_StreamCopy(benchmark::State& state) {
  StreamArrays s;
  double* a = s.a.data();
  const double* c = s.c.data();
  for (auto _ : state) {
    for (std::size_t i = 0; i < kStreamLength; ++i) a[i] = c[i];
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * 2 * sizeof(double) *
                          kStreamLength);
}
BENCHMARK(BM_StreamCopy)->Unit(benchmark::kMillisecond)->MinTime(1.0);

void BM_StreamRead(benchmark::State& state) {
  StreamArrays s;
  const double* b = s.b.data();
  for (auto _ : state) {
    // Four partial sums, so that the add latency does not limit the loop.
    double s0 = 0, s1 = 0, s2 = 0, s3 = 0;
    for (std::size_t i = 0; i < kStreamLength; i += 4) {
      s0 += b[i];
      s1 += b[i + 1];
      s2 += b[i + 2];
      s3 += b[i + 3];
    }
    double sum = s0 + s1 + s2 + s3;
    benchmark::DoNotOptimize(sum);
  }
  state.SetBytesProcessed(state.iterations() * sizeof(double) * kStreamLength);
}
BENCHMARK(BM_StreamRead)->Unit(benchmark::kMillisecond)->MinTime(1.0);

void BM_StreamTriad(benchmark::State& state) {
  StreamArrays s;
  double* a = s.a.data();
  const double* b = s.b.data();
  const double* c = s.c.data();
  const double scalar = 3.0;
  for (auto _ : state) {
    for (std::size_t i = 0; i < kStreamLength; ++i) a[i] = b[i] + scalar * c[i];
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * 3 * sizeof(double) *
                          kStreamLength);
}
BENCHMARK(BM_StreamTriad)->Unit(benchmark::kMillisecond)->MinTime(1.0);

// Arguments for the function loops: 1024 values (8 KiB per array) spread
// evenly over a range, in a scrambled order so that no branch inside the
// library sees a trend.
constexpr int kCalls = 1024;

std::vector<double> Spread(double lo, double hi) {
  std::vector<double> v(kCalls);
  for (int k = 0; k < kCalls; ++k) {
    const int j = (k * 389) % kCalls;  // 389 is prime to 1024
    v[k] = lo + (hi - lo) * (j + 0.5) / kCalls;
  }
  return v;
}

template <typename Fn>
void RunCalls(benchmark::State& state, const std::vector<double>& x, Fn fn) {
  for (auto _ : state) {
    double sum = 0;
    for (int k = 0; k < kCalls; ++k) sum += fn(x[k], k);
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * kCalls);
}

// Saturation vapour pressure and drip: exp(17.67 T / (T + 243.5)) and
// exp(3.89 IS / ISmax).
void BM_Exp(benchmark::State& state) {
  const auto x = Spread(-2.0, 4.0);
  RunCalls(state, x, [](double v, int) { return std::exp(v); });
}
BENCHMARK(BM_Exp);

// Aerodynamic resistance: ln(windH / rl).
void BM_Log(benchmark::State& state) {
  const auto x = Spread(1.0, 1000.0);
  RunCalls(state, x, [](double v, int) { return std::log(v); });
}
BENCHMARK(BM_Log);

// Retention curve, relative conductivity, air pressure, Manning's law: a
// base near or below 1 raised to exponents from 0.3 to 6, never constants
// the compiler could specialise.
void BM_Pow(benchmark::State& state) {
  const auto x = Spread(0.01, 2.0);
  const auto y = Spread(0.3, 6.0);
  RunCalls(state, x, [&y](double v, int k) { return std::pow(v, y[k]); });
}
BENCHMARK(BM_Pow);

// Manning's law: a flowing depth of a tenth of a millimetre to ten
// centimetres raised to 2/3, and a dry face (depth 0), which most faces of a
// catchment are most of the time.
void BM_PowManning(benchmark::State& state) {
  const auto x = Spread(1e-4, 0.1);
  const auto y = Spread(2.0 / 3.0, 2.0 / 3.0);
  RunCalls(state, x, [&y](double v, int k) { return std::pow(v, y[k]); });
}
BENCHMARK(BM_PowManning);

void BM_PowZeroBase(benchmark::State& state) {
  const auto x = Spread(0.0, 0.0);
  const auto y = Spread(2.0 / 3.0, 2.0 / 3.0);
  RunCalls(state, x, [&y](double v, int k) { return std::pow(v, y[k]); });
}
BENCHMARK(BM_PowZeroBase);

// Friction slopes, plane gradients, canopy wetness.
void BM_Sqrt(benchmark::State& state) {
  const auto x = Spread(0.0, 100.0);
  RunCalls(state, x, [](double v, int) { return std::sqrt(v); });
}
BENCHMARK(BM_Sqrt);

// Soil-moisture factor of ground evaporation: cos(3.14 r), r in [0, 1].
void BM_Cos(benchmark::State& state) {
  const auto x = Spread(0.0, 3.14);
  RunCalls(state, x, [](double v, int) { return std::cos(v); });
}
BENCHMARK(BM_Cos);

// The loop without a call: what the loop itself costs per item.
void BM_NoCall(benchmark::State& state) {
  const auto x = Spread(0.0, 1.0);
  RunCalls(state, x, [](double v, int) { return v; });
}
BENCHMARK(BM_NoCall);

}  // namespace

BENCHMARK_MAIN();

// zelm_count_calls: how many calls of exp, log, pow, sqrt and cos one
// evaluation of the hot operations makes per element. The model's sources
// are compiled a second time with sqrt as a library call (it is otherwise
// an inline instruction) and linked with every one of these functions
// wrapped by a counter; results are the same as in the normal build, since
// each call still goes to the same library function.
//
//   zelm_count_calls [--two-point-fluxes] [ELEMENTS...]
//                                      (default 1000 10000 100000)
//
// Under callgrind the one evaluation of f per generated project that is
// counted is also the only code whose memory traffic is collected (after a
// first evaluation has warmed the caches), so that
//
//   valgrind --tool=callgrind --collect-atstart=no --cache-sim=yes
//            --simulate-wb=yes --LL=<size>,<ways>,64 zelm_count_calls N
//
// gives the last-level misses and write-backs of one evaluation, i.e. its
// memory traffic in cache lines.
#if __has_include(<valgrind/callgrind.h>)
#include <valgrind/callgrind.h>
#else
#define CALLGRIND_TOGGLE_COLLECT
#endif

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench_models.hpp"
#include "model/zelm.hpp"
#include "projects.hpp"

namespace {

struct Counts {
  long exp = 0, log = 0, pow = 0, pow0 = 0, sqrt = 0, cos = 0;
};

// The counters the wrappers add to: the one piece of mutable global state
// of this measurement tool, which runs on one thread.
Counts counts;

void Print(const char* what, int n, const Counts& c) {
  const double e = n;
  std::printf("%-22s %8d %9.3f %9.3f %9.3f %9.3f %9.3f %9.3f %9.3f\n", what, n,
              c.exp / e, c.log / e, c.pow / e, c.pow0 / e, c.sqrt / e,
              c.cos / e, (c.exp + c.log + c.pow + c.cos) / e);
}

}  // namespace

extern "C" {
double __real_exp(double);
double __real_log(double);
double __real_pow(double, double);
double __real_sqrt(double);
double __real_cos(double);
double __wrap_exp(double x) {
  ++counts.exp;
  return __real_exp(x);
}
double __wrap_log(double x) {
  ++counts.log;
  return __real_log(x);
}
double __wrap_pow(double x, double y) {
  ++counts.pow;
  if (x == 0) ++counts.pow0;  // the cheap case: a dry face in Manning's law
  return __real_pow(x, y);
}
double __wrap_sqrt(double x) {
  ++counts.sqrt;
  return __real_sqrt(x);
}
double __wrap_cos(double x) {
  ++counts.cos;
  return __real_cos(x);
}
}

int main(int argc, char** argv) {
  std::vector<int> sizes;
  bool two_point = false;  // the face fluxes' two-point gradient alone
  for (int k = 1; k < argc; ++k) {
    if (std::string(argv[k]) == "--two-point-fluxes") {
      two_point = true;
    } else {
      sizes.push_back(std::atoi(argv[k]));
    }
  }
  if (sizes.empty()) sizes = {1000, 10000, 100000};
  std::printf("calls per element of one evaluation\n");
  std::printf("%-22s %8s %9s %9s %9s %9s %9s %9s %9s\n", "operation",
              "elements", "exp", "log", "pow", "(of 0)", "sqrt", "cos",
              "exp+log+pow+cos");
  for (int n : sizes) {
    if (n < 1) {
      std::fprintf(stderr, "zelm_count_calls: element count must be >= 1\n");
      return 2;
    }
    model_data_structure m = zelm_bench::LandSurfaceModel(n, 22);
    const double t = 5.3 * 1440;
    update(t, &m);
    counts = Counts{};
    is_sm_et(t, 60, &m, nullptr);
    Print("is_sm_et (built)", n, counts);
  }
  for (int n : sizes) {
    // The generated valley at the time and state of the benchmarks.
    zelm_bench::LoadedProject p(n, 7);
    model_data_structure& m = p.model();
    m.laws.twoPoint = two_point;
    const double t = 90;
    update(t, &m);
    counts = Counts{};
    is_sm_et(t, 60, &m, p.y());
    Print("is_sm_et (generated)", m.NumEle, counts);
    f(t, p.y(), p.ydot(), &m);  // warms the caches as a run would
    counts = Counts{};
    CALLGRIND_TOGGLE_COLLECT;
    f(t, p.y(), p.ydot(), &m);
    CALLGRIND_TOGGLE_COLLECT;
    Print("f (generated)", m.NumEle, counts);
  }
  return 0;
}

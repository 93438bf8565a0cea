// The preconditioners of the Krylov method on generated valleys of about
// 1 000 to 400 000 elements: the coloured finite-difference Jacobian every
// set-up that refreshes it differences, and the set-up and the solve of the
// incomplete factorisation without fill (spgmr-ilu) against the complete
// factorisation by KLU (spgmr-klu), all at the initial state with a step of
// ten minutes. Select with --benchmark_filter=Precond; compare each with
// BM_Rhs at the same size (one evaluation of f).
#include <benchmark/benchmark.h>
#include <sunlinsol/sunlinsol_klu.h>
#include <sunmatrix/sunmatrix_sparse.h>

#include <algorithm>
#include <map>
#include <memory>
#include <vector>

#include "model/zelm.hpp"
#include "projects.hpp"
#include "solver/incomplete_lu.hpp"
#include "solver/jacobian.hpp"

namespace {

constexpr double kGamma = 10;  // minutes: the Newton matrix I - gamma J

// A loaded valley with its Jacobian at the initial state.
struct Prepared {
  explicit Prepared(int elements)
      : project(elements, 1.0),
        jac(JacobianPattern(project.model()), project.y()) {
    f(0, project.y(), project.ydot(), &project.model());
    jac.Evaluate(&f, &project.model(), 0, project.y(), project.ydot(), nullptr);
  }
  zelm_bench::LoadedProject project;
  FdJacobian jac;
};

Prepared& Get(int elements) {
  static std::map<int, std::unique_ptr<Prepared>> cache;
  auto& p = cache[elements];
  if (!p) p = std::make_unique<Prepared>(elements);
  return *p;
}

void Counters(benchmark::State& state, Prepared& p) {
  state.counters["elements"] = p.project.model().NumEle;
  state.counters["stores"] = p.jac.pattern().n;
  state.counters["entries"] = p.jac.pattern().nnz();
  state.counters["colours"] = p.jac.colouring().count;
}

void BM_PrecondJacobian(benchmark::State& state) {
  Prepared& p = Get(state.range(0));
  for (auto _ : state) {
    p.jac.Evaluate(&f, &p.project.model(), 0, p.project.y(), p.project.ydot(),
                   nullptr);
  }
  Counters(state, p);
}

void BM_PrecondIluSetup(benchmark::State& state) {
  Prepared& p = Get(state.range(0));
  IncompleteLu ilu(p.jac.pattern());
  for (auto _ : state) {
    benchmark::DoNotOptimize(ilu.Factor(p.jac.values(), -kGamma, 1.0));
  }
  Counters(state, p);
}

void BM_PrecondIluSolve(benchmark::State& state) {
  Prepared& p = Get(state.range(0));
  IncompleteLu ilu(p.jac.pattern());
  ilu.Factor(p.jac.values(), -kGamma, 1.0);
  std::vector<realtype> r(ilu.size(), 1.0), z(ilu.size());
  for (auto _ : state) {
    ilu.Solve(r.data(), z.data());
    benchmark::ClobberMemory();
  }
  Counters(state, p);
}

// KLU on the matrix of the same pattern, as spgmr-klu factorises it: the
// symbolic analysis once, then a numeric factorisation per set-up.
struct Klu {
  explicit Klu(Prepared& p) {
    const SparsityPattern& s = p.jac.pattern();
    M = SUNSparseMatrix(s.n, s.n, s.nnz(), CSC_MAT, p.project.context());
    sunindextype* colptr = SUNSparseMatrix_IndexPointers(M);
    sunindextype* rowind = SUNSparseMatrix_IndexValues(M);
    realtype* data = SUNSparseMatrix_Data(M);
    for (int j = 0; j <= s.n; ++j) colptr[j] = s.colptr[j];
    for (int j = 0; j < s.n; ++j) {
      for (int k = s.colptr[j]; k < s.colptr[j + 1]; ++k) {
        rowind[k] = s.rowind[k];
        data[k] = -kGamma * p.jac.values()[k] + (s.rowind[k] == j ? 1 : 0);
      }
    }
    y = N_VClone(p.project.y());
    ls = SUNLinSol_KLU(y, M, p.project.context());
    SUNLinSol_KLUSetOrdering(ls, 0);
    SUNLinSolInitialize(ls);
    SUNLinSolSetup(ls, M);
  }
  ~Klu() {
    SUNLinSolFree(ls);
    SUNMatDestroy(M);
    N_VDestroy(y);
  }
  SUNMatrix M = nullptr;
  N_Vector y = nullptr;
  SUNLinearSolver ls = nullptr;
};

void BM_PrecondKluSetup(benchmark::State& state) {
  Prepared& p = Get(state.range(0));
  Klu klu(p);
  for (auto _ : state) benchmark::DoNotOptimize(SUNLinSolSetup(klu.ls, klu.M));
  Counters(state, p);
}

void BM_PrecondKluSolve(benchmark::State& state) {
  Prepared& p = Get(state.range(0));
  Klu klu(p);
  N_Vector r = N_VClone(klu.y), z = N_VClone(klu.y);
  N_VConst(1.0, r);
  for (auto _ : state) SUNLinSolSolve(klu.ls, klu.M, z, r, 0.0);
  N_VDestroy(r);
  N_VDestroy(z);
  Counters(state, p);
}

void Sizes(benchmark::internal::Benchmark* b) {
  b->Arg(1000)->Arg(10000)->Arg(100000)->Arg(400000);
  b->Unit(benchmark::kMillisecond);
  b->ComputeStatistics("min", [](const std::vector<double>& v) {
    return *std::min_element(v.begin(), v.end());
  });
}

BENCHMARK(BM_PrecondJacobian)->Apply(Sizes);
BENCHMARK(BM_PrecondIluSetup)->Apply(Sizes);
BENCHMARK(BM_PrecondIluSolve)->Apply(Sizes);
BENCHMARK(BM_PrecondKluSetup)->Apply(Sizes);
BENCHMARK(BM_PrecondKluSolve)->Apply(Sizes);

}  // namespace

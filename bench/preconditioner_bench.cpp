// The preconditioners of the Krylov method on generated valleys of about
// 1 000 to 400 000 elements: the coloured finite-difference Jacobian every
// set-up that refreshes it differences, and the set-up and the solve of the
// incomplete factorisation without fill (spgmr-ilu) against the complete
// factorisation by KLU (spgmr-klu), all at the initial state with a step of
// ten minutes, the incomplete factorisation in the parts of the mesh a
// run takes and on 1 to 15 threads. Select with --benchmark_filter=Precond;
// compare each with BM_Rhs at the same size (one evaluation of f).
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

// The incomplete factorisation as a run takes it: range(1) parts of the
// mesh (1: the stores in their own order), shared over range(2) threads.
// Wall time: the threads' CPU time is not the bench's.
IncompleteLu PartedIlu(Prepared& p, int parts) {
  return IncompleteLu(p.jac.pattern(), IluGroups(p.project.model(), parts));
}

void BM_PrecondIluSetup(benchmark::State& state) {
  Prepared& p = Get(state.range(0));
  IncompleteLu ilu = PartedIlu(p, static_cast<int>(state.range(1)));
  const int team = static_cast<int>(state.range(2));
  for (auto _ : state) {
    benchmark::DoNotOptimize(ilu.Factor(p.jac.values(), -kGamma, 1.0, team));
  }
  Counters(state, p);
  state.counters["separators"] = ilu.separators();
}

void BM_PrecondIluSolve(benchmark::State& state) {
  Prepared& p = Get(state.range(0));
  IncompleteLu ilu = PartedIlu(p, static_cast<int>(state.range(1)));
  const int team = static_cast<int>(state.range(2));
  ilu.Factor(p.jac.values(), -kGamma, 1.0, team);
  std::vector<realtype> r(ilu.size(), 1.0), z(ilu.size());
  for (auto _ : state) {
    ilu.Solve(r.data(), z.data(), team);
    benchmark::ClobberMemory();
  }
  Counters(state, p);
  state.counters["separators"] = ilu.separators();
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
// Elements, parts (1 and as a run takes them), threads.
void IluCases(benchmark::internal::Benchmark* b) {
  for (const int elements : {1000, 10000, 100000, 400000}) {
    for (const int parts : {1, IluPartsFor(elements)}) {
      for (const int team : {1, 4, 8, 15}) {
        if (parts == 1 && team > 1) continue;
        b->Args({elements, parts, team});
      }
      if (IluPartsFor(elements) == 1) break;
    }
  }
  b->Unit(benchmark::kMillisecond);
  b->UseRealTime();
  b->ComputeStatistics("min", [](const std::vector<double>& v) {
    return *std::min_element(v.begin(), v.end());
  });
}

BENCHMARK(BM_PrecondIluSetup)->Apply(IluCases);
BENCHMARK(BM_PrecondIluSolve)->Apply(IluCases);
BENCHMARK(BM_PrecondKluSetup)->Apply(Sizes);
BENCHMARK(BM_PrecondKluSolve)->Apply(Sizes);

}  // namespace

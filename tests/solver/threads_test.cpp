// Runs shared over threads give the results of a run on one thread: generated
// valleys in both surface and river modes run on 1, 2, 4, 8 and all
// threads (or as many as the run finds fastest), with the work per thread set
// so low that every thread takes a part of the small mesh and the state
// vector's sums run over many blocks. Every result file must be the same byte
// for byte, the solver's statistics the same, and the state after every
// land-surface step the same bit for bit; likewise with the Newton solves that
// use the finite-difference Jacobian.
#include <gtest/gtest.h>
#include <nvector/nvector_serial.h>

#include <bit>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "model/outputs.hpp"
#include "model/zelm.hpp"
#include "run/options.hpp"
#include "run/zelm_driver_helpers.hpp"
#include "solver/linear_solver.hpp"
#include "zelm_gen.hpp"

namespace {

using zelm_test::ScratchDir;

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// What a run leaves: every result file, the statistics, and the bits of the
// state after every land-surface step.
struct RunRecord {
  std::vector<std::string> files;
  std::string stats;
  std::vector<std::uint64_t> states;
};

RunRecord RunOn(const zelm_gen::Project& p, int threads,
                LinearSolverKind solver = LinearSolverKind::kSpgmr,
                VectorKind vector = VectorKind::kAuto) {
  ScratchDir dir;
  const std::string name = (dir.path() / "valley").string();
  zelm_gen::Write(p, name);
  ZelmRoles roles = ModelRoles();
  roles.read_alloc = [](const char* n, Model_Data DS, Control_Data* CS,
                        const RunConsole& con) {
    ::read_alloc(n, DS, CS, con);
    // A part of a few elements, a row piece of a few values per thread.
    DS->par.elementsPerThread = 8;
    DS->par.fieldsPerThread = 4;
    DS->par.columnsPerThread = 16;
    // Blocks of the state vector short enough that every sum has many.
    DS->par.vectorBlock = 64;
  };
  RunRecord r;
  ZelmObserver obs;
  obs.after_step = [&r](const ZelmStep&, void*, Model_Data, Control_Data*,
                        N_Vector y) {
    const realtype* v = N_VGetArrayPointer(y);
    for (sunindextype i = 0; i < N_VGetLength(y); ++i) {
      r.states.push_back(std::bit_cast<std::uint64_t>(v[i]));
    }
  };
  RunOptions options;
  options.threads = threads;
  options.linear_solver = solver;
  options.vector = vector;
  // The incomplete factorisation in parts of the 300 elements, so that its
  // parts are shared over the threads as on a large mesh.
  options.ilu_parts = 6;
  FILE* out = std::tmpfile();
  FILE* in = std::tmpfile();
  RunProject(name, roles, &obs, out, in, options);
  std::fclose(out);
  std::fclose(in);
  for (int slot = 0; slot < kNumResultFiles; ++slot) {
    r.files.push_back(Slurp(ResultFileName(name, slot)));
  }
  r.stats = Slurp(name + ".stats");
  return r;
}

TEST(Threads, EveryThreadCountGivesTheResultsOfOneThread) {
  const struct { int surf_mode, riv_mode; } modes[] = {{1, 1}, {2, 2}};
  for (const auto& mode : modes) {
    zelm_gen::Options o;
    o.elements = 300;
    o.days = 3.0 / 24;  // the first hours of the morning storm
    o.surf_mode = mode.surf_mode;
    o.riv_mode = mode.riv_mode;
    const zelm_gen::Project p = zelm_gen::Generate(o);
    const RunRecord one = RunOn(p, 1);
    ASSERT_FALSE(one.states.empty());
    for (const int threads : {2, 4, 8, 0}) {  // 0: all cores
      SCOPED_TRACE(testing::Message()
                   << "surface mode " << mode.surf_mode << ", river mode "
                   << mode.riv_mode << ", threads " << threads);
      const RunRecord r = RunOn(p, threads);
      for (int slot = 0; slot < kNumResultFiles; ++slot) {
        EXPECT_FALSE(r.files[slot].empty()) << kResultOutputs[slot].extension;
        EXPECT_TRUE(r.files[slot] == one.files[slot])
            << kResultOutputs[slot].extension;
      }
      EXPECT_EQ(r.stats, one.stats);
      EXPECT_TRUE(r.states == one.states) << "state after a step differs";
    }
  }
}

// The Newton solves on the finite-difference Jacobian: its columns, the
// preconditioner's and the direct solver's matrix filled by several threads,
// the incomplete factorisation and its solves shared over them by parts.
TEST(Threads, JacobianSolversGiveTheResultsOfOneThread) {
  zelm_gen::Options o;
  o.elements = 300;
  o.days = 3.0 / 24;
  const zelm_gen::Project p = zelm_gen::Generate(o);
  for (const LinearSolverKind solver :
       {LinearSolverKind::kSpgmrKlu, LinearSolverKind::kKlu,
        LinearSolverKind::kSpgmrIlu}) {
    const RunRecord one = RunOn(p, 1, solver);
    ASSERT_FALSE(one.states.empty());
    for (const int threads : {2, 8, 0}) {
      SCOPED_TRACE(testing::Message()
                   << LinearSolverName(solver) << ", threads " << threads);
      const RunRecord r = RunOn(p, threads, solver);
      for (int slot = 0; slot < kNumResultFiles; ++slot) {
        EXPECT_TRUE(r.files[slot] == one.files[slot])
            << kResultOutputs[slot].extension;
      }
      EXPECT_EQ(r.stats, one.stats);
      EXPECT_TRUE(r.states == one.states) << "state after a step differs";
    }
  }
}

// The defaults: the linear solver the run chooses, the blocked vector, and
// without --threads (0) a team the run measures for itself. The serial
// vector, which the sharp laws keep, as well.
TEST(Threads, TheDefaultsGiveTheResultsOfOneThread) {
  zelm_gen::Options o;
  o.elements = 300;
  o.days = 3.0 / 24;
  const zelm_gen::Project p = zelm_gen::Generate(o);
  for (const VectorKind vector : {VectorKind::kAuto, VectorKind::kSerial}) {
    const RunRecord one = RunOn(p, 1, LinearSolverKind::kAuto, vector);
    ASSERT_FALSE(one.states.empty());
    for (const int threads : {3, 0}) {
      SCOPED_TRACE(testing::Message()
                   << (vector == VectorKind::kAuto ? "blocked" : "serial")
                   << " vector, threads " << threads);
      const RunRecord r = RunOn(p, threads, LinearSolverKind::kAuto, vector);
      for (int slot = 0; slot < kNumResultFiles; ++slot) {
        EXPECT_TRUE(r.files[slot] == one.files[slot])
            << kResultOutputs[slot].extension;
      }
      EXPECT_EQ(r.stats, one.stats);
      EXPECT_TRUE(r.states == one.states) << "state after a step differs";
    }
  }
}

}  // namespace

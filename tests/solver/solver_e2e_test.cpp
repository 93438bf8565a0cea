// Whole runs at any tolerance: generated valleys with every outlet condition
// finish at tight tolerances and agree with still tighter runs, the linear
// solvers agree with each other, and the sharp laws reproduce the results of
// the laws as first written.
#include <cvode/cvode.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "model/zelm.hpp"
#include "run/options.hpp"
#include "solver/linear_solver.hpp"
#include "tilted_v.hpp"
#include "zelm_gen.hpp"

namespace {

namespace fs = std::filesystem;

class Scratch {
 public:
  Scratch() {
    std::string pattern = (fs::temp_directory_path() / "zelm-solver-XXXXXX");
    if (mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "no scratch dir";
    path_ = pattern;
  }
  ~Scratch() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  std::string operator/(const std::string& name) const {
    return (path_ / name).string();
  }

 private:
  fs::path path_;
};

// What a run gives back: the outlet discharge (m3/day) and every stage at
// each output time, and the solver's step count.
struct Hydrograph {
  std::vector<double> outlet;
  std::vector<std::vector<double>> stages;
  long steps = 0;
};

Hydrograph RunProjectOf(const zelm_gen::Project& p, const RunOptions& options) {
  Scratch dir;
  const std::string name = dir / "v";
  zelm_gen::Write(p, name);
  Hydrograph h;
  ZelmObserver obs;
  obs.after_step = [&](const ZelmStep&, void* mem, Model_Data, Control_Data*,
                       N_Vector) { CVodeGetNumSteps(mem, &h.steps); };
  obs.after_output = [&](int, realtype, Model_Data m, Control_Data*,
                         N_Vector y) {
    double q = 0;
    std::vector<double> stage;
    for (int k = 0; k < m->NumRiv; ++k) {
      if (m->Riv[k].down < 1) q += m->FluxRiv[k][1];
      stage.push_back(N_VGetArrayPointer(y)[RivStgIdx(*m, k)]);
    }
    h.outlet.push_back(q);
    h.stages.push_back(stage);
  };
  FILE* out = std::tmpfile();
  FILE* in = std::tmpfile();
  RunProject(name, ModelRoles(), &obs, out, in, options);
  std::fclose(out);
  std::fclose(in);
  return h;
}

Hydrograph RunValley(const zelm_gen::Options& o, const RunOptions& options) {
  return RunProjectOf(zelm_gen::Generate(o), options);
}

// Largest deviation of b from a, as a fraction of a's largest magnitude.
double Deviation(const std::vector<double>& a, const std::vector<double>& b) {
  EXPECT_EQ(a.size(), b.size());
  double peak = 0, dev = 0;
  for (std::size_t k = 0; k < std::min(a.size(), b.size()); ++k) {
    peak = std::max(peak, std::fabs(a[k]));
    dev = std::max(dev, std::fabs(a[k] - b[k]));
  }
  return peak > 0 ? dev / peak : dev;
}

// Largest stage difference (m) between two runs.
double StageDifference(const Hydrograph& a, const Hydrograph& b) {
  double d = 0;
  for (std::size_t t = 0; t < std::min(a.stages.size(), b.stages.size()); ++t) {
    for (std::size_t k = 0; k < a.stages[t].size(); ++k) {
      d = std::max(d, std::fabs(a.stages[t][k] - b.stages[t][k]));
    }
  }
  return d;
}

// A small valley through a storm: half a day, rain from the sixth hour.
zelm_gen::Options SmallValley(int outlet, double abstol, double reltol) {
  zelm_gen::Options o;
  o.elements = 60;
  o.days = 0.5;
  o.start_doy = 60;
  o.outlet_code = outlet;
  o.output_interval = 10;
  o.et_step = 10;
  o.abstol = abstol;
  o.reltol = reltol;
  return o;
}

class EveryOutlet : public ::testing::TestWithParam<int> {};

// At 1e-8 the run finishes in a few thousand internal steps (the laws with
// their sharp switches take hundreds of thousands, or fail for too much
// work), and its hydrograph and stages agree with the run at 1e-10. The
// direct solver is the quickest on a mesh this small.
TEST_P(EveryOutlet, TightToleranceFinishesAndConverges) {
  const int outlet = GetParam();
  RunOptions options;
  options.linear_solver = LinearSolverKind::kKlu;
  const Hydrograph tight = RunValley(SmallValley(outlet, 1e-8, 1e-8), options);
  const Hydrograph tighter =
      RunValley(SmallValley(outlet, 1e-10, 1e-10), options);
  ASSERT_EQ(tight.outlet.size(), 72u);
  ASSERT_EQ(tighter.outlet.size(), 72u);
  EXPECT_LT(tight.steps, 10000);
  EXPECT_LT(Deviation(tighter.outlet, tight.outlet), 1e-3);
  EXPECT_LT(StageDifference(tighter, tight), 5e-3);
}

INSTANTIATE_TEST_SUITE_P(Outlets, EveryOutlet,
                         ::testing::Values(-1, -2, -3, -4),
                         [](const auto& info) {
                           return "Code" + std::to_string(-info.param);
                         });

// The three linear solvers integrate the same equations: at a tolerance of
// 1e-8 their hydrographs and stages agree as closely as runs at 1e-8 and
// 1e-10 do.
TEST(LinearSolvers, AgreeWithinTolerance) {
  const zelm_gen::Options o = SmallValley(-3, 1e-8, 1e-8);
  const Hydrograph ref = RunValley(o, RunOptions{});
  for (const LinearSolverKind kind :
       {LinearSolverKind::kKlu, LinearSolverKind::kSpgmrKlu}) {
    SCOPED_TRACE(LinearSolverName(kind));
    RunOptions other;
    other.linear_solver = kind;
    const Hydrograph h = RunValley(o, other);
    EXPECT_LT(Deviation(ref.outlet, h.outlet), 1e-3);
    EXPECT_LT(StageDifference(ref, h), 5e-3);
  }
}

// The tilted V catchment: by the end of its 90 minutes of rain the outlet
// discharges what falls on the two planes, and once the rain has stopped
// the planes drain.
TEST(TiltedV, EquilibriumDischargeIsRainTimesArea) {
  zelm_gen::TiltedVOptions v;
  v.elements = 1000;
  v.abstol = 1e-5;
  v.reltol = 1e-6;
  const Hydrograph h = RunProjectOf(zelm_gen::TiltedV(v), RunOptions{});
  ASSERT_EQ(h.outlet.size(), 180u);  // one output a minute
  const double rain_on_area = v.rain * 86400 * 2 * 800 * 1000;  // m3/day
  EXPECT_NEAR(h.outlet[88] / rain_on_area, 1, 5e-3);            // minute 89
  EXPECT_LT(h.outlet[29], 0.9 * rain_on_area);     // still rising at 30
  EXPECT_LT(h.outlet.back(), 0.5 * rain_on_area);  // receding at 180
  EXPECT_LT(h.steps, 1000);
}

}  // namespace

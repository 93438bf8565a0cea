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
      if (IsOutlet(m->Riv[k])) q += m->FluxRiv[k][1];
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

// The four linear solvers integrate the same equations: at a tolerance of
// 1e-8 their hydrographs and stages agree as closely as runs at 1e-8 and
// 1e-10 do, the preconditioned Krylov method's products taken from the kept
// Jacobian or by differences of the model alike.
TEST(LinearSolvers, AgreeWithinTolerance) {
  const zelm_gen::Options o = SmallValley(-3, 1e-8, 1e-8);
  const Hydrograph ref = RunValley(o, RunOptions{});
  const struct {
    LinearSolverKind kind;
    bool difference_products;
  } cases[] = {{LinearSolverKind::kKlu, false},
               {LinearSolverKind::kSpgmrKlu, false},
               {LinearSolverKind::kSpgmrIlu, false},
               {LinearSolverKind::kSpgmrKlu, true},
               {LinearSolverKind::kSpgmrIlu, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << LinearSolverName(c.kind)
                 << (c.difference_products ? ", difference products" : ""));
    RunOptions other;
    other.linear_solver = c.kind;
    other.difference_products = c.difference_products;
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

// Kinematic-wave hydrograph (m3/day at every minute) of the tilted V with
// isotropic friction: on each plane the water runs down the steepest slope,
// (0.05, 0.02), so a flow line from the ridge reaches the channel 320 m
// further down the valley, and the lines near the valley head start on its
// boundary, shorter. Along each line the plane's analytic solution (rising
// to equilibrium, then the recession of a line that reached it). The lines
// that meet the valley mouth run along it to the outlet: a line whose
// length on the plane is l and along the mouth x delivers l / (l + x) of
// what a line of length l + x would. The channel is a kinematic wave on its
// bed slope, solved by upwind differences.
std::vector<double> KinematicTiltedV(const zelm_gen::TiltedVOptions& v) {
  const double Sx = 0.05, Sy = 0.02, S = std::hypot(Sx, Sy);
  const double W = 800, Lv = 1000;  // plane width, channel length (m)
  const double i = v.rain, tr = v.rain_minutes * 60;  // m/s, s
  const double a = std::sqrt(S) / v.plane_manning;    // q = a h^(5/3)
  const double width = 20, Sc = 0.02, nc = v.channel_manning;
  // Discharge per unit width at the end of a flow line of length l.
  auto line = [&](double l, double t) {
    const double he = std::pow(i * l / a, 0.6);  // equilibrium depth
    if (t <= tr) return a * std::pow(std::min(i * t, he), 5.0 / 3);
    // Recession: l = a h^(5/3) / i + (5/3) a h^(2/3) (t - tr).
    double lo = 0, hi = he;
    for (int k = 0; k < 60; ++k) {
      const double h = 0.5 * (lo + hi);
      const double reach = a * std::pow(h, 5.0 / 3) / i +
                           5.0 / 3 * a * std::pow(h, 2.0 / 3) * (t - tr);
      (reach > l ? hi : lo) = h;
    }
    return a * std::pow(0.5 * (lo + hi), 5.0 / 3);
  };
  const int cells = 200;
  const double dx = Lv / cells, dt = 1;
  // Share of a line's discharge that crosses the channel per unit length.
  const double cross = Sx / S;
  // Flow-line length to each channel cell (counted from the valley head).
  std::vector<double> len(cells);
  for (int c = 0; c < cells; ++c) {
    len[c] = std::min(W * S / Sx, (c + 0.5) * dx * S / Sy);
  }
  // Lines meeting the mouth, by the channel position below the mouth they
  // would have reached: length on the plane and along the mouth.
  const int below = static_cast<int>(W * Sy / Sx / dx);
  std::vector<std::array<double, 2>> mouth(below);
  for (int c = 0; c < below; ++c) {
    const double x = (c + 0.5) * dx * Sx / Sy;
    mouth[c] = {(W - x) * S / Sx, x};
  }
  std::vector<double> A(cells, 0.0), lateral(cells), out;
  auto Q = [&](double area) {
    const double h = area / width;
    return area * std::pow(area / (width + 2 * h), 2.0 / 3) * std::sqrt(Sc) /
           nc;
  };
  double along_mouth = 0;
  for (int step = 1; step <= static_cast<int>(v.minutes * 60); ++step) {
    const double t = step * dt;
    if (step % 10 == 1) {  // the planes' outflow changes slowly
      for (int c = 0; c < cells; ++c) {
        lateral[c] = 2 * cross * line(len[c], t);  // both planes
      }
      along_mouth = 0;
      for (const auto& [l, x] : mouth) {
        along_mouth += 2 * cross * dx * l / (l + x) * line(l + x, t);
      }
    }
    double upstream = 0;
    for (int c = 0; c < cells; ++c) {
      const double q = Q(A[c]);
      A[c] += dt * (lateral[c] + (upstream - q) / dx);
      upstream = q;
    }
    if (step % 60 == 0) out.push_back((Q(A[cells - 1]) + along_mouth) * 86400);
  }
  return out;
}

// Minute (interpolated) at which a hydrograph first reaches half the
// equilibrium discharge q.
double HalfTime(const std::vector<double>& h, double q) {
  for (std::size_t k = 1; k < h.size(); ++k) {
    if (h[k] >= q / 2) {
      return k + (q / 2 - h[k - 1]) / (h[k] - h[k - 1]);
    }
  }
  return h.size();
}

// How the tilted V's hydrographs on the three mesh families (right
// triangles with either diagonal, equilateral triangles) lie apart and from
// the kinematic wave's, as shares of the peak, and the spread of their
// times to half the equilibrium discharge (minutes).
struct Agreement {
  double apart = 0, off = 0, t50_apart = 0, t50_off = 0;
};
Agreement MeshFamilies(bool two_point, int elements) {
  zelm_gen::TiltedVOptions v;
  v.elements = elements;
  v.abstol = 1e-6;
  v.reltol = 1e-5;
  const double q = v.rain * 86400 * 2 * 800 * 1000;  // m3/day
  const std::vector<double> kin = KinematicTiltedV(v);
  EXPECT_EQ(kin.size(), 180u);
  std::vector<Hydrograph> h;
  for (const zelm_gen::Mesh mesh :
       {zelm_gen::Mesh::kGrid, zelm_gen::Mesh::kGridOtherDiagonal,
        zelm_gen::Mesh::kEquilateral}) {
    v.mesh = mesh;
    RunOptions o;
    o.two_point_fluxes = two_point;
    h.push_back(RunProjectOf(zelm_gen::TiltedV(v), o));
    EXPECT_EQ(h.back().outlet.size(), 180u);
  }
  Agreement g;
  for (const Hydrograph& a : h) {
    g.off = std::max(g.off, Deviation(kin, a.outlet));
    g.t50_off = std::max(g.t50_off,
                         std::fabs(HalfTime(a.outlet, q) - HalfTime(kin, q)));
    for (const Hydrograph& b : h) {
      g.apart = std::max(g.apart, Deviation(a.outlet, b.outlet));
      g.t50_apart =
          std::max(g.t50_apart, HalfTime(a.outlet, q) - HalfTime(b.outlet, q));
    }
  }
  std::printf(
      "apart %.4f, t50 apart %.2f min, off the kinematic wave %.4f, "
      "t50 off %.2f min\n",
      g.apart, g.t50_apart, g.off, g.t50_off);
  return g;
}

// On 1000 elements the three families give nearly one hydrograph, close to
// the kinematic wave's: 0.06 of the peak apart, 0.12 off the kinematic wave
// where it reaches equilibrium abruptly at minute 50 and the diffusion wave
// on a coarse mesh gradually (the share apart falls to 0.027 at 16 000
// elements, bench/tilted_v_convergence.py).
TEST(TiltedV, MeshFamiliesGiveOneHydrographNearTheKinematicWave) {
  const Agreement g = MeshFamilies(false, 1000);
  EXPECT_LT(g.apart, 0.08);
  EXPECT_LT(g.t50_apart, 2.0);
  EXPECT_LT(g.off, 0.15);
  EXPECT_LT(g.t50_off, 2.0);
}

// With the two-point gradient the centroid links of the right triangles
// pick up the cross slope and the flow lines drift up or down the valley
// with the diagonal: the families lie minutes apart, on coarse meshes as on
// fine ones.
TEST(TiltedV, TwoPointGradientDriftsWithTheDiagonal) {
  const Agreement g = MeshFamilies(true, 300);
  EXPECT_GT(g.apart, 0.2);
  EXPECT_GT(g.t50_apart, 6.0);
  EXPECT_GT(g.t50_off, 4.0);
}

}  // namespace

// End-to-end runs of generated projects through the whole program: the water
// balance of a run in every surface and river mode, overland flow on a
// tilted plane against the kinematic-wave solution, identical result files
// from identical runs, and the layout of the result files.
#include <cvode/cvode.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "model/flux_laws.hpp"
#include "model/outputs.hpp"
#include "model/zelm.hpp"
#include "zelm_gen.hpp"

namespace {

namespace fs = std::filesystem;

// A fresh directory, removed with its contents at the end of the test.
class Scratch {
 public:
  Scratch() {
    std::string pattern = (fs::temp_directory_path() / "zelm-e2e-XXXXXX");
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

// A console that swallows the progress lines of a run.
class Quiet {
 public:
  Quiet() : out_(std::tmpfile()), in_(std::tmpfile()) {}
  ~Quiet() {
    std::fclose(out_);
    std::fclose(in_);
  }
  FILE* out() const { return out_; }
  FILE* in() const { return in_; }

 private:
  FILE* out_;
  FILE* in_;
};

// Plan area of the prism that a segment's stage fills: bank-full width times
// length, as the derivative of the stage takes it.
double ChannelPlan(const model_data_structure& m, int k) {
  const river_segment& r = m.Riv[k];
  return EquivalentWidth(m.Riv_Shape[r.shape - 1].interpOrd, r.depth, r.coeff) *
         r.Length;
}

// Water held in the solver's stores (m3): ponded water, the unsaturated and
// saturated zones, the channels and their beds.
double SolverStorage(const model_data_structure& m, const realtype* y) {
  double v = 0;
  for (int i = 0; i < m.NumEle; ++i) {
    const element& e = m.Ele[i];
    v += e.area *
         (y[SurfIdx(m, i)] + e.Porosity * (y[UnsatIdx(m, i)] + y[GWIdx(m, i)]));
  }
  for (int k = 0; k < m.NumRiv; ++k) {
    v += ChannelPlan(m, k) *
         (y[RivStgIdx(m, k)] +
          m.Ele[BedEleIdx(m, k)].Porosity * y[RivBedIdx(m, k)]);
  }
  return v;
}

// Water held at the land surface (m3): snow on the ground and in the canopy,
// and intercepted rain.
double SurfaceStorage(const model_data_structure& m) {
  double v = 0;
  for (int i = 0; i < m.NumEle; ++i) {
    v += m.Ele[i].area * (m.EleSnowGrnd[i] + m.EleSnowCanopy[i] + m.EleIS[i]);
  }
  return v;
}

// Water in the project's initial state: the model reads and initializes the
// project exactly as a run does.
double InitialStorage(const std::string& name) {
  model_data_structure m;
  Control_Data c;
  Quiet console;
  RunConsole con;
  con.out = console.out();
  con.in = console.in();
  read_alloc(name.c_str(), &m, &c, con);
  SUNContext ctx = nullptr;
  SUNContext_Create(nullptr, &ctx);
  N_Vector y = N_VNew_Serial(StateSize(m), ctx);
  m.DummyY.assign(StateSize(m), 0);
  initialize(name.c_str(), &m, &c, y, con);
  const double v = SolverStorage(m, N_VGetArrayPointer(y)) + SurfaceStorage(m);
  N_VDestroy_Serial(y);
  SUNContext_Free(&ctx);
  FreeData(&m, &c);
  return v;
}

// Root sum of squares of the solver's error weights reltol*|y| + abstol,
// each times the entry's weight in the storage (m3).
double WeightedTolerance(const model_data_structure& m, const realtype* y,
                         double reltol, double abstol) {
  double s = 0;
  auto add = [&](double weight, double v) {
    const double e = weight * (reltol * std::fabs(v) + abstol);
    s += e * e;
  };
  for (int i = 0; i < m.NumEle; ++i) {
    const element& e = m.Ele[i];
    add(e.area, y[SurfIdx(m, i)]);
    add(e.area * e.Porosity, y[UnsatIdx(m, i)]);
    add(e.area * e.Porosity, y[GWIdx(m, i)]);
  }
  for (int k = 0; k < m.NumRiv; ++k) {
    add(ChannelPlan(m, k), y[RivStgIdx(m, k)]);
    add(ChannelPlan(m, k) * m.Ele[BedEleIdx(m, k)].Porosity,
        y[RivBedIdx(m, k)]);
  }
  return std::sqrt(s);
}

// Rates (m3/day) that leave or enter the watershed at one state: taken from
// the flux tables of a right-hand-side evaluation.
struct Exchange {
  double et = 0;       // transpiration and evaporation from the ground
  double outlet = 0;   // channel discharge through the outlets
  double bnd_out = 0;  // fluxes out across the domain boundary
  double bnd_in = 0;   // fluxes in across the domain boundary
  double Out() const { return et + outlet + bnd_out; }
};

Exchange Exchanges(const model_data_structure& m) {
  Exchange x;
  for (int i = 0; i < m.NumEle; ++i) {
    const element& e = m.Ele[i];
    x.et += e.area * (m.EleET[i][1] + m.EleET[i][2]);
    for (int j = 0; j < 3; ++j) {
      if (e.nabr[j] >= 1) continue;
      for (double q : {m.FluxSurf[i][j], m.FluxSub[i][j]}) {
        (q > 0 ? x.bnd_out : x.bnd_in) += std::fabs(q);
      }
    }
  }
  for (int k = 0; k < m.NumRiv; ++k) {
    if (IsOutlet(m.Riv[k])) x.outlet += m.FluxRiv[k][1];
  }
  return x;
}

// The water balance of a run, from the model's own state and fluxes after
// every land-surface step (the run driver's observer).
//
// Precipitation and canopy evaporation are rates that the land-surface step
// holds for its whole step, and the solver stops at the end of each step, so
// their sums are exact. Transpiration, evaporation from the ground, outlet
// discharge and boundary fluxes follow the state: they are sampled at the
// end of every step (one more right-hand-side evaluation at the state
// reached) and summed with the trapezoidal rule, the first step taking its
// end value throughout.
class WaterBalance {
 public:
  explicit WaterBalance(double initial) : initial_(initial) {}
  WaterBalance(const WaterBalance&) = delete;
  WaterBalance& operator=(const WaterBalance&) = delete;
  ~WaterBalance() {
    if (scratch_) N_VDestroy(scratch_);
  }

  ZelmObserver Observer() {
    ZelmObserver o;
    o.after_step = [this](const ZelmStep& s, void* mem, Model_Data m,
                          Control_Data* c,
                          N_Vector y) { Step(s, mem, *m, *c, y); };
    return o;
  }

  double Input() const { return precipitation_ + Sum(in_, 1); }
  double Output() const { return canopy_et_ + Sum(out_, 1); }
  double Change() const { return final_ - initial_; }
  double Residual() const { return Input() - Output() - Change(); }

  // Error of the trapezoidal sums (m3). With steps of equal length, the same
  // sums over every second sample have four times the error of the full
  // ones, so a third of the difference estimates it (Richardson).
  double SamplingError() const {
    return (std::fabs(Sum(out_, 1) - Sum(out_, 2)) +
            std::fabs(Sum(in_, 1) - Sum(in_, 2))) /
           3;
  }

  // Effect of the solver's errors on the storage (m3). The solver accepts a
  // step when its Newton corrections are below a tenth of the error weights
  // reltol*|y| + abstol of every entry (in the root-mean-square norm), so the
  // storage, a weighted sum of the entries, is off by about a tenth of the
  // root sum of squares of the weighted error weights per step; independent
  // errors of n steps add up like the square root of n. The estimate is ten
  // times that.
  double SolverError() const {
    return std::sqrt(static_cast<double>(solver_steps_)) * weighted_tol_;
  }

  long SolverSteps() const { return solver_steps_; }
  double Precipitation() const { return precipitation_; }
  double CanopyEt() const { return canopy_et_; }
  // Trapezoidal sums (m3) of the outflow (evapotranspiration from the soil,
  // outlets, boundary outflow) and of the boundary inflow.
  double SampledOut() const { return Sum(out_, 1); }
  double SampledIn() const { return Sum(in_, 1); }

 private:
  void Step(const ZelmStep& s, void* mem, model_data_structure& m,
            const Control_Data& c, N_Vector y) {
    if (times_.empty()) start_ = s.start;
    const double days = (s.reached - s.start) / 1440;
    for (int i = 0; i < m.NumEle; ++i) {
      precipitation_ += m.Ele[i].area * m.ElePrep[i] * days;
      canopy_et_ += m.Ele[i].area * m.EleETloss[i] * days;
    }
    if (!scratch_) scratch_ = N_VClone(y);
    f(s.reached, y, scratch_, &m);
    const Exchange x = Exchanges(m);
    times_.push_back(s.reached);
    out_.push_back(x.Out());
    in_.push_back(x.bnd_in);
    const realtype* state = N_VGetArrayPointer(y);
    final_ = SolverStorage(m, state) + SurfaceStorage(m);
    weighted_tol_ = std::max(weighted_tol_,
                             WeightedTolerance(m, state, c.reltol, c.abstol));
    CVodeGetNumSteps(mem, &solver_steps_);
  }

  // Trapezoidal sum (m3) of rates (m3/day) using every stride-th sample.
  double Sum(const std::vector<double>& v, std::size_t stride) const {
    double total = 0, t0 = start_, v0 = 0;
    bool first = true;
    for (std::size_t k = stride - 1; k < v.size(); k += stride) {
      total += 0.5 * ((first ? v[k] : v0) + v[k]) * (times_[k] - t0) / 1440;
      first = false;
      t0 = times_[k];
      v0 = v[k];
    }
    return total;
  }

  double initial_, final_ = 0, start_ = 0, weighted_tol_ = 0;
  double precipitation_ = 0, canopy_et_ = 0;
  std::vector<double> times_, out_, in_;
  N_Vector scratch_ = nullptr;
  long solver_steps_ = 0;
};

// The balance project: the generated valley at its smallest over half a day
// with its first storm (rain and snow, melt of the snowpack on the upper
// slopes, boundary inflow and outflow, an outlet), land-surface steps of two
// minutes and tight solver tolerances.
zelm_gen::Options BalanceOptions(int surf_mode, int riv_mode) {
  zelm_gen::Options o;
  o.elements = 24;
  o.days = 0.5;
  o.surf_mode = surf_mode;
  o.riv_mode = riv_mode;
  o.et_step = 2;
  o.output_interval = 60;
  o.reltol = 1e-8;
  o.abstol = 1e-10;
  o.max_step = 10;
  return o;
}

struct ModeCase {
  int surf_mode, riv_mode;
};
// Shown as the modes in the test listing, not as raw bytes.
void PrintTo(const ModeCase& c, std::ostream* os) {
  *os << "surface mode " << c.surf_mode << ", river mode " << c.riv_mode;
}

class E2EWaterBalance : public ::testing::TestWithParam<ModeCase> {};

// Over the run, the change of all water held (ponded, unsaturated and
// saturated zones, channels, beds, snow and interception) equals
// precipitation plus boundary inflow minus evapotranspiration, outlet
// discharge and boundary outflow. The residual may be as large as the
// sampling error of the sums plus the effect of the solver's tolerances,
// both estimated from the run (twice the first, for the estimate is only
// asymptotic), and never more than 1e-4 of the input.
TEST_P(E2EWaterBalance, StorageChangeIsInputMinusOutput) {
  const ModeCase mc = GetParam();
  Scratch dir;
  const std::string name = dir / "valley";
  zelm_gen::Project p =
      zelm_gen::Generate(BalanceOptions(mc.surf_mode, mc.riv_mode));
  // A drier start than the valley's default (water table 0.4 m lower, soils
  // 40 per cent saturated): at these tolerances the solver then needs no
  // more than a few thousand steps over the half day.
  model_data_structure& m = p.model;
  for (int i = 0; i < m.NumEle; ++i) {
    double thick = 0;
    for (int v = 0; v < 3; ++v) {
      const nodes& n = m.Node[m.Ele[i].node[v] - 1];
      thick += (n.zmax - n.zmin) / 3;
    }
    element_IC& ic = m.Ele_IC[i];
    ic.sat -= 0.4;
    ic.unsat = 0.4 * (thick - ic.sat);
  }
  zelm_gen::Write(p, name);
  WaterBalance wb(InitialStorage(name));
  const ZelmObserver obs = wb.Observer();
  Quiet console;
  RunProject(name, &obs, console.out(), console.in());

  const double in = wb.Input();
  const double residual = wb.Residual() / in;
  const double sampling = wb.SamplingError() / in;
  const double solver = wb.SolverError() / in;
  const double tolerance = 2 * sampling + solver;
  RecordProperty("relative_residual", std::to_string(residual));
  RecordProperty("tolerance", std::to_string(tolerance));
  EXPECT_GT(in, 0);
  EXPECT_LE(tolerance, 1e-4) << "the estimates allow no test at 1e-4";
  EXPECT_LE(std::fabs(residual), tolerance)
      << "input " << in << " m3, output " << wb.Output() << " m3, change "
      << wb.Change() << " m3; sampling error " << sampling << ", solver error "
      << solver << " (" << wb.SolverSteps() << " solver steps)";
}

// The model's own budget of the same run agrees with these terms: the
// land-surface terms and the storage change to rounding, the terms that
// follow the state (integrated along the solution) within the sampling error
// of the sums above.
TEST_P(E2EWaterBalance, BudgetFileAgreesWithTheInProcessTerms) {
  const ModeCase mc = GetParam();
  Scratch dir;
  const std::string name = dir / "valley";
  zelm_gen::Project p =
      zelm_gen::Generate(BalanceOptions(mc.surf_mode, mc.riv_mode));
  model_data_structure& m = p.model;
  for (int i = 0; i < m.NumEle; ++i) {  // the drier start of the test above
    double thick = 0;
    for (int v = 0; v < 3; ++v) {
      const nodes& n = m.Node[m.Ele[i].node[v] - 1];
      thick += (n.zmax - n.zmin) / 3;
    }
    element_IC& ic = m.Ele_IC[i];
    ic.sat -= 0.4;
    ic.unsat = 0.4 * (thick - ic.sat);
  }
  zelm_gen::Write(p, name);
  WaterBalance wb(InitialStorage(name));
  const ZelmObserver obs = wb.Observer();
  Quiet console;
  RunProject(name, &obs, console.out(), console.in());

  std::ifstream text(name + ".budget");
  std::string header, line, last;
  std::getline(text, header);
  while (std::getline(text, line)) last = line;
  std::map<std::string, double> b;
  std::istringstream names(header), values(last);
  for (std::string n, v;
       std::getline(names, n, '\t') && std::getline(values, v, '\t');)
    b[n] = std::strtod(v.c_str(), nullptr);

  const double in = wb.Input();
  const double sampling = wb.SamplingError();
  EXPECT_NEAR(b["cum_rain_m3"] + b["cum_snow_m3"], wb.Precipitation(),
              1e-9 * in);
  EXPECT_NEAR(b["cum_canopy_evap_m3"], wb.CanopyEt(), 1e-9 * in);
  EXPECT_NEAR(b["cum_d_storage_m3"], wb.Change(), 1e-9 * in);
  EXPECT_NEAR(b["cum_outflow_m3"] - b["cum_canopy_evap_m3"], wb.SampledOut(),
              2 * sampling + 1e-9 * in);
  EXPECT_NEAR(b["cum_inflow_m3"] - b["cum_rain_m3"] - b["cum_snow_m3"],
              wb.SampledIn(), 2 * sampling + 1e-9 * in);
  EXPECT_LE(std::fabs(b["cum_discrepancy_m3"]), 1e-5 * in);
}

INSTANTIATE_TEST_SUITE_P(Modes, E2EWaterBalance,
                         ::testing::Values(ModeCase{2, 2}, ModeCase{2, 1},
                                           ModeCase{1, 2}, ModeCase{1, 1}),
                         [](const auto& info) {
                           return "Surface" +
                                  std::to_string(info.param.surf_mode) +
                                  "River" + std::to_string(info.param.riv_mode);
                         });

// Overland flow on two impermeable planes tilted towards an edge river
// between them (the V-shaped valley without side valley, roughness,
// infiltration or evapotranspiration), under rain of constant intensity i.
// The mesh is equilateral, so every edge lies across the line between the
// centroids it separates, as the flux laws between elements take it.
struct Plane {
  int cells = 10;         // columns of triangles from the ridge to the river
  double side = 10;       // m, edge of the triangles
  int rows = 8;           // rows along the river
  double slope = 0.05;    // towards the river
  double manning = 0.05;  // s m^(-1/3)
  double rain = 0.036;    // m/h
  double length() const { return cells * side * std::sqrt(3.0) / 2; }
  double width() const { return rows * side; }
};

zelm_gen::Project PlaneProject(const Plane& pl, int surf_mode, double minutes) {
  zelm_gen::Options o;
  o.mesh = zelm_gen::Mesh::kEquilateral;
  o.width = 2 * pl.length();
  o.length = pl.width();
  o.columns = 2 * pl.cells;
  o.rows = pl.rows;
  o.hill_slope = pl.slope;
  o.valley_slope = 0.001;
  o.tributary = false;
  o.terrain_noise = false;
  o.surf_mode = surf_mode;
  o.riv_mode = 1;
  o.outlet_code = -3;
  o.days = minutes / 1440;
  o.et_step = 1;
  o.output_interval = 1;
  o.reltol = 1e-6;
  o.abstol = 1e-8;
  o.max_step = 1;
  zelm_gen::Project p = zelm_gen::Generate(o);
  model_data_structure& m = p.model;
  // One class everywhere: no infiltration, recharge or lateral groundwater
  // flow, no vegetation, no evapotranspiration, no boundary inflow; rain
  // only, never snow.
  for (int i = 0; i < m.NumEle; ++i) {
    element& e = m.Ele[i];
    e.soil = e.geol = e.LC = 1;
    e.Macropore = 0;
    for (int& bc : e.BC) bc = 0;
    m.Ele_IC[i] = element_IC{0, 0, 0, 0, 0, 1.0};
  }
  m.Soil[0] = soils{1, 0, 0.45, 0.05, 2.0, 1.6, 0, 0, 0.1};
  m.Geol[0] = geol{1, 0, 0, 0.4, 0.05, 2.0, 1.5, 0, 0, 0};
  m.LandC[0].VegFrac = 0;
  m.LandC[0].Rough = pl.manning / 86400;
  for (auto& r : m.TSD_LAI[0].TS) r[1] = 0;
  for (TSD& s : m.TSD_Prep)
    for (auto& r : s.TS) r[1] = pl.rain * 24;
  for (TSD& s : m.TSD_Temp)
    for (auto& r : s.TS) r[1] = 10;
  for (river_material& rm : m.Riv_Mat) {
    rm.KsatH = rm.KsatV = 0;
    rm.Rough = 0.03 / 86400;
  }
  for (river_IC& ic : m.Riv_IC) ic.value = 0;
  m.pcCal = processCal{0, 0, 0};
  return p;
}

// Flow from the planes into the river and out of the outlet (m3/day) after
// every land-surface step of a run.
struct PlaneSample {
  double t, plane, outlet;
};

std::vector<PlaneSample> RunPlane(const zelm_gen::Project& p) {
  Scratch dir;
  const std::string name = dir / "plane";
  zelm_gen::Write(p, name);
  std::vector<PlaneSample> samples;
  N_Vector scratch = nullptr;
  ZelmObserver obs;
  obs.after_step = [&](const ZelmStep& s, void*, Model_Data md, Control_Data*,
                       N_Vector y) {
    if (!scratch) scratch = N_VClone(y);
    f(s.reached, y, scratch, md);
    PlaneSample x{s.reached, 0, 0};
    for (int k = 0; k < md->NumRiv; ++k) {
      x.plane -= md->FluxRiv[k][2] + md->FluxRiv[k][3];
      if (IsOutlet(md->Riv[k])) x.outlet += md->FluxRiv[k][1];
    }
    samples.push_back(x);
  };
  Quiet console;
  RunProject(name, &obs, console.out(), console.in());
  if (scratch) N_VDestroy(scratch);
  return samples;
}

// Per unit width, the kinematic wave on a plane of length L, slope S and
// Manning coefficient n under rain i gives q = (sqrt(S)/n) (i t)^(5/3) at
// its foot until the time of equilibrium t_e = (L n / (sqrt(S) i^(2/3)))^(3/5)
// and q = i L from then on. Before equilibrium a few diffusive elements at
// the foot make little difference on a slope of 5 per cent, so the diffusion
// wave (surface mode 2) follows the same solution; the test takes it
// between 30 and 90 per cent of t_e, when the depths lie well above the
// half millimetre below which the laws stop overland flow and before the
// foot feels the approach to equilibrium, which a finite mesh rounds off.
TEST(E2EKinematicWave, TiltedPlaneFollowsTheKinematicWaveSolution) {
  const Plane pl;
  const double i = pl.rain / 3600;  // m/s
  const double alpha = std::sqrt(pl.slope) / pl.manning;
  const double te =
      std::pow(pl.length() / (alpha * std::pow(i, 2.0 / 3)), 0.6);  // s
  const double banks = 2 * pl.width();  // m of river bank, both planes
  auto q = [&](double t) {
    return banks *
           (t < te ? alpha * std::pow(i * t, 5.0 / 3) : i * pl.length());
  };
  const std::vector<PlaneSample> samples =
      RunPlane(PlaneProject(pl, 2, 3 * te / 60));
  ASSERT_FALSE(samples.empty());
  int compared = 0;
  for (const PlaneSample& s : samples) {
    const double t = s.t * 60;
    if (t < 0.3 * te || t > 0.9 * te) continue;
    ++compared;
    EXPECT_NEAR(s.plane / 86400 / q(t), 1, 0.03) << "at t/te = " << t / te;
  }
  EXPECT_GE(compared, 5);
}

// At equilibrium, in either surface mode, what falls on the planes flows
// into the river and out of the outlet.
TEST(E2EKinematicWave, EquilibriumDischargeIsRainTimesArea) {
  const Plane pl;
  const double i = pl.rain / 3600;
  const double te = std::pow(
      pl.length() / (std::sqrt(pl.slope) / pl.manning * std::pow(i, 2.0 / 3)),
      0.6);
  const double rain_on_area = i * 2 * pl.width() * pl.length() * 86400;
  for (int surf_mode : {1, 2}) {
    SCOPED_TRACE("surface mode " + std::to_string(surf_mode));
    const std::vector<PlaneSample> samples =
        RunPlane(PlaneProject(pl, surf_mode, 3 * te / 60));
    ASSERT_FALSE(samples.empty());
    EXPECT_NEAR(samples.back().plane / rain_on_area, 1, 1e-3);
    EXPECT_NEAR(samples.back().outlet / rain_on_area, 1, 5e-3);
  }
}

// A small valley over a day with a storm, at the generator's run control.
zelm_gen::Options ShortValley() {
  zelm_gen::Options o;
  o.elements = 60;
  o.days = 1;
  o.reltol = 1e-3;
  o.abstol = 1e-4;
  return o;
}

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(E2EDeterminism, TwoRunsWriteIdenticalResultFiles) {
  const zelm_gen::Project p = zelm_gen::Generate(ShortValley());
  Scratch a, b;
  for (const Scratch* d : {&a, &b}) {
    zelm_gen::Write(p, *d / "valley");
    Quiet console;
    RunProject(*d / "valley", nullptr, console.out(), console.in());
  }
  for (const ResultOutput& o : kResultOutputs) {
    const char* ext = o.extension;
    const std::string first = Slurp(a / (std::string("valley") + ext));
    EXPECT_FALSE(first.empty()) << ext;
    EXPECT_TRUE(first == Slurp(b / (std::string("valley") + ext))) << ext;
  }
}

// Every line of every result file: the output time and one value per
// element or segment, each written as "%lf\t" (an optional minus sign,
// digits, a point, six decimals, a tab), then the line feed; one line per
// output time, all switches being on with one interval.
TEST(E2EResultFiles, EveryLineHoldsTheTimeAndOneFieldPerObject) {
  const zelm_gen::Project p = zelm_gen::Generate(ShortValley());
  Scratch d;
  zelm_gen::Write(p, d / "valley");
  Quiet console;
  RunProject(d / "valley", nullptr, console.out(), console.in());
  const int ne = p.model.NumEle, nr = p.model.NumRiv;
  const int lines = static_cast<int>(p.control.EndTime / p.control.b);
  auto field_ok = [](const std::string& f) {
    std::size_t k = f[0] == '-' ? 1 : 0;
    const std::size_t dot = f.find('.');
    if (dot == std::string::npos || dot == k || f.size() != dot + 7)
      return false;
    for (std::size_t c = k; c < f.size(); ++c)
      if (c != dot && !std::isdigit(static_cast<unsigned char>(f[c])))
        return false;
    return true;
  };
  for (int slot = 0; slot < kNumResultFiles; ++slot) {
    SCOPED_TRACE(kResultOutputs[slot].extension);
    const int objects = kResultOutputs[slot].river ? nr : ne;
    const std::string text =
        Slurp(d / (std::string("valley") + kResultOutputs[slot].extension));
    std::istringstream in(text);
    std::string line;
    int n = 0;
    while (std::getline(in, line)) {
      ++n;
      ASSERT_FALSE(line.empty());
      ASSERT_EQ(line.back(), '\t') << "line " << n << " ends without a tab";
      std::vector<std::string> fields;
      std::size_t start = 0;
      for (std::size_t tab; (tab = line.find('\t', start)) != line.npos;
           start = tab + 1)
        fields.push_back(line.substr(start, tab - start));
      ASSERT_EQ(static_cast<int>(fields.size()), objects + 1) << "line " << n;
      for (const std::string& f : fields)
        ASSERT_TRUE(field_ok(f)) << "line " << n << ": \"" << f << "\"";
      EXPECT_EQ(fields[0],
                std::to_string(n * static_cast<int>(p.control.b)) + ".000000");
    }
    EXPECT_EQ(n, lines);
    EXPECT_EQ(text.back(), '\n');
  }
}

}  // namespace

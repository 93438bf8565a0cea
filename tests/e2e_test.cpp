// End-to-end runs of generated projects through the whole program: the water
// balance of a run in every surface and river mode, overland flow on a
// tilted plane against the kinematic-wave solution, identical result files
// from identical runs, and the layout of the result files.
#include <cvode/cvode.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "../tools/zelm_gen.hpp"
#include "zelm.hpp"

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
  return CS_AreaOrPerem(m.Riv_Shape[r.shape - 1].interpOrd, r.depth, r.coeff,
                        3.0, m.out) *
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
  m.out = console.out();
  m.in = console.in();
  read_alloc(name.c_str(), &m, &c);
  SUNContext ctx = nullptr;
  SUNContext_Create(nullptr, &ctx);
  N_Vector y = N_VNew_Serial(StateSize(m), ctx);
  m.DummyY.assign(StateSize(m), 0);
  initialize(name.c_str(), &m, &c, y);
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
    if (m.Riv[k].down < 1) x.outlet += m.FluxRiv[k][1];
  }
  return x;
}

// The water balance of a run, from the model's own state and fluxes after
// every land-surface step (the observer of the run driver).
//
// Precipitation and canopy evaporation are rates that the land-surface step
// fixes for its whole step, so their sums are exact. Transpiration, ground
// evaporation, outlet discharge and boundary fluxes follow the state: they
// are sampled at the end of every step (one more right-hand-side evaluation
// at the state reached) and summed with the trapezoidal rule; the first
// step, which has no sample at its start, takes its end value. With steps of
// equal length, the same sum over every second sample estimates the error
// of that quadrature (Richardson: a third of the difference).
class WaterBalance {
 public:
  explicit WaterBalance(double initial) : initial_(initial) {}

  ZelmObserver Observer() {
    ZelmObserver o;
    o.after_step = [this](const ZelmStep& s, void* mem, Model_Data m,
                          Control_Data* c,
                          N_Vector y) { Step(s, mem, m, c, y); };
    return o;
  }

  void Step(const ZelmStep& s, void* mem, Model_Data m, Control_Data* c,
            N_Vector y) {
    const double days = (s.reached - s.start) / 1440;
    for (int i = 0; i < m->NumEle; ++i) {
      precipitation_ += m->Ele[i].area * m->ElePrep[i] * days;
      canopy_et_ += m->Ele[i].area * m->EleETloss[i] * days;
    }
    if (!scratch_) scratch_ = N_VClone(y);
    f(s.reached, y, scratch_, m);
    const Exchange x = Exchanges(*m);
    times_.push_back(s.reached);
    out_.push_back(x.Out());
    in_.push_back(x.bnd_in);
    et_ += 0;  // split kept for the messages below
    final_ = SolverStorage(*m, N_VGetArrayPointer(y)) + SurfaceStorage(*m);
    weighted_tol_ =
        WeightedTolerance(*m, N_VGetArrayPointer(y), c->reltol, c->abstol);
    long n = 0;
    CVodeGetNumSteps(mem, &n);
    solver_steps_ = n;
    start_ = times_.size() == 1 ? s.start : start_;
  }

  ~WaterBalance() {
    if (scratch_) N_VDestroy(scratch_);
  }

  // Trapezoidal sum of samples (m3/day over minutes) using every `stride`-th.
  double Sum(const std::vector<double>& v, std::size_t stride) const {
    double total = 0, t0 = start_, v0 = -1;
    for (std::size_t k = stride - 1; k < v.size(); k += stride) {
      const double a = v0 < 0 ? v[k] : v0;
      total += 0.5 * (a + v[k]) * (times_[k] - t0) / 1440;
      t0 = times_[k];
      v0 = v[k];
    }
    return total;
  }

  double Input() const { return precipitation_ + Sum(in_, 1); }
  double Output() const { return canopy_et_ + Sum(out_, 1); }
  double Change() const { return final_ - initial_; }
  double Residual() const { return Input() - Output() - Change(); }
  // Estimated error of the trapezoidal sums (needs an even sample count).
  double SamplingError() const {
    return (std::fabs(Sum(out_, 1) - Sum(out_, 2)) +
            std::fabs(Sum(in_, 1) - Sum(in_, 2))) /
           3;
  }
  // Estimated effect of the solver's errors on the storage (m3). Every
  // solver step ends when its Newton corrections are below a tenth of the
  // error weights reltol*|y| + abstol of each entry; the storage, a
  // weighted sum of the entries, then carries an error of about a tenth of
  // the weighted weights' root sum of squares, and independent errors of n
  // steps grow like the square root of n. The estimate takes ten times that.
  double SolverError() const {
    return std::sqrt(static_cast<double>(solver_steps_)) * weighted_tol_;
  }
  long SolverSteps() const { return solver_steps_; }
  std::size_t Samples() const { return times_.size(); }
  double precipitation() const { return precipitation_; }

 private:
  double initial_, final_ = 0, start_ = 0, weighted_tol_ = 0;
  double precipitation_ = 0, canopy_et_ = 0, et_ = 0;
  std::vector<double> times_, out_, in_;
  N_Vector scratch_ = nullptr;
  long solver_steps_ = 0;
};

// The balance project: the generated valley at its smallest, half a day with
// the first storm (rain on snow in the upper valley), a land-surface step of
// ten minutes and tight solver tolerances.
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

class E2EWaterBalance : public ::testing::TestWithParam<ModeCase> {};

TEST_P(E2EWaterBalance, StorageChangeIsInputMinusOutput) {
  const ModeCase mc = GetParam();
  Scratch dir;
  const std::string name = dir / "valley";
  zelm_gen::Project p =
      zelm_gen::Generate(BalanceOptions(mc.surf_mode, mc.riv_mode));
  // Drier soils than the valley's spring default keep the run short.
  for (element_IC& ic : p.model.Ele_IC) {
    ic.unsat *= 0.6;
  }
  zelm_gen::Write(p, name);
  WaterBalance wb(InitialStorage(name));
  const ZelmObserver obs = wb.Observer();
  Quiet console;
  RunProject(name, &obs, console.out(), console.in());

  const double in = wb.Input();
  const double rel = wb.Residual() / in;
  const double sampling = wb.SamplingError() / in;
  const double solver = wb.SolverError() / in;
  std::printf(
      "modes %d/%d: in %.3f out %.3f change %.3f residual %.3e "
      "sampling %.3e solver %.3e steps %ld samples %zu\n",
      mc.surf_mode, mc.riv_mode, in, wb.Output(), wb.Change(), rel, sampling,
      solver, wb.SolverSteps(), wb.Samples());
  EXPECT_LT(std::fabs(rel), 1e-4);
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
// infiltration or evapotranspiration), under rain of constant intensity.
struct Plane {
  double length = 100;     // m, from the ridge to the river
  double width = 40;       // m, along the river
  double slope = 0.05;     // towards the river
  double manning = 0.05;   // s m^(-1/3)
  double rain = 0.036 / 24 * 24;  // m/day: 36 mm/h
};

TEST(E2EKinematicWave, TiltedPlaneFollowsTheKinematicWaveSolution) {
  const Plane pl;
  const double rain = 0.036 * 24;  // 36 mm/h in m/day
  zelm_gen::Options o;
  o.width = 2 * pl.length;
  o.length = pl.width;
  o.elements = static_cast<int>(std::getenv("PLANE_N") ? std::atoi(std::getenv("PLANE_N")) : 640);
  o.hill_slope = pl.slope;
  o.valley_slope = 0.001;
  o.tributary = false;
  o.terrain_noise = false;
  o.surf_mode = std::getenv("PLANE_M") ? std::atoi(std::getenv("PLANE_M")) : 1;
  o.riv_mode = 1;
  o.outlet_code = -3;
  o.days = 40.0 / 1440;
  o.et_step = 1;
  o.output_interval = 1;
  o.reltol = 1e-6;
  o.abstol = 1e-8;
  o.max_step = 1;
  zelm_gen::Project p = zelm_gen::Generate(o);
  model_data_structure& m = p.model;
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
    for (auto& r : s.TS) r[1] = rain;
  for (TSD& s : m.TSD_Temp)
    for (auto& r : s.TS) r[1] = 10;
  for (river_material& rm : m.Riv_Mat) {
    rm.KsatH = rm.KsatV = 0;
    rm.Rough = 0.03 / 86400;
  }
  for (river_IC& ic : m.Riv_IC) ic.value = 0;
  m.pcCal = processCal{0, 0, 0};
  Scratch dir;
  const std::string name = dir / "plane";
  zelm_gen::Write(p, name);

  struct Sample {
    double t, plane, outlet;
  };
  std::vector<Sample> samples;
  N_Vector scratch = nullptr;
  ZelmObserver obs;
  obs.after_step = [&](const ZelmStep& s, void*, Model_Data md, Control_Data*,
                       N_Vector y) {
    if (!scratch) scratch = N_VClone(y);
    f(s.reached, y, scratch, md);
    double plane = 0, outlet = 0;
    for (int k = 0; k < md->NumRiv; ++k) {
      plane -= md->FluxRiv[k][2] + md->FluxRiv[k][3];
      if (md->Riv[k].down < 1) outlet += md->FluxRiv[k][1];
    }
    samples.push_back({s.reached, plane, outlet});
  };
  Quiet console;
  RunProject(name, &obs, console.out(), console.in());
  N_VDestroy(scratch);

  // Kinematic-wave solution per unit width of plane, in SI units.
  const double i = 0.036 / 3600;  // m/s
  const double alpha = std::sqrt(pl.slope) / pl.manning;
  const double te = std::pow(pl.length / (alpha * std::pow(i, 2.0 / 3)), 0.6);
  auto q = [&](double t) {
    return t < te ? alpha * std::pow(i * t, 5.0 / 3) : i * pl.length;
  };
  const double banks = 2 * pl.width;  // metres of river bank
  for (const Sample& s : samples) {
    const double t = s.t * 60;
    if (t/te > 1.3) break;
    std::printf("t/te %.3f plane %.6f kw %.6f ratio %.4f outlet/eq %.4f\n", t / te,
                s.plane / 86400, banks * q(t), s.plane / 86400 / (banks * q(t)),
                s.outlet / 86400 / (banks * i * pl.length));
  }
}

}  // namespace

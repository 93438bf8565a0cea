// The run report against the model's own state and fluxes: it reads a run's
// result files back into the precipitation, evapotranspiration, outlet,
// boundary and storage terms that the run itself went through.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>

#include "../tools/zelm_report.hpp"
#include "model/zelm.hpp"
#include "zelm_gen.hpp"

namespace {

namespace fs = std::filesystem;

// Terms of the run, summed after every land-surface step.
struct RunTerms {
  double precipitation = 0, canopy = 0, et1 = 0, et2 = 0, outlet = 0;
  double bnd_in = 0, bnd_out = 0;
  double peak = 0, peak_time = 0;
  double surf = 0, unsat = 0, gw = 0;  // stores at the end, m3
};

TEST(Report, ReadsBackWhatTheRunWentThrough) {
  std::string dir = (fs::temp_directory_path() / "zelm-report-XXXXXX");
  ASSERT_NE(mkdtemp(dir.data()), nullptr);
  const std::string name = dir + "/valley";
  zelm_gen::Options o;
  o.elements = 60;
  o.days = 1;
  o.reltol = 1e-3;
  o.abstol = 1e-4;
  zelm_gen::Write(zelm_gen::Generate(o), name);

  // Rates at the end of every step (the output times, one step per output
  // interval), summed with trapezoids as the report sums its lines.
  RunTerms run;
  double prev[5] = {0, 0, 0, 0, 0};
  bool first = true;
  N_Vector scratch = nullptr;
  ZelmObserver obs;
  obs.after_step = [&](const ZelmStep& s, void*, Model_Data m, Control_Data*,
                       N_Vector y) {
    if (!scratch) scratch = N_VClone(y);
    const double days = (s.reached - s.start) / 1440;
    for (int i = 0; i < m->NumEle; ++i) {
      run.precipitation += m->Ele[i].area * m->ElePrep[i] * days;
      run.canopy += m->Ele[i].area * m->EleETloss[i] * days;
    }
    f(s.reached, y, scratch, m);
    double now[5] = {0, 0, 0, 0, 0};  // et1, et2, outlet, in, out
    for (int i = 0; i < m->NumEle; ++i) {
      const element& e = m->Ele[i];
      now[0] += e.area * m->EleET[i][1];
      now[1] += e.area * m->EleET[i][2];
      for (int j = 0; j < 3; ++j) {
        if (e.nabr[j] >= 1) continue;
        for (double q : {m->FluxSurf[i][j], m->FluxSub[i][j]})
          now[q > 0 ? 4 : 3] += std::fabs(q);
      }
    }
    for (int k = 0; k < m->NumRiv; ++k)
      if (IsOutlet(m->Riv[k])) now[2] += m->FluxRiv[k][1];
    if (now[2] > run.peak) run.peak = now[2], run.peak_time = s.reached;
    double* sums[5] = {&run.et1, &run.et2, &run.outlet, &run.bnd_in,
                       &run.bnd_out};
    for (int k = 0; k < 5; ++k) {
      *sums[k] += 0.5 * ((first ? now[k] : prev[k]) + now[k]) * days;
      prev[k] = now[k];
    }
    first = false;
    const realtype* v = N_VGetArrayPointer(y);
    run.surf = run.unsat = run.gw = 0;
    for (int i = 0; i < m->NumEle; ++i) {
      const element& e = m->Ele[i];
      run.surf += e.area * v[SurfIdx(*m, i)];
      run.unsat += e.area * e.Porosity * v[UnsatIdx(*m, i)];
      run.gw += e.area * e.Porosity * v[GWIdx(*m, i)];
    }
  };
  FILE* console = std::tmpfile();
  RunProject(name, &obs, console, console);
  std::fclose(console);
  N_VDestroy(scratch);

  const zelm_report::Summary r = zelm_report::Summarize(name);
  // Precipitation is replayed from the forcing exactly as the run took it.
  EXPECT_NEAR(r.rain + r.snow, run.precipitation, 1e-9 * run.precipitation);
  EXPECT_GT(r.rain, 0);
  // Values of six decimals, divided by the 60-minute interval: a discharge
  // of thousands of m3/day keeps seven digits, groundwater and soil water
  // some five; rates of millimetres per day and ponding of millimetres
  // keep one or two, so their sums over many elements and hours agree to a
  // few per cent.
  EXPECT_NEAR(r.outlet_volume, run.outlet, 1e-5 * run.outlet);
  EXPECT_NEAR(r.peak, run.peak, 1e-5 * run.peak);
  EXPECT_EQ(r.peak_time, run.peak_time);
  EXPECT_NEAR(r.boundary_in, run.bnd_in, 1e-3 * run.bnd_in);
  EXPECT_NEAR(r.boundary_out, run.bnd_out, 1e-3 * run.bnd_out);
  EXPECT_NEAR(r.et[0], run.canopy, 0.03 * run.canopy);
  EXPECT_NEAR(r.et[1], run.et1, 0.05 * run.et1 + 1);
  EXPECT_NEAR(r.et[2], run.et2, 0.05 * run.et2 + 1);
  EXPECT_NEAR(r.end.surf, run.surf, 0.05 * run.surf + 1);
  EXPECT_NEAR(r.end.unsat, run.unsat, 1e-5 * run.unsat);
  EXPECT_NEAR(r.end.gw, run.gw, 1e-5 * run.gw);
  ASSERT_EQ(r.outlets.size(), 1u);

  // The run wrote the model's budget: the report's balance comes from it,
  // with the same precipitation, and closes to the solver's tolerance rather
  // than to the sampling of the result files.
  ASSERT_TRUE(r.budget.present);
  EXPECT_NEAR(r.budget.rain + r.budget.snow, run.precipitation,
              1e-9 * run.precipitation);
  // The tolerances bound each store relatively and absolutely: the water
  // they leave unaccounted is at most reltol of what came in plus abstol
  // over the catchment.
  EXPECT_LE(std::fabs(r.budget.discrepancy),
            o.reltol * r.budget.Input() + o.abstol * o.width * o.length);
  FILE* text = std::tmpfile();
  zelm_report::Print(r, text);
  std::rewind(text);
  std::string printed(1 << 16, '\0');
  printed.resize(std::fread(printed.data(), 1, printed.size(), text));
  std::fclose(text);
  char fraction[64];
  std::snprintf(fraction, sizeof fraction, "%.3e",
                r.budget.discrepancy / r.budget.Input());
  EXPECT_NE(printed.find(std::string("fraction of the input: ") + fraction),
            std::string::npos)
      << printed;

  // A result file cut short is reported, not read as the end of the run.
  std::error_code ec;
  fs::resize_file(name + ".GW", 100, ec);
  EXPECT_THROW(zelm_report::Summarize(name), std::runtime_error);
  fs::remove_all(dir, ec);
}

}  // namespace

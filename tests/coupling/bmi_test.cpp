// The Basic Model Interface: a run driven step by step through it writes the
// command line's results; variables, grids and times describe the model;
// stores and forcing set through it act on the run.
#include "coupling/bmi.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <map>
#include <numeric>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "model/zelm.hpp"
#include "run/zelm_driver_helpers.hpp"
#include "zelm_gen.hpp"

namespace {

using zelm_test::ScratchDir;
using zelm_test::WriteFile;

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// A small valley over half a day with a storm, hourly outputs and steps.
zelm_gen::Project Valley() {
  zelm_gen::Options o;
  o.elements = 60;
  o.days = 0.5;
  return zelm_gen::Generate(o);
}

void RunFromCommandLine(const std::string& name) {
  zelm_test::QuietConsole q;
  RunProject(name, nullptr, q.out.get(), q.in.get());
}

std::string Config(const ScratchDir& d, const std::string& text) {
  const std::string path = d / "zelm.cfg";
  WriteFile(path, text);
  return path;
}

void ExpectSameResults(const std::string& a, const std::string& b) {
  for (int slot = 0; slot < kNumResultFiles; ++slot) {
    const std::string first = Slurp(ResultFileName(a, slot));
    EXPECT_FALSE(first.empty()) << ResultFileName(a, slot);
    EXPECT_TRUE(first == Slurp(ResultFileName(b, slot)))
        << ResultFileName(b, slot);
  }
}

TEST(Bmi, StepByStepGivesTheCommandLinesResultFiles) {
  const zelm_gen::Project p = Valley();
  ScratchDir cli, steps, until;
  for (const ScratchDir* d : {&cli, &steps, &until}) {
    zelm_gen::Write(p, *d / "valley");
  }
  RunFromCommandLine(cli / "valley");
  {
    zelm_test::QuietConsole q;
    zelm::Bmi bmi(q.out.get(), q.in.get());
    bmi.Initialize(Config(steps, "# the valley\nvalley\n"));
    std::vector<double> recharge(p.model.NumEle);
    while (bmi.GetCurrentTime() < bmi.GetEndTime()) {
      bmi.Update();
      // Reading fluxes between steps leaves the run's path as it is.
      bmi.GetValue("soil_water__recharge_volume_flux", recharge.data());
    }
    bmi.Finalize();
  }
  {
    zelm_test::QuietConsole q;
    zelm::Bmi bmi(q.out.get(), q.in.get());
    bmi.Initialize(Config(until, "valley"));
    for (double t = 60; t <= bmi.GetEndTime(); t += 60) {
      bmi.UpdateUntil(t);
      EXPECT_EQ(bmi.GetCurrentTime(), t);
    }
    bmi.Finalize();
  }
  ExpectSameResults(cli / "valley", steps / "valley");
  ExpectSameResults(cli / "valley", until / "valley");
}

TEST(Bmi, DescribesVariablesGridsAndTime) {
  const zelm_gen::Project p = Valley();
  ScratchDir d;
  zelm_gen::Write(p, d / "valley");
  zelm_test::QuietConsole q;
  zelm::Bmi bmi(q.out.get(), q.in.get());
  bmi.Initialize(Config(d, "valley"));
  const model_data_structure& m = *bmi.run()->model;

  EXPECT_EQ(bmi.GetComponentName(), "zelm");
  EXPECT_EQ(bmi.GetTimeUnits(), "min");
  EXPECT_EQ(bmi.GetStartTime(), 0);
  EXPECT_EQ(bmi.GetEndTime(), 720);
  EXPECT_EQ(bmi.GetTimeStep(), 60);
  EXPECT_EQ(bmi.GetInputItemCount(),
            static_cast<int>(bmi.GetInputVarNames().size()));
  std::set<std::string> names;
  for (const auto& list : {bmi.GetInputVarNames(), bmi.GetOutputVarNames()}) {
    names.insert(list.begin(), list.end());
  }
  for (const char* name :
       {"land_surface_water__depth", "soil_water__recharge_volume_flux",
        "groundwater_table__height_above_aquifer_bottom",
        "channel_water__depth",
        "atmosphere_water__precipitation_leq-volume_flux"}) {
    EXPECT_TRUE(names.count(name)) << name;
  }
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    const int grid = bmi.GetVarGrid(name);
    const int n = grid == 0 ? m.NumEle : m.NumRiv;
    EXPECT_EQ(bmi.GetVarType(name), "double");
    EXPECT_EQ(bmi.GetVarItemsize(name), 8);
    EXPECT_EQ(bmi.GetVarNbytes(name), 8 * n);
    // BMI 2.0: the size of a grid is its number of nodes.
    EXPECT_EQ(bmi.GetGridSize(grid), bmi.GetGridNodeCount(grid));
    EXPECT_EQ(grid == 0 ? bmi.GetGridFaceCount(0) : bmi.GetGridEdgeCount(1), n);
    EXPECT_EQ(bmi.GetVarLocation(name), grid == 0 ? "face" : "edge");
    EXPECT_FALSE(bmi.GetVarUnits(name).empty());
    std::vector<double> v(n, std::nan(""));
    bmi.GetValue(name, v.data());
    EXPECT_TRUE(std::all_of(v.begin(), v.end(),
                            [](double x) { return std::isfinite(x); }));
  }
  EXPECT_EQ(bmi.GetVarUnits("channel_water__volume_outflow_rate"), "m3 d-1");
  EXPECT_THROW(bmi.GetVarGrid("no_such_variable"), std::invalid_argument);

  // The mesh: nodes, faces and their nodes as read; every edge once
  // (a triangulated region without holes has V - E + F = 1); each face's
  // edges join its own vertices.
  EXPECT_EQ(bmi.GetGridType(0), "unstructured");
  const int nn = bmi.GetGridNodeCount(0), nf = bmi.GetGridFaceCount(0),
            ne = bmi.GetGridEdgeCount(0);
  EXPECT_EQ(nn, m.NumNode);
  EXPECT_EQ(nf, m.NumEle);
  EXPECT_EQ(nn - ne + nf, 1);
  std::vector<double> x(nn), y(nn), z(nn);
  bmi.GetGridX(0, x.data());
  bmi.GetGridY(0, y.data());
  bmi.GetGridZ(0, z.data());
  EXPECT_EQ(x[nn - 1], m.Node[nn - 1].x);
  EXPECT_EQ(z[0], m.Node[0].zmax);
  std::vector<int> fn(3 * nf), fe(3 * nf), en(2 * ne), npf(nf);
  bmi.GetGridFaceNodes(0, fn.data());
  bmi.GetGridFaceEdges(0, fe.data());
  bmi.GetGridEdgeNodes(0, en.data());
  bmi.GetGridNodesPerFace(0, npf.data());
  EXPECT_EQ(std::count(npf.begin(), npf.end(), 3), nf);
  for (int i = 0; i < nf; ++i) {
    std::set<int> vertices(fn.begin() + 3 * i, fn.begin() + 3 * i + 3);
    EXPECT_EQ(fn[3 * i], m.Ele[i].node[0] - 1);
    for (int j = 0; j < 3; ++j) {
      const int e = fe[3 * i + j];
      EXPECT_TRUE(vertices.count(en[2 * e]) && vertices.count(en[2 * e + 1]));
      EXPECT_NE(en[2 * e], en[2 * e + 1]);
    }
  }
  // The river network: one edge per segment between its end nodes, which
  // are the network's own nodes (the segments' end points), each a mesh
  // node.
  EXPECT_EQ(bmi.GetGridEdgeCount(1), m.NumRiv);
  EXPECT_EQ(bmi.GetGridFaceCount(1), 0);
  const int rnodes = bmi.GetGridNodeCount(1);
  EXPECT_LE(rnodes, m.NumRiv + 1);
  EXPECT_LT(rnodes, m.NumNode);
  const std::vector<int> mesh_node = bmi.GetRiverNodeMeshNodes();
  ASSERT_EQ(static_cast<int>(mesh_node.size()), rnodes);
  std::vector<int> rn(2 * m.NumRiv);
  std::vector<double> rx(rnodes);
  bmi.GetGridEdgeNodes(1, rn.data());
  bmi.GetGridX(1, rx.data());
  for (int r = 0; r < m.NumRiv; ++r) {
    ASSERT_LT(rn[2 * r], rnodes);
    ASSERT_LT(rn[2 * r + 1], rnodes);
    EXPECT_EQ(mesh_node[rn[2 * r]], m.Riv[r].FromNode - 1);
    EXPECT_EQ(mesh_node[rn[2 * r + 1]], m.Riv[r].ToNode - 1);
    EXPECT_EQ(rx[rn[2 * r]], m.Node[m.Riv[r].FromNode - 1].x);
  }
  int shape[2];
  EXPECT_THROW(bmi.GetGridShape(0, shape), std::invalid_argument);

  // An update-until time between land-surface steps is landed on exactly.
  bmi.UpdateUntil(37.5);
  EXPECT_EQ(bmi.GetCurrentTime(), 37.5);
  bmi.Update();
  EXPECT_EQ(bmi.GetCurrentTime(), 60);
  EXPECT_THROW(bmi.UpdateUntil(1e6), std::invalid_argument);
  // Back in time: refused, and the run stays where it is.
  EXPECT_THROW(bmi.UpdateUntil(30), std::invalid_argument);
  EXPECT_EQ(bmi.GetCurrentTime(), 60);
  // The former name of the precipitation is still understood.
  EXPECT_EQ(bmi.GetVarGrid("atmosphere_water__precipitation_volume_flux"), 0);
}

// With output times every minute (what the generator and the example write
// by default), Update still advances one time step of GetTimeStep, through
// the output times on the way, and writes the command line's results.
TEST(Bmi, UpdateAdvancesTheTimeStepItReports) {
  zelm_gen::Project p = Valley();
  p.control.b = 1;
  ScratchDir cli, steps;
  zelm_gen::Write(p, cli / "valley");
  zelm_gen::Write(p, steps / "valley");
  RunFromCommandLine(cli / "valley");
  zelm_test::QuietConsole q;
  zelm::Bmi bmi(q.out.get(), q.in.get());
  bmi.Initialize(Config(steps, "valley"));
  const double dt = bmi.GetTimeStep();
  EXPECT_EQ(dt, 60);
  int updates = 0;
  while (bmi.GetCurrentTime() < bmi.GetEndTime()) {
    const double before = bmi.GetCurrentTime();
    bmi.Update();
    EXPECT_EQ(bmi.GetCurrentTime() - before, dt);
    ++updates;
  }
  EXPECT_EQ(updates, 12);
  bmi.Finalize();
  ExpectSameResults(cli / "valley", steps / "valley");
}

// What a coupler puts into the stores or takes out of them is booked in the
// budget as its own column, so the balance still closes: the water table
// raised by 0.1 m everywhere, surface water taken off one element.
TEST(Bmi, StoresSetThroughTheInterfaceAreBookedInTheBudget) {
  const zelm_gen::Project p = Valley();
  const int ne = p.model.NumEle;
  ScratchDir d;
  zelm_gen::Write(p, d / "valley");
  double porous_area = 0;
  {
    zelm_test::QuietConsole q;
    zelm::Bmi bmi(q.out.get(), q.in.get());
    bmi.Initialize(Config(d, "valley --quiet"));
    const model_data_structure& m = *bmi.run()->model;
    for (int i = 0; i < ne; ++i)
      porous_area += m.Ele[i].area * m.Ele[i].Porosity;
    bmi.UpdateUntil(120);
    std::vector<double> head(ne);
    bmi.GetValue("groundwater__hydraulic_head", head.data());
    for (double& h : head) h += 0.1;
    bmi.SetValue("groundwater__hydraulic_head", head.data());
    bmi.UpdateUntil(240);
    int one[] = {7};
    double dry[] = {0.0};
    bmi.SetValueAtIndices("land_surface_water__depth", one, 1, dry);
    bmi.Finalize();
  }
  std::ifstream in(d / "valley.budget");
  std::string header, line, last;
  std::getline(in, header);
  while (std::getline(in, line)) last = line;
  std::map<std::string, double> col;
  std::istringstream names(header), values(last);
  for (std::string n; names >> n;) values >> col[n];
  ASSERT_TRUE(col.count("cum_coupler_m3")) << header;
  // Raised heads put porosity x area x 0.1 m in, less the ponded water
  // taken off.
  EXPECT_NEAR(col.at("cum_coupler_m3"), 0.1 * porous_area,
              0.01 * 0.1 * porous_area);
  EXPECT_LT(std::fabs(col.at("cum_discrepancy_m3")),
            1e-3 * col.at("cum_coupler_m3"));
  // In per cent of the water that came in, the coupler's included.
  EXPECT_LT(std::fabs(col.at("cum_discrepancy_pct")), 0.01);
}

// A coupler asking for --quiet gets a console without the start banner, and
// its standard output stays its own: the run's console lines go to standard
// error.
TEST(Bmi, QuietPrintsNoBanner) {
  const zelm_gen::Project p = Valley();
  ScratchDir d;
  zelm_gen::Write(p, d / "valley");
  for (const bool quiet : {false, true}) {
    zelm_test::Console out, in;
    zelm::Bmi bmi(out.get(), in.get());
    bmi.Initialize(Config(d, quiet ? "valley --quiet" : "valley"));
    bmi.Update();
    bmi.Finalize();
    EXPECT_EQ(out.text().find(kBanner) == std::string::npos, quiet)
        << out.text();
  }
  zelm_test::Console in;
  testing::internal::CaptureStdout();
  {
    zelm::Bmi bmi(stdout, in.get());
    bmi.Initialize(Config(d, "valley --quiet"));
    bmi.Update();
    bmi.Finalize();
  }
  std::fflush(stdout);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

// Water put on the land surface through the interface is in the state at
// once and reaches the river: the outlet discharge of the next steps rises
// above that of the same run left alone.
TEST(Bmi, StoresSetThroughTheInterfaceActOnTheRun) {
  const zelm_gen::Project p = Valley();
  const int ne = p.model.NumEle, nr = p.model.NumRiv;
  auto outflow_after = [&](bool flood) {
    ScratchDir d;
    zelm_gen::Write(p, d / "valley");
    zelm_test::QuietConsole q;
    zelm::Bmi bmi(q.out.get(), q.in.get());
    bmi.Initialize(Config(d, "valley"));
    bmi.UpdateUntil(120);
    if (flood) {
      std::vector<double> depth(ne);
      bmi.GetValue("land_surface_water__depth", depth.data());
      for (double& h : depth) h += 0.05;
      bmi.SetValue("land_surface_water__depth", depth.data());
      std::vector<double> back(ne);
      bmi.GetValue("land_surface_water__depth", back.data());
      EXPECT_EQ(back, depth);
      const double* ptr = static_cast<const double*>(
          bmi.GetValuePtr("land_surface_water__depth"));
      EXPECT_EQ(ptr[ne - 1], depth[ne - 1]);
      // A groundwater model writes heads: the water table's elevation.
      std::vector<double> head(ne), sat(ne);
      bmi.GetValue("groundwater__hydraulic_head", head.data());
      bmi.GetValue("groundwater_table__height_above_aquifer_bottom",
                   sat.data());
      EXPECT_EQ(head[5], bmi.run()->model->Ele[5].zmin + sat[5]);
      int five[] = {5};
      double raised[] = {head[5] + 0.25};
      bmi.SetValueAtIndices("groundwater__hydraulic_head", five, 1, raised);
      double now = 0;
      bmi.GetValueAtIndices("groundwater_table__height_above_aquifer_bottom",
                            &now, five, 1);
      EXPECT_NEAR(now, sat[5] + 0.25, 1e-12);
      int one[] = {3};
      double value[] = {0.2};
      bmi.SetValueAtIndices("land_surface_water__depth", one, 1, value);
      double got = 0;
      bmi.GetValueAtIndices("land_surface_water__depth", &got, one, 1);
      EXPECT_EQ(got, 0.2);
    }
    bmi.UpdateUntil(240);
    std::vector<double> q_out(nr);
    bmi.GetValue("channel_water__volume_outflow_rate", q_out.data());
    double total = 0;
    for (int r = 0; r < nr; ++r) {
      if (IsOutlet(p.model.Riv[r])) total += q_out[r];
    }
    return total;
  };
  const double left_alone = outflow_after(false);
  const double flooded = outflow_after(true);
  EXPECT_GT(flooded, left_alone * 1.5 + 1.0) << left_alone << " " << flooded;
}

// Precipitation handed in through the interface at the start of every
// land-surface step gives the results of the same precipitation read from
// the forcing file, byte for byte: the land-surface step takes it at the
// step's start, where the coupler supplies the file's value.
TEST(Bmi, ForcingSuppliedThroughTheInterfaceEqualsTheForcingFile) {
  const zelm_gen::Project p = Valley();
  ASSERT_EQ(p.control.Cal.Prep, 1);
  ScratchDir file, coupled, doubled;
  for (const ScratchDir* d : {&file, &coupled, &doubled}) {
    zelm_gen::Write(p, *d / "valley");
  }
  RunFromCommandLine(file / "valley");
  // Drives the run with the file's precipitation times `factor`.
  auto couple = [](const std::string& config, double factor) {
    zelm_test::QuietConsole q;
    zelm::Bmi bmi(q.out.get(), q.in.get());
    bmi.Initialize(config);
    // The series as the model read them, before the coupler takes over.
    const model_data_structure& m = *bmi.run()->model;
    const std::vector<TSD> series = m.TSD_Prep;
    std::vector<int> of(m.NumEle);
    for (int i = 0; i < m.NumEle; ++i) of[i] = m.Ele[i].prep - 1;
    std::vector<double> prep(m.NumEle), used(m.NumEle);
    int steps = 0;
    double wettest = 0;
    while (bmi.GetCurrentTime() < bmi.GetEndTime()) {
      for (int i = 0; i < m.NumEle; ++i) {
        TSD s = series[of[i]];
        s.iCounter = 0;
        prep[i] = factor * Interpolation(&s, bmi.GetCurrentTime());
      }
      wettest = std::max(wettest, *std::max_element(prep.begin(), prep.end()));
      bmi.SetValue("atmosphere_water__precipitation_volume_flux", prep.data());
      bmi.GetValue("atmosphere_water__precipitation_volume_flux", used.data());
      EXPECT_EQ(used, prep);
      bmi.Update();
      ++steps;
    }
    EXPECT_EQ(steps, 12);
    EXPECT_GT(wettest, 0);
    bmi.Finalize();
  };
  couple(Config(coupled, "valley"), 1.0);
  couple(Config(doubled, "valley"), 2.0);
  ExpectSameResults(file / "valley", coupled / "valley");
  EXPECT_NE(Slurp(file / "valley.surf"), Slurp(doubled / "valley.surf"));
}

}  // namespace

namespace {

// A project that cannot be read ends Initialize with the model's fatal
// condition; the interface then holds nothing and releases nothing twice.
TEST(Bmi, AProjectThatCannotOpenLeavesNothingOpen) {
  ScratchDir d;
  WriteFile(d / "broken.riv", "not a river network\n");
  zelm_test::QuietConsole q;
  zelm::Bmi bmi(q.out.get(), q.in.get());
  EXPECT_THROW(bmi.Initialize(Config(d, "broken")), ZelmExit);
  EXPECT_EQ(bmi.run(), nullptr);
  EXPECT_THROW(bmi.Update(), std::invalid_argument);
  bmi.Finalize();
  EXPECT_THROW(bmi.Initialize(d / "no-such.cfg"), std::invalid_argument);
}

// The snowpack a coupler sets is the snow the run carries: the ground and
// canopy snow stores hold it at once, the next update melts or keeps it, and
// the budget books it as the coupler's. Snow written through the view of
// the snowpack is taken at the next update. (Before, the variable read and
// wrote the initial snow field, and setting it changed nothing.)
TEST(Bmi, SnowSetThroughTheInterfaceIsTheSnowTheRunCarries) {
  const zelm_gen::Project p = Valley();
  const int ne = p.model.NumEle;
  const char* const kSnow = "snowpack__liquid-equivalent_depth";
  // The snow stores of every element after 180 minutes, the snow set at
  // 120 minutes (none: left alone), and the budget's last coupler volume.
  struct After {
    std::vector<double> snow, read_back;
    double coupler = 0, discrepancy = 0, area = 0;
  };
  auto run = [&](double set, double through_view) {
    After a;
    ScratchDir d;
    zelm_gen::Write(p, d / "valley");
    {
      zelm_test::QuietConsole q;
      zelm::Bmi bmi(q.out.get(), q.in.get());
      bmi.Initialize(Config(d, "valley --quiet"));
      const model_data_structure& m = *bmi.run()->model;
      for (int i = 0; i < ne; ++i) a.area += m.Ele[i].area;
      bmi.UpdateUntil(120);
      if (set > 0) {
        std::vector<double> snow(ne, set);
        bmi.SetValue(kSnow, snow.data());
        a.read_back.resize(ne);
        bmi.GetValue(kSnow, a.read_back.data());
        for (int i = 0; i < ne; ++i) {
          EXPECT_NEAR(m.EleSnowGrnd[i] + m.EleSnowCanopy[i], set, 1e-15);
        }
      }
      if (through_view > 0) {
        static_cast<double*>(bmi.GetValuePtr(kSnow))[3] += through_view;
      }
      bmi.UpdateUntil(180);
      a.snow.resize(ne);
      bmi.GetValue(kSnow, a.snow.data());
      for (int i = 0; i < ne; ++i) {
        EXPECT_EQ(a.snow[i], m.EleSnowGrnd[i] + m.EleSnowCanopy[i]) << i;
      }
      bmi.Finalize();
    }
    std::ifstream in(d / "valley.budget");
    std::string header, line, last;
    std::getline(in, header);
    while (std::getline(in, line)) last = line;
    std::map<std::string, double> col;
    std::istringstream names(header), values(last);
    for (std::string n; names >> n;) values >> col[n];
    a.coupler = col["cum_coupler_m3"];
    a.discrepancy = col["cum_discrepancy_m3"];
    return a;
  };
  const After alone = run(0, 0), set = run(0.2, 0), view = run(0, 0.3);
  for (int i = 0; i < ne; ++i) {
    EXPECT_NEAR(set.read_back[i], 0.2, 1e-15) << i;
    // An hour of melt takes far less than the 0.2 m set.
    EXPECT_GT(set.snow[i], alone.snow[i] + 0.1) << i;
    EXPECT_EQ(view.snow[i] > alone.snow[i] + 0.1, i == 3) << i;
  }
  EXPECT_EQ(alone.coupler, 0);
  EXPECT_GT(set.coupler, 0.1 * set.area);  // up to 0.2 m over the catchment
  EXPECT_LT(set.coupler, 0.21 * set.area);
  EXPECT_GT(view.coupler, 0);
  EXPECT_LT(std::fabs(set.discrepancy), 1e-3 * set.coupler);
}

}  // namespace

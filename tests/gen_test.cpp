// The project generator: a consistent mesh and river network, boundary
// codes with the series they read, plausible forcing, and files that are
// the same for the same options and seed.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "../tools/zelm_gen.hpp"

namespace {

namespace fs = std::filesystem;

// Half the cross product of the sides a-b and a-c, positive when the nodes run counter-clockwise.
// For (0,0), (1,0), (0,1) it gives 0.5; swapping the last two nodes gives -0.5. Node numbers in an
// element start at 1, hence the -1.
double SignedArea(const model_data_structure& m, const element& e) {
  const nodes& a = m.Node[e.node[0] - 1];
  const nodes& b = m.Node[e.node[1] - 1];
  const nodes& c = m.Node[e.node[2] - 1];
  return 0.5 * ((c.y - a.y) * (b.x - a.x) - (c.x - a.x) * (b.y - a.y));
}

// Nodes of the edge opposite vertex j, in increasing order.
std::pair<int, int> Edge(const element& e, int j) {
  // Two counter-clockwise triangles run along their common edge in opposite directions, so the
  // pair is sorted to compare equal from either side. For j = 2 the edge joins vertices 0 and 1.
  const int a = e.node[(j + 1) % 3], b = e.node[(j + 2) % 3];
  return {std::min(a, b), std::max(a, b)};
}

// Reads in binary so that comparisons are byte for byte. A file that cannot be opened yields an
// empty string, not an error, so callers must check for emptiness themselves.
std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

const char* const kExtensions[] = {".riv", ".mesh", ".att", ".soil", ".geol",
                                   ".lc",  ".forc", ".ibc", ".para", ".calib"};

fs::path TempDir(const std::string& name) {
  const fs::path d =
      fs::temp_directory_path() /
      ("zelm_gen_test_" + name + "_" +
       std::to_string(::testing::UnitTest::GetInstance()->random_seed()));
  // Files left by an earlier run under the same name would otherwise be mistaken for new output.
  // The caller removes the directory when it is done.
  fs::remove_all(d);
  fs::create_directories(d);
  return d;
}

// Mesh checks shared by every size: counter-clockwise triangles covering
// the rectangle, neighbours across the edge opposite each vertex and
// reciprocal, boundary edges marked 0.
void ExpectConsistentMesh(const zelm_gen::Project& p) {
  const model_data_structure& m = p.model;
  // The loops below index by NumEle and NumNode, so a size mismatch has to stop here. A failed
  // ASSERT leaves only this helper; the calling test carries on.
  ASSERT_EQ(static_cast<int>(m.Ele.size()), m.NumEle);
  ASSERT_EQ(static_cast<int>(m.Node.size()), m.NumNode);
  double area = 0;
  int boundary_edges = 0;
  for (int i = 0; i < m.NumEle; ++i) {
    const element& e = m.Ele[i];
    EXPECT_EQ(e.index, i + 1);
    const double a = SignedArea(m, e);
    ASSERT_GT(a, 0) << "element " << i + 1 << " is not counter-clockwise";
    area += a;
    for (int j = 0; j < 3; ++j) {
      const int n = e.nabr[j];
      if (n < 1) {
        EXPECT_EQ(n, 0);
        ++boundary_edges;
        continue;
      }
      ASSERT_LE(n, m.NumEle);
      const element& o = m.Ele[n - 1];
      // Finds which edge of the neighbour points back at this element; -1 remains if none does,
      // and the assertion then keeps Edge from being called with a bad index.
      int back = -1;
      for (int k = 0; k < 3; ++k)
        if (o.nabr[k] == i + 1) back = k;
      ASSERT_GE(back, 0) << "neighbours " << i + 1 << " and " << n
                         << " are not reciprocal";
      EXPECT_EQ(Edge(e, j), Edge(o, back))
          << "element " << i + 1 << " edge " << j;
    }
  }
  // Every triangle has positive area by now, so a sum equal to the rectangle's area rules out gaps
  // that are not offset by overlaps.
  EXPECT_NEAR(area, p.area, 1e-6 * p.area);
  const zelm_gen::Options defaults;
  // Compares with the default width and length, so this helper only suits projects generated
  // without changing those two options.
  EXPECT_NEAR(area, defaults.width * defaults.length, 1e-6 * area);
  // Each grid cell side on the rectangle's rim must give exactly one boundary edge: a grid of 3 by
  // 4 cells would have 14.
  EXPECT_EQ(boundary_edges, 2 * (p.nx + p.ny));
}

// Segments on element edges with a bank on each side, left looking
// downstream; every segment drains to the single outlet; beds fall
// downstream; the tributary joins the main channel.
void ExpectConsistentNetwork(const zelm_gen::Project& p) {
  const model_data_structure& m = p.model;
  ASSERT_GE(m.NumRiv, 2);
  int outlets = 0;
  // Counts the segments draining directly into each segment, keyed by segment number from 1. The
  // junction check at the end reads it.
  std::map<int, int> upstream_count;
  for (int k = 0; k < m.NumRiv; ++k) {
    const river_segment& r = m.Riv[k];
    EXPECT_EQ(r.index, k + 1);
    ASSERT_GE(r.LeftEle, 1);
    ASSERT_GE(r.RightEle, 1);
    const element& l = m.Ele[r.LeftEle - 1];
    int shared = -1;
    for (int j = 0; j < 3; ++j)
      if (l.nabr[j] == r.RightEle) shared = j;
    ASSERT_GE(shared, 0) << "banks of segment " << k + 1 << " do not touch";
    EXPECT_EQ(Edge(l, shared), std::make_pair(std::min(r.FromNode, r.ToNode),
                                              std::max(r.FromNode, r.ToNode)))
        << "segment " << k + 1 << " is not on the edge between its banks";
    const nodes& a = m.Node[r.FromNode - 1];
    const nodes& b = m.Node[r.ToNode - 1];
    const element& right = m.Ele[r.RightEle - 1];
    // Cross product of the downstream direction with the vector from the upstream node to the
    // element's centroid: positive on the left, negative on the right. Flow from (0,0) to (1,0)
    // with a centroid at (0.5,1) gives +1.
    auto side = [&](const element& e) {
      double x = 0, y = 0;
      for (int v = 0; v < 3; ++v) {
        x += m.Node[e.node[v] - 1].x / 3;
        y += m.Node[e.node[v] - 1].y / 3;
      }
      return (b.x - a.x) * (y - a.y) - (b.y - a.y) * (x - a.x);
    };
    EXPECT_GT(side(l), 0) << "segment " << k + 1;
    EXPECT_LT(side(right), 0) << "segment " << k + 1;
    EXPECT_GT(a.zmax, b.zmax) << "segment " << k + 1 << " runs uphill";
    // A downstream number below 1 marks an outlet. It has no next segment, so the continuity and
    // bed checks below do not apply.
    if (r.down < 1) {
      ++outlets;
      EXPECT_EQ(k + 1, p.outlet);
      continue;
    }
    ASSERT_LE(r.down, m.NumRiv);
    ++upstream_count[r.down];
    const river_segment& d = m.Riv[r.down - 1];
    EXPECT_EQ(r.ToNode, d.FromNode) << "segment " << k + 1;
    // Bed elevation (bank elevation less bank-full depth) falls downstream.
    auto bed = [&](const river_segment& s) {
      return 0.5 * (m.Node[s.FromNode - 1].zmax + m.Node[s.ToNode - 1].zmax) -
             m.Riv_Shape[s.shape - 1].depth;
    };
    EXPECT_GT(bed(r), bed(d)) << "segment " << k + 1;
  }
  EXPECT_EQ(outlets, 1);
  for (int k = 0; k < m.NumRiv; ++k) {
    // Follows the flow from each segment. Without a loop, the walk leaves the network after at
    // most NumRiv hops; a loop is cut off at NumRiv + 1 hops and fails the check. The range
    // assertion above keeps the indexing valid.
    int s = k + 1, hops = 0;
    while (s >= 1 && hops <= m.NumRiv) s = m.Riv[s - 1].down, ++hops;
    EXPECT_LE(hops, m.NumRiv) << "segment " << k + 1
                              << " never reaches "
                                 "the outlet";
  }
  ASSERT_GE(p.junction, 1);
  // Exactly two segments must end at the junction, the main channel's and the tributary's. A
  // junction that nothing drains into would read as 0 here.
  EXPECT_EQ(upstream_count[p.junction], 2);
}

TEST(Generator, MeshAndNetworkAreConsistentAtEverySize) {
  for (int n : {24, 60, 300, 5000}) {
    SCOPED_TRACE(n);
    zelm_gen::Options o;
    o.elements = n;
    const zelm_gen::Project p = zelm_gen::Generate(o);
    // The element count only has to come near the request: for 24, anything from 20 to 28 passes.
    EXPECT_NEAR(p.model.NumEle, n, 0.2 * n);
    ExpectConsistentMesh(p);
    ExpectConsistentNetwork(p);
  }
}

TEST(Generator, LargeProjectIsConsistent) {
  zelm_gen::Options o;
  o.elements = 200000;
  o.days = 2;
  const zelm_gen::Project p = zelm_gen::Generate(o);
  // At this size the tolerance tightens to one percent, 198000 to 202000 elements.
  EXPECT_NEAR(p.model.NumEle, 200000, 2000);
  ExpectConsistentMesh(p);
  ExpectConsistentNetwork(p);
}

TEST(Generator, ClassesBoundaryCodesAndSeriesReferencesAreValid) {
  const zelm_gen::Project p = zelm_gen::Generate({});
  const model_data_structure& m = p.model;
  std::set<int> soils, geols, covers, codes;
  int macropores = 0;
  for (int i = 0; i < m.NumEle; ++i) {
    const element& e = m.Ele[i];
    soils.insert(e.soil);
    geols.insert(e.geol);
    covers.insert(e.LC);
    macropores += e.Macropore == 1;
    EXPECT_TRUE(e.prep >= 1 && e.prep <= m.NumPrep);
    EXPECT_TRUE(e.temp >= 1 && e.temp <= m.NumTemp);
    EXPECT_TRUE(e.humidity >= 1 && e.humidity <= m.NumHumidity);
    EXPECT_TRUE(e.WindVel >= 1 && e.WindVel <= m.NumWindVel);
    EXPECT_TRUE(e.Rn >= 1 && e.Rn <= m.NumRn);
    EXPECT_TRUE(e.G >= 1 && e.G <= m.NumG);
    EXPECT_TRUE(e.pressure >= 1 && e.pressure <= m.NumP);
    EXPECT_TRUE(e.source >= 1 && e.source <= m.NumSource);
    EXPECT_TRUE(e.meltF >= 1 && e.meltF <= m.NumMeltF);
    const element_IC& ic = m.Ele_IC[i];
    double thick = 0;
    // Mean thickness of the aquifer over the three nodes. The saturated and unsaturated depths
    // together must stay below it, or the initial water would not fit in the column.
    for (int v = 0; v < 3; ++v)
      thick += (m.Node[e.node[v] - 1].zmax - m.Node[e.node[v] - 1].zmin) / 3;
    EXPECT_GT(ic.sat, 0);
    EXPECT_GE(ic.unsat, 0);
    EXPECT_LT(ic.sat + ic.unsat, thick) << "element " << i + 1;
    for (int j = 0; j < 3; ++j) {
      if (e.nabr[j] >= 1) {
        // Inner edges carry no code yet, even those along the river; the river codes are only set
        // by initialize, which a later test checks.
        EXPECT_EQ(e.BC[j], 0);
        continue;
      }
      const int c = e.BC[j];
      codes.insert(c);
      // The series an edge code reads exists: code 1 the head, 2 or more
      // an overland flux, -1 to -3 a groundwater flux.
      const int num_series = m.Num1BC + m.Num2BC;
      if (c == 1) {
        EXPECT_GE(num_series, 1);
      } else if (c >= 2) {
        // Code c is checked as zero-based series c - 1, so code 3 needs at least three series.
        EXPECT_LE(c - 1, num_series - 1);
      } else if (c <= -1) {
        EXPECT_GE(c, -3);
        // The negative codes are checked the same way: -2 stands for index 1 and needs at least
        // two series.
        EXPECT_LE(-c - 1, num_series - 1);
      }
    }
  }
  // These comparisons are exact: the default project must use every listed class and code
  // somewhere, and no other.
  EXPECT_EQ(soils, (std::set<int>{1, 2, 3}));
  EXPECT_EQ(geols, (std::set<int>{1, 2}));
  EXPECT_EQ(covers, (std::set<int>{1, 2, 3}));
  EXPECT_EQ(codes, (std::set<int>{0, 1, -2, 3}));
  EXPECT_GT(macropores, 0);
  EXPECT_LT(macropores, m.NumEle);
  EXPECT_EQ(m.NumSoil, static_cast<int>(m.Soil.size()));
  EXPECT_EQ(m.NumGeol, static_cast<int>(m.Geol.size()));
  EXPECT_EQ(m.NumLC, static_cast<int>(m.LandC.size()));
  // Aquifers are deeper than the channels cut into them.
  for (const river_segment& r : m.Riv) {
    const double depth = m.Riv_Shape[r.shape - 1].depth;
    for (int e : {r.LeftEle, r.RightEle}) {
      const element& el = m.Ele[e - 1];
      for (int v = 0; v < 3; ++v) {
        const nodes& n = m.Node[el.node[v] - 1];
        EXPECT_GT(n.zmax - n.zmin, depth + 1);
      }
    }
  }
}

TEST(Generator, ForcingIsPlausibleAndCoversTheRun) {
  zelm_gen::Options o;
  o.days = 30;
  const zelm_gen::Project p = zelm_gen::Generate(o);
  const model_data_structure& m = p.model;
  // Rules for every series: the stored length matches the rows, the read position starts at 0,
  // times rise strictly, and the rows span the run from day 0 or earlier to its last day or later.
  auto all = [&](const std::vector<TSD>& group) {
    for (const TSD& s : group) {
      EXPECT_EQ(s.length, static_cast<int>(s.TS.size()));
      EXPECT_EQ(s.iCounter, 0);
      EXPECT_LE(std::strlen(s.name), 4u);
      EXPECT_LE(s.TS.front()[0], 0);
      EXPECT_GE(s.TS.back()[0], o.days);
      for (std::size_t k = 1; k < s.TS.size(); ++k)
        EXPECT_GT(s.TS[k][0], s.TS[k - 1][0]);
    }
  };
  for (const auto* g :
       {&m.TSD_Prep, &m.TSD_Temp, &m.TSD_Humidity, &m.TSD_WindVel, &m.TSD_Rn,
        &m.TSD_G, &m.TSD_Pressure, &m.TSD_LAI, &m.TSD_RL, &m.TSD_MeltF,
        &m.TSD_Source, &m.TSD_EleBC, &m.TSD_Riv})
    all(*g);
  double rain = 0, tmin = 1e9, tmax = -1e9;
  bool wet_and_freezing = false, wet_and_warm = false;
  const TSD& pr = m.TSD_Prep[0];
  const TSD& tp = m.TSD_Temp[0];
  // The loop below pairs rain and temperature rows by index, so both series need the same number
  // of rows.
  ASSERT_EQ(pr.length, tp.length);
  for (int k = 0; k + 1 < pr.length; ++k) {
    EXPECT_GE(pr.TS[k][1], 0);
    EXPECT_LT(pr.TS[k][1], 2.0);  // below 2 m/day (83 mm/h)
    // A rate holds until the next row's time, so the last row has no interval and the loop stops
    // before it. A rate of 0.024 m/day over one hour adds 0.001 m.
    rain += pr.TS[k][1] * (pr.TS[k + 1][0] - pr.TS[k][0]);
    tmin = std::min(tmin, tp.TS[k][1]);
    tmax = std::max(tmax, tp.TS[k][1]);
    // The gap between -1 and 1 degrees keeps near-freezing rows from counting as either kind: a
    // wet row at 0.5 sets neither flag.
    if (pr.TS[k][1] > 0 && tp.TS[k][1] < -1) wet_and_freezing = true;
    if (pr.TS[k][1] > 0 && tp.TS[k][1] > 1) wet_and_warm = true;
  }
  // A month of early spring: some tens of millimetres of precipitation, a
  // diurnal cycle across freezing, snow and rain.
  EXPECT_GT(rain, 0.01);
  EXPECT_LT(rain, 0.5);
  EXPECT_LT(tmin, 0);
  EXPECT_GT(tmax, 5);
  EXPECT_TRUE(wet_and_freezing);
  EXPECT_TRUE(wet_and_warm);
  for (const TSD& s : m.TSD_Humidity)
    for (const auto& r : s.TS) EXPECT_TRUE(r[1] > 0 && r[1] <= 1);
  for (const TSD& s : m.TSD_WindVel)
    for (const auto& r : s.TS) EXPECT_GT(r[1], 0);
  // Checks every pair of wind height and TSD_RL series, using the first row of the series only.
  for (int k = 0; k < m.NumWindVel; ++k)
    for (const TSD& rl : m.TSD_RL) EXPECT_GT(m.windH[k], rl.TS[0][1]);
  for (const TSD& s : m.TSD_LAI)
    for (const auto& r : s.TS) EXPECT_GT(r[1], 0);
}

TEST(Generator, SameOptionsGiveSameFilesAndSeedChangesThem) {
  const fs::path d = TempDir("determinism");
  zelm_gen::Options o;
  o.elements = 100;
  o.days = 5;
  // Generate runs afresh for each project, so the comparison covers both generating and writing.
  // Projects a and b share all options; c differs in the seed alone.
  zelm_gen::Write(zelm_gen::Generate(o), (d / "a").string());
  zelm_gen::Write(zelm_gen::Generate(o), (d / "b").string());
  o.seed = 2;
  zelm_gen::Write(zelm_gen::Generate(o), (d / "c").string());
  for (const char* ext : kExtensions) {
    const std::string a = Slurp(d / (std::string("a") + ext));
    // Two missing files would both read as empty and compare equal, so this check has to accompany
    // the comparison.
    EXPECT_FALSE(a.empty()) << ext;
    EXPECT_EQ(a, Slurp(d / (std::string("b") + ext))) << ext;
  }
  EXPECT_NE(Slurp(d / "a.forc"), Slurp(d / "c.forc"));
  EXPECT_NE(Slurp(d / "a.mesh"), Slurp(d / "c.mesh"));
  fs::remove_all(d);
}

// The generated records are what the reader would fill: initialization
// takes them without a warning, codes every river edge and derives bed
// aquifers beneath the channels.
TEST(Generator, InitializationAcceptsTheProject) {
  zelm_gen::Project p = zelm_gen::Generate({});
  model_data_structure& m = p.model;
  // Initialization needs one extra element per segment for its bed, placed after the land
  // elements. Generate leaves Ele at NumEle entries, and NumEle itself stays unchanged.
  m.Ele.resize(m.NumEle + m.NumRiv);
  FILE* console = std::tmpfile();
  ASSERT_NE(console, nullptr);
  m.out = console;
  m.in = console;
  SUNContext ctx = nullptr;
  ASSERT_EQ(SUNContext_Create(nullptr, &ctx), 0);
  N_Vector y = N_VNew_Serial(StateSize(m), ctx);
  initialize("valley", &m, &p.control, y);
  // Moves back to the start so that the text just written can be read from the same stream; C
  // requires a flush or reposition between writing and reading.
  std::rewind(console);
  char text[256] = {0};
  const size_t n = std::fread(text, 1, sizeof text - 1, console);
  // The match is exact, so any warning printed after the progress text fails the test.
  EXPECT_EQ(std::string(text, n), "\nInitializing data structure ... ");
  std::fclose(console);

  for (int k = 0; k < m.NumRiv; ++k) {
    const river_segment& r = m.Riv[k];
    for (int bank : {r.LeftEle, r.RightEle}) {
      const element& e = m.Ele[bank - 1];
      // Exactly one of the three edges of each bank carries the segment's code: -4 for the first
      // segment, -12 for the third.
      EXPECT_EQ(std::count(e.BC, e.BC + 3, -4 * (k + 1)), 1)
          << "segment " << k + 1 << ", bank " << bank;
    }
    const element& bed = m.Ele[BedEleIdx(m, k)];
    EXPECT_GT(bed.zmax - bed.zmin, 1) << "segment " << k + 1;
    EXPECT_GT(bed.Porosity, 0);
    EXPECT_GT(r.Length, 0);
  }
  const realtype* s = N_VGetArrayPointer(y);
  for (int i = 0; i < m.NumEle; ++i) {
    const element& e = m.Ele[i];
    EXPECT_GT(e.area, 0);
    EXPECT_TRUE(e.Porosity > 0 && e.Porosity < 1);
    EXPECT_LT(s[GWIdx(m, i)] + s[UnsatIdx(m, i)], e.zmax - e.zmin);
  }
  for (int k = 0; k < m.NumRiv; ++k) {
    EXPECT_GT(s[RivStgIdx(m, k)], 0);
    EXPECT_GT(s[RivBedIdx(m, k)], 0);
  }
  // The vector was created in the context, so it must go before the context is freed.
  N_VDestroy_Serial(y);
  SUNContext_Free(&ctx);
}

TEST(Generator, RefusesOptionsItCannotBuild) {
  // Each case starts from fresh default options and changes one field, so the exception can only
  // come from that field.
  auto bad = [](auto change) {
    zelm_gen::Options o;
    change(o);
    EXPECT_THROW(zelm_gen::Generate(o), std::invalid_argument);
  };
  bad([](zelm_gen::Options& o) { o.elements = 10; });
  bad([](zelm_gen::Options& o) { o.days = 0; });
  bad([](zelm_gen::Options& o) { o.surf_mode = 3; });
  bad([](zelm_gen::Options& o) { o.riv_mode = 0; });
  bad([](zelm_gen::Options& o) { o.outlet_code = 0; });
  bad([](zelm_gen::Options& o) { o.output_interval = 0; });
  bad([](zelm_gen::Options& o) { o.reltol = 0; });
  // The options are valid here, so the failure must come from writing. An invalid_argument from
  // Generate would not pass, as it is not a runtime_error.
  EXPECT_THROW(
      zelm_gen::Write(zelm_gen::Generate({}), "/nonexistent-dir/zelm/p"),
      std::runtime_error);
}

}  // namespace

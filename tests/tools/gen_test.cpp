// The project generator: a consistent mesh and river network, boundary
// codes with the series they read, plausible forcing, and files that are
// the same for the same options and seed.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "zelm_gen.hpp"

namespace {

namespace fs = std::filesystem;

// Half the cross product of edges ab and ac, so the sign gives the orientation: a (0,0), b (2,0),
// c (0,2) gives 0.5 * (2 * 2 - 0) = 2, and swapping b and c gives -2. Node numbers count from 1,
// hence the -1 in each lookup.
double SignedArea(const model_data_structure& m, const element& e) {
  const nodes& a = m.Node[e.node[0] - 1];
  const nodes& b = m.Node[e.node[1] - 1];
  const nodes& c = m.Node[e.node[2] - 1];
  return 0.5 * ((c.y - a.y) * (b.x - a.x) - (c.x - a.x) * (b.y - a.y));
}

// Nodes of the edge opposite vertex j, in increasing order.
std::pair<int, int> Edge(const element& e, int j) {
  // The modulo wraps around the triangle: j = 0 takes vertices 1 and 2, j = 2 takes vertices 0 and
  // 1.
  const int a = e.node[(j + 1) % 3], b = e.node[(j + 2) % 3];
  // Two counter-clockwise neighbours run along their shared edge in opposite directions. Sorting
  // the node numbers makes both sides yield the same pair, so edges can be compared and kept in
  // sets.
  return {std::min(a, b), std::max(a, b)};
}

// Binary mode keeps the bytes as written, so two files compare exactly. A file that cannot be
// opened yields an empty string, which is why the determinism test first checks that its text is
// not empty.
std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

const char* const kExtensions[] = {".riv", ".mesh", ".att", ".soil", ".geol",
                                   ".lc",  ".forc", ".ibc", ".para", ".calib"};

// A fresh directory of its own for each test, so that suites run side by
// side (other build trees, repeated runs) never share or delete each other's
// files.
fs::path TempDir(const std::string& name) {
  // mkdtemp overwrites the six X characters in place, so the pattern has to be a writable string
  // and holds the real directory name afterwards.
  std::string pattern =
      (fs::temp_directory_path() / ("zelm_gen_test_" + name + "_XXXXXX"))
          .string();
  // The fatal ASSERT macros return without a value and so cannot be used in a function that
  // returns a path; ADD_FAILURE records the failure and lets the function go on.
  if (mkdtemp(pattern.data()) == nullptr)
    ADD_FAILURE() << "mkdtemp " << pattern;
  return pattern;
}

// Mesh checks shared by every size: counter-clockwise triangles covering
// the rectangle, neighbours across the edge opposite each vertex and
// reciprocal, boundary edges marked 0.
void ExpectConsistentMesh(const zelm_gen::Project& p, double plan_area) {
  // An ASSERT in this helper leaves only the helper. The checks on counts and ranges are fatal
  // because the lookups after them index with those values, while plain comparisons use EXPECT so
  // that one run shows every mismatch.
  const model_data_structure& m = p.model;
  ASSERT_EQ(static_cast<int>(m.Ele.size()), m.NumEle);
  ASSERT_EQ(static_cast<int>(m.Node.size()), m.NumNode);
  double area = 0;
  int boundary_edges = 0;
  for (int i = 0; i < m.NumEle; ++i) {
    const element& e = m.Ele[i];
    EXPECT_EQ(e.index, i + 1);
    // The orientation has to hold before the areas are summed: with every term positive, a flipped
    // triangle cannot cancel the area of another one.
    const double a = SignedArea(m, e);
    ASSERT_GT(a, 0) << "element " << i + 1 << " is not counter-clockwise";
    area += a;
    for (int j = 0; j < 3; ++j) {
      const int n = e.nabr[j];
      // Neighbour numbers count from 1, so anything below 1 means an outer edge, and the generator
      // must mark it with exactly 0 rather than a negative number.
      if (n < 1) {
        EXPECT_EQ(n, 0);
        ++boundary_edges;
        continue;
      }
      ASSERT_LE(n, m.NumEle);
      const element& o = m.Ele[n - 1];
      // Finds the edge on which the neighbour points back at this element. Each inner edge is
      // visited twice, once from either side, so a link that exists in one direction only fails
      // here.
      int back = -1;
      for (int k = 0; k < 3; ++k)
        if (o.nabr[k] == i + 1) back = k;
      ASSERT_GE(back, 0) << "neighbours " << i + 1 << " and " << n
                         << " are not reciprocal";
      EXPECT_EQ(Edge(e, j), Edge(o, back))
          << "element " << i + 1 << " edge " << j;
    }
  }
  // The sum of the triangles is held against the area the project records and then against the
  // rectangle asked for, both to one part in a million.
  EXPECT_NEAR(area, p.area, 1e-6 * p.area);
  EXPECT_NEAR(area, plan_area, 1e-6 * area);
  // The outer edges are the cell sides along the rectangle's perimeter: nx = 4 and ny = 3 would
  // give 2 * (4 + 3) = 14. A broken link inside the mesh marked 0 on both sides would raise the
  // count by two.
  EXPECT_EQ(boundary_edges, 2 * (p.nx + p.ny));
}

// Segments on element edges with a bank on each side, left looking
// downstream; every segment drains to the single outlet; beds fall
// downstream; the tributary joins the main channel.
void ExpectConsistentNetwork(const zelm_gen::Project& p,
                             bool has_tributary = true) {
  // Relies on the neighbour links that ExpectConsistentMesh checks, so the tests call that helper
  // first.
  const model_data_structure& m = p.model;
  ASSERT_GE(m.NumRiv, 2);
  int outlets = 0;
  // Maps a segment number to how many segments drain directly into it; the junction check at the
  // end reads it.
  std::map<int, int> upstream_count;
  for (int k = 0; k < m.NumRiv; ++k) {
    const river_segment& r = m.Riv[k];
    EXPECT_EQ(r.index, k + 1);
    // Both banks must be real elements, so a channel cannot run along the outer border of the
    // mesh, where one side has no element.
    ASSERT_GE(r.LeftEle, 1);
    ASSERT_GE(r.RightEle, 1);
    const element& l = m.Ele[r.LeftEle - 1];
    // The edge of the left bank that faces the right bank. Its two nodes must be the segment's own
    // end nodes, in either order, which is why both pairs are sorted before they are compared.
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
    // Cross product of the flow direction with the vector from the upstream node to the element's
    // centroid: positive on the left, negative on the right. For flow from (0,0) to (0,-10) and a
    // centroid at (3,-5) it is 0 * -5 - (-10) * 3 = 30, so that element is on the left.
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
    // The outlet's down field holds a boundary code instead of a segment number, so the outlet has
    // to leave the loop before down is used as an index.
    if (IsOutlet(r)) {
      ++outlets;
      EXPECT_EQ(k + 1, p.outlet);
      continue;
    }
    // Guards the lookup of the downstream segment below.
    ASSERT_LE(r.down, m.NumRiv);
    ++upstream_count[r.down];
    const river_segment& d = m.Riv[r.down - 1];
    EXPECT_EQ(r.ToNode, d.FromNode) << "segment " << k + 1;
    // Bed elevation (bank elevation less bank-full depth) falls downstream.
    auto bed = [&](const river_segment& s) {
      // The bank elevation is the mean of the two end nodes: ends at 12 and 10 with a depth of 2
      // put the bed at 9. Comparing beds also covers a change of channel shape, where a deeper or
      // shallower section could reverse the fall even though the banks descend.
      return 0.5 * (m.Node[s.FromNode - 1].zmax + m.Node[s.ToNode - 1].zmax) -
             m.Riv_Shape[s.shape - 1].depth;
    };
    EXPECT_GT(bed(r), bed(d)) << "segment " << k + 1;
  }
  EXPECT_EQ(outlets, 1);
  for (int k = 0; k < m.NumRiv; ++k) {
    // Follows down from each segment until it leaves the network. A path without a loop visits a
    // segment at most once, so it takes at most NumRiv hops; with three segments and a loop
    // between 1 and 2 the count runs on to 4 and fails, and the hop limit is what ends the walk.
    int s = k + 1, hops = 0;
    while (s >= 1 && hops <= m.NumRiv) s = m.Riv[s - 1].down, ++hops;
    EXPECT_LE(hops, m.NumRiv) << "segment " << k + 1
                              << " never reaches "
                                 "the outlet";
  }
  if (has_tributary) {
    // The junction is the number of the segment below the confluence, so exactly two segments
    // drain into it: the main channel from above and the tributary.
    ASSERT_GE(p.junction, 1);
    EXPECT_EQ(upstream_count[p.junction], 2);
  }
}

// The smallest size exercises a mesh of only a few cells, where the channel, the tributary and the
// borders lie close together. The element count follows the grid and need not match the request
// exactly: asking for 24 may give 20 to 28.
TEST(Generator, MeshAndNetworkAreConsistentAtEverySize) {
  for (int n : {24, 60, 300, 5000}) {
    SCOPED_TRACE(n);
    zelm_gen::Options o;
    o.elements = n;
    const zelm_gen::Project p = zelm_gen::Generate(o);
    EXPECT_NEAR(p.model.NumEle, n, 0.2 * n);
    ExpectConsistentMesh(p, o.width * o.length);
    ExpectConsistentNetwork(p);
  }
}

// The grid split along the cells' other diagonals: the same nodes, the
// same edges along the grid lines and every diagonal the other one.
TEST(Generator, GridWithTheOtherDiagonalIsConsistent) {
  // Both projects come from the same options apart from the mesh kind, so any difference between
  // their edges is due to the diagonals.
  zelm_gen::Options o;
  o.elements = 300;
  const zelm_gen::Project a = zelm_gen::Generate(o);
  o.mesh = zelm_gen::Mesh::kGridOtherDiagonal;
  const zelm_gen::Project b = zelm_gen::Generate(o);
  ExpectConsistentMesh(b, o.width * o.length);
  ExpectConsistentNetwork(b);
  ASSERT_EQ(a.model.NumEle, b.model.NumEle);
  // An edge is diagonal when both coordinates of its ends differ. The comparison is exact, so
  // nodes on one grid line must share the very same coordinate value. The sets drop the second
  // copy of each inner edge, which is seen from both of its elements.
  auto edges = [](const model_data_structure& m) {
    std::set<std::pair<int, int>> diagonal, straight;
    for (const element& e : m.Ele) {
      for (int j = 0; j < 3; ++j) {
        const nodes& p = m.Node[e.node[(j + 1) % 3] - 1];
        const nodes& q = m.Node[e.node[(j + 2) % 3] - 1];
        (p.x != q.x && p.y != q.y ? diagonal : straight).insert(Edge(e, j));
      }
    }
    return std::make_pair(diagonal, straight);
  };
  const auto [da, sa] = edges(a.model);
  const auto [db, sb] = edges(b.model);
  EXPECT_EQ(sa, sb);
  EXPECT_EQ(da.size(), db.size());
  // Edges are compared by node number, so this also needs both meshes to number their nodes alike.
  // No common diagonal together with equal counts means that every cell was split the other way.
  for (const auto& d : db) EXPECT_EQ(da.count(d), 0u);
}

// Equilateral triangles: the line between the centroids of two neighbours
// crosses their shared edge at right angles, everywhere inside the mesh.
TEST(Generator, EquilateralMeshIsConsistentAndOrthogonal) {
  zelm_gen::Options o;
  o.mesh = zelm_gen::Mesh::kEquilateral;
  o.tributary = false;
  o.columns = 12;
  o.rows = 6;
  const double side = 10;
  // A column is as wide as the height of an equilateral triangle, side * sqrt(3) / 2: twelve
  // columns of side 10 are about 103.9 wide. Any other width would stretch the triangles.
  o.width = o.columns * side * std::sqrt(3.0) / 2;
  o.length = o.rows * side;
  const zelm_gen::Project p = zelm_gen::Generate(o);
  const model_data_structure& m = p.model;
  // A column of six rows holds 13 elements, 11 full triangles and a half one at each end, which
  // makes 12 * 13 = 156 in all.
  EXPECT_EQ(m.NumEle, o.columns * (2 * o.rows + 1));
  ExpectConsistentMesh(p, o.width * o.length);
  ExpectConsistentNetwork(p, false);
  EXPECT_EQ(m.NumRiv, o.rows);  // the middle column is an even one
  auto centroid = [&](const element& e) {
    std::array<double, 2> c = {0, 0};
    for (int v = 0; v < 3; ++v) {
      c[0] += m.Node[e.node[v] - 1].x / 3;
      c[1] += m.Node[e.node[v] - 1].y / 3;
    }
    return c;
  };
  // The half triangles that close the columns at the valley head and mouth
  // are not equilateral; all the others are.
  auto equilateral = [&](const element& e) {
    // All three sides must match the requested length to 1e-9, which leaves room for the rounding
    // of the square root in the width.
    for (int j = 0; j < 3; ++j) {
      const nodes& a = m.Node[e.node[(j + 1) % 3] - 1];
      const nodes& b = m.Node[e.node[(j + 2) % 3] - 1];
      if (std::fabs(std::hypot(b.x - a.x, b.y - a.y) - side) > 1e-9)
        return false;
    }
    return true;
  };
  int interior = 0, halves = 0;
  for (const element& e : m.Ele) {
    if (!equilateral(e)) {
      ++halves;
      continue;
    }
    for (int j = 0; j < 3; ++j) {
      // Pairs with a half triangle are left out because its centroid is not placed symmetrically
      // about the shared edge, so the right angle is not expected there.
      if (e.nabr[j] < 1 || !equilateral(m.Ele[e.nabr[j] - 1])) continue;
      ++interior;
      const nodes& a = m.Node[e.node[(j + 1) % 3] - 1];
      const nodes& b = m.Node[e.node[(j + 2) % 3] - 1];
      const auto c0 = centroid(e), c1 = centroid(m.Ele[e.nabr[j] - 1]);
      // Dot product of the shared edge with the line between the centroids; it vanishes exactly
      // when the two are perpendicular.
      const double dot =
          (b.x - a.x) * (c1[0] - c0[0]) + (b.y - a.y) * (c1[1] - c0[1]);
      EXPECT_NEAR(dot, 0, 1e-9) << "element " << e.index << " edge " << j;
    }
  }
  // One half triangle at either end of each column, 24 here.
  EXPECT_EQ(halves, 2 * o.columns);
  // Guards against a loop that skipped nearly everything. Pairs are counted from both sides, so
  // the 132 full triangles could give at most 3 * 132 = 396, and more than half of that, 198, is
  // required.
  EXPECT_GT(interior, 3 * (m.NumEle - halves) / 2);
  // The equilateral mesh takes no tributary, and asking for one must be refused rather than
  // ignored.
  o.tributary = true;
  EXPECT_THROW(zelm_gen::Generate(o), std::invalid_argument);
}

// At this size the count may be off by only one per cent, against a fifth in the test of smaller
// sizes. Node and element numbers go well beyond 16 bits, so the links are also checked for large
// indices.
TEST(Generator, LargeProjectIsConsistent) {
  zelm_gen::Options o;
  o.elements = 200000;
  o.days = 2;
  const zelm_gen::Project p = zelm_gen::Generate(o);
  EXPECT_NEAR(p.model.NumEle, 200000, 2000);
  ExpectConsistentMesh(p, o.width * o.length);
  ExpectConsistentNetwork(p);
}

TEST(Generator, ClassesBoundaryCodesAndSeriesReferencesAreValid) {
  const zelm_gen::Project p = zelm_gen::Generate({});
  const model_data_structure& m = p.model;
  // Collect what the elements really use, so that the sets compared after the loop show both
  // missing and unexpected classes.
  std::set<int> soils, geols, covers, codes;
  int macropores = 0;
  for (int i = 0; i < m.NumEle; ++i) {
    const element& e = m.Ele[i];
    soils.insert(e.soil);
    geols.insert(e.geol);
    covers.insert(e.LC);
    macropores += e.Macropore == 1;
    // Series numbers in an element count from 1, so 0 is as wrong as a number beyond the count.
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
    // Mean thickness over the three corners. The initial saturated and unsaturated depths together
    // must stay below it, or the column would start fuller than it can be.
    double thick = 0;
    for (int v = 0; v < 3; ++v)
      thick += (m.Node[e.node[v] - 1].zmax - m.Node[e.node[v] - 1].zmin) / 3;
    EXPECT_GT(ic.sat, 0);
    EXPECT_GE(ic.unsat, 0);
    EXPECT_LT(ic.sat + ic.unsat, thick) << "element " << i + 1;
    for (int j = 0; j < 3; ++j) {
      // Only outer edges may carry a boundary code here; the codes of river edges are added later
      // by initialize.
      if (e.nabr[j] >= 1) {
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
        // A code c reads the entry at index c - 1 of the list: code 3 reads index 2 and needs at
        // least three series.
        EXPECT_LE(c - 1, num_series - 1);
      } else if (c <= -1) {
        EXPECT_GE(c, -3);
        // A negative code is mirrored onto the same list: -2 reads index 1 and needs at least two
        // series.
        EXPECT_LE(-c - 1, num_series - 1);
      }
    }
  }
  EXPECT_EQ(soils, (std::set<int>{1, 2, 3}));
  EXPECT_EQ(geols, (std::set<int>{1, 2}));
  EXPECT_EQ(covers, (std::set<int>{1, 2, 3}));
  // Whole sets are compared, so this fails when one of the four codes is never used as well as
  // when another one turns up.
  EXPECT_EQ(codes, (std::set<int>{0, 1, -2, 3}));
  // Elements with and without macropores must both occur, so that a default project contains both
  // kinds.
  EXPECT_GT(macropores, 0);
  EXPECT_LT(macropores, m.NumEle);
  EXPECT_EQ(m.NumSoil, static_cast<int>(m.Soil.size()));
  EXPECT_EQ(m.NumGeol, static_cast<int>(m.Geol.size()));
  EXPECT_EQ(m.NumLC, static_cast<int>(m.LandC.size()));
  // Aquifers are deeper than the channels cut into them.
  for (const river_segment& r : m.Riv) {
    // Checked at every corner of both banks, with a margin of more than one beyond the channel
    // depth, so that aquifer is left beneath the bed.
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
  // Holds for every forcing series: the recorded length matches the rows, times are in days and
  // strictly increase, and the rows span the run from 0 to its last day, so that no time of the
  // run falls outside them.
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
  // The loop below uses one row index for both series, which needs equal lengths.
  ASSERT_EQ(pr.length, tp.length);
  // Each rate applies until the time of the next row, so the last row has no duration and is left
  // out. A rate of 0.02 m/day over a quarter of a day adds 0.005 m.
  for (int k = 0; k + 1 < pr.length; ++k) {
    EXPECT_GE(pr.TS[k][1], 0);
    EXPECT_LT(pr.TS[k][1], 2.0);  // below 2 m/day (83 mm/h)
    rain += pr.TS[k][1] * (pr.TS[k + 1][0] - pr.TS[k][0]);
    tmin = std::min(tmin, tp.TS[k][1]);
    tmax = std::max(tmax, tp.TS[k][1]);
    // The gap between -1 and 1 keeps rows close to freezing out of both flags, so each flag stands
    // for a clear case of snow or rain.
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
  // Relative humidity is a fraction, not a percentage, and never zero.
  for (const TSD& s : m.TSD_Humidity)
    for (const auto& r : s.TS) EXPECT_TRUE(r[1] > 0 && r[1] <= 1);
  for (const TSD& s : m.TSD_WindVel)
    for (const auto& r : s.TS) EXPECT_GT(r[1], 0);
  // Every wind height is held against every roughness series, but only against the first row of
  // each.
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
  // The two runs differ in the project name alone, so equal files also show that the name does not
  // get into their contents.
  zelm_gen::Write(zelm_gen::Generate(o), (d / "a").string());
  zelm_gen::Write(zelm_gen::Generate(o), (d / "b").string());
  o.seed = 2;
  zelm_gen::Write(zelm_gen::Generate(o), (d / "c").string());
  for (const char* ext : kExtensions) {
    const std::string a = Slurp(d / (std::string("a") + ext));
    EXPECT_FALSE(a.empty()) << ext;
    EXPECT_EQ(a, Slurp(d / (std::string("b") + ext))) << ext;
  }
  // The seed has to reach both the weather and the mesh; nothing is asked of the other files,
  // which may stay the same.
  EXPECT_NE(Slurp(d / "a.forc"), Slurp(d / "c.forc"));
  EXPECT_NE(Slurp(d / "a.mesh"), Slurp(d / "c.mesh"));
  fs::remove_all(d);
}

// The generated records are what the reader would fill: initialization
// takes them without a warning, codes every river edge and derives bed
// aquifers beneath the channels.
TEST(Generator, InitializationAcceptsTheProject) {
  // The project is not const because initialize writes derived values into the model.
  zelm_gen::Project p = zelm_gen::Generate({});
  model_data_structure& m = p.model;
  // The generator delivers the land elements only. initialize also fills one bed element per river
  // segment behind them, so the room must be there before the call.
  m.Ele.resize(m.NumEle + m.NumRiv);
  FILE* console = std::tmpfile();
  ASSERT_NE(console, nullptr);
  RunConsole con;
  con.out = console;
  con.in = console;
  SUNContext ctx = nullptr;
  ASSERT_EQ(SUNContext_Create(nullptr, &ctx), 0);
  N_Vector y = N_VNew_Serial(StateSize(m), ctx);
  initialize("valley", &m, &p.control, y, con);
  std::rewind(console);
  // Reads one byte less than the buffer holds. A warning would follow or precede the expected
  // line, so comparing the whole text, not searching in it, is what shows that there was none.
  char text[256] = {0};
  const size_t n = std::fread(text, 1, sizeof text - 1, console);
  EXPECT_EQ(std::string(text, n), "\nInitializing data structure ... ");
  std::fclose(console);

  for (int k = 0; k < m.NumRiv; ++k) {
    const river_segment& r = m.Riv[k];
    for (int bank : {r.LeftEle, r.RightEle}) {
      const element& e = m.Ele[bank - 1];
      // Segment k is coded as -4 * (k + 1) on its edge: the first segment gives -4, the third -12,
      // so river codes stay clear of the boundary codes -1 to -3. Exactly one of the three edges
      // of each bank may carry it.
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
    // The same bound as on the generated records, now on the state vector and with the element's
    // own elevations as initialize derived them.
    EXPECT_LT(s[GWIdx(m, i)] + s[UnsatIdx(m, i)], e.zmax - e.zmin);
  }
  for (int k = 0; k < m.NumRiv; ++k) {
    EXPECT_GT(s[RivStgIdx(m, k)], 0);
    EXPECT_GT(s[RivBedIdx(m, k)], 0);
  }
  // The vector was created in the context, so it has to be destroyed before the context is freed.
  N_VDestroy_Serial(y);
  SUNContext_Free(&ctx);
}

// The files say what the records say: the model's reader, given the files,
// fills the same counts, tables, series and run control.
TEST(Generator, ReaderReadsBackTheGeneratedRecords) {
  const fs::path d = TempDir("reader");
  zelm_gen::Options o;
  o.elements = 120;
  o.days = 3;
  // These three options are set explicitly so that the values read back can be compared with
  // literals below, not only with the generator's own records.
  o.surf_mode = 1;
  o.riv_mode = 1;
  o.outlet_code = -2;
  const zelm_gen::Project p = zelm_gen::Generate(o);
  const std::string name = (d / "valley").string();
  zelm_gen::Write(p, name);
  model_data_structure r;
  Control_Data rc;
  read_alloc(name.c_str(), &r, &rc, RunConsole{});
  const model_data_structure& m = p.model;
  const Control_Data& c = p.control;

  EXPECT_EQ(r.UnsatMode, m.UnsatMode);
  EXPECT_EQ(r.SurfMode, 1);
  EXPECT_EQ(r.RivMode, 1);
  for (auto [a, b] :
       std::vector<std::pair<int, int>>{{r.NumEle, m.NumEle},
                                        {r.NumNode, m.NumNode},
                                        {r.NumRiv, m.NumRiv},
                                        {r.NumPrep, m.NumPrep},
                                        {r.NumTemp, m.NumTemp},
                                        {r.NumHumidity, m.NumHumidity},
                                        {r.NumWindVel, m.NumWindVel},
                                        {r.NumRn, m.NumRn},
                                        {r.NumG, m.NumG},
                                        {r.NumP, m.NumP},
                                        {r.NumSource, m.NumSource},
                                        {r.NumSoil, m.NumSoil},
                                        {r.NumGeol, m.NumGeol},
                                        {r.NumLC, m.NumLC},
                                        {r.NumMeltF, m.NumMeltF},
                                        {r.Num1BC, m.Num1BC},
                                        {r.Num2BC, m.Num2BC},
                                        {r.NumRivShape, m.NumRivShape},
                                        {r.NumRivMaterial, m.NumRivMaterial},
                                        {r.NumRivIC, m.NumRivIC},
                                        {r.NumRivBC, m.NumRivBC},
                                        {r.NumRes, m.NumRes}})
    EXPECT_EQ(a, b);
  // The reader makes room for the bed elements itself, unlike the generator. Only the first NumEle
  // entries have a counterpart to be compared with.
  ASSERT_EQ(static_cast<int>(r.Ele.size()), m.NumEle + m.NumRiv);
  // Reals go through twelve significant digits.
  auto near = [](double a, double b) {
    // Rounding to twelve digits changes a value by at most 5e-12 of its size, which the bound
    // covers with a factor of two. It is relative above 1 and absolute below: 1000 may differ by
    // 1e-8, 0.001 by 1e-11.
    return std::fabs(a - b) <= 1e-11 * std::max(1.0, std::fabs(b));
  };
  for (int i = 0; i < m.NumEle; ++i) {
    const element& a = r.Ele[i];
    const element& b = m.Ele[i];
    SCOPED_TRACE("element " + std::to_string(i + 1));
    EXPECT_EQ(a.index, b.index);
    for (int j = 0; j < 3; ++j) {
      EXPECT_EQ(a.node[j], b.node[j]);
      EXPECT_EQ(a.nabr[j], b.nabr[j]);
      EXPECT_EQ(a.BC[j], b.BC[j]);
    }
    // The integers are compared as one list, so a failure prints both rows and shows whether a
    // single field or the order of the columns is off.
    EXPECT_EQ(std::vector<int>({a.soil, a.geol, a.LC, a.prep, a.temp,
                                a.humidity, a.WindVel, a.Rn, a.G, a.pressure,
                                a.source, a.meltF, a.Macropore}),
              std::vector<int>({b.soil, b.geol, b.LC, b.prep, b.temp,
                                b.humidity, b.WindVel, b.Rn, b.G, b.pressure,
                                b.source, b.meltF, b.Macropore}));
    const element_IC &x = r.Ele_IC[i], &y = m.Ele_IC[i];
    EXPECT_TRUE(near(x.interception, y.interception) && near(x.snow, y.snow) &&
                near(x.surf, y.surf) && near(x.unsat, y.unsat) &&
                near(x.sat, y.sat));
  }
  for (int k = 0; k < m.NumNode; ++k) {
    const nodes &a = r.Node[k], &b = m.Node[k];
    EXPECT_EQ(a.index, b.index);
    EXPECT_TRUE(near(a.x, b.x) && near(a.y, b.y) && near(a.zmin, b.zmin) &&
                near(a.zmax, b.zmax))
        << "node " << k + 1;
  }
  for (int k = 0; k < m.NumRiv; ++k) {
    const river_segment &a = r.Riv[k], &b = m.Riv[k];
    EXPECT_EQ(std::vector<int>({a.index, a.FromNode, a.ToNode, a.down,
                                a.LeftEle, a.RightEle, a.shape, a.material,
                                a.IC, a.BC, a.reservoir}),
              std::vector<int>({b.index, b.FromNode, b.ToNode, b.down,
                                b.LeftEle, b.RightEle, b.shape, b.material,
                                b.IC, b.BC, b.reservoir}));
  }
  // The outlet code from the options ends up in the down field of the outlet segment.
  EXPECT_EQ(r.Riv[p.outlet - 1].down, -2);
  for (int k = 0; k < m.NumRivShape; ++k) {
    EXPECT_EQ(r.Riv_Shape[k].interpOrd, m.Riv_Shape[k].interpOrd);
    EXPECT_TRUE(near(r.Riv_Shape[k].depth, m.Riv_Shape[k].depth) &&
                near(r.Riv_Shape[k].coeff, m.Riv_Shape[k].coeff));
  }
  for (int k = 0; k < m.NumRivMaterial; ++k) {
    const river_material &a = r.Riv_Mat[k], &b = m.Riv_Mat[k];
    EXPECT_TRUE(near(a.Rough, b.Rough) && near(a.Cwr, b.Cwr) &&
                near(a.KsatH, b.KsatH) && near(a.KsatV, b.KsatV) &&
                near(a.bedThick, b.bedThick));
  }
  for (int k = 0; k < m.NumRivIC; ++k)
    EXPECT_TRUE(near(r.Riv_IC[k].value, m.Riv_IC[k].value));
  for (int k = 0; k < m.NumSoil; ++k) {
    const soils &a = r.Soil[k], &b = m.Soil[k];
    EXPECT_TRUE(near(a.KsatV, b.KsatV) && near(a.ThetaS, b.ThetaS) &&
                near(a.ThetaR, b.ThetaR) && near(a.infD, b.infD) &&
                near(a.Alpha, b.Alpha) && near(a.Beta, b.Beta) &&
                near(a.hAreaF, b.hAreaF) && near(a.macKsatV, b.macKsatV))
        << "soil " << k + 1;
  }
  for (int k = 0; k < m.NumGeol; ++k) {
    const geol &a = r.Geol[k], &b = m.Geol[k];
    EXPECT_TRUE(near(a.KsatH, b.KsatH) && near(a.KsatV, b.KsatV) &&
                near(a.ThetaS, b.ThetaS) && near(a.ThetaR, b.ThetaR) &&
                near(a.Alpha, b.Alpha) && near(a.Beta, b.Beta) &&
                near(a.vAreaF, b.vAreaF) && near(a.macKsatH, b.macKsatH) &&
                near(a.macD, b.macD))
        << "geology " << k + 1;
  }
  for (int k = 0; k < m.NumLC; ++k) {
    const LC &a = r.LandC[k], &b = m.LandC[k];
    EXPECT_TRUE(near(a.LAImax, b.LAImax) && near(a.Rmin, b.Rmin) &&
                near(a.Rs_ref, b.Rs_ref) && near(a.Albedo, b.Albedo) &&
                near(a.VegFrac, b.VegFrac) && near(a.Rough, b.Rough) &&
                near(a.RzD, b.RzD))
        << "land cover " << k + 1;
    EXPECT_TRUE(near(r.ISFactor[k], m.ISFactor[k]));
  }
  for (int k = 0; k < m.NumWindVel; ++k)
    EXPECT_TRUE(near(r.windH[k], m.windH[k]));
  // The ASSERT checks leave only this lambda, so a group of the wrong size is reported and the
  // groups after it are still compared.
  auto same_series = [&](const std::vector<TSD>& a, const std::vector<TSD>& b,
                         const char* group) {
    ASSERT_EQ(a.size(), b.size()) << group;
    for (std::size_t k = 0; k < a.size(); ++k) {
      SCOPED_TRACE(std::string(group) + " series " + std::to_string(k + 1));
      EXPECT_STREQ(a[k].name, b[k].name);
      EXPECT_EQ(a[k].index, b[k].index);
      ASSERT_EQ(a[k].length, b[k].length);
      EXPECT_EQ(a[k].iCounter, 0);
      for (int j = 0; j < a[k].length; ++j) {
        EXPECT_TRUE(near(a[k].TS[j][0], b[k].TS[j][0]) &&
                    near(a[k].TS[j][1], b[k].TS[j][1]))
            << "row " << j;
      }
    }
  };
  same_series(r.TSD_Riv, m.TSD_Riv, "river");
  same_series(r.TSD_Prep, m.TSD_Prep, "precipitation");
  same_series(r.TSD_Temp, m.TSD_Temp, "temperature");
  same_series(r.TSD_Humidity, m.TSD_Humidity, "humidity");
  same_series(r.TSD_WindVel, m.TSD_WindVel, "wind");
  same_series(r.TSD_Rn, m.TSD_Rn, "net radiation");
  same_series(r.TSD_G, m.TSD_G, "ground heat");
  same_series(r.TSD_Pressure, m.TSD_Pressure, "pressure");
  same_series(r.TSD_LAI, m.TSD_LAI, "leaf area");
  same_series(r.TSD_RL, m.TSD_RL, "roughness length");
  same_series(r.TSD_MeltF, m.TSD_MeltF, "melt factor");
  same_series(r.TSD_Source, m.TSD_Source, "source");
  same_series(r.TSD_EleBC, m.TSD_EleBC, "element boundary");

  EXPECT_EQ(
      std::vector<int>({rc.Verbose, rc.Debug, rc.init_type, rc.gwD, rc.surfD,
                        rc.snowD, rc.rivStg, rc.Rech, rc.IsD, rc.usD, rc.et[0],
                        rc.et[1], rc.et[2], rc.Solver, rc.outtype}),
      std::vector<int>({c.Verbose, c.Debug, c.init_type, c.gwD, c.surfD,
                        c.snowD, c.rivStg, c.Rech, c.IsD, c.usD, c.et[0],
                        c.et[1], c.et[2], c.Solver, c.outtype}));
  for (int k = 0; k < 10; ++k) EXPECT_EQ(rc.rivFlx[k], c.rivFlx[k]);
  EXPECT_EQ(
      std::vector<int>({rc.gwDInt, rc.surfDInt, rc.snowDInt, rc.rivStgInt,
                        rc.RechInt, rc.IsDInt, rc.usDInt, rc.etInt,
                        rc.rivFlxInt}),
      std::vector<int>({c.gwDInt, c.surfDInt, c.snowDInt, c.rivStgInt,
                        c.RechInt, c.IsDInt, c.usDInt, c.etInt, c.rivFlxInt}));
  EXPECT_TRUE(near(rc.abstol, c.abstol) && near(rc.reltol, c.reltol) &&
              near(rc.InitStep, c.InitStep) && near(rc.MaxStep, c.MaxStep) &&
              near(rc.ETStep, c.ETStep) && near(rc.StartTime, c.StartTime) &&
              near(rc.EndTime, c.EndTime) && near(rc.a, c.a) &&
              near(rc.b, c.b));
  // Hourly output times over three days.
  EXPECT_EQ(rc.NumSteps, 72);
  // Output times are in minutes: 72 steps of 60 minutes end at 4320, which is 3 * 1440.
  EXPECT_DOUBLE_EQ(rc.Tout.back(), 3 * 1440);
  // All calibration values must come back as exactly 1. Since 1 has an exact representation in
  // text and in a double, no tolerance is needed.
  const globalCal& k = rc.Cal;
  for (double v :
       {k.KsatH,     k.KsatV,       k.infKsatV, k.macKsatH,      k.macKsatV,
        k.infD,      k.RzD,         k.macD,     k.Porosity,      k.Alpha,
        k.Beta,      k.vAreaF,      k.hAreaF,   k.Temp,          k.Prep,
        k.VegFrac,   k.Albedo,      k.Rough,    k.rivRough,      k.rivKsatH,
        k.rivKsatV,  k.rivbedThick, k.rivDepth, k.rivShapeCoeff, r.pcCal.Et0,
        r.pcCal.Et1, r.pcCal.Et2})
    EXPECT_EQ(v, 1);
  FreeData(&r, &rc);
  fs::remove_all(d);
}

TEST(Generator, RefusesOptionsItCannotBuild) {
  // Each case changes a single field of otherwise default options, so the exception can only come
  // from that field. The parameter is auto because every lambda passed in has a type of its own.
  auto bad = [](auto change) {
    zelm_gen::Options o;
    change(o);
    EXPECT_THROW(zelm_gen::Generate(o), std::invalid_argument);
  };
  // Ten elements lie below the smallest size of 24 that the mesh test builds.
  bad([](zelm_gen::Options& o) { o.elements = 10; });
  bad([](zelm_gen::Options& o) { o.days = 0; });
  bad([](zelm_gen::Options& o) { o.surf_mode = 3; });
  bad([](zelm_gen::Options& o) { o.riv_mode = 0; });
  bad([](zelm_gen::Options& o) { o.outlet_code = 0; });
  bad([](zelm_gen::Options& o) { o.output_interval = 0; });
  bad([](zelm_gen::Options& o) { o.reltol = 0; });
  // Bad options and failed output are told apart by type: Generate throws invalid_argument, while
  // Write throws runtime_error when its files cannot be created, here because the directory does
  // not exist.
  EXPECT_THROW(
      zelm_gen::Write(zelm_gen::Generate({}), "/nonexistent-dir/zelm/p"),
      std::runtime_error);
}

}  // namespace

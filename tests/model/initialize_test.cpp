// Initialization: geometry, calibrated parameters, river codes and the
// aquifers beneath the rivers, the terrain dialogue, the surface planes and
// the initial state, on small hand-built watersheds.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <string>

#include "model/zelm.hpp"

namespace {

using XY = std::array<realtype, 2>;

// A watershed assembled by hand: nodes, elements, segments and one class of
// each kind, with the console fed from a string and captured in a file.
class Watershed {
 public:
  model_data_structure m;
  // How the dialogue goes; Run points its streams at the test's files.
  RunConsole con;
  Control_Data c;
  std::string console;  // everything initialize printed
  std::string unread;   // operator input left after initialize

  Watershed() {
    m.UnsatMode = 2;
    m.Soil.push_back({1, 2.0, 0.45, 0.05, 3.0, 1.5, 0.01, 50.0, 0.1});
    m.Geol.push_back({1, 4.0, 5.0, 0.4, 0.05, 2.0, 2.0, 0.02, 60.0, 1.0});
    m.LandC.push_back({1, 4.0, 0.3, 0.2, 30.0, 100.0, 0.05, 0.5});
    m.NumSoil = m.NumGeol = m.NumLC = 1;
    m.windH = {2.0, 10.0};
    m.NumWindVel = 2;
    m.Riv_Shape.push_back({1, 1.0, 1, 5.0});
    m.Riv_Mat.push_back({1, 0.03, 0.6, 1.0, 0.5, 0.2});
    m.Riv_IC.push_back({1, 0.4});
    m.NumRivShape = m.NumRivMaterial = m.NumRivIC = 1;
    SUNContext_Create(nullptr, &ctx);
  }
  ~Watershed() {
    if (y) N_VDestroy(y);
    SUNContext_Free(&ctx);
  }
  Watershed(const Watershed&) = delete;
  Watershed& operator=(const Watershed&) = delete;

  int Node(XY p, realtype zmin, realtype zmax) {
    m.Node.push_back(
        {static_cast<int>(m.Node.size()) + 1, p[0], p[1], zmin, zmax});
    return ++m.NumNode;
  }
  // Element on existing nodes.
  int Element(std::array<int, 3> node, std::array<int, 3> nabr,
              std::array<int, 3> bc = {0, 0, 0}) {
    element e;
    e.index = m.NumEle + 1;
    for (int j = 0; j < 3; ++j) {
      e.node[j] = node[j];
      e.nabr[j] = nabr[j];
      e.BC[j] = bc[j];
    }
    e.soil = e.geol = e.LC = e.WindVel = 1;
    m.Ele.push_back(e);
    m.Ele_IC.emplace_back();
    return ++m.NumEle;
  }
  // Element on nodes of its own, all at the same elevations, so that its
  // mean elevations are exactly those given.
  int Tri(std::array<XY, 3> p, realtype zmax, realtype zmin,
          std::array<int, 3> nabr, std::array<int, 3> bc = {0, 0, 0}) {
    return Element({Node(p[0], zmin, zmax), Node(p[1], zmin, zmax),
                    Node(p[2], zmin, zmax)},
                   nabr, bc);
  }
  // Segment between two nodes of its own at bank elevation zmax.
  int Segment(XY from, XY to, realtype zmax, int left, int right,
              int down = -1) {
    river_segment r;
    r.index = m.NumRiv + 1;
    r.FromNode = Node(from, 0, zmax);
    r.ToNode = Node(to, 0, zmax);
    r.down = down;
    r.LeftEle = left;
    r.RightEle = right;
    r.shape = r.material = r.IC = 1;
    m.Riv.push_back(r);
    return ++m.NumRiv;
  }

  element& Ele(int number) { return m.Ele[number - 1]; }
  element& Bed(int segment) { return m.Ele[m.NumEle + segment - 1]; }
  realtype& Y(int i) { return NV_Ith_S(y, i); }

  // Completes the tables as the reader would, then initializes with the
  // given operator input. Every state entry starts as 42, so that entries
  // left unwritten show.
  // `console_in`, when given, replaces the operator input (and is left
  // open).
  void Run(const std::string& input = "", const char* project = "demo",
           FILE* console_in = nullptr) {
    m.Ele.resize(m.NumEle + m.NumRiv);
    FILE* out = std::tmpfile();
    FILE* in = console_in != nullptr ? console_in : std::tmpfile();
    if (console_in == nullptr) {
      std::fputs(input.c_str(), in);
      std::rewind(in);
    }
    con.out = out;
    con.in = in;
    y = N_VNew_Serial(StateSize(m), ctx);
    N_VConst(42, y);
    struct Close {
      FILE *out, *in;
      bool borrowed;
      Watershed* w;
      ~Close() {
        w->console = Slurp(out, true);
        std::fclose(out);
        if (!borrowed) {
          w->unread = Slurp(in, false);
          std::fclose(in);
        }
        w->con.out = stdout;
        w->con.in = stdin;
      }
    } close{out, in, console_in != nullptr, this};
    initialize(project, &m, &c, y, con);
  }
  // Runs expecting a fatal end; returns its text, or "" when none came.
  std::string RunFatal(const char* project = "demo") {
    try {
      Run("", project);
    } catch (const ZelmExit& e) {
      EXPECT_EQ(e.status(), 1);
      return e.message();
    }
    return "";
  }

 private:
  static std::string Slurp(FILE* f, bool fromStart) {
    std::fflush(f);
    if (fromStart) std::rewind(f);
    std::string s;
    for (int ch; (ch = std::fgetc(f)) != EOF;) s.push_back(char(ch));
    return s;
  }
  SUNContext ctx = nullptr;
  N_Vector y = nullptr;
};

const std::string kInit = "\nInitializing data structure ... ";

// Square (0,0)-(2,2) cut into four triangles around its centre, in a ring
// 1 (bottom) - 2 (right) - 3 (top) - 4 (left); edge 2 of each lies on the
// domain boundary. Elevations per element: ground, aquifer bottom.
void Square(Watershed& w, std::array<realtype, 4> zmax,
            std::array<realtype, 4> zmin = {0, 0, 0, 0},
            std::array<int, 4> boundaryCode = {0, 0, 0, 0}) {
  const XY a{0, 0}, b{2, 0}, c{2, 2}, d{0, 2}, o{1, 1};
  w.Tri({a, b, o}, zmax[0], zmin[0], {2, 4, 0}, {0, 0, boundaryCode[0]});
  w.Tri({b, c, o}, zmax[1], zmin[1], {3, 1, 0}, {0, 0, boundaryCode[1]});
  w.Tri({c, d, o}, zmax[2], zmin[2], {4, 2, 0}, {0, 0, boundaryCode[2]});
  w.Tri({d, a, o}, zmax[3], zmin[3], {1, 3, 0}, {0, 0, boundaryCode[3]});
}

TEST(InitializeGeometry, AreaEdgesCentroidAndMeanElevations) {
  Watershed w;
  const int n1 = w.Node({0, 0}, 1, 10), n2 = w.Node({4, 0}, 2, 11),
            n3 = w.Node({0, 3}, 6, 12);
  w.Element({n1, n2, n3}, {0, 0, 0});  // counter-clockwise
  w.Run();
  const element& ccw = w.Ele(1);
  EXPECT_DOUBLE_EQ(ccw.area, 6);
  EXPECT_DOUBLE_EQ(ccw.edge[0], 5);  // opposite vertex 0
  EXPECT_DOUBLE_EQ(ccw.edge[1], 3);
  EXPECT_DOUBLE_EQ(ccw.edge[2], 4);
  EXPECT_DOUBLE_EQ(ccw.x, 4.0 / 3);
  EXPECT_DOUBLE_EQ(ccw.y, 1);
  EXPECT_DOUBLE_EQ(ccw.zmax, 11);
  EXPECT_DOUBLE_EQ(ccw.zmin, 3);
  EXPECT_EQ(w.console, kInit);
}

// Triangles and segments on which the laws have no meaning are refused
// before anything is scaled, asked or waited for; thin but real ones run.
TEST(InitializeGeometry, RefusesElementsWithoutAreaAndSegmentsWithoutLength) {
  const XY utm{500000, 4000000};
  const struct {
    const char* name;
    std::array<XY, 3> p;
    bool repeatNode;  // the element names its first node twice
    std::string message;
  } elements[] = {
      {"repeated node",
       {XY{0, 0}, XY{1, 0}, XY{0, 1}},
       true,
       "element 2, vertices: expected three nodes enclosing an area, found "
       "nodes 4, 4 and 6 on one line"},
      {"nodes at one position",
       {XY{1, 1}, XY{1, 1}, XY{0, 1}},
       false,
       "element 2, vertices: expected three nodes enclosing an area, found "
       "nodes 4, 5 and 6 on one line"},
      {"collinear",
       {XY{0, 0}, XY{1, 1}, XY{3, 3}},
       false,
       "element 2, vertices: expected three nodes enclosing an area, found "
       "nodes 4, 5 and 6 on one line"},
      // On one line as written; their binary values are not quite.
      {"collinear in decimal at map-grid coordinates",
       {XY{500000.1, 4000000.1}, XY{500000.2, 4000000.2},
        XY{500000.3, 4000000.3}},
       false,
       "element 2, vertices: expected three nodes enclosing an area, found "
       "nodes 4, 5 and 6 on one line"},
      {"1 mm high sliver at map-grid coordinates",
       {utm, XY{utm[0] + 100, utm[1]}, XY{utm[0] + 50, utm[1] + 0.001}},
       false,
       ""},
      {"micrometre triangle", {XY{0, 0}, XY{1e-6, 0}, XY{0, 1e-6}}, false, ""},
      // Edge directions follow from counter-clockwise vertices.
      {"clockwise",
       {XY{0, 0}, XY{0, 1}, XY{1, 0}},
       false,
       "element 2, vertices: expected nodes in counter-clockwise order, found "
       "nodes 4, 5 and 6 running clockwise"},
  };
  for (const auto& t : elements) {
    SCOPED_TRACE(t.name);
    Watershed w;
    w.c.Debug = 1;
    w.m.LandC[0].Albedo = 2;  // every element would warn and wait
    w.c.Cal.Porosity = 2;
    w.Tri({XY{0, 0}, XY{1, 0}, XY{0, 1}}, 1, 0, {0, 0, 0});
    const int a = w.Node(t.p[0], 0, 1), b = w.Node(t.p[1], 0, 1),
              c = w.Node(t.p[2], 0, 1);
    w.Element({a, t.repeatNode ? a : b, c}, {0, 0, 0});
    if (t.message.empty()) {
      w.Run("\n\n0\n");
      EXPECT_GT(std::fabs(w.Ele(2).area), 0);
      continue;
    }
    EXPECT_EQ(w.RunFatal(), "\n  Fatal Error: demo.mesh: " + t.message + "\n");
    EXPECT_EQ(w.console, kInit);
    EXPECT_EQ(w.m.Soil[0].ThetaS, 0.45);
  }

  const struct {
    const char* name;
    XY to;
    bool sameNode;  // ToNode is FromNode
    std::string message;
  } segments[] = {
      {"one node",
       {2, 0},
       true,
       "segment 2, from and to nodes: expected two nodes at different "
       "positions, found nodes 15 and 15 at one position"},
      {"two nodes at one position",
       {0, 0},
       false,
       "segment 2, from and to nodes: expected two nodes at different "
       "positions, found nodes 15 and 16 at one position"},
      {"a nanometre long", {1e-9, 0}, false, ""},
  };
  for (const auto& t : segments) {
    SCOPED_TRACE(t.name);
    Watershed w;
    Square(w, {10, 10, 10, 10});
    w.Segment({1, 1}, {0, 0}, 10, 1, 4);
    w.Segment({0, 0}, t.to, 10, 1, 0);
    if (t.sameNode) w.m.Riv[1].ToNode = w.m.Riv[1].FromNode;
    ASSERT_EQ(w.m.Riv[1].FromNode, 15);
    if (t.message.empty()) {
      w.Run();
      EXPECT_EQ(w.m.Riv[1].Length, 1e-9);
      continue;
    }
    EXPECT_EQ(w.RunFatal(), "\n  Fatal Error: demo.riv: " + t.message + "\n");
    EXPECT_EQ(w.console, kInit);
  }
}

// Neighbours lie across the edge opposite their slot's vertex and name the
// element back there; every aquifer, beneath the elements and beneath the
// channels, has a thickness. Checked before anything is changed or asked.
TEST(InitializeGeometry, RefusesMeshesWhoseEdgesOrAquifersDoNotMatch) {
  const struct {
    const char* name;
    void (*edit)(Watershed&);
    std::string message;
  } cases[] = {
      {"a neighbour that does not name the element back",
       [](Watershed& w) { w.Ele(2).nabr[1] = 0; },
       "demo.mesh: element 2, neighbour 2: expected element 1, which names "
       "element 2 across their shared edge of nodes 2 and 3, found 0"},
      {"a neighbour that names the element back across another edge",
       [](Watershed& w) {
         w.Ele(2).nabr[0] = 1;
         w.Ele(2).nabr[1] = 3;
       },
       "demo.mesh: element 2, neighbour 2: expected element 1, which names "
       "element 2 across their shared edge of nodes 2 and 3, found 3"},
      {"neighbours in each other's slots",
       [](Watershed& w) {
         w.Ele(1).nabr[0] = 4;
         w.Ele(1).nabr[1] = 2;
       },
       "demo.mesh: element 1, neighbour 1: expected an element across the "
       "edge of nodes 2 and 3 (opposite vertex 1), found element 4 with "
       "nodes 10, 11 and 12"},
      {"an element without an aquifer",
       [](Watershed& w) {
         for (int v = 0; v < 3; ++v) w.m.Node[w.Ele(3).node[v] - 1].zmin = 10;
       },
       "demo.mesh: element 3, ground surface: expected a mean ground surface "
       "above the mean aquifer bottom of nodes 7, 8 and 9, found an aquifer 0 "
       "m thick"},
      {"a channel cut through its banks' aquifer",
       [](Watershed& w) {
         w.Segment({1, 1}, {0, 0}, 10, 1, 4);
         w.c.Cal.rivDepth = 10;
       },
       "demo.riv: segment 1, channel depth: expected a bank-full depth below "
       "the mean aquifer thickness of its banks (10 m), found 10 m"},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.name);
    Watershed w;
    w.c.Debug = 1;  // would ask; must not
    Square(w, {10, 10, 10, 10});
    t.edit(w);
    EXPECT_EQ(w.RunFatal(), "\n  Fatal Error: " + t.message + "\n");
    EXPECT_EQ(w.console, kInit);
  }
  // Nodes of one position but different numbers make one shared edge.
  Watershed w;
  Square(w, {10, 10, 10, 10});
  w.Segment({1, 1}, {0, 0}, 10, 1, 4);
  w.c.Cal.rivDepth = 9.99;
  w.Run();
  EXPECT_EQ(w.console, kInit);
}

TEST(InitializeParameters, EachClassValueTimesItsOwnMultiplier) {
  Watershed w;
  w.Tri({XY{0, 0}, XY{1, 0}, XY{0, 1}}, 1, 0, {0, 0, 0});
  w.Ele(1).WindVel = 2;
  globalCal& k = w.c.Cal;
  k.KsatH = 2, k.KsatV = 3, k.infKsatV = 5, k.macKsatH = 7, k.macKsatV = 11;
  k.infD = 13, k.RzD = 17, k.macD = 19, k.Alpha = 23, k.Beta = 29;
  k.vAreaF = 31, k.hAreaF = 37, k.VegFrac = 0.5, k.Albedo = 0.5, k.Rough = 41;
  k.Porosity = 1.5;
  w.Run();
  const element& e = w.Ele(1);
  const struct {
    const char* field;
    realtype got, want;
  } cases[] = {
      {"KsatH", e.KsatH, 4.0 * 2},
      {"KsatV", e.KsatV, 5.0 * 3},
      {"infKsatV", e.infKsatV, 2.0 * 5},
      {"Porosity", e.Porosity, 0.45 * 1.5 - 0.05 * 1.5},
      {"Alpha", e.Alpha, 3.0 * 23},
      {"Beta", e.Beta, 1.5 * 29},
      {"hAreaF", e.hAreaF, 0.01 * 37},
      {"vAreaF", e.vAreaF, 0.02 * 31},
      {"macKsatV", e.macKsatV, 50.0 * 11},
      {"macKsatH", e.macKsatH, 60.0 * 7},
      {"macD", e.macD, 1.0 * 19},
      {"infD", e.infD, 0.1 * 13},
      {"RzD", e.RzD, 0.5 * 17},
      {"LAImax", e.LAImax, 4.0},
      {"Rmin", e.Rmin, 100.0},
      {"Rs_ref", e.Rs_ref, 30.0},
      {"Albedo", e.Albedo, 0.2 * 0.5},
      {"VegFrac", e.VegFrac, 0.3 * 0.5},
      {"Rough", e.Rough, 0.05 * 41},
      {"windH", e.windH, 10.0},
  };
  for (const auto& t : cases) EXPECT_EQ(t.got, t.want) << t.field;
  // The soil table holds the scaled water contents; geology's are unused.
  EXPECT_EQ(w.m.Soil[0].ThetaS, 0.45 * 1.5);
  EXPECT_EQ(w.m.Soil[0].ThetaR, 0.05 * 1.5);
  EXPECT_EQ(w.m.Geol[0].ThetaS, 0.4);
  EXPECT_EQ(w.console, kInit);
}

// Each warning waits for exactly one key; the value stays as computed.
TEST(InitializeParameters, PorosityAndAlbedoWarningsWaitForOneKey) {
  const std::string porosity = "Warning: Porosity value out of bounds";
  const std::string albedo = "Warning: Albedo out of bounds";
  const struct {
    realtype thetaS, thetaR, calPorosity, lcAlbedo, calAlbedo;
    realtype porosity, soilS, soilR;
    std::string warnings, unread;
  } cases[] = {
      {0.3, 0.3, 1, 0.2, 1, 0, 0.3, 0.3, porosity, "bc"},
      {1.0, 0.0, 1, 0.2, 1, 1, 1.0, 0.0, "", "abc"},
      {0.6, 0.05, 2, 0.2, 1, 1.2 - 0.1, 1.2, 0.1, porosity, "bc"},
      {0.45, 0.05, 1, 1.0, 1, 0.45 - 0.05, 0.45, 0.05, "", "abc"},
      {0.45, 0.05, 1, 0.5, 2, 0.45 - 0.05, 0.45, 0.05, "", "abc"},
      {0.45, 0.05, 1, 0.55, 2, 0.45 - 0.05, 0.45, 0.05, albedo, "bc"},
      {0.3, 0.3, 1, 1.01, 1, 0, 0.3, 0.3, porosity + albedo, "c"},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.thetaS);
    Watershed w;
    w.m.Soil[0].ThetaS = t.thetaS;
    w.m.Soil[0].ThetaR = t.thetaR;
    w.m.LandC[0].Albedo = t.lcAlbedo;
    w.c.Cal.Porosity = t.calPorosity;
    w.c.Cal.Albedo = t.calAlbedo;
    w.Tri({XY{0, 0}, XY{1, 0}, XY{0, 1}}, 1, 0, {0, 0, 0});
    w.Run("abc");
    EXPECT_EQ(w.console, kInit + t.warnings);
    EXPECT_EQ(w.unread, t.unread);
    EXPECT_DOUBLE_EQ(w.Ele(1).Porosity, t.porosity);
    EXPECT_DOUBLE_EQ(w.m.Soil[0].ThetaS, t.soilS);
    EXPECT_DOUBLE_EQ(w.m.Soil[0].ThetaR, t.soilR);
  }
}

TEST(InitializeParameters, EveryElementWarnsSeparately) {
  Watershed w;
  w.m.LandC[0].Albedo = 1.2;
  w.Tri({XY{0, 0}, XY{1, 0}, XY{0, 1}}, 1, 0, {0, 0, 0});
  w.Tri({XY{0, 0}, XY{1, 0}, XY{0, 1}}, 1, 0, {0, 0, 0});
  w.Run("\n\n\n");
  EXPECT_EQ(w.console, kInit + "Warning: Albedo out of bounds" +
                           "Warning: Albedo out of bounds");
  EXPECT_EQ(w.unread, "\n");
}

TEST(InitializeForcing, PrecipitationAndTemperatureScaledOnce) {
  Watershed w;
  w.Tri({XY{0, 0}, XY{1, 0}, XY{0, 1}}, 1, 0, {0, 0, 0});
  TSD s;
  s.length = 2;
  s.TS = {{0.5, 3.0}, {1.5, -10.0}};
  w.m.TSD_Prep = {s, s};
  w.m.TSD_Temp = {s};
  w.m.TSD_Humidity = {s};
  w.m.NumPrep = 2, w.m.NumTemp = 1, w.m.NumHumidity = 1;
  w.c.Cal.Prep = 2;
  w.c.Cal.Temp = 1.1;
  w.Run();
  for (const TSD& p : w.m.TSD_Prep) {
    EXPECT_EQ(p.TS[0][1], 6.0);
    EXPECT_EQ(p.TS[1][1], -20.0);
  }
  EXPECT_DOUBLE_EQ(w.m.TSD_Temp[0].TS[1][1], -11.0);
  EXPECT_EQ(w.m.TSD_Temp[0].TS[1][0], 1.5);  // stamps unchanged
  EXPECT_EQ(w.m.TSD_Humidity[0].TS[1][1], -10.0);
}

TEST(InitializeTables, FluxTablesLandSurfaceArraysAndAccumulators) {
  Watershed w;
  Square(w, {10, 10, 10, 10});
  // More segments than elements: slot 21 follows NumRiv, not NumEle.
  w.Segment({1, 1}, {0, 0}, 10, 1, 4);
  w.Segment({1, 1}, {2, 0}, 10, 1, 2);
  w.Segment({1, 1}, {2, 2}, 10, 2, 3);
  w.Segment({1, 1}, {0, 2}, 10, 3, 4);
  w.Segment({0, 0}, {2, 0}, 10, 1, 0);
  w.Run();
  EXPECT_EQ(w.m.FluxSurf.size(), 4u);
  EXPECT_EQ(w.m.FluxSub.size(), 4u);
  EXPECT_EQ(w.m.EleET.size(), 4u);
  EXPECT_EQ(w.m.FluxRiv.size(), 5u);
  for (auto* a :
       {&w.m.ElePrep, &w.m.EleViR, &w.m.Recharge, &w.m.EleIS, &w.m.EleISmax,
        &w.m.EleISsnowmax, &w.m.EleSnow, &w.m.EleSnowGrnd, &w.m.EleSnowCanopy,
        &w.m.EleTF, &w.m.EleETloss, &w.m.EleNetPrep}) {
    EXPECT_EQ(a->size(), 4u);
  }
  for (int k = 0; k < kNumAccumulators; ++k) {
    const bool river = (k >= 7 && k <= 18) || k == 21;
    EXPECT_EQ(w.m.PrintVar[k].size(), river ? 5u : 4u) << k;
    for (realtype v : w.m.PrintVar[k]) EXPECT_EQ(v, 0.0) << k;
  }
}

TEST(InitializeRivers, BankCodesOnlyWhereTheBanksShareAnEdge) {
  Watershed w;
  Square(w, {10, 10, 10, 10}, {0, 0, 0, 0}, {3, 0, 0, -2});
  w.Ele(1).BC[1] = 5;                   // overwritten by the river code
  w.Segment({1, 1}, {0, 0}, 10, 1, 4);  // 1: banks 1 and 4 share an edge
  w.Segment({0, 0}, {2, 2}, 10, 1, 3);  // 2: banks share no edge
  w.Segment({0, 0}, {2, 0}, 10, 1, 0);  // 3: boundary river, no right bank
  w.Segment({0, 2}, {0, 0}, 10, 0, 4);  // 4: boundary river, no left bank
  w.Run();
  const std::array<std::array<int, 3>, 4> want = {{
      {0, -4, 3},  // edge 2 on the boundary keeps its series code
      {0, 0, 0},
      {0, 0, 0},
      {-4, 0, -2},
  }};
  for (int e = 1; e <= 4; ++e) {
    for (int j = 0; j < 3; ++j) {
      EXPECT_EQ(w.Ele(e).BC[j], want[e - 1][j]) << e << "," << j;
    }
  }
}

TEST(InitializeRivers, SegmentGeometryAndCalibratedChannel) {
  Watershed w;
  Square(w, {10, 10, 10, 10});
  w.Segment({0, 0}, {3, 4}, 0, 1, 4);
  w.m.Node[w.m.Riv[0].FromNode - 1].zmax = 9;
  w.m.Node[w.m.Riv[0].ToNode - 1].zmax = 10;
  globalCal& k = w.c.Cal;
  k.rivDepth = 2, k.rivShapeCoeff = 3, k.rivKsatH = 5, k.rivKsatV = 7;
  k.rivbedThick = 11, k.rivRough = 13;
  w.Run();
  const river_segment& r = w.m.Riv[0];
  EXPECT_EQ(r.x, 1.5);
  EXPECT_EQ(r.y, 2.0);
  EXPECT_EQ(r.zmax, 9.5);
  EXPECT_EQ(r.depth, 2.0);
  EXPECT_EQ(r.zmin, 7.5);
  EXPECT_EQ(r.coeff, 15.0);
  EXPECT_EQ(r.Length, 5.0);
  EXPECT_EQ(r.KsatH, 5.0);
  EXPECT_EQ(r.KsatV, 0.5 * 7);
  EXPECT_EQ(r.bedThick, 0.2 * 11);
  EXPECT_EQ(r.Rough, 0.03 * 13);
}

// The aquifer beneath a channel: bed at the channel bottom, bottom at the
// bank elevation minus the banks' mean aquifer thickness, and the banks'
// mean properties; a missing bank contributes nothing.
TEST(InitializeRivers, BedRecordsFromTheBanks) {
  Watershed w;
  w.m.Geol.push_back({2, 8.0, 5.0, 0.4, 0.05, 2.0, 2.0, 0.06, 20.0, 3.0});
  w.m.Soil.push_back({2, 2.0, 0.55, 0.05, 3.0, 1.5, 0.01, 50.0, 0.1});
  w.m.NumGeol = w.m.NumSoil = 2;
  w.m.Riv_Shape.push_back({2, 2.0, 1, 5.0});
  w.m.Riv_Shape.push_back({3, 3.0, 1, 5.0});
  w.m.NumRivShape = 3;
  Square(w, {10, 9, 9, 12}, {2, 1, 1, 4});
  w.Ele(4).geol = 2;
  w.Ele(4).soil = 2;
  w.Segment({1, 1}, {0, 0}, 10.5, 1, 4);  // mean macD 2 > depth 1
  w.Segment({1, 1}, {0, 0}, 10.5, 1, 4);  // mean macD 2 = depth 2
  w.m.Riv[1].shape = 2;
  w.Segment({1, 1}, {0, 0}, 10.5, 1, 4);  // mean macD 2 < depth 3
  w.m.Riv[2].shape = 3;
  w.Segment({0, 2}, {0, 0}, 13, 0, 4);  // no left bank
  w.Segment({0, 0}, {2, 0}, 11, 1, 0);  // no right bank
  w.Run();
  const element& b1 = w.Bed(1);
  EXPECT_EQ(b1.zmax, 9.5);
  EXPECT_EQ(b1.zmin, 10.5 - (11.0 - 3.0));
  EXPECT_EQ(b1.macD, 1.0);
  EXPECT_EQ(b1.macKsatH, 40.0);
  EXPECT_DOUBLE_EQ(b1.vAreaF, 0.04);
  EXPECT_EQ(b1.KsatH, 6.0);
  EXPECT_EQ(b1.Porosity, 0.5 * ((0.45 - 0.05) + (0.55 - 0.05)));
  EXPECT_EQ(w.Bed(2).zmax, 8.5);
  EXPECT_EQ(w.Bed(2).macD, 0.0);
  EXPECT_EQ(w.Bed(3).macD, 0.0);
  // One bank: that bank's own values.
  const element& b4 = w.Bed(4);
  EXPECT_EQ(b4.zmax, 12.0);
  EXPECT_EQ(b4.zmin, 13.0 - (12.0 - 4.0));
  EXPECT_EQ(b4.macD, 2.0);
  EXPECT_EQ(b4.macKsatH, 20.0);
  EXPECT_EQ(b4.vAreaF, 0.06);
  EXPECT_EQ(b4.KsatH, 8.0);
  EXPECT_EQ(b4.Porosity, w.Ele(4).Porosity);
  const element& b5 = w.Bed(5);
  EXPECT_EQ(b5.zmin, 11.0 - (10.0 - 2.0));
  EXPECT_EQ(b5.macD, 0.0);  // bank macD 1 = depth 1
  EXPECT_EQ(b5.KsatH, 4.0);
}

TEST(InitializeRivers, SegmentWithoutBanksOrInteriorCodeBeyondTheNetwork) {
  {
    Watershed w;
    Square(w, {10, 10, 10, 10});
    w.Segment({0, 0}, {2, 0}, 10, 0, 0);
    EXPECT_EQ(w.RunFatal(),
              "\n  Fatal Error: demo.riv: segment 1: expected at least one "
              "bank element, found none\n");
  }
  {
    Watershed w;
    Square(w, {10, 10, 10, 10});
    w.Ele(3).BC[1] = -9;  // an edge with a neighbour, naming segment 2
    w.Segment({1, 1}, {0, 0}, 10, 1, 4);
    EXPECT_EQ(w.RunFatal(),
              "\n  Fatal Error: demo.att: element 3, boundary code 2: "
              "expected -3 or more, or a river code from -4 to -7, found "
              "-9\n");
  }
  {
    Watershed w;
    Square(w, {10, 10, 10, 10});
    w.Ele(2).BC[0] = -4;
    EXPECT_EQ(w.RunFatal(),
              "\n  Fatal Error: demo.att: element 2, boundary code 1: "
              "expected -3 or more in a model without rivers, found -4\n");
  }
}

// The plane points of the four kinds of edge, and the gradient of the plane
// h = 2x + 3y + 1 laid through them.
TEST(InitializeSurfacePlanes, PointPerEdgeKindAndPlaneGradient) {
  for (int boundaryCode : {0, -2, -8}) {
    SCOPED_TRACE(boundaryCode);
    Watershed w;
    // Element 1's plane: neighbour 2's centroid (5/3, 1), the segment's
    // midpoint (0.5, 0.5) and its own centroid mirrored to (1, -1/3).
    Square(w, {2, 2 * 5.0 / 3 + 3 + 1, 10, 10}, {0, 0, 0, 0},
           {boundaryCode, 0, 0, 0});
    w.Segment({1, 1}, {0, 0}, 3.5, 1, 4);
    w.Run();
    const element& e = w.Ele(1);
    EXPECT_EQ(e.surfX[0], w.Ele(2).x);  // interior edge: the neighbour
    EXPECT_EQ(e.surfY[0], w.Ele(2).y);
    EXPECT_EQ(e.surfH[0], w.Ele(2).zmax);
    EXPECT_EQ(e.surfX[1], 0.5);  // river edge: the segment
    EXPECT_EQ(e.surfY[1], 0.5);
    EXPECT_EQ(e.surfH[1], 3.5);
    EXPECT_DOUBLE_EQ(e.surfX[2], 1);  // boundary edge, whatever its code
    EXPECT_DOUBLE_EQ(e.surfY[2], -1.0 / 3);
    EXPECT_EQ(e.surfH[2], 2);
    EXPECT_NEAR(e.dhBYdx, 2, 1e-12);
    EXPECT_NEAR(e.dhBYdy, 3, 1e-12);
  }
}

TEST(InitializeSurfacePlanes, LevelPointsGiveZeroGradient) {
  Watershed w;
  Square(w, {5, 5, 5, 5});
  w.Tri({XY{0, 0}, XY{3, 0}, XY{1, 2}}, 7.25, 0, {0, 0, 0}, {0, 1, -1});
  w.Run();
  for (int e = 1; e <= 5; ++e) {
    EXPECT_EQ(w.Ele(e).dhBYdx, 0.0) << e;
    EXPECT_EQ(w.Ele(e).dhBYdy, 0.0) << e;
  }
}

// ---------------------------------------------------------------------------
// Terrain dialogue.
// ---------------------------------------------------------------------------
const std::string kAsk =
    "\n Do you want to correct Bed Rock Elev too (1[y]/0[n])";
const std::string kMore = "\nHit any key to see more details";

TEST(InitializeTerrain, DebugOffPrintsAndReadsNothing) {
  Watershed w;
  Square(w, {9, 10, 12, 11});
  w.Run("1\nxyz");
  EXPECT_EQ(w.console, kInit);
  EXPECT_EQ(w.unread, "1\nxyz");
  EXPECT_EQ(w.Ele(1).zmax, 9);
}

// A surface sink always; a bedrock sink filled only on the answer 1.
TEST(InitializeTerrain, SinkDialogueForEachAnswer) {
  const std::string surface =
      "\n Ele 1 is sink \tBfore: 9.999000 Corrected "
      "using:(1)10.000000  (2)11.000000  =(New)10.000000  ";
  const std::string bedrock =
      "\n Ele 3 is sink \tBfore: 0.000000 Corrected "
      "using:(1)3.000000  (2)2.000000  =(New)2.000000  ";
  const struct {
    const char* answer;
    bool filled;
    const char* unread;
  } cases[] = {
      {"1\nQ", true, "Q"},
      {"0\nQ", false, "Q"},
      {"2\nQ", false, "Q"},
      {"x\nQ", false, "\nQ"},  // the letter is the discarded character
      {"", false, ""},
      {" +01x\nQ", true, "\nQ"},  // taken as a number is; x discarded
      {"-1\nQ", false, "Q"},
      {"10\nQ", false, "Q"},
      // Beyond the range of an int: another answer, not one wrapped to 1.
      {"4294967297\nQ", false, "Q"},
      {"-4294967295\nQ", false, "Q"},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.answer);
    Watershed w;
    w.c.Debug = 1;
    Square(w, {9.999, 10, 12, 11}, {2.5, 2, 0, 3});
    w.Run(t.answer);
    EXPECT_EQ(w.console,
              kInit + surface + kAsk + (t.filled ? bedrock : "") + kMore);
    EXPECT_EQ(w.unread, t.unread);
    EXPECT_EQ(w.Ele(1).zmax, 10);
    EXPECT_EQ(w.Ele(3).zmin, t.filled ? 2 : 0);
    // The plane and the initial water table see the corrected element.
    EXPECT_EQ(w.Ele(4).surfH[0], 10);
    EXPECT_NEAR(w.Y(2 * 4 + 0), 10 - 2.5 - 0.1, 1e-12);
  }
}

TEST(InitializeTerrain, AdjacentPitsLevelAndNeighbourlessElement) {
  Watershed w;
  w.c.Debug = 1;
  Square(w, {5, 5.5, 12, 11});
  w.Tri({XY{5, 5}, XY{6, 5}, XY{5, 6}}, -3, -4, {0, 0, 0});  // no neighbour
  w.Run("0\n");
  // Element 2 meets the raised element 1 at equal height: no sink.
  EXPECT_EQ(w.console, kInit +
                           "\n Ele 1 is sink \tBfore: 5.000000 Corrected "
                           "using:(1)5.500000  (2)11.000000  =(New)5.500000  " +
                           kAsk + kMore);
  EXPECT_EQ(w.Ele(1).zmax, 5.5);
  EXPECT_EQ(w.Ele(2).zmax, 5.5);
  EXPECT_EQ(w.Ele(5).zmax, -3);
  EXPECT_EQ(w.unread, "");
}

// Across a river the bank elevation and the aquifer beneath the channel
// take the place of the element on the other bank.
TEST(InitializeTerrain, RiverBankSinksCompareWithTheSegment) {
  Watershed w;
  w.c.Debug = 1;
  Square(w, {9, 10, 12, 8}, {3, 5, 6, 4});
  w.Segment({1, 1}, {0, 0}, 9.5, 1, 4);
  w.Run("1\n");
  ASSERT_EQ(w.Bed(1).zmin, 4.5);  // 9.5 - (8.5 - 3.5), before corrections
  EXPECT_EQ(w.console, kInit +
                           "\n Ele 1 is sink \tBfore: 9.000000 Corrected "
                           "using:(1)10.000000  (2)9.500000  =(New)9.500000  "
                           "\n Ele 4 is sink \tBfore: 8.000000 Corrected "
                           "using:(1)9.500000  (2)12.000000  =(New)9.500000  " +
                           kAsk +
                           "\n Ele 1 is sink \tBfore: 3.000000 Corrected "
                           "using:(1)5.000000  (2)4.500000  =(New)4.500000  "
                           "\n Ele 4 is sink \tBfore: 4.000000 Corrected "
                           "using:(1)4.500000  (2)6.000000  =(New)4.500000  " +
                           kMore);
  EXPECT_EQ(w.Bed(1).zmin, 4.5);  // bed records are never corrected
  EXPECT_EQ(w.m.Riv[0].zmax, 9.5);
}

TEST(InitializeTerrain, ReversedRiverSlopeReportedAndWaitedFor) {
  for (realtype downstreamBank : {10.5, 10.0}) {
    SCOPED_TRACE(downstreamBank);
    Watershed w;
    w.c.Debug = 1;
    Square(w, {10, 10, 10, 10});
    w.Segment({1, 1}, {0, 0}, 10, 1, 4, 2);
    w.Segment({1, 1}, {2, 2}, downstreamBank, 2, 3, -1);
    w.Run("0\nZ");
    const bool reversed = downstreamBank > 10;
    EXPECT_EQ(w.console,
              kInit + kAsk + kMore +
                  (reversed ? "\n Riv 1 is lower than downstream Riv 2 by "
                              "-0.500000\n\tRiver elevation correction needed"
                            : ""));
    EXPECT_EQ(w.unread, reversed ? "" : "Z");
    EXPECT_EQ(w.m.Riv[0].zmin, 9);
  }
}

// The three console modes on one watershed with two porosity warnings, two
// surface sinks, a bedrock sink and a reversed river slope: at a console
// every warning waits for a key; without a terminal the text stays, nothing
// waits and only the answer is read; in batch mode nothing is read, the
// answer is the default and each kind is printed once with its count.
TEST(InitializeTerrain, ConsoleModes) {
  using D = RunConsole::Dialogue;
  const std::string porosity = "Warning: Porosity value out of bounds";
  const std::string sinks =
      "\n Ele 1 is sink \tBfore: 9.000000 Corrected "
      "using:(1)10.000000  (2)9.500000  =(New)9.500000  "
      "\n Ele 4 is sink \tBfore: 8.000000 Corrected "
      "using:(1)9.500000  (2)12.000000  =(New)9.500000  ";
  const std::string bedrock =
      "\n Ele 1 is sink \tBfore: 3.000000 Corrected "
      "using:(1)5.000000  (2)4.500000  =(New)4.500000  "
      "\n Ele 4 is sink \tBfore: 4.000000 Corrected "
      "using:(1)4.500000  (2)6.000000  =(New)4.500000  ";
  const std::string river =
      kMore + "\n Riv 1 is lower than downstream Riv 2 by -0.500000" +
      "\n\tRiver elevation correction needed";
  const std::string each =
      porosity + porosity + porosity + porosity + sinks + kAsk + bedrock;
  const struct {
    D mode;
    const char* input;  // keys for the warnings, the answer, the waits
    std::string console;
    const char* unread;
    realtype bedrock_zmin;
  } cases[] = {
      {D::kAsk, "abcd1\nQR", each + river, "R", 4.5},
      {D::kNoWait, "1\nQR", each + river, "\nQR", 4.5},
      {D::kBatch, "1\nQR",
       "\n" + porosity + " (4 elements)" +
           "\n Sinks of the ground surface raised to their lowest neighbour "
           "(2 elements)" +
           kAsk + " 0 (batch)" + kMore +
           "\n River segments lower than their downstream segment (1 "
           "segment)" +
           "\n\tRiver elevation correction needed",
       "1\nQR", 3},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(static_cast<int>(t.mode));
    Watershed w;
    w.c.Debug = 1;
    w.m.Soil[0].ThetaR = w.m.Soil[0].ThetaS;  // porosity 0 everywhere
    Square(w, {9, 10, 12, 8}, {3, 5, 6, 4});
    w.Segment({1, 1}, {0, 0}, 9.5, 1, 4, 2);
    w.Segment({1, 1}, {2, 2}, 10, 2, 3, -1);
    w.con.dialogue = t.mode;
    w.Run(t.input);
    EXPECT_EQ(w.console, kInit + t.console);
    EXPECT_EQ(w.unread, t.unread);
    EXPECT_EQ(w.Ele(1).zmin, t.bedrock_zmin);
  }
}

// Without a terminal, an input with nothing in it (a pipe nobody writes to)
// does not hold the run at the terrain question: the answer is no.
TEST(InitializeTerrain, NoTerminalNeverWaitsForAnAnswer) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  FILE* reader = fdopen(fds[0], "r");
  ASSERT_NE(reader, nullptr);
  Watershed w;
  w.c.Debug = 1;
  Square(w, {9, 10, 12, 8}, {3, 5, 6, 4});
  w.con.dialogue = RunConsole::Dialogue::kNoWait;
  w.Run("", "demo", reader);
  EXPECT_EQ(w.Ele(1).zmin, 3);  // bedrock left as it was
  EXPECT_NE(w.console.find(kMore), std::string::npos);
  std::fclose(reader);
  close(fds[1]);
}

// ---------------------------------------------------------------------------
// Initial state.
// ---------------------------------------------------------------------------
TEST(InitializeState, DefaultWaterTableJustBelowTheSurface) {
  Watershed w;
  w.Tri({XY{0, 0}, XY{1, 0}, XY{0, 1}}, 10.05, 10, {2, 0, 0});
  w.Tri({XY{1, 0}, XY{1, 1}, XY{0, 1}}, 12, 4, {0, 1, 0});
  w.Segment({1, 0}, {0, 1}, 11, 1, 2);
  w.Run();
  const int N = 2;
  EXPECT_NEAR(w.Y(GWIdx(w.m, 0)), -0.05, 1e-12);  // not clamped
  EXPECT_DOUBLE_EQ(w.Y(GWIdx(w.m, 1)), 7.9);
  for (int i = 0; i < N; ++i) {
    EXPECT_EQ(w.Y(SurfIdx(w.m, i)), 0);
    EXPECT_EQ(w.Y(UnsatIdx(w.m, i)), 0);
    EXPECT_EQ(w.m.EleIS[i], 0);
    EXPECT_EQ(w.m.EleSnow[i], 0);
    EXPECT_EQ(w.m.EleSnowGrnd[i], 0);
    EXPECT_EQ(w.m.EleSnowCanopy[i], 0);
  }
  EXPECT_EQ(w.Y(RivStgIdx(w.m, 0)), 0);
  // Bed bottom 11 - (11.025 - 7) = 6.975 beneath a channel bottom of 10.
  EXPECT_NEAR(w.Y(RivBedIdx(w.m, 0)), 10 - (11 - (11.025 - 7)) - 0.1, 1e-12);
}

// The unsaturated storage is cut back where the two subsurface stores fill
// the element's depth (4), equality included; the saturated height never.
TEST(InitializeState, TablesWithSubsurfaceReduction) {
  const struct {
    realtype sat, unsat, wantUnsat;
  } cases[] = {{3, 2, 0.98}, {5, 2, 0}, {3, 1, 0.98}, {1, 1, 1}, {4, 0, 0}};
  Watershed w;
  w.c.init_type = 1;
  w.m.Riv_IC.push_back({2, 0.7});
  w.m.NumRivIC = 2;
  const int N = sizeof(cases) / sizeof(cases[0]);
  for (int i = 0; i < N; ++i) {
    w.Tri({XY{0, 0}, XY{1, 0}, XY{0, 1}}, 4, 0, {0, 0, 0});
    w.m.Ele_IC[i] = {0, 0.001 * i, 0.5, 0.01 * i, cases[i].unsat, cases[i].sat};
  }
  w.Segment({0, 0}, {1, 0}, 4, 1, 0);
  w.m.Riv[0].IC = 2;
  w.Run();
  for (int i = 0; i < N; ++i) {
    SCOPED_TRACE(i);
    EXPECT_DOUBLE_EQ(w.Y(UnsatIdx(w.m, i)), cases[i].wantUnsat);
    EXPECT_EQ(w.Y(GWIdx(w.m, i)), cases[i].sat);
    EXPECT_EQ(w.Y(SurfIdx(w.m, i)), 0.01 * i);
    EXPECT_EQ(w.m.EleIS[i], 0.001 * i);
    EXPECT_DOUBLE_EQ(w.m.EleSnowGrnd[i], 0.35);  // VegFrac 0.3
    EXPECT_DOUBLE_EQ(w.m.EleSnowCanopy[i], 0.15);
  }
  EXPECT_EQ(w.Y(RivStgIdx(w.m, 0)), 0.7);
  EXPECT_DOUBLE_EQ(w.Y(RivBedIdx(w.m, 0)), 2.9);  // bed 3 over a bottom at 0
}

TEST(InitializeState, TablesNeedTheUnsaturatedZoneModel) {
  Watershed w;
  w.c.init_type = 1;
  w.m.UnsatMode = 1;
  w.Tri({XY{0, 0}, XY{1, 0}, XY{0, 1}}, 4, 0, {0, 0, 0});
  EXPECT_EQ(w.RunFatal(),
            "\n  Fatal Error: demo.para: unsaturated-zone mode: expected 2 to "
            "start from the initial-condition tables, found 1\n");
}

// Two elements and one segment, as the files in tests/data/init hold them.
void TwoElementsOneSegment(Watershed& w, int initType) {
  w.c.init_type = initType;
  w.Tri({XY{0, 0}, XY{1, 0}, XY{0, 1}}, 10, 0, {2, 0, 0});
  w.Tri({XY{1, 0}, XY{1, 1}, XY{0, 1}}, 10, 0, {0, 1, 0});
  w.Segment({1, 0}, {0, 1}, 10, 1, 2);
}

std::string Project(const char* name) {
  return std::string(ZELM_TEST_DATA) + "/init/" + name;
}

TEST(InitializeState, InitFileInAnyLayoutForAnyOtherType) {
  const struct {
    const char* project;
    int initType;
  } cases[] = {{"conventional", 2}, {"oneline", -1}, {"perline", 7}};
  for (const auto& t : cases) {
    SCOPED_TRACE(t.project);
    Watershed w;
    TwoElementsOneSegment(w, t.initType);
    w.Run("", Project(t.project).c_str());
    EXPECT_EQ(w.console, kInit);
    const realtype want[] = {0.02, 0, 0.3, 0.4, 2.5, 11.5, 0.4, 1.2};
    for (int i = 0; i < 8; ++i) EXPECT_EQ(w.Y(i), want[i]) << i;
    EXPECT_EQ(w.m.EleIS[0], 0.001);
    EXPECT_EQ(w.m.EleIS[1], 0);
    EXPECT_EQ(w.m.EleSnow[0], 0.5);
    EXPECT_DOUBLE_EQ(w.m.EleSnowGrnd[0], 0.35);
    EXPECT_DOUBLE_EQ(w.m.EleSnowCanopy[0], 0.15);
    EXPECT_EQ(w.m.EleSnow[1], 0.2);
  }
}

// The solver's own state, saved by zelm with its time, may dip below 0 by
// round-off; it runs on from there as it was.
TEST(InitializeState, SavedStateKeepsTheSolversRoundOff) {
  Watershed w;
  TwoElementsOneSegment(w, 2);
  w.Run("", Project("saved").c_str());
  EXPECT_EQ(w.Y(1), -1e-12);
  EXPECT_EQ(w.Y(7), 1.2);
}

// A file that is missing, ends early, holds a non-number or a negative
// storage stops the run naming the file and the record; the state is left as
// it was.
TEST(InitializeState, InitFileProblemsStopTheRun) {
  const std::string dir = std::string(ZELM_TEST_DATA) + "/init/";
  const struct {
    const char* project;
    std::string message;
  } cases[] = {
      {"absent", "\n  Fatal Error: " + dir +
                     "absent.init is in use or does not exist!\n"},
      {"short", "\n  Fatal Error: " + dir +
                    "short.init: segment 1, bed-store height: expected a "
                    "number, found end of file\n"},
      {"empty", "\n  Fatal Error: " + dir +
                    "empty.init: element 1, interception storage: expected "
                    "a number, found end of file\n"},
      {"badtoken", "\n  Fatal Error: " + dir +
                       "badtoken.init: element 2, surface water depth: "
                       "expected a number, found \"0.1x\"\n"},
      {"nan", "\n  Fatal Error: " + dir +
                  "nan.init: element 1, snow storage: expected a number, "
                  "found \"nan\"\n"},
      {"negative", "\n  Fatal Error: " + dir +
                       "negative.init: segment 1, bed-store height: expected "
                       "a water storage in metres of 0 or more, found "
                       "\"-0.01\"\n"},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.project);
    Watershed w;
    TwoElementsOneSegment(w, 2);
    EXPECT_EQ(w.RunFatal(Project(t.project).c_str()), t.message);
    for (int i = 0; i < 8; ++i) EXPECT_EQ(w.Y(i), 42) << i;
  }
}

}  // namespace

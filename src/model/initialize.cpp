// Initialization of the watershed model: element and segment geometry, the
// calibrated parameters, the aquifers beneath the rivers, the optional
// terrain checks, the surface planes of the elements and the initial state.
#include "model/initialize.hpp"

#include <poll.h>

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <memory>
#include <string>

#include "io/read_alloc.hpp"
#include "model/fatal.hpp"
#include "model/model.hpp"
#include "model/outputs.hpp"
#include "model/rhs.hpp"

namespace {

// Start of the minimum search of the pit filling: higher than any terrain.
constexpr realtype kNoLowerNeighbour = 10000000;

// River code of an edge along segment m (1-based) is -4*m; the codes -4m to
// -4m-3 name segment m (integer division truncates toward zero).
bool IsRiverCode(int bc) { return bc <= -4; }
int RiverOfCode(int bc) { return -(bc / 4); }

// The operator confirms a warning or a report with one key; at the end of
// the input the run goes on at once.
void WaitForKey(RunConsole& con) {
  std::fflush(con.out);
  (void)std::fgetc(con.in);
}

using Dialogue = RunConsole::Dialogue;

// Counts one more element or segment under a warning.
void Count(RunConsole& con, const char* text) {
  for (auto& w : con.warnings) {
    if (w.first == text) {
      ++w.second;
      return;
    }
  }
  con.warnings.emplace_back(text, 1);
}

// A warning about one element: counted; printed at once unless the run is
// in batch mode, and confirmed with a key only at an operator's console.
void Warn(RunConsole& con, const char* text) {
  Count(con, text);
  if (con.dialogue == Dialogue::kBatch) return;
  std::fputs(text, con.out);
  if (con.dialogue == Dialogue::kAsk) WaitForKey(con);
}

// In batch mode, each kind of warning counted since `from`, once.
void PrintCounted(RunConsole& con, std::size_t from, const char* noun) {
  if (con.dialogue != Dialogue::kBatch) return;
  for (std::size_t k = from; k < con.warnings.size(); ++k) {
    const auto& w = con.warnings[k];
    std::fprintf(con.out, "\n%s (%d %s%s)", w.first.c_str(), w.second, noun,
                 w.second == 1 ? "" : "s");
  }
}

// Twice the signed area of the triangle n0 n1 n2 is left - right.
struct AreaTerms {
  realtype left, right;
};
AreaTerms TwiceAreaTerms(const nodes& n0, const nodes& n1, const nodes& n2) {
  return {(n2.y - n0.y) * (n1.x - n0.x), (n2.x - n0.x) * (n1.y - n0.y)};
}

realtype SegmentLength(const nodes& F, const nodes& T) {
  return std::sqrt((F.y - T.y) * (F.y - T.y) + (F.x - T.x) * (F.x - T.x));
}

// True when the vertices of the triangle lie on one line to within the
// precision of their coordinates: twice the area is not larger than what
// rounding each coordinate (to half a unit in its last place) and rounding
// the area's own products can change it, so not even its orientation is
// determined. Collinear points written in decimal at map-grid coordinates
// fall here although their binary values are not exactly on one line.
bool Collinear(const nodes& n0, const nodes& n1, const nodes& n2) {
  const realtype u = std::numeric_limits<realtype>::epsilon() / 2;
  const AreaTerms t = TwiceAreaTerms(n0, n1, n2);
  realtype largest = 0, sides = 0;
  const nodes* v[3] = {&n0, &n1, &n2};
  for (int k = 0; k < 3; ++k) {
    const nodes& a = *v[k];
    const nodes& b = *v[(k + 1) % 3];
    largest = std::fmax(largest, std::fmax(std::fabs(a.x), std::fabs(a.y)));
    sides += std::fabs(a.x - b.x) + std::fabs(a.y - b.y);
  }
  const realtype uncertainty =
      (3 + 16 * u) * u * (std::fabs(t.left) + std::fabs(t.right)) +
      2 * u * largest * sides;
  return std::fabs(t.left - t.right) <= uncertainty;
}

std::string Num(int v) { return std::to_string(v); }

// Neighbour j of an element lies across the edge opposite vertex j, and
// names the element back across the same edge: the flux one side computes
// for that edge is the one the other side receives.
void CheckNeighbours(const char* filename, const model_data_structure& m) {
  const std::string file = std::string(filename) + ".mesh";
  for (int i = 0; i < m.NumEle; ++i) {
    const element& e = m.Ele[i];
    for (int j = 0; j < 3; ++j) {
      const int n = e.nabr[j];
      if (n < 1) continue;
      const int a = e.node[(j + 1) % 3], b = e.node[(j + 2) % 3];
      const element& o = m.Ele[n - 1];
      // Two meshes' worth of nodes may lie at one position (a mesh written
      // element by element): a vertex is shared when its position is.
      auto at = [&](int p, int q) {
        const nodes& u = m.Node[p - 1];
        const nodes& v = m.Node[q - 1];
        return u.x == v.x && u.y == v.y;
      };
      int third = -1;  // the vertex of the neighbour off the shared edge
      int shared = 0;
      for (int v = 0; v < 3; ++v) {
        if (at(o.node[v], a) || at(o.node[v], b)) {
          ++shared;
        } else {
          third = v;
        }
      }
      if (shared != 2 || third < 0) {
        Refuse(file, "element " + Num(i + 1) + ", neighbour " + Num(j + 1),
               "expected an element across the edge of nodes " + Num(a) +
                   " and " + Num(b) + " (opposite vertex " + Num(j + 1) +
                   "), found element " + Num(n) + " with nodes " +
                   Num(o.node[0]) + ", " + Num(o.node[1]) + " and " +
                   Num(o.node[2]));
      }
      if (o.nabr[third] != i + 1) {
        Refuse(file, "element " + Num(n) + ", neighbour " + Num(third + 1),
               "expected element " + Num(i + 1) + ", which names element " +
                   Num(n) + " across their shared edge of nodes " + Num(a) +
                   " and " + Num(b) + ", found " + Num(o.nabr[third]));
      }
    }
  }
}

// The saturated zone lies between the aquifer bottom and the ground surface
// of every element, and beneath every channel between the bed and the
// aquifer bottom its banks give it; the laws divide by these thicknesses.
void CheckAquiferThickness(const char* filename, const model_data_structure& m,
                           const globalCal& cal) {
  auto thickness = [&](const element& e) {
    realtype top = 0, bottom = 0;
    for (int v = 0; v < 3; ++v) {
      top += m.Node[e.node[v] - 1].zmax;
      bottom += m.Node[e.node[v] - 1].zmin;
    }
    return top / 3 - bottom / 3;
  };
  for (int i = 0; i < m.NumEle; ++i) {
    const element& e = m.Ele[i];
    const realtype d = thickness(e);
    if (d > 0) continue;
    char found[64];
    std::snprintf(found, sizeof found, "%.10g", d);
    Refuse(std::string(filename) + ".mesh",
           "element " + Num(i + 1) + ", ground surface",
           "expected a mean ground surface above the mean aquifer bottom of "
           "nodes " +
               Num(e.node[0]) + ", " + Num(e.node[1]) + " and " +
               Num(e.node[2]) + ", found an aquifer " + found + " m thick");
  }
  for (int k = 0; k < m.NumRiv; ++k) {
    const river_segment& r = m.Riv[k];
    const int left = r.LeftEle >= 1 ? r.LeftEle : r.RightEle;
    const int right = r.RightEle >= 1 ? r.RightEle : r.LeftEle;
    if (left < 1) continue;  // no bank at all: refused with the segment
    const realtype banks =
        0.5 * (thickness(m.Ele[left - 1]) + thickness(m.Ele[right - 1]));
    const realtype depth = m.Riv_Shape[r.shape - 1].depth * cal.rivDepth;
    if (depth < banks) continue;
    char text[128];
    std::snprintf(text, sizeof text,
                  "expected a bank-full depth below the mean aquifer thickness "
                  "of its banks (%.10g m), found %.10g m",
                  banks, depth);
    Refuse(std::string(filename) + ".riv",
           "segment " + Num(k + 1) + ", channel depth", text);
  }
}

// The laws divide by element areas and segment lengths, so a triangle whose
// vertices lie on one line (or coincide) and a segment whose two nodes share
// a position describe no flow. Checked before anything is changed or asked.
void CheckGeometry(const char* filename, const model_data_structure& m,
                   const globalCal& cal) {
  for (int i = 0; i < m.NumEle; ++i) {
    const element& e = m.Ele[i];
    if (Collinear(m.Node[e.node[0] - 1], m.Node[e.node[1] - 1],
                  m.Node[e.node[2] - 1])) {
      Refuse(std::string(filename) + ".mesh",
             "element " + std::to_string(i + 1) + ", vertices",
             "expected three nodes enclosing an area, found nodes " +
                 std::to_string(e.node[0]) + ", " + std::to_string(e.node[1]) +
                 " and " + std::to_string(e.node[2]) + " on one line");
    }
    // Edge j lies opposite vertex j and its outward direction follows from
    // counter-clockwise vertices; clockwise ones give a negative area.
    const AreaTerms t = TwiceAreaTerms(
        m.Node[e.node[0] - 1], m.Node[e.node[1] - 1], m.Node[e.node[2] - 1]);
    if (t.left - t.right < 0) {
      Refuse(std::string(filename) + ".mesh",
             "element " + std::to_string(i + 1) + ", vertices",
             "expected nodes in counter-clockwise order, found nodes " +
                 std::to_string(e.node[0]) + ", " + std::to_string(e.node[1]) +
                 " and " + std::to_string(e.node[2]) + " running clockwise");
    }
  }
  CheckNeighbours(filename, m);
  CheckAquiferThickness(filename, m, cal);
  for (int k = 0; k < m.NumRiv; ++k) {
    const river_segment& r = m.Riv[k];
    if (SegmentLength(m.Node[r.FromNode - 1], m.Node[r.ToNode - 1]) == 0) {
      Refuse(std::string(filename) + ".riv",
             "segment " + std::to_string(k + 1) + ", from and to nodes",
             "expected two nodes at different positions, found nodes " +
                 std::to_string(r.FromNode) + " and " +
                 std::to_string(r.ToNode) + " at one position");
    }
  }
}

void AllocateTables(Model_Data DS) {
  const std::size_t ne = DS->NumEle, nr = DS->NumRiv;
  DS->FluxSurf.assign(ne, {});
  DS->FluxSub.assign(ne, {});
  DS->FluxRiv.assign(nr, {});
  DS->EleET.assign(ne, {});
  for (auto a : kElementArrays) (DS->*a).assign(ne, 0.0);
}

// One accumulator per result-file slot, one entry per column of that file:
// the river slots (fluxes, stage, bed) hold one entry per segment.
void AllocateAccumulators(Model_Data DS) {
  for (int k = 0; k < kNumAccumulators; ++k) {
    const bool river = kResultOutputs[k].river;
    DS->PrintVar[k].assign(river ? DS->NumRiv : DS->NumEle, 0.0);
  }
}

// Geometry of element i from its vertices, and its parameters from its
// soil, geology and land-cover classes times the global multipliers.
void AssembleElement(Model_Data DS, const globalCal& cal, int i,
                     RunConsole& con) {
  element& e = DS->Ele[i];
  const nodes& n0 = DS->Node[e.node[0] - 1];
  const nodes& n1 = DS->Node[e.node[1] - 1];
  const nodes& n2 = DS->Node[e.node[2] - 1];

  // Signed: counter-clockwise vertices give a positive area.
  const AreaTerms t = TwiceAreaTerms(n0, n1, n2);
  e.area = 0.5 * (t.left - t.right);
  e.zmax = (n0.zmax + n1.zmax + n2.zmax) / 3;
  e.zmin = (n0.zmin + n1.zmin + n2.zmin) / 3;
  // Edge j lies opposite vertex j.
  e.edge[0] =
      std::sqrt((n1.y - n2.y) * (n1.y - n2.y) + (n1.x - n2.x) * (n1.x - n2.x));
  e.edge[1] =
      std::sqrt((n2.y - n0.y) * (n2.y - n0.y) + (n2.x - n0.x) * (n2.x - n0.x));
  e.edge[2] =
      std::sqrt((n0.y - n1.y) * (n0.y - n1.y) + (n0.x - n1.x) * (n0.x - n1.x));
  e.x = (n0.x + n1.x + n2.x) / 3;
  e.y = (n0.y + n1.y + n2.y) / 3;

  const soils& s = DS->Soil[e.soil - 1];
  const geol& g = DS->Geol[e.geol - 1];
  const LC& l = DS->LandC[e.LC - 1];
  e.KsatH = g.KsatH * cal.KsatH;
  e.KsatV = g.KsatV * cal.KsatV;
  e.infKsatV = s.KsatV * cal.infKsatV;
  // The soil table already holds the calibrated water contents.
  e.Porosity = s.ThetaS - s.ThetaR;
  if (e.Porosity > 1 || e.Porosity == 0) {
    Warn(con, "Warning: Porosity value out of bounds");
  }
  e.Alpha = s.Alpha * cal.Alpha;
  e.Beta = s.Beta * cal.Beta;
  e.hAreaF = s.hAreaF * cal.hAreaF;
  e.vAreaF = g.vAreaF * cal.vAreaF;
  e.macKsatV = s.macKsatV * cal.macKsatV;
  e.macKsatH = g.macKsatH * cal.macKsatH;
  e.macD = g.macD * cal.macD;
  e.infD = s.infD * cal.infD;
  e.RzD = l.RzD * cal.RzD;
  e.LAImax = l.LAImax;
  e.Rmin = l.Rmin;
  e.Rs_ref = l.Rs_ref;
  e.Albedo = l.Albedo * cal.Albedo;
  if (e.Albedo > 1) {
    Warn(con, "Warning: Albedo out of bounds");
  }
  e.VegFrac = l.VegFrac * cal.VegFrac;
  e.Rough = l.Rough * cal.Rough;
  e.windH = DS->windH[e.WindVel - 1];
}

// Segment i: the river codes of its bank edges, its geometry and calibrated
// channel parameters, and the record of the aquifer beneath it.
void AssembleSegment(const char* filename, Model_Data DS, const globalCal& cal,
                     int i) {
  river_segment& r = DS->Riv[i];
  const int m = i + 1;
  const bool hasLeft = r.LeftEle >= 1, hasRight = r.RightEle >= 1;
  if (!hasLeft && !hasRight) {
    Refuse(std::string(filename) + ".riv", "segment " + std::to_string(m),
           "expected at least one bank element, found none");
  }

  // Only two existing banks can share an edge: a river along the domain
  // boundary leaves the codes of its one bank's edges as given.
  if (hasLeft && hasRight) {
    element& L = DS->Ele[r.LeftEle - 1];
    element& R = DS->Ele[r.RightEle - 1];
    for (int j = 0; j < 3; ++j) {
      if (L.nabr[j] == r.RightEle) L.BC[j] = -4 * m;
      if (R.nabr[j] == r.LeftEle) R.BC[j] = -4 * m;
    }
  }

  const nodes& F = DS->Node[r.FromNode - 1];
  const nodes& T = DS->Node[r.ToNode - 1];
  r.x = (T.x + F.x) / 2;
  r.y = (T.y + F.y) / 2;
  r.zmax = (T.zmax + F.zmax) / 2;
  const river_shape& shape = DS->Riv_Shape[r.shape - 1];
  r.depth = shape.depth * cal.rivDepth;
  r.coeff = shape.coeff * cal.rivShapeCoeff;
  r.zmin = r.zmax - r.depth;
  r.Length = SegmentLength(F, T);
  const river_material& mat = DS->Riv_Mat[r.material - 1];
  r.KsatH = mat.KsatH * cal.rivKsatH;
  r.KsatV = mat.KsatV * cal.rivKsatV;
  r.bedThick = mat.bedThick * cal.rivbedThick;
  r.Rough = mat.Rough * cal.rivRough;

  // The aquifer beneath the channel takes the mean of its banks; a missing
  // bank stands in for the existing one, so the mean is that bank's value.
  const element& L = DS->Ele[(hasLeft ? r.LeftEle : r.RightEle) - 1];
  const element& R = DS->Ele[(hasRight ? r.RightEle : r.LeftEle) - 1];
  element& bed = DS->Ele[BedEleIdx(*DS, i)];
  bed.zmax = r.zmin;
  bed.zmin = r.zmax - (0.5 * (L.zmax + R.zmax) - 0.5 * (L.zmin + R.zmin));
  const realtype meanMacD = 0.5 * (L.macD + R.macD);
  bed.macD = meanMacD > r.depth ? meanMacD - r.depth : 0;
  bed.macKsatH = 0.5 * (L.macKsatH + R.macKsatH);
  bed.vAreaF = 0.5 * (L.vAreaF + R.vAreaF);
  bed.KsatH = 0.5 * (L.KsatH + R.KsatH);
  bed.Porosity = 0.5 * (L.Porosity + R.Porosity);
}

// An edge with a neighbour whose code is a river code is read as lying along
// that segment by the terrain checks, the surface planes and the fluxes; a
// code naming a segment the network does not have would send them past the
// river table.
void CheckRiverCodes(const char* filename, const model_data_structure& m) {
  for (int i = 0; i < m.NumEle; ++i) {
    const element& e = m.Ele[i];
    for (int j = 0; j < 3; ++j) {
      if (e.nabr[j] < 1 || !IsRiverCode(e.BC[j]) ||
          RiverOfCode(e.BC[j]) <= m.NumRiv) {
        continue;
      }
      const std::string expected =
          m.NumRiv > 0
              ? "expected -3 or more, or a river code from -4 to " +
                    std::to_string(-4 * m.NumRiv - 3)
              : std::string("expected -3 or more in a model without rivers");
      Refuse(std::string(filename) + ".att",
             "element " + std::to_string(i + 1) + ", boundary code " +
                 std::to_string(j + 1),
             expected + ", found " + std::to_string(e.BC[j]));
    }
  }
}

// Value that edge j of element e offers to the pit test: the neighbour's
// elevation, or across a river the segment's bank elevation (surface) or the
// bottom of the aquifer beneath it (bedrock).
realtype Offered(const model_data_structure& m, const element& e, int j,
                 bool bedrock) {
  if (IsRiverCode(e.BC[j])) {
    const int s = RiverOfCode(e.BC[j]);
    return bedrock ? m.Ele[BedEleIdx(m, s - 1)].zmin : m.Riv[s - 1].zmax;
  }
  const element& n = m.Ele[e.nabr[j] - 1];
  return bedrock ? n.zmin : n.zmax;
}

// Raises every element that lies strictly below all that its neighbours
// offer to the lowest of them, in element order, each raise seen by the
// elements tested after it. An element without neighbours has nothing to
// compare with and stays as it is.
void FillPits(Model_Data DS, bool bedrock, RunConsole& con) {
  const bool each = con.dialogue != Dialogue::kBatch;
  for (int i = 0; i < DS->NumEle; ++i) {
    element& e = DS->Ele[i];
    realtype& z = bedrock ? e.zmin : e.zmax;
    bool hasNeighbour = false, cleared = false;
    for (int j = 0; j < 3 && !cleared; ++j) {
      if (e.nabr[j] < 1) continue;
      hasNeighbour = true;
      cleared = z - Offered(*DS, e, j, bedrock) >= 0;
    }
    if (!hasNeighbour || cleared) continue;
    Count(con, bedrock ? " Sinks of the aquifer bottom raised to their lowest "
                         "neighbour"
                       : " Sinks of the ground surface raised to their lowest "
                         "neighbour");
    if (each) std::fprintf(con.out, "\n Ele %d is sink ", i + 1);
    if (each) std::fprintf(con.out, "\tBfore: %lf Corrected using:", z);
    realtype lowest = kNoLowerNeighbour;
    for (int j = 0; j < 3; ++j) {
      if (e.nabr[j] < 1) continue;
      const realtype v = Offered(*DS, e, j, bedrock);
      if (v < lowest) lowest = v;
      if (each) std::fprintf(con.out, "(%d)%lf  ", j + 1, v);
    }
    z = lowest;
    if (each) std::fprintf(con.out, "=(New)%lf  ", z);
  }
}

// The operator's answer to the bedrock question, taken from the stream as an
// integer conversion takes it: white space skipped, an optional sign, the
// digits, and the first character after them left unread. Yes only for the
// number 1; a number beyond the range of an int is another answer rather
// than one wrapped around to 1.
bool AnswerIsYes(FILE* in) {
  int c = std::fgetc(in);
  while (c != EOF && std::isspace(static_cast<unsigned char>(c))) {
    c = std::fgetc(in);
  }
  bool negative = false;
  if (c == '+' || c == '-') {
    negative = c == '-';
    c = std::fgetc(in);
  }
  bool anyDigit = false;
  std::string significant;  // the digits after leading zeros, at most two
  while (c != EOF && std::isdigit(static_cast<unsigned char>(c))) {
    anyDigit = true;
    if ((c != '0' || !significant.empty()) && significant.size() < 2) {
      significant.push_back(static_cast<char>(c));
    }
    c = std::fgetc(in);
  }
  if (c != EOF) std::ungetc(c, in);
  return anyDigit && !negative && significant == "1";
}

// Without a terminal the answer is read only when it is already there (a
// file, or a pipe a script has written to): an input that has nothing to
// give, like a pipe nobody writes to, must not hold the run.
bool AnswerWaiting(FILE* in) {
  pollfd p{fileno(in), POLLIN, 0};
  return poll(&p, 1, 0) > 0;
}

// Terrain consistency: fills surface pits, asks whether aquifer bottoms are
// to be filled too, and reports channels whose bed rises downstream. In
// batch mode the question takes its default (no) and the sinks and reversed
// slopes are summed up in one line each; without a terminal an answer
// already given (by a script) is read, but nothing waits for one or for a
// key.
void CheckTerrain(Model_Data DS, RunConsole& con) {
  std::size_t counted = con.warnings.size();
  FillPits(DS, false, con);
  PrintCounted(con, counted, "element");
  std::fputs("\n Do you want to correct Bed Rock Elev too (1[y]/0[n])",
             con.out);
  std::fflush(con.out);
  if (con.dialogue == Dialogue::kBatch) {
    std::fputs(" 0 (batch)", con.out);
  } else if ((con.dialogue == Dialogue::kAsk || AnswerWaiting(con.in)) &&
             AnswerIsYes(con.in)) {
    counted = con.warnings.size();
    FillPits(DS, true, con);
    PrintCounted(con, counted, "element");
  }
  // Takes the line end after the answer (or the character that was no
  // number), so the run does not stop at the report's wait.
  if (con.dialogue == Dialogue::kAsk) (void)std::fgetc(con.in);
  std::fputs("\nHit any key to see more details", con.out);
  bool reported = false;
  counted = con.warnings.size();
  for (int i = 0; i < DS->NumRiv; ++i) {
    const river_segment& r = DS->Riv[i];
    if (IsOutlet(r)) continue;
    const river_segment& d = DS->Riv[r.down - 1];
    if (d.zmin > r.zmin) {
      Count(con, " River segments lower than their downstream segment");
      if (con.dialogue != Dialogue::kBatch) {
        std::fprintf(con.out,
                     "\n Riv %d is lower than downstream Riv %d by %lf", i + 1,
                     r.down, r.zmin - d.zmin);
      }
      reported = true;
    }
  }
  PrintCounted(con, counted, "segment");
  if (reported) {
    std::fputs("\n\tRiver elevation correction needed", con.out);
    if (con.dialogue == Dialogue::kAsk) WaitForKey(con);
  }
}

// The three points spanning the terrain plane of element i, one per edge,
// and the plane's gradient.
void SurfacePlane(Model_Data DS, int i) {
  element& e = DS->Ele[i];
  for (int j = 0; j < 3; ++j) {
    if (e.nabr[j] >= 1 && IsRiverCode(e.BC[j])) {
      const river_segment& s = DS->Riv[RiverOfCode(e.BC[j]) - 1];
      e.surfH[j] = s.zmax;
      e.surfX[j] = s.x;
      e.surfY[j] = s.y;
    } else if (e.nabr[j] >= 1) {
      const element& n = DS->Ele[e.nabr[j] - 1];
      e.surfH[j] = n.zmax;
      e.surfX[j] = n.x;
      e.surfY[j] = n.y;
    } else {
      // A boundary edge mirrors the centroid through the edge's midpoint at
      // the element's own elevation; its code names a boundary series, never
      // a river.
      const nodes& a = DS->Node[e.node[(j + 1) % 3] - 1];
      const nodes& b = DS->Node[e.node[(j + 2) % 3] - 1];
      const realtype distX = e.x - (a.x + b.x) / 2;
      const realtype distY = e.y - (a.y + b.y) / 2;
      e.surfH[j] = e.zmax;
      e.surfX[j] = e.x - 2 * distX;
      e.surfY[j] = e.y - 2 * distY;
    }
  }
  PlaneGradient(e);
}

// Snow lies on the ground and on the canopy in the vegetated fraction.
void SplitSnow(Model_Data DS, int i) {
  const realtype v = DS->Ele[i].VegFrac;
  DS->EleSnowGrnd[i] = (1 - v) * DS->EleSnow[i];
  DS->EleSnowCanopy[i] = DS->EleSnow[i] * v;
}

// Water table of the aquifer beneath segment k, 0.1 below the channel bed.
realtype DefaultBedStore(const model_data_structure& m, int k) {
  const element& bed = m.Ele[BedEleIdx(m, k)];
  return bed.zmax - bed.zmin - 0.1;
}

// The initial state of the .init file into the land-surface arrays and the
// state vector.
}  // namespace

bool SaturatedHeightInAquifer(const element& e, realtype sat) {
  return sat <= 2 * (e.zmax - e.zmin);
}

int PondSaturatedZonesFarAboveTheGround(const model_data_structure& m,
                                        realtype* y) {
  int count = 0;
  for (int i = 0; i < m.NumEle; ++i) {
    const element& e = m.Ele[i];
    realtype& sat = y[GWIdx(m, i)];
    if (SaturatedHeightInAquifer(e, sat)) continue;
    const realtype aq = e.zmax - e.zmin;
    y[SurfIdx(m, i)] += e.Porosity * (sat - aq);
    sat = aq;
    ++count;
  }
  return count;
}

void ReportPondedSaturatedZones(RunConsole& con, const std::string& file,
                                int count) {
  if (count == 0) return;
  std::fprintf(con.out,
               "\n %s: saturated zones standing more than their aquifer's "
               "thickness above the ground read as a full aquifer and ponded "
               "water (%d element%s)",
               file.c_str(), count, count == 1 ? "" : "s");
}

namespace {

void ApplyInitFile(const char* filename, Model_Data DS, realtype* y,
                   RunConsole& con) {
  const InitFileState st = ReadInitFile(filename, *DS);
  const int N = DS->NumEle, R = DS->NumRiv;
  for (int i = 0; i < N; ++i) {
    DS->EleIS[i] = st.ele[i][0];
    DS->EleSnow[i] = st.ele[i][1];
    SplitSnow(DS, i);
    y[SurfIdx(*DS, i)] = st.ele[i][2];
    y[UnsatIdx(*DS, i)] = st.ele[i][3];
    y[GWIdx(*DS, i)] = st.ele[i][4];
  }
  for (int k = 0; k < R; ++k) {
    y[RivStgIdx(*DS, k)] = st.riv[k][0];
    y[RivBedIdx(*DS, k)] = st.riv[k][1];
  }
  ReportPondedSaturatedZones(con, std::string(filename) + ".init",
                             PondSaturatedZonesFarAboveTheGround(*DS, y));
}

void InitialState(const char* filename, Model_Data DS, const Control_Data* CS,
                  N_Vector CV_Y, RunConsole& con) {
  realtype* y = NV_DATA_S(CV_Y);
  const int N = DS->NumEle, R = DS->NumRiv;
  if (CS->init_type == 0) {
    for (int i = 0; i < N; ++i) {
      const element& e = DS->Ele[i];
      DS->EleIS[i] = 0;
      DS->EleSnow[i] = 0;
      SplitSnow(DS, i);
      y[SurfIdx(*DS, i)] = 0;
      y[UnsatIdx(*DS, i)] = 0;
      // Water table 0.1 below the ground surface.
      y[GWIdx(*DS, i)] = e.zmax - e.zmin - 0.1;
    }
    for (int k = 0; k < R; ++k) {
      y[RivStgIdx(*DS, k)] = 0;
      y[RivBedIdx(*DS, k)] = DefaultBedStore(*DS, k);
    }
  } else if (CS->init_type == 1) {
    // The initial-condition tables describe the stores of the
    // unsaturated-zone model that the state vector is laid out for.
    if (DS->UnsatMode != 2) {
      Refuse(std::string(filename) + ".para", "unsaturated-zone mode",
             "expected 2 to start from the initial-condition tables, found " +
                 std::to_string(DS->UnsatMode));
    }
    for (int i = 0; i < N; ++i) {
      const element& e = DS->Ele[i];
      const element_IC& ic = DS->Ele_IC[i];
      DS->EleIS[i] = ic.interception;
      DS->EleSnow[i] = ic.snow;
      SplitSnow(DS, i);
      // A water table above the ground is squeezed into the aquifer (the
      // unsaturated store gives way, below); one standing higher above the
      // ground than the aquifer is thick describes no aquifer there.
      if (ic.sat > 2 * (e.zmax - e.zmin)) {
        Refuse(std::string(filename) + ".att",
               Cat("element ", i + 1, ", initial saturated height"),
               Cat("expected a height at most twice the element's aquifer "
                   "thickness (",
                   e.zmax - e.zmin, " m from its bottom to its ground), found ",
                   ic.sat));
      }
      y[SurfIdx(*DS, i)] = ic.surf;
      y[UnsatIdx(*DS, i)] = ic.unsat;
      y[GWIdx(*DS, i)] = ic.sat;
      // Subsurface stores that fill the whole depth leave the unsaturated
      // zone just short of what the saturated zone leaves free.
      if (y[GWIdx(*DS, i)] + y[UnsatIdx(*DS, i)] >= e.zmax - e.zmin) {
        y[UnsatIdx(*DS, i)] = ((e.zmax - e.zmin) - y[GWIdx(*DS, i)]) * 0.98;
        if (y[UnsatIdx(*DS, i)] < 0) y[UnsatIdx(*DS, i)] = 0;
      }
    }
    for (int k = 0; k < R; ++k) {
      y[RivStgIdx(*DS, k)] = DS->Riv_IC[DS->Riv[k].IC - 1].value;
      y[RivBedIdx(*DS, k)] = DefaultBedStore(*DS, k);
    }
  } else {
    ApplyInitFile(filename, DS, y, con);
  }
}

}  // namespace

void initialize(const char* filename, Model_Data DS, Control_Data* CS,
                N_Vector CV_Y, RunConsole& con) {
  const globalCal& cal = CS->Cal;
  std::fputs("\nInitializing data structure ... ", con.out);
  CheckGeometry(filename, *DS, cal);

  AllocateTables(DS);

  for (int k = 0; k < DS->NumSoil; ++k) {
    DS->Soil[k].ThetaS *= cal.Porosity;
    DS->Soil[k].ThetaR *= cal.Porosity;
  }

  const std::size_t counted = con.warnings.size();
  for (int i = 0; i < DS->NumEle; ++i) AssembleElement(DS, cal, i, con);
  PrintCounted(con, counted, "element");
  for (int i = 0; i < DS->NumRiv; ++i) AssembleSegment(filename, DS, cal, i);
  CheckRiverCodes(filename, *DS);

  // Forcing calibration: series values are scaled once, stamps never.
  for (int k = 0; k < DS->NumPrep; ++k) {
    for (auto& row : DS->TSD_Prep[k].TS) row[1] *= cal.Prep;
  }
  for (int k = 0; k < DS->NumTemp; ++k) {
    for (auto& row : DS->TSD_Temp[k].TS) row[1] *= cal.Temp;
  }

  AllocateAccumulators(DS);

  if (CS->Debug == 1) CheckTerrain(DS, con);

  for (int i = 0; i < DS->NumEle; ++i) SurfacePlane(DS, i);
  PrepareRhs(DS);

  InitialState(filename, DS, CS, CV_Y, con);
}

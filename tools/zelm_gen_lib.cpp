// The project generator: the layout of the valley, its terrain, classes,
// river network and weather, and the writing of the ten project files.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <numbers>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include "zelm_gen.hpp"

namespace zelm_gen {

namespace detail {

constexpr double kPi = std::numbers::pi;
constexpr double kSecondsPerDay = 86400;

double Sq(double v) { return v * v; }
double Clamp(double v, double lo, double hi) {
  return std::min(hi, std::max(lo, v));
}

// Counter-based random numbers: a value depends only on the seed, a stream
// number and a counter, so draws never depend on the order of generation.
std::uint64_t Mix(std::uint64_t z) {
  z += 0x9e3779b97f4a7c15ULL;
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}
double Uniform(std::uint64_t seed, std::uint64_t stream, std::uint64_t n) {
  const std::uint64_t h = Mix(Mix(Mix(seed) ^ stream) ^ n);
  return static_cast<double>(h >> 11) * 0x1.0p-53;  // [0, 1)
}

// Smooth random field in [0, 1) with features of the given size (metres):
// value noise on a lattice, blended with a smooth step.
double Field(std::uint64_t seed, std::uint64_t stream, double x, double y,
             double size) {
  const double gx = x / size, gy = y / size;
  const double fx = std::floor(gx), fy = std::floor(gy);
  const auto ix = static_cast<std::int64_t>(fx);
  const auto iy = static_cast<std::int64_t>(fy);
  auto corner = [&](std::int64_t a, std::int64_t b) {
    const auto key = (static_cast<std::uint64_t>(a) << 32) ^
                     static_cast<std::uint64_t>(b & 0xffffffff);
    return Uniform(seed, stream, key);
  };
  auto smooth = [](double s) { return s * s * (3 - 2 * s); };
  const double sx = smooth(gx - fx), sy = smooth(gy - fy);
  const double v0 = corner(ix, iy) * (1 - sx) + corner(ix + 1, iy) * sx;
  const double v1 = corner(ix, iy + 1) * (1 - sx) + corner(ix + 1, iy + 1) * sx;
  return v0 * (1 - sy) + v1 * sy;
}

// Streams of random numbers.
enum Stream : std::uint64_t {
  kRoughness = 1,
  kLandCoverMap,
  kSoilMap,
  kMacroporeMap,
  kStormGap,
  kStormLength,
  kStormDepth,
  kTempAnomaly,
  kWindAnomaly,
};

// Ground surface of the valley before roughness.
struct Terrain {
  double xc = 0;          // channel position across the valley
  double z0 = 300;        // channel bank elevation at the mouth
  double sx = 0, sy = 0;  // hillslope and valley-floor slopes
  bool side_valley = false;
  double trib_y = 0, trib_width = 0, trib_depth = 0;

  double Surface(double x, double y) const {
    double z = z0 + sy * y + sx * std::fabs(x - xc);
    if (side_valley && x < xc) {
      // A trough on the left hillslope, deepest halfway between channel and
      // ridge and vanishing at both, so the ridge keeps its height and the
      // tributary falls towards the main channel all along its course.
      const double s = (xc - x) / xc;
      z -= trib_depth * std::sin(kPi * s) *
           std::exp(-Sq((y - trib_y) / trib_width));
    }
    return z;
  }
  // Aquifer thickness: deepest under the valley floor.
  double Thickness(double x) const {
    return 2.5 + 2.0 * (1 - std::fabs(x - xc) / xc);
  }
};

// A storm: start and duration in days, depth in metres.
struct Storm {
  double start = 0, duration = 0, depth = 0;
};

std::vector<Storm> Storms(std::uint64_t seed, double span) {
  std::vector<Storm> storms;
  // The first storm comes early, so that even a run of one day sees rain.
  double t = 0.2 + 0.3 * Uniform(seed, kStormGap, 0);
  for (std::uint64_t k = 0; t < span; ++k) {
    Storm s;
    s.start = t;
    s.duration = (4 + 20 * Uniform(seed, kStormLength, k)) / 24;
    // Exponential storm depths, mean 12 mm, within 2 mm and 50 mm.
    s.depth = Clamp(-0.012 * std::log(1 - Uniform(seed, kStormDepth, k)), 0.002,
                    0.05);
    storms.push_back(s);
    // Exponential dry spells, mean 3.5 days, at least half a day.
    t += s.duration +
         std::max(0.5, -3.5 * std::log(1 - Uniform(seed, kStormGap, k + 1)));
  }
  return storms;
}

// Rain rate (m/day) of a triangular storm hyetograph at time t (days).
double StormRate(const std::vector<Storm>& storms, double t) {
  double r = 0;
  for (const Storm& s : storms) {
    if (t <= s.start || t >= s.start + s.duration) continue;
    const double peak = 2 * s.depth / s.duration;
    const double u = (t - s.start) / s.duration;
    r += peak * (1 - std::fabs(2 * u - 1));
  }
  return r;
}

// Cloudiness: 1 during a storm, fading over a quarter day on either side.
double Cloud(const std::vector<Storm>& storms, double t) {
  double c = 0;
  for (const Storm& s : storms) {
    double d = 0;
    if (t < s.start) d = s.start - t;
    if (t > s.start + s.duration) d = t - s.start - s.duration;
    c = std::max(c, 1 - d / 0.25);
  }
  return Clamp(c, 0, 1);
}

// AR(1) daily anomaly, unit variance, interpolated linearly between days.
double Anomaly(double t, const std::vector<double>& daily) {
  const double d = Clamp(t, 0, static_cast<double>(daily.size() - 1));
  const auto k = static_cast<std::size_t>(std::floor(d));
  if (k + 1 >= daily.size()) return daily.back();
  return daily[k] + (d - k) * (daily[k + 1] - daily[k]);
}
std::vector<double> DailyAnomalies(std::uint64_t seed, std::uint64_t stream,
                                   int days) {
  std::vector<double> a(static_cast<std::size_t>(days) + 1);
  double v = 0;
  for (std::size_t k = 0; k < a.size(); ++k) {
    // Sum of three uniforms: close enough to a normal deviate.
    const double e =
        (Uniform(seed, stream, 3 * k) + Uniform(seed, stream, 3 * k + 1) +
         Uniform(seed, stream, 3 * k + 2) - 1.5) *
        2;
    v = 0.7 * v + std::sqrt(1 - 0.49) * e;
    a[k] = v;
  }
  return a;
}

TSD MakeSeries(const char* name, int index) {
  TSD s;
  std::snprintf(s.name, sizeof s.name, "%s", name);
  s.index = index;
  return s;
}
void AddRow(TSD& s, double t, double v) {
  s.TS.push_back({t, v});
  s.length = static_cast<int>(s.TS.size());
}
TSD Constant(const char* name, int index, double v, double span) {
  TSD s = MakeSeries(name, index);
  AddRow(s, 0, v);
  AddRow(s, span, v);
  return s;
}

// Seasonal leaf fraction: 0 in late January, 1 in late July.
double LeafFraction(double doy) {
  return 0.5 - 0.5 * std::cos(2 * kPi * (doy - 20) / 365);
}

}  // namespace detail

// Nodes and triangles of a mesh, with the nodes the channels follow.
struct Layout {
  std::vector<std::array<double, 2>> xy;  // node positions
  std::vector<char> mouth, head;          // node on the valley mouth, head
  std::vector<char> river;                // node on a channel
  std::vector<std::array<int, 3>> tri;    // 1-based nodes, counter-clockwise
  std::vector<int> main;  // channel nodes, valley head first, mouth last
  std::vector<int> trib;  // tributary nodes, source first, junction last
  int nx = 0, ny = 0;     // columns across, rows along the valley
  double dx = 0;          // column spacing
  double spacing = 0;     // shortest edge of the grid
  double trib_y = 0;      // position of the side valley along the valley
};

int AddNode(Layout& l, double x, double y, bool mouth, bool head) {
  l.xy.push_back({x, y});
  l.mouth.push_back(mouth);
  l.head.push_back(head);
  l.river.push_back(0);
  return static_cast<int>(l.xy.size());
}

// A grid of nx by ny cells, each split into two right triangles. The
// diagonals mirror about the channel, so both hillslopes have the same
// pattern. The tributary runs along a row of cell edges.
Layout GridLayout(const Options& o) {
  Layout l;
  // An even number of cells across so that the channel runs on a grid line,
  // cells about square.
  const double cells = o.elements / 2.0;
  int nx = o.columns > 0 ? o.columns
                         : 2 * static_cast<int>(std::lround(
                                   std::sqrt(cells * o.width / o.length) / 2));
  nx = std::max(nx, 4);
  const int ny = o.rows > 0
                     ? o.rows
                     : std::max(3, static_cast<int>(std::lround(cells / nx)));
  const double dx = o.width / nx, dy = o.length / ny;
  l.nx = nx;
  l.ny = ny;
  l.dx = dx;
  l.spacing = std::min(dx, dy);
  auto id = [nx](int i, int j) { return j * (nx + 1) + i + 1; };
  for (int j = 0; j <= ny; ++j)
    for (int i = 0; i <= nx; ++i) AddNode(l, i * dx, j * dy, j == 0, j == ny);
  const int ic = nx / 2;
  const bool other = o.mesh == Mesh::kGridOtherDiagonal;
  for (int j = 0; j < ny; ++j) {
    for (int i = 0; i < nx; ++i) {
      const int ll = id(i, j), lr = id(i + 1, j);
      const int ur = id(i + 1, j + 1), ul = id(i, j + 1);
      if ((i >= ic) != other) {
        l.tri.push_back({ll, lr, ur});
        l.tri.push_back({ll, ur, ul});
      } else {
        l.tri.push_back({ll, lr, ul});
        l.tri.push_back({lr, ur, ul});
      }
    }
  }
  for (int j = ny; j >= 0; --j) l.main.push_back(id(ic, j));
  if (o.tributary) {
    const int jt =
        std::clamp(static_cast<int>(std::lround(0.6 * ny)), 1, ny - 1);
    const int it0 = ic - std::max(1, (3 * ic) / 4);
    for (int i = it0; i <= ic; ++i) l.trib.push_back(id(i, jt));
    l.trib_y = jt * dy;
  }
  for (int n : l.main) l.river[n - 1] = 1;
  for (int n : l.trib) l.river[n - 1] = 1;
  return l;
}

// Columns of nodes across the valley, every other column shifted by half a
// row, joined into equilateral triangles when the column spacing is the
// row spacing times sqrt(3)/2 (the option columns and rows, or a width and
// length in that ratio). Edges then lie across the line between neighbouring
// centroids, as the flux laws between elements assume. The columns end on
// the valley head and mouth with half triangles; the channel runs down the
// middle column. No tributary: the rows of this mesh are no edges.
Layout EquilateralLayout(const Options& o) {
  Layout l;
  const double side =
      std::sqrt(4 * o.width * o.length / (std::sqrt(3.0) * o.elements));
  int nx = o.columns > 0 ? o.columns
                         : 2 * static_cast<int>(std::lround(
                                   o.width / (side * std::sqrt(3.0) / 2) / 2));
  nx = std::max(nx, 4);
  const int ny =
      o.rows > 0 ? o.rows
                 : std::max(3, static_cast<int>(std::lround(o.length / side)));
  const double dx = o.width / nx, dy = o.length / ny;
  l.nx = nx;
  l.ny = ny;
  l.dx = dx;
  l.spacing = std::min(dx, dy / 2);
  std::vector<std::vector<int>> col(nx + 1);
  for (int i = 0; i <= nx; ++i) {
    if (i % 2 == 0) {
      for (int j = 0; j <= ny; ++j)
        col[i].push_back(AddNode(l, i * dx, j * dy, j == 0, j == ny));
    } else {
      col[i].push_back(AddNode(l, i * dx, 0, true, false));
      for (int j = 0; j < ny; ++j)
        col[i].push_back(AddNode(l, i * dx, (j + 0.5) * dy, false, false));
      col[i].push_back(AddNode(l, i * dx, o.length, false, true));
    }
  }
  // Join neighbouring columns from the mouth upwards, always advancing on
  // the column whose next node is lower; where both next nodes close the
  // column, on the one that is behind.
  for (int i = 0; i < nx; ++i) {
    const std::vector<int>& a = col[i];
    const std::vector<int>& b = col[i + 1];
    std::size_t ka = 0, kb = 0;
    auto y = [&](int n) { return l.xy[n - 1][1]; };
    while (ka + 1 < a.size() || kb + 1 < b.size()) {
      bool advance_a;
      if (kb + 1 >= b.size()) {
        advance_a = true;
      } else if (ka + 1 >= a.size()) {
        advance_a = false;
      } else if (y(a[ka + 1]) != y(b[kb + 1])) {
        advance_a = y(a[ka + 1]) < y(b[kb + 1]);
      } else {
        advance_a = y(a[ka]) <= y(b[kb]);
      }
      if (advance_a) {
        l.tri.push_back({a[ka], b[kb], a[ka + 1]});
        ++ka;
      } else {
        l.tri.push_back({a[ka], b[kb], b[kb + 1]});
        ++kb;
      }
    }
  }
  const std::vector<int>& c = col[nx / 2];
  l.main.assign(c.rbegin(), c.rend());
  for (int n : l.main) l.river[n - 1] = 1;
  return l;
}

// Builds the project. Throws std::invalid_argument for options outside what
// the generator can build.
Project Generate(const Options& o) {
  using namespace detail;
  auto require = [](bool ok, const char* what) {
    if (!ok) throw std::invalid_argument(what);
  };
  require(o.elements >= 24 && o.elements <= 4000000,
          "elements: expected 24 to 4000000");
  require((o.columns == 0 || (o.columns >= 4 && o.columns % 2 == 0)) &&
              (o.rows == 0 || o.rows >= 3) &&
              static_cast<double>(o.columns) * o.rows <= 2000000,
          "grid: expected an even number of at least 4 columns and at least 3 "
          "rows");
  require(o.mesh != Mesh::kEquilateral || !o.tributary,
          "tributary: only on the grid mesh");
  require(o.days > 0 && o.days <= 3660,
          "days: expected more than 0, at most 3660");
  require(o.width > 0 && o.length > 0, "width, length: expected positive");
  require(o.hill_slope > 0 && o.valley_slope > 0, "slopes: expected positive");
  require(o.surf_mode == 1 || o.surf_mode == 2,
          "surface mode: expected 1 or 2");
  require(o.riv_mode == 1 || o.riv_mode == 2, "river mode: expected 1 or 2");
  require(o.outlet_code >= -4 && o.outlet_code <= -1,
          "outlet code: expected -1, -2, -3 or -4");
  require(o.et_step > 0, "land-surface step: expected positive");
  require(o.output_interval >= 1, "output interval: expected at least 1");
  require(o.output_spacing >= 0, "output spacing: expected 0 or more");
  require(o.reltol > 0 && o.abstol > 0, "tolerances: expected positive");
  require(o.init_step > 0 && o.max_step > 0, "solver steps: expected positive");

  Project p;
  model_data_structure& m = p.model;
  Control_Data& c = p.control;
  const double span = o.days + 1;  // series reach a day beyond the run

  const Layout lay =
      o.mesh == Mesh::kEquilateral ? EquilateralLayout(o) : GridLayout(o);
  p.nx = lay.nx;
  p.ny = lay.ny;
  const double dx = lay.dx;

  Terrain ter;
  ter.xc = o.width / 2;
  ter.sx = o.hill_slope;
  ter.sy = o.valley_slope;
  ter.side_valley = o.tributary;
  ter.trib_y = lay.trib_y;
  ter.trib_width = 0.08 * o.length;
  ter.trib_depth = 0.5 * o.hill_slope * ter.xc / kPi;

  // Nodes. River nodes keep the smooth surface so that channel beds fall
  // steadily downstream; roughness elsewhere is far smaller than the drop to
  // the next node downhill, so it makes no pits.
  m.NumNode = static_cast<int>(lay.xy.size());
  m.Node.resize(m.NumNode);
  const double rough_amp = 0.1 * o.hill_slope * lay.spacing;
  for (int k = 0; k < m.NumNode; ++k) {
    nodes& n = m.Node[k];
    n.index = k + 1;
    n.x = lay.xy[k][0];
    n.y = lay.xy[k][1];
    double z = ter.Surface(n.x, n.y);
    if (o.terrain_noise && !lay.river[k]) {
      z += rough_amp *
           (2 * Uniform(o.seed, kRoughness, static_cast<std::uint64_t>(k + 1)) -
            1);
    }
    n.zmax = z;
    n.zmin = z - ter.Thickness(n.x);
  }

  m.NumEle = static_cast<int>(lay.tri.size());
  m.Ele.resize(m.NumEle);
  for (int e = 0; e < m.NumEle; ++e) {
    element& el = m.Ele[e];
    el.index = e + 1;
    for (int v = 0; v < 3; ++v) el.node[v] = lay.tri[e][v];
  }

  // Neighbours: the element across the edge opposite each vertex.
  auto edge_key = [&](int a, int b) {
    if (a > b) std::swap(a, b);
    return static_cast<std::uint64_t>(a) * (m.NumNode + 1) + b;
  };
  std::unordered_map<std::uint64_t, std::pair<int, int>> first_side;
  first_side.reserve(static_cast<std::size_t>(m.NumEle) * 2);
  for (int e = 0; e < m.NumEle; ++e) {
    element& el = m.Ele[e];
    for (int v = 0; v < 3; ++v) {
      const std::uint64_t key =
          edge_key(el.node[(v + 1) % 3], el.node[(v + 2) % 3]);
      auto [it, fresh] = first_side.try_emplace(key, e, v);
      if (!fresh) {
        const auto [oe, ov] = it->second;
        el.nabr[v] = oe + 1;
        m.Ele[oe].nabr[ov] = e + 1;
      }
    }
  }
  auto element_across = [&](int a, int b) {
    // The two elements sharing edge a-b, 0-based; -1 where none.
    std::array<int, 2> r = {-1, -1};
    const auto it = first_side.find(edge_key(a, b));
    if (it == first_side.end()) return r;
    r[0] = it->second.first;
    const int nb = m.Ele[r[0]].nabr[it->second.second];
    r[1] = nb - 1;
    return r;
  };

  // Element geometry as the model derives it: centroid and mean elevations.
  std::vector<double> cx(m.NumEle), cy(m.NumEle), cz(m.NumEle);
  for (int e = 0; e < m.NumEle; ++e) {
    const element& el = m.Ele[e];
    double sx = 0, sy = 0, sz = 0;
    for (int v = 0; v < 3; ++v) {
      const nodes& n = m.Node[el.node[v] - 1];
      sx += n.x;
      sy += n.y;
      sz += n.zmax;
    }
    cx[e] = sx / 3;
    cy[e] = sy / 3;
    cz[e] = sz / 3;
  }

  // River network: the main channel from the valley head to the mouth, then
  // the tributary from its source to the junction.
  struct Reach {
    int from, to, shape;
  };
  std::vector<Reach> reaches;
  for (std::size_t k = 0; k + 1 < lay.main.size(); ++k)
    reaches.push_back({lay.main[k], lay.main[k + 1], 1});
  const int num_main = static_cast<int>(reaches.size());
  for (std::size_t k = 0; k + 1 < lay.trib.size(); ++k)
    reaches.push_back({lay.trib[k], lay.trib[k + 1], 2});
  m.NumRiv = static_cast<int>(reaches.size());
  m.Riv.resize(m.NumRiv);
  p.outlet = num_main;
  // The tributary joins the main segment that leaves its last node.
  p.junction = 0;
  if (!lay.trib.empty()) {
    for (int k = 0; k < num_main; ++k)
      if (reaches[k].from == lay.trib.back()) p.junction = k + 1;
  }
  for (int k = 0; k < m.NumRiv; ++k) {
    river_segment& r = m.Riv[k];
    const Reach& rc = reaches[k];
    r.index = k + 1;
    r.FromNode = rc.from;
    r.ToNode = rc.to;
    if (k < num_main) {
      r.down = k + 1 < num_main ? k + 2 : o.outlet_code;
    } else {
      r.down = k + 1 < m.NumRiv ? k + 2 : p.junction;
    }
    // Banks: looking downstream, the left bank lies to the left.
    const auto banks = element_across(rc.from, rc.to);
    const nodes& a = m.Node[rc.from - 1];
    const nodes& b = m.Node[rc.to - 1];
    const int e0 = banks[0];
    const double side =
        (b.x - a.x) * (cy[e0] - a.y) - (b.y - a.y) * (cx[e0] - a.x);
    r.LeftEle = (side > 0 ? banks[0] : banks[1]) + 1;
    r.RightEle = (side > 0 ? banks[1] : banks[0]) + 1;
    r.shape = rc.shape;
    r.material = rc.shape;
    r.IC = rc.shape;
    r.BC = 1;
    r.reservoir = 0;
  }

  // River classes: a rectangular gravel channel and a V-shaped tributary.
  // Manning coefficients in s m^(-1/3) enter divided by the seconds of a day.
  m.NumRivShape = 2;
  m.Riv_Shape = {{1, 1.0, 1, 4.0}, {2, 0.6, 2, 0.5}};
  m.NumRivMaterial = 2;
  m.Riv_Mat = {{1, 0.035 / kSecondsPerDay, 0.6, 2.0, 0.5, 0.5},
               {2, 0.05 / kSecondsPerDay, 0.6, 1.0, 0.2, 0.3}};
  m.NumRivIC = 2;
  m.Riv_IC = {{1, 0.1}, {2, 0.05}};
  // The outlet series: a water depth for code -1, a discharge for code -2;
  // the other codes do not read it.
  m.NumRivBC = 1;
  {
    const double v = o.outlet_code == -1   ? 0.2
                     : o.outlet_code == -2 ? 0.05 * kSecondsPerDay
                                           : 0.0;
    m.TSD_Riv = {Constant("out", 1, v, span)};
  }
  m.NumRes = 0;

  // Classes. Conductivities in m/day, depths in m, Alpha in 1/m.
  m.NumSoil = 3;
  m.Soil = {
      // index KsatV ThetaS ThetaR Alpha Beta hAreaF macKsatV infD
      {1, 0.50, 0.45, 0.06, 2.0, 1.6, 0.02, 5.0, 0.10},   // valley loam
      {2, 1.50, 0.41, 0.05, 7.5, 1.9, 0.02, 15.0, 0.10},  // sandy loam
      {3, 0.10, 0.48, 0.09, 0.8, 1.3, 0.03, 2.0, 0.10},   // silty clay
  };
  m.NumGeol = 2;
  m.Geol = {
      // index KsatH KsatV ThetaS ThetaR Alpha Beta vAreaF macKsatH macD
      {1, 1.0, 0.3, 0.40, 0.05, 2.0, 1.5, 0.01, 30.0, 1.0},  // weathered till
      {2, 3.0, 0.8, 0.38, 0.04, 3.5, 1.8, 0.01, 60.0, 0.6},  // colluvium
  };
  // Land cover: Rmin in days per metre, Rs_ref in J/(m2 day), overland
  // roughness in day m^(-1/3).
  auto per_day = [](double v) { return v / kSecondsPerDay; };
  m.NumLC = 3;
  m.LandC = {
      // index LAImax VegFrac Albedo Rs_ref Rmin Rough RzD
      {1, 5.0, 0.80, 0.12, 30 * kSecondsPerDay, per_day(100), per_day(0.4),
       1.0},  // forest
      {2, 2.5, 0.60, 0.23, 100 * kSecondsPerDay, per_day(40), per_day(0.25),
       0.4},  // grassland
      {3, 3.5, 0.50, 0.20, 70 * kSecondsPerDay, per_day(60), per_day(0.2),
       0.6},  // cropland
  };

  // Element attributes.
  double zlo = 1e300, zhi = -1e300;
  for (int e = 0; e < m.NumEle; ++e) {
    zlo = std::min(zlo, cz[e]);
    zhi = std::max(zhi, cz[e]);
  }
  const double zmid = 0.5 * (zlo + zhi);
  const double mouth_half = std::max(1, lay.nx / 8) * dx * (1 + 1e-9);
  m.Ele_IC.resize(m.NumEle);
  double band_z[2] = {0, 0};
  int band_n[2] = {0, 0};
  for (int e = 0; e < m.NumEle; ++e) {
    element& el = m.Ele[e];
    const double dist =
        std::fabs(cx[e] - ter.xc) / ter.xc;  // 0 channel, 1 ridge
    const double wobble =
        0.25 * (Field(o.seed, kLandCoverMap, cx[e], cy[e], 250) - 0.5);
    const double d = dist + wobble;
    el.LC = d < 0.2 ? 2 : d < 0.55 ? 3 : 1;
    el.soil = d < 0.2 ? 1 : 2;
    if (Field(o.seed, kSoilMap, cx[e], cy[e], 180) > 0.72) el.soil = 3;
    el.geol = dist < 0.45 ? 2 : 1;
    el.Macropore = (el.LC == 1 &&
                    Field(o.seed, kMacroporeMap, cx[e], cy[e], 120) > 0.45) ||
                           el.soil == 3
                       ? 1
                       : 0;

    const int band = cz[e] > zmid ? 2 : 1;
    band_z[band - 1] += cz[e];
    ++band_n[band - 1];
    el.prep = band;
    el.temp = band;
    el.humidity = 1;
    el.WindVel = band;
    el.Rn = 1;
    el.G = 1;
    el.pressure = 1;
    el.source = 1;
    el.meltF = 1;

    // Initial state: water table 0.6 m deep at the valley floor and 1.4 m at
    // the ridges, soils a little over half saturated, a snowpack on the upper
    // slopes.
    const double thick = ter.Thickness(cx[e]);
    element_IC& ic0 = m.Ele_IC[e];
    ic0.interception = 0;
    ic0.snow = 0.08 * Clamp((cz[e] - zmid) / (zhi - zmid), 0, 1);
    ic0.surf = 0;
    ic0.sat = thick - (0.6 + 0.8 * dist);
    ic0.unsat = 0.55 * (thick - ic0.sat);

    // Edge codes: ridges are divides (no flow); at the valley mouth the
    // groundwater meets a fixed head across the valley floor; at the valley
    // head groundwater flows in from upslope, and a spring next to the
    // channel head feeds overland flow. River edges get their codes when the
    // model is initialized.
    for (int v = 0; v < 3; ++v) {
      el.BC[v] = 0;
      if (el.nabr[v] >= 1) continue;
      const int a = el.node[(v + 1) % 3] - 1, b = el.node[(v + 2) % 3] - 1;
      const double xa = m.Node[a].x - ter.xc, xb = m.Node[b].x - ter.xc;
      const int head_node = lay.main.front() - 1;
      if (lay.mouth[a] && lay.mouth[b]) {
        if (std::fabs(xa) <= mouth_half && std::fabs(xb) <= mouth_half)
          el.BC[v] = 1;
      } else if (lay.head[a] && lay.head[b]) {
        el.BC[v] = (a == head_node || b == head_node) ? 3 : -2;
      }
    }
  }

  // Element boundary series: one head (first kind), two fluxes (second
  // kind), in m3/day per edge, negative into the element.
  m.Num1BC = 1;
  m.Num2BC = 2;
  {
    const double head = ter.z0 - 1.2;  // water table at the valley mouth
    // 0.05 m2/day per metre of valley head; the head edges of a grid are
    // all one cell wide.
    const double gw_in = -0.05 * dx;
    const double spring = -0.001 * kSecondsPerDay;  // 1 l/s per edge
    m.TSD_EleBC = {Constant("hd", 1, head, span),
                   Constant("gwin", 1, gw_in, span),
                   Constant("olin", 2, spring, span)};
  }

  // Weather. Hourly meteorology, daily leaf area and melt factor. Series 2
  // of precipitation, temperature and wind serve the upper slopes.
  const double dz_bands = band_n[1] > 0 && band_n[0] > 0
                              ? band_z[1] / band_n[1] - band_z[0] / band_n[0]
                              : 0;
  const std::vector<Storm> storms = Storms(o.seed, span);
  const int ndays = static_cast<int>(std::ceil(span));
  const auto temp_anom = DailyAnomalies(o.seed, kTempAnomaly, ndays);
  const auto wind_anom = DailyAnomalies(o.seed, kWindAnomaly, ndays);
  m.NumPrep = 2;
  m.NumTemp = 2;
  m.NumHumidity = 1;
  m.NumWindVel = 2;
  m.NumRn = 1;
  m.NumG = 1;
  m.NumP = 1;
  m.NumMeltF = 1;
  m.NumSource = 1;
  m.TSD_Prep = {MakeSeries("prc1", 1), MakeSeries("prc2", 2)};
  m.TSD_Temp = {MakeSeries("tmp1", 1), MakeSeries("tmp2", 2)};
  m.TSD_Humidity = {MakeSeries("rh", 1)};
  m.TSD_WindVel = {MakeSeries("wnd1", 1), MakeSeries("wnd2", 2)};
  m.windH = {10, 15};
  m.TSD_Rn = {MakeSeries("rn", 1)};
  m.TSD_G = {MakeSeries("g", 1)};
  const int hours = static_cast<int>(std::ceil(span * 24));
  for (int h = 0; h <= hours; ++h) {
    const double t = h / 24.0;
    const double doy = o.start_doy + t;
    const double frac = t - std::floor(t);
    const double cloud = Cloud(storms, t);
    const double rain = StormRate(storms, t);
    AddRow(m.TSD_Prep[0], t, rain);
    AddRow(m.TSD_Prep[1], t, 1.2 * rain);
    // Air temperature (deg C): seasonal mean, day-to-day anomaly, a diurnal
    // cycle peaking mid-afternoon and damped under cloud.
    const double tclim = 8 - 10 * std::cos(2 * kPi * (doy - 15) / 365);
    const double diurnal = std::sin(2 * kPi * (frac - 0.375));
    const double t1 = tclim + 2.5 * Anomaly(t, temp_anom) - 1.5 * cloud +
                      (5 - 3 * cloud) * diurnal;
    AddRow(m.TSD_Temp[0], t, t1);
    AddRow(m.TSD_Temp[1], t, t1 - 0.0065 * dz_bands);
    AddRow(m.TSD_Humidity[0], t,
           Clamp(0.7 - 0.15 * diurnal + 0.25 * cloud, 0.25, 1.0));
    // Wind in m/day: the laws convert to m/s themselves.
    const double wind = std::max(
        0.3, 2.5 + 1.0 * diurnal + 3 * cloud + 1.0 * Anomaly(t, wind_anom));
    AddRow(m.TSD_WindVel[0], t, wind * kSecondsPerDay);
    AddRow(m.TSD_WindVel[1], t, 1.4 * wind * kSecondsPerDay);
    // Net radiation in J/(m2 day): daylight from 6 to 18 h, long-wave loss
    // at night, less of both under cloud.
    const double peak = 450 + 200 * std::sin(2 * kPi * (doy - 80) / 365);
    const double sun =
        frac > 0.25 && frac < 0.75 ? std::sin(kPi * (frac - 0.25) / 0.5) : 0;
    const double rn = peak * sun * (1 - 0.7 * cloud) - 50 * (1 - 0.5 * cloud);
    AddRow(m.TSD_Rn[0], t, rn * kSecondsPerDay);
    AddRow(m.TSD_G[0], t, 0.1 * rn * kSecondsPerDay);
  }
  m.TSD_Pressure = {Constant("p", 1, 97700, span)};
  m.TSD_Source = {Constant("src", 1, 0, span)};

  // Leaf area by season, interception factor (m per unit leaf area) and
  // roughness length (m) per land cover.
  const double lai_min[3] = {3.0, 0.5, 0.2};
  const double is_factor[3] = {0.00025, 0.0002, 0.0002};
  const double rough_len[3] = {1.0, 0.03, 0.08};
  const char* lai_name[3] = {"lai1", "lai2", "lai3"};
  const char* rl_name[3] = {"rl1", "rl2", "rl3"};
  m.TSD_LAI.clear();
  m.TSD_RL.clear();
  m.ISFactor.clear();
  for (int k = 0; k < m.NumLC; ++k) {
    TSD lai = MakeSeries(lai_name[k], k + 1);
    for (int d = 0; d <= ndays; ++d) {
      const double f = LeafFraction(o.start_doy + d);
      AddRow(lai, d, lai_min[k] + (m.LandC[k].LAImax - lai_min[k]) * f);
    }
    m.TSD_LAI.push_back(lai);
    m.ISFactor.push_back(is_factor[k]);
    m.TSD_RL.push_back(Constant(rl_name[k], k + 1, rough_len[k], span));
  }
  // Melt factor: the series value times 5 is the melt in m per degree-day;
  // 3 mm in early spring rising to 5 mm by June.
  m.TSD_MeltF = {MakeSeries("mf", 1)};
  for (int d = 0; d <= ndays; ++d) {
    const double doy = o.start_doy + d;
    AddRow(m.TSD_MeltF[0], d,
           (0.003 + 0.002 * Clamp((doy - 60) / 90, 0, 1)) / 5);
  }

  // Run control: every result switched on, one output interval.
  m.UnsatMode = 2;
  m.SurfMode = o.surf_mode;
  m.RivMode = o.riv_mode;
  c.Verbose = 0;
  c.Debug = 0;
  c.init_type = 1;
  c.gwD = c.surfD = c.snowD = c.rivStg = 1;
  c.Rech = c.IsD = c.usD = 1;
  for (int& s : c.et) s = 1;
  for (int& s : c.rivFlx) s = 1;
  c.gwDInt = c.surfDInt = c.snowDInt = c.rivStgInt = o.output_interval;
  c.RechInt = c.IsDInt = c.usDInt = c.etInt = o.output_interval;
  c.rivFlxInt = o.output_interval;
  c.Solver = 1;
  c.abstol = o.abstol;
  c.reltol = o.reltol;
  c.InitStep = o.init_step;
  c.MaxStep = o.max_step;
  c.ETStep = o.et_step;
  c.StartTime = 0;
  c.EndTime = o.days * 1440;
  c.outtype = 0;
  c.a = 1;
  c.b = o.output_spacing > 0 ? o.output_spacing : o.output_interval;
  c.Cal = globalCal{};
  m.pcCal = processCal{};

  for (int e = 0; e < m.NumEle; ++e) {
    const element& el = m.Ele[e];
    const nodes& n0 = m.Node[el.node[0] - 1];
    const nodes& n1 = m.Node[el.node[1] - 1];
    const nodes& n2 = m.Node[el.node[2] - 1];
    p.area +=
        0.5 * ((n2.y - n0.y) * (n1.x - n0.x) - (n2.x - n0.x) * (n1.y - n0.y));
  }
  return p;
}

namespace detail {

// A project file being written; failures to open or write throw.
class Out {
 public:
  explicit Out(const std::string& path) : path_(path) {
    f_ = std::fopen(path.c_str(), "w");
    if (!f_) throw std::runtime_error(path + ": cannot be created");
  }
  Out(const Out&) = delete;
  Out& operator=(const Out&) = delete;
  ~Out() {
    if (f_) std::fclose(f_);
  }
  template <typename... A>
  void operator()(const char* fmt, A... args) {
    if (std::fprintf(f_, fmt, args...) < 0) Fail();
  }
  void Close() {
    const bool bad = std::ferror(f_) != 0;
    const bool closed = std::fclose(f_) == 0;
    f_ = nullptr;
    if (bad || !closed) Fail();
  }

 private:
  [[noreturn]] void Fail() {
    throw std::runtime_error(path_ + ": write failed");
  }
  std::string path_;
  FILE* f_ = nullptr;
};

void WriteSeries(Out& out, const TSD& s, const double* extra) {
  if (extra) {
    out("%s %d %d %.12g\n", s.name, s.index, s.length, *extra);
  } else {
    out("%s %d %d\n", s.name, s.index, s.length);
  }
  for (const auto& r : s.TS) out("%.12g %.12g\n", r[0], r[1]);
}

}  // namespace detail

// Writes the ten project files, each named prefix + extension (so a prefix
// "dir/name" writes into dir). Throws std::runtime_error when a file cannot
// be written.
void Write(const Project& p, const std::string& prefix) {
  using detail::Out;
  using detail::WriteSeries;
  const model_data_structure& m = p.model;
  const Control_Data& c = p.control;
  {
    Out o(prefix + ".riv");
    o("%d\n", m.NumRiv);
    for (int k = 0; k < m.NumRiv; ++k) {
      const river_segment& r = m.Riv[k];
      o("%d %d %d %d %d %d %d %d %d %d %d\n", r.index, r.FromNode, r.ToNode,
        r.down, r.LeftEle, r.RightEle, r.shape, r.material, r.IC, r.BC,
        r.reservoir);
    }
    o("Shape %d\n", m.NumRivShape);
    for (const river_shape& s : m.Riv_Shape)
      o("%d %.12g %d %.12g\n", s.index, s.depth, s.interpOrd, s.coeff);
    o("Material %d\n", m.NumRivMaterial);
    for (const river_material& s : m.Riv_Mat)
      o("%d %.12g %.12g %.12g %.12g %.12g\n", s.index, s.Rough, s.Cwr, s.KsatH,
        s.KsatV, s.bedThick);
    o("IC %d\n", m.NumRivIC);
    for (const river_IC& s : m.Riv_IC) o("%d %.12g\n", s.index, s.value);
    o("BC %d\n", m.NumRivBC);
    for (const TSD& s : m.TSD_Riv) WriteSeries(o, s, nullptr);
    o("Res %d\n", m.NumRes);
    o.Close();
  }
  {
    Out o(prefix + ".mesh");
    o("%d %d\n", m.NumEle, m.NumNode);
    for (int e = 0; e < m.NumEle; ++e) {
      const element& el = m.Ele[e];
      o("%d %d %d %d %d %d %d\n", el.index, el.node[0], el.node[1], el.node[2],
        el.nabr[0], el.nabr[1], el.nabr[2]);
    }
    for (const nodes& n : m.Node)
      o("%d %.12g %.12g %.12g %.12g\n", n.index, n.x, n.y, n.zmin, n.zmax);
    o.Close();
  }
  {
    Out o(prefix + ".att");
    for (int e = 0; e < m.NumEle; ++e) {
      const element& el = m.Ele[e];
      const element_IC& ic = m.Ele_IC[e];
      o("%d %d %d %d %.12g %.12g %.12g %.12g %.12g %d %d %d %d %d %d %d %d "
        "%d %d %d %d %d\n",
        e + 1, el.soil, el.geol, el.LC, ic.interception, ic.snow, ic.surf,
        ic.unsat, ic.sat, el.prep, el.temp, el.humidity, el.WindVel, el.Rn,
        el.G, el.pressure, el.source, el.meltF, el.BC[0], el.BC[1], el.BC[2],
        el.Macropore);
    }
    o.Close();
  }
  {
    Out o(prefix + ".soil");
    o("%d\n", m.NumSoil);
    for (const soils& s : m.Soil)
      o("%d %.12g %.12g %.12g %.12g %.12g %.12g %.12g %.12g\n", s.index,
        s.KsatV, s.ThetaS, s.ThetaR, s.infD, s.Alpha, s.Beta, s.hAreaF,
        s.macKsatV);
    o.Close();
  }
  {
    Out o(prefix + ".geol");
    o("%d\n", m.NumGeol);
    for (const geol& g : m.Geol)
      o("%d %.12g %.12g %.12g %.12g %.12g %.12g %.12g %.12g %.12g\n", g.index,
        g.KsatH, g.KsatV, g.ThetaS, g.ThetaR, g.Alpha, g.Beta, g.vAreaF,
        g.macKsatH, g.macD);
    o.Close();
  }
  {
    Out o(prefix + ".lc");
    o("%d\n", m.NumLC);
    for (const LC& l : m.LandC)
      o("%d %.12g %.12g %.12g %.12g %.12g %.12g %.12g\n", l.index, l.LAImax,
        l.Rmin, l.Rs_ref, l.Albedo, l.VegFrac, l.Rough, l.RzD);
    o.Close();
  }
  {
    Out o(prefix + ".forc");
    o("%d %d\n%d %d\n%d %d\n%d %d\n%d\n%d\n", m.NumPrep, m.NumTemp,
      m.NumHumidity, m.NumWindVel, m.NumRn, m.NumG, m.NumP, m.NumLC, m.NumMeltF,
      m.NumSource);
    for (const TSD& s : m.TSD_Prep) WriteSeries(o, s, nullptr);
    for (const TSD& s : m.TSD_Temp) WriteSeries(o, s, nullptr);
    for (const TSD& s : m.TSD_Humidity) WriteSeries(o, s, nullptr);
    for (int k = 0; k < m.NumWindVel; ++k)
      WriteSeries(o, m.TSD_WindVel[k], &m.windH[k]);
    for (const TSD& s : m.TSD_Rn) WriteSeries(o, s, nullptr);
    for (const TSD& s : m.TSD_G) WriteSeries(o, s, nullptr);
    for (const TSD& s : m.TSD_Pressure) WriteSeries(o, s, nullptr);
    for (int k = 0; k < m.NumLC; ++k)
      WriteSeries(o, m.TSD_LAI[k], &m.ISFactor[k]);
    for (const TSD& s : m.TSD_RL) WriteSeries(o, s, nullptr);
    for (const TSD& s : m.TSD_MeltF) WriteSeries(o, s, nullptr);
    for (const TSD& s : m.TSD_Source) WriteSeries(o, s, nullptr);
    o.Close();
  }
  {
    Out o(prefix + ".ibc");
    o("%d %d\n", m.Num1BC, m.Num2BC);
    for (const TSD& s : m.TSD_EleBC) WriteSeries(o, s, nullptr);
    o.Close();
  }
  {
    Out o(prefix + ".para");
    o("%d %d\n", c.Verbose, c.Debug);
    o("%d\n", c.init_type);
    o("%d %d %d %d\n", c.gwD, c.surfD, c.snowD, c.rivStg);
    o("%d %d %d\n", c.Rech, c.IsD, c.usD);
    o("%d %d %d\n", c.et[0], c.et[1], c.et[2]);
    for (int k = 0; k < 10; ++k) o(k < 9 ? "%d " : "%d\n", c.rivFlx[k]);
    o("%d %d %d %d\n", c.gwDInt, c.surfDInt, c.snowDInt, c.rivStgInt);
    o("%d %d %d %d\n", c.RechInt, c.IsDInt, c.usDInt, c.etInt);
    o("%d\n", c.rivFlxInt);
    o("%d %d %d\n", m.UnsatMode, m.SurfMode, m.RivMode);
    o("%d\n", c.Solver);
    if (c.Solver == 2) o("%d %d %.12g\n", c.GSType, c.MaxK, c.delt);
    o("%.12g %.12g\n", c.abstol, c.reltol);
    o("%.12g %.12g %.12g\n", c.InitStep, c.MaxStep, c.ETStep);
    o("%.12g %.12g %d\n", c.StartTime, c.EndTime, c.outtype);
    if (c.outtype == 0) o("%.12g %.12g\n", c.a, c.b);
    o.Close();
  }
  {
    Out o(prefix + ".calib");
    const globalCal& k = c.Cal;
    o("%.12g %.12g %.12g %.12g %.12g\n", k.KsatH, k.KsatV, k.infKsatV,
      k.macKsatH, k.macKsatV);
    o("%.12g %.12g %.12g\n", k.infD, k.RzD, k.macD);
    o("%.12g %.12g %.12g\n", k.Porosity, k.Alpha, k.Beta);
    o("%.12g %.12g\n", k.vAreaF, k.hAreaF);
    o("%.12g %.12g %.12g\n", k.VegFrac, k.Albedo, k.Rough);
    o("%.12g %.12g\n", k.Prep, k.Temp);
    o("%.12g %.12g %.12g\n", m.pcCal.Et0, m.pcCal.Et1, m.pcCal.Et2);
    o("%.12g %.12g %.12g %.12g\n", k.rivRough, k.rivKsatH, k.rivKsatV,
      k.rivbedThick);
    o("%.12g %.12g\n", k.rivDepth, k.rivShapeCoeff);
    o.Close();
  }
}

}  // namespace zelm_gen

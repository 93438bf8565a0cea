// Overland and groundwater flow across faces whose centroid link does not
// cross them at a right angle: on a water surface, ground or water table
// that is one plane, every face between interior elements carries the flux
// of the plane's own gradient, on sheared and right-triangle meshes alike;
// the two-point law does not. What one element loses the other gains, to
// the bit.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <map>
#include <utility>

#include "model/f_fixture.hpp"

namespace {

using rhs_test::Watershed;

// A lattice of nx by ny cells of 10 m, each row shifted by `shear` cells
// against the one below, each cell split into two counter-clockwise
// triangles along the diagonal from its lower left corner (`rising`) or from
// its lower right; neighbours across the edge opposite each vertex.
void Lattice(Watershed& w, int nx, int ny, double shear, bool rising,
             double zmax(double, double), double zmin(double, double)) {
  for (int j = 0; j <= ny; ++j) {
    for (int i = 0; i <= nx; ++i) {
      const double x = 10 * (i + shear * j), y = 10.0 * j;
      w.AddNode(x, y, zmin(x, y), zmax(x, y));
    }
  }
  auto id = [nx](int i, int j) { return j * (nx + 1) + i + 1; };
  std::vector<std::array<int, 3>> tri;
  for (int j = 0; j < ny; ++j) {
    for (int i = 0; i < nx; ++i) {
      const int ll = id(i, j), lr = id(i + 1, j), ur = id(i + 1, j + 1),
                ul = id(i, j + 1);
      if (rising) {
        tri.push_back({ll, lr, ur});
        tri.push_back({ll, ur, ul});
      } else {
        tri.push_back({ll, lr, ul});
        tri.push_back({lr, ur, ul});
      }
    }
  }
  std::map<std::pair<int, int>, std::pair<int, int>> edges;
  std::vector<std::array<int, 3>> nabr(tri.size(), {0, 0, 0});
  for (int t = 0; t < static_cast<int>(tri.size()); ++t) {
    for (int j = 0; j < 3; ++j) {
      int a = tri[t][(j + 1) % 3], b = tri[t][(j + 2) % 3];
      if (a > b) std::swap(a, b);
      const auto found = edges.find({a, b});
      if (found == edges.end()) {
        edges[{a, b}] = {t, j};
      } else {
        nabr[t][j] = found->second.first + 1;
        nabr[found->second.first][found->second.second] = t + 1;
      }
    }
  }
  for (std::size_t t = 0; t < tri.size(); ++t) w.AddElement(tri[t], nabr[t]);
}

double Ground(double x, double y) { return 20 + 0.03 * x - 0.012 * y; }
double Bottom(double x, double y) { return 5 - 0.02 * x + 0.035 * y; }

struct MeshCase {
  const char* name;
  double shear;
  bool rising;
};

// Flux out of element i across edge j when the head is the plane of
// gradient (gx, gy): Manning's law on the plane's slope for overland flow
// of depth s, Darcy's law for groundwater of saturated thickness g.
struct Exact {
  double surf, sub;
};
Exact ExactFluxes(const Watershed& w, int i, int j, double gsx, double gsy,
                  double ggx, double ggy, double s, double g) {
  const element& e = w.m.Ele[i];
  const nodes& a = w.m.Node[e.node[(j + 1) % 3] - 1];
  const nodes& b = w.m.Node[e.node[(j + 2) % 3] - 1];
  double nx = b.y - a.y, ny = a.x - b.x;
  const double len = std::hypot(nx, ny);
  nx /= len;
  ny /= len;
  if (nx * (0.5 * (a.x + b.x) - e.x) + ny * (0.5 * (a.y + b.y) - e.y) < 0) {
    nx = -nx;
    ny = -ny;
  }
  const double fall_s = -(gsx * nx + gsy * ny), fall_g = -(ggx * nx + ggy * ny);
  return {len * s * std::pow(s, 2.0 / 3) * fall_s /
              (e.Rough * std::sqrt(std::hypot(gsx, gsy))),
          e.KsatH * fall_g * g * len};
}

bool Interior(const element& e) {
  return e.nabr[0] >= 1 && e.nabr[1] >= 1 && e.nabr[2] >= 1;
}

TEST(FaceGradient, PlanarHeadsFlowDownTheirOwnGradientOnSkewedMeshes) {
  const MeshCase meshes[] = {
      {"right triangles, diagonal from the lower left", 0, true},
      {"right triangles, diagonal from the lower right", 0, false},
      {"sheared by half a cell", 0.5, true},
      {"sheared by 0.8 of a cell, other diagonal", 0.8, false},
  };
  const double s = 0.02, g = 2.0;  // ponded depth, saturated thickness
  for (const MeshCase& mc : meshes) {
    for (const int mode : {1, 2}) {
      SCOPED_TRACE(std::string(mc.name) + ", surface mode " +
                   std::to_string(mode));
      // Water surface (ground plus a uniform depth) and water table (aquifer
      // bottom plus a uniform thickness) are planes of known gradient.
      const double gsx = 0.03, gsy = -0.012, ggx = -0.02, ggy = 0.035;
      double worst_two_point = 0;
      for (const bool two_point : {false, true}) {
        Watershed w;
        Lattice(w, 5, 4, mc.shear, mc.rising, Ground, Bottom);
        w.Complete();
        w.m.SurfMode = mode;
        w.m.laws.twoPoint = two_point;
        for (int i = 0; i < w.N(); ++i) {
          w.Surf(i) = s;
          w.GW(i) = g;
        }
        ASSERT_EQ(w.Eval(), 0);
        int faces = 0;
        for (int i = 0; i < w.N(); ++i) {
          const element& e = w.m.Ele[i];
          for (int j = 0; j < 3; ++j) {
            if (e.nabr[j] < 1) continue;
            const int n = e.nabr[j] - 1;
            const element& en = w.m.Ele[n];
            int back = 0;
            while (en.nabr[back] != i + 1) ++back;
            // Conservative to the bit on every face.
            ASSERT_EQ(w.m.FluxSurf[i][j], -w.m.FluxSurf[n][back]);
            ASSERT_EQ(w.m.FluxSub[i][j], -w.m.FluxSub[n][back]);
            // The planes of elements with three neighbours are exact.
            if (!Interior(e) || !Interior(en)) continue;
            const Exact x = ExactFluxes(w, i, j, gsx, gsy, ggx, ggy, s, g);
            ++faces;
            if (two_point) {
              worst_two_point = std::max(
                  {worst_two_point,
                   std::fabs(w.m.FluxSurf[i][j] - x.surf) / std::fabs(x.surf),
                   std::fabs(w.m.FluxSub[i][j] - x.sub) / std::fabs(x.sub)});
              continue;
            }
            EXPECT_NEAR(w.m.FluxSurf[i][j], x.surf, 1e-9 * std::fabs(x.surf))
                << "element " << i + 1 << " edge " << j;
            EXPECT_NEAR(w.m.FluxSub[i][j], x.sub, 1e-9 * std::fabs(x.sub))
                << "element " << i + 1 << " edge " << j;
          }
        }
        EXPECT_GT(faces, 20);
      }
      // The fault the correction removes: the two-point law is off by more
      // than a tenth somewhere on every one of these meshes.
      EXPECT_GT(worst_two_point, 0.1);
    }
  }
}

double Flat(double, double) { return 0; }
double High(double, double) { return 100; }

// A groundwater mound after Dupuit: over a flat aquifer bottom the water
// table h of a strip recharged at rate c K stands at h^2 = h0^2 - c (x -
// xc)^2, and the discharge per unit width, K h dh/dx = K c (x - xc) away
// from the crest, is linear in x, so at a face's midpoint it is the face's
// mean. On meshes whose centroid links cross the faces obliquely every face
// between interior elements carries it within 1 %; the two-point law is off
// by far more.
TEST(FaceGradient, DupuitMoundOnSkewedMeshes) {
  const MeshCase meshes[] = {
      {"sheared by 0.8 of a cell", 0.8, true},
      {"sheared by 0.6 of a cell, other diagonal", 0.6, false},
  };
  const double h0 = 50, c = 0.01, xc = 70;
  for (const MeshCase& mc : meshes) {
    SCOPED_TRACE(mc.name);
    double worst[2] = {0, 0};
    for (const bool two_point : {false, true}) {
      Watershed w;
      Lattice(w, 12, 6, mc.shear, mc.rising, High, Flat);
      w.Complete();
      w.m.laws.twoPoint = two_point;
      for (int i = 0; i < w.N(); ++i) {
        const element& e = w.m.Ele[i];
        w.GW(i) = std::sqrt(h0 * h0 - c * (e.x - xc) * (e.x - xc));
      }
      ASSERT_EQ(w.Eval(), 0);
      int faces = 0;
      for (int i = 0; i < w.N(); ++i) {
        const element& e = w.m.Ele[i];
        for (int j = 0; j < 3; ++j) {
          if (!Interior(e) || e.nabr[j] < 1) continue;
          if (!Interior(w.m.Ele[e.nabr[j] - 1])) continue;
          const nodes& a = w.m.Node[e.node[(j + 1) % 3] - 1];
          const nodes& b = w.m.Node[e.node[(j + 2) % 3] - 1];
          double nx = b.y - a.y;
          const double len = std::hypot(b.x - a.x, b.y - a.y);
          if (nx * (0.5 * (a.x + b.x) - e.x) < 0) nx = -nx;
          // Discharge out of the element across the face.
          const double exact = e.KsatH * c * (0.5 * (a.x + b.x) - xc) * nx;
          // Faces along the flow carry little; measure against the
          // discharge a face across the flow there would carry.
          const double scale =
              e.KsatH * c * std::fabs(0.5 * (a.x + b.x) - xc) * len + 1e-3;
          worst[two_point] = std::max(
              worst[two_point], std::fabs(w.m.FluxSub[i][j] - exact) / scale);
          ++faces;
        }
      }
      EXPECT_GT(faces, 100);
    }
    EXPECT_LT(worst[0], 0.01);
    EXPECT_GT(worst[1], 0.05);
  }
}

// Steady groundwater flow after Dupuit through a strip 120 m long over a
// flat aquifer bottom: a prescribed inflow of q per metre of width across
// its upstream end, a prescribed head h0 at its downstream end L, no flow
// across its sides. The water table stands at h^2 = h0^2 + 2 q (L - x) / K.
// The strip's interior vertices are shifted along it by 0.4 of a cell, one
// row forwards and the next back, so that the centroid links cross most
// faces obliquely (the mesh with the other diagonals is this one's mirror
// image). Each element's saturated store integrated from a level
// water table at h0 by the balance of its face fluxes reaches the analytic
// heights within 1 % of the rise over the strip with --dupuit-faces; with
// the consistent gradient alone (its boundary planes run along the
// boundary, the upstream thickness lags, the head edge reads the
// circumcentre's distance) or the two-point law it settles several times
// further off.
TEST(FaceGradient, DupuitStripIntegratesToItsSteadyWaterTable) {
  const int nx = 12, ny = 4;
  const double L = 10 * nx, h0 = 10, q = 0.5;  // m, m, m2/day
  // --dupuit-faces, the consistent gradient alone, the two-point law.
  double worst[3] = {0, 0, 0};
  for (const int law : {0, 1, 2}) {
    Watershed w;
    Lattice(w, nx, ny, 0, true, High, Flat);
    for (nodes& n : w.m.Node) {
      const bool inside = n.x > 1e-9 && n.x < L - 1e-9;
      const int row = static_cast<int>(std::lround(n.y / 10));
      if (inside) n.x += row % 2 ? 4 : -4;
    }
    // Series 1: the prescribed head (the first series, every head edge's);
    // series 2: the inflow of each 10 m edge, negative into the element.
    w.m.TSD_EleBC = {rhs_test::Constant(h0), rhs_test::Constant(-10 * q)};
    for (element& e : w.m.Ele) {
      for (int j = 0; j < 3; ++j) {
        if (e.nabr[j] >= 1) continue;
        const nodes& a = w.m.Node[e.node[(j + 1) % 3] - 1];
        const nodes& b = w.m.Node[e.node[(j + 2) % 3] - 1];
        const double mx = 0.5 * (a.x + b.x);
        if (mx < 1e-9) e.BC[j] = -2;
        if (mx > L - 1e-9) e.BC[j] = 1;
      }
    }
    w.Complete();
    w.m.laws.dupuitFaces = law == 0;
    w.m.laws.twoPoint = law == 2;
    for (int i = 0; i < w.N(); ++i) w.GW(i) = h0;
    // Explicit steps well within the stability limit of the diffusion
    // K h / porosity on the smallest elements, until the water table
    // moves by less than 10 micrometres a day anywhere.
    const double dt = 0.1;  // days
    double change = 1;
    int steps = 0;
    while (change > 1e-5 && steps < 100000) {
      ASSERT_EQ(w.Eval(), 0);
      change = 0;
      for (int i = 0; i < w.N(); ++i) {
        const element& e = w.m.Ele[i];
        const double out =
            w.m.FluxSub[i][0] + w.m.FluxSub[i][1] + w.m.FluxSub[i][2];
        const double rate = -out / (e.area * e.Porosity);
        w.GW(i) += dt * rate;
        change = std::max(change, std::fabs(rate));
      }
      ++steps;
    }
    ASSERT_LT(steps, 100000) << "no steady state";
    const double rise = std::sqrt(h0 * h0 + 2 * q * L) - h0;
    for (int i = 0; i < w.N(); ++i) {
      const element& e = w.m.Ele[i];
      const double exact = std::sqrt(h0 * h0 + 2 * q * (L - e.x) / e.KsatH);
      worst[law] = std::max(worst[law], std::fabs(w.GW(i) - exact) / rise);
    }
  }
  std::printf(
      "off the analytic water table by %.4f of the rise (the consistent "
      "gradient alone %.4f, two-point %.4f)\n",
      worst[0], worst[1], worst[2]);
  EXPECT_LT(worst[0], 0.01);
  EXPECT_GT(worst[1], 0.02);
  EXPECT_GT(worst[2], 0.02);
}

}  // namespace

namespace {

// Every face is computed once, by the element of the lower index, which
// writes its neighbour's side too: on a sheared mesh with uneven depths,
// water tables and roughness, in both surface modes and with either
// gradient, the fluxes and derivatives are to the bit those of a record that
// computes every face from both sides (no face known from the other side).
TEST(FaceGradient, FacesComputedOnceGiveTheFluxesOfBothSides) {
  const struct {
    bool two_point, dupuit;
    const char* name;
  } laws[] = {{false, false, "consistent"},
              {true, false, "two-point"},
              {false, true, "--dupuit-faces"}};
  for (const int mode : {1, 2}) {
    for (const auto& law : laws) {
      const bool two_point = law.two_point;
      SCOPED_TRACE(testing::Message()
                   << "surface mode " << mode << ", " << law.name);
      Watershed once, both;
      for (Watershed* w : {&once, &both}) {
        Lattice(*w, 6, 5, 0.4, false, Ground, Bottom);
        w->Complete();
        w->m.SurfMode = mode;
        w->m.laws.twoPoint = two_point;
        w->m.laws.dupuitFaces = law.dupuit;
        for (int i = 0; i < w->N(); ++i) {
          // Depths either side of the dry depth's band, levels either side
          // of a level surface.
          w->Surf(i) = 0.0004 + 0.003 * ((i * 7) % 5);
          w->GW(i) = 1.5 + 0.25 * ((i * 3) % 4);
          w->m.Ele[i].Rough *= 1 + 0.1 * (i % 3);
        }
      }
      ASSERT_EQ(both.Eval(), 0);  // sizes the faces' working rows
      for (auto& slots : both.m.FaceBack) slots = {-1, -1, -1};
      ASSERT_EQ(both.Eval(), 0);
      ASSERT_EQ(once.Eval(), 0);
      int shared = 0;
      for (int i = 0; i < once.N(); ++i) {
        for (int j = 0; j < 3; ++j) {
          if (once.m.FaceBack[i][j] >= 0) ++shared;
          EXPECT_EQ(once.m.FluxSurf[i][j], both.m.FluxSurf[i][j]) << i << j;
          EXPECT_EQ(once.m.FluxSub[i][j], both.m.FluxSub[i][j]) << i << j;
        }
      }
      EXPECT_GT(shared, 60);
      for (int k = 0; k < StateSize(once.m); ++k) {
        EXPECT_EQ(once.DY(k), both.DY(k)) << k;
      }
    }
  }
}

}  // namespace

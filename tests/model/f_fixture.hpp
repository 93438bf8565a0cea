// Small hand-built watersheds for the right-hand-side tests: nodes,
// triangles and river segments with their derived geometry, classes, forcing
// and the per-element land-surface arrays the right-hand side reads.
#pragma once

#include <nvector/nvector_serial.h>
#include <sundials/sundials_context.h>

#include <array>
#include <cmath>
#include <vector>

#include "model/flux_laws.hpp"
#include "model/zelm.hpp"

namespace rhs_test {

inline TSD Series(std::vector<std::array<realtype, 2>> rows) {
  TSD s;
  s.length = static_cast<int>(rows.size());
  s.TS = std::move(rows);
  return s;
}
inline TSD Constant(realtype v) { return Series({{0, v}}); }

// A model record with its state and derivative vectors. Build the mesh with
// AddNode / AddElement / AddSegment, then call Complete().
class Watershed {
 public:
  model_data_structure m;

  Watershed() {
    SUNContext_Create(nullptr, &ctx_);
    m.UnsatMode = 2;
    m.SurfMode = 2;
    m.RivMode = 2;
    // One soil, geology and land-cover class; the element fields below are
    // what f reads, the soil class only for ThetaS and ThetaR.
    soils s;
    s.ThetaS = 0.45;
    s.ThetaR = 0.05;
    m.Soil.push_back(s);
    m.NumSoil = 1;
    m.NumLC = 1;
    // Forcing of a mild summer day (radiation in J/m^2/day, wind in m/day).
    m.TSD_Rn.push_back(Series({{0, 1.2e7}, {1, 1.8e7}}));
    m.TSD_Temp.push_back(Series({{0, 14}, {1, 18}}));
    m.TSD_WindVel.push_back(Series({{0, 150000}, {1, 200000}}));
    m.TSD_Humidity.push_back(Series({{0, 0.7}, {1, 0.5}}));
    m.TSD_LAI.push_back(Series({{0, 2}, {1, 3}}));
    m.TSD_RL.push_back(Constant(0.1));
    m.NumRn = m.NumTemp = m.NumWindVel = m.NumHumidity = 1;
    river_shape rect;  // rectangle 5 m wide, 1.5 m deep
    rect.depth = 1.5;
    rect.interpOrd = 1;
    rect.coeff = 5;
    river_shape vee = rect;  // triangular section, banks rising 2 m per m
    vee.interpOrd = 2;
    vee.coeff = 2;
    river_shape para = rect;  // parabolic section
    para.interpOrd = 3;
    para.coeff = 0.2;
    m.Riv_Shape = {rect, vee, para};
    m.NumRivShape = 3;
    river_material mat;
    mat.Rough = 4e-7;  // Manning n, day/m^(1/3)
    mat.Cwr = 0.6;
    mat.KsatH = 0.5;
    mat.KsatV = 0.1;
    mat.bedThick = 0.5;
    m.Riv_Mat = {mat};
    m.NumRivMaterial = 1;
  }
  ~Watershed() {
    if (y_) N_VDestroy(y_);
    if (dy_) N_VDestroy(dy_);
    SUNContext_Free(&ctx_);
  }
  Watershed(const Watershed&) = delete;
  Watershed& operator=(const Watershed&) = delete;

  void AddNode(realtype x, realtype y, realtype zmin, realtype zmax) {
    nodes n;
    n.index = static_cast<int>(m.Node.size()) + 1;
    n.x = x;
    n.y = y;
    n.zmin = zmin;
    n.zmax = zmax;
    m.Node.push_back(n);
  }

  // Vertices and neighbours are 1-based; a neighbour below 1 is a boundary
  // edge whose code is bc.
  element& AddElement(std::array<int, 3> v, std::array<int, 3> nb,
                      std::array<int, 3> bc = {0, 0, 0}) {
    element e;
    e.index = static_cast<int>(m.Ele.size()) + 1;
    for (int j = 0; j < 3; ++j) {
      e.node[j] = v[j];
      e.nabr[j] = nb[j];
      e.BC[j] = bc[j];
    }
    e.KsatH = 1.0;
    e.KsatV = 0.5;
    e.infKsatV = 0.3;
    e.Porosity = 0.4;
    e.infD = 0.5;
    e.Alpha = 2.0;
    e.Beta = 1.6;
    e.RzD = 1.0;
    e.macD = 1.0;
    e.macKsatH = 10.0;
    e.macKsatV = 5.0;
    e.vAreaF = 0.01;
    e.hAreaF = 0.02;
    e.Macropore = 0;
    e.VegFrac = 0.6;
    e.Albedo = 0.2;
    e.Rs_ref = 1e7;
    e.Rmin = 0.001;
    e.Rough = 2e-6;
    e.windH = 10;
    e.soil = e.geol = e.LC = 1;
    e.prep = e.temp = e.humidity = e.WindVel = e.Rn = e.meltF = 1;
    m.Ele.push_back(e);
    return m.Ele.back();
  }

  void AddSegment(int from, int to, int down, int left, int right, int shape,
                  int bc = 0) {
    river_segment r;
    r.index = static_cast<int>(m.Riv.size()) + 1;
    r.FromNode = from;
    r.ToNode = to;
    r.down = down;
    r.LeftEle = left;
    r.RightEle = right;
    r.shape = shape;
    r.material = 1;
    r.BC = bc;
    m.Riv.push_back(r);
  }

  // Derived geometry and parameters, tables and vectors.
  void Complete() {
    const int N = static_cast<int>(m.Ele.size());
    const int R = static_cast<int>(m.Riv.size());
    m.NumEle = N;
    m.NumNode = static_cast<int>(m.Node.size());
    m.NumRiv = R;
    for (element& e : m.Ele) {
      const nodes &n0 = m.Node[e.node[0] - 1], &n1 = m.Node[e.node[1] - 1],
                  &n2 = m.Node[e.node[2] - 1];
      e.area =
          0.5 * ((n2.y - n0.y) * (n1.x - n0.x) - (n2.x - n0.x) * (n1.y - n0.y));
      e.zmax = (n0.zmax + n1.zmax + n2.zmax) / 3;
      e.zmin = (n0.zmin + n1.zmin + n2.zmin) / 3;
      e.edge[0] =
          std::sqrt(std::pow(n1.y - n2.y, 2) + std::pow(n1.x - n2.x, 2));
      e.edge[1] =
          std::sqrt(std::pow(n2.y - n0.y, 2) + std::pow(n2.x - n0.x, 2));
      e.edge[2] =
          std::sqrt(std::pow(n0.y - n1.y, 2) + std::pow(n0.x - n1.x, 2));
      e.x = (n0.x + n1.x + n2.x) / 3;
      e.y = (n0.y + n1.y + n2.y) / 3;
    }
    m.Ele.resize(N + R);
    for (int i = 0; i < R; ++i) {
      river_segment& r = m.Riv[i];
      const int k = i + 1;
      if (r.LeftEle >= 1 && r.RightEle >= 1) {
        element &L = m.Ele[r.LeftEle - 1], &Rt = m.Ele[r.RightEle - 1];
        for (int j = 0; j < 3; ++j) {
          if (L.nabr[j] == r.RightEle) L.BC[j] = -4 * k;
          if (Rt.nabr[j] == r.LeftEle) Rt.BC[j] = -4 * k;
        }
      }
      const nodes &F = m.Node[r.FromNode - 1], &T = m.Node[r.ToNode - 1];
      r.x = (T.x + F.x) / 2;
      r.y = (T.y + F.y) / 2;
      r.zmax = (T.zmax + F.zmax) / 2;
      const river_shape& sh = m.Riv_Shape[r.shape - 1];
      const river_material& mt = m.Riv_Mat[r.material - 1];
      r.depth = sh.depth;
      r.coeff = sh.coeff;
      r.zmin = r.zmax - r.depth;
      r.Length = std::sqrt(std::pow(F.y - T.y, 2) + std::pow(F.x - T.x, 2));
      r.KsatH = mt.KsatH;
      r.KsatV = mt.KsatV;
      r.bedThick = mt.bedThick;
      r.Rough = mt.Rough;
      // The aquifer beneath the segment, from the banks that exist.
      element& bd = m.Ele[BedEleIdx(m, i)];
      const element& L = m.Ele[(r.LeftEle >= 1 ? r.LeftEle : r.RightEle) - 1];
      const element& Rt = m.Ele[(r.RightEle >= 1 ? r.RightEle : r.LeftEle) - 1];
      bd.zmax = r.zmin;
      bd.zmin = r.zmax - (0.5 * (L.zmax + Rt.zmax) - 0.5 * (L.zmin + Rt.zmin));
      const realtype M = 0.5 * (L.macD + Rt.macD);
      bd.macD = M > r.depth ? M - r.depth : 0;
      bd.macKsatH = 0.5 * (L.macKsatH + Rt.macKsatH);
      bd.vAreaF = 0.5 * (L.vAreaF + Rt.vAreaF);
      bd.KsatH = 0.5 * (L.KsatH + Rt.KsatH);
      bd.Porosity = 0.5 * (L.Porosity + Rt.Porosity);
    }
    // Points spanning each element's surface plane, and its terrain slope.
    for (int i = 0; i < N; ++i) {
      element& e = m.Ele[i];
      const int mid[3][2] = {{1, 2}, {2, 0}, {0, 1}};
      for (int j = 0; j < 3; ++j) {
        const nodes &a = m.Node[e.node[mid[j][0]] - 1],
                    &b = m.Node[e.node[mid[j][1]] - 1];
        const realtype mx = (a.x + b.x) / 2, my = (a.y + b.y) / 2;
        const realtype distX = e.x - mx, distY = e.y - my;
        const bool river = e.BC[j] <= -4;
        const river_segment* s = river ? &m.Riv[-(e.BC[j] / 4) - 1] : nullptr;
        if (e.nabr[j] >= 1) {
          const element& n = m.Ele[e.nabr[j] - 1];
          e.surfH[j] = river ? s->zmax : n.zmax;
          e.surfX[j] = river ? s->x : n.x;
          e.surfY[j] = river ? s->y : n.y;
        } else {
          e.surfH[j] = river ? s->zmax : e.zmax;
          e.surfX[j] = e.x - 2 * distX;
          e.surfY[j] = e.y - 2 * distY;
        }
      }
      PlaneGradient(e);
    }
    m.FluxSurf.assign(N, {0, 0, 0});
    m.FluxSub.assign(N, {0, 0, 0});
    m.FluxRiv.assign(R, {});
    m.EleET.assign(N, {0, 0, 0});
    for (auto a : kElementArrays) (m.*a).assign(N, 0);
    for (int i = 0; i < N; ++i) {
      m.EleNetPrep[i] = 0.01;
      m.EleIS[i] = 0.0004;
      m.EleISmax[i] = 0.001;
    }
    m.Num1BC = m.TSD_EleBC.empty() ? 0 : 1;
    m.Num2BC = static_cast<int>(m.TSD_EleBC.size()) - m.Num1BC;
    m.NumRivBC = static_cast<int>(m.TSD_Riv.size());
    const int n = StateSize(m);
    m.DummyY.assign(n, 0);
    y_ = N_VNew_Serial(n, ctx_);
    dy_ = N_VNew_Serial(n, ctx_);
    for (int i = 0; i < n; ++i) {
      NV_Ith_S(y_, i) = 0;
      NV_Ith_S(dy_, i) = 0;
    }
  }

  int N() const { return m.NumEle; }
  int R() const { return m.NumRiv; }
  realtype& Y(int i) { return NV_Ith_S(y_, i); }
  realtype DY(int i) const { return NV_Ith_S(dy_, i); }
  realtype& Surf(int e) { return Y(SurfIdx(m, e)); }
  realtype& Unsat(int e) { return Y(UnsatIdx(m, e)); }
  realtype& GW(int e) { return Y(GWIdx(m, e)); }
  realtype& Stage(int k) { return Y(RivStgIdx(m, k)); }
  realtype& Bed(int k) { return Y(RivBedIdx(m, k)); }
  N_Vector y() { return y_; }
  N_Vector dy() { return dy_; }

  int Eval(realtype t = 720) { return f(t, y_, dy_, &m); }

  // Width at bank-full depth of segment k: the plan width of its prism.
  realtype BankfullWidth(int k) const {
    const river_segment& r = m.Riv[k];
    return EquivalentWidth(m.Riv_Shape[r.shape - 1].interpOrd, r.depth,
                           r.coeff);
  }

 private:
  SUNContext ctx_ = nullptr;
  N_Vector y_ = nullptr;
  N_Vector dy_ = nullptr;
};

// Two triangles sharing edge 0 of each: a 100 m square split along its
// diagonal from (100,0) to (0,100), element 1 below, element 2 above.
inline void TwoTriangles(Watershed& w, realtype z1, realtype z2) {
  w.AddNode(0, 0, z1 - 5, z1);
  w.AddNode(100, 0, 0.5 * (z1 + z2) - 5, 0.5 * (z1 + z2));
  w.AddNode(0, 100, 0.5 * (z1 + z2) - 5, 0.5 * (z1 + z2));
  w.AddNode(100, 100, z2 - 5, z2);
  w.AddElement({1, 2, 3}, {2, 0, 0});
  w.AddElement({4, 3, 2}, {1, 0, 0});
}

// A square of 100 m with an interior node (cx, cy) and four triangles around
// it, each with one boundary edge (edge 2). Three river segments run along
// the interior edges: segments 1 (node 4 to 5, banks 3 and 4) and 2 (node 3
// to 5, banks 2 and 3) join segment 3 (node 5 to 2, banks 1 and 2), whose
// outlet code is `outlet`. Boundary codes of the four outer edges in bc.
inline void Catchment(Watershed& w, realtype cx, realtype cy,
                      std::array<int, 4> bc, int outlet) {
  w.AddNode(0, 0, 6, 12);
  w.AddNode(100, 0, 2, 8);
  w.AddNode(100, 100, 8, 14);
  w.AddNode(0, 100, 8.5, 15);
  w.AddNode(cx, cy, 3.5, 10);
  w.AddElement({1, 2, 5}, {2, 4, 0}, {0, 0, bc[0]});
  w.AddElement({2, 3, 5}, {3, 1, 0}, {0, 0, bc[1]});
  w.AddElement({3, 4, 5}, {4, 2, 0}, {0, 0, bc[2]});
  w.AddElement({4, 1, 5}, {1, 3, 0}, {0, 0, bc[3]});
  w.AddSegment(4, 5, 3, 3, 4, 1);
  w.AddSegment(3, 5, 3, 2, 3, 2);
  w.AddSegment(5, 2, outlet, 1, 2, 3, 1);
  // Element boundary series: the prescribed head, a groundwater flux and an
  // overland flux (m^3/day, positive out of the domain).
  w.m.TSD_EleBC = {Series({{0, 5.0}, {1, 7.0}}), Constant(-3.0),
                   Series({{0, 2.0}, {1, -4.0}})};
  // River boundary series: outlet depth, or outlet discharge.
  w.m.TSD_Riv = {Series({{0, 0.4}, {1, 0.8}})};
  w.m.Ele[1].Macropore = 1;
  w.m.Ele[3].Macropore = 1;
  w.m.Ele[2].macD = 9;  // deeper than its aquifer: limited by f
}

}  // namespace rhs_test

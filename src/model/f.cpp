// The hydrologic right-hand side.
//
// f evaluates, for a time and a state, every exchange between the stores of
// the watershed (overland and groundwater flow between elements and through
// the domain boundary, evapotranspiration, infiltration and recharge, channel
// routing, bank overflow, channel-bank-bed exchange and bed leakage) and
// returns the time derivative of every store per minute. Fluxes are in
// m^3/day (lateral) or m/day (vertical) inside; the assembly divides by 1440.
#include <omp.h>

#include <algorithm>
#include <cfloat>
#include <climits>
#include <cmath>
#include <exception>

#include "model/fatal.hpp"
#include "model/flux_laws.hpp"
#include "model/model.hpp"
#include "model/rhs.hpp"
#include "model/rhs_cache.hpp"
#include "model/series.hpp"

// Gradient of the plane through the three points (surfX, surfY, surfH) that
// span an element's surface.
void PlaneGradient(element& e) {
  const realtype x0 = e.surfX[0], x1 = e.surfX[1], x2 = e.surfX[2];
  const realtype y0 = e.surfY[0], y1 = e.surfY[1], y2 = e.surfY[2];
  const realtype h0 = e.surfH[0], h1 = e.surfH[1], h2 = e.surfH[2];
  e.dhBYdx = -((h2 - h1) * y0 + y2 * (h1 - h0) + (h0 - h2) * y1) /
             ((y2 - y1) * x0 + x2 * (y1 - y0) + (y0 - y2) * x1);
  e.dhBYdy = -((h2 - h1) * x0 + x2 * (h1 - h0) + (h0 - h2) * x1) /
             ((x2 - x1) * y0 + y2 * (x1 - x0) + (x0 - x2) * y1);
}

namespace {

using rhs::Forcing;
using rhs::kRowKH;
using rhs::kRowSlope;

// Smallest friction slope of overland flow.
constexpr realtype kMinSf = 5e-8;
// Friction slope of channel flow against or without a water-surface slope.
constexpr realtype kFallbackRivSf = 0.05;

realtype Hypot(realtype dx, realtype dy) {
  return std::sqrt(dy * dy + dx * dx);
}

// Horizontal conductivity of element e at its current groundwater depth, as
// the opening of the evaluation derived it.
realtype KH(const model_data_structure& m, int e) {
  return m.EleRhs[e][kRowKH];
}

// Horizontal conductivity of the aquifer beneath segment k: the mean of its
// banks, the one bank where the other is missing, and the bed material's
// own conductivity for a segment without banks.
realtype KB(const model_data_structure& m, int k) {
  const river_segment& r = m.Riv[k];
  const bool left = r.LeftEle >= 1, right = r.RightEle >= 1;
  if (left && right) {
    return 0.5 * (KH(m, r.RightEle - 1) + KH(m, r.LeftEle - 1));
  }
  if (left) return KH(m, r.LeftEle - 1);
  if (right) return KH(m, r.RightEle - 1);
  return r.KsatH;
}

// Distance from the centre of element e to its boundary edge j along which
// a groundwater head is prescribed: the circumcentre's distance to the edge,
// or, where the circumcentre lies on the edge (the hypotenuse of a right
// triangle) or rounding puts it there, the centroid's.
realtype HeadEdgeDistance(const element& e, int j) {
  const realtype R = e.edge[0] * e.edge[1] * e.edge[2] / (4 * e.area);
  const realtype half = e.edge[j] / 2;
  const realtype d = std::sqrt(R * R - half * half);
  if (d > 1e-6 * e.edge[j]) return d;
  return 2 * std::fabs(e.area) / (3 * e.edge[j]);
}

// Water-surface plane of element i (diffusion-wave mode): one point per edge
// at the water level beyond that edge, and the plane's gradient.
void RefreshPlane(model_data_structure& m, int i, realtype headBC0) {
  const realtype* Yd = m.DummyY.data();
  element& e = m.Ele[i];
  for (int j = 0; j < 3; ++j) {
    if (e.nabr[j] >= 1) {
      if (e.BC[j] >= -3) {
        const int n = e.nabr[j] - 1;
        e.surfH[j] = m.Ele[n].zmax + Yd[SurfIdx(m, n)];
      } else {  // along a river: its water surface once it leaves the banks
        const int k = -(e.BC[j] / 4) - 1;
        const realtype stage = Yd[RivStgIdx(m, k)];
        const river_segment& r = m.Riv[k];
        e.surfH[j] = stage > r.depth ? r.zmin + stage : r.zmax;
      }
    } else if (e.BC[j] == 1) {
      e.surfH[j] = headBC0;
    } else {
      e.surfH[j] = e.zmax + Yd[SurfIdx(m, i)];
    }
  }
  PlaneGradient(e);
}

// Water-table plane of element i, for the consistent face gradient of
// groundwater flow: through the heads beyond its edges (a neighbour's water
// table, the aquifer beneath a river along the edge, a prescribed head, or
// its own head across a no-flow edge) at the points of its surface plane.
// With --dupuit-faces the points beyond boundary edges lie straight across
// them, a prescribed head edge takes the head that puts that head on the
// edge itself, and the plane of the saturated thickness through the same
// points carries the thickness to each face.
void RefreshWaterTable(model_data_structure& m, int i, realtype headBC0) {
  const realtype* Yd = m.DummyY.data();
  element& e = m.Ele[i];
  const realtype own = Yd[GWIdx(m, i)];
  const bool dupuit = DupuitFaces(m);
  realtype h[3], d[3];  // heads and saturated thicknesses
  for (int j = 0; j < 3; ++j) {
    if (e.nabr[j] >= 1) {
      if (e.BC[j] >= -3) {
        const int n = e.nabr[j] - 1;
        d[j] = Yd[GWIdx(m, n)];
        h[j] = m.Ele[n].zmin + d[j];
      } else {
        const int k = -(e.BC[j] / 4) - 1;
        d[j] = Yd[RivBedIdx(m, k)];
        h[j] = m.Ele[BedEleIdx(m, k)].zmin + d[j];
      }
    } else if (e.BC[j] == 1) {
      h[j] = dupuit ? 2 * headBC0 - (e.zmin + own) : headBC0;
      d[j] = h[j] - e.zmin;
    } else {
      h[j] = e.zmin + own;
      d[j] = own;
    }
  }
  const std::array<FaceGeometry, 3>& faces = m.FaceGeo[i];
  const realtype x[3] = {faces[0].px, faces[1].px, faces[2].px};
  const realtype y[3] = {faces[0].py, faces[1].py, faces[2].py};
  const std::array<realtype, 2> g =
      dupuit ? PlaneThrough(x, y, h) : PlaneThrough(e.surfX, e.surfY, h);
  e.dgBYdx = g[0];
  e.dgBYdy = g[1];
  if (!dupuit) return;
  const std::array<realtype, 2> t = PlaneThrough(x, y, d);
  e.dtBYdx = t[0];
  e.dtBYdy = t[1];
}

// Opening: the non-negative working copy of the state and cleared
// derivatives of the river stores. The elements are opened one by one just
// ahead of the element pass (OpenElement). Shared over the threads of an
// enclosing parallel region.
void Opening(model_data_structure& m, const realtype* Y, realtype* DY) {
  const int size = StateSize(m), river = BlockStart(m, kRivStgBlock);
  realtype* Yd = m.DummyY.data();
#pragma omp for schedule(static)
  for (int i = 0; i < size; ++i) {
    // Negative, not-a-number and infinite entries become an empty store.
    const realtype y = Y[i];
    Yd[i] = (y >= 0 && y <= DBL_MAX) ? y : 0;
    if (i >= river) DY[i] = 0;
  }
}

// Opening of element i: its cleared derivatives, its macropore depth limited
// to the aquifer, in diffusion-wave mode its water-surface plane, and what
// every edge of the element and of its neighbours reads: its conductivity
// and, for the friction slope of the diffusion wave, the steepness of its
// water surface.
void OpenElement(model_data_structure& m, int i, realtype* DY,
                 realtype headBC0) {
  DY[SurfIdx(m, i)] = 0;
  DY[UnsatIdx(m, i)] = 0;
  DY[GWIdx(m, i)] = 0;
  // The limit is lasting. Every element is opened before any flux that reads
  // it is evaluated, so both sides of an edge see the same depths from the
  // first evaluation on.
  element& e = m.Ele[i];
  const realtype aq = e.zmax - e.zmin;
  if (e.macD > aq) e.macD = aq;
  if (m.SurfMode == 2) RefreshPlane(m, i, headBC0);
  if (!TwoPointFaces(m)) RefreshWaterTable(m, i, headBC0);
  std::array<realtype, 4>& row = m.EleRhs[i];
  row[kRowKH] = effKH(e.Macropore, m.DummyY[GWIdx(m, i)], aq, e.macD,
                      e.macKsatH, e.vAreaF, e.KsatH);
  row[kRowSlope] = m.SurfMode == 1
                       ? 0
                       : std::sqrt(e.dhBYdx * e.dhBYdx + e.dhBYdy * e.dhBYdy);
}

// Opens the elements of one part [lo, hi) of the element pass in index
// order, each once, as far as the pass needs them: an element's fluxes read
// what the opening derives for the element and its neighbours. Opening just
// ahead of the pass keeps the records in the caches for it, rather than
// reading the whole table twice. Elements that another part reads (marked
// early) were opened before the pass began.
class ElementOpener {
 public:
  ElementOpener(model_data_structure& m, realtype* DY, realtype headBC0, int lo,
                int hi)
      : m_(m), DY_(DY), headBC0_(headBC0), hi_(hi), opened_(lo) {}
  // Opens every element of the part up to and including element i
  // (0-based).
  void Through(int i) {
    if (i >= hi_) i = hi_ - 1;
    const unsigned char* early = m_.par.early.data();
    while (opened_ <= i) {
      if (!early[opened_]) OpenElement(m_, opened_, DY_, headBC0_);
      ++opened_;
    }
  }

 private:
  model_data_structure& m_;
  realtype* DY_;
  realtype headBC0_;
  int hi_;
  int opened_;
};

// Groundwater and overland flux of element i across each of its edges,
// positive out of the element.
void LateralFluxes(model_data_structure& m, int i, realtype t,
                   realtype headBC0) {
  const realtype* Yd = m.DummyY.data();
  const element& e = m.Ele[i];
  const realtype s = Yd[SurfIdx(m, i)], g = Yd[GWIdx(m, i)];
  const realtype effK = m.EleRhs[i][kRowKH];
  std::array<realtype, 3>& surf = m.FluxSurf[i];
  std::array<realtype, 3>& sub = m.FluxSub[i];
  for (int j = 0; j < 3; ++j) {
    if (e.nabr[j] >= 1) {
      const int n = e.nabr[j] - 1;
      // A face is computed once, by the element of the lower index, which
      // writes the other side's fluxes as well: what one element loses
      // across it the other gains, to the bit, from either side.
      const int back = m.FaceBack[i][j];
      if (back >= 0 && n < i) continue;
      const element& en = m.Ele[n];
      const realtype sn = Yd[SurfIdx(m, n)], gn = Yd[GWIdx(m, n)];
      const realtype Distance = Hypot(e.x - en.x, e.y - en.y);
      // The gradients across the face: the two-point gradient along the
      // centroid link alone, or corrected for the link's run along the face
      // from the two elements' own planes. The upstream depth is taken on
      // the side the corrected gradient drains.
      const bool consistent = !TwoPointFaces(m);
      const FaceGeometry& face = m.FaceGeo[i][j];
      // Darcy flow between the water tables, carried by the upstream depth.
      const realtype Dif_Y_Sub = (e.zmin + g) - (en.zmin + gn);
      realtype Grad_Y_Sub = Dif_Y_Sub / Distance;
      realtype Up_Y_Sub = Dif_Y_Sub;
      if (consistent) {
        Grad_Y_Sub =
            ConsistentFaceGradient(Grad_Y_Sub, 0.5 * (e.dgBYdx + en.dgBYdx),
                                   0.5 * (e.dgBYdy + en.dgBYdy), face)
                .grad;
        Up_Y_Sub = Grad_Y_Sub * Distance;
      }
      // The upstream water table's depth, blended through a level one;
      // with the consistent gradient the upstream thickness carried to the
      // face by its plane.
      realtype gi = avgY(1, g, gn, AvgYBand(m));
      realtype gj = avgY(-1, g, gn, AvgYBand(m));
      if (DupuitFaces(m)) {
        if (g > 0) gi *= FaceThickness(g, gn, e.dtBYdx, e.dtBYdy, face) / g;
        if (gn > 0) {
          gj *= FaceThickness(gn, g, en.dtBYdx, en.dtBYdy,
                              m.FaceGeo[n][face.back]) /
                gn;
        }
      }
      const realtype Avg_Y_Sub = UpwindBlend(Up_Y_Sub, gi, gj, LevelBand(m));
      const realtype effKnabr = m.EleRhs[n][kRowKH];
      const realtype Avg_Ksat = (effK + effKnabr) * 0.5;
      sub[j] = DarcyFlow(Avg_Ksat, Grad_Y_Sub, Avg_Y_Sub, e.edge[j]);
      // Overland flow: kinematic wave on the ground slope, or diffusion wave
      // on the water-surface slope.
      const realtype Dif_Y_Surf =
          m.SurfMode == 1 ? e.zmax - en.zmax : (e.zmax + s) - (en.zmax + sn);
      realtype Grad_Y_Surf = Dif_Y_Surf / Distance;
      realtype Up_Y_Surf = Dif_Y_Surf;
      realtype Avg_Sf;
      if (consistent) {
        // The planes are the ground's (kinematic wave, fixed at
        // initialization) or the water surface's; the friction slope is the
        // magnitude of the gradient on the face.
        const FaceGradient fg =
            ConsistentFaceGradient(Grad_Y_Surf, 0.5 * (e.dhBYdx + en.dhBYdx),
                                   0.5 * (e.dhBYdy + en.dhBYdy), face);
        Grad_Y_Surf = fg.grad;
        Up_Y_Surf = fg.grad * Distance;
        Avg_Sf = fg.sf;
      } else if (m.SurfMode == 1) {
        // The ground slope's magnitude, the same from both sides of the edge
        // so that what one element loses the other gains.
        Avg_Sf = std::fabs(Grad_Y_Surf);
      } else {
        Avg_Sf = 0.5 * (m.EleRhs[n][kRowSlope] + m.EleRhs[i][kRowSlope]);
      }
      if (!(Avg_Sf > kMinSf)) Avg_Sf = kMinSf;
      const realtype Avg_Rough = (en.Rough + e.Rough) * 0.5;
      // The flowing depth of the side the water leaves, blended through a
      // level water surface (flats, floodplains, filled pits), where the
      // upstream side would otherwise flip between evaluations. The
      // kinematic wave's upstream side is the ground's, which never moves.
      const realtype Avg_Y_Surf = UpwindBlend(
          Up_Y_Surf, avgY(1, s, sn, AvgYBand(m)), avgY(-1, s, sn, AvgYBand(m)),
          m.SurfMode == 2 ? LevelBand(m) : 0);
      const realtype CrossA = e.edge[j] * Avg_Y_Surf;
      surf[j] = ManningFlow(Avg_Y_Surf, Grad_Y_Surf, Avg_Sf, CrossA, Avg_Rough);
      if (back >= 0) {
        m.FluxSurf[n][back] = -surf[j];
        m.FluxSub[n][back] = -sub[j];
      }
    } else if (e.BC[j] == 0) {  // no-flow boundary
      surf[j] = 0;
      sub[j] = 0;
    } else if (e.BC[j] == 1) {  // prescribed groundwater head
      surf[j] = 0;
      const realtype Dif_Y_Sub = (g + e.zmin) - headBC0;
      const realtype Avg_Y_Sub =
          avgY(Dif_Y_Sub, g, headBC0 - e.zmin, AvgYBand(m));
      // The head holds along the edge; the consistent law takes the
      // gradient from the centroid's own head over its distance to the
      // edge, as the element's other faces do.
      const realtype Distance = DupuitFaces(m)
                                    ? 2 * std::fabs(e.area) / (3 * e.edge[j])
                                    : HeadEdgeDistance(e, j);
      const realtype Grad_Y_Sub = Dif_Y_Sub / Distance;
      sub[j] = DarcyFlow(effK, Grad_Y_Sub, Avg_Y_Sub, e.edge[j]);
    } else if (e.BC[j] >= 2) {  // prescribed overland flux
      // An outflow is taken from the ponded water there is; what a dry
      // surface cannot give is the edge's shortfall.
      const realtype q = Interpolation(&m.TSD_EleBC[e.BC[j] - 1], t);
      surf[j] = m.UnlimitedExchanges ? q : DeliveredOutflow(q, s);
      sub[j] = 0;
      m.EdgeShortfall[i][j] = q > 0 ? q - surf[j] : 0;
    } else {  // prescribed groundwater flux, from the saturated zone there is
      const realtype q = Interpolation(&m.TSD_EleBC[-e.BC[j] - 1], t);
      surf[j] = 0;
      sub[j] = m.UnlimitedExchanges ? q : DeliveredOutflow(q, g);
      m.EdgeShortfall[i][j] = q > 0 ? q - sub[j] : 0;
    }
  }
}

// The stores of element i's column in the working copy of the state, and
// the depth of its aquifer.
struct Column {
  const element& e;
  realtype aq;  // aquifer depth, ground surface to aquifer bottom
  realtype s;   // ponded surface water
  realtype u;   // unsaturated storage
  realtype g;   // saturated height
};

Column ColumnOf(const model_data_structure& m, int i) {
  const realtype* Yd = m.DummyY.data();
  const element& e = m.Ele[i];
  return {e, e.zmax - e.zmin, Yd[SurfIdx(m, i)], Yd[UnsatIdx(m, i)],
          Yd[GWIdx(m, i)]};
}

// The forcing of element i and the potential evapotranspiration it drives,
// with what the canopy resistance of transpiration reuses.
struct Atmosphere {
  realtype Rn, T, LAI;  // net radiation, air temperature, leaf-area index
  realtype es, VP;      // saturation and actual vapour pressure (Pa)
  realtype r_a;         // aerodynamic resistance (day/m)
  PotentialEvaporation pe;
};

Atmosphere AtmosphereOf(model_data_structure& m, int i, realtype t,
                        Forcing& forcing) {
  const element& e = m.Ele[i];
  Atmosphere a;
  a.Rn = forcing.Rn.At(m.TSD_Rn, e.Rn - 1, t);
  const AirTemperature& air = forcing.Temp.At(m.TSD_Temp, e.temp - 1, t);
  a.T = air.T;
  const realtype Vel = forcing.WindVel.At(m.TSD_WindVel, e.WindVel - 1, t);
  const realtype RH = forcing.Humidity.At(m.TSD_Humidity, e.humidity - 1, t);
  // The pressure is a constant of the element, derived once from its
  // elevation (anew should the elevation have changed since).
  const realtype P = rhs::KeptPressure(m.EleRhs[i], e.zmax);
  a.LAI = forcing.LAI.At(m.TSD_LAI, e.LC - 1, t);
  const realtype logTerm = forcing.RL.LogTerm(m.TSD_RL, e.LC - 1, e.windH, t);
  a.r_a = AerodynamicResistance(logTerm, Vel);
  a.pe = Penman(air, RH, a.Rn, P, a.r_a);
  a.es = air.es;
  a.VP = a.pe.VP;
  return a;
}

// Whether the roots of element e reach a water table g above the aquifer
// bottom (aquifer depth aq) that holds water: a root zone as deep as the
// aquifer reaches an empty saturated zone too, which has none to give.
bool RootsReachWater(const model_data_structure& m, const element& e,
                     realtype aq, realtype g) {
  return g > aq - e.RzD && (g > 0 || m.UnlimitedExchanges);
}

// Moisture limit of evaporation from the ground and of transpiration of
// the column's root zone.
realtype RootZoneLimit(const model_data_structure& m, const Column& c) {
  const element& e = c.e;
  const soils& so = m.Soil[e.soil - 1];
  return SoilMoistureLimit(e.Porosity,
                           RootZoneSaturation(c.u, c.aq - c.g, e.RzD),
                           so.ThetaS, so.ThetaR);
}

// Evaporation from the open ground (m/day), limited by the soil moisture.
realtype GroundEvaporation(const model_data_structure& m, const Column& c,
                           const Atmosphere& a, realtype beta_s) {
  return GroundEvaporationRate(c.e.VegFrac, m.pcCal.Et2, beta_s, a.pe.ETp);
}

// Transpiration of element i (m/day), from the water its roots reach.
realtype RootTranspiration(const model_data_structure& m, int i,
                           const Column& c, const Atmosphere& a,
                           realtype beta_s) {
  const element& e = c.e;
  Canopy canopy;
  canopy.LAI = a.LAI;
  canopy.VegFrac = e.VegFrac;
  canopy.Rmin = e.Rmin;
  canopy.Rs_ref = e.Rs_ref;
  canopy.water = m.EleSnowCanopy[i] + m.EleIS[i];
  canopy.capacity = m.EleISsnowmax[i] + m.EleISmax[i];
  canopy.Rn = a.Rn;
  canopy.T = a.T;
  canopy.es = a.es;
  canopy.VP = a.VP;
  canopy.r_a = a.r_a;
  realtype et1 = Transpiration(canopy, a.pe, beta_s, m.pcCal.Et1);
  // Below the root zone and with a dry soil the roots find no water.
  if (c.aq - e.RzD > c.g && c.u <= 0) et1 = 0;
  // Nor do they where the root zone meets an empty saturated zone.
  if (!m.UnlimitedExchanges && !RootsReachWater(m, e, c.aq, c.g) && c.u <= 0) {
    et1 = 0;
  }
  return et1;
}

// Infiltration into the soil and recharge of the groundwater, and the
// ground evaporation a dry surface takes from the soil (m/day).
struct SoilWater {
  realtype ViR, Rech, et2Soil;
};

// Infiltration and recharge of element i, added with the ground evaporation
// that the dry part (1 - wet) of its surface takes from the soil to its
// unsaturated and saturated derivatives; a dry surface over a deep water
// table evaporates at the soil's moisture, so et2 is scaled there. Water
// infiltrates from the wet part only.
SoilWater InfiltrationAndRecharge(model_data_structure& m, int i,
                                  const Column& c, Forcing& forcing,
                                  realtype et2, realtype wet, realtype* DY) {
  const element& e = c.e;
  const realtype aq = c.aq, s = c.s, u = c.u, g = c.g;
  realtype ViR, Rech;
  realtype et2Soil = et2;
  if (g > aq - e.infD) {  // water table within the infiltration layer
    // The pond's head presses on the water table only as far as the column
    // has room; a saturated zone above the ground returns the water to the
    // surface (without the return flow, the pond's full head).
    const realtype share = ReturnFlow(m) ? PondHeadShare(aq - g, e.infD) : 1.0;
    const realtype grad =
        InfiltrationLayerGradient(e.zmax, s, e.zmin, g, e.infD, share, wet);
    const realtype satKfunc = forcing.Soil.Of(e.Beta).relKSat;
    const realtype effK =
        effKV(satKfunc, grad, e.macKsatV, e.infKsatV, e.hAreaF);
    ViR = effK * grad;
    Rech = ViR;
    // An infiltration layer reaching the aquifer bottom can hold the water
    // table at an empty saturated zone, which has nothing to evaporate.
    if (!(g > 0) && !m.UnlimitedExchanges) et2Soil = 0;
    DY[UnsatIdx(m, i)] += ViR - Rech;
    DY[GWIdx(m, i)] += Rech - (1 - wet) * et2Soil;
  } else {  // deeper water table
    const realtype Deficit = aq - g;
    const realtype satn = InfiltrationSaturation(u, Deficit);
    const Retention& r =
        rhs::KeptRetentionAt(m.EleRetention[i], satn, e.Beta, forcing.Soil);
    const realtype head = SuctionHeadOf(r, e.Alpha);
    const realtype TotalY_Ele = e.zmin + head + aq - e.infD;
    realtype grad = ((e.zmax + s) - TotalY_Ele) / e.infD;
    if (grad > 0) grad *= wet;
    const realtype satKfunc = r.relK;
    realtype effK = effKV(satKfunc, grad, e.macKsatV, e.infKsatV, e.hAreaF);
    ViR = 0.5 * effK * grad;
    if (!(e.Macropore == 1 && g > aq - e.macD)) effK = e.KsatV * satKfunc;
    Rech = RechargeRateOf(e.KsatV, g, effK, Deficit, e.Alpha, r);
    if (Rech > 0 && u <= 0) Rech = 0;
    if (Rech < 0 && g <= 0) Rech = 0;
    // A full unsaturated zone takes no more than it passes on.
    if (ReturnFlow(m)) ViR = InfiltrationIntoRoom(ViR, Rech, u, Deficit);
    // A dry surface evaporates from the soil at its moisture.
    et2Soil = DrySoilEvaporation(et2, satn);
    DY[UnsatIdx(m, i)] += ViR - Rech - (1 - wet) * et2Soil;
    DY[GWIdx(m, i)] += Rech;
  }
  return {ViR, Rech, et2Soil};
}

// Evapotranspiration, infiltration and recharge of element i, added to its
// three derivative entries (m/day).
void VerticalFluxes(model_data_structure& m, int i, realtype t, realtype* DY,
                    Forcing& forcing) {
  const Column c = ColumnOf(m, i);
  const Atmosphere a = AtmosphereOf(m, i, t, forcing);
  const realtype beta_s = RootZoneLimit(m, c);
  const realtype et2 = GroundEvaporation(m, c, a, beta_s);
  const realtype et1 = RootTranspiration(m, i, c, a, beta_s);
  // The part of the surface that holds ponded water: all of it above the
  // dry depth, none below; the smooth laws ramp it over the band of the
  // flowing depth, so that a surface draining towards the dry depth does
  // not switch infiltration and the source of evaporation on and off.
  const realtype wet = WetFraction(c.s, AvgYBand(m));
  const SoilWater w = InfiltrationAndRecharge(m, i, c, forcing, et2, wet, DY);
  // Ground evaporation comes from ponded water when there is any.
  const CatchUpSplit ground = GroundNetPrep(m, i, t, c.s, c.u);
  DY[SurfIdx(m, i)] += ground.surface - w.ViR - wet * et2;
  DY[UnsatIdx(m, i)] += ground.soil;
  if (RootsReachWater(m, c.e, c.aq, c.g)) {  // roots reach the water table
    DY[GWIdx(m, i)] -= et1;
  } else {
    DY[UnsatIdx(m, i)] -= et1;
  }
  m.EleET[i][1] = et1;
  m.EleET[i][2] = wet * et2 + (1 - wet) * w.et2Soil;
  m.EleViR[i] = w.ViR;
  m.Recharge[i] = w.Rech;
}

}  // namespace

// Edge of bank element el that lies along segment r, or -1. Between two
// banks it is the edge shared with the other bank. A river along the domain
// boundary has one bank: its edge is the one joining the segment's end nodes
// (edge j lies opposite vertex j), or failing that the first boundary edge.
int RiverEdge(const element& el, const river_segment& r, int otherBank) {
  if (otherBank >= 1) {
    for (int j = 0; j < 3; ++j) {
      if (el.nabr[j] == otherBank) return j;
    }
    return -1;
  }
  for (int j = 0; j < 3; ++j) {
    const int a = el.node[(j + 1) % 3], b = el.node[(j + 2) % 3];
    if ((a == r.FromNode && b == r.ToNode) ||
        (a == r.ToNode && b == r.FromNode)) {
      return j;
    }
  }
  for (int j = 0; j < 3; ++j) {
    if (el.nabr[j] < 1) return j;
  }
  return -1;
}

namespace {

// Exchange of segment i with one bank element: weir flow over the bank and
// groundwater flow from the channel and from the bed, into the segment's
// slots (BankEdge writes them onto the bank's river edge).
void BankExchange(model_data_structure& m, int i, int bank, int slotSurf,
                  int slotChannel, int slotBed, realtype kb) {
  const realtype* Yd = m.DummyY.data();
  const river_segment& r = m.Riv[i];
  std::array<realtype, kNumRivFlux>& fr = m.FluxRiv[i];
  if (bank < 1) {
    fr[slotSurf] = 0;
    fr[slotChannel] = 0;
    fr[slotBed] = 0;
    return;
  }
  const int L = bank - 1;
  const element& el = m.Ele[L];
  const realtype h = Yd[RivStgIdx(m, i)], b = Yd[RivBedIdx(m, i)];
  const realtype gL = Yd[GWIdx(m, L)];
  const realtype bedZmin = m.Ele[BedEleIdx(m, i)].zmin;
  fr[slotSurf] = BankWeirFlow(el.zmax + Yd[SurfIdx(m, L)], el.zmax,
                              m.Riv_Mat[r.material - 1].Cwr, r.zmax, r.zmin + h,
                              r.Length, WeirBand(m));

  const realtype Distance = Hypot(r.x - el.x, r.y - el.y);
  const realtype kL = KH(m, L);
  // Channel to the bank's groundwater, through the part of the bank's
  // saturated zone that lies above the channel bottom.
  {
    const realtype Dif_Y_Sub = (r.zmin + h) - (el.zmin + gL);
    const realtype depth = BankDepthAboveChannelBottom(gL, el.zmin, r.zmin);
    const realtype Avg_Y_Sub = avgY(Dif_Y_Sub, h, depth, AvgYBand(m));
    const realtype Grad_Y_Sub = Dif_Y_Sub / Distance;
    const realtype Avg_Ksat = (r.KsatH + kL) * 0.5;
    fr[slotChannel] = ReachDarcyFlow(r.Length, Avg_Ksat, Grad_Y_Sub, Avg_Y_Sub);
  }
  // Bed to the bank's groundwater, through the part below the channel bottom.
  {
    const realtype Dif_Y_Sub = (bedZmin + b) - (el.zmin + gL);
    const realtype depth = BankDepthBelowChannelBottom(gL, el.zmin, r.zmin);
    const realtype Avg_Y_Sub = avgY(Dif_Y_Sub, b, depth, AvgYBand(m));
    const realtype Avg_Ksat = (kb + kL) * 0.5;
    const realtype Grad_Y_Sub = Dif_Y_Sub / Distance;
    fr[slotBed] = ReachDarcyFlow(r.Length, Avg_Ksat, Grad_Y_Sub, Avg_Y_Sub);
  }
}

// The bank's edge along the river carries only the river exchange: the
// fluxes of segment i's bank exchange, written onto that edge of the bank.
void BankEdge(model_data_structure& m, int i, int bank, int otherBank,
              int slotSurf, int slotChannel, int slotBed) {
  if (bank < 1) return;
  const int L = bank - 1;
  const std::array<realtype, 11>& fr = m.FluxRiv[i];
  const int j = RiverEdge(m.Ele[L], m.Riv[i], otherBank);
  if (j >= 0) {
    m.FluxSurf[L][j] = -fr[slotSurf];
    m.FluxSub[L][j] = -fr[slotChannel] - fr[slotBed];
  }
}

// Channel flow of segment i to its downstream segment d (FluxRiv column 1,
// gathered by the assembly into the inflow column 0 of d); Perem is the
// wetted perimeter of i.
void ChannelToDownstream(model_data_structure& m, int i, int d,
                         realtype Perem) {
  const realtype* Yd = m.DummyY.data();
  const river_segment& r = m.Riv[i];
  const river_segment& rd = m.Riv[d];
  const int o = m.Riv_Shape[r.shape - 1].interpOrd;
  const int od = m.Riv_Shape[rd.shape - 1].interpOrd;
  const realtype h = Yd[RivStgIdx(m, i)], hd = Yd[RivStgIdx(m, d)];
  const realtype Distance = (rd.Length + r.Length) * 0.5;
  const realtype TotalY_Riv = r.zmin + h;
  const realtype TotalY_Riv_down = rd.zmin + hd;
  const realtype Perem_down = WettedPerimeter(od, hd, rd.coeff);
  const realtype Avg_Perem = (Perem + Perem_down) / 2;
  const realtype Avg_Rough = (rd.Rough + r.Rough) / 2;
  const realtype Dif_Y_Riv =
      m.RivMode == 1 ? r.zmin - rd.zmin : TotalY_Riv - TotalY_Riv_down;
  const realtype Grad_Y_Riv = Dif_Y_Riv / Distance;
  // Manning's law is the same law whichever way the water surface slopes:
  // the friction slope is the gradient's magnitude, kept away from zero, so
  // the discharge is continuous as the gradient passes through 0. The sharp
  // form takes the fallback 0.05 against or without a slope.
  const realtype Avg_Sf = m.laws.sharp
                              ? (Grad_Y_Riv > 0 ? Grad_Y_Riv : kFallbackRivSf)
                              : std::max(std::fabs(Grad_Y_Riv), kMinSf);
  const realtype CrossA = FlowArea(o, h, r.coeff);
  const realtype CrossAdown = FlowArea(od, hd, rd.coeff);
  const realtype AvgCrossA = (CrossA + CrossAdown) * 0.5;
  const realtype Avg_Y_Riv = Avg_Perem == 0 ? 0 : AvgCrossA / Avg_Perem;
  // The flow area is that of the segment the water leaves: the upstream one,
  // or the downstream one when the water runs upstream (a water surface
  // standing higher downstream, a reach whose bed falls below its downstream
  // neighbour's), so an empty segment delivers nothing.
  // Within half a millimetre of a level water surface the area blends
  // from one segment's to the other's, where the sign of the gradient would
  // otherwise flip between evaluations.
  const realtype band =
      m.UnlimitedExchanges || m.RivMode == 1 ? 0 : LevelBand(m);
  const realtype FromA = band > 0
                             ? UpwindBlend(Dif_Y_Riv, CrossA, CrossAdown, band)
                         : Grad_Y_Riv < 0 && !m.UnlimitedExchanges ? CrossAdown
                                                                   : CrossA;
  m.FluxRiv[i][kRivDischarge] =
      ManningFlow(Avg_Y_Riv, Grad_Y_Riv, Avg_Sf, FromA, Avg_Rough);
}

// Groundwater flow in the bed of segment i to the bed of its downstream
// segment d (FluxRiv column 9, gathered by the assembly into the bed inflow
// column 10 of d); kb is the conductivity of the aquifer beneath i.
void BedToDownstream(model_data_structure& m, int i, int d, realtype kb) {
  const realtype* Yd = m.DummyY.data();
  const river_segment& r = m.Riv[i];
  const river_segment& rd = m.Riv[d];
  const int o = m.Riv_Shape[r.shape - 1].interpOrd;
  const int od = m.Riv_Shape[rd.shape - 1].interpOrd;
  const realtype b = Yd[RivBedIdx(m, i)], bd = Yd[RivBedIdx(m, d)];
  const realtype Distance = (rd.Length + r.Length) * 0.5;
  const realtype TotalY_Ele = m.Ele[BedEleIdx(m, i)].zmin + b;
  const realtype TotalY_Ele_down = m.Ele[BedEleIdx(m, d)].zmin + bd;
  const realtype Wid = EquivalentWidth(o, r.depth, r.coeff);
  const realtype Wid_down = EquivalentWidth(od, rd.depth, rd.coeff);
  const realtype Avg_Wid = (Wid + Wid_down) / 2;
  const realtype Dif_Y_Sub = TotalY_Ele - TotalY_Ele_down;
  const realtype Grad_Y_Sub = Dif_Y_Sub / Distance;
  const realtype Avg_Y_Sub = avgY(Dif_Y_Sub, b, bd, AvgYBand(m));
  const realtype Avg_Ksat = (kb + KB(m, d)) * 0.5;
  m.FluxRiv[i][kRivBedOutflow] =
      DarcyFlow(Avg_Ksat, Grad_Y_Sub, Avg_Y_Sub, Avg_Wid);
}

// Discharge through the outlet of segment i (FluxRiv column 1) under the
// condition its downstream code names at the downstream node; Perem is the
// wetted perimeter of i.
void OutletFlow(model_data_structure& m, int i, realtype t, realtype Perem) {
  const realtype* Yd = m.DummyY.data();
  const river_segment& r = m.Riv[i];
  std::array<realtype, kNumRivFlux>& fr = m.FluxRiv[i];
  const int o = m.Riv_Shape[r.shape - 1].interpOrd;
  const realtype h = Yd[RivStgIdx(m, i)];
  const realtype TotalY_Riv = r.zmin + h;
  const nodes& q = m.Node[r.ToNode - 1];
  const realtype zq = q.zmax - r.depth;  // channel bottom at the node
  const realtype Distance = Hypot(r.x - q.x, r.y - q.y);
  switch (r.down) {
    case -1: {  // prescribed water depth at the node
      const realtype H = Interpolation(&m.TSD_Riv[r.BC - 1], t);
      const realtype TotalY_Riv_down = H + zq;
      const realtype Grad_Y_Riv = (TotalY_Riv - TotalY_Riv_down) / Distance;
      const realtype CrossA = FlowArea(o, h, r.coeff);
      const realtype Avg_Y_Riv = Perem == 0 ? 0 : CrossA / Perem;
      if (!m.laws.sharp) {
        // The friction slope kept away from zero, as between segments.
        fr[kRivDischarge] = ManningFlow(Avg_Y_Riv, Grad_Y_Riv,
                                        std::max(std::fabs(Grad_Y_Riv), kMinSf),
                                        CrossA, r.Rough);
      } else if (Grad_Y_Riv == 0) {
        fr[kRivDischarge] = 0;  // level with the prescribed surface: no flow
      } else {
        fr[kRivDischarge] =
            ManningFlow(Avg_Y_Riv, Grad_Y_Riv, Grad_Y_Riv, CrossA, r.Rough);
      }
      break;
    }
    case -2: {  // prescribed discharge, from the water the channel holds
      const realtype q = Interpolation(&m.TSD_Riv[r.BC - 1], t);
      fr[kRivDischarge] = m.UnlimitedExchanges ? q : DeliveredOutflow(q, h);
      m.RivShortfall[i] = q > 0 ? q - fr[kRivDischarge] : 0;
      break;
    }
    case -3: {  // normal depth on the bed slope to the node
      const realtype Grad_Y_Riv = (r.zmin - zq) / Distance;
      fr[kRivDischarge] =
          NormalDepthFlow(Grad_Y_Riv, FlowArea(o, h, r.coeff), Perem, r.Rough);
      break;
    }
    case -4: {  // critical depth
      const realtype CrossA = FlowArea(o, h, r.coeff);
      fr[kRivDischarge] = CriticalDepthFlow(CrossA, h);
      break;
    }
    default:
      // Only a record built in-process gets here: the reader refuses an
      // unknown outlet code in a river file.
      Refuse("river segment " + std::to_string(i + 1), "outlet code",
             Cat("expected -1, -2, -3 or -4, found ", r.down));
  }
}

// Leakage from the channel of segment i into its bed (FluxRiv column 6); a
// bed whose water lies below the channel bottom lets the channel drain
// freely.
void BedLeakage(model_data_structure& m, int i) {
  const realtype* Yd = m.DummyY.data();
  const river_segment& r = m.Riv[i];
  const int o = m.Riv_Shape[r.shape - 1].interpOrd;
  const realtype h = Yd[RivStgIdx(m, i)], b = Yd[RivBedIdx(m, i)];
  const realtype Avg_Wid = EquivalentWidth(o, h, r.coeff);
  const realtype bedTop = m.Ele[BedEleIdx(m, i)].zmin + b;
  realtype Dif_Y_Riv = r.zmin - bedTop > 0 ? h : (r.zmin + h) - bedTop;
  // Water rising from the bed into the channel is the bed's own: a bed
  // bottom above the channel bottom (an aquifer thinner than the channel is
  // deep) gives none once the bed is empty.
  if (Dif_Y_Riv < -b && !m.UnlimitedExchanges) Dif_Y_Riv = -b;
  const realtype Grad_Y_Riv = Dif_Y_Riv / r.bedThick;
  m.FluxRiv[i][kRivLeakage] =
      BedLeakageFlow(r.KsatV, Avg_Wid, r.Length, Grad_Y_Riv);
}

// Channel routing, bed flow, bank exchange and bed leakage of segment i.
void SegmentFluxes(model_data_structure& m, int i, realtype t) {
  const river_segment& r = m.Riv[i];
  const int o = m.Riv_Shape[r.shape - 1].interpOrd;
  const realtype h = m.DummyY[RivStgIdx(m, i)];
  const realtype Perem = WettedPerimeter(o, h, r.coeff);
  const realtype kb = KB(m, i);
  if (!IsOutlet(r)) {
    ChannelToDownstream(m, i, r.down - 1, Perem);
    BedToDownstream(m, i, r.down - 1, kb);
  } else {
    OutletFlow(m, i, t, Perem);
    m.FluxRiv[i][kRivBedOutflow] = 0;
  }
  BankExchange(m, i, r.LeftEle, kRivSurfLeft, kRivChannelGWLeft, kRivBedGWLeft,
               kb);
  BankExchange(m, i, r.RightEle, kRivSurfRight, kRivChannelGWRight,
               kRivBedGWRight, kb);
  BedLeakage(m, i);
}

// Derivatives per minute from the vertical terms already in DY and the
// lateral and river fluxes; each segment first gathers the channel and bed
// inflow from its upstream segments, in segment order. Shared over the
// threads of an enclosing parallel region.
void Assembly(model_data_structure& m, realtype* DY) {
  const int N = m.NumEle, R = m.NumRiv;
  const int* upStart = m.par.upStart.data();
  const int* upSeg = m.par.upSeg.data();
#pragma omp for schedule(static) nowait
  for (int i = 0; i < N; ++i) {
    const element& e = m.Ele[i];
    // Plan area, whatever the orientation of the vertices.
    const realtype area = std::fabs(e.area);
    for (int j = 0; j < 3; ++j) {
      DY[SurfIdx(m, i)] -= m.FluxSurf[i][j] / area;
      DY[GWIdx(m, i)] -= m.FluxSub[i][j] / area;
    }
    DY[UnsatIdx(m, i)] /= 1440 * e.Porosity;
    DY[GWIdx(m, i)] /= 1440 * e.Porosity;
    DY[SurfIdx(m, i)] /= 1440;
  }
#pragma omp for schedule(static)
  for (int k = 0; k < R; ++k) {
    const river_segment& r = m.Riv[k];
    std::array<realtype, kNumRivFlux>& fr = m.FluxRiv[k];
    realtype inflow = 0, bedInflow = 0;
    for (int u = upStart[k]; u < upStart[k + 1]; ++u) {
      inflow -= m.FluxRiv[upSeg[u]][kRivDischarge];
      bedInflow -= m.FluxRiv[upSeg[u]][kRivBedOutflow];
    }
    fr[kRivInflow] = inflow;
    fr[kRivBedInflow] = bedInflow;
    // The channel is a prism of plan area W * Length at every stage.
    const realtype W =
        EquivalentWidth(m.Riv_Shape[r.shape - 1].interpOrd, r.depth, r.coeff);
    realtype& stage = DY[RivStgIdx(m, k)];
    // Columns up to the leakage are the exchanges of the channel itself.
    for (int j = 0; j <= kRivLeakage; ++j) stage -= fr[j] / (W * r.Length);
    stage /= 1440;
    realtype& bed = DY[RivBedIdx(m, k)];
    const realtype phi = m.Ele[BedEleIdx(m, k)].Porosity;
    bed = (bed - fr[kRivBedGWLeft] - fr[kRivBedGWRight] - fr[kRivBedOutflow] -
           fr[kRivBedInflow] + fr[kRivLeakage]) /
          (W * phi * r.Length * 1440);
  }
}

// The first fatal condition met in a pass shared over threads, by the index
// of the element or segment that raised it, so that the one reported is the
// one a pass in index order meets first.
struct FirstError {
  std::exception_ptr error;
  int at = INT_MAX;
  void Keep(int index) {
#pragma omp critical(zelm_rhs_error)
    if (index < at) {
      at = index;
      error = std::current_exception();
    }
  }
};

// The parts of the element pass and the segments' upstream lists. Thread
// count and mesh are fixed during a run, so the parts are planned once: part
// c is elements [partStart[c], partStart[c+1]), and an element read by
// another part's fluxes is marked early. The upstream lists are rebuilt by
// every evaluation (into kept storage) from the downstream references.
void PlanPasses(model_data_structure& m) {
  ParallelPlan& p = m.par;
  const int N = m.NumEle, R = m.NumRiv;
  const int parts = TeamFor(p.threads, N, p.elementsPerThread);
  if (p.plannedParts != parts || p.plannedElements != N) {
    p.partStart.resize(parts + 1);
    for (int c = 0; c <= parts; ++c) {
      p.partStart[c] = static_cast<int>(static_cast<long long>(N) * c / parts);
    }
    p.early.assign(N, 0);
    for (int c = 0; c < parts; ++c) {
      const int lo = p.partStart[c], hi = p.partStart[c + 1];
      for (int i = lo; i < hi; ++i) {
        for (const int n : m.Ele[i].nabr) {
          if (n >= 1 && n <= N && (n - 1 < lo || n - 1 >= hi)) {
            p.early[n - 1] = 1;
          }
        }
      }
    }
    p.plannedParts = parts;
    p.plannedElements = N;
  }
  // Counted per receiving segment, summed into the end of each list, then
  // filled from the back, which leaves each list in increasing order and
  // upStart[k] at its start.
  p.upStart.resize(R + 1);
  std::fill(p.upStart.begin(), p.upStart.end(), 0);
  for (int k = 0; k < R; ++k) {
    const int d = m.Riv[k].down;
    if (d >= 1 && d <= R) ++p.upStart[d - 1];
  }
  for (int k = 1; k <= R; ++k) p.upStart[k] += p.upStart[k - 1];
  p.upSeg.resize(p.upStart[R]);
  for (int k = R - 1; k >= 0; --k) {
    const int d = m.Riv[k].down;
    if (d >= 1 && d <= R) p.upSeg[--p.upStart[d - 1]] = k;
  }
}

// The element pass, inside the parallel region: each thread takes parts of
// the mesh (part c by thread c modulo the team size), first opens their
// early elements, then, once every thread has, computes the fluxes of the
// parts' elements in index order, opening each element just ahead.
void ElementPass(model_data_structure& m, realtype t, realtype* DY,
                 realtype headBC0, FirstError& error) {
  const ParallelPlan& p = m.par;
  const int parts = p.plannedParts;
  const int team = omp_get_num_threads(), me = omp_get_thread_num();
  for (int c = me; c < parts; c += team) {
    for (int i = p.partStart[c]; i < p.partStart[c + 1]; ++i) {
      if (p.early[i]) OpenElement(m, i, DY, headBC0);
    }
  }
#pragma omp barrier
  Forcing forcing;
  for (int c = me; c < parts; c += team) {
    const int lo = p.partStart[c], hi = p.partStart[c + 1];
    ElementOpener opener(m, DY, headBC0, lo, hi);
    int i = lo;
    try {
      for (; i < hi; ++i) {
        opener.Through(i);
        for (const int n : m.Ele[i].nabr) opener.Through(n - 1);
        LateralFluxes(m, i, t, headBC0);
        VerticalFluxes(m, i, t, DY, forcing);
      }
    } catch (...) {
      error.Keep(i);
    }
  }
#pragma omp barrier
}

}  // namespace

void PrepareRhs(Model_Data DS) {
  DS->EleRhs.resize(DS->NumEle);
  DS->EleRetention.assign(DS->NumEle, KeptRetention{});
  DS->EdgeShortfall.assign(DS->NumEle, {0, 0, 0});
  DS->RivShortfall.assign(DS->NumRiv, 0);
  // Nothing owed to the ground yet, unless the run already holds it.
  DS->EleNetPrepOwed.resize(DS->NumEle, 0.0);
  DS->EleCatchUp.resize(DS->NumEle, 0.0);
  DS->EleCatchUpFrom.resize(DS->NumEle, 0.0);
  for (int i = 0; i < DS->NumEle; ++i) {
    const realtype zmax = DS->Ele[i].zmax;
    DS->EleRhs[i] = {zmax, AirPressure(zmax), 0, 0};
  }
  // The faces between elements, from the mesh; edge j lies opposite
  // vertex j.
  const int N = DS->NumEle, numNodes = static_cast<int>(DS->Node.size());
  DS->FaceGeo.assign(N, {});
  DS->FaceBack.assign(N, {-1, -1, -1});
  for (int i = 0; i < N; ++i) {
    const element& e = DS->Ele[i];
    for (int j = 0; j < 3; ++j) {
      FaceGeometry& face = DS->FaceGeo[i][j];
      for (int k = 0; k < 3; ++k) {
        const int n = e.nabr[j];
        if (n >= 1 && n <= N && DS->Ele[n - 1].nabr[k] == i + 1) face.back = k;
      }
      face.px = e.surfX[j];
      face.py = e.surfY[j];
      const int a = e.node[(j + 1) % 3], b = e.node[(j + 2) % 3];
      if (a < 1 || a > numNodes || b < 1 || b > numNodes) continue;
      const nodes& na = DS->Node[a - 1];
      const nodes& nb = DS->Node[b - 1];
      if (e.nabr[j] < 1) {
        const std::array<realtype, 2> p =
            MirrorAcross(e.x, e.y, na.x, na.y, nb.x, nb.y);
        face.px = p[0];
        face.py = p[1];
        continue;
      }
      if (e.nabr[j] > N) continue;
      const element& en = DS->Ele[e.nabr[j] - 1];
      face.rx = 0.5 * (na.x + nb.x) - e.x;
      face.ry = 0.5 * (na.y + nb.y) - e.y;
      const FaceGeometry g =
          FaceGeometryOf(e.x, e.y, en.x, en.y, Hypot(e.x - en.x, e.y - en.y),
                         na.x, na.y, nb.x, nb.y);
      face.nx = g.nx;
      face.ny = g.ny;
      face.kx = g.kx;
      face.ky = g.ky;
      for (int k = 0; k < 3; ++k) {
        if (en.nabr[k] == i + 1) DS->FaceBack[i][j] = k;
      }
    }
  }
  // A face is computed once only where each side finds the other.
  for (int i = 0; i < N; ++i) {
    for (int j = 0; j < 3; ++j) {
      const int k = DS->FaceBack[i][j];
      if (k >= 0 && DS->FaceBack[DS->Ele[i].nabr[j] - 1][k] != j) {
        DS->FaceBack[i][j] = -1;
      }
    }
  }
}

int f(realtype t, N_Vector CV_Y, N_Vector CV_Ydot, void* DS) {
  model_data_structure& m = *static_cast<Model_Data>(DS);
  ++m.rhs.evaluations;
  m.rhs.time = t;
  // A model record built without initialize gets its working rows here.
  if (m.EleRhs.size() != static_cast<std::size_t>(m.NumEle) ||
      m.EleCatchUp.size() != static_cast<std::size_t>(m.NumEle) ||
      m.EleCatchUpFrom.size() != static_cast<std::size_t>(m.NumEle) ||
      m.EleRetention.size() != static_cast<std::size_t>(m.NumEle) ||
      m.RivShortfall.size() != static_cast<std::size_t>(m.NumRiv) ||
      m.FaceGeo.size() != static_cast<std::size_t>(m.NumEle) ||
      m.FaceBack.size() != static_cast<std::size_t>(m.NumEle)) {
    PrepareRhs(&m);
  }
  const realtype* Y = N_VGetArrayPointer(CV_Y);
  realtype* DY = N_VGetArrayPointer(CV_Ydot);
  // Every prescribed-head edge uses the first boundary series.
  const realtype headBC0 =
      m.TSD_EleBC.empty() ? 0.0 : Interpolation(&m.TSD_EleBC[0], t);
  PlanPasses(m);
  const int threads = m.par.plannedParts;
  const int N = m.NumEle, R = m.NumRiv;
  FirstError error;
#pragma omp parallel num_threads(threads) if (threads > 1)
  {
    Opening(m, Y, DY);
    ElementPass(m, t, DY, headBC0, error);
#pragma omp for schedule(static)
    for (int k = 0; k < R; ++k) {
      try {
        SegmentFluxes(m, k, t);
      } catch (...) {
        error.Keep(N + k);
      }
    }
#pragma omp single
    for (int k = 0; k < R; ++k) {
      const river_segment& r = m.Riv[k];
      BankEdge(m, k, r.LeftEle, r.RightEle, kRivSurfLeft, kRivChannelGWLeft,
               kRivBedGWLeft);
      BankEdge(m, k, r.RightEle, r.LeftEle, kRivSurfRight, kRivChannelGWRight,
               kRivBedGWRight);
    }
    Assembly(m, DY);
  }
  if (error.error) std::rethrow_exception(error.error);
  return 0;
}

CatchUpSplit GroundNetPrep(const model_data_structure& m, int i, realtype t,
                           realtype surface, realtype unsat) {
  const realtype c = m.EleCatchUp[i], c0 = m.EleCatchUpFrom[i];
  if (c == 0 && c0 == 0) return {m.EleNetPrep[i], 0};
  const realtype band = AvgYBand(m);
  const CatchUpSplit up = CatchUpTaken(
      CatchUpRate(t, m.CatchUpFrom, m.CatchUpMinutes, c0, c),
      WetFraction(surface, band), WetFraction(m.Ele[i].Porosity * unsat, band));
  return {m.EleNetPrep[i] + up.surface, up.soil};
}

void GroundNetPrepRates(const model_data_structure& m, realtype t,
                        const realtype* y, realtype* q,
                        const std::vector<int>* at) {
  auto store = [](realtype v) { return (v >= 0 && v <= DBL_MAX) ? v : 0; };
  const int n = at != nullptr ? static_cast<int>(at->size()) : m.NumEle;
  for (int k = 0; k < n; ++k) {
    const int i = at != nullptr ? (*at)[k] : k;
    const CatchUpSplit g = GroundNetPrep(m, i, t, store(y[k]), store(y[n + k]));
    q[k] = (g.surface + g.soil) / 1440;
  }
}

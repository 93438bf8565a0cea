// The hydrologic right-hand side and the series lookup it relies on.
//
// f evaluates, for a time and a state, every exchange between the stores of
// the watershed (overland and groundwater flow between elements and through
// the domain boundary, evapotranspiration, infiltration and recharge, channel
// routing, bank overflow, channel-bank-bed exchange and bed leakage) and
// returns the time derivative of every store per minute. Fluxes are in
// m^3/day (lateral) or m/day (vertical) inside; the assembly divides by 1440.
#include <omp.h>

#include <algorithm>
#include <bit>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdint>
#include <exception>

#include "flux_laws.hpp"
#include "zelm.hpp"

// Value of a series at model time t (minutes), searching forward from the
// series' cursor. Before the first stamp searched: first value; after the
// last stamp: last value; otherwise linear between the bracketing rows.
realtype Interpolation(const TSD* Data, realtype t) {
  const realtype d = t / 1440.0;
  int i = Data->iCounter;
  const int n = Data->length;
  // First row at or after the cursor whose stamp is not before d. The stamps
  // increase, so the rows before d form a prefix: gallop forward from the
  // cursor, then halve the bracket. Advanced series find their row in a step
  // or two; boundary series, whose cursor stays on row 0, in a number of
  // steps logarithmic in their length.
  if (i < n && d > Data->TS[i][0]) {
    int lo = i;  // stamp(lo) < d
    int hi = n;  // stamp(hi) >= d, or the end
    for (int step = 1;; step *= 2) {
      if (step >= n - lo) break;
      const int probe = lo + step;
      if (!(d > Data->TS[probe][0])) {
        hi = probe;
        break;
      }
      lo = probe;
    }
    while (hi - lo > 1) {
      const int mid = lo + (hi - lo) / 2;
      if (d > Data->TS[mid][0]) {
        lo = mid;
      } else {
        hi = mid;
      }
    }
    i = hi;
  }
  if (i == 0) return Data->TS[0][1];
  if (i == n) return Data->TS[n - 1][1];
  const realtype t0 = Data->TS[i - 1][0], t1 = Data->TS[i][0];
  // Two rows with the same stamp (a step change in the series) bracket no
  // interval: the later row's value holds.
  if (t1 == t0) return Data->TS[i][1];
  return ((t1 - d) * Data->TS[i - 1][1] + (d - t0) * Data->TS[i][1]) /
         (t1 - t0);
}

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

// Smallest friction slope of overland flow.
constexpr realtype kMinSf = 5e-8;
// Friction slope of channel flow against or without a water-surface slope.
constexpr realtype kFallbackRivSf = 0.05;

realtype Hypot(realtype dx, realtype dy) {
  return std::sqrt(dy * dy + dx * dx);
}

// Square as the exact product: a library power of 2 may round differently
// from one build to another.
realtype Sq(realtype x) { return x * x; }

// What the retention curve and the relative conductivity derive from the
// soil's shape parameter Beta alone: the exponents of the curve and the
// relative conductivity of a saturated soil.
struct SoilShape {
  realtype b_bm1;    // Beta / (Beta - 1)
  realtype inv_b;    // 1 / Beta
  realtype bm1_b;    // (Beta - 1) / Beta
  realtype b_1mb;    // Beta / (1 - Beta)
  realtype relKSat;  // relative conductivity at saturation
};

// Relative hydraulic conductivity of a soil of the given shape at
// saturation s.
realtype RelativeK(realtype s, const SoilShape& shape) {
  return std::pow(s, 0.5) *
         Sq(std::pow(1 - std::pow(s, shape.b_bm1), shape.bm1_b) - 1);
}

// The soil shapes of one evaluation, one per distinct Beta (as bits) in a
// small table of slots: elements of one soil class share their exponents.
struct SoilShapeSlots {
  static constexpr int kSlots = 16;  // a power of two
  std::uint64_t key[kSlots];
  SoilShape value[kSlots];
  bool used[kSlots] = {};
  const SoilShape& Of(realtype beta) {
    const std::uint64_t b = std::bit_cast<std::uint64_t>(beta);
    const int s = static_cast<int>((b ^ (b >> 29) ^ (b >> 47)) & (kSlots - 1));
    if (!used[s] || key[s] != b) {
      used[s] = true;
      key[s] = b;
      SoilShape& v = value[s];
      v.b_bm1 = beta / (beta - 1);
      v.inv_b = 1 / beta;
      v.bm1_b = (beta - 1) / beta;
      v.b_1mb = beta / (1 - beta);
      v.relKSat = RelativeK(1.0, v);
    }
    return value[s];
  }
};

// Columns of an element's working row (EleRhs).
constexpr int kRowZmax = 0;      // ground elevation the pressure is for
constexpr int kRowPressure = 1;  // air pressure at that elevation (Pa)
constexpr int kRowKH = 2;        // horizontal conductivity, this evaluation
constexpr int kRowSlope = 3;     // water-surface slope, this evaluation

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

// The forcing of one evaluation, each series looked up once however many
// elements share it: a small table of slots indexed by the series' 0-based
// number, a slot holding another series being looked up anew. The values are
// those of a lookup at the evaluation's time, so sharing them changes
// nothing.
constexpr int kForcingSlots = 64;  // a power of two

// Marks every slot empty: slot s holds a number that belongs to another slot,
// so no series number can match it.
void ClearKeys(int (&key)[kForcingSlots]) {
  for (int s = 0; s < kForcingSlots; ++s) key[s] = s + 1;
}

struct SeriesSlots {
  int key[kForcingSlots];
  realtype value[kForcingSlots];
  SeriesSlots() { ClearKeys(key); }
  realtype At(const std::vector<TSD>& table, int k, realtype t) {
    const int s = k & (kForcingSlots - 1);
    if (key[s] != k) {
      key[s] = k;
      value[s] = Interpolation(&table[k], t);
    }
    return value[s];
  }
};

// Air temperature and what the combination formula derives from it alone.
struct TemperatureSlots {
  int key[kForcingSlots];
  AirTemperature value[kForcingSlots];
  TemperatureSlots() { ClearKeys(key); }
  const AirTemperature& At(const std::vector<TSD>& table, int k, realtype t) {
    const int s = k & (kForcingSlots - 1);
    if (key[s] != k) {
      key[s] = k;
      value[s] = AirTemperatureTerms(Interpolation(&table[k], t));
    }
    return value[s];
  }
};

// Roughness length of a land cover and the logarithmic wind profile term
// ln(windH / rl) for the measurement height it was last taken with.
struct RoughnessSlots {
  int key[kForcingSlots];
  std::uint64_t height[kForcingSlots];  // bits of windH
  realtype rl[kForcingSlots], logTerm[kForcingSlots];
  RoughnessSlots() { ClearKeys(key); }
  // ln(windH / rl) with rl the roughness length of land cover k.
  realtype LogTerm(const std::vector<TSD>& table, int k, realtype windH,
                   realtype t) {
    const int s = k & (kForcingSlots - 1);
    const std::uint64_t h = std::bit_cast<std::uint64_t>(windH);
    if (key[s] != k) {
      key[s] = k;
      rl[s] = Interpolation(&table[k], t);
      height[s] = ~h;  // forces the logarithm below
    }
    if (height[s] != h) {
      height[s] = h;
      logTerm[s] = std::log(windH / rl[s]);
    }
    return logTerm[s];
  }
};

// The forcing tables of one evaluation, and the soil shapes.
struct Forcing {
  SeriesSlots Rn, WindVel, Humidity, LAI;
  TemperatureSlots Temp;
  RoughnessSlots RL;
  SoilShapeSlots Soil;
};

// Water-surface plane of element i (diffusion-wave mode): one point per edge
// at the water level beyond that edge, and the plane's gradient.
void RefreshPlane(model_data_structure& m, int i, realtype headBC0) {
  const int N = m.NumEle;
  const realtype* Yd = m.DummyY.data();
  element& e = m.Ele[i];
  for (int j = 0; j < 3; ++j) {
    if (e.nabr[j] >= 1) {
      if (e.BC[j] >= -3) {
        const int n = e.nabr[j] - 1;
        e.surfH[j] = m.Ele[n].zmax + Yd[n];
      } else {  // along a river: its water surface once it leaves the banks
        const int k = -(e.BC[j] / 4) - 1;
        const realtype stage = Yd[3 * N + k];
        const river_segment& r = m.Riv[k];
        e.surfH[j] = stage > r.depth ? r.zmin + stage : r.zmax;
      }
    } else if (e.BC[j] == 1) {
      e.surfH[j] = headBC0;
    } else {
      e.surfH[j] = e.zmax + Yd[i];
    }
  }
  PlaneGradient(e);
}

// Opening: the non-negative working copy of the state and cleared
// derivatives of the river stores. The elements are opened one by one just
// ahead of the element pass (OpenElement). Shared over the threads of an
// enclosing parallel region.
void Opening(model_data_structure& m, const realtype* Y, realtype* DY) {
  const int N = m.NumEle, size = StateSize(m);
  realtype* Yd = m.DummyY.data();
#pragma omp for schedule(static)
  for (int i = 0; i < size; ++i) {
    // Negative, not-a-number and infinite entries become an empty store.
    const realtype y = Y[i];
    Yd[i] = (y >= 0 && y <= DBL_MAX) ? y : 0;
    if (i >= 3 * N) DY[i] = 0;
  }
}

// Opening of element i: its cleared derivatives, its macropore depth limited
// to the aquifer, in diffusion-wave mode its water-surface plane, and what
// every edge of the element and of its neighbours reads: its conductivity
// and, for the friction slope of the diffusion wave, the steepness of its
// water surface.
void OpenElement(model_data_structure& m, int i, realtype* DY,
                 realtype headBC0) {
  const int N = m.NumEle;
  DY[i] = 0;
  DY[N + i] = 0;
  DY[2 * N + i] = 0;
  // The limit is lasting. Every element is opened before any flux that reads
  // it is evaluated, so both sides of an edge see the same depths from the
  // first evaluation on.
  element& e = m.Ele[i];
  const realtype aq = e.zmax - e.zmin;
  if (e.macD > aq) e.macD = aq;
  if (m.SurfMode == 2) RefreshPlane(m, i, headBC0);
  std::array<realtype, 4>& row = m.EleRhs[i];
  row[kRowKH] = effKH(e.Macropore, m.DummyY[2 * N + i], aq, e.macD, e.macKsatH,
                      e.vAreaF, e.KsatH);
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
  const int N = m.NumEle;
  const realtype* Yd = m.DummyY.data();
  const element& e = m.Ele[i];
  const realtype s = Yd[i], g = Yd[2 * N + i];
  const realtype effK = m.EleRhs[i][kRowKH];
  std::array<realtype, 3>& surf = m.FluxSurf[i];
  std::array<realtype, 3>& sub = m.FluxSub[i];
  for (int j = 0; j < 3; ++j) {
    if (e.nabr[j] >= 1) {
      const int n = e.nabr[j] - 1;
      const element& en = m.Ele[n];
      const realtype sn = Yd[n], gn = Yd[2 * N + n];
      // Darcy flow between the water tables, carried by the upstream depth.
      const realtype Dif_Y_Sub = (e.zmin + g) - (en.zmin + gn);
      const realtype Avg_Y_Sub = avgY(Dif_Y_Sub, g, gn);
      const realtype Distance = Hypot(e.x - en.x, e.y - en.y);
      const realtype Grad_Y_Sub = Dif_Y_Sub / Distance;
      const realtype effKnabr = m.EleRhs[n][kRowKH];
      const realtype Avg_Ksat = (effK + effKnabr) * 0.5;
      sub[j] = Avg_Ksat * Grad_Y_Sub * Avg_Y_Sub * e.edge[j];
      // Overland flow: kinematic wave on the ground slope, or diffusion wave
      // on the water-surface slope.
      const realtype Dif_Y_Surf =
          m.SurfMode == 1 ? e.zmax - en.zmax : (e.zmax + s) - (en.zmax + sn);
      const realtype Avg_Y_Surf = avgY(Dif_Y_Surf, s, sn);
      const realtype Grad_Y_Surf = Dif_Y_Surf / Distance;
      realtype Avg_Sf;
      if (m.SurfMode == 1) {
        // The ground slope's magnitude, the same from both sides of the edge
        // so that what one element loses the other gains.
        Avg_Sf = std::fabs(Grad_Y_Surf);
      } else {
        Avg_Sf = 0.5 * (m.EleRhs[n][kRowSlope] + m.EleRhs[i][kRowSlope]);
      }
      if (!(Avg_Sf > kMinSf)) Avg_Sf = kMinSf;
      const realtype Avg_Rough = (en.Rough + e.Rough) * 0.5;
      const realtype CrossA = e.edge[j] * Avg_Y_Surf;
      OverlandFlow(m.FluxSurf, i, j, Avg_Y_Surf, Grad_Y_Surf, Avg_Sf, CrossA,
                   Avg_Rough);
    } else if (e.BC[j] == 0) {  // no-flow boundary
      surf[j] = 0;
      sub[j] = 0;
    } else if (e.BC[j] == 1) {  // prescribed groundwater head
      surf[j] = 0;
      const realtype Dif_Y_Sub = (g + e.zmin) - headBC0;
      const realtype Avg_Y_Sub = avgY(Dif_Y_Sub, g, headBC0 - e.zmin);
      const realtype Distance = HeadEdgeDistance(e, j);
      const realtype Grad_Y_Sub = Dif_Y_Sub / Distance;
      sub[j] = effK * Grad_Y_Sub * Avg_Y_Sub * e.edge[j];
    } else if (e.BC[j] >= 2) {  // prescribed overland flux
      surf[j] = Interpolation(&m.TSD_EleBC[e.BC[j] - 1], t);
      sub[j] = 0;
    } else {  // prescribed groundwater flux
      surf[j] = 0;
      sub[j] = Interpolation(&m.TSD_EleBC[-e.BC[j] - 1], t);
    }
  }
}

// Evapotranspiration, infiltration and recharge of element i, added to its
// three derivative entries (m/day).
void VerticalFluxes(model_data_structure& m, int i, realtype t, realtype* DY,
                    Forcing& forcing) {
  const int N = m.NumEle;
  const realtype* Yd = m.DummyY.data();
  const element& e = m.Ele[i];
  const realtype aq = e.zmax - e.zmin;
  const realtype s = Yd[i], u = Yd[N + i], g = Yd[2 * N + i];

  // Potential evapotranspiration (a combination formula) from the forcing.
  const realtype Rn = forcing.Rn.At(m.TSD_Rn, e.Rn - 1, t);
  const AirTemperature& air = forcing.Temp.At(m.TSD_Temp, e.temp - 1, t);
  const realtype T = air.T;
  const realtype Vel = forcing.WindVel.At(m.TSD_WindVel, e.WindVel - 1, t);
  const realtype RH = forcing.Humidity.At(m.TSD_Humidity, e.humidity - 1, t);
  // The pressure is a constant of the element, derived once from its
  // elevation (anew should the elevation have changed since).
  std::array<realtype, 4>& row = m.EleRhs[i];
  if (std::bit_cast<std::uint64_t>(row[kRowZmax]) !=
      std::bit_cast<std::uint64_t>(e.zmax)) {
    row[kRowZmax] = e.zmax;
    row[kRowPressure] = AirPressure(e.zmax);
  }
  const realtype P = row[kRowPressure];
  const realtype LAI = forcing.LAI.At(m.TSD_LAI, e.LC - 1, t);
  const realtype logTerm = forcing.RL.LogTerm(m.TSD_RL, e.LC - 1, e.windH, t);
  const realtype r_a = AerodynamicResistance(logTerm, Vel);
  const PotentialEvaporation pe = Penman(air, RH, Rn, P, r_a);
  const realtype ETp = pe.ETp, Delta = pe.Delta, Gamma = pe.Gamma;
  const realtype es = air.es, VP = pe.VP;

  // Evaporation from the ground, limited by the moisture of the root zone.
  realtype rootSatn;
  if (e.RzD > aq - g) {  // water table inside the root zone
    rootSatn = 1;
  } else {
    const realtype room = aq - g;
    // An empty store over a water table exactly at the surface counts as
    // saturated, as any water in it would.
    const realtype r = room != 0 ? u / room : 1;
    rootSatn = r > 1 ? 1 : (r < 0 ? 0 : 0.5 * (1 - std::cos(3.14 * r)));
  }
  const soils& so = m.Soil[e.soil - 1];
  const realtype ThetaRef = 0.7 * so.ThetaS, ThetaW = 1.05 * so.ThetaR;
  realtype beta_s =
      (e.Porosity * rootSatn + so.ThetaR - ThetaW) / (ThetaRef - ThetaW);
  if (!(beta_s >= 0.0001)) {
    beta_s = 0.0001;
  } else if (beta_s > 1) {
    beta_s = 1;
  }
  realtype et2 = (1 - e.VegFrac) * m.pcCal.Et2 * beta_s * ETp;
  if (!(et2 >= 0)) et2 = 0;

  // Transpiration, reduced by the stomatal resistance and the wet canopy.
  realtype et1 = 0;
  if (LAI > 0) {
    const realtype Rmax = 0.05787037037037037;  // 5000 s/m in days/m
    realtype f_r = 1.65 * Rn / (e.Rs_ref * LAI);
    if (!(f_r >= 0)) f_r = 0;
    realtype alpha_r = (1 + f_r) / (e.Rmin / Rmax + f_r);
    if (alpha_r > 10000) alpha_r = 10000;
    realtype eta_s = 1 - 0.0016 * Sq(24.85 - T);
    if (!(eta_s >= 0.0001)) eta_s = 0.0001;
    realtype gamma_s = 1 / (1 + 0.00025 * (es - VP));
    if (!(gamma_s >= 0.01)) gamma_s = 0.01;
    realtype r_s = e.Rmin * alpha_r / (beta_s * LAI * eta_s * gamma_s);
    if (r_s > Rmax) r_s = Rmax;
    const realtype P_c = (1 + Delta / Gamma) / (1 + r_s / r_a + Delta / Gamma);
    realtype wet = m.EleSnowCanopy[i] + m.EleIS[i];
    if (wet < 0) wet = 0;
    const realtype capacity = m.EleISsnowmax[i] + m.EleISmax[i];
    // A canopy that can hold nothing is never wet.
    const realtype w = capacity > 0 ? wet / capacity : 0;
    et1 = e.VegFrac * m.pcCal.Et1 * P_c * (1 - std::sqrt(w)) * ETp;
    if (!(et1 >= 0)) et1 = 0;
    // Below the root zone and with a dry soil the roots find no water.
    if (aq - e.RzD > g && u <= 0) et1 = 0;
  }

  // Infiltration into the soil and recharge of the groundwater.
  const bool dry = s < kDryDepth;
  realtype ViR, Rech;
  if (g > aq - e.infD) {  // water table within the infiltration layer
    realtype grad = ((e.zmax + s) - (e.zmin + g)) / e.infD;
    if (dry && grad > 0) grad = 0;  // no infiltration without ponded water
    const realtype satKfunc = forcing.Soil.Of(e.Beta).relKSat;
    const realtype effK =
        effKV(satKfunc, grad, e.macKsatV, e.infKsatV, e.hAreaF);
    ViR = effK * grad;
    Rech = ViR;
    DY[N + i] += ViR - Rech;
    DY[2 * N + i] += Rech - (dry ? et2 : 0);
  } else {  // deeper water table
    const realtype Deficit = aq - g;
    realtype satn = u / Deficit;
    if (!(satn >= 0.1)) {
      satn = 0.1;
    } else if (satn > 1) {
      satn = 1;
    }
    const SoilShape& shape = forcing.Soil.Of(e.Beta);
    const realtype h =
        std::pow(std::pow(1 / satn, shape.b_bm1) - 1, shape.inv_b) / e.Alpha;
    const realtype head = h > 70 ? -70 : -h;  // pressure head, suction <= 70
    const realtype TotalY_Ele = e.zmin + head + aq - e.infD;
    realtype grad = ((e.zmax + s) - TotalY_Ele) / e.infD;
    if (dry && grad > 0) grad = 0;
    const realtype satKfunc = RelativeK(satn, shape);
    realtype effK = effKV(satKfunc, grad, e.macKsatV, e.infKsatV, e.hAreaF);
    ViR = 0.5 * effK * grad;
    if (!(e.Macropore == 1 && g > aq - e.macD)) effK = e.KsatV * satKfunc;
    Rech = 0;
    if (Deficit > 0) {
      Rech = (e.KsatV * g + effK * Deficit) *
             (e.Alpha * Deficit -
              2 * std::pow(std::pow(satn, shape.b_1mb) - 1, shape.inv_b)) /
             (e.Alpha * Sq(g + Deficit));
    }
    if (Rech > 0 && u <= 0) Rech = 0;
    if (Rech < 0 && g <= 0) Rech = 0;
    if (dry) {  // a dry surface evaporates from the soil at its moisture
      et2 = et2 * satn;
      if (satn <= 0.1) et2 = 0;
    }
    DY[N + i] += ViR - Rech - (dry ? et2 : 0);
    DY[2 * N + i] += Rech;
  }
  // Ground evaporation comes from ponded water when there is any.
  DY[i] += m.EleNetPrep[i] - ViR - (dry ? 0 : et2);
  if (g > aq - e.RzD) {  // roots reach the water table
    DY[2 * N + i] -= et1;
  } else {
    DY[N + i] -= et1;
  }
  m.EleET[i][1] = et1;
  m.EleET[i][2] = et2;
  m.EleViR[i] = ViR;
  m.Recharge[i] = Rech;
}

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

// Exchange of segment i with one bank element: weir flow over the bank and
// groundwater flow from the channel and from the bed, into the segment's
// slots (BankEdge writes them onto the bank's river edge).
void BankExchange(model_data_structure& m, int i, int bank, int slotSurf,
                  int slotChannel, int slotBed, realtype kb) {
  const int N = m.NumEle, R = m.NumRiv;
  const realtype* Yd = m.DummyY.data();
  const river_segment& r = m.Riv[i];
  std::array<realtype, 11>& fr = m.FluxRiv[i];
  if (bank < 1) {
    fr[slotSurf] = 0;
    fr[slotChannel] = 0;
    fr[slotBed] = 0;
    return;
  }
  const int L = bank - 1;
  const element& el = m.Ele[L];
  const realtype h = Yd[3 * N + i], b = Yd[3 * N + R + i];
  const realtype gL = Yd[2 * N + L];
  const realtype bedZmin = m.Ele[BedEleIdx(m, i)].zmin;
  OLFeleToriv(el.zmax + Yd[L], el.zmax, m.Riv_Mat[r.material - 1].Cwr, r.zmax,
              r.zmin + h, m.FluxRiv, i, slotSurf, r.Length);

  const realtype Distance = Hypot(r.x - el.x, r.y - el.y);
  const realtype kL = KH(m, L);
  // Channel to the bank's groundwater, through the part of the bank's
  // saturated zone that lies above the channel bottom.
  {
    const realtype Dif_Y_Sub = (r.zmin + h) - (el.zmin + gL);
    realtype depth;
    if (el.zmin > r.zmin) {
      depth = gL;
    } else if (gL + el.zmin - r.zmin > 0) {
      depth = gL + el.zmin - r.zmin;
    } else {
      depth = 0;
    }
    const realtype Avg_Y_Sub = avgY(Dif_Y_Sub, h, depth);
    const realtype Grad_Y_Sub = Dif_Y_Sub / Distance;
    const realtype Avg_Ksat = (r.KsatH + kL) * 0.5;
    fr[slotChannel] = r.Length * Avg_Ksat * Grad_Y_Sub * Avg_Y_Sub;
  }
  // Bed to the bank's groundwater, through the part below the channel bottom.
  {
    const realtype Dif_Y_Sub = (bedZmin + b) - (el.zmin + gL);
    realtype depth;
    if (el.zmin > r.zmin) {
      depth = 0;
    } else if (gL + el.zmin > r.zmin) {
      depth = r.zmin - el.zmin;
    } else {
      depth = gL;
    }
    const realtype Avg_Y_Sub = avgY(Dif_Y_Sub, b, depth);
    const realtype Avg_Ksat = (kb + kL) * 0.5;
    const realtype Grad_Y_Sub = Dif_Y_Sub / Distance;
    fr[slotBed] = r.Length * Avg_Ksat * Grad_Y_Sub * Avg_Y_Sub;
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

// Channel routing, bed flow, bank exchange and bed leakage of segment i.
void SegmentFluxes(model_data_structure& m, int i, realtype t) {
  const int N = m.NumEle, R = m.NumRiv;
  const realtype* Yd = m.DummyY.data();
  FILE* out = m.out;
  const river_segment& r = m.Riv[i];
  std::array<realtype, 11>& fr = m.FluxRiv[i];
  const realtype h = Yd[3 * N + i], b = Yd[3 * N + R + i];
  const int o = m.Riv_Shape[r.shape - 1].interpOrd;
  const realtype TotalY_Riv = r.zmin + h;
  const realtype Perem = CS_AreaOrPerem(o, h, r.coeff, 2, out);
  const realtype kb = KB(m, i);

  if (r.down >= 1) {
    const int d = r.down - 1;
    const river_segment& rd = m.Riv[d];
    const int od = m.Riv_Shape[rd.shape - 1].interpOrd;
    const realtype hd = Yd[3 * N + d], bd = Yd[3 * N + R + d];
    const realtype Distance = (rd.Length + r.Length) * 0.5;
    // Channel flow to the downstream segment.
    {
      const realtype TotalY_Riv_down = rd.zmin + hd;
      const realtype Perem_down = CS_AreaOrPerem(od, hd, rd.coeff, 2, out);
      const realtype Avg_Perem = (Perem + Perem_down) / 2;
      const realtype Avg_Rough = (rd.Rough + r.Rough) / 2;
      const realtype Dif_Y_Riv =
          m.RivMode == 1 ? r.zmin - rd.zmin : TotalY_Riv - TotalY_Riv_down;
      const realtype Grad_Y_Riv = Dif_Y_Riv / Distance;
      const realtype Avg_Sf = Grad_Y_Riv > 0 ? Grad_Y_Riv : kFallbackRivSf;
      const realtype CrossA = CS_AreaOrPerem(o, h, r.coeff, 1, out);
      const realtype CrossAdown = CS_AreaOrPerem(od, hd, rd.coeff, 1, out);
      const realtype AvgCrossA = (CrossA + CrossAdown) * 0.5;
      const realtype Avg_Y_Riv = Avg_Perem == 0 ? 0 : AvgCrossA / Avg_Perem;
      OverlandFlow(m.FluxRiv, i, 1, Avg_Y_Riv, Grad_Y_Riv, Avg_Sf, CrossA,
                   Avg_Rough);
    }
    // Flow in the bed to the downstream bed.
    {
      const realtype TotalY_Ele = m.Ele[BedEleIdx(m, i)].zmin + b;
      const realtype TotalY_Ele_down = m.Ele[BedEleIdx(m, d)].zmin + bd;
      const realtype Wid = CS_AreaOrPerem(o, r.depth, r.coeff, 3, out);
      const realtype Wid_down = CS_AreaOrPerem(od, rd.depth, rd.coeff, 3, out);
      const realtype Avg_Wid = (Wid + Wid_down) / 2;
      const realtype Dif_Y_Sub = TotalY_Ele - TotalY_Ele_down;
      const realtype Grad_Y_Sub = Dif_Y_Sub / Distance;
      const realtype Avg_Y_Sub = avgY(Dif_Y_Sub, b, bd);
      const realtype Avg_Ksat = (kb + KB(m, d)) * 0.5;
      fr[9] = Avg_Ksat * Grad_Y_Sub * Avg_Y_Sub * Avg_Wid;
    }
  } else {
    // Outlet: the condition at the downstream node.
    const nodes& q = m.Node[r.ToNode - 1];
    const realtype zq = q.zmax - r.depth;  // channel bottom at the node
    const realtype Distance = Hypot(r.x - q.x, r.y - q.y);
    switch (r.down) {
      case -1: {  // prescribed water depth at the node
        const realtype H = Interpolation(&m.TSD_Riv[r.BC - 1], t);
        const realtype TotalY_Riv_down = H + zq;
        const realtype Grad_Y_Riv = (TotalY_Riv - TotalY_Riv_down) / Distance;
        const realtype CrossA = CS_AreaOrPerem(o, h, r.coeff, 1, out);
        const realtype Avg_Y_Riv = Perem == 0 ? 0 : CrossA / Perem;
        if (Grad_Y_Riv == 0) {
          fr[1] = 0;  // level with the prescribed surface: no flow
        } else {
          OverlandFlow(m.FluxRiv, i, 1, Avg_Y_Riv, Grad_Y_Riv, Grad_Y_Riv,
                       CrossA, r.Rough);
        }
        break;
      }
      case -2:  // prescribed discharge
        fr[1] = Interpolation(&m.TSD_Riv[r.BC - 1], t);
        break;
      case -3: {  // normal depth on the bed slope to the node
        const realtype Grad_Y_Riv = (r.zmin - zq) / Distance;
        const realtype CrossA = CS_AreaOrPerem(o, h, r.coeff, 1, out);
        const realtype Rh = Perem > 0 ? CrossA / Perem : 0;
        // A bed rising towards the outlet drives no flow out.
        fr[1] = Grad_Y_Riv > 0 ? std::sqrt(Grad_Y_Riv) * CrossA *
                                     std::pow(Rh, 2.0 / 3.0) / r.Rough
                               : 0;
        break;
      }
      case -4: {  // critical depth
        const realtype CrossA = CS_AreaOrPerem(o, h, r.coeff, 1, out);
        fr[1] = CriticalDepthFlow(CrossA, h);
        break;
      }
      default:
        throw ZelmExit(
            "Fatal Error: River Routing Boundary Condition Type Is Wrong!", 1);
    }
    fr[9] = 0;
  }

  BankExchange(m, i, r.LeftEle, 2, 4, 7, kb);
  BankExchange(m, i, r.RightEle, 3, 5, 8, kb);

  // Leakage from the channel into its bed; a bed whose water lies below the
  // channel bottom lets the channel drain freely.
  const realtype Avg_Wid = CS_AreaOrPerem(o, h, r.coeff, 3, out);
  const realtype bedTop = m.Ele[BedEleIdx(m, i)].zmin + b;
  const realtype Dif_Y_Riv = r.zmin - bedTop > 0 ? h : (r.zmin + h) - bedTop;
  const realtype Grad_Y_Riv = Dif_Y_Riv / r.bedThick;
  fr[6] = r.KsatV * Avg_Wid * r.Length * Grad_Y_Riv;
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
      DY[i] -= m.FluxSurf[i][j] / area;
      DY[2 * N + i] -= m.FluxSub[i][j] / area;
    }
    DY[N + i] /= 1440 * e.Porosity;
    DY[2 * N + i] /= 1440 * e.Porosity;
    DY[i] /= 1440;
  }
#pragma omp for schedule(static)
  for (int k = 0; k < R; ++k) {
    const river_segment& r = m.Riv[k];
    std::array<realtype, 11>& fr = m.FluxRiv[k];
    realtype inflow = 0, bedInflow = 0;
    for (int u = upStart[k]; u < upStart[k + 1]; ++u) {
      inflow -= m.FluxRiv[upSeg[u]][1];
      bedInflow -= m.FluxRiv[upSeg[u]][9];
    }
    fr[0] = inflow;
    fr[10] = bedInflow;
    // The channel is a prism of plan area W * Length at every stage.
    const realtype W = CS_AreaOrPerem(m.Riv_Shape[r.shape - 1].interpOrd,
                                      r.depth, r.coeff, 3, m.out);
    realtype& stage = DY[3 * N + k];
    for (int j = 0; j <= 6; ++j) stage -= fr[j] / (W * r.Length);
    stage /= 1440;
    realtype& bed = DY[3 * N + R + k];
    const realtype phi = m.Ele[BedEleIdx(m, k)].Porosity;
    bed = (bed - fr[7] - fr[8] - fr[9] - fr[10] + fr[6]) /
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
  const int parts = TeamFor(p.threads, N, kElementsPerThread);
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
  for (int i = 0; i < DS->NumEle; ++i) {
    const realtype zmax = DS->Ele[i].zmax;
    DS->EleRhs[i] = {zmax, AirPressure(zmax), 0, 0};
  }
}

int f(realtype t, N_Vector CV_Y, N_Vector CV_Ydot, void* DS) {
  model_data_structure& m = *static_cast<Model_Data>(DS);
  // A model record built without initialize gets its working rows here.
  if (m.EleRhs.size() != static_cast<std::size_t>(m.NumEle)) PrepareRhs(&m);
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
      BankEdge(m, k, r.LeftEle, r.RightEle, 2, 4, 7);
      BankEdge(m, k, r.RightEle, r.LeftEle, 3, 5, 8);
    }
    Assembly(m, DY);
  }
  if (error.error) std::rethrow_exception(error.error);
  return 0;
}

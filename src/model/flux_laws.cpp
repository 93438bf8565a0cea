// Elementary laws of the model: the atmosphere and the potential evaporation,
// the rain/snow split, the relative conductivity of soils, river
// cross-sections, the Manning-type law of overland and channel flow, the bank
// weir and the critical-depth outlet, the upwind flowing depth and the
// effective conductivities of soils with macropores. Lengths in metres, rates
// per day.
#include "model/flux_laws.hpp"

#include <algorithm>
#include <cmath>

namespace {

// 9.8 m/s^2 in m/day^2.
constexpr realtype kGravity = 73156608000.0;
// Square root of twice the gravitational acceleration (weir flow).
const realtype kSqrt2g = std::sqrt(2 * kGravity);

// Temperatures (deg C) of the rain/snow split.
constexpr realtype kTsnow = -3.0;  // at or below: all precipitation is snow
constexpr realtype kTrain = 1.0;   // at or above: all precipitation is rain

// Combination formula. The Stefan-Boltzmann constant times the seconds of a
// day, the emissivity factor 2.8 and the ratio of the gas constant of dry air
// to its specific heat (5.67e-8 * 60 * 2.8 * 1440 * 287.04 / 1004).
constexpr realtype kRadiationTerm = 0.003921602233625498;
// Latent heat of vaporisation squared times 0.622, over the gas constant of
// water vapour and the specific heat of air: the slope of the saturation
// curve ((2.503e6)^2 * 0.622 / 461.5 / 1004).
constexpr realtype kSaturationSlopeTerm = 8410206.62312829;
// Latent heat of vaporisation (J/kg) times the density of air (kg/m^3) and
// times the density of water (kg/m^3).
constexpr realtype kLatentHeatAir = 3003600;         // 2.503e6 * 1.2
constexpr realtype kLatentHeatWater = 2503000000.0;  // 2.503e6 * 1000
// Ratio of the molecular weights of water vapour and dry air.
constexpr realtype kVapourRatio = 0.622;

}  // namespace

realtype AirPressure(realtype z) {
  return 101325 * std::pow((293 - 0.0065 * z) / 293, 5.26);
}

realtype SaturationVapourPressure(realtype T) {
  return 611.2 * std::exp(17.67 * T / (T + 243.5));
}

realtype AerodynamicResistance(realtype logProfile, realtype windVel) {
  // 56.64 s/m at calm air; the wind converted from m/day to m/s, the result
  // from s/m to day/m.
  return 56.64 * logProfile / (1 + 0.54 * windVel / 1440 / 60) / 1440 / 60;
}

AirTemperature AirTemperatureTerms(realtype T) {
  return {T, SaturationVapourPressure(T), std::pow(T + 273.15, 4)};
}

PotentialEvaporation Penman(const AirTemperature& air, realtype RH, realtype Rn,
                            realtype P, realtype r_a) {
  PotentialEvaporation p;
  p.VP = air.es * RH;
  const realtype qv = kVapourRatio * p.VP / P;
  const realtype qv_sat = kVapourRatio * air.es / P;
  const realtype Tk = air.T + 273.15;
  p.Gamma = 1 + kRadiationTerm * air.Tk4 / (P / r_a);
  p.Delta = kSaturationSlopeTerm / (Tk * Tk) * qv_sat;
  p.ETp = (Rn * p.Delta + p.Gamma * kLatentHeatAir * (qv_sat - qv) / r_a) /
          (kLatentHeatWater * (p.Delta + p.Gamma));
  return p;
}

realtype SnowFraction(realtype T) {
  if (T < kTsnow) return 1.0;
  if (T > kTrain) return 0.0;
  return (kTrain - T) / (kTrain - kTsnow);
}

realtype Transpiration(const Canopy& c, const PotentialEvaporation& pe,
                       realtype beta_s, realtype et1Cal) {
  if (!(c.LAI > 0)) return 0;
  const realtype LAI = c.LAI;
  const realtype Delta = pe.Delta, Gamma = pe.Gamma;
  const realtype Rmax = 0.05787037037037037;  // 5000 s/m in days/m
  realtype f_r = 1.65 * c.Rn / (c.Rs_ref * LAI);
  if (!(f_r >= 0)) f_r = 0;
  realtype alpha_r = (1 + f_r) / (c.Rmin / Rmax + f_r);
  if (alpha_r > 10000) alpha_r = 10000;
  realtype eta_s = 1 - 0.0016 * Sq(24.85 - c.T);
  if (!(eta_s >= 0.0001)) eta_s = 0.0001;
  realtype gamma_s = 1 / (1 + 0.00025 * (c.es - c.VP));
  if (!(gamma_s >= 0.01)) gamma_s = 0.01;
  realtype r_s = c.Rmin * alpha_r / (beta_s * LAI * eta_s * gamma_s);
  if (r_s > Rmax) r_s = Rmax;
  const realtype P_c = (1 + Delta / Gamma) / (1 + r_s / c.r_a + Delta / Gamma);
  const realtype wet = c.water < 0 ? 0 : c.water;
  // A canopy that can hold nothing is never wet.
  const realtype w = c.capacity > 0 ? wet / c.capacity : 0;
  const realtype et1 = c.VegFrac * et1Cal * P_c * (1 - std::sqrt(w)) * pe.ETp;
  return et1 >= 0 ? et1 : 0;
}

realtype CanopyDrip(realtype IS, realtype ISmax) {
  return IS > 0.0 ? 0.0565 * ISmax * std::exp(3.89 * IS / ISmax) : 0.0;
}

SoilShape SoilShapeOf(realtype beta) {
  SoilShape v;
  v.b_bm1 = beta / (beta - 1);
  v.inv_b = 1 / beta;
  v.bm1_b = (beta - 1) / beta;
  v.b_1mb = beta / (1 - beta);
  v.relKSat = RelativeK(1.0, v);
  return v;
}

realtype RelativeK(realtype s, const SoilShape& shape) {
  return std::pow(s, 0.5) *
         Sq(std::pow(1 - std::pow(s, shape.b_bm1), shape.bm1_b) - 1);
}

namespace {

realtype SuctionTerm(realtype satn, const SoilShape& shape) {
  return std::pow(std::pow(1 / satn, shape.b_bm1) - 1, shape.inv_b);
}

realtype RechargeTerm(realtype satn, const SoilShape& shape) {
  return std::pow(std::pow(satn, shape.b_1mb) - 1, shape.inv_b);
}

realtype CappedSuction(realtype suction, realtype alpha) {
  const realtype h = suction / alpha;
  return h > 70 ? -70 : -h;
}

realtype RechargeFrom(realtype kv, realtype g, realtype effK, realtype deficit,
                      realtype alpha, realtype term) {
  if (!(deficit > 0)) return 0;
  return (kv * g + effK * deficit) * (alpha * deficit - 2 * term) /
         (alpha * Sq(g + deficit));
}

}  // namespace

realtype SuctionHead(realtype satn, const SoilShape& shape, realtype alpha) {
  return CappedSuction(SuctionTerm(satn, shape), alpha);
}

realtype RechargeRate(realtype kv, realtype g, realtype effK, realtype deficit,
                      realtype alpha, realtype satn, const SoilShape& shape) {
  if (!(deficit > 0)) return 0;
  return RechargeFrom(kv, g, effK, deficit, alpha, RechargeTerm(satn, shape));
}

Retention RetentionAt(realtype satn, const SoilShape& shape) {
  return {SuctionTerm(satn, shape), RelativeK(satn, shape),
          RechargeTerm(satn, shape)};
}

realtype SuctionHeadOf(const Retention& r, realtype alpha) {
  return CappedSuction(r.suction, alpha);
}

realtype RechargeRateOf(realtype kv, realtype g, realtype effK,
                        realtype deficit, realtype alpha, const Retention& r) {
  return RechargeFrom(kv, g, effK, deficit, alpha, r.recharge);
}

realtype RootZoneSaturation(realtype u, realtype room, realtype rootDepth) {
  if (rootDepth > room) return 1;  // water table inside the root zone
  // An empty store over a water table exactly at the surface counts as
  // saturated, as any water in it would.
  const realtype r = room != 0 ? u / room : 1;
  return r > 1 ? 1 : (r < 0 ? 0 : 0.5 * (1 - std::cos(3.14 * r)));
}

realtype SoilMoistureLimit(realtype porosity, realtype rootSatn,
                           realtype thetaS, realtype thetaR) {
  const realtype ThetaRef = 0.7 * thetaS, ThetaW = 1.05 * thetaR;
  const realtype beta_s =
      (porosity * rootSatn + thetaR - ThetaW) / (ThetaRef - ThetaW);
  if (!(beta_s >= 0.0001)) return 0.0001;
  return beta_s > 1 ? 1 : beta_s;
}

CrossSection CrossSectionOf(int order, realtype depth, realtype coeff) {
  const realtype d = depth, c = coeff;
  CrossSection s;
  switch (order) {
    case 1:  // rectangle of width c
      s.area = d * c;
      s.perimeter = 2 * d + c;
      s.width = c;
      break;
    case 2:  // bed rising c*|x| from the centre line
      // The square as an exact product, the same in every build.
      s.area = d * d / c;
      s.perimeter = 2 * d * std::sqrt(1 + c * c) / c;
      s.width = 2 * (d + 0.05) / c;
      break;
    case 3:  // bed rising c*x^2
      s.area = 4 * std::pow(d, 1.5) / (3 * std::pow(c, 0.5));
      s.perimeter =
          std::sqrt((4 * c * d + 1) * d / c) +
          std::log(std::sqrt(4 * c * d + 1) + 2 * std::sqrt(c * d)) / (2 * c);
      s.width = 2 * std::pow(d + 0.05, 1.0 / 2.0) / std::pow(c, 1.0 / 2.0);
      break;
    case 4: {  // bed rising c*|x|^3
      const realtype c13 = std::pow(c, 1.0 / 3.0);
      const realtype q = 9 * std::pow(c, 2.0 / 3.0) * d + 1;
      s.area = 3 * std::pow(d, 4.0 / 3.0) / (2 * c13);
      s.perimeter =
          2 * (std::sqrt(q * d) / 3 +
               std::log(std::sqrt(q) + 3 * c13 * std::sqrt(d)) / (9 * c13));
      s.width = 2 * std::pow(d + 0.05, 1.0 / 3.0) / c13;
      break;
    }
    default:
      break;
  }
  return s;
}

realtype FlowArea(int order, realtype depth, realtype coeff) {
  return CrossSectionOf(order, depth, coeff).area;
}

realtype WettedPerimeter(int order, realtype depth, realtype coeff) {
  return CrossSectionOf(order, depth, coeff).perimeter;
}

realtype EquivalentWidth(int order, realtype depth, realtype coeff) {
  return CrossSectionOf(order, depth, coeff).width;
}

realtype ManningFlow(realtype avg_y, realtype grad_y, realtype avg_sf,
                     realtype crossA, realtype avg_rough) {
  // A dry face (depth exactly 0, as the upstream-depth rule gives below
  // half a millimetre) skips the power, whose value there is exactly 0.
  const realtype y23 = avg_y == 0 ? 0.0 : std::pow(avg_y, 2.0 / 3.0);
  return crossA * y23 * grad_y / (avg_rough * std::sqrt(std::fabs(avg_sf)));
}

realtype BankWeirFlow(realtype eleYtot, realtype EleZ, realtype cwr,
                      realtype rivZmax, realtype rivYtot, realtype length) {
  // The crest is the higher of the ground and the bank.
  const realtype threshEle = EleZ > rivZmax ? EleZ : rivZmax;
  const realtype K = 2 * cwr * kSqrt2g * length / 3;
  realtype q = 0;
  if (rivYtot > eleYtot) {  // the river stands higher: flow onto the element
    if (eleYtot > threshEle) {  // drowned weir
      q = K * (rivYtot - threshEle) * std::sqrt(rivYtot - eleYtot);
    } else if (rivYtot > threshEle) {  // free overflow
      q = K * std::pow(rivYtot - threshEle, 1.5);
    }
  } else {  // the element stands at least as high: flow into the river
    if (rivYtot > threshEle) {
      q = -K * (eleYtot - threshEle) * std::sqrt(eleYtot - rivYtot);
    } else if (eleYtot > threshEle) {
      q = -K * std::pow(eleYtot - threshEle, 1.5);
    }
  }
  return q;
}

namespace {

// A head h over a weir crest, 0 at or below it, rounded off with continuous
// slope over [0, band]: h S(h / band) with S the smooth step, h from the band
// up.
realtype RoundedHead(realtype h, realtype band) {
  if (!(h > 0)) return 0;
  if (!(band > 0) || h >= band) return h;
  const realtype u = h / band;
  return h * u * u * (3 - 2 * u);
}

}  // namespace

realtype BankWeirFlow(realtype eleYtot, realtype EleZ, realtype cwr,
                      realtype rivZmax, realtype rivYtot, realtype length,
                      realtype band) {
  if (!(band > 0)) {
    return BankWeirFlow(eleYtot, EleZ, cwr, rivZmax, rivYtot, length);
  }
  const realtype threshEle = EleZ > rivZmax ? EleZ : rivZmax;
  const realtype K = 2 * cwr * kSqrt2g * length / 3;
  // Heads over the crest on the river's and on the element's side. Where
  // both stand above the crest (a drowned weir) the lower one rounds off
  // from 0 over min(band, the other head), so that the weir passes from free
  // overflow into drowned flow with continuous slope; with one side at or
  // below the crest the band is 0 and free overflow is the law as first
  // written.
  const realtype ra = rivYtot - threshEle, rb = eleYtot - threshEle;
  if (!(ra > 0) || !(rb > 0)) {  // free overflow, or no water over the crest
    return BankWeirFlow(eleYtot, EleZ, cwr, rivZmax, rivYtot, length);
  }
  const realtype a = RoundedHead(ra, std::min(band, rb));
  const realtype b = RoundedHead(rb, std::min(band, ra));
  const realtype lo = a < b ? a : b;
  // Free overflow is a * sqrt(a). A drowned weir, h_up * sqrt(a - b), has an
  // infinite slope where the two surfaces meet: within e = min(band, lower
  // head) of a level surface its square root turns into the odd cubic
  // d (5 - d^2 / e^2) / (4 sqrt(e)), which meets it with the same value and
  // slope at |d| = e. The slope through a level surface is then finite, and
  // the law passes continuously into free overflow as the lower head
  // vanishes.
  const realtype e = lo < band ? lo : band;
  const realtype d = a - b;
  const realtype up = a > b ? a : b;
  const realtype ad = std::fabs(d);
  const realtype root = ad >= e
                            ? (d > 0 ? std::sqrt(ad) : -std::sqrt(ad))
                            : d * (5 - d * d / (e * e)) / (4 * std::sqrt(e));
  return K * up * root;
}

realtype CriticalDepthFlow(realtype crossA, realtype h) {
  return crossA * std::sqrt(kGravity * h);
}

realtype NormalDepthFlow(realtype bedSlope, realtype crossA, realtype perem,
                         realtype rough) {
  const realtype Rh = perem > 0 ? crossA / perem : 0;
  return bedSlope > 0
             ? std::sqrt(bedSlope) * crossA * std::pow(Rh, 2.0 / 3.0) / rough
             : 0;
}

realtype effKV(realtype ksatFunc, realtype gradY, realtype macKV, realtype KV,
               realtype areaF) {
  const realtype m = (1 - areaF) * KV * ksatFunc;
  const realtype g = std::fabs(gradY) * ksatFunc * KV;
  if (ksatFunc >= 0.98) return macKV * areaF + m;
  if (KV * ksatFunc >= g) return KV * ksatFunc;  // the matrix carries it
  if (macKV * areaF + m > g) return m + macKV * areaF * ksatFunc;
  return m + macKV * areaF;
}

realtype effKH(int mp, realtype tmpY, realtype aqDepth, realtype MacD,
               realtype MacKsatH, realtype areaF, realtype ksatH) {
  if (mp != 1) return ksatH;
  if (tmpY <= aqDepth - MacD) return ksatH;  // below the macropore zone
  if (tmpY > aqDepth) {                      // over-full aquifer
    return (MacKsatH * MacD * areaF + ksatH * (aqDepth - MacD * areaF)) /
           aqDepth;
  }
  const realtype e = tmpY - (aqDepth - MacD);  // saturated macropore zone
  return (MacKsatH * areaF * e + ksatH * ((aqDepth - MacD) + (1 - areaF) * e)) /
         tmpY;
}

realtype DeliveredOutflow(realtype requested, realtype depth) {
  if (!(requested > 0) || depth >= kDryDepth) return requested;
  if (!(depth > 0)) return 0;
  return requested * (depth / kDryDepth);
}

FaceGeometry FaceGeometryOf(realtype x, realtype y, realtype xn, realtype yn,
                            realtype distance, realtype ax, realtype ay,
                            realtype bx, realtype by) {
  // Perpendicular to the face, turned out of the element. The differences
  // change sign exactly with the order of the vertices, so the neighbour's
  // view of the face is the exact negation.
  const realtype ex = bx - ax, ey = by - ay;
  const realtype len = std::sqrt(ex * ex + ey * ey);
  realtype nx = ey / len, ny = -ex / len;
  const realtype mx = 0.5 * (ax + bx) - x, my = 0.5 * (ay + by) - y;
  if (nx * mx + ny * my < 0) {
    nx = -nx;
    ny = -ny;
  }
  FaceGeometry f;
  f.nx = nx;
  f.ny = ny;
  f.kx = (xn - x) / distance - nx;
  f.ky = (yn - y) / distance - ny;
  return f;
}

FaceGradient ConsistentFaceGradient(realtype twoPoint, realtype gx, realtype gy,
                                    const FaceGeometry& face) {
  // Out of the element the head falls by -grad(h).n = -grad(h).d + grad(h).k
  // per metre: the two-point part is -grad(h).d, the planes give grad(h).k.
  FaceGradient g;
  g.grad = twoPoint + (gx * face.kx + gy * face.ky);
  // The planes' slope along the face (tangent (-ny, nx)); it changes sign
  // with the side the face is seen from, its square does not.
  const realtype along = gy * face.nx - gx * face.ny;
  g.sf = std::sqrt(along * along + g.grad * g.grad);
  return g;
}

realtype FaceThickness(realtype g, realtype gn, realtype gx, realtype gy,
                       const FaceGeometry& face) {
  const realtype r = g + (gx * face.rx + gy * face.ry);
  const realtype far = gn < 2 * g ? gn : 2 * g;
  const realtype lo = far < g ? far : g, hi = far < g ? g : far;
  return r < lo ? lo : (r > hi ? hi : r);
}

std::array<realtype, 2> MirrorAcross(realtype x, realtype y, realtype ax,
                                     realtype ay, realtype bx, realtype by) {
  const realtype ex = bx - ax, ey = by - ay;
  const realtype t = ((x - ax) * ex + (y - ay) * ey) / (ex * ex + ey * ey);
  // The foot of the perpendicular, then as far again beyond it.
  const realtype fx = ax + t * ex, fy = ay + t * ey;
  return {2 * fx - x, 2 * fy - y};
}

std::array<realtype, 2> PlaneThrough(const realtype (&x)[3],
                                     const realtype (&y)[3],
                                     const realtype (&h)[3]) {
  const realtype x0 = x[0], x1 = x[1], x2 = x[2];
  const realtype y0 = y[0], y1 = y[1], y2 = y[2];
  const realtype h0 = h[0], h1 = h[1], h2 = h[2];
  return {-((h2 - h1) * y0 + y2 * (h1 - h0) + (h0 - h2) * y1) /
              ((y2 - y1) * x0 + x2 * (y1 - y0) + (y0 - y2) * x1),
          -((h2 - h1) * x0 + x2 * (h1 - h0) + (h0 - h2) * x1) /
              ((x2 - x1) * y0 + y2 * (x1 - x0) + (x0 - x2) * y1)};
}

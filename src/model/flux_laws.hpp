// The elementary laws of the model and their constants, one home each: the
// atmosphere and the Penman-type potential evaporation (shared by the
// land-surface step and the right-hand side), the rain/snow split, river
// cross-sections, the Manning-type law of overland and channel flow, the bank
// weir, the upwind flowing depth and the effective conductivities of soils
// with macropores. Lengths in metres, temperatures in deg C, rates per day.
#pragma once

#include <sundials/sundials_types.h>

#include <array>
#include <cmath>
#include <limits>

// Depth below which a surface or a flowing layer counts as dry (m).
inline constexpr realtype kDryDepth = 0.0005;

// Square as the exact product: a library power of 2 may round differently
// from one build to another.
inline realtype Sq(realtype x) { return x * x; }
// The smooth step 3x^2 - 2x^3 from 0 at x = 0 to 1 at x = 1, flat beyond:
// the C1 ramp the smoothed laws switch over.
inline realtype SmoothStep(realtype x) {
  if (x <= 0) return 0;
  if (x >= 1) return 1;
  return x * x * (3 - 2 * x);
}

// ---------------------------------------------------------------------------
// Atmosphere and evaporation.
// ---------------------------------------------------------------------------

// Air pressure (Pa) at ground elevation z (m), from the standard atmosphere.
realtype AirPressure(realtype z);
// Saturation vapour pressure (Pa) over water at air temperature T.
realtype SaturationVapourPressure(realtype T);
// Aerodynamic resistance (day/m) to the transport of vapour from a surface,
// from the logarithmic wind profile term ln(wind height / roughness length)
// and the wind speed (m/day).
realtype AerodynamicResistance(realtype logProfile, realtype windVel);

// What the combination formula derives from the air temperature alone: the
// saturation vapour pressure (Pa) and the fourth power of the absolute
// temperature (K^4).
struct AirTemperature {
  realtype T = 0, es = 0, Tk4 = 0;
};
AirTemperature AirTemperatureTerms(realtype T);

// Penman-type potential evaporation ETp (m/day) and the two weights of the
// combination formula, Delta (slope of the saturation curve) and Gamma
// (psychrometric term), which the canopy resistance of transpiration reuses;
// VP is the actual vapour pressure (Pa).
struct PotentialEvaporation {
  realtype ETp = 0, Delta = 0, Gamma = 0, VP = 0;
};
// From the air temperature terms, the relative humidity (0 to 1), the net
// radiation (J m^-2 day^-1), the air pressure (Pa) and the aerodynamic
// resistance (day/m).
PotentialEvaporation Penman(const AirTemperature& air, realtype RH, realtype Rn,
                            realtype P, realtype r_a);

// Share of the precipitation that falls as snow at air temperature T: all at
// or below -3 deg C, none at or above 1 deg C, linear between.
realtype SnowFraction(realtype T);

// What transpiration reads of the canopy and the air: leaf-area index,
// vegetated fraction, minimum stomatal resistance (day/m), reference
// radiation (J m^-2 day^-1), the water on the canopy (rain and snow, m) and
// the canopy's capacity for it (m), the net radiation, air temperature,
// saturation and actual vapour pressure (Pa) and aerodynamic resistance
// (day/m).
struct Canopy {
  realtype LAI = 0, VegFrac = 0, Rmin = 0, Rs_ref = 0;
  realtype water = 0, capacity = 0;
  realtype Rn = 0, T = 0, es = 0, VP = 0, r_a = 0;
};
// Transpiration (m/day) of a canopy under the potential evaporation pe,
// with the soil-moisture limit beta_s and the calibration multiplier et1Cal:
// the combination formula with the stomatal resistance (radiation,
// temperature, vapour-pressure deficit and soil moisture raise it up to
// 5000 s/m), reduced by the wet share of the canopy. 0 without leaves.
realtype Transpiration(const Canopy& c, const PotentialEvaporation& pe,
                       realtype beta_s, realtype et1Cal);
// Drip from an interception store holding IS (m) of a capacity ISmax (m),
// per day, before the limit of what the store holds over a step; 0 from an
// empty store.
realtype CanopyDrip(realtype IS, realtype ISmax);

// ---------------------------------------------------------------------------
// Soil water.
// ---------------------------------------------------------------------------

// What the retention curve and the relative conductivity derive from the
// soil's shape parameter Beta alone: the exponents of the curve and the
// relative conductivity of a saturated soil.
struct SoilShape {
  realtype b_bm1 = 0;    // Beta / (Beta - 1)
  realtype inv_b = 0;    // 1 / Beta
  realtype bm1_b = 0;    // (Beta - 1) / Beta
  realtype b_1mb = 0;    // Beta / (1 - Beta)
  realtype relKSat = 0;  // relative conductivity at saturation
};
SoilShape SoilShapeOf(realtype beta);
// Relative hydraulic conductivity of a soil of the given shape at
// saturation s.
realtype RelativeK(realtype s, const SoilShape& shape);
// Pressure head (m, negative: suction of at most 70 m) of a soil of the
// given shape and Alpha (1/m) at saturation satn.
realtype SuctionHead(realtype satn, const SoilShape& shape, realtype alpha);
// Recharge (m/day) from the unsaturated zone of a column to the water table
// beneath it: saturated height g (m) over a conductivity kv (m/day), the
// effective conductivity effK (m/day) over the unsaturated deficit (m), at
// saturation satn of the unsaturated zone; 0 without a deficit.
realtype RechargeRate(realtype kv, realtype g, realtype effK, realtype deficit,
                      realtype alpha, realtype satn, const SoilShape& shape);
// The retention terms of a soil of the given shape at saturation satn that
// depend on satn alone: Alpha times the suction head before its cap
// (SuctionHead), the relative conductivity (RelativeK) and the retention
// term of the recharge (RechargeRate). A column whose saturation has not
// changed since the last evaluation reuses them; the laws below built on
// them give the values of the laws above to the bit.
struct Retention {
  realtype suction = 0;   // (satn^(-b/(b-1)) - 1)^(1/b)
  realtype relK = 0;      // RelativeK(satn)
  realtype recharge = 0;  // (satn^(b/(1-b)) - 1)^(1/b)
};
Retention RetentionAt(realtype satn, const SoilShape& shape);
// An element's retention terms as its last evaluation derived them, with
// the saturation and the soil's Beta they are for (NaN: none yet).
struct KeptRetention {
  realtype satn = std::numeric_limits<realtype>::quiet_NaN();
  realtype beta = std::numeric_limits<realtype>::quiet_NaN();
  Retention terms;
};
// SuctionHead(satn, shape, alpha) from the retention terms at satn.
realtype SuctionHeadOf(const Retention& r, realtype alpha);
// RechargeRate(kv, g, effK, deficit, alpha, satn, shape) from the retention
// terms at satn.
realtype RechargeRateOf(realtype kv, realtype g, realtype effK,
                        realtype deficit, realtype alpha, const Retention& r);
// Saturation of the root zone (0 to 1) as the roots feel it: 1 where the
// water table rises into the root zone (rootDepth deeper than the room
// above the water table), otherwise the smooth rise 0.5 (1 - cos(3.14 r))
// of the unsaturated zone's filled share r of that room (u of `room`
// metres; an empty store under a water table at the surface counts as
// saturated).
realtype RootZoneSaturation(realtype u, realtype room, realtype rootDepth);
// Moisture limit of evaporation from the ground and of transpiration,
// between 0.0001 and 1: the moisture of the root zone (porosity times its
// saturation above the residual content) between the wilting point
// (1.05 ThetaR) and the reference content (0.7 ThetaS).
realtype SoilMoistureLimit(realtype porosity, realtype rootSatn,
                           realtype thetaS, realtype thetaR);
// Evaporation from the open ground (m/day): the bare fraction
// (1 - vegFrac) of the potential rate etp, scaled by the calibration
// multiplier and the moisture limit beta_s; never below 0 (nor undefined).
inline realtype GroundEvaporationRate(realtype vegFrac, realtype calibration,
                                      realtype beta_s, realtype etp) {
  const realtype et2 = (1 - vegFrac) * calibration * beta_s * etp;
  return et2 >= 0 ? et2 : 0;
}
// Saturation of the unsaturated zone that infiltration and recharge see:
// its storage u over the room `deficit` above the water table, held
// between 0.1 and 1 (0.1 also for an undefined ratio).
inline realtype InfiltrationSaturation(realtype u, realtype deficit) {
  const realtype satn = u / deficit;
  if (!(satn >= 0.1)) return 0.1;
  return satn > 1 ? 1 : satn;
}
// Infiltration (m/day) into an unsaturated zone above a deeper water table
// that holds u of its room `deficit` (both in metres of pore space): what
// the layer passes, `vir`, while the zone has room, falling with continuous
// slope, as the zone fills from nine tenths of its room to all of it, to
// what drains from the zone to the water table (`rech`; none where that is
// negative), and on to nothing as it holds a tenth more than its room (a
// water table risen into a full zone), so that the excess drains. A full
// zone takes from the pond only what it passes on, and the rest stays
// ponded: without the limit the zone kept filling beyond its room under a
// standing pond (to 40 times its room, 22 m of water-filled pore space
// above a water table half a metre down, in the flooded channel junctions
// of a prepared catchment). Exfiltration (`vir` below what drains) is left
// as it is.
inline realtype InfiltrationIntoRoom(realtype vir, realtype rech, realtype u,
                                     realtype deficit) {
  const realtype passed = rech > 0 ? rech : 0;
  if (!(vir > passed)) return vir;
  const realtype x = deficit > 0 ? (u / deficit - 0.9) / 0.1 : 2;
  if (!(x > 1)) return vir - SmoothStep(x) * (vir - passed);
  return passed * (1 - SmoothStep(x - 1));
}
// Share of a pond's head that presses on a water table standing `room`
// metres below the ground (negative: above it) within an infiltration layer
// of depth infD: all of it at the layer's bottom, falling with continuous
// slope to none as the water table reaches the ground. A full column takes
// no more water from the pond, and the water of a saturated zone standing
// above the ground is ponded water: it returns to the surface whatever
// stands on it, rather than being held under the pond's head.
inline realtype PondHeadShare(realtype room, realtype infD) {
  if (!(room > 0)) return 0;
  const realtype x = room / infD;
  if (!(x < 1)) return 1;
  return SmoothStep(x);
}
// Gradient (down into the soil, per metre) of the flow through the
// infiltration layer of depth infD of a column whose water table lies
// within it: from the ponded surface (ground zmax, `s` of ponded water of
// which `share` presses on the water table, wet fraction `wet`) to the water
// table (aquifer bottom zmin, saturated height g). Negative: the saturated
// zone returns water to the surface. No water infiltrates from the dry part
// of the surface; a share of 1 is the pond's full head on the water table.
inline realtype InfiltrationLayerGradient(realtype zmax, realtype s,
                                          realtype zmin, realtype g,
                                          realtype infD, realtype share,
                                          realtype wet) {
  realtype grad = ((zmax + (share == 1 ? s : s * share)) - (zmin + g)) / infD;
  if (grad > 0) grad *= wet;
  return grad;
}
// Evaporation (m/day) a dry surface takes from the soil above a deep water
// table: the ground evaporation et2 at the soil's saturation satn, none
// from a soil at or below the 0.1 floor of that saturation.
inline realtype DrySoilEvaporation(realtype et2, realtype satn) {
  return satn <= 0.1 ? 0 : et2 * satn;
}

// ---------------------------------------------------------------------------
// River cross-sections, flow laws and conductivities.
// ---------------------------------------------------------------------------

// Flow area (m^2), wetted perimeter (m) and equivalent width (m) of a river
// cross-section of order 1 to 4 holding water to `depth` (m); `coeff` is the
// width of order 1, the c of a bed rising c*|x|^(order-1) otherwise. An
// order the reader would refuse gives all three 0.
struct CrossSection {
  realtype area = 0, perimeter = 0, width = 0;
};
CrossSection CrossSectionOf(int order, realtype depth, realtype coeff);
// The three parts of the cross-section one at a time.
realtype FlowArea(int order, realtype depth, realtype coeff);
realtype WettedPerimeter(int order, realtype depth, realtype coeff);
realtype EquivalentWidth(int order, realtype depth, realtype coeff);
// Manning-type flow (m^3/day) through a flow area crossA (m^2) of flowing
// depth avg_y (m) under the gradient grad_y, with friction slope avg_sf and
// roughness avg_rough: overland flow across an element face and channel flow
// between segments alike.
realtype ManningFlow(realtype avg_y, realtype grad_y, realtype avg_sf,
                     realtype crossA, realtype avg_rough);
// Weir flow (m^3/day) over a river bank of the given length, positive from
// the river onto the element: the water levels of the element (eleYtot) and
// of the river (rivYtot), the ground (EleZ) and the bank top (rivZmax)
// setting the crest, and the weir coefficient cwr.
realtype BankWeirFlow(realtype eleYtot, realtype EleZ, realtype cwr,
                      realtype rivZmax, realtype rivYtot, realtype length);
// The same weir with a band (m): a band of 0 gives the law above as first
// written (free overflow h^1.5 over the crest, drowned h*sqrt(head
// difference), whose slope is infinite at a level surface). Otherwise the
// drowned weir's square root turns into a cubic of finite slope within the
// band (or the lower head over the crest, if less) of a level surface:
// continuous, with continuous and finite slope through a level surface, and
// the law as first written outside the band and in free overflow.
realtype BankWeirFlow(realtype eleYtot, realtype EleZ, realtype cwr,
                      realtype rivZmax, realtype rivYtot, realtype length,
                      realtype band);
// The depth (or flow area) that carries water across a face between two
// stores holding yi and yn, whose water surfaces differ by `diff` (the
// first's minus the second's, m). With a band of 0 the sharp upwind choice:
// yi when diff > 0, else yn. Otherwise, within half the band of a level
// surface, it passes from the upstream store's value through the harmonic
// mean of the two at a level surface (where the flow is 0) to the other's,
// with continuous slope at the band's edges: the discharge, the flow law's
// gradient times this value, is then continuous with continuous slope
// through a level surface. It never exceeds twice the depth of the store the
// water leaves, so an empty store gives nothing.
inline realtype UpwindBlend(realtype diff, realtype yi, realtype yn,
                            realtype band) {
  if (!(band > 0)) return diff > 0 ? yi : yn;
  const realtype half = band / 2;
  if (diff >= half) return yi;
  if (diff <= -half) return yn;
  const realtype sum = yi + yn;
  const realtype level = sum > 0 ? 2 * yi * yn / sum : 0;
  // The weight of the upstream value, 2u - u^2 of the way u from level to
  // the band's edge: 1 with slope 0 at the edge.
  const realtype u = std::fabs(diff) / half;
  const realtype w = u * (2 - u);
  return w * (diff > 0 ? yi : yn) + (1 - w) * level;
}
// Darcy flow (m^3/day) through a saturated layer of depth `depth` (m) across
// a face of width `width` (m): the conductivity k (m/day) times the head
// gradient times the flowing section.
inline realtype DarcyFlow(realtype k, realtype grad, realtype depth,
                          realtype width) {
  return k * grad * depth * width;
}
// Darcy flow (m^3/day) between a channel or its bed and a bank's aquifer
// along a reach of the given length: the length times the conductivity, the
// head gradient and the depth of the saturated section between them.
inline realtype ReachDarcyFlow(realtype length, realtype k, realtype grad,
                               realtype depth) {
  return length * k * grad * depth;
}
// Leakage (m^3/day) through a channel bed of vertical conductivity kv
// (m/day) under a channel of equivalent width `width` and length `length`,
// driven by the head gradient across the bed.
inline realtype BedLeakageFlow(realtype kv, realtype width, realtype length,
                               realtype grad) {
  return kv * width * length * grad;
}
// Flow through an outlet at critical depth h of a channel of flow area crossA.
realtype CriticalDepthFlow(realtype crossA, realtype h);
// Flow (m^3/day) through an outlet at normal depth: Manning's law on the
// bed slope to the outlet with the channel's flow area crossA, wetted
// perimeter perem and roughness; none where the bed rises towards the
// outlet, and a channel without a wetted perimeter has no hydraulic radius.
realtype NormalDepthFlow(realtype bedSlope, realtype crossA, realtype perem,
                         realtype rough);
// The saturated depth of a bank's aquifer that exchanges with the channel
// of a river segment and the one that exchanges with its bed: the bank's
// water table g above its aquifer bottom bankBottom, split at the channel
// bottom. A bank whose aquifer bottom lies above the channel bottom
// exchanges all of it with the channel and none with the bed.
inline realtype BankDepthAboveChannelBottom(realtype g, realtype bankBottom,
                                            realtype channelBottom) {
  if (bankBottom > channelBottom) return g;
  if (g + bankBottom - channelBottom > 0) {
    return g + bankBottom - channelBottom;
  }
  return 0;
}
inline realtype BankDepthBelowChannelBottom(realtype g, realtype bankBottom,
                                            realtype channelBottom) {
  if (bankBottom > channelBottom) return 0;
  if (g + bankBottom > channelBottom) return channelBottom - bankBottom;
  return g;
}
// Upstream flowing depth across a face; 0 at or below kDryDepth.
inline realtype avgY(realtype diff, realtype yi, realtype yinabr) {
  const realtype y = diff > 0 ? yi : yinabr;
  return y > kDryDepth ? y : 0;
}
// How far a surface holding `depth` of ponded water counts as wet, 0 to 1:
// with a band of 0 the sharp cut (0 below kDryDepth, else 1), otherwise a C1
// ramp from 0 to 1 over the band centred on kDryDepth.
inline realtype WetFraction(realtype depth, realtype band) {
  if (!(band > 0)) return depth < kDryDepth ? 0 : 1;
  // The smooth step over the band centred on the dry depth.
  return SmoothStep((depth - kDryDepth) / band + 0.5);
}
// Where a land-surface step's catch-up rate (m/day) reaches the ground:
// the net precipitation the solver still owes an element goes to its
// surface; what it handed the element ahead of its fall is given back by
// the ponded part of the surface (wet fraction `wet`) and, where the
// surface is dry, by the unsaturated zone the water soaked into, as far as
// it holds water (`soil_wet`), so that no store is drawn below zero (the
// rest stays owed to the next step).
struct CatchUpSplit {
  realtype surface, soil;
};
inline CatchUpSplit CatchUpTaken(realtype rate, realtype wet,
                                 realtype soil_wet) {
  if (rate >= 0) return {rate, 0};
  return {wet * rate, (1 - wet) * soil_wet * rate};
}
// The catch-up rate at model time t of the land-surface step that starts at
// `from` and lasts `length` minutes: a straight line from the rate the step
// before ended with (`start`) to the step's own (`end`), so that the rate
// the ground takes up stays continuous from one step to the next.
inline realtype CatchUpRate(realtype t, realtype from, realtype length,
                            realtype start, realtype end) {
  if (!(length > 0)) return end;
  const realtype s = (t - from) / length;
  if (!(s > 0)) return start;
  if (!(s < 1)) return end;
  return start + (end - start) * s;
}
// The same with the cut at kDryDepth smoothed over a band of that width (m)
// centred on it: 0 below the band, the upstream depth above it, a C1 ramp
// between. A band of 0 is the sharp cut.
inline realtype avgY(realtype diff, realtype yi, realtype yinabr,
                     realtype band) {
  if (!(band > 0)) return avgY(diff, yi, yinabr);
  const realtype y = diff > 0 ? yi : yinabr;
  // A film of water thinner than the band around 0.5 mm does not flow as a
  // sheet. The flowing depth rises from 0 to the depth itself over the band
  // with continuous slope, rather than jumping at 0.5 mm: a store that
  // drains towards the cut would otherwise sit on it, switching the face on
  // and off from one evaluation to the next.
  return y * WetFraction(y, band);
}
// One face of an element as its flux law sees it: the outward unit normal
// (nx, ny) and the part of the face the line between the two centroids does
// not cross at a right angle, (kx, ky) = (unit centroid link) - (normal). On
// a mesh whose centroid links cross every face at a right angle (k = 0) the
// difference of the two heads over the centroid distance is the gradient
// across the face; elsewhere the link also runs partly along the face and
// picks up the slope along it.
struct FaceGeometry {
  realtype nx = 0, ny = 0;
  realtype kx = 0, ky = 0;
  // The point beyond the face through which the element's water-table plane
  // passes under the consistent gradient: the neighbour's centroid (or the
  // river's midpoint), or across a boundary edge the centroid's mirror image
  // in the edge's line.
  realtype px = 0, py = 0;
  // From the centroid to the face's midpoint, and which of the neighbour's
  // edges this face is.
  realtype rx = 0, ry = 0;
  int back = 0;
};
// Mirror image of the point (x, y) in the line through (ax, ay) and (bx, by).
// Beyond a boundary edge it lies straight across the edge, so that a head
// set there to the element's own makes the plane level across the edge and
// leaves its slope along the edge as the neighbours give it.
std::array<realtype, 2> MirrorAcross(realtype x, realtype y, realtype ax,
                                     realtype ay, realtype bx, realtype by);
// The face of an element with centroid (x, y) between its vertices (ax, ay)
// and (bx, by), towards the neighbour with centroid (xn, yn) at distance
// `distance`. Seen from the neighbour the same face gives exactly the
// negated values, so what one element loses the other gains to the bit.
FaceGeometry FaceGeometryOf(realtype x, realtype y, realtype xn, realtype yn,
                            realtype distance, realtype ax, realtype ay,
                            realtype bx, realtype by);
// Head gradient across a face, out of the element, and the friction slope
// of flow across it.
struct FaceGradient {
  realtype grad = 0;  // fall of the head per metre along the outward normal
  realtype sf = 0;    // magnitude of the head gradient on the face
};
// The consistent gradient across a face: the two-point gradient along the
// centroid link, (head - neighbour's head) / distance, corrected by the mean
// (gx, gy) of the two elements' own head planes for the link's run along the
// face. The gradient on the face is the planes' mean with its normal part
// replaced by the corrected one; its magnitude is the friction slope.
FaceGradient ConsistentFaceGradient(realtype twoPoint, realtype gx, realtype gy,
                                    const FaceGeometry& face);
// Saturated thickness at a face's midpoint: the element's thickness g
// carried along the offset to the face by the plane (gx, gy) of its
// thickness, kept between g and the neighbour's thickness gn and at most
// twice g, so that a thin aquifer never passes more than it holds and the
// face takes neither side's extreme.
realtype FaceThickness(realtype g, realtype gn, realtype gx, realtype gy,
                       const FaceGeometry& face);
// Gradient (dh/dx, dh/dy) of the plane through three points (x[k], y[k],
// h[k]).
std::array<realtype, 2> PlaneThrough(const realtype (&x)[3],
                                     const realtype (&y)[3],
                                     const realtype (&h)[3]);
// Effective vertical conductivity of a layer with macropores.
realtype effKV(realtype ksatFunc, realtype gradY, realtype macKV, realtype KV,
               realtype areaF);
// Effective horizontal conductivity of an aquifer with macropores.
realtype effKH(int mp, realtype tmpY, realtype aqDepth, realtype MacD,
               realtype MacKsatH, realtype areaF, realtype ksatH);
// The part of a prescribed outflow (positive, m3/day) that a store holding
// `depth` metres can deliver: all of it while the store is deeper than
// kDryDepth, then in proportion to the depth, nothing from an empty store. A
// store cannot give water it does not hold; the rest is the shortfall.
// Inflows (negative) pass unchanged.
realtype DeliveredOutflow(realtype requested, realtype depth);

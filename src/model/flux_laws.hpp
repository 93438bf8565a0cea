// The elementary laws of the model and their constants, one home each: the
// atmosphere and the Penman-type potential evaporation (shared by the
// land-surface step and the right-hand side), the rain/snow split, river
// cross-sections, the Manning-type law of overland and channel flow, the bank
// weir, the upwind flowing depth and the effective conductivities of soils
// with macropores. Lengths in metres, temperatures in deg C, rates per day.
#pragma once

#include <sundials/sundials_types.h>

#include <array>
#include <cstdio>
#include <vector>

// Depth below which a surface or a flowing layer counts as dry (m).
inline constexpr realtype kDryDepth = 0.0005;

// Square as the exact product: a library power of 2 may round differently
// from one build to another.
inline realtype Sq(realtype x) { return x * x; }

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

// ---------------------------------------------------------------------------
// River cross-sections, flow laws and conductivities.
// ---------------------------------------------------------------------------

// Selector 1.0 picks the area, 2.0 the wetted perimeter, anything else the
// equivalent width.
realtype returnVal(realtype rArea, realtype rPerem, realtype eqWid,
                   realtype ap_Bool);
// Area, wetted perimeter or equivalent width of a river cross-section of
// order 1 to 4; another order prints its warning to `out` and gives 0.
realtype CS_AreaOrPerem(int rivOrder, realtype rivDepth, realtype rivCoeff,
                        realtype a_pBool, FILE* out = stdout);
// Manning-type flow into flux[loci][locj]: element faces (FluxSurf) and
// channel reaches (FluxRiv).
void OverlandFlow(std::vector<std::array<realtype, 3>>& flux, int loci,
                  int locj, realtype avg_y, realtype grad_y, realtype avg_sf,
                  realtype crossA, realtype avg_rough);
void OverlandFlow(std::vector<std::array<realtype, 11>>& flux, int loci,
                  int locj, realtype avg_y, realtype grad_y, realtype avg_sf,
                  realtype crossA, realtype avg_rough);
// Manning-type discharge (m3/day) of flow area crossA at flowing depth avg_y
// under a water-surface gradient grad_y, with the friction slope avg_sf.
realtype ManningFlow(realtype avg_y, realtype grad_y, realtype avg_sf,
                     realtype crossA, realtype avg_rough);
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
realtype UpwindBlend(realtype diff, realtype yi, realtype yn, realtype band);
// The positive part of x (m) rounded off with continuous slope over [0,
// band]: 0 at or below 0, x from `band` up.
realtype SmoothPositive(realtype x, realtype band);
// Weir flow (m3/day) over a river bank of the given length, positive from
// the river onto the element, between the element's water surface eleYtot
// over ground EleZ and the river's rivYtot under its bank top rivZmax, with
// weir coefficient cwr. A band of 0 gives the law as first written (free
// overflow (h)^1.5 over the crest, drowned h*sqrt(head difference), whose
// slope is infinite at a level surface and jumps where a surface meets the
// crest). Otherwise the heads over the crest round off over the band from
// 0, and the square root of the head difference turns into a cubic of
// finite slope within the band of a level surface: continuous with
// continuous slope in every case, and the law as first written outside the
// bands.
realtype BankWeirFlow(realtype eleYtot, realtype EleZ, realtype cwr,
                      realtype rivZmax, realtype rivYtot, realtype length,
                      realtype band);
// Weir flow over a river bank into fluxriv[loci][locj], positive from the
// river onto the element.
void OLFeleToriv(realtype eleYtot, realtype EleZ, realtype cwr,
                 realtype rivZmax, realtype rivYtot,
                 std::vector<std::array<realtype, 11>>& fluxriv, int loci,
                 int locj, realtype length);
// Flow through an outlet at critical depth h of a channel of flow area crossA.
realtype CriticalDepthFlow(realtype crossA, realtype h);
// Upstream flowing depth across a face; 0 at or below kDryDepth.
realtype avgY(realtype diff, realtype yi, realtype yinabr);
// The same with the cut at kDryDepth smoothed over a band of that width (m)
// centred on it: 0 below the band, the upstream depth above it, a C1 ramp
// between. A band of 0 is the sharp cut.
realtype avgY(realtype diff, realtype yi, realtype yinabr, realtype band);
// How far a surface holding `depth` of ponded water counts as wet, 0 to 1:
// with a band of 0 the sharp cut (0 below kDryDepth, else 1), otherwise a C1
// ramp from 0 to 1 over the band centred on kDryDepth.
realtype WetFraction(realtype depth, realtype band);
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

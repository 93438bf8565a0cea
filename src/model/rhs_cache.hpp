// What the right-hand side keeps between and within its evaluations, so that
// a value shared by many elements is derived once: the forcing of one
// evaluation (each series looked up once however many elements share it),
// the soil shapes of its soil classes, and the columns of the per-element
// working rows (EleRhs) with the air pressure kept from one evaluation to the
// next. Every kept value is the one a fresh derivation would give, so keeping
// it changes no result.
#pragma once

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <vector>

#include "model/flux_laws.hpp"
#include "model/model.hpp"
#include "model/series.hpp"

namespace rhs {

// Columns of an element's working row (EleRhs).
constexpr int kRowZmax = 0;      // ground elevation the pressure is for
constexpr int kRowPressure = 1;  // air pressure at that elevation (Pa)
constexpr int kRowKH = 2;        // horizontal conductivity, this evaluation
constexpr int kRowSlope = 3;     // water-surface slope, this evaluation

// Air pressure of an element's working row, derived anew only when the
// element's ground elevation differs from the one the row holds it for.
inline realtype KeptPressure(std::array<realtype, 4>& row, realtype zmax) {
  if (std::bit_cast<std::uint64_t>(row[kRowZmax]) !=
      std::bit_cast<std::uint64_t>(zmax)) {
    row[kRowZmax] = zmax;
    row[kRowPressure] = AirPressure(zmax);
  }
  return row[kRowPressure];
}

// The forcing of one evaluation, each series looked up once however many
// elements share it: a small table of slots indexed by the series' 0-based
// number, a slot holding another series being looked up anew. The values are
// those of a lookup at the evaluation's time, so sharing them changes
// nothing.
constexpr int kForcingSlots = 64;  // a power of two

// Marks every slot empty: slot s holds a number that belongs to another slot,
// so no series number can match it.
inline void ClearKeys(int (&key)[kForcingSlots]) {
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
      value[s] = SoilShapeOf(beta);
    }
    return value[s];
  }
};

// The retention terms of an element at saturation satn of a soil of the
// given Beta: those the element kept, when its saturation and Beta are
// those they were derived for to the bit (a column whose unsaturated zone
// did not change, or stays at the floor of 0.1), otherwise derived anew
// and kept.
inline const Retention& KeptRetentionAt(KeptRetention& kept, realtype satn,
                                        realtype beta, SoilShapeSlots& soil) {
  if (std::bit_cast<std::uint64_t>(kept.satn) !=
          std::bit_cast<std::uint64_t>(satn) ||
      std::bit_cast<std::uint64_t>(kept.beta) !=
          std::bit_cast<std::uint64_t>(beta)) {
    kept.terms = RetentionAt(satn, soil.Of(beta));
    kept.satn = satn;
    kept.beta = beta;
  }
  return kept.terms;
}

// The forcing tables of one evaluation, and the soil shapes.
struct Forcing {
  SeriesSlots Rn, WindVel, Humidity, LAI;
  TemperatureSlots Temp;
  RoughnessSlots RL;
  SoilShapeSlots Soil;
};

}  // namespace rhs

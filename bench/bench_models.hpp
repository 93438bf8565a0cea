// Models for the benchmarks that need no project files: the land-surface
// arrays and the hourly forcing of a catchment of n elements, built in the
// records directly.
#pragma once

#include <cmath>
#include <vector>

#include "model/zelm.hpp"

namespace zelm_bench {

// Hourly series over `days` days of value base + amp * sin(diurnal phase).
inline TSD Hourly(double days, double base, double amp, double phase = 0) {
  TSD s;
  const int rows = static_cast<int>(days * 24) + 1;
  s.length = rows;
  s.TS.resize(rows);
  for (int j = 0; j < rows; ++j) {
    const double d = j / 24.0;
    s.TS[j] = {d, base + amp * std::sin(6.283185307179586 * d + phase)};
  }
  return s;
}

// A catchment of n elements with the forcing of a small station network
// (two rain gauges, two thermometers, one hygrometer, two anemometers, one
// radiometer, three land covers), elements assigned to stations in turn.
// Temperatures swing around 1 degree, so snowfall, rain and melt all occur.
inline model_data_structure LandSurfaceModel(int n, double days) {
  model_data_structure m;
  m.NumEle = n;
  m.NumPrep = 2;
  m.TSD_Prep = {Hourly(days, 0.01, 0.01), Hourly(days, 0.012, 0.012, 1)};
  m.NumTemp = 2;
  m.TSD_Temp = {Hourly(days, 1.0, 6.0), Hourly(days, 0.5, 6.0, 0.3)};
  m.NumHumidity = 1;
  m.TSD_Humidity = {Hourly(days, 0.7, 0.15)};
  m.NumWindVel = 2;
  m.TSD_WindVel = {Hourly(days, 216000, 86400), Hourly(days, 302400, 86400)};
  m.windH = {10, 15};
  m.NumRn = 1;
  m.TSD_Rn = {Hourly(days, 1.5e7, 2.0e7)};
  m.NumMeltF = 1;
  m.TSD_MeltF = {Hourly(days, 0.0008, 0.0)};
  m.NumLC = 3;
  m.TSD_LAI = {Hourly(days, 4.0, 0.0), Hourly(days, 1.5, 0.0),
               Hourly(days, 0.0, 0.0)};
  m.TSD_RL = {Hourly(days, 1.0, 0.0), Hourly(days, 0.03, 0.0),
              Hourly(days, 0.08, 0.0)};
  m.ISFactor = {0.00025, 0.0002, 0.0002};
  m.pcCal = processCal{};

  m.Ele.resize(n);
  for (int i = 0; i < n; ++i) {
    element& e = m.Ele[i];
    e.index = i + 1;
    e.prep = 1 + i % 2;
    e.temp = 1 + (i / 2) % 2;
    e.humidity = 1;
    e.WindVel = 1 + (i / 3) % 2;
    e.Rn = 1;
    e.meltF = 1;
    e.LC = 1 + i % 3;
    e.zmax = 300 + 0.01 * (i % 1000);
    e.VegFrac = e.LC == 3 ? 0.0 : 0.8;
    e.windH = m.windH[e.WindVel - 1];
  }
  for (auto a : kElementArrays) (m.*a).assign(n, 0.0);
  m.EleET.assign(n, {});
  return m;
}

}  // namespace zelm_bench

// The tilted V catchment of the overland-flow literature: two impermeable
// planes, 800 m from ridge to channel and 1000 m along it, sloping 0.05
// towards a channel that slopes 0.02 to the outlet, Manning coefficient
// 0.015 s m^(-1/3) on the planes and 0.15 in the channel, rain of 3e-6 m/s
// (10.8 mm/h) for the first 90 minutes and none for the next 90. At
// equilibrium the outlet discharges rain times the planes' area, 4.8 m3/s.
#pragma once

#include <cmath>

#include "zelm_gen.hpp"

namespace zelm_gen {

struct TiltedVOptions {
  int elements = 4000;  // about
  Mesh mesh = Mesh::kEquilateral;
  int surf_mode = 2;
  int riv_mode = 2;
  double reltol = 1e-3;
  double abstol = 1e-4;
  double minutes = 180;           // span of the run
  double rain_minutes = 90;       // rain from the start for this long
  double rain = 3e-6;             // m/s
  double plane_manning = 0.015;   // s m^(-1/3)
  double channel_manning = 0.15;  // s m^(-1/3)
  double output_interval = 1;     // minutes, also the land-surface step
};

namespace detail {

// Replaces the rows of a series by a constant value v up to day `until`
// and w after it, over `span` days.
inline void StepSeries(TSD& s, double v, double until, double w, double span) {
  s.TS = {{0, v}, {until, v}, {until, w}, {span, w}};
  s.length = 4;
  s.iCounter = 0;
}

}  // namespace detail

inline Project TiltedV(const TiltedVOptions& v) {
  Options o;
  o.mesh = v.mesh;
  o.elements = v.elements;
  o.width = 1600;
  o.length = 1000;
  o.hill_slope = 0.05;
  o.valley_slope = 0.02;
  o.tributary = false;
  o.terrain_noise = false;
  o.surf_mode = v.surf_mode;
  o.riv_mode = v.riv_mode;
  o.outlet_code = -3;
  o.days = v.minutes / 1440;
  o.et_step = v.output_interval;
  o.output_interval = static_cast<int>(v.output_interval);
  o.reltol = v.reltol;
  o.abstol = v.abstol;
  o.init_step = 1e-3;
  o.max_step = v.output_interval;
  Project p = Generate(o);
  model_data_structure& m = p.model;
  // Impermeable, bare and dry planes: no infiltration, recharge, lateral
  // groundwater flow, interception or evapotranspiration, no boundary
  // inflow; rain only, never snow.
  for (int i = 0; i < m.NumEle; ++i) {
    element& e = m.Ele[i];
    e.soil = e.geol = e.LC = 1;
    e.Macropore = 0;
    for (int& bc : e.BC) bc = 0;
    m.Ele_IC[i] = element_IC{0, 0, 0, 0, 0, 1.0};
  }
  m.Soil[0] = soils{1, 0, 0.45, 0.05, 2.0, 1.6, 0, 0, 0.1};
  m.Geol[0] = geol{1, 0, 0, 0.4, 0.05, 2.0, 1.5, 0, 0, 0};
  m.LandC[0].VegFrac = 0;
  m.LandC[0].Rough = v.plane_manning / 86400;
  for (auto& r : m.TSD_LAI[0].TS) r[1] = 0;
  const double span = o.days;
  // The rain stops half a minute before its end, so the land-surface step
  // that starts at the end of the rain sees none.
  const double stop = (v.rain_minutes - 0.5) / 1440;
  for (TSD& s : m.TSD_Prep) {
    detail::StepSeries(s, v.rain * 86400, stop, 0, span);
  }
  for (TSD& s : m.TSD_Temp) {
    for (auto& r : s.TS) r[1] = 10;
  }
  // A wide rectangular channel that holds the equilibrium flow in its banks.
  for (river_shape& s : m.Riv_Shape) s = river_shape{s.index, 3.0, 1, 20.0};
  for (river_material& rm : m.Riv_Mat) {
    rm.KsatH = rm.KsatV = 0;
    rm.Rough = v.channel_manning / 86400;
  }
  for (river_IC& ic : m.Riv_IC) ic.value = 0;
  m.pcCal = processCal{0, 0, 0};
  // Only the river results: the hydrograph is what the catchment is run for.
  Control_Data& c = p.control;
  c.gwD = c.surfD = c.snowD = c.Rech = c.IsD = c.usD = 0;
  for (int& e : c.et) e = 0;
  return p;
}

}  // namespace zelm_gen

// Land-surface step: rain and snow partition, snow accumulation and melt on
// the ground and on the canopy, interception capacity, canopy evaporation,
// drip and net precipitation of every element over one step. The rates left
// in the model record stay fixed while the solver integrates over the step.
#include "model/is_sm_et.hpp"

#include <cmath>

#include "model/flux_laws.hpp"
#include "model/model.hpp"
#include "model/series.hpp"

namespace {

// Snow melts above this temperature (deg C).
constexpr realtype kTmelt = 0.0;

// The forcing of an element at the start of the step.
struct StepForcing {
  realtype prep, Rn, T, Vel, RH, LAI, MF;
};

StepForcing ForcingOf(const model_data_structure& m, const element& e,
                      realtype t) {
  StepForcing f;
  f.prep = Interpolation(&m.TSD_Prep[e.prep - 1], t);
  f.Rn = Interpolation(&m.TSD_Rn[e.Rn - 1], t);
  f.T = Interpolation(&m.TSD_Temp[e.temp - 1], t);
  f.Vel = Interpolation(&m.TSD_WindVel[e.WindVel - 1], t);
  f.RH = Interpolation(&m.TSD_Humidity[e.humidity - 1], t);
  f.LAI = Interpolation(&m.TSD_LAI[e.LC - 1], t);
  f.MF = 5.0 * Interpolation(&m.TSD_MeltF[e.meltF - 1], t);
  return f;
}

// Melt rates (m/day) of the snow on the ground and on the canopy.
struct Melt {
  realtype ground, canopy;
};

// Snow of element i over a step of dt days: snowfall onto the open ground
// and onto the canopy, the canopy's snow capacity, degree-day melt. Updates
// both snow stores and the canopy's snow capacity.
Melt SnowStep(model_data_structure& m, int i, const StepForcing& f,
              realtype fracSnow, realtype dt) {
  const realtype vegFrac = m.Ele[i].VegFrac;
  const realtype snowRate = f.prep * fracSnow;
  realtype snowGrnd = m.EleSnowGrnd[i] + (1.0 - vegFrac) * snowRate * dt;
  realtype snowCanopy = m.EleSnowCanopy[i] + vegFrac * snowRate * dt;

  // The canopy holds snow up to its capacity; the excess falls through.
  const realtype isSnowMax = snowCanopy > 0.0 ? 0.003 * f.LAI * vegFrac : 0.0;
  m.EleISsnowmax[i] = isSnowMax;
  if (snowCanopy > isSnowMax) {
    snowGrnd = snowCanopy + snowGrnd - isSnowMax;
    snowCanopy = isSnowMax;
  }

  // Degree-day melt, the same rate on the ground and on the canopy; a store
  // that cannot supply the step's melt melts out.
  Melt melt;
  melt.ground = f.T > kTmelt ? (f.T - kTmelt) * f.MF : 0.0;
  melt.canopy = melt.ground;
  if (snowGrnd > melt.ground * dt) {
    snowGrnd = snowGrnd - melt.ground * dt;
  } else {
    melt.ground = snowGrnd / dt;
    snowGrnd = 0.0;
  }
  if (snowCanopy > melt.canopy * dt) {
    snowCanopy = snowCanopy - melt.canopy * dt;
  } else {
    melt.canopy = snowCanopy / dt;
    snowCanopy = 0.0;
  }
  m.EleSnowGrnd[i] = snowGrnd;
  m.EleSnowCanopy[i] = snowCanopy;
  // The snowpack in all, as a coupler reads it (nothing integrates it).
  m.EleSnow[i] = snowGrnd + snowCanopy;
  return melt;
}

// What leaves the interception store over the step (m/day): canopy
// evaporation E, and ret, the drip and overflow that reach the ground.
struct CanopyOutflow {
  realtype E, ret;
};

// Interception store of element i over a step of dt days starting at t: its
// capacity for rain, the potential canopy evaporation and the drip, and the
// store's water balance with rain on the canopy and the canopy's snowmelt as
// input. Updates the store and its capacity.
CanopyOutflow InterceptionStep(model_data_structure& m, int i,
                               const StepForcing& f, realtype fracSnow,
                               realtype meltCanopy, realtype t, realtype dt) {
  const element& e = m.Ele[i];
  const realtype vegFrac = e.VegFrac;
  const realtype LAI = f.LAI;
  const realtype ISmax = m.ISFactor[e.LC - 1] * LAI * vegFrac;
  m.EleISmax[i] = ISmax;
  const realtype IS = m.EleIS[i];

  // Potential canopy evaporation (combination formula) and drip. Without
  // leaves, or with a canopy that can hold nothing, there is neither.
  realtype E = 0.0;
  realtype TF = 0.0;
  if (LAI > 0.0 && ISmax != 0.0) {
    // The combination formula over the canopy's roughness, at the air
    // pressure of the element's elevation.
    const realtype rl = Interpolation(&m.TSD_RL[e.LC - 1], t);
    const realtype r_a = AerodynamicResistance(std::log(e.windH / rl), f.Vel);
    const realtype ETp =
        Penman(AirTemperatureTerms(f.T), f.RH, f.Rn, AirPressure(e.zmax), r_a)
            .ETp;
    // Evaporation grows with the square root of the canopy's wetness.
    const realtype S = IS < 0.0 ? 0.0 : (IS > ISmax ? ISmax : IS);
    E = m.pcCal.Et0 * vegFrac * std::sqrt(S / ISmax) * ETp;
    if (E < 0.0) E = 0.0;
    TF = CanopyDrip(IS, ISmax);
  }
  // Drip never drains more than the store holds over the step.
  if (TF < 0.0) TF = 0.0;
  if (TF * dt > IS) TF = IS / dt;

  // Water balance of the interception store: rain on the canopy and canopy
  // snowmelt in, evaporation and drip out.
  const realtype Pc = (1.0 - fracSnow) * f.prep * vegFrac + meltCanopy;
  const realtype X = ((Pc - E) - TF) * dt + IS;
  realtype isval;
  realtype ret;
  if (IS >= ISmax && Pc >= TF + E) {
    // Full canopy, input covers the losses: the surplus drips off.
    isval = ISmax;
    ret = (Pc - (TF + E)) + (TF + (IS - ISmax) / dt);
  } else if (IS < ISmax && X >= ISmax) {
    // The store fills up: the overflow drips off.
    isval = ISmax;
    ret = (X - ISmax) / dt + TF;
  } else if (X <= 0.0) {
    // The store empties: what it held plus the input is shared between
    // evaporation and drip in proportion to their rates, and the canopy
    // evaporation is lowered to what was available.
    isval = 0.0;
    if (TF + E > 0.0) {
      ret = (Pc + IS / dt) * TF / (TF + E);
      E = (Pc + IS / dt) * E / (TF + E);
    } else {
      ret = 0.0;
      E = 0.0;
    }
  } else {
    isval = X;
    ret = TF;
  }
  m.EleIS[i] = isval;
  return {E, ret};
}

}  // namespace

void is_sm_et(realtype t, realtype stepsize, void* DS, N_Vector /*VY*/) {
  Model_Data m = static_cast<Model_Data>(DS);
  const realtype dt = stepsize / 1440.0;  // days
  // A model record that has not been through initialize gets its snowfall
  // and snowpack rows here.
  if (m->EleSnowFall.size() != static_cast<std::size_t>(m->NumEle)) {
    m->EleSnowFall.assign(m->NumEle, 0.0);
  }
  if (m->EleSnow.size() != static_cast<std::size_t>(m->NumEle)) {
    m->EleSnow.assign(m->NumEle, 0.0);
  }

  // Every element's step reads the forcing and writes its own entries only.
  const int threads =
      TeamFor(m->par.threads, m->NumEle, m->par.elementsPerThread);
#pragma omp parallel for num_threads(threads) schedule(static) if (threads > 1)
  for (int i = 0; i < m->NumEle; ++i) {
    const element& e = m->Ele[i];
    const StepForcing f = ForcingOf(*m, e, t);
    m->ElePrep[i] = f.prep;
    const realtype fracSnow = SnowFraction(f.T);
    m->EleSnowFall[i] = f.prep * fracSnow;
    const Melt melt = SnowStep(*m, i, f, fracSnow, dt);
    const CanopyOutflow c =
        InterceptionStep(*m, i, f, fracSnow, melt.canopy, t, dt);
    m->EleET[i][0] = c.E;
    m->EleETloss[i] = c.E;
    // Rain on the open fraction, drip from the canopy, melt on the ground.
    m->EleNetPrep[i] =
        (1.0 - fracSnow) * (1.0 - e.VegFrac) * f.prep + c.ret + melt.ground;
    m->EleTF[i] = c.ret;
  }
}

// Land-surface step: rain and snow partition, snow accumulation and melt on
// the ground and on the canopy, interception capacity, canopy evaporation,
// drip and net precipitation of every element over one step. The rates left
// in the model record stay fixed while the solver integrates over the step.
#include <cmath>

#include "flux_laws.hpp"
#include "zelm.hpp"

namespace {

// Snow melts above this temperature (deg C).
constexpr realtype kTmelt = 0.0;

}  // namespace

void is_sm_et(realtype t, realtype stepsize, void* DS, N_Vector /*VY*/) {
  Model_Data m = static_cast<Model_Data>(DS);
  const realtype dt = stepsize / 1440.0;  // days
  const realtype et0Cal = m->pcCal.Et0;

  for (int i = 0; i < m->NumEle; ++i) {
    const element& e = m->Ele[i];
    const realtype vegFrac = e.VegFrac;

    // Forcing at the start of the step.
    const realtype prep = Interpolation(&m->TSD_Prep[e.prep - 1], t);
    m->ElePrep[i] = prep;
    const realtype Rn = Interpolation(&m->TSD_Rn[e.Rn - 1], t);
    const realtype T = Interpolation(&m->TSD_Temp[e.temp - 1], t);
    const realtype Vel = Interpolation(&m->TSD_WindVel[e.WindVel - 1], t);
    const realtype RH = Interpolation(&m->TSD_Humidity[e.humidity - 1], t);

    const realtype LAI = Interpolation(&m->TSD_LAI[e.LC - 1], t);
    const realtype MF = 5.0 * Interpolation(&m->TSD_MeltF[e.meltF - 1], t);

    const realtype fracSnow = SnowFraction(T);

    // Snowfall onto the open ground and onto the canopy.
    const realtype snowRate = prep * fracSnow;
    realtype snowGrnd = m->EleSnowGrnd[i] + (1.0 - vegFrac) * snowRate * dt;
    realtype snowCanopy = m->EleSnowCanopy[i] + vegFrac * snowRate * dt;

    // The canopy holds snow up to its capacity; the excess falls through.
    const realtype isSnowMax = snowCanopy > 0.0 ? 0.003 * LAI * vegFrac : 0.0;
    m->EleISsnowmax[i] = isSnowMax;
    if (snowCanopy > isSnowMax) {
      snowGrnd = snowCanopy + snowGrnd - isSnowMax;
      snowCanopy = isSnowMax;
    }

    // Degree-day melt, the same rate on the ground and on the canopy; a
    // store that cannot supply the step's melt melts out.
    realtype meltGrnd = T > kTmelt ? (T - kTmelt) * MF : 0.0;
    realtype meltCanopy = meltGrnd;
    if (snowGrnd > meltGrnd * dt) {
      snowGrnd = snowGrnd - meltGrnd * dt;
    } else {
      meltGrnd = snowGrnd / dt;
      snowGrnd = 0.0;
    }
    if (snowCanopy > meltCanopy * dt) {
      snowCanopy = snowCanopy - meltCanopy * dt;
    } else {
      meltCanopy = snowCanopy / dt;
      snowCanopy = 0.0;
    }
    m->EleSnowGrnd[i] = snowGrnd;
    m->EleSnowCanopy[i] = snowCanopy;

    // Interception capacity of the canopy for rain.
    const realtype ISmax = m->ISFactor[e.LC - 1] * LAI * vegFrac;
    m->EleISmax[i] = ISmax;
    const realtype IS = m->EleIS[i];

    // Potential canopy evaporation (combination formula) and drip. Without
    // leaves, or with a canopy that can hold nothing, there is neither.
    realtype E = 0.0;
    realtype TF = 0.0;
    if (LAI > 0.0 && ISmax != 0.0) {
      // The combination formula over the canopy's roughness, at the air
      // pressure of the element's elevation.
      const realtype rl = Interpolation(&m->TSD_RL[e.LC - 1], t);
      const realtype r_a = AerodynamicResistance(std::log(e.windH / rl), Vel);
      const realtype ETp =
          Penman(AirTemperatureTerms(T), RH, Rn, AirPressure(e.zmax), r_a).ETp;
      // Evaporation grows with the square root of the canopy's wetness.
      const realtype S = IS < 0.0 ? 0.0 : (IS > ISmax ? ISmax : IS);
      E = et0Cal * vegFrac * std::sqrt(S / ISmax) * ETp;
      if (E < 0.0) E = 0.0;
      TF = IS > 0.0 ? 0.0565 * ISmax * std::exp(3.89 * IS / ISmax) : 0.0;
    }
    // Drip never drains more than the store holds over the step.
    if (TF < 0.0) TF = 0.0;
    if (TF * dt > IS) TF = IS / dt;

    // Water balance of the interception store: rain on the canopy and
    // canopy snowmelt in, evaporation and drip out.
    const realtype Pc = (1.0 - fracSnow) * prep * vegFrac + meltCanopy;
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
    const realtype etLoss = E;

    m->EleET[i][0] = E;
    m->EleETloss[i] = etLoss;
    // Rain on the open fraction, drip from the canopy, melt on the ground.
    m->EleNetPrep[i] =
        (1.0 - fracSnow) * (1.0 - vegFrac) * prep + ret + meltGrnd;
    m->EleTF[i] = ret;
    m->EleIS[i] = isval;
  }
}

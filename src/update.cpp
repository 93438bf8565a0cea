// Cursor advance of the forcing series after each solver call.
#include "zelm.hpp"

namespace {

// Move each series' cursor forward while the next stamp lies strictly before
// the model time (in days), never past the last row.
void advance(std::vector<TSD>& table, int count, realtype d) {
  for (int k = 0; k < count; ++k) {
    TSD& s = table[k];
    while (s.iCounter + 1 < s.length && d > s.TS[s.iCounter + 1][0]) {
      ++s.iCounter;
    }
  }
}

}  // namespace

void update(realtype t, void* DS) {
  Model_Data m = static_cast<Model_Data>(DS);
  const realtype d = t / 1440.0;
  advance(m->TSD_Prep, m->NumPrep, d);
  advance(m->TSD_Temp, m->NumTemp, d);
  advance(m->TSD_Humidity, m->NumHumidity, d);
  advance(m->TSD_WindVel, m->NumWindVel, d);
  advance(m->TSD_Rn, m->NumRn, d);
  advance(m->TSD_G, m->NumG, d);
  advance(m->TSD_Pressure, m->NumP, d);
  advance(m->TSD_LAI, m->NumLC, d);
  advance(m->TSD_RL, m->NumLC, d);
  advance(m->TSD_MeltF, m->NumMeltF, d);
  advance(m->TSD_Source, m->NumSource, d);
}

// The floor under the solver's step and the store it struggles with.
#include "solver/step_floor.hpp"

#include <algorithm>
#include <cmath>

#include "model/fatal.hpp"

long StepPaceWindow(double budget) {
  constexpr long kWindow = 10000;
  if (!(budget > 0)) return kWindow;
  const double scaled = std::floor(budget * 1e-5);
  return static_cast<long>(std::clamp(scaled, 10.0, double{kWindow}));
}

bool BelowStepFloor(long steps, double advanced, double time_left,
                    double budget) {
  if (!(budget > 0) || steps <= 0 || !(time_left > 0)) return false;
  // At the pace of the window, the steps still needed to reach the end.
  // A window that did not advance at all can never finish.
  if (!(advanced > 0)) return true;
  return time_left * static_cast<double>(steps) / advanced > budget;
}

std::string StrugglingStore(const model_data_structure& m,
                            const realtype* local_error,
                            const realtype* weights, long length) {
  if (local_error == nullptr || weights == nullptr || length <= 0) return "";
  long worst = 0;
  double largest = -1;
  for (long i = 0; i < length; ++i) {
    const double r = std::fabs(local_error[i] * weights[i]);
    if (r > largest) largest = r, worst = i;
  }
  const long n = m.NumEle, r = m.NumRiv;
  static constexpr const char* kElementStores[3] = {
      "the ponded surface water", "the unsaturated zone", "the saturated zone"};
  std::string place;
  if (worst < 3 * n) {
    place = Cat(kElementStores[worst / n], " of element ",
                static_cast<long long>(worst % n + 1));
  } else if (worst < 3 * n + r) {
    place = Cat("the channel stage of segment ",
                static_cast<long long>(worst - 3 * n + 1));
  } else {
    place = Cat("the bed store of segment ",
                static_cast<long long>(worst - 3 * n - r + 1));
  }
  return Cat(place, " (its estimated local error ", largest,
             " times its tolerance)");
}

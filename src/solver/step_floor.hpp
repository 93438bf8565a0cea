// The floor under the solver's step: a run whose internal steps have become
// so short that the model time left cannot be crossed within a budget of
// steps is ended with one line saying so, where it would otherwise crawl for
// hours or days. The pace is measured over a window of internal steps, so
// the short steps of a storm's onset (a few hundred) do not end a run.
#pragma once

#include <string>

#include "model/model.hpp"

// The internal steps over which the pace is measured: 10 000 under the
// default budget, fewer under a small one (a tenth of a thousandth of it,
// at least 10), so that a small budget is felt within a short run.
long StepPaceWindow(double budget);

// Whether `steps` internal steps that advanced the model time by `advanced`
// minutes went at a pace below the floor: `time_left` minutes over the
// `budget` of steps. A budget of 0 sets no floor.
bool BelowStepFloor(long steps, double advanced, double time_left,
                    double budget);

// The store the solver struggles most with: the entry of the largest
// estimated local error weighted by its tolerance (`local_error` and
// `weights` as the solver gives them, one per state entry), named as the
// model names it ("the saturated zone of element 17"), with that ratio.
// Empty when the vectors are missing.
std::string StrugglingStore(const model_data_structure& m,
                            const realtype* local_error,
                            const realtype* weights, long length);

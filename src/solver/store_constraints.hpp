// Stores that never fall below zero: every store of the state (ponded water,
// unsaturated and saturated zones, channel stage, bed) holds a depth of
// water, and a depth below zero is water the run has created. The solver's
// inequality constraints keep every accepted step at or above zero: a step
// whose corrected state dips below zero by more than its error test allows
// is retaken shorter, a smaller dip is lifted to zero.
#pragma once

#include <sundials/sundials_nvector.h>
#include <sundials/sundials_types.h>

// Lifts every negative one of the n stores of an initial state to zero (a
// saved state may hold stores a few tolerances below zero, which the
// constrained solver refuses to start from) and returns how many it lifted.
long LiftNegativeStores(realtype* y, long n);

// Attaches the constraint y >= 0 on every entry to the integrator cvode_mem
// (initialised on y); the CVODE flag.
int ConstrainStoresNonNegative(void* cvode_mem, N_Vector y);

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

// The integrator shortens a step whose state breaks the constraints by
// 0.9 times the smallest quotient zn0 / (zn0 - y) over the stores that
// break them, zn0 being the state it predicted for the step's end and y the
// corrected one. Where the prediction itself lies below zero and the
// corrector moves it little (a store emptied at a steady rate, whose
// prediction is exact), that quotient is huge or infinite (no correction at
// all): the step it calls shorter grows past the run's largest step, to an
// infinite step and a state of NaN (seen as steps of thousands of minutes
// under a largest step of 30). Installed on the state vector before the
// integrator is initialised (its work vectors are copies), this caps the
// quotient: a quotient of 1 or more, which cannot shorten the step, becomes
// 0.5, so the step is halved and retaken, and where no step is short enough
// the integrator reports that it cannot keep the stores at or above zero.
// For a state whose entries are all held by this process (one process);
// true when installed.
bool CapConstraintStepCuts(N_Vector y);

// Attaches the constraint y >= 0 on every entry to the integrator cvode_mem
// (initialised on y); the CVODE flag.
int ConstrainStoresNonNegative(void* cvode_mem, N_Vector y);

// The hydrologic right-hand side and the geometry it derives.
#pragma once

#include <nvector/nvector_serial.h>

#include <vector>

#include "model/model.hpp"

// The derivatives of every store at time t for the state CV_Y.
int f(realtype t, N_Vector CV_Y, N_Vector CV_Ydot, void* DS);
// The net precipitation that reaches element i at model time t (m/day),
// with its catch-up (EleCatchUp), on a surface holding `surface` of ponded
// water over an unsaturated store of `unsat`: what the surface takes, and
// what the unsaturated zone gives back of water handed ahead.
CatchUpSplit GroundNetPrep(const model_data_structure& m, int i, realtype t,
                           realtype surface, realtype unsat);
// The whole of it for every element at (t, y), per minute of model time, as
// the solver's quadrature integrates it: NumEle entries of q. With `at`, for
// the n elements at those positions of m alone (a process's own elements in
// a run over several), the k-th's ponded water at y[k] and its unsaturated
// store at y[n + k]: n entries of q (the layout of the whole state where
// `at` is null).
void GroundNetPrepRates(const model_data_structure& m, realtype t,
                        const realtype* y, realtype* q,
                        const std::vector<int>* at = nullptr);
// Sets dhBYdx, dhBYdy of an element from its three surface-plane points.
void PlaneGradient(element& e);
// Sizes the right-hand side's working rows (EleRhs) and derives the air
// pressure of every element from its elevation. initialize calls it last; f
// calls it for a model record that has not been through initialize.
void PrepareRhs(Model_Data DS);
// Edge of bank element el that lies along segment r, or -1: the edge shared
// with the other bank, or for a river on the domain boundary (otherBank
// below 1) the boundary edge joining the segment's end nodes.
int RiverEdge(const element& el, const river_segment& r, int otherBank);

// The net precipitation that the solver holds back at the jumps of the
// land-surface rates, caught up by the next land-surface step.
//
// Net precipitation is a rate held over each land-surface step, and it
// jumps from one step to the next. The solver's multistep formula carries
// its history across the jump: after rain starts, its next steps hand the
// ground part of the old, lower rate (after rain stops, part of the old,
// higher one), so that half a step's worth of the jump goes missing, or is
// created, at every jump; over a storm taken in steps of tens of minutes
// that reaches 1e-3 of the rain. Each element's uptake is integrated by the
// solver's quadrature with the same formula as its surface store, so what
// the ground took is known exactly; what it was owed over the step and did
// not take (EleNetPrepOwed) is handed to it over the next step as a rate of
// its own (EleCatchUp). At a saved state, and at the run's end, what is
// still owed is put into the surface stores, so that a run from a saved
// state goes on as the unbroken run does.
#pragma once

#include <nvector/nvector_serial.h>

#include <vector>

#include "run/options.hpp"

struct ZelmRun;

// Whether a run with these options catches up the net precipitation the
// solver holds back: not with --sharp-thresholds or --no-catch-up.
bool CatchesUpNetPrep(const RunOptions& options);

// The quadrature a run without a budget keeps for the catch-up alone, and
// each element's integral of the net precipitation its surface took up, at
// the end of the last land-surface step (m).
struct NetPrepCatchUp {
  NetPrepCatchUp() = default;
  NetPrepCatchUp(const NetPrepCatchUp&) = delete;
  NetPrepCatchUp& operator=(const NetPrepCatchUp&) = delete;
  ~NetPrepCatchUp() {
    if (own != nullptr) N_VDestroy(own);
  }
  N_Vector own = nullptr;
  std::vector<realtype> taken;
};

// Before the budget is opened: marks the model record for the catch-up where
// the run keeps it (in one process).
void RequestCatchUp(ZelmRun& run);
// After the budget: the catch-up's own quadrature where no budget keeps one.
void OpenCatchUp(ZelmRun& run);
// The solver's quadrature vector (the budget's, the catch-up's own, or this
// process's part's), or null.
N_Vector SolverQuadrature(ZelmRun& run);
// At the start of a land-surface step of `minutes`: the rates that hand each
// element what it is owed over the step.
void BeginCatchUp(ZelmRun& run, realtype minutes);
// At the end of the step, from `start` to `reached`: what each element was
// owed and did not take.
void EndCatchUp(ZelmRun& run, realtype start, realtype reached);
// Where the solver starts afresh (at a saved state, a change of linear
// solver): the integrals of the uptake start again from zero, so that what
// is owed from there on does not depend on what was integrated before
// (a run from a saved state owes, to the last bit, what the unbroken run
// does).
void RestartCatchUp(ZelmRun& run, N_Vector quad);
// What is still owed, into the surface stores (a dry surface gives back at
// most what it holds), before the state is saved.
void SettleCatchUp(ZelmRun& run);

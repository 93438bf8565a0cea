// What a run over several processes adds to the stages of the one run
// driver. The first process reads and initializes the whole project, every
// other process receives and initializes its part alone; all walk the same
// output times; the watershed's stores are cut into parts, one per process,
// integrated as the pieces of one distributed state. The driver holds a
// distribution only in such a run (null in one process) and asks it for the
// solver's state, the right-hand side with its halo exchange, the gather of
// the whole model's values on the first process before outputs, the budget
// and saved states, and the agreement on the outcome of every stage.
#pragma once

#include <cvode/cvode.h>

#include <functional>
#include <memory>
#include <string>

#include "model/model.hpp"
#include "solver/linear_solver.hpp"

struct Budget;
struct ZelmRun;

// This process's part of one run over several processes, from the cut of
// the mesh to the run's end. Created with the run's solver context and
// released before it, after the solver.
class DistributedPart {
 public:
  DistributedPart() = default;
  DistributedPart(const DistributedPart&) = delete;
  DistributedPart& operator=(const DistributedPart&) = delete;
  virtual ~DistributedPart() = default;

  // The solver's state: the stores this process owns.
  virtual N_Vector State() = 0;

  // The right-hand side of the distributed state, handed the whole record
  // (whose rhs.part is this part) as user data. A condition raised on a
  // process is kept in the whole record's rhs.error.
  virtual CVRhsFn Rhs() const = 0;
  // The block of the Newton matrix this process owns, for the block-Jacobi
  // preconditioners of spgmr-klu and spgmr-ilu.
  virtual const LocalBlock* Block() const = 0;

  // The land-surface step of every element the part holds, from the state.
  virtual void LandSurfaceStep(realtype t, realtype step) = 0;
  // The series cursors of the part at model time t.
  virtual void Update(realtype t) = 0;

  // Gathers on the first process the whole model's stores (into run.y and
  // the record's snow and interception); with `evaluate` every process first
  // evaluates its part's right-hand side at (t, state) and the fluxes and
  // rates the budget and the NetCDF file read are gathered too (nothing is
  // gathered then when the run keeps neither).
  virtual void Gather(ZelmRun& run, realtype t, bool evaluate) = 0;

  // The budget: each part integrates its own rates along the solution
  // (CVodeQuadInit on cvode_mem); at an output time the integrals of all
  // parts are summed into the first process's budget (whole, null on the
  // other processes).
  virtual void OpenBudget(void* cvode_mem) = 0;
  // The land-surface step's terms from `start` to `reached` summed over the
  // parts into the first process's budget, and the stores turned negative
  // reported there (collective).
  virtual void StepBudget(ZelmRun& run, realtype start, realtype reached) = 0;
  virtual N_Vector Quadrature() = 0;  // this part's integrals, or null
  virtual void SumBudget(void* cvode_mem, realtype t, Budget* whole) = 0;
  virtual long BudgetEvaluations() const = 0;

  // The result lines due at output time t (collective, after Gather with
  // `evaluate` at t): every process adds its own elements' and segments'
  // values to their running sums, and where a line is due the processes
  // write it together, each its piece, byte for byte the line of a run in
  // one process.
  virtual void WriteResults(ZelmRun& run, realtype t) = 0;
  // The running sums of the lines not yet written, into the first
  // process's whole model, for a saved state (collective).
  virtual void GatherSums(ZelmRun& run) = 0;

  // Lines of the solver statistics that only a run over several processes
  // has (processes, where the time went, the halo), the same on every
  // process; collective.
  virtual std::string Statistics(double run_seconds) = 0;
};

// The processes of a run and what they agree on; it outlives the runs.
class Distribution {
 public:
  Distribution() = default;
  Distribution(const Distribution&) = delete;
  Distribution& operator=(const Distribution&) = delete;
  virtual ~Distribution() = default;

  // The process that writes the console, the result files, the budget and
  // the saved states.
  virtual bool First() const = 0;
  virtual int Processes() const = 0;
  // The communicator the solver's context works over (an MPI_Comm*).
  virtual void* Communicator() = 0;

  // Runs `stage` on every process and agrees on its outcome: when it failed
  // on any process, every process throws the first failing process's
  // ZelmExit, so that all end alike and none waits for the others.
  virtual void Agree(const std::function<void()>& stage) = 0;

  // Once the first process has read the project into `read` and
  // `control`, before initialization, on every process (collective): the
  // first cuts the mesh of the record as the reader left it and hands
  // every other process its part and the run control (into `control`;
  // their `read` stays empty), each keeping its own part.
  virtual void Read(const std::string& name, const model_data_structure& read,
                    Control_Data& control) = 0;

  // The first process's value, on every process (collective).
  virtual double FromFirst(double value) = 0;

  // Once the whole model is initialized (and restarted) at run.t in run.y
  // on the first process: builds this process's part with its halo and its
  // share of the state, handed from the first process.
  virtual std::unique_ptr<DistributedPart> Split(ZelmRun& run) = 0;
};

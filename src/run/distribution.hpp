// What a run over several processes adds to the stages of the one run
// driver. The first process reads and initializes the whole project, every
// other process receives and initializes its part alone; all walk the same
// output times; the watershed's stores are cut into parts, one per process,
// integrated as the pieces of one distributed state. The driver holds a
// distribution only in such a run (null in one process) and asks it for the
// solver's state, the right-hand side with its halo exchange, the result
// lines, the budget and the saved states summed or written from the parts,
// and the agreement on the outcome of every stage. Once the parts are out
// the first process holds only its own, unless the NetCDF file needs the
// whole model gathered there (with a serial NetCDF library).
#pragma once

#include <cvode/cvode.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "model/budget.hpp"
#include "model/model.hpp"
#include "solver/linear_solver.hpp"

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

  // Every process evaluates its part's right-hand side at (t, state), the
  // fluxes and rates the outputs at t read. Where the first process keeps
  // the whole model (for the NetCDF file), the whole model's stores, fluxes
  // and rates are gathered into run.y and the record there.
  virtual void Gather(ZelmRun& run, realtype t) = 0;
  // True when the first process keeps the whole model beside its part.
  virtual bool KeepsWhole() const = 0;
  // Once the first process has created the NetCDF files (run.netcdf) from
  // the whole model, on every process (collective): where the NetCDF
  // library writes in parallel, every process opens them to write its own
  // elements' and segments' values (run.netcdf on every process, recorded
  // with the result lines) and the first releases the whole model; with
  // the serial library the first keeps it and writes the gathered fields.
  virtual void ShareNetcdf(ZelmRun& run) = 0;
  // On the first process, where it released the whole model though the
  // NetCDF files are still to be created: the whole model's mesh and river
  // network (counts, nodes, elements, segments) they are created from;
  // null otherwise, and once the files are shared.
  virtual const model_data_structure* NetcdfMesh() const = 0;
  // How the first process creates the NetCDF files that the processes will
  // share (NetcdfSettings::create), or nothing with the serial library.
  virtual std::function<int(const std::string&, int*)> NetcdfCreate() const = 0;
  // The whole model's outlet segments (0-based) and, on the first process,
  // their numbers in the river file.
  virtual const std::vector<int>& Outlets() const = 0;
  virtual const std::vector<int>& OutletLabels() const = 0;

  // The record of the part and the positions in it of the elements this
  // process owns, in the order of its piece of the state: the k-th own
  // element's ponded water is State()[k], its unsaturated store
  // State()[n + k], n their number.
  virtual model_data_structure& Record() = 0;
  virtual const std::vector<int>& OwnElements() const = 0;

  // The part's quadrature (CVodeQuadInit on cvode_mem): with `budget` its
  // share of the budget, each part integrating its own rates along the
  // solution (at an output time the integrals of all parts are summed into
  // the first process's budget: whole, null on the other processes); where
  // the run catches up the net precipitation (rhs.catch_up_offset of the
  // run's record at 0 or more), each own element's uptake after the
  // budget's terms. Returns the storage at the start summed over the parts,
  // on the first process, with `budget` (collective).
  virtual BudgetStores OpenQuadrature(void* cvode_mem, bool budget) = 0;
  // The land-surface step's terms from `start` to `reached` summed over the
  // parts into the first process's budget, and the stores turned negative
  // reported there (collective).
  virtual void StepBudget(ZelmRun& run, realtype start, realtype reached) = 0;
  virtual N_Vector Quadrature() = 0;  // this part's integrals, or null
  // The integrals at t into whole->quad, the storage at t into `now` and
  // the water missing from stores below zero into `deficit`, summed over
  // the parts on the first process (collective).
  virtual void SumBudget(void* cvode_mem, realtype t, Budget* whole,
                         BudgetStores* now, double* deficit) = 0;
  virtual long BudgetEvaluations() const = 0;

  // The result lines due at output time t (collective, after Gather with
  // `evaluate` at t): every process adds its own elements' and segments'
  // values to their running sums, and where a line is due the processes
  // write it together, each its piece, byte for byte the line of a run in
  // one process.
  virtual void WriteResults(ZelmRun& run, realtype t) = 0;
  // The saved state at run.t to `path`, with the running sums of the lines
  // not yet written: the file of a run in one process, each process's
  // pieces formatted by it and written by the first in the order of the
  // whole model, one process's at a time (collective).
  virtual void WriteState(ZelmRun& run, const std::string& path) = 0;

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
  virtual void Read(const std::string& name, model_data_structure& read,
                    Control_Data& control) = 0;

  // The first process's value, on every process (collective).
  virtual double FromFirst(double value) = 0;
  // The sum of every process's value, on every process (collective).
  virtual double Sum(double value) = 0;

  // Once the whole model is initialized (and restarted) at run.t in run.y
  // on the first process: builds this process's part with its halo and its
  // share of the state, handed from the first process.
  virtual std::unique_ptr<DistributedPart> Split(ZelmRun& run) = 0;
};

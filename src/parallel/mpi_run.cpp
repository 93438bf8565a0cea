// Runs over several processes. The one run driver runs on every process
// with a distribution: the first process reads and initializes the project,
// cuts the mesh into parts (one per process) and hands every other process
// its part's record and initial stores, then releases the whole model and
// keeps its own part alone (unless the NetCDF file needs the whole model
// gathered there, with a NetCDF library that writes in one process alone);
// each process integrates the stores it owns as its piece
// of one distributed state vector. Its right-hand side is the model's own,
// evaluated on its part's record after the halo (the neighbours' stores its
// own derivatives read) has been exchanged with the processes that own them.
// Every process writes its pieces of the result lines; the budget's terms
// and storage are summed over the parts, and saved states are formatted by
// the parts, in the element and segment order of a run in one process.
#include "parallel/mpi_run.hpp"

#include <cvodes/cvodes.h>
#include <mpi.h>
#ifdef ZELM_PARALLEL_NETCDF
#include <netcdf.h>
#include <netcdf_par.h>
#endif
#ifdef __GLIBC__
#include <malloc.h>
#endif
#include <nvector/nvector_parallel.h>
#include <nvector/nvector_serial.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <functional>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "io/netcdf_library.hpp"
#include "io/netcdf_output.hpp"
#include "io/print.hpp"
#include "io/read_alloc.hpp"
#include "io/result_io.hpp"
#include "io/saved_state.hpp"
#include "model/budget.hpp"
#include "model/fatal.hpp"
#include "model/initialize.hpp"
#include "model/is_sm_et.hpp"
#include "model/model.hpp"
#include "model/outputs.hpp"
#include "model/rhs.hpp"
#include "model/series.hpp"
#include "parallel/partition.hpp"
#include "run/distribution.hpp"
#include "run/ensemble.hpp"
#include "run/options.hpp"
#include "run/run.hpp"
#include "run/run_control.hpp"
#include "run/run_lock.hpp"
#include "solver/jacobian.hpp"
#include "solver/linear_solver.hpp"

namespace {

struct FileClose {
  void operator()(FILE* fp) const {
    if (fp != nullptr) std::fclose(fp);
  }
};
using FilePtr = std::unique_ptr<FILE, FileClose>;

FilePtr NullFile(const char* mode) {
  return FilePtr(std::fopen("/dev/null", mode));
}

// The outcome of a stage on every process: the first failing process's
// message and status reach all of them, so that all end alike and none
// waits for a message that will never come.
void Agree(MPI_Comm comm, const std::exception_ptr& error) {
  int rank = 0;
  MPI_Comm_rank(comm, &rank);
  std::string text;
  int status = 0;
  if (error) {
    try {
      std::rethrow_exception(error);
    } catch (const ZelmExit& e) {
      text = e.message();
      status = e.status();
    } catch (const std::bad_alloc&) {
      text = "\n  Fatal Error: out of memory\n";
      status = 1;
    } catch (const std::exception& e) {
      text = std::string("\n  Fatal Error: ") + e.what() + "\n";
      status = 1;
    }
  }
  int mine = error ? rank : INT32_MAX, first = INT32_MAX;
  MPI_Allreduce(&mine, &first, 1, MPI_INT, MPI_MIN, comm);
  if (first == INT32_MAX) return;
  int length = static_cast<int>(text.size());
  MPI_Bcast(&length, 1, MPI_INT, first, comm);
  MPI_Bcast(&status, 1, MPI_INT, first, comm);
  text.resize(length);
  MPI_Bcast(text.data(), length, MPI_CHAR, first, comm);
  throw ZelmExit(text, status);
}

// Runs `stage` on every process and agrees on its outcome.
void Stage(MPI_Comm comm, const std::function<void()>& stage) {
  std::exception_ptr error;
  try {
    stage();
  } catch (...) {
    error = std::current_exception();
  }
  Agree(comm, error);
}

// Bytes from one process to another, of any length.
void SendBytes(MPI_Comm comm, const std::vector<char>& bytes, int to, int tag) {
  MPI_Send(bytes.data(), static_cast<int>(bytes.size()), MPI_CHAR, to, tag,
           comm);
}

std::vector<char> ReceiveBytes(MPI_Comm comm, int from, int tag) {
  MPI_Status status;
  MPI_Probe(from, tag, comm, &status);
  int count = 0;
  MPI_Get_count(&status, MPI_CHAR, &count);
  std::vector<char> bytes(count);
  MPI_Recv(bytes.data(), count, MPI_CHAR, from, tag, comm, MPI_STATUS_IGNORE);
  return bytes;
}

constexpr int kPartTag = 11, kStateTag = 12;

// The cut of the mesh as this process holds it: its part's plan and record
// as the reader left them, the size of the whole model's state and its
// outlets; on the first process also every owner and what every part
// holds, for the initial state it hands out and the gathers.
struct PartCut {
  MeshPart part;
  model_data_structure sub;
  sunindextype whole_state = 0;
  int whole_elements = 0, whole_segments = 0;
  std::vector<int> outlets;  // the whole model's, increasing
  // The first process's alone.
  std::vector<int> outlet_labels;  // the outlets' numbers in the river file
  std::vector<int> owner_e, owner_s;
  std::vector<std::vector<int>> held_e, held_s;  // per process
};

// The first process cuts the mesh of the record `read` into `size` parts
// and hands every other process its part's record (with the run control
// `control`), so that no other process reads or holds the whole project.
PartCut CutMesh(MPI_Comm comm, const std::string& name,
                model_data_structure& read, Control_Data& control) {
  int rank = 0, size = 1;
  MPI_Comm_rank(comm, &rank);
  MPI_Comm_size(comm, &size);
  PartCut cut;
  std::vector<char> control_bytes;
  std::vector<long> whole(2, 0);
  Stage(comm, [&] {
    if (rank != 0) return;
    try {
      cut.owner_e = PartitionElements(read, size);
    } catch (const std::invalid_argument& e) {
      throw ZelmExit("\n  Fatal Error: " + name + ".mesh: " + e.what() + "\n");
    }
    cut.owner_s = SegmentOwners(read, cut.owner_e);
    for (int k = 0; k < read.NumRiv; ++k) {
      if (!IsOutlet(read.Riv[k])) continue;
      cut.outlets.push_back(k);
      cut.outlet_labels.push_back(read.Riv[k].index);
    }
    whole = {read.NumEle, read.NumRiv};
    control_bytes = PackControl(control);
  });
  // Run control, counts and outlets from the first process.
  long lengths[3] = {static_cast<long>(control_bytes.size()),
                     static_cast<long>(cut.outlets.size()), 0};
  MPI_Bcast(lengths, 3, MPI_LONG, 0, comm);
  control_bytes.resize(lengths[0]);
  cut.outlets.resize(lengths[1]);
  MPI_Bcast(control_bytes.data(), static_cast<int>(lengths[0]), MPI_CHAR, 0,
            comm);
  MPI_Bcast(cut.outlets.data(), static_cast<int>(lengths[1]), MPI_INT, 0, comm);
  MPI_Bcast(whole.data(), 2, MPI_LONG, 0, comm);
  cut.whole_state = 3 * whole[0] + 2 * whole[1];
  cut.whole_elements = static_cast<int>(whole[0]);
  cut.whole_segments = static_cast<int>(whole[1]);
  // Every part planned and extracted on the first process and sent to its
  // process; one that cannot be goes as no bytes, and the first process's
  // failure ends every process below.
  std::exception_ptr failed;
  if (rank == 0) {
    cut.held_e.resize(size);
    cut.held_s.resize(size);
    for (int q = 0; q < size; ++q) {
      std::vector<char> bytes;
      if (!failed) {
        try {
          MeshPart plan = PlanPart(read, cut.owner_e, cut.owner_s, q);
          model_data_structure sub;
          ExtractPart(read, plan, sub);
          cut.held_e[q] = plan.elements;
          cut.held_s[q] = plan.segments;
          if (q == 0) {
            cut.part = std::move(plan);
            cut.sub = std::move(sub);
          } else {
            bytes = PackPart(sub, plan);
          }
        } catch (...) {
          failed = std::current_exception();
          bytes.clear();
        }
      }
      if (q > 0) SendBytes(comm, bytes, q, kPartTag);
    }
  } else {
    const std::vector<char> bytes = ReceiveBytes(comm, 0, kPartTag);
    if (!bytes.empty()) {
      try {
        UnpackControl(control_bytes, control);
        UnpackPart(bytes, cut.sub, cut.part);
      } catch (...) {
        failed = std::current_exception();
      }
    }
  }
  Agree(comm, failed);
  return cut;
}

// One process's part of a distributed run.
class Piece final : public DistributedPart {
 public:
  Piece(MPI_Comm comm, ZelmRun& run, PartCut&& cut);
  ~Piece() override;

  N_Vector State() override { return y.get(); }
  CVRhsFn Rhs() const override { return &Piece::StateRhs; }
  const LocalBlock* Block() const override { return &block; }
  void LandSurfaceStep(realtype t, realtype step) override;
  void Update(realtype t) override { update(t, &sub); }
  void Gather(ZelmRun& run, realtype t) override;
  bool KeepsWhole() const override { return keeps_whole; }
  void ShareNetcdf(ZelmRun& run) override;
  std::function<int(const std::string&, int*)> NetcdfCreate() const override;
  const model_data_structure* NetcdfMesh() const override {
    return netcdf_mesh.NumEle > 0 ? &netcdf_mesh : nullptr;
  }
  const std::vector<int>& Outlets() const override { return whole_outlets; }
  const std::vector<int>& OutletLabels() const override {
    return whole_outlet_labels;
  }
  model_data_structure& Record() override { return sub; }
  const std::vector<int>& OwnElements() const override { return own_e; }
  BudgetStores OpenQuadrature(void* cvode_mem, bool budget) override;
  void StepBudget(ZelmRun& run, realtype start, realtype reached) override;
  N_Vector Quadrature() override { return quad.get(); }
  void SumBudget(void* cvode_mem, realtype t, Budget* whole, BudgetStores* now,
                 double* deficit) override;
  long BudgetEvaluations() const override { return quad_evaluations; }
  std::string Statistics(double run_seconds) override;
  void WriteResults(ZelmRun& run, realtype t) override;
  void WriteState(ZelmRun& run, const std::string& path) override;

 private:
  static int StateRhs(realtype t, N_Vector y, N_Vector ydot, void* user_data);
  static int QuadRhs(realtype t, N_Vector y, N_Vector yQdot, void* user_data);
  static int OwnRhs(realtype t, N_Vector y, N_Vector ydot, void* user_data);
  static int AgreeFlag(int flag, void* user_data);
  void PlanBlock();
  int Evaluate(realtype t, N_Vector y, N_Vector ydot);
  void FillPartState(const realtype* own);
  void PlanHalo();
  void PlanLines();
  void ShareSums();
  void ReleaseWhole(ZelmRun& run);
  BudgetStores SumStorage(double* deficit);
  std::vector<realtype> ToBlocks(int kind, const std::vector<realtype>& own,
                                 int width);
  void OpenResults(ZelmRun& run);
  void CloseResults();
  std::vector<realtype> GatherOnFirst(const realtype* mine, int count,
                                      std::vector<int>& displs);

  MPI_Comm comm;
  int rank = 0, size = 1;
  Model_Data whole;  // the run's whole model (on the first process)
  // The first process keeps the whole model beside its part (the NetCDF
  // files are created from it, and with a serial NetCDF library written
  // from it); otherwise it releases it once the parts are out.
  bool keeps_whole = false;
  // Where the processes write the NetCDF files together, the first keeps
  // of the whole model only its mesh and river network until it has
  // created them.
  model_data_structure netcdf_mesh;
  FilePtr quiet_out, quiet_in;

  MeshPart part;
  model_data_structure sub;  // the part's record
  Control_Data sub_cs;
  sunindextype whole_state = 0;
  int whole_elements = 0, whole_segments = 0;
  std::vector<int> whole_outlets;
  std::vector<int> whole_outlet_labels;  // on the first process
  // Own stores already reported negative.
  std::vector<char> negative;
  // On the first process: process q's owned elements and segments, in
  // increasing order of the whole model's numbers (the order its pieces are
  // gathered in).
  std::vector<std::vector<int>> elements_of, segments_of;

  VectorPtr y_sub, ydot_sub;  // the part's state, halo included
  VectorPtr y, ydot;          // this process's owned stores (parallel)
  VectorPtr quad, quad_scratch;

  // Owned entries: positions in the part's record of its own elements and
  // segments, in increasing order of the whole model's numbers.
  std::vector<int> own_e, own_s;
  // Halo exchange: per other process, the part's positions of the owned
  // elements and segments it reads (sent) and of the halo entries it owns
  // (received), in the order both sides agree on.
  std::vector<int> peers;
  std::vector<std::vector<int>> send_e, send_s, recv_e, recv_s;
  std::vector<std::vector<realtype>> send_buf, recv_buf;
  // The block of the Newton matrix of the stores this process owns.
  LocalBlock block;
  // The water budget: every process integrates its own part's terms along
  // the solution; the first process sums them. The part's quadrature holds
  // the budget's terms (none without a budget), then, where the run catches
  // up the net precipitation, one component per own element.
  Budget part_budget;  // this part's places and elements
  bool has_budget = false;
  bool exact_budget = false;  // --exact-budget
  int budget_terms = 0;
  long quad_evaluations = 0;
  // The text result files, written by every process at once. Each process
  // keeps the running sums of its own elements and segments; at a line it
  // hands them to the processes that format the line, each a contiguous
  // block of it (the elements or segments from lo to hi of the whole
  // model), which write their pieces at the offsets the lengths of the
  // pieces before them give.
  struct LineBlock {
    long lo = 0, hi = 0;  // this process's block, whole-model numbers
    std::vector<int> send_counts, send_displs, recv_counts, recv_displs;
    std::vector<int> recv_at;  // block position of every value received
  };
  std::array<LineBlock, 2> line_blocks;  // elements, segments
  std::array<std::vector<realtype>, kNumResultFiles> sums;  // own entries
  // The NetCDF files the processes write together: their running sums are
  // those of the lines, except in a restarted run, whose lines' sums hold
  // the values before the restart and the files' only those after it, up
  // to the first written time of each variable (own entries, empty where
  // the lines' sums serve).
  std::array<std::vector<realtype>, kNumResultFiles> netcdf_sums;
  std::array<MPI_File, kNumResultFiles> files{};
  std::array<MPI_Offset, kNumResultFiles> file_end{};
  bool results_open = false;
  // Wall time spent in the right-hand side's own work, in the halo
  // exchange and in gathering outputs, seconds.
  double rhs_seconds = 0, halo_seconds = 0, output_seconds = 0;
  // Processes that write the NetCDF files: all of them, or the first from
  // the gathered fields (none without NetCDF).
  int netcdf_writers = 0;
};

Piece::Piece(MPI_Comm c, ZelmRun& run, PartCut&& cut)
    : comm(c),
      whole(run.DS()),
      part(std::move(cut.part)),
      sub(std::move(cut.sub)),
      whole_state(cut.whole_state),
      whole_elements(cut.whole_elements),
      whole_segments(cut.whole_segments),
      whole_outlets(std::move(cut.outlets)),
      whole_outlet_labels(std::move(cut.outlet_labels)) {
#ifdef ZELM_PARALLEL_NETCDF
  keeps_whole = false;
#else
  keeps_whole = run.options.netcdf;
#endif
  netcdf_writers = run.options.netcdf ? 1 : 0;
  exact_budget = run.options.exact_budget;
  MPI_Comm_rank(comm, &rank);
  MPI_Comm_size(comm, &size);
  quiet_out = NullFile("w");
  quiet_in = NullFile("r");
  const std::string& name = run.name;
  Stage(comm, [&] {
    // The parts were cut from the terrain as read: aquifer bottoms raised
    // at the operator's answer would hold on the first process alone.
    if (rank == 0) {
      for (const auto& [text, count] : run.console.warnings) {
        if (count > 0 &&
            text.find("Sinks of the aquifer bottom") != std::string::npos) {
          throw ZelmExit("\n  Fatal Error: " + name +
                         ".mesh: terrain corrections: expected none in a run "
                         "over several processes (correct the mesh in a run "
                         "in one process first)\n");
        }
      }
      elements_of.assign(size, {});
      segments_of.assign(size, {});
      for (int g = 0; g < static_cast<int>(cut.owner_e.size()); ++g) {
        elements_of[cut.owner_e[g]].push_back(g);
      }
      for (int g = 0; g < static_cast<int>(cut.owner_s.size()); ++g) {
        segments_of[cut.owner_s[g]].push_back(g);
      }
    }
    for (std::size_t k = 0; k < part.elements.size(); ++k) {
      if (part.element_owned[k]) own_e.push_back(static_cast<int>(k));
    }
    for (std::size_t k = 0; k < part.segments.size(); ++k) {
      if (part.segment_owned[k]) own_s.push_back(static_cast<int>(k));
    }
  });
  // The stores every part holds, from the first process's whole model: the
  // solver's state, then interception and the three snow stores.
  std::vector<realtype> held;
  std::exception_ptr failed;
  if (rank == 0) {
    const model_data_structure& w = *whole;
    const realtype* yw = N_VGetArrayPointer(run.y.get());
    const int N = w.NumEle, R = w.NumRiv;
    for (int q = 0; q < size; ++q) {
      std::vector<realtype> v;
      try {
        const std::vector<int>& he = cut.held_e[q];
        const std::vector<int>& hs = cut.held_s[q];
        v.reserve(7 * he.size() + 2 * hs.size());
        for (int b = 0; b < 3; ++b) {
          for (const int g : he) v.push_back(yw[b * N + g]);
        }
        for (int b = 0; b < 2; ++b) {
          for (const int g : hs) v.push_back(yw[3 * N + b * R + g]);
        }
        for (const auto* a :
             {&w.EleIS, &w.EleSnow, &w.EleSnowGrnd, &w.EleSnowCanopy}) {
          for (const int g : he) v.push_back((*a)[g]);
        }
      } catch (...) {
        if (!failed) failed = std::current_exception();
        v.clear();
      }
      if (q == 0) {
        held = std::move(v);
        continue;
      }
      const char* at = reinterpret_cast<const char*>(v.data());
      SendBytes(comm, std::vector<char>(at, at + v.size() * sizeof(realtype)),
                q, kStateTag);
    }
  } else {
    const std::vector<char> bytes = ReceiveBytes(comm, 0, kStateTag);
    held.resize(bytes.size() / sizeof(realtype));
    std::memcpy(held.data(), bytes.data(), held.size() * sizeof(realtype));
  }
  Agree(comm, failed);
  for (auto* v : {&cut.owner_e, &cut.owner_s}) std::vector<int>().swap(*v);
  for (auto* v : {&cut.held_e, &cut.held_s}) {
    std::vector<std::vector<int>>().swap(*v);
  }
  // The running sums of a restarted run's lines, from the whole model.
  ShareSums();
  // The parts are out: the first process keeps only its own from here on,
  // so that its memory, too, is that of a part.
  if (rank == 0 && !keeps_whole) {
    if (run.options.netcdf) {
      model_data_structure& w = *whole;
      netcdf_mesh.NumNode = w.NumNode;
      netcdf_mesh.NumEle = w.NumEle;
      netcdf_mesh.NumRiv = w.NumRiv;
      netcdf_mesh.Node = std::move(w.Node);
      netcdf_mesh.Ele = std::move(w.Ele);
      netcdf_mesh.Riv = std::move(w.Riv);
    }
    ReleaseWhole(run);
  }
  Stage(comm, [&] {
    // The part's warnings were the whole model's, already shown.
    RunConsole quiet;
    quiet.out = quiet_out.get();
    quiet.in = quiet_in.get();
    quiet.dialogue = run.console.dialogue;
    sub.par.threads = whole->par.threads;
    sub_cs = run.CS;
    sub_cs.Debug = 0;
    sub_cs.init_type = 0;
    const int n = StateSize(sub);
    sub.DummyY.assign(n, 0.0);
    y_sub.reset(N_VNew_Serial(n, run.ctx.get()));
    ydot_sub.reset(N_VNew_Serial(n, run.ctx.get()));
    N_VConst(0, y_sub.get());
    N_VConst(0, ydot_sub.get());
    initialize(name.c_str(), &sub, &sub_cs, y_sub.get(), quiet);
    const int ne = sub.NumEle, r = sub.NumRiv;
    if (held.size() != 7 * static_cast<std::size_t>(ne) + 2 * r) {
      throw ZelmExit("\n  Fatal Error: " + name +
                     ": the stores of a part did not reach its process\n");
    }
    std::copy(held.begin(), held.begin() + 3 * ne + 2 * r,
              N_VGetArrayPointer(y_sub.get()));
    const realtype* b = held.data() + 3 * ne + 2 * r;
    for (auto* a :
         {&sub.EleIS, &sub.EleSnow, &sub.EleSnowGrnd, &sub.EleSnowCanopy}) {
      std::copy(b, b + ne, a->begin());
      b += ne;
    }
    std::vector<realtype>().swap(held);
  });
  // A restarted run's series stand at its time.
  Stage(comm, [&] {
    if (run.t != run.CS.StartTime) update(run.t, &sub);
  });
  PlanHalo();
  PlanLines();
  Stage(comm, [&] { PlanBlock(); });
  // The part's right-hand side reaches it through the run's record.
  whole->rhs.part = this;
  Stage(comm, [&] {
    const sunindextype local = 3 * static_cast<sunindextype>(own_e.size()) +
                               2 * static_cast<sunindextype>(own_s.size());
    y.reset(N_VNew_Parallel(comm, local, whole_state, run.ctx.get()));
    ydot.reset(y ? N_VClone(y.get()) : nullptr);
    if (!y || !ydot) throw ZelmExit("CVodeMalloc failed. \n");
    realtype* own = N_VGetArrayPointer(y.get());
    const realtype* s = N_VGetArrayPointer(y_sub.get());
    const int n = sub.NumEle, r = sub.NumRiv;
    const int ne = static_cast<int>(own_e.size());
    const int nr = static_cast<int>(own_s.size());
    for (int k = 0; k < ne; ++k) {
      for (int v = 0; v < 3; ++v) own[v * ne + k] = s[v * n + own_e[k]];
    }
    for (int k = 0; k < nr; ++k) {
      for (int v = 0; v < 2; ++v) {
        own[3 * ne + v * nr + k] = s[3 * n + v * r + own_s[k]];
      }
    }
  });
}

Piece::~Piece() {
  CloseResults();
  if (whole->rhs.part == this) whole->rhs.part = nullptr;
  if (whole->rhs.budget == &part_budget) whole->rhs.budget = nullptr;
  if (whole->rhs.tables == &sub) whole->rhs.tables = nullptr;
  quad.reset();
  quad_scratch.reset();
  y.reset();
  ydot.reset();
  y_sub.reset();
  ydot_sub.reset();
  FreeData(&sub, &sub_cs);
}

// The first process's whole model released: its record becomes the empty
// one every other process holds (the run's settings and the solver's hook
// kept), its whole state vectors empty ones, and what it kept of every part
// goes too.
void Piece::ReleaseWhole(ZelmRun& run) {
  model_data_structure fresh;
  fresh.laws = whole->laws;
  fresh.UnlimitedExchanges = whole->UnlimitedExchanges;
  fresh.par = whole->par;
  fresh.rhs = std::move(whole->rhs);
  *whole = std::move(fresh);
  run.y.reset(N_VNew_Serial(0, run.ctx.get()));
  run.ydot.reset(N_VNew_Serial(0, run.ctx.get()));
  run.sample.reset();
  std::vector<std::vector<int>>().swap(elements_of);
  std::vector<std::vector<int>>().swap(segments_of);
  if (!run.y || !run.ydot) throw ZelmExit("CVodeMalloc failed. \n");
#ifdef __GLIBC__
  // The freed tables go back to the system, not only to the allocator.
  malloc_trim(0);
#endif
}

// This process's block of the elements (kind 0) or segments (kind 1) of
// the whole model, [lo, hi) of the line blocks, from the values of the own
// entries, `width` values an entry: the entries of the block in the order
// of the whole model, each with its values.
std::vector<realtype> Piece::ToBlocks(int kind,
                                      const std::vector<realtype>& own,
                                      int width) {
  const LineBlock& b = line_blocks[kind];
  std::vector<int> sc(size), sd(size), rc(size), rd(size);
  for (int q = 0; q < size; ++q) {
    sc[q] = width * b.send_counts[q];
    sd[q] = width * b.send_displs[q];
    rc[q] = width * b.recv_counts[q];
    rd[q] = width * b.recv_displs[q];
  }
  std::vector<realtype> got(width * b.recv_at.size());
  MPI_Alltoallv(own.data(), sc.data(), sd.data(), MPI_DOUBLE, got.data(),
                rc.data(), rd.data(), MPI_DOUBLE, comm);
  std::vector<realtype> block(width * (b.hi - b.lo));
  for (std::size_t k = 0; k < b.recv_at.size(); ++k) {
    std::copy(got.begin() + width * k, got.begin() + width * (k + 1),
              block.begin() + static_cast<long>(width) * b.recv_at[k]);
  }
  return block;
}

// Copies this process's owned stores from the distributed state into the
// part's state, then fills the halo from the processes that own it.
void Piece::FillPartState(const realtype* own) {
  const double start = MPI_Wtime();
  realtype* s = N_VGetArrayPointer(y_sub.get());
  const int n = sub.NumEle, r = sub.NumRiv;
  const int ne = static_cast<int>(own_e.size());
  const int nr = static_cast<int>(own_s.size());
  for (int k = 0; k < ne; ++k) {
    for (int v = 0; v < 3; ++v) s[v * n + own_e[k]] = own[v * ne + k];
  }
  for (int k = 0; k < nr; ++k) {
    for (int v = 0; v < 2; ++v) {
      s[3 * n + v * r + own_s[k]] = own[3 * ne + v * nr + k];
    }
  }
  const int np = static_cast<int>(peers.size());
  std::vector<MPI_Request> req(2 * np);
  for (int q = 0; q < np; ++q) {
    std::vector<realtype>& buf = send_buf[q];
    buf.clear();
    for (const int k : send_e[q]) {
      for (int v = 0; v < 3; ++v) buf.push_back(s[v * n + k]);
    }
    for (const int k : send_s[q]) {
      for (int v = 0; v < 2; ++v) buf.push_back(s[3 * n + v * r + k]);
    }
    recv_buf[q].resize(3 * recv_e[q].size() + 2 * recv_s[q].size());
    MPI_Irecv(recv_buf[q].data(), static_cast<int>(recv_buf[q].size()),
              MPI_DOUBLE, peers[q], 7, comm, &req[q]);
    MPI_Isend(buf.data(), static_cast<int>(buf.size()), MPI_DOUBLE, peers[q], 7,
              comm, &req[np + q]);
  }
  MPI_Waitall(2 * np, req.data(), MPI_STATUSES_IGNORE);
  for (int q = 0; q < np; ++q) {
    const realtype* b = recv_buf[q].data();
    for (const int k : recv_e[q]) {
      for (int v = 0; v < 3; ++v) s[v * n + k] = *b++;
    }
    for (const int k : recv_s[q]) {
      for (int v = 0; v < 2; ++v) s[3 * n + v * r + k] = *b++;
    }
  }
  halo_seconds += MPI_Wtime() - start;
}

// The right-hand side of the distributed state: the model's own on the
// part's record, its owned derivatives handed back. A failure on any
// process fails the evaluation on every process, so the solvers stay in
// step; the condition raised is kept in the whole record for the driver.
int Piece::StateRhs(realtype t, N_Vector y, N_Vector ydot, void* user_data) {
  Piece& p = *static_cast<Piece*>(static_cast<Model_Data>(user_data)->rhs.part);
  return p.Evaluate(t, y, ydot);
}

int Piece::Evaluate(realtype t, N_Vector y, N_Vector ydot) {
  Piece& p = *this;
  p.FillPartState(N_VGetArrayPointer(y));
  const double start = MPI_Wtime();
  int flag = 0;
  try {
    flag = f(t, p.y_sub.get(), p.ydot_sub.get(), &p.sub);
  } catch (...) {
    if (!p.whole->rhs.error) p.whole->rhs.error = std::current_exception();
    flag = -1;
  }
  p.rhs_seconds += MPI_Wtime() - start;
  int failed = flag < 0 ? 1 : 0, any = 0;
  MPI_Allreduce(&failed, &any, 1, MPI_INT, MPI_MAX, p.comm);
  if (any) return -1;
  const realtype* d = N_VGetArrayPointer(p.ydot_sub.get());
  realtype* own = N_VGetArrayPointer(ydot);
  const int n = p.sub.NumEle, r = p.sub.NumRiv;
  const int ne = static_cast<int>(p.own_e.size());
  const int nr = static_cast<int>(p.own_s.size());
  for (int k = 0; k < ne; ++k) {
    for (int v = 0; v < 3; ++v) own[v * ne + k] = d[v * n + p.own_e[k]];
  }
  for (int k = 0; k < nr; ++k) {
    for (int v = 0; v < 2; ++v) {
      own[3 * ne + v * nr + k] = d[3 * n + v * r + p.own_s[k]];
    }
  }
  return flag;
}

// The quadrature's rates of this part at the accepted state (t, y) of a
// step: the budget's (m3 per minute) over the elements, boundary edges and
// outlets this process owns, in the layout of the whole model's budget, as
// in one process from the rates the solver's own last evaluation left (or
// with --exact-budget from an evaluation at (t, y)); then each own element's
// uptake of net precipitation at (t, y).
int Piece::QuadRhs(realtype t, N_Vector y, N_Vector yQdot, void* user_data) {
  const Model_Data DS = static_cast<Model_Data>(user_data);
  Piece& p = *static_cast<Piece*>(DS->rhs.part);
  realtype* q = N_VGetArrayPointer(yQdot);
  if (p.has_budget && !BudgetTakeKeptRates(p.part_budget, q)) {
    // Every process evaluates here or none does: the kept rates are there
    // on all once the solver has evaluated anything.
    ++p.quad_evaluations;
    const int flag = p.Evaluate(t, y, p.quad_scratch.get());
    if (flag < 0) return flag;
    BudgetTableRates(p.part_budget, p.sub, t, q);
  }
  if (DS->rhs.catch_up_offset >= 0) {
    GroundNetPrepRates(p.sub, t, N_VGetArrayPointer(y),
                       q + DS->rhs.catch_up_offset, &p.own_e);
  }
  return 0;
}

void Piece::LandSurfaceStep(realtype t, realtype step) {
  FillPartState(N_VGetArrayPointer(y.get()));
  is_sm_et(t, step, &sub, y_sub.get());
}

// Gathers every process's values on the first process, one process after
// the other; `displs` receives where each process's values begin.
std::vector<realtype> Piece::GatherOnFirst(const realtype* mine, int count,
                                           std::vector<int>& displs) {
  std::vector<int> counts(size);
  displs.assign(size, 0);
  MPI_Gather(&count, 1, MPI_INT, counts.data(), 1, MPI_INT, 0, comm);
  std::vector<realtype> all;
  if (rank == 0) {
    int total = 0;
    for (int q = 0; q < size; ++q) {
      displs[q] = total;
      total += counts[q];
    }
    all.resize(total);
  }
  MPI_Gatherv(mine, count, MPI_DOUBLE, all.data(), counts.data(), displs.data(),
              MPI_DOUBLE, 0, comm);
  return all;
}

// Every part evaluated at (t, state), as a run in one process evaluates the
// whole model at each output time. Where the first process keeps the whole
// model, the stores of every element and segment (state, and the
// interception and snow the result table names) and every flux of the
// result table are gathered there.
void Piece::Gather(ZelmRun& run, realtype t) {
  // The derivative is scratch here. The evaluation's time counts as the
  // right-hand side's and the halo's, not again as the output's.
  const int rc = Evaluate(t, y.get(), ydot.get());
  const double start = MPI_Wtime();
  Agree(comm, std::exchange(whole->rhs.error, nullptr));
  Agree(comm, rc < 0 ? std::make_exception_ptr(ZelmExit(
                           "\n  Fatal Error: the right-hand side failed\n"))
                     : nullptr);
  if (!keeps_whole) {
    output_seconds += MPI_Wtime() - start;
    return;
  }
  // Beside the stores, the model-record variables the result table names.
  std::vector<int> ele_codes, seg_codes;
  int ke = 3, ks = 2;
  for (const ResultOutput& o : kResultOutputs) {
    if (o.from_state) continue;
    (o.river ? seg_codes : ele_codes).push_back(o.source);
    (o.river ? ks : ke) += RecordCellCount(o.source);
  }
  const model_data_structure& s = sub;
  const realtype* ys = N_VGetArrayPointer(y_sub.get());
  const int n = s.NumEle, r = s.NumRiv;
  std::vector<realtype> mine;
  mine.reserve(ke * own_e.size() + ks * own_s.size());
  auto put = [&mine](const auto& cells) {
    for (int c = 0; c < cells.count; ++c) mine.push_back(*cells.cell[c]);
  };
  for (const int k : own_e) {
    for (int v = 0; v < 3; ++v) mine.push_back(ys[v * n + k]);
    for (const int code : ele_codes) put(RecordCells(s, code, k));
  }
  for (const int k : own_s) {
    for (int v = 0; v < 2; ++v) mine.push_back(ys[3 * n + v * r + k]);
    for (const int code : seg_codes) put(RecordCells(s, code, k));
  }
  std::vector<int> displs;
  const std::vector<realtype> all =
      GatherOnFirst(mine.data(), static_cast<int>(mine.size()), displs);
  if (rank == 0) {
    model_data_structure& w = *whole;
    realtype* yw = N_VGetArrayPointer(run.y.get());
    const int N = w.NumEle, R = w.NumRiv;
    for (int q = 0; q < size; ++q) {
      const realtype* b = all.data() + displs[q];
      auto take = [&b](const auto& cells) {
        for (int c = 0; c < cells.count; ++c) *cells.cell[c] = *b++;
      };
      for (const int g : elements_of[q]) {
        for (int v = 0; v < 3; ++v) yw[v * N + g] = *b++;
        for (const int code : ele_codes) take(RecordCells(w, code, g));
      }
      for (const int g : segments_of[q]) {
        for (int v = 0; v < 2; ++v) yw[3 * N + v * R + g] = *b++;
        for (const int code : seg_codes) take(RecordCells(w, code, g));
      }
    }
  }
  output_seconds += MPI_Wtime() - start;
}

// The storage of this part's own elements and segments at its state now,
// and the water missing from its stores below zero, summed over the parts
// on the first process.
BudgetStores Piece::SumStorage(double* deficit) {
  double missing = 0;
  const BudgetStores s = BudgetStorage(
      part_budget, sub, N_VGetArrayPointer(y_sub.get()), &missing);
  double mine[8] = {s.surface, s.unsat,        s.saturated, s.channel,
                    s.bed,     s.interception, s.snow,      missing};
  double sum[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  MPI_Reduce(mine, sum, 8, MPI_DOUBLE, MPI_SUM, 0, comm);
  BudgetStores total;
  total.surface = sum[0];
  total.unsat = sum[1];
  total.saturated = sum[2];
  total.channel = sum[3];
  total.bed = sum[4];
  total.interception = sum[5];
  total.snow = sum[6];
  if (deficit != nullptr) *deficit = sum[7];
  return total;
}

// Sets up this part's quadrature: the budget's places and their integrals
// (with `budget`), then each own element's uptake of net precipitation
// where the run catches it up. Returns the storage at the start summed over
// the parts.
BudgetStores Piece::OpenQuadrature(void* mem, bool budget) {
  BudgetStores start;
  has_budget = budget;
  if (budget) {
    Budget& b = part_budget;
    Budget found;
    FindBudgetPlaces(sub, found);
    for (const BudgetEdge& e : found.edges) {
      if (part.element_owned[e.ele]) b.edges.push_back(e);
    }
    for (const int k : found.outlets) {
      if (!part.segment_owned[k]) continue;
      const int g = part.segments[k];
      b.outlets.push_back(k);
      b.outlet_slot.push_back(static_cast<int>(
          std::find(whole_outlets.begin(), whole_outlets.end(), g) -
          whole_outlets.begin()));
    }
    b.counted = part.element_owned;
    b.counted_segments = part.segment_owned;
    b.threshold = -10 * sub_cs.abstol;
    b.outlet_slots = static_cast<int>(whole_outlets.size());
    budget_terms = kBudgetFixedTerms + 3 * b.outlet_slots;
    const std::size_t places = b.edges.size() + b.outlets.size();
    b.short_since.assign(places, std::numeric_limits<realtype>::quiet_NaN());
    b.short_reported.assign(places, 0);
    b.short_now.assign(places, 0);
    b.rates.assign(budget_terms, 0.0);
    // The solver's own evaluations keep the rates from the part's record.
    b.integrates = true;
    b.exact = exact_budget;
    whole->rhs.budget = &b;
    whole->rhs.tables = &sub;
    // Every process sums before any can fail below.
    start = SumStorage(nullptr);
  }
  const bool catch_up = whole->rhs.catch_up_offset >= 0;
  if (catch_up) whole->rhs.catch_up_offset = budget_terms;
  const int nq = budget_terms + (catch_up ? static_cast<int>(own_e.size()) : 0);
  if (nq == 0) return start;
  quad.reset(N_VNew_Serial(nq, y->sunctx));
  quad_scratch.reset(N_VClone(y.get()));
  if (!quad || !quad_scratch) {
    throw ZelmExit(
        "\n  Fatal Error: water budget: cannot create its vectors\n");
  }
  N_VConst(0, quad.get());
  const int flag = CVodeQuadInit(mem, &Piece::QuadRhs, quad.get());
  if (flag < 0) {
    throw ZelmExit("\n  Fatal Error: solver configuration: CVodeQuadInit: " +
                   std::to_string(flag) + "\n");
  }
  return start;
}

// The land-surface terms of this part's own elements summed on the first
// process; the own stores that have turned negative since the last report
// and the own places whose prescribed outflow began to fall short, reported
// there in the order of a run in one process: the stores in the order of
// the whole model's state, then the boundary edges by element and edge,
// then the outlets.
void Piece::StepBudget(ZelmRun& run, realtype start, realtype reached) {
  double mine[4] = {0, 0, 0, 0}, sum[4] = {0, 0, 0, 0};
  AddLandSurfaceTerms(sub, part.element_owned, start, reached, mine);
  MPI_Reduce(mine, sum, 4, MPI_DOUBLE, MPI_SUM, 0, comm);
  Budget* b = run.budget.get();
  if (rank == 0 && b != nullptr) {
    b->rain += sum[0];
    b->snow += sum[1];
    b->canopy += sum[2];
    b->netprep += sum[3];
  }
  const realtype threshold = -10 * run.CS.abstol;
  const realtype* own = N_VGetArrayPointer(y.get());
  const int ne = static_cast<int>(own_e.size());
  const int nr = static_cast<int>(own_s.size());
  const int N = whole_elements, R = whole_segments;
  negative.resize(3 * ne + 2 * nr, 0);
  // Five numbers a report: what (0 a store, 1 an edge, 2 an outlet), its
  // place in the whole model (the state entry; the element and its edge;
  // the segment), the edge's condition, and the depth or the time.
  constexpr int kWidth = 5;
  std::vector<double> found;
  for (int k = 0; k < 3 * ne + 2 * nr; ++k) {
    if (!(own[k] < threshold) || negative[k]) continue;
    negative[k] = 1;
    const long g =
        k < 3 * ne
            ? static_cast<long>(k / ne) * N + part.elements[own_e[k % ne]]
            : 3L * N + static_cast<long>((k - 3 * ne) / nr) * R +
                  part.segments[own_s[(k - 3 * ne) % nr]];
    found.insert(found.end(), {0, static_cast<double>(g), 0, 0, own[k]});
  }
  Budget& pb = part_budget;
  const std::size_t edges = pb.edges.size();
  for (std::size_t p = 0; p < pb.short_since.size(); ++p) {
    if (std::isnan(pb.short_since[p]) || pb.short_reported[p]) continue;
    pb.short_reported[p] = 1;
    if (p < edges) {
      const BudgetEdge& e = pb.edges[p];
      found.insert(found.end(),
                   {1, static_cast<double>(part.elements[e.ele]),
                    static_cast<double>(e.edge), static_cast<double>(e.kind),
                    pb.short_since[p]});
    } else {
      found.insert(
          found.end(),
          {2, static_cast<double>(part.segments[pb.outlets[p - edges]]), 0, 0,
           pb.short_since[p]});
    }
  }
  std::vector<int> displs;
  const std::vector<realtype> all =
      GatherOnFirst(found.data(), static_cast<int>(found.size()), displs);
  if (rank != 0 || b == nullptr) return;
  std::vector<std::array<double, kWidth>> reports(all.size() / kWidth);
  for (std::size_t k = 0; k < reports.size(); ++k) {
    std::copy(all.begin() + kWidth * k, all.begin() + kWidth * (k + 1),
              reports[k].begin());
  }
  // Every store and every place is owned by one part, which reports it once.
  std::sort(reports.begin(), reports.end());
  for (const auto& r : reports) {
    if (r[0] == 0) {
      ReportNegativeStore(*b, N, R, static_cast<int>(r[1]), reached, r[4]);
    } else if (r[0] == 1) {
      const BudgetEdge e{static_cast<int>(r[1]), static_cast<int>(r[2]),
                         static_cast<int>(r[3])};
      ReportShortfall(*b, &e, -1, r[4]);
    } else {
      ReportShortfall(*b, nullptr, static_cast<int>(r[1]), r[4]);
    }
  }
}

// The parts' integrals at output time t summed into the first process's
// budget.
void Piece::SumBudget(void* mem, realtype t, Budget* b, BudgetStores* now,
                      double* deficit) {
  // The integrals at t: the solver's time, or an output time inside its
  // last step.
  if (CVodeGetQuadDky(mem, t, 0, quad.get()) < 0) {
    N_VConst(0, quad.get());  // nothing integrated yet
  }
  // The budget's terms alone: the catch-up's components after them are
  // each part's own elements'.
  const int nq = budget_terms;
  std::vector<realtype> sum(nq, 0.0);
  MPI_Reduce(N_VGetArrayPointer(quad.get()), sum.data(), nq, MPI_DOUBLE,
             MPI_SUM, 0, comm);
  if (rank == 0 && b != nullptr) {
    std::copy(sum.begin(), sum.end(), N_VGetArrayPointer(b->quad));
  }
  // The storage at t: the part's state is the one the outputs at t were
  // evaluated at.
  const BudgetStores s = SumStorage(deficit);
  if (now != nullptr) *now = s;
}

// Sets up the halo exchange: every process tells the owners which of their
// stores it reads.
void Piece::PlanHalo() {
  const int P = size;
  std::vector<std::vector<int>> want_e(P), want_s(P), at_e(P), at_s(P);
  for (std::size_t k = 0; k < part.elements.size(); ++k) {
    if (part.element_owned[k]) continue;
    const int g = part.elements[k];
    want_e[part.element_owner[k]].push_back(g);
    at_e[part.element_owner[k]].push_back(static_cast<int>(k));
  }
  for (std::size_t k = 0; k < part.segments.size(); ++k) {
    if (part.segment_owned[k]) continue;
    const int g = part.segments[k];
    want_s[part.segment_owner[k]].push_back(g);
    at_s[part.segment_owner[k]].push_back(static_cast<int>(k));
  }
  // Counts to every process, then the wanted numbers.
  std::vector<int> count_out(2 * P), count_in(2 * P);
  for (int q = 0; q < P; ++q) {
    count_out[2 * q] = static_cast<int>(want_e[q].size());
    count_out[2 * q + 1] = static_cast<int>(want_s[q].size());
  }
  MPI_Alltoall(count_out.data(), 2, MPI_INT, count_in.data(), 2, MPI_INT, comm);
  std::vector<int> sendcounts(P), sdispls(P), recvcounts(P), rdispls(P);
  std::vector<int> flat_out, flat_in;
  for (int q = 0; q < P; ++q) {
    sdispls[q] = static_cast<int>(flat_out.size());
    flat_out.insert(flat_out.end(), want_e[q].begin(), want_e[q].end());
    flat_out.insert(flat_out.end(), want_s[q].begin(), want_s[q].end());
    sendcounts[q] = static_cast<int>(flat_out.size()) - sdispls[q];
  }
  int total = 0;
  for (int q = 0; q < P; ++q) {
    rdispls[q] = total;
    recvcounts[q] = count_in[2 * q] + count_in[2 * q + 1];
    total += recvcounts[q];
  }
  flat_in.resize(total);
  MPI_Alltoallv(flat_out.data(), sendcounts.data(), sdispls.data(), MPI_INT,
                flat_in.data(), recvcounts.data(), rdispls.data(), MPI_INT,
                comm);
  for (int q = 0; q < P; ++q) {
    if (q == rank) continue;
    const bool sends = count_in[2 * q] + count_in[2 * q + 1] > 0;
    const bool receives = !want_e[q].empty() || !want_s[q].empty();
    if (!sends && !receives) continue;
    peers.push_back(q);
    std::vector<int> se, ss;
    for (int k = 0; k < count_in[2 * q]; ++k) {
      se.push_back(part.HeldElement(flat_in[rdispls[q] + k]));
    }
    for (int k = 0; k < count_in[2 * q + 1]; ++k) {
      ss.push_back(part.HeldSegment(flat_in[rdispls[q] + count_in[2 * q] + k]));
    }
    send_e.push_back(se);
    send_s.push_back(ss);
    recv_e.push_back(at_e[q]);
    recv_s.push_back(at_s[q]);
  }
  send_buf.resize(peers.size());
  recv_buf.resize(peers.size());
}

// Plans the hand-over of every result line: process q formats the block
// [q M / P, (q + 1) M / P) of the M elements (or segments); every process
// learns where in its block each value it receives goes.
void Piece::PlanLines() {
  files.fill(MPI_FILE_NULL);
  for (int kind = 0; kind < 2; ++kind) {
    LineBlock& b = line_blocks[kind];
    std::vector<int> own;
    if (kind == 0) {
      for (const int k : own_e) own.push_back(part.elements[k]);
    } else {
      for (const int k : own_s) own.push_back(part.segments[k]);
    }
    long count = static_cast<long>(own.size()), total = 0;
    MPI_Allreduce(&count, &total, 1, MPI_LONG, MPI_SUM, comm);
    auto start = [&](int q) { return total * q / size; };
    b.lo = start(rank);
    b.hi = start(rank + 1);
    b.send_counts.assign(size, 0);
    b.send_displs.assign(size, 0);
    // The own numbers increase, and so do the blocks: they come grouped.
    int q = 0;
    for (std::size_t k = 0; k < own.size(); ++k) {
      while (own[k] >= start(q + 1)) ++q;
      ++b.send_counts[q];
    }
    for (int d = 1; d < size; ++d) {
      b.send_displs[d] = b.send_displs[d - 1] + b.send_counts[d - 1];
    }
    b.recv_counts.assign(size, 0);
    b.recv_displs.assign(size, 0);
    MPI_Alltoall(b.send_counts.data(), 1, MPI_INT, b.recv_counts.data(), 1,
                 MPI_INT, comm);
    for (int d = 1; d < size; ++d) {
      b.recv_displs[d] = b.recv_displs[d - 1] + b.recv_counts[d - 1];
    }
    b.recv_at.assign(b.hi - b.lo, 0);
    MPI_Alltoallv(own.data(), b.send_counts.data(), b.send_displs.data(),
                  MPI_INT, b.recv_at.data(), b.recv_counts.data(),
                  b.recv_displs.data(), MPI_INT, comm);
    for (int& g : b.recv_at) g -= static_cast<int>(b.lo);
  }
}

// The running sums of the result lines not yet written, from the whole
// model on the first process (a restarted run's) to the owners.
void Piece::ShareSums() {
  for (int slot = 0; slot < kNumResultFiles; ++slot) {
    const bool river = kResultOutputs[slot].river;
    const std::vector<int>& own = river ? own_s : own_e;
    sums[slot].assign(own.size(), 0.0);
    std::vector<int> counts(size, 0), displs(size, 0);
    std::vector<realtype> all;
    if (rank == 0) {
      const std::vector<realtype>& acc = whole->PrintVar[slot];
      for (int q = 0; q < size; ++q) {
        const std::vector<int>& of = river ? segments_of[q] : elements_of[q];
        displs[q] = static_cast<int>(all.size());
        counts[q] = static_cast<int>(of.size());
        for (const int g : of) {
          all.push_back(g < static_cast<int>(acc.size()) ? acc[g] : 0.0);
        }
      }
    }
    MPI_Scatterv(all.data(), counts.data(), displs.data(), MPI_DOUBLE,
                 sums[slot].data(), static_cast<int>(own.size()), MPI_DOUBLE, 0,
                 comm);
  }
}

// The saved state at run.t from the parts. Every process formats the lines
// of its block of the whole model's elements and segments (the values
// handed to it by their owners, as for the result lines); the first
// process writes the blocks one after the other, section by section, so
// that it never holds more than one process's piece of the file.
void Piece::WriteState(ZelmRun& run, const std::string& path) {
  const realtype* own = N_VGetArrayPointer(y.get());
  const int ne = static_cast<int>(own_e.size());
  const int nr = static_cast<int>(own_s.size());
  const long N = whole_elements, R = whole_segments;
  // A store that is not a number ends the run, naming the first such entry
  // of the whole model's state, as in one process.
  long bad = LONG_MAX;
  realtype bad_value = 0;
  for (int k = 0; k < 3 * ne + 2 * nr; ++k) {
    if (std::isfinite(own[k])) continue;
    const long g = k < 3 * ne ? (k / ne) * N + part.elements[own_e[k % ne]]
                              : 3 * N + ((k - 3 * ne) / nr) * R +
                                    part.segments[own_s[(k - 3 * ne) % nr]];
    if (g < bad) {
      bad = g;
      bad_value = own[k];
    }
  }
  long first_bad = LONG_MAX;
  MPI_Allreduce(&bad, &first_bad, 1, MPI_LONG, MPI_MIN, comm);
  if (first_bad != LONG_MAX) {
    Stage(comm, [&] {
      if (bad == first_bad) RefuseNonFiniteState(path, bad, bad_value);
    });
  }
  // The values of every own element and segment, then this process's
  // blocks of them.
  std::vector<realtype> ev, sv;
  ev.reserve(6 * ne);
  for (int k = 0; k < ne; ++k) {
    const int e = own_e[k];
    for (const realtype v :
         {sub.EleIS[e], sub.EleSnowGrnd[e], sub.EleSnowCanopy[e], own[k],
          own[ne + k], own[2 * ne + k]}) {
      ev.push_back(v);
    }
  }
  sv.reserve(2 * nr);
  for (int k = 0; k < nr; ++k) {
    sv.push_back(own[3 * ne + k]);
    sv.push_back(own[3 * ne + nr + k]);
  }
  std::vector<std::string> sections;
  {
    const std::vector<realtype> eb = ToBlocks(0, ev, 6);
    std::vector<realtype>().swap(ev);
    std::string lines, split;
    for (std::size_t k = 0; k + 5 < eb.size(); k += 6) {
      AppendStateElement(lines, eb[k], eb[k + 1] + eb[k + 2], eb[k + 3],
                         eb[k + 4], eb[k + 5]);
      AppendSnowSplit(split, eb[k + 1], eb[k + 2]);
    }
    const std::vector<realtype> sb = ToBlocks(1, sv, 2);
    std::string segments;
    for (std::size_t k = 0; k + 1 < sb.size(); k += 2) {
      AppendStateSegment(segments, sb[k], sb[k + 1]);
    }
    sections.push_back(std::move(lines));
    sections.push_back(std::move(segments));
    sections.push_back(rank == 0 ? StateTrailer(run.t, static_cast<int>(N),
                                                static_cast<int>(R))
                                 : std::string());
    sections.push_back(std::move(split));
  }
  // The accumulators holding a value anywhere are open.
  std::array<int, kNumResultFiles> open_here{}, open{};
  for (int slot = 0; slot < kNumResultFiles; ++slot) {
    for (const realtype v : sums[slot]) open_here[slot] |= v != 0 ? 1 : 0;
  }
  MPI_Allreduce(open_here.data(), open.data(), kNumResultFiles, MPI_INT,
                MPI_MAX, comm);
  for (int slot = 0; slot < kNumResultFiles; ++slot) {
    if (!open[slot]) continue;
    const bool river = kResultOutputs[slot].river;
    const std::vector<realtype> block = ToBlocks(river ? 1 : 0, sums[slot], 1);
    std::string line =
        rank == 0 ? AccumulatorHead(slot, river ? R : N) : std::string();
    for (const realtype v : block) AppendAccumulatorValue(line, v);
    if (rank == size - 1) line += '\n';
    sections.push_back(std::move(line));
  }
  sections.push_back(rank == 0 ? kStateEnd : "");
  // The first process writes every section, process by process; a file it
  // cannot write is reported once every piece has reached it.
  constexpr int kTextTag = 13;
  std::exception_ptr failed;
  std::optional<StateFileWriter> out;
  if (rank == 0) {
    try {
      out.emplace(path);
    } catch (...) {
      failed = std::current_exception();
    }
  }
  for (const std::string& mine : sections) {
    if (rank != 0) {
      MPI_Send(mine.data(), static_cast<int>(mine.size()), MPI_CHAR, 0,
               kTextTag, comm);
      continue;
    }
    if (out) out->Write(mine);
    for (int q = 1; q < size; ++q) {
      const std::vector<char> bytes = ReceiveBytes(comm, q, kTextTag);
      if (out) out->Write(std::string(bytes.begin(), bytes.end()));
    }
  }
  Agree(comm, failed);
  Stage(comm, [&] {
    if (out) out->Finish();
  });
}

// Every process opens the result files the first process has created, at
// their ends.
void Piece::OpenResults(ZelmRun& run) {
  results_open = true;
  int failed_slot = -1;
  for (int slot = 0; slot < kNumResultFiles; ++slot) {
    if (kResultOutputs[slot].on(run.CS) != 1) continue;
    const std::string path = ResultFileName(run.results, slot);
    int rc = MPI_File_open(comm, path.c_str(), MPI_MODE_WRONLY, MPI_INFO_NULL,
                           &files[slot]);
    if (rc == MPI_SUCCESS) rc = MPI_File_get_size(files[slot], &file_end[slot]);
    if (rc != MPI_SUCCESS && failed_slot < 0) failed_slot = slot;
  }
  if (failed_slot >= 0) {
    throw ZelmExit(
        "\n  Fatal Error: " + ResultFileName(run.results, failed_slot) +
        ": result file: cannot be opened by every process\n");
  }
}

void Piece::CloseResults() {
  for (MPI_File& fh : files) {
    if (fh != MPI_FILE_NULL) MPI_File_close(&fh);
  }
}

// The result lines due at output time t, from every process at once: the
// own running sums grow by the values at t; where a line is due they go to
// the processes that format it, and every process writes its piece where
// the pieces before it end. The piece with the line's end is written once
// every other piece is in the file, so that a file holds whole lines up to
// its last line end at every moment.
void Piece::WriteResults(ZelmRun& run, realtype t) {
  const double start = MPI_Wtime();
  const Control_Data& c = run.CS;
  const realtype* ys = N_VGetArrayPointer(y_sub.get());
  std::vector<int> due;
  for (int slot = 0; slot < kNumResultFiles; ++slot) {
    const ResultOutput& o = kResultOutputs[slot];
    const int interval = o.interval(c);
    if (o.on(c) != 1 || interval <= 0) continue;
    const std::vector<int>& own = o.river ? own_s : own_e;
    std::vector<realtype>& acc = sums[slot];
    std::vector<realtype>& own_netcdf = netcdf_sums[slot];
    for (std::size_t k = 0; k < own.size(); ++k) {
      const realtype v = o.from_state ? ys[BlockStart(sub, o.source) + own[k]]
                                      : RecordValue(sub, o.source, own[k]);
      acc[k] += v;
      if (!own_netcdf.empty()) own_netcdf[k] += v;
    }
    if (LineDue(t, interval)) due.push_back(slot);
  }
  // The NetCDF files' blocks of the variables due at t.
  const bool shared = run.netcdf && run.netcdf->Shared();
  std::array<std::vector<realtype>, kNumResultFiles> netcdf_blocks;
  if (due.empty()) {
    if (shared) run.netcdf->RecordSums(t, netcdf_blocks);
    output_seconds += MPI_Wtime() - start;
    return;
  }
  Stage(comm, [&] {
    if (!results_open) OpenResults(run);
  });
  std::vector<std::string> pieces(due.size());
  std::vector<long> lengths(due.size()), before(due.size(), 0),
      total(due.size(), 0);
  int odd = 0;  // a value that is not a number
  for (std::size_t d = 0; d < due.size(); ++d) {
    const int slot = due[d];
    const ResultOutput& o = kResultOutputs[slot];
    const int interval = o.interval(c);
    LineBlock& b = line_blocks[o.river ? 1 : 0];
    std::vector<realtype> got(b.recv_at.size()), block(b.hi - b.lo);
    MPI_Alltoallv(sums[slot].data(), b.send_counts.data(), b.send_displs.data(),
                  MPI_DOUBLE, got.data(), b.recv_counts.data(),
                  b.recv_displs.data(), MPI_DOUBLE, comm);
    std::fill(sums[slot].begin(), sums[slot].end(), 0.0);
    for (std::size_t k = 0; k < got.size(); ++k) block[b.recv_at[k]] = got[k];
    if (shared && netcdf_sums[slot].empty()) {
      netcdf_blocks[slot] = block;
    } else if (shared) {
      // A restarted run's first value of the variable: the files' own sums,
      // and from here on the lines'.
      std::vector<realtype>& nb = netcdf_blocks[slot];
      nb.assign(block.size(), 0.0);
      MPI_Alltoallv(netcdf_sums[slot].data(), b.send_counts.data(),
                    b.send_displs.data(), MPI_DOUBLE, got.data(),
                    b.recv_counts.data(), b.recv_displs.data(), MPI_DOUBLE,
                    comm);
      for (std::size_t k = 0; k < got.size(); ++k) nb[b.recv_at[k]] = got[k];
      std::vector<realtype>().swap(netcdf_sums[slot]);
    }
    std::string& line = pieces[d];
    line.reserve((block.size() + 2) * 12);
    char field[kFixed6Chars + 1];
    if (rank == 0) {
      char* end = FormatFixed6(field, t);
      *end++ = '\t';
      line.append(field, end);
    }
    for (const realtype v : block) {
      char* end = FormatFixed6(field, v / interval);
      *end++ = '\t';
      line.append(field, end);
    }
    if (rank == size - 1) line += '\n';
    if (line.find("nan") != std::string::npos ||
        line.find("inf") != std::string::npos) {
      odd = std::max(odd, slot + 1);
    }
    lengths[d] = static_cast<long>(line.size());
  }
  const int n = static_cast<int>(due.size());
  MPI_Exscan(lengths.data(), before.data(), n, MPI_LONG, MPI_SUM, comm);
  if (rank == 0) std::fill(before.begin(), before.end(), 0);
  MPI_Allreduce(lengths.data(), total.data(), n, MPI_LONG, MPI_SUM, comm);
  int any_odd = 0;
  MPI_Allreduce(&odd, &any_odd, 1, MPI_INT, MPI_MAX, comm);
  if (any_odd > 0) {
    throw ZelmExit(
        LineNotWrittenText(ResultFileName(run.results, any_odd - 1), t, EDOM));
  }
  // Every piece but the line ends', then those.
  for (int phase = 0; phase < 2; ++phase) {
    int failed = -1;
    if ((rank == size - 1) == (phase == 1)) {
      for (std::size_t d = 0; d < due.size(); ++d) {
        const int slot = due[d];
        const std::string& line = pieces[d];
        MPI_Status status;
        if (MPI_File_write_at(files[slot], file_end[slot] + before[d],
                              line.data(), static_cast<int>(line.size()),
                              MPI_CHAR, &status) != MPI_SUCCESS) {
          if (failed < 0) failed = slot;
        }
      }
    }
    int first_failed = INT32_MAX, mine = failed < 0 ? INT32_MAX : failed;
    MPI_Allreduce(&mine, &first_failed, 1, MPI_INT, MPI_MIN, comm);
    if (first_failed != INT32_MAX) {
      throw ZelmExit(LineNotWrittenText(
          ResultFileName(run.results, first_failed), t, EIO));
    }
  }
  for (std::size_t d = 0; d < due.size(); ++d) file_end[due[d]] += total[d];
  if (shared) run.netcdf->RecordSums(t, netcdf_blocks);
  output_seconds += MPI_Wtime() - start;
}

// The first process creates the files on its own through the parallel
// library: the HDF5 layer then allocates their chunks as every process
// extending them together needs (a file created by the serial library
// fails at the first collective write).
std::function<int(const std::string&, int*)> Piece::NetcdfCreate() const {
#ifdef ZELM_PARALLEL_NETCDF
  return [](const std::string& path, int* ncid) {
    return nc_create_par(path.c_str(), NC_NETCDF4 | NC_CLOBBER, MPI_COMM_SELF,
                         MPI_INFO_NULL, ncid);
  };
#else
  return {};
#endif
}

// The NetCDF files written by every process: each opens the files the first
// created (from the mesh it kept of the whole model) and writes its block of
// the faces and segments of every result variable (the blocks of the result
// lines), and all write the time coordinates and the first's budget alike;
// every variable in collective access, as the HDF5 layer needs for a time
// dimension that grows. The first then lets the mesh go and holds only its own
// part, as without NetCDF.
void Piece::ShareNetcdf(ZelmRun& run) {
#ifdef ZELM_PARALLEL_NETCDF
  Stage(comm, [&] {
    if (rank == 0 && run.netcdf) run.netcdf->Close();
    run.netcdf.reset();
  });
  // Files left open by a failed run stay as the last synchronisation left
  // them (see LeaveNetcdfFilesAtExit), on every process that holds them.
  LeaveNetcdfFilesAtExit();
  NetcdfParts parts;
  parts.first = rank == 0;
  for (int kind = 0; kind < 2; ++kind) {
    parts.lo[kind] = line_blocks[kind].lo;
    parts.count[kind] = line_blocks[kind].hi - line_blocks[kind].lo;
  }
  parts.segments = whole_segments;
  parts.open = [this](const std::string& path, int* ncid) {
    int st = nc_open_par(path.c_str(), NC_WRITE, comm, MPI_INFO_NULL, ncid);
    if (st != NC_NOERR) return st;
    int nvars = 0;
    st = nc_inq_nvars(*ncid, &nvars);
    for (int v = 0; v < nvars && st == NC_NOERR; ++v) {
      st = nc_var_par_access(*ncid, v, NC_COLLECTIVE);
    }
    return st;
  };
  parts.agree = [this](const std::function<void()>& stage) {
    Stage(comm, stage);
  };
  parts.from_first = [this](std::vector<double>& v) {
    MPI_Bcast(v.data(), static_cast<int>(v.size()), MPI_DOUBLE, 0, comm);
  };
  NetcdfSettings settings;
  settings.path = run.results + ".nc";
  // The opening of the first interval, as the first process has it.
  settings.start_time = run.t;
  MPI_Bcast(&settings.start_time, 1, MPI_DOUBLE, 0, comm);
  run.netcdf = std::make_unique<NetcdfOutput>(settings, run.CS, parts);
  // A restarted run's lines carry sums from before the restart, which the
  // files do not hold.
  for (int slot = 0; slot < kNumResultFiles; ++slot) {
    int mine = 0, any = 0;
    for (const realtype v : sums[slot]) mine |= v != 0.0;
    MPI_Allreduce(&mine, &any, 1, MPI_INT, MPI_MAX, comm);
    if (any) netcdf_sums[slot].assign(sums[slot].size(), 0.0);
  }
  netcdf_writers = size;
  netcdf_mesh = model_data_structure();
#ifdef __GLIBC__
  malloc_trim(0);
#endif
#else
  (void)run;
#endif
}

// The block of the Newton matrix of the stores this process owns: the
// entries of the part's pattern whose row and column are both its own, in
// the layout of its piece of the distributed state (three stores of every
// own element, then two of every own segment).
void Piece::PlanBlock() {
  const SparsityPattern full = JacobianPattern(sub);
  const int n = sub.NumEle, r = sub.NumRiv;
  const int ne = static_cast<int>(own_e.size());
  const int nr = static_cast<int>(own_s.size());
  std::vector<int> local(full.n, -1);
  for (int k = 0; k < ne; ++k) {
    for (int v = 0; v < 3; ++v) local[v * n + own_e[k]] = v * ne + k;
  }
  for (int k = 0; k < nr; ++k) {
    for (int v = 0; v < 2; ++v) {
      local[3 * n + v * r + own_s[k]] = 3 * ne + v * nr + k;
    }
  }
  const int m = 3 * ne + 2 * nr;
  std::vector<int> column_of(m, -1);
  for (int j = 0; j < full.n; ++j) {
    if (local[j] >= 0) column_of[local[j]] = j;
  }
  SparsityPattern& b = block.pattern;
  b.n = m;
  b.colptr.assign(1, 0);
  b.rowind.clear();
  for (int c = 0; c < m; ++c) {
    std::vector<int> rows;
    const int j = column_of[c];
    for (int k = full.colptr[j]; k < full.colptr[j + 1]; ++k) {
      if (local[full.rowind[k]] >= 0) rows.push_back(local[full.rowind[k]]);
    }
    std::sort(rows.begin(), rows.end());
    b.rowind.insert(b.rowind.end(), rows.begin(), rows.end());
    b.colptr.push_back(static_cast<int>(b.rowind.size()));
  }
  block.rhs = &Piece::OwnRhs;
  block.user_data = this;
  block.agree = &Piece::AgreeFlag;
}

// The derivatives of this process's own stores from its own stores alone,
// the halo as the last exchange left it: no communication, so that every
// process differences its own block at its own pace.
int Piece::OwnRhs(realtype t, N_Vector own_y, N_Vector own_dy,
                  void* user_data) {
  Piece& p = *static_cast<Piece*>(user_data);
  realtype* s = N_VGetArrayPointer(p.y_sub.get());
  const realtype* own = N_VGetArrayPointer(own_y);
  const int n = p.sub.NumEle, r = p.sub.NumRiv;
  const int ne = static_cast<int>(p.own_e.size());
  const int nr = static_cast<int>(p.own_s.size());
  for (int k = 0; k < ne; ++k) {
    for (int v = 0; v < 3; ++v) s[v * n + p.own_e[k]] = own[v * ne + k];
  }
  for (int k = 0; k < nr; ++k) {
    for (int v = 0; v < 2; ++v) {
      s[3 * n + v * r + p.own_s[k]] = own[3 * ne + v * nr + k];
    }
  }
  int flag = 0;
  try {
    flag = f(t, p.y_sub.get(), p.ydot_sub.get(), &p.sub);
  } catch (...) {
    if (!p.whole->rhs.error) p.whole->rhs.error = std::current_exception();
    return -1;
  }
  const realtype* d = N_VGetArrayPointer(p.ydot_sub.get());
  realtype* out = N_VGetArrayPointer(own_dy);
  for (int k = 0; k < ne; ++k) {
    for (int v = 0; v < 3; ++v) out[v * ne + k] = d[v * n + p.own_e[k]];
  }
  for (int k = 0; k < nr; ++k) {
    for (int v = 0; v < 2; ++v) {
      out[3 * ne + v * nr + k] = d[3 * n + v * r + p.own_s[k]];
    }
  }
  return flag;
}

int Piece::AgreeFlag(int flag, void* user_data) {
  Piece& p = *static_cast<Piece*>(user_data);
  int mine[2] = {flag < 0 ? 1 : 0, flag > 0 ? 1 : 0}, any[2] = {0, 0};
  MPI_Allreduce(mine, any, 2, MPI_INT, MPI_MAX, p.comm);
  return any[0] ? -1 : any[1] ? 1 : 0;
}

// Where the time went, the slowest process's figure of each: the right-hand
// side's own work, the halo exchange, the gathers, and the rest (the
// solver's linear algebra and its reductions); the halo of the largest
// exchange: values received per evaluation and the processes they come
// from.
std::string Piece::Statistics(double run_seconds) {
  double mine[4] = {rhs_seconds, halo_seconds, output_seconds,
                    run_seconds - rhs_seconds - halo_seconds - output_seconds};
  double most[4] = {0, 0, 0, 0};
  MPI_Allreduce(mine, most, 4, MPI_DOUBLE, MPI_MAX, comm);
  long halo[2] = {0, static_cast<long>(peers.size())};
  for (const auto& b : recv_buf) halo[0] += static_cast<long>(b.size());
  long halo_most[2] = {0, 0};
  MPI_Allreduce(halo, halo_most, 2, MPI_LONG, MPI_MAX, comm);
  std::string text = Format(
      "processes %d\nrhs_seconds %.3f\nhalo_seconds %.3f\n"
      "output_seconds %.3f\nsolver_seconds %.3f\nhalo_values %ld\n"
      "halo_peers %ld\n",
      size, most[0], most[1], most[2], most[3], halo_most[0], halo_most[1]);
  if (netcdf_writers > 0) text += Format("netcdf_writers %d\n", netcdf_writers);
  return text;
}

// The processes of MPI_COMM_WORLD.
class MpiDistribution final : public Distribution {
 public:
  MpiDistribution() {
    MPI_Comm_rank(comm_, &rank_);
    MPI_Comm_size(comm_, &size_);
  }
  bool First() const override { return rank_ == 0; }
  int Processes() const override { return size_; }
  void* Communicator() override { return &comm_; }
  void Agree(const std::function<void()>& stage) override {
    Stage(comm_, stage);
  }
  void Read(const std::string& name, model_data_structure& read,
            Control_Data& control) override {
    cut_ = CutMesh(comm_, name, read, control);
  }
  double FromFirst(double value) override {
    MPI_Bcast(&value, 1, MPI_DOUBLE, 0, comm_);
    return value;
  }
  double Sum(double value) override {
    double sum = 0;
    MPI_Allreduce(&value, &sum, 1, MPI_DOUBLE, MPI_SUM, comm_);
    return sum;
  }
  std::unique_ptr<DistributedPart> Split(ZelmRun& run) override {
    auto piece = std::make_unique<Piece>(comm_, run, std::move(cut_));
    cut_ = PartCut();
    return piece;
  }

 private:
  MPI_Comm comm_ = MPI_COMM_WORLD;
  int rank_ = 0, size_ = 1;
  PartCut cut_;  // from the reading of the project to the split
};

}  // namespace

bool LaunchedByMpi() {
  for (const char* v :
       {"OMPI_COMM_WORLD_SIZE", "PMI_SIZE", "PMIX_RANK", "MPI_LOCALNRANKS"}) {
    if (std::getenv(v) != nullptr) return true;
  }
  return false;
}

bool AsksForEnsemble(int argc, char** argv) {
  for (int k = 1; k < argc; ++k) {
    const std::string a = argv[k] != nullptr ? argv[k] : "";
    if (a == "--") break;
    if (a.rfind("--ensemble", 0) == 0) return true;
  }
  return false;
}

namespace {

// The members of the ensemble, member k on process (k - 1) mod size, the
// table gathered and written by the first process.
int RunEnsemble(const std::string& name, const RunOptions& options, bool mpi,
                int rank, int size, FILE* out) {
  std::vector<EnsembleMember> members;
  std::vector<std::pair<double, double>> observed;
  // The ensemble holds the project's lock as a run does, so that a second
  // ensemble (or a run) of the project is refused before it touches a
  // member's files or the table.
  std::optional<ProjectLock> lock;
  auto read = [&] {
    if (rank == 0) lock.emplace(ResultPrefix(name, options.output_dir));
    members = ReadMembers(options.ensemble, name);
    if (!options.observed.empty()) observed = ReadObserved(options.observed);
  };
  if (mpi) {
    Stage(MPI_COMM_WORLD, read);
  } else {
    read();
  }
  std::string mine;
  int ok = 0;
  for (const EnsembleMember& m : members) {
    if ((m.number - 1) % size != rank) continue;
    const MemberOutcome o =
        RunMember(name, m, options, observed.empty() ? nullptr : &observed);
    ok += o.ok ? 1 : 0;
    mine += EnsembleLine(m, o);
  }
  std::string all = mine;
  int succeeded = ok;
  if (mpi) {
    MPI_Allreduce(&ok, &succeeded, 1, MPI_INT, MPI_SUM, MPI_COMM_WORLD);
    const int length = static_cast<int>(mine.size());
    std::vector<int> lengths(size), displs(size);
    MPI_Gather(&length, 1, MPI_INT, lengths.data(), 1, MPI_INT, 0,
               MPI_COMM_WORLD);
    int total = 0;
    for (int q = 0; q < size; ++q) {
      displs[q] = total;
      total += lengths[q];
    }
    all.assign(rank == 0 ? total : 0, '\0');
    MPI_Gatherv(mine.data(), length, MPI_CHAR, all.data(), lengths.data(),
                displs.data(), MPI_CHAR, 0, MPI_COMM_WORLD);
  }
  if (rank != 0) return succeeded > 0 ? 0 : 1;
  // Back into member order: process q wrote members q+1, q+1+size, ...
  std::vector<std::string> lines;
  {
    std::istringstream in(all);
    std::string line;
    while (std::getline(in, line)) lines.push_back(line + "\n");
  }
  std::vector<std::string> ordered(members.size());
  {
    std::size_t at = 0;
    for (int q = 0; q < size; ++q) {
      for (std::size_t k = q; k < members.size(); k += size) {
        ordered[k] = lines.at(at++);
      }
    }
  }
  std::string table = EnsembleHeader();
  for (const std::string& l : ordered) table += l;
  const std::string path = ResultPrefix(name, options.output_dir) + ".ensemble";
  FilePtr fp(OpenResultFile(path, "ensemble table"));
  if (AppendWholeLines(fp.get(), table) != 0) {
    throw ZelmExit("\n  Fatal Error: " + path +
                   ": ensemble table: cannot be written\n");
  }
  std::fprintf(out, "Ensemble of %zu members (%d ran to their end): %s\n%s",
               members.size(), succeeded, path.c_str(), table.c_str());
  return succeeded > 0 ? 0 : 1;
}

}  // namespace

int ZelmParallelMain(int argc, char** argv) {
  const bool mpi = LaunchedByMpi();
  if (mpi) MPI_Init(&argc, &argv);
  int rank = 0, size = 1;
  if (mpi) {
    MPI_Comm_rank(MPI_COMM_WORLD, &rank);
    MPI_Comm_size(MPI_COMM_WORLD, &size);
  }
  FilePtr null_out = NullFile("w");
  FilePtr null_in = NullFile("r");
  FILE* out = rank == 0 ? stdout : null_out.get();
  int status = 0;
  if (AsksForEnsemble(argc, argv)) {
    try {
      const CommandLine cl = ParseOptions(argc, argv);
      if (PrintsInformation(cl.options, out)) {
        status = 0;
      } else {
        std::string name;
        auto find = [&] { name = ProjectName(cl.args); };
        if (mpi) {
          Stage(MPI_COMM_WORLD, find);
        } else {
          find();
        }
        status = RunEnsemble(name, cl.options, mpi, rank, size, out);
      }
    } catch (const ZelmExit& e) {
      std::fputs(e.message().c_str(), out);
      status = e.status();
    } catch (const std::bad_alloc&) {
      std::fputs("\n  Fatal Error: out of memory\n", out);
      status = 1;
    } catch (const std::exception& e) {
      std::fprintf(out, "\n  Fatal Error: %s\n", e.what());
      status = 1;
    }
  } else if (size == 1) {
    // One process: exactly the run in one process.
    status = ZelmMain(argc, argv, ModelRoles(), stdout);
  } else {
    // The one driver on every process, the console on the first.
    MpiDistribution distribution;
    status = ZelmMain(argc, argv, ModelRoles(), out, &distribution,
                      rank == 0 ? stdin : null_in.get());
  }
  std::fflush(stdout);
  if (mpi) MPI_Finalize();
  return status;
}

// The distributed run: every process reads the project and initializes the
// whole model, the mesh is cut into parts (one per process), and each
// process integrates the stores it owns as its piece of one distributed
// state vector. Its right-hand side is the model's own, evaluated on its
// part's record after the halo (the neighbours' stores its own derivatives
// read) has been exchanged with the processes that own them. The first
// process gathers every output time's values and writes the result files
// in the element and segment order of a run in one process.
#include "parallel/mpi_run.hpp"

#include <cvodes/cvodes.h>
#include <cvodes/cvodes_ls.h>
#include <mpi.h>
#include <nvector/nvector_parallel.h>
#include <nvector/nvector_serial.h>
#include <sunlinsol/sunlinsol_spgmr.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "model/budget.hpp"
#include "model/zelm.hpp"
#include "parallel/partition.hpp"
#include "run/ensemble.hpp"
#include "run/options.hpp"
#include "run/run.hpp"
#include "run/run_control.hpp"
#include "run/run_lock.hpp"
#include "solver/threads.hpp"

namespace {

constexpr char kSolving[] = "\nSolving ODE system ... \n";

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

struct ContextDeleter {
  void operator()(SUNContext c) const { SUNContext_Free(&c); }
};

// One process's share of a distributed run.
struct Piece {
  MPI_Comm comm = MPI_COMM_WORLD;
  int rank = 0, size = 1;
  std::string name;
  RunOptions options;
  FILE* out = stdout;
  FilePtr quiet_out, quiet_in;

  model_data_structure whole;  // the whole model, for outputs and the state
  Control_Data cs;
  MeshPart part;
  model_data_structure sub;  // the part's record
  Control_Data sub_cs;
  std::vector<int> owner_e, owner_s;

  std::unique_ptr<std::remove_pointer_t<SUNContext>, ContextDeleter> ctx;
  VectorPtr y_whole, ydot_whole;  // whole-model state, on every process
  VectorPtr y_sub, ydot_sub;      // the part's state, halo included
  VectorPtr y, ydot;              // this process's owned stores (parallel)
  SolverPtr mem;
  LinearSolverPtr ls;
  std::optional<ProjectLock> lock;   // first process only
  std::optional<ResultFiles> files;  // first process only
  std::string results;

  // Owned entries: positions in the part's record of its own elements and
  // segments, in increasing order of the whole model's numbers.
  std::vector<int> own_e, own_s;
  // Halo exchange: per other process, the part's positions of the owned
  // elements and segments it reads (sent) and of the halo entries it owns
  // (received), in the order both sides agree on.
  std::vector<int> peers;
  std::vector<std::vector<int>> send_e, send_s, recv_e, recv_s;
  std::vector<std::vector<realtype>> send_buf, recv_buf;
  std::exception_ptr rhs_error;
  // The water budget: every process integrates its own part's terms along
  // the solution; the first process sums them, keeps the land-surface terms
  // and the storage of the whole model, and writes the budget file.
  bool with_budget = false;
  std::unique_ptr<Budget> budget;  // first process only
  Budget part_budget;              // this part's places and elements
  VectorPtr quad, quad_scratch;
  // Wall time spent in the right-hand side's own work, in the halo
  // exchange and in gathering and writing outputs, seconds.
  double rhs_seconds = 0, halo_seconds = 0, output_seconds = 0;

  Piece() = default;
  Piece(const Piece&) = delete;
  Piece& operator=(const Piece&) = delete;
  ~Piece() {
    // Solver objects first, then the model's tables.
    budget.reset();
    mem.reset();
    quad.reset();
    quad_scratch.reset();
    ls.reset();
    y.reset();
    ydot.reset();
    FreeData(&sub, &sub_cs);
    FreeData(&whole, &cs);
  }
};

// Copies this process's owned stores from the distributed state into the
// part's state, then fills the halo from the processes that own it.
void FillPartState(Piece& p, const realtype* own) {
  const double start = MPI_Wtime();
  realtype* s = N_VGetArrayPointer(p.y_sub.get());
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
  const int np = static_cast<int>(p.peers.size());
  std::vector<MPI_Request> req(2 * np);
  for (int q = 0; q < np; ++q) {
    std::vector<realtype>& buf = p.send_buf[q];
    buf.clear();
    for (const int k : p.send_e[q]) {
      for (int v = 0; v < 3; ++v) buf.push_back(s[v * n + k]);
    }
    for (const int k : p.send_s[q]) {
      for (int v = 0; v < 2; ++v) buf.push_back(s[3 * n + v * r + k]);
    }
    p.recv_buf[q].resize(3 * p.recv_e[q].size() + 2 * p.recv_s[q].size());
    MPI_Irecv(p.recv_buf[q].data(), static_cast<int>(p.recv_buf[q].size()),
              MPI_DOUBLE, p.peers[q], 7, p.comm, &req[q]);
    MPI_Isend(buf.data(), static_cast<int>(buf.size()), MPI_DOUBLE, p.peers[q],
              7, p.comm, &req[np + q]);
  }
  MPI_Waitall(2 * np, req.data(), MPI_STATUSES_IGNORE);
  for (int q = 0; q < np; ++q) {
    const realtype* b = p.recv_buf[q].data();
    for (const int k : p.recv_e[q]) {
      for (int v = 0; v < 3; ++v) s[v * n + k] = *b++;
    }
    for (const int k : p.recv_s[q]) {
      for (int v = 0; v < 2; ++v) s[3 * n + v * r + k] = *b++;
    }
  }
  p.halo_seconds += MPI_Wtime() - start;
}

// The right-hand side of the distributed state: the model's own on the
// part's record, its owned derivatives handed back. A failure on any
// process fails the evaluation on every process, so the solvers stay in
// step.
int PieceRhs(realtype t, N_Vector y, N_Vector ydot, void* user_data) {
  Piece& p = *static_cast<Piece*>(user_data);
  FillPartState(p, N_VGetArrayPointer(y));
  const double start = MPI_Wtime();
  int flag = 0;
  try {
    flag = f(t, p.y_sub.get(), p.ydot_sub.get(), &p.sub);
  } catch (...) {
    if (!p.rhs_error) p.rhs_error = std::current_exception();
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

// The budget's rates of this part (m3 per minute): the model's fluxes at
// (t, y) over the elements, boundary edges and outlets this process owns,
// in the layout of the whole model's budget.
int PieceQuadRhs(realtype t, N_Vector y, N_Vector yQdot, void* user_data) {
  Piece& p = *static_cast<Piece*>(user_data);
  const int flag = PieceRhs(t, y, p.quad_scratch.get(), &p);
  if (flag < 0) return flag;
  realtype* q = N_VGetArrayPointer(yQdot);
  BudgetRates(p.part_budget, p.sub, q);
  const int n = static_cast<int>(N_VGetLength(yQdot));
  for (int k = 0; k < n; ++k) q[k] /= 1440;
  return 0;
}

// Gathers every process's values on the first process, one process after
// the other; `displs` receives where each process's values begin.
std::vector<realtype> GatherOnFirst(Piece& p, const realtype* mine, int count,
                                    std::vector<int>& displs) {
  std::vector<int> counts(p.size);
  displs.assign(p.size, 0);
  MPI_Gather(&count, 1, MPI_INT, counts.data(), 1, MPI_INT, 0, p.comm);
  std::vector<realtype> all;
  if (p.rank == 0) {
    int total = 0;
    for (int q = 0; q < p.size; ++q) {
      displs[q] = total;
      total += counts[q];
    }
    all.resize(total);
  }
  MPI_Gatherv(mine, count, MPI_DOUBLE, all.data(), counts.data(), displs.data(),
              MPI_DOUBLE, 0, p.comm);
  return all;
}

// Gathers the stores of every process into the whole model's state on the
// first process.
void GatherState(Piece& p) {
  const realtype* own = N_VGetArrayPointer(p.y.get());
  const int count = static_cast<int>(N_VGetLocalLength_Parallel(p.y.get()));
  std::vector<int> displs;
  const std::vector<realtype> all = GatherOnFirst(p, own, count, displs);
  if (p.rank != 0) return;
  // Process q's piece: its elements' three stores, then its segments' two,
  // each block in increasing order of the whole model's numbers.
  realtype* yw = N_VGetArrayPointer(p.y_whole.get());
  const int N = p.whole.NumEle, R = p.whole.NumRiv;
  for (int q = 0; q < p.size; ++q) {
    std::vector<int> es, ss;
    for (int g = 0; g < N; ++g) {
      if (p.owner_e[g] == q) es.push_back(g);
    }
    for (int g = 0; g < R; ++g) {
      if (p.owner_s[g] == q) ss.push_back(g);
    }
    const realtype* b = all.data() + displs[q];
    const int ne = static_cast<int>(es.size()),
              nr = static_cast<int>(ss.size());
    for (int v = 0; v < 3; ++v) {
      for (int k = 0; k < ne; ++k) yw[v * N + es[k]] = b[v * ne + k];
    }
    for (int v = 0; v < 2; ++v) {
      for (int k = 0; k < nr; ++k) {
        yw[3 * N + v * R + ss[k]] = b[3 * ne + v * nr + k];
      }
    }
  }
}

// Sets up the budget: the places this part counts, its integrals, and on
// the first process the whole model's budget file.
void OpenPieceBudget(Piece& p) {
  std::vector<int> whole_outlets;
  for (int k = 0; k < p.whole.NumRiv; ++k) {
    if (p.whole.Riv[k].down < 1) whole_outlets.push_back(k);
  }
  Budget& b = p.part_budget;
  Budget found;
  FindBudgetPlaces(p.sub, found);
  for (const BudgetEdge& e : found.edges) {
    if (p.part.element_owned[e.ele]) b.edges.push_back(e);
  }
  for (const int k : found.outlets) {
    if (!p.part.segment_owned[k]) continue;
    const int g = p.part.segments[k];
    b.outlets.push_back(k);
    b.outlet_slot.push_back(static_cast<int>(
        std::find(whole_outlets.begin(), whole_outlets.end(), g) -
        whole_outlets.begin()));
  }
  b.counted = p.part.element_owned;
  b.outlet_slots = static_cast<int>(whole_outlets.size());
  const int nq = kBudgetFixedTerms + 3 * b.outlet_slots;
  p.quad.reset(N_VNew_Serial(nq, p.ctx.get()));
  p.quad_scratch.reset(N_VClone(p.y.get()));
  N_VConst(0, p.quad.get());
  const int flag = CVodeQuadInit(p.mem.get(), PieceQuadRhs, p.quad.get());
  if (flag < 0) {
    throw ZelmExit("\n  Fatal Error: solver configuration: CVodeQuadInit: " +
                   std::to_string(flag) + "\n");
  }
  if (p.rank == 0) {
    p.budget = OpenBudget(p.results, &p.whole, p.cs, nullptr, p.y_whole.get(),
                          stderr, p.options.budget_interval);
  }
}

// The budget's line at output time t: the parts' integrals summed on the
// first process, which writes the line from the whole model's state.
void PieceBudgetAtOutput(Piece& p, realtype t, bool last) {
  realtype tq = t;
  if (CVodeGetQuad(p.mem.get(), &tq, p.quad.get()) < 0) {
    N_VConst(0, p.quad.get());  // nothing integrated yet
  }
  const int nq = static_cast<int>(N_VGetLength(p.quad.get()));
  std::vector<realtype> sum(nq, 0.0);
  MPI_Reduce(N_VGetArrayPointer(p.quad.get()), sum.data(), nq, MPI_DOUBLE,
             MPI_SUM, 0, p.comm);
  Stage(p.comm, [&] {
    if (p.rank != 0 || !p.budget) return;
    std::copy(sum.begin(), sum.end(), N_VGetArrayPointer(p.budget->quad));
    BudgetAtOutput(*p.budget, nullptr, p.whole, t, p.y_whole.get(), last);
  });
}

// Sets up the halo exchange: every process tells the owners which of their
// stores it reads.
// After a call that every process made and that failed everywhere alike
// (`failed`): a condition raised inside the right-hand side on some process
// is the one to report, else `what`.

void AgreeOnFailure(Piece& p, bool failed, const std::string& what) {
  Agree(p.comm, std::exchange(p.rhs_error, nullptr));
  Agree(p.comm, failed ? std::make_exception_ptr(ZelmExit(what)) : nullptr);
}

void PlanHalo(Piece& p) {
  const int P = p.size;
  std::vector<std::vector<int>> want_e(P), want_s(P), at_e(P), at_s(P);
  for (std::size_t k = 0; k < p.part.elements.size(); ++k) {
    if (p.part.element_owned[k]) continue;
    const int g = p.part.elements[k];
    want_e[p.owner_e[g]].push_back(g);
    at_e[p.owner_e[g]].push_back(static_cast<int>(k));
  }
  for (std::size_t k = 0; k < p.part.segments.size(); ++k) {
    if (p.part.segment_owned[k]) continue;
    const int g = p.part.segments[k];
    want_s[p.owner_s[g]].push_back(g);
    at_s[p.owner_s[g]].push_back(static_cast<int>(k));
  }
  // Counts to every process, then the wanted numbers.
  std::vector<int> count_out(2 * P), count_in(2 * P);
  for (int q = 0; q < P; ++q) {
    count_out[2 * q] = static_cast<int>(want_e[q].size());
    count_out[2 * q + 1] = static_cast<int>(want_s[q].size());
  }
  MPI_Alltoall(count_out.data(), 2, MPI_INT, count_in.data(), 2, MPI_INT,
               p.comm);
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
                p.comm);
  for (int q = 0; q < P; ++q) {
    if (q == p.rank) continue;
    const bool sends = count_in[2 * q] + count_in[2 * q + 1] > 0;
    const bool receives = !want_e[q].empty() || !want_s[q].empty();
    if (!sends && !receives) continue;
    p.peers.push_back(q);
    std::vector<int> se, ss;
    for (int k = 0; k < count_in[2 * q]; ++k) {
      se.push_back(p.part.element_at[flat_in[rdispls[q] + k]]);
    }
    for (int k = 0; k < count_in[2 * q + 1]; ++k) {
      ss.push_back(
          p.part.segment_at[flat_in[rdispls[q] + count_in[2 * q] + k]]);
    }
    p.send_e.push_back(se);
    p.send_s.push_back(ss);
    p.recv_e.push_back(at_e[q]);
    p.recv_s.push_back(at_s[q]);
  }
  p.send_buf.resize(p.peers.size());
  p.recv_buf.resize(p.peers.size());
}

// Gathers on the first process every value the output writer reads of the
// whole model: the stores, the evapotranspiration, interception, snow,
// recharge and infiltration of every element, the eleven fluxes of every
// segment. Every process evaluates its part's right-hand side at (t, y)
// first, as a run in one process does at each output time.
void GatherOutputs(Piece& p, realtype t) {
  const int rc = PieceRhs(t, p.y.get(), p.ydot.get(), &p);
  AgreeOnFailure(p, rc < 0, "\n  Fatal Error: the right-hand side failed\n");
  constexpr int kE = 11, kS = 13;
  const model_data_structure& s = p.sub;
  const realtype* ys = N_VGetArrayPointer(p.y_sub.get());
  const int n = s.NumEle, r = s.NumRiv;
  std::vector<realtype> mine;
  for (const int k : p.own_e) {
    for (int v = 0; v < 3; ++v) mine.push_back(ys[v * n + k]);
    for (int c = 0; c < 3; ++c) mine.push_back(s.EleET[k][c]);
    mine.push_back(s.EleIS[k]);
    mine.push_back(s.EleSnowGrnd[k]);
    mine.push_back(s.EleSnowCanopy[k]);
    mine.push_back(s.Recharge[k]);
    mine.push_back(s.EleViR[k]);
  }
  for (const int k : p.own_s) {
    for (int v = 0; v < 2; ++v) mine.push_back(ys[3 * n + v * r + k]);
    for (int c = 0; c < 11; ++c) mine.push_back(s.FluxRiv[k][c]);
  }
  std::vector<int> displs;
  const std::vector<realtype> all =
      GatherOnFirst(p, mine.data(), static_cast<int>(mine.size()), displs);
  if (p.rank != 0) return;
  // Every process's owned elements, then segments, in increasing order.
  model_data_structure& w = p.whole;
  realtype* yw = N_VGetArrayPointer(p.y_whole.get());
  const int N = w.NumEle, R = w.NumRiv;
  for (int q = 0; q < p.size; ++q) {
    const realtype* b = all.data() + displs[q];
    for (int g = 0; g < N; ++g) {
      if (p.owner_e[g] != q) continue;
      for (int v = 0; v < 3; ++v) yw[v * N + g] = *b++;
      for (int c = 0; c < 3; ++c) w.EleET[g][c] = *b++;
      w.EleIS[g] = *b++;
      w.EleSnowGrnd[g] = *b++;
      w.EleSnowCanopy[g] = *b++;
      w.Recharge[g] = *b++;
      w.EleViR[g] = *b++;
    }
    for (int g = 0; g < R; ++g) {
      if (p.owner_s[g] != q) continue;
      for (int v = 0; v < 2; ++v) yw[3 * N + v * R + g] = *b++;
      for (int c = 0; c < 11; ++c) w.FluxRiv[g][c] = *b++;
    }
  }
  static_assert(kE == 11 && kS == 13);
}

void Open(Piece& p) {
  const char* project = p.name.c_str();
  p.quiet_out = NullFile("w");
  p.quiet_in = NullFile("r");
  FILE* console = p.rank == 0 ? p.out : p.quiet_out.get();
  model_data_structure raw;
  Stage(p.comm, [&] {
    std::fputs(kBanner, console);
    p.whole.out = console;
    p.whole.in = p.rank == 0 ? stdin : p.quiet_in.get();
    p.whole.UnlimitedExchanges = p.options.unlimited_exchanges;
    p.whole.laws.sharp = p.options.sharp_thresholds;
    p.whole.laws.avgYBand = p.options.depth_ramp_mm / 1000;
    read_alloc(project, &p.whole, &p.cs);
    CheckRun(p.name, p.whole, p.cs);
    // Once the project has been read, as in a run in one process: one run
    // of a project at a time.
    p.results = ResultPrefix(p.name, p.options.output_dir);
    if (p.rank == 0) p.lock.emplace(p.results);
    raw = p.whole;
    SUNContext c = nullptr;
    if (SUNContext_Create(&p.comm, &c) != 0) {
      throw ZelmExit("CVodeMalloc failed. \n");
    }
    p.ctx.reset(c);
    const int N = StateSize(p.whole);
    p.whole.DummyY.assign(N, 0.0);
    p.y_whole.reset(N_VNew_Serial(N, c));
    p.ydot_whole.reset(N_VNew_Serial(N, c));
    N_VConst(0, p.y_whole.get());
    N_VConst(0, p.ydot_whole.get());
    initialize(project, &p.whole, &p.cs, p.y_whole.get());
  });
  // The processes agree on the terrain the first one may have corrected
  // at the operator's answer.
  Stage(p.comm, [&] {
    double mine = 0;
    for (int i = 0; i < p.whole.NumEle; ++i) {
      mine += p.whole.Ele[i].zmax * (i % 97 + 1) + p.whole.Ele[i].zmin;
    }
    double first = mine;
    MPI_Bcast(&first, 1, MPI_DOUBLE, 0, p.comm);
    if (first != mine) {
      throw ZelmExit("\n  Fatal Error: " + p.name +
                     ".mesh: terrain corrections: expected none in a run "
                     "over several processes (correct the mesh in a run in "
                     "one process first)\n");
    }
  });
  // The first process cuts the mesh; every process learns every owner.
  std::vector<int> owner;
  Stage(p.comm, [&] {
    if (p.rank != 0) return;
    try {
      owner = PartitionElements(raw, p.size);
    } catch (const std::invalid_argument& e) {
      throw ZelmExit("\n  Fatal Error: " + p.name + ".mesh: " + e.what() +
                     "\n");
    }
  });
  owner.resize(raw.NumEle);
  MPI_Bcast(owner.data(), raw.NumEle, MPI_INT, 0, p.comm);
  Stage(p.comm, [&] {
    p.owner_e = owner;
    p.owner_s = SegmentOwners(raw, p.owner_e);
    p.part = PlanPart(raw, p.owner_e, p.owner_s, p.rank);
    ExtractPart(raw, p.part, p.sub);
    p.sub.out = p.quiet_out.get();
    p.sub.in = p.quiet_in.get();
    // One thread a process unless more are asked for: the processes share
    // the cores.
    p.sub.par.threads = p.options.threads > 0 ? p.options.threads : 1;
    // The laws' thresholds as the options ask, as in one process.
    p.sub.laws.sharp = p.options.sharp_thresholds;
    p.sub.laws.avgYBand = p.options.depth_ramp_mm / 1000;
    p.sub_cs = p.cs;
    p.sub_cs.Debug = 0;
    p.sub_cs.init_type = 0;
    const int n = StateSize(p.sub);
    p.sub.DummyY.assign(n, 0.0);
    p.y_sub.reset(N_VNew_Serial(n, p.ctx.get()));
    p.ydot_sub.reset(N_VNew_Serial(n, p.ctx.get()));
    N_VConst(0, p.y_sub.get());
    N_VConst(0, p.ydot_sub.get());
    initialize(project, &p.sub, &p.sub_cs, p.y_sub.get());
    CopyPartState(p.whole, N_VGetArrayPointer(p.y_whole.get()), p.part, p.sub,
                  N_VGetArrayPointer(p.y_sub.get()));
    for (std::size_t k = 0; k < p.part.elements.size(); ++k) {
      if (p.part.element_owned[k]) p.own_e.push_back(static_cast<int>(k));
    }
    for (std::size_t k = 0; k < p.part.segments.size(); ++k) {
      if (p.part.segment_owned[k]) p.own_s.push_back(static_cast<int>(k));
    }
  });
  PlanHalo(p);
  Stage(p.comm, [&] {
    std::fputs(kSolving, console);
    const sunindextype local = 3 * static_cast<sunindextype>(p.own_e.size()) +
                               2 * static_cast<sunindextype>(p.own_s.size());
    const sunindextype global = StateSize(p.whole);
    p.y.reset(N_VNew_Parallel(p.comm, local, global, p.ctx.get()));
    p.ydot.reset(N_VNew_Parallel(p.comm, local, global, p.ctx.get()));
    realtype* own = N_VGetArrayPointer(p.y.get());
    const realtype* s = N_VGetArrayPointer(p.y_sub.get());
    const int n = p.sub.NumEle, r = p.sub.NumRiv;
    const int ne = static_cast<int>(p.own_e.size());
    const int nr = static_cast<int>(p.own_s.size());
    for (int k = 0; k < ne; ++k) {
      for (int v = 0; v < 3; ++v) own[v * ne + k] = s[v * n + p.own_e[k]];
    }
    for (int k = 0; k < nr; ++k) {
      for (int v = 0; v < 2; ++v) {
        own[3 * ne + v * nr + k] = s[3 * n + v * r + p.own_s[k]];
      }
    }
    p.mem.reset(CVodeCreate(CV_BDF, p.ctx.get()));
    void* mem = p.mem.get();
    auto require = [&](int flag, const char* call) {
      if (flag < 0) {
        throw ZelmExit(std::string("\n  Fatal Error: solver configuration: ") +
                       call + ": " + std::to_string(flag) + "\n");
      }
    };
    require(CVodeSetUserData(mem, &p), "CVodeSetUserData");
    require(CVodeSetInitStep(mem, p.cs.InitStep), "CVodeSetInitStep");
    require(CVodeSetStabLimDet(mem, SUNTRUE), "CVodeSetStabLimDet");
    require(CVodeSetMaxStep(mem, p.cs.MaxStep), "CVodeSetMaxStep");
    require(CVodeInit(mem, PieceRhs, p.cs.StartTime, p.y.get()), "CVodeInit");
    require(CVodeSStolerances(mem, p.cs.reltol, p.cs.abstol),
            "CVodeSStolerances");
    // No limit on the internal steps of a land-surface step unless asked.
    require(CVodeSetMaxNumSteps(
                mem, p.options.max_steps > 0 ? p.options.max_steps : -1),
            "CVodeSetMaxNumSteps");
    // The number of internal steps the solver takes to cross a land-surface
    // step is no failure of a run, unless --max-steps asks for a limit.
    require(CVodeSetMaxNumSteps(
                mem, p.options.max_steps > 0 ? p.options.max_steps : -1),
            "CVodeSetMaxNumSteps");
    p.ls.reset(SUNLinSol_SPGMR(p.y.get(), SUN_PREC_NONE, 0, p.ctx.get()));
    require(CVodeSetLinearSolver(mem, p.ls.get(), nullptr),
            "CVodeSetLinearSolver");
    // Only a project that has been read, checked, initialized and handed to
    // the solver replaces the results of an earlier run.
    if (p.rank == 0) p.files.emplace(p.results);
    p.with_budget = !p.options.no_budget;
    if (p.with_budget) OpenPieceBudget(p);
  });
}

void Run(Piece& p) {
  Control_Data& CS = p.cs;
  realtype t = CS.StartTime;
  int next_output = 0;
  const double run_start = MPI_Wtime();
  auto write_due = [&] {
    while (next_output < CS.NumSteps && !(CS.Tout[next_output + 1] > t)) {
      const double start = MPI_Wtime();
      GatherOutputs(p, t);
      Stage(p.comm, [&] {
        if (p.rank == 0) {
          PrintData(p.files->handles(), &p.cs, &p.whole, p.y_whole.get(), t);
        }
      });
      if (p.with_budget) {
        PieceBudgetAtOutput(p, t, next_output + 1 == CS.NumSteps);
      }
      ++next_output;
      p.output_seconds += MPI_Wtime() - start;
    }
  };
  write_due();
  while (next_output < CS.NumSteps) {
    const realtype next = CS.Tout[next_output + 1];
    const realtype end = (t + CS.ETStep >= next) ? next : t + CS.ETStep;
    if (!(end > t)) {
      Agree(p.comm, std::make_exception_ptr(ZelmExit(
                        "\n  Fatal Error: " + p.name +
                        ".para: ETStep: expected a step that advances the "
                        "model time\n")));
    }
    // The land-surface step of every element the part holds, from the
    // stores as they stand.
    FillPartState(p, N_VGetArrayPointer(p.y.get()));
    is_sm_et(t, end - t, &p.sub, p.y_sub.get());
    // The whole model's land-surface step too, for the budget's rain, snow
    // and canopy terms and its snow and interception stores.
    if (p.rank == 0 && p.budget) {
      is_sm_et(t, end - t, &p.whole, p.y_whole.get());
    }
    const realtype start = t;
    if (p.rank == 0 && !p.options.quiet) {
      std::fprintf(p.out, "\n Tsteps = %f ", t);
      std::fflush(p.out);
    }
    CVodeSetStopTime(p.mem.get(), end);
    const int flag = CVode(p.mem.get(), end, p.y.get(), &t, CV_NORMAL);
    std::string failure;
    if (flag < 0) {
      std::unique_ptr<char, decltype(&std::free)> flag_name(
          CVodeGetReturnFlagName(flag), &std::free);
      char text[256];
      std::snprintf(text, sizeof text,
                    "\n  Fatal Error: %s: the solver failed at model time "
                    "%f, integrating towards %f (CVode: %s)\n",
                    p.name.c_str(), t, end,
                    flag_name ? flag_name.get() : "unknown");
      failure = text;
    }
    AgreeOnFailure(p, flag < 0, failure);
    update(t, &p.sub);
    if (p.with_budget) {
      GatherState(p);
      Stage(p.comm, [&] {
        if (p.rank != 0 || !p.budget) return;
        update(t, &p.whole);
        BudgetAfterStep(*p.budget, p.whole, start, t, p.y_whole.get());
      });
    }
    write_due();
  }
  // Where the time went, the slowest process's figure of each: the
  // right-hand side's own work, the halo exchange, the outputs, and the
  // rest (the solver's linear algebra and its reductions).
  const double total = MPI_Wtime() - run_start;
  double mine[4] = {p.rhs_seconds, p.halo_seconds, p.output_seconds,
                    total - p.rhs_seconds - p.halo_seconds - p.output_seconds};
  double most[4] = {0, 0, 0, 0};
  MPI_Reduce(mine, most, 4, MPI_DOUBLE, MPI_MAX, 0, p.comm);
  // The halo of the largest exchange: values received per evaluation and
  // the processes they come from.
  long halo[2] = {0, static_cast<long>(p.peers.size())};
  for (const auto& b : p.recv_buf) halo[0] += static_cast<long>(b.size());
  long halo_most[2] = {0, 0};
  MPI_Reduce(halo, halo_most, 2, MPI_LONG, MPI_MAX, 0, p.comm);
  Stage(p.comm, [&] {
    if (p.rank != 0) return;
    WriteSolverStats(p.results, p.mem.get());
    const std::string path = p.results + ".stats";
    FilePtr fp(std::fopen(path.c_str(), "a"));
    if (!fp ||
        std::fprintf(fp.get(),
                     "processes %d\nrhs_seconds %.3f\nhalo_seconds "
                     "%.3f\noutput_seconds %.3f\nsolver_seconds %.3f\n"
                     "halo_values %ld\nhalo_peers %ld\n",
                     p.size, most[0], most[1], most[2], most[3], halo_most[0],
                     halo_most[1]) < 0 ||
        std::fflush(fp.get()) != 0) {
      throw ZelmExit("\n  Fatal Error: " + path +
                     ": solver statistics: cannot be written\n");
    }
  });
}

int Finish(const std::function<int()>& body, FILE* out) {
  try {
    return body();
  } catch (const ZelmExit& e) {
    std::fputs(e.message().c_str(), out);
    std::fflush(out);
    return e.status();
  } catch (const std::bad_alloc&) {
    std::fputs("\n  Fatal Error: out of memory\n", out);
    return 1;
  } catch (const std::exception& e) {
    std::fprintf(out, "\n  Fatal Error: %s\n", e.what());
    return 1;
  }
}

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
  auto read = [&] {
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
  FilePtr fp(std::fopen(path.c_str(), "w"));
  if (!fp || std::fputs(table.c_str(), fp.get()) < 0 ||
      std::fflush(fp.get()) != 0) {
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
  FILE* out = rank == 0 ? stdout : null_out.get();
  int status = 0;
  if (size == 1 && !AsksForEnsemble(argc, argv)) {
    // One process: exactly the run in one process.
    status = ZelmMain(argc, argv, ModelRoles(), stdout);
  } else {
    status = Finish(
        [&] {
          CommandLine cl = ParseOptions(argc, argv);
          if (PrintsInformation(cl.options, out)) return 0;
          std::string name;
          auto find = [&] {
            name = ProjectName(cl.args);
            ApplyProjectOptions(cl, name);
          };
          if (mpi) {
            Stage(MPI_COMM_WORLD, find);
          } else {
            find();
          }
          if (!cl.options.ensemble.empty()) {
            return RunEnsemble(name, cl.options, mpi, rank, size, out);
          }
          for (const auto& [given, what] :
               {std::pair{!cl.options.restart.empty(), "--restart"},
                std::pair{!cl.options.save_state.empty(), "--save-state"},
                std::pair{cl.options.check, "--check"},
                std::pair{cl.options.netcdf, "--netcdf"},
                std::pair{
                    cl.options.linear_solver != LinearSolverKind::kAuto &&
                        cl.options.linear_solver != LinearSolverKind::kSpgmr,
                    "--linear-solver"}}) {
            if (given) {
              throw ZelmExit(std::string("\n  Fatal Error: command line: ") +
                             what +
                             ": expected a run in one process, found a run "
                             "over several\n");
            }
          }
          auto piece = std::make_unique<Piece>();
          piece->comm = MPI_COMM_WORLD;
          piece->rank = rank;
          piece->size = size;
          piece->name = name;
          piece->options = cl.options;
          piece->out = out;
          Open(*piece);
          Run(*piece);
          return 0;
        },
        out);
  }
  std::fflush(stdout);
  if (mpi) MPI_Finalize();
  return status;
}

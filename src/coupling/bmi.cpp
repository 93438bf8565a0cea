// The Basic Model Interface of a run: variables, grids and time over the
// stages of the run driver.
#include "coupling/bmi.hpp"

#include <cvode/cvode.h>
#include <nvector/nvector_serial.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <sstream>
#include <stdexcept>
#include <utility>

#include "io/input_file.hpp"
#include "io/read_alloc.hpp"
#include "model/initialize.hpp"
#include "model/series.hpp"
#include "run/options.hpp"
#include "run/run_control.hpp"
#include "solver/guarded_rhs.hpp"

namespace zelm {

namespace {

enum class Kind {
  kState,     // a slice of the solver's state vector
  kArray,     // a per-element array of the model record
  kEtColumn,  // a column of the evapotranspiration table
  kRivFlux,   // a column of the river-flux table
  kForcing,   // a meteorological forcing, one value per element
  kHead,      // the water table's elevation: aquifer bottom + saturated height
};

enum class Forcing { kPrep, kTemp, kHumidity, kWind, kRn };

}  // namespace

struct Bmi::Var {
  const char* name;
  const char* units;
  Kind kind;
  bool input, output;
  int grid;  // 0 mesh (one value per element), 1 river network (per segment)
  int slice = 0;  // state: 0 surface, 1 unsaturated, 2 saturated, 3 stage,
                  // 4 bed store; table column for kEtColumn, kRivFlux
  std::vector<realtype> model_data_structure::*array = nullptr;
  Forcing forcing = Forcing::kPrep;
};

namespace {

using Var = Bmi::Var;
using M = model_data_structure;

// Every variable of the interface. The stores are inputs and outputs, the
// fluxes outputs, the forcing inputs (and outputs: what the model uses).
const std::vector<Var>& Variables() {
  static const std::vector<Var> vars = {
      {"land_surface_water__depth", "m", Kind::kState, true, true, 0, 0},
      {"soil_water_unsaturated_zone__thickness", "m", Kind::kState, true, true,
       0, 1},
      {"groundwater_table__height_above_aquifer_bottom", "m", Kind::kState,
       true, true, 0, 2},
      {"groundwater__hydraulic_head", "m", Kind::kHead, true, true, 0, 2},
      {"channel_water__depth", "m", Kind::kState, true, true, 1, 3},
      {"channel_bed_groundwater_table__height_above_aquifer_bottom", "m",
       Kind::kState, true, true, 1, 4},
      {"snowpack__liquid-equivalent_depth", "m", Kind::kArray, true, true, 0, 0,
       &M::EleSnow},
      {"canopy_water__depth", "m", Kind::kArray, true, true, 0, 0, &M::EleIS},
      {"soil_water__recharge_volume_flux", "m d-1", Kind::kArray, false, true,
       0, 0, &M::Recharge},
      {"soil_surface_water__infiltration_volume_flux", "m d-1", Kind::kArray,
       false, true, 0, 0, &M::EleViR},
      {"canopy_water__evaporation_volume_flux", "m d-1", Kind::kEtColumn, false,
       true, 0, 0},
      {"vegetation__transpiration_volume_flux", "m d-1", Kind::kEtColumn, false,
       true, 0, 1},
      {"land_surface_water__evaporation_volume_flux", "m d-1", Kind::kEtColumn,
       false, true, 0, 2},
      {"channel_water__volume_inflow_rate", "m3 d-1", Kind::kRivFlux, false,
       true, 1, 0},
      {"channel_water__volume_outflow_rate", "m3 d-1", Kind::kRivFlux, false,
       true, 1, 1},
      {"atmosphere_water__precipitation_leq-volume_flux", "m d-1",
       Kind::kForcing, true, true, 0, 0, nullptr, Forcing::kPrep},
      {"land_surface_air__temperature", "degC", Kind::kForcing, true, true, 0,
       0, nullptr, Forcing::kTemp},
      {"land_surface_air__relative_humidity", "1", Kind::kForcing, true, true,
       0, 0, nullptr, Forcing::kHumidity},
      {"land_surface_wind__speed", "m d-1", Kind::kForcing, true, true, 0, 0,
       nullptr, Forcing::kWind},
      {"land_surface_net-radiation__energy_flux", "J m-2 d-1", Kind::kForcing,
       true, true, 0, 0, nullptr, Forcing::kRn},
  };
  return vars;
}

// The snowpack of element i as a coupler set it (by set_value, or through
// the view of its array) into the ground and canopy stores the land-surface
// step carries: split as they hold their snow now, or by the vegetated
// fraction where there is none. True when it changed them.
bool TakeCouplerSnow(M& m, int i) {
  const realtype held = m.EleSnowGrnd[i] + m.EleSnowCanopy[i];
  const realtype wanted = m.EleSnow[i];
  // The initial split leaves the sum of the two stores a rounding off the
  // snow given: that is no change.
  if (std::fabs(wanted - held) <=
      4 * std::numeric_limits<realtype>::epsilon() * std::fabs(held)) {
    return false;
  }
  const realtype canopy =
      held > 0 ? m.EleSnowCanopy[i] / held : m.Ele[i].VegFrac;
  m.EleSnowCanopy[i] = wanted * canopy;
  m.EleSnowGrnd[i] = wanted - m.EleSnowCanopy[i];
  m.EleSnow[i] = m.EleSnowGrnd[i] + m.EleSnowCanopy[i];
  return true;
}

// Where each forcing lives: the series table, the element's series number,
// and the count of series in the table.
struct ForcingHome {
  std::vector<TSD> M::*table;
  int element::*series;
  int M::*count;
};
ForcingHome Home(Forcing f) {
  switch (f) {
    case Forcing::kPrep:
      return {&M::TSD_Prep, &element::prep, &M::NumPrep};
    case Forcing::kTemp:
      return {&M::TSD_Temp, &element::temp, &M::NumTemp};
    case Forcing::kHumidity:
      return {&M::TSD_Humidity, &element::humidity, &M::NumHumidity};
    case Forcing::kWind:
      return {&M::TSD_WindVel, &element::WindVel, &M::NumWindVel};
    case Forcing::kRn:
      break;
  }
  return {&M::TSD_Rn, &element::Rn, &M::NumRn};
}

// The first series number of the per-element series that a coupler's forcing
// lives in, or -1 while the elements still read the forcing file's series.
// The coupler's series are marked by their name.
constexpr char kCouplerSeries[] = "BMI";
int CouplerBase(const M& m, const ForcingHome& h) {
  const std::vector<TSD>& table = m.*(h.table);
  if (m.NumEle < 1 || table.size() < static_cast<std::size_t>(m.NumEle)) {
    return -1;
  }
  const std::size_t base = table.size() - m.NumEle;
  return std::strcmp(table[base].name, kCouplerSeries) == 0
             ? static_cast<int>(base)
             : -1;
}

[[noreturn]] void Unknown(const std::string& what) {
  throw std::invalid_argument("zelm BMI: " + what);
}

// A value as a message quotes it: ten significant digits, short for the
// large and the small.
std::string Quoted(double v) {
  char text[32];
  std::snprintf(text, sizeof text, "%.10g", v);
  return text;
}

}  // namespace

Bmi::~Bmi() {
  try {
    Finalize();
  } catch (...) {
  }
}

// Names the interface answered to before it took the standard ones, still
// understood for couplers written against them (not listed).
constexpr std::pair<const char*, const char*> kFormerNames[] = {
    {"atmosphere_water__precipitation_volume_flux",
     "atmosphere_water__precipitation_leq-volume_flux"},
};

const Var& Bmi::Find(const std::string& given) const {
  std::string name = given;
  for (const auto& [former, now] : kFormerNames) {
    if (name == former) name = now;
  }
  for (const Var& v : Variables()) {
    if (name == v.name) return v;
  }
  Unknown("no variable \"" + given + "\"");
}

ZelmRun& Bmi::Open() {
  if (!run_ || run_->closed) Unknown("the model is not initialized");
  return *run_;
}

void Bmi::Initialize(std::string config_file) {
  // A named pipe or a device is refused without waiting on it.
  std::unique_ptr<FILE, int (*)(FILE*)> fp(OpenInputFile(config_file),
                                           &std::fclose);
  if (!fp)
    Unknown("cannot read the configuration file \"" + config_file + "\"");
  std::string text;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, fp.get())) > 0;) {
    text.append(buf, n);
  }
  std::istringstream in(text);
  std::vector<std::string> words{"zelm"};
  std::string line;
  while (std::getline(in, line)) {
    line = line.substr(0, line.find('#'));
    std::istringstream ls(line);
    std::string w;
    while (ls >> w) words.push_back(w);
  }
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  CommandLine cl = ParseOptions(static_cast<int>(argv.size()), argv.data());
  if (cl.args.size() != 2) {
    Unknown("the configuration file \"" + config_file +
            "\" must name exactly one project");
  }
  // Options that end a command line's run before it starts, or make it
  // something else than one run, have no meaning here: refused, not ignored.
  for (const auto& [given, what] :
       {std::pair{cl.options.help, "--help"},
        std::pair{cl.options.version, "--version"},
        std::pair{cl.options.check, "--check"},
        std::pair{!cl.options.ensemble.empty(), "--ensemble"},
        std::pair{!cl.options.observed.empty(), "--observed"}}) {
    if (given) {
      Unknown("the configuration file \"" + config_file + "\": " + what +
              ": expected the options of one run, found one that is not "
              "(a coupled run is one run)");
    }
  }
  // The project and the output directory, when relative, are found from
  // the configuration file's directory, wherever the caller stands.
  const std::filesystem::path here =
      std::filesystem::path(config_file).parent_path();
  std::filesystem::path project = cl.args[1];
  if (project.is_relative()) project = here / project;
  RunOptions options = cl.options;
  if (!options.output_dir.empty() &&
      std::filesystem::path(options.output_dir).is_relative()) {
    options.output_dir =
        (here / options.output_dir).lexically_normal().string();
  }
  ApplyProjectOptions(cl, project.lexically_normal().string());
  Finalize();
  run_ = std::make_unique<ZelmRun>();
  run_->banner = !cl.options.quiet;
  try {
    // A coupler asking for --quiet keeps standard output for itself: the
    // run's console lines (the opening, warnings) go to standard error.
    FILE* console = cl.options.quiet && out_ == stdout ? stderr : out_;
    OpenRun(*run_, project.lexically_normal().string(), ModelRoles(), nullptr,
            options, console, in_);
  } catch (...) {
    run_.reset();  // releases what the opening held, in order
    throw;
  }

  // The mesh's edges, each once: the edge opposite vertex j of an element
  // joins its other two vertices.
  const M& m = *run_->model;
  // The river network's nodes: the segments' end points, in the order the
  // segments first reach them.
  river_nodes_.clear();
  river_edge_nodes_.clear();
  std::map<int, int> river_index;
  for (int r = 0; r < m.NumRiv; ++r) {
    for (int node : {m.Riv[r].FromNode - 1, m.Riv[r].ToNode - 1}) {
      auto [it, fresh] =
          river_index.emplace(node, static_cast<int>(river_nodes_.size()));
      if (fresh) river_nodes_.push_back(node);
      river_edge_nodes_.push_back(it->second);
    }
  }
  std::map<std::pair<int, int>, int> index;
  edge_nodes_.clear();
  face_edges_.assign(3 * static_cast<std::size_t>(m.NumEle), 0);
  for (int i = 0; i < m.NumEle; ++i) {
    for (int j = 0; j < 3; ++j) {
      int a = m.Ele[i].node[(j + 1) % 3] - 1,
          b = m.Ele[i].node[(j + 2) % 3] - 1;
      if (a > b) std::swap(a, b);
      auto [it, fresh] =
          index.emplace(std::make_pair(a, b), static_cast<int>(index.size()));
      if (fresh) {
        edge_nodes_.push_back(a);
        edge_nodes_.push_back(b);
      }
      face_edges_[3 * i + j] = it->second;
    }
  }
}

void Bmi::Update() {
  // One time step of GetTimeStep(): to the next multiple of the land-surface
  // step after the start, through every output time on the way.
  ZelmRun& run = Open();
  const double step = run.CS.ETStep, start = run.CS.StartTime;
  const double end = run.CS.Tout[run.CS.NumSteps];
  if (!(run.t < end)) return;
  const double k = std::floor((run.t - start) / step * (1 + 1e-12) + 1e-9);
  UpdateUntil(std::min(end, start + (k + 1) * step));
}

// Snow a coupler wrote through the view of the snowpack since the last
// update goes into the snow stores, and the budget books it as the
// coupler's (as set_value does). A value that is no store is refused.
void Bmi::TakeSnowWrittenThroughView(ZelmRun& run) {
  M& m = *run.model;
  bool written = false;
  for (int i = 0; i < m.NumEle && !written; ++i) {
    const realtype held = m.EleSnowGrnd[i] + m.EleSnowCanopy[i];
    written = !(std::fabs(m.EleSnow[i] - held) <=
                4 * std::numeric_limits<realtype>::epsilon() * std::fabs(held));
  }
  if (!written) return;
  for (int i = 0; i < m.NumEle; ++i) {
    if (!(m.EleSnow[i] >= 0) || !std::isfinite(m.EleSnow[i])) {
      Unknown("snowpack__liquid-equivalent_depth: element " +
              std::to_string(i) + ": expected a store of 0 or more, found " +
              std::to_string(m.EleSnow[i]) + " (written through its view)");
    }
    if (m.EleSnow[i] > kMaxStoreDepth) {
      Unknown("snowpack__liquid-equivalent_depth: element " +
              std::to_string(i) + ": expected a store of at most " +
              Quoted(kMaxStoreDepth) + " m, found " + Quoted(m.EleSnow[i]) +
              " (written through its view)");
    }
  }
  Budget* budget = run.budget.get();
  const realtype* y = N_VGetArrayPointer(run.y.get());
  const double before =
      budget != nullptr ? BudgetStorage(*budget, m, y, nullptr).Total() : 0.0;
  for (int i = 0; i < m.NumEle; ++i) TakeCouplerSnow(m, i);
  if (budget != nullptr) {
    budget->coupler += BudgetStorage(*budget, m, y, nullptr).Total() - before;
  }
}

void Bmi::UpdateUntil(double time) {
  ZelmRun& run = Open();
  if (!(time <= run.CS.Tout[run.CS.NumSteps])) {
    Unknown("update_until: time beyond the end of the run");
  }
  if (time < run.t) {
    Unknown("update_until: time " + std::to_string(time) +
            " lies before the current model time " + std::to_string(run.t) +
            ": the model does not run backwards");
  }
  TakeSnowWrittenThroughView(run);
  run.stop_at = time;
  try {
    while (run.t < time && StepRun(run)) {
    }
  } catch (...) {
    run.stop_at = std::numeric_limits<realtype>::infinity();
    throw;
  }
  run.stop_at = std::numeric_limits<realtype>::infinity();
}

void Bmi::Finalize() {
  if (run_ && run_->opened && !run_->closed && view_memory_) {
    // The memory handed out as views goes to the keeper; the run closes on
    // copies holding the same values.
    if (state_viewed_ && run_->y) {
      VectorPtr copy(N_VClone(run_->y.get()));
      if (copy) {
        N_VScale(1.0, run_->y.get(), copy.get());
        view_memory_->vectors.push_back(std::move(run_->y));
        run_->y = std::move(copy);
      }
    }
    for (auto array : arrays_viewed_) {
      std::vector<realtype>& kept = (*run_->model).*array;
      std::vector<realtype> copy = kept;
      view_memory_->arrays.push_back(std::move(kept));
      kept = std::move(copy);
    }
  }
  state_viewed_ = false;
  arrays_viewed_.clear();
  view_memory_.reset();
  if (run_ && !run_->closed) CloseRun(*run_);
  run_.reset();
}

std::string Bmi::GetComponentName() { return "zelm"; }

int Bmi::GetInputItemCount() {
  return static_cast<int>(GetInputVarNames().size());
}
int Bmi::GetOutputItemCount() {
  return static_cast<int>(GetOutputVarNames().size());
}
std::vector<std::string> Bmi::GetInputVarNames() {
  std::vector<std::string> names;
  for (const Var& v : Variables()) {
    if (v.input) names.emplace_back(v.name);
  }
  return names;
}
std::vector<std::string> Bmi::GetOutputVarNames() {
  std::vector<std::string> names;
  for (const Var& v : Variables()) {
    if (v.output) names.emplace_back(v.name);
  }
  return names;
}

int Bmi::GetVarGrid(std::string name) { return Find(name).grid; }
std::string Bmi::GetVarType(std::string name) {
  Find(name);
  return "double";
}
std::string Bmi::GetVarUnits(std::string name) { return Find(name).units; }
int Bmi::GetVarItemsize(std::string name) {
  Find(name);
  return sizeof(double);
}
int Bmi::GetVarNbytes(std::string name) {
  return Count(Find(name)) * static_cast<int>(sizeof(double));
}
std::string Bmi::GetVarLocation(std::string name) {
  return Find(name).grid == 0 ? "face" : "edge";
}

double Bmi::GetCurrentTime() { return Open().t; }
double Bmi::GetStartTime() { return Open().CS.StartTime; }
double Bmi::GetEndTime() {
  ZelmRun& run = Open();
  return run.CS.Tout[run.CS.NumSteps];
}
std::string Bmi::GetTimeUnits() { return "min"; }
double Bmi::GetTimeStep() { return Open().CS.ETStep; }

int Bmi::Count(const Var& v) {
  const M& m = *Open().model;
  return v.grid == 0 ? m.NumEle : m.NumRiv;
}

// Copies count values (all when inds is null) of a variable into dest.
void Bmi::Read(const Var& v, double* dest, const int* inds, int count) {
  ZelmRun& run = Open();
  M& m = *run.model;
  const int n = Count(v);
  auto at = [&](int k) {
    const int i = inds != nullptr ? inds[k] : k;
    if (i < 0 || i >= n) Unknown(std::string(v.name) + ": index out of range");
    return i;
  };
  if (v.kind == Kind::kEtColumn || v.kind == Kind::kRivFlux ||
      (v.kind == Kind::kArray && !v.input)) {
    // Fluxes as the right-hand side gives them at the current state and
    // time (the solver's last evaluation may lie elsewhere).
    GuardedRhs(run.t, run.y.get(), run.ydot.get(), &m);
    if (m.rhs.error)
      std::rethrow_exception(std::exchange(m.rhs.error, nullptr));
  }
  const realtype* y = N_VGetArrayPointer(run.y.get());
  for (int k = 0; k < count; ++k) {
    const int i = at(k);
    switch (v.kind) {
      case Kind::kState: {
        const int base = BlockStart(m, v.slice);
        dest[k] = y[base + i];
        break;
      }
      case Kind::kHead:
        dest[k] = m.Ele[i].zmin + y[BlockStart(m, v.slice) + i];
        break;
      case Kind::kArray:
        dest[k] = (m.*(v.array))[i];
        break;
      case Kind::kEtColumn:
        dest[k] = m.EleET[i][v.slice];
        break;
      case Kind::kRivFlux:
        dest[k] = m.FluxRiv[i][v.slice];
        break;
      case Kind::kForcing: {
        const ForcingHome h = Home(v.forcing);
        dest[k] =
            Interpolation(&(m.*(h.table))[m.Ele[i].*(h.series) - 1], run.t);
        break;
      }
    }
  }
}

void Bmi::Write(const Var& v, const double* src, const int* inds, int count) {
  ZelmRun& run = Open();
  M& m = *run.model;
  if (!v.input) Unknown(std::string(v.name) + " is not an input variable");
  const int n = Count(v);
  for (int k = 0; k < count; ++k) {
    const int i = inds != nullptr ? inds[k] : k;
    if (i < 0 || i >= n) Unknown(std::string(v.name) + ": index out of range");
    if (!std::isfinite(src[k])) {
      Unknown(std::string(v.name) + ": a value is not a finite number");
    }
    // A forcing within the range the forcing file is held to: beyond it the
    // value describes no weather, and the solver fails on it unexplained.
    if (v.kind == Kind::kForcing && v.forcing != Forcing::kRn) {
      const ForcingQuantity q =
          v.forcing == Forcing::kPrep       ? ForcingQuantity::kPrecipitation
          : v.forcing == Forcing::kTemp     ? ForcingQuantity::kAirTemperature
          : v.forcing == Forcing::kHumidity ? ForcingQuantity::kHumidity
                                            : ForcingQuantity::kWindSpeed;
      const std::string expected = ForcingOutOfRange(q, src[k]);
      if (!expected.empty()) {
        Unknown(std::string(v.name) + ": value " + std::to_string(k) +
                " (index " + std::to_string(i) + "): expected " + expected +
                ", found " + Quoted(src[k]));
      }
    }
    // A store holds no negative water: a depth, thickness or height below 0
    // (a head below the aquifer bottom) has no meaning.
    const double held = v.kind == Kind::kHead ? src[k] - m.Ele[i].zmin : src[k];
    const bool is_store = v.kind == Kind::kState || v.kind == Kind::kHead ||
                          (v.kind == Kind::kArray && v.input);
    if (is_store && held < 0) {
      Unknown(std::string(v.name) + ": value " + std::to_string(k) +
              " (index " + std::to_string(i) +
              "): expected a store of 0 or more, found " +
              std::to_string(src[k]) +
              (v.kind == Kind::kHead ? " (below the aquifer bottom)" : ""));
    }
    // A water table far above the ground describes no aquifer there, as
    // in an initial or a saved state.
    if (v.slice == 2 && v.grid == 0 &&
        (v.kind == Kind::kState || v.kind == Kind::kHead) &&
        !SaturatedHeightInAquifer(m.Ele[i], held)) {
      Unknown(std::string(v.name) + ": value " + std::to_string(k) +
              " (index " + std::to_string(i) +
              "): expected a water table at most twice the element's aquifer "
              "thickness (" +
              Quoted(m.Ele[i].zmax - m.Ele[i].zmin) +
              " m) above its bottom, found " + Quoted(held) + " m above it");
    }
    // Nor more than a lake or an ice sheet holds, which the project's files
    // could not give either: its volume would overflow the budget.
    if (is_store && held > kMaxStoreDepth) {
      Unknown(std::string(v.name) + ": value " + std::to_string(k) +
              " (index " + std::to_string(i) +
              "): expected a store of at most " + Quoted(kMaxStoreDepth) +
              " m" +
              (v.kind == Kind::kHead ? " above the aquifer bottom" : "") +
              ", found " + Quoted(src[k]));
    }
  }
  // A store set from outside changes the water the catchment holds: the
  // budget books the change as the coupler's, so that the balance closes.
  const bool store =
      v.kind == Kind::kState || v.kind == Kind::kHead || v.kind == Kind::kArray;
  Budget* budget = store ? run.budget.get() : nullptr;
  const double before =
      budget != nullptr
          ? BudgetStorage(*budget, m, N_VGetArrayPointer(run.y.get()), nullptr)
                .Total()
          : 0.0;
  switch (v.kind) {
    case Kind::kState:
    case Kind::kHead: {
      realtype* y = N_VGetArrayPointer(run.y.get());
      const int base = BlockStart(m, v.slice);
      for (int k = 0; k < count; ++k) {
        const int i = inds != nullptr ? inds[k] : k;
        // A head becomes the saturated height above the aquifer bottom.
        y[base + i] = v.kind == Kind::kHead ? src[k] - m.Ele[i].zmin : src[k];
      }
      // The integrator's history belongs to the old state: start afresh.
      RestartSolver(run);
      break;
    }
    case Kind::kArray:
      for (int k = 0; k < count; ++k) {
        const int i = inds != nullptr ? inds[k] : k;
        (m.*(v.array))[i] = src[k];
        // The snowpack is the sum of the two snow stores.
        if (v.array == &M::EleSnow) TakeCouplerSnow(m, i);
      }
      break;
    case Kind::kForcing: {
      // The first time, every element gets a series of its own holding the
      // value it reads now; then the values given replace theirs.
      const ForcingHome h = Home(v.forcing);
      std::vector<TSD>& table = m.*(h.table);
      int base = CouplerBase(m, h);
      if (base < 0) {
        base = static_cast<int>(table.size());
        for (int i = 0; i < m.NumEle; ++i) {
          element& e = m.Ele[i];
          TSD s;
          std::strcpy(s.name, kCouplerSeries);
          s.index = base + i + 1;
          s.length = 1;
          s.TS.push_back(
              {0.0, Interpolation(&table[e.*(h.series) - 1], run.t)});
          table.push_back(std::move(s));
          if (v.forcing == Forcing::kWind) m.windH.push_back(e.windH);
          e.*(h.series) = base + i + 1;
        }
        m.*(h.count) = static_cast<int>(table.size());
      }
      for (int k = 0; k < count; ++k) {
        table[base + (inds != nullptr ? inds[k] : k)].TS[0][1] = src[k];
      }
      break;
    }
    case Kind::kEtColumn:
    case Kind::kRivFlux:
      break;
  }
  if (budget != nullptr) {
    budget->coupler +=
        BudgetStorage(*budget, m, N_VGetArrayPointer(run.y.get()), nullptr)
            .Total() -
        before;
  }
}

void Bmi::GetValue(std::string name, void* dest) {
  const Var& v = Find(name);
  Read(v, static_cast<double*>(dest), nullptr, Count(v));
}

void* Bmi::GetValuePtr(std::string name) {
  const Var& v = Find(name);
  ZelmRun& run = Open();
  M& m = *run.model;
  if (!view_memory_) view_memory_ = std::make_shared<ViewMemory>();
  switch (v.kind) {
    case Kind::kState: {
      const int base = BlockStart(m, v.slice);
      state_viewed_ = true;
      return N_VGetArrayPointer(run.y.get()) + base;
    }
    case Kind::kArray: {
      bool known = false;
      for (auto a : arrays_viewed_) known = known || a == v.array;
      if (!known) arrays_viewed_.push_back(v.array);
      return (m.*(v.array)).data();
    }
    default:
      return nullptr;
  }
}

void Bmi::GetValueAtIndices(std::string name, void* dest, int* inds,
                            int count) {
  Read(Find(name), static_cast<double*>(dest), inds, count);
}

void Bmi::SetValue(std::string name, void* src) {
  const Var& v = Find(name);
  Write(v, static_cast<const double*>(src), nullptr, Count(v));
}

void Bmi::SetValueAtIndices(std::string name, int* inds, int count, void* src) {
  Write(Find(name), static_cast<const double*>(src), inds, count);
}

void Bmi::CheckGrid(int grid) {
  Open();
  if (grid != 0 && grid != 1) Unknown("no grid " + std::to_string(grid));
}

int Bmi::GetGridRank(const int grid) {
  CheckGrid(grid);
  return 2;
}
// The number of nodes (BMI 2.0); the faces and edges have their own counts.
int Bmi::GetGridSize(const int grid) { return GetGridNodeCount(grid); }
std::string Bmi::GetGridType(const int grid) {
  CheckGrid(grid);
  return "unstructured";
}
void Bmi::GetGridShape(const int grid, int*) {
  CheckGrid(grid);
  Unknown("an unstructured grid has no shape");
}
void Bmi::GetGridSpacing(const int grid, double*) {
  CheckGrid(grid);
  Unknown("an unstructured grid has no spacing");
}
void Bmi::GetGridOrigin(const int grid, double*) {
  CheckGrid(grid);
  Unknown("an unstructured grid has no origin");
}
// The mesh's nodes, or the river network's own: its segments' end points,
// which are nodes of the mesh (GetRiverNodeMeshNodes).
const nodes& Bmi::GridNode(int grid, int k) const {
  return run_->model->Node[grid == 0 ? k : river_nodes_[k]];
}
void Bmi::GetGridX(const int grid, double* x) {
  const int n = GetGridNodeCount(grid);
  for (int k = 0; k < n; ++k) x[k] = GridNode(grid, k).x;
}
void Bmi::GetGridY(const int grid, double* y) {
  const int n = GetGridNodeCount(grid);
  for (int k = 0; k < n; ++k) y[k] = GridNode(grid, k).y;
}
void Bmi::GetGridZ(const int grid, double* z) {
  const int n = GetGridNodeCount(grid);
  for (int k = 0; k < n; ++k) z[k] = GridNode(grid, k).zmax;
}
int Bmi::GetGridNodeCount(const int grid) {
  CheckGrid(grid);
  return grid == 0 ? run_->model->NumNode
                   : static_cast<int>(river_nodes_.size());
}
std::vector<int> Bmi::GetRiverNodeMeshNodes() {
  Open();
  return river_nodes_;
}
int Bmi::GetGridEdgeCount(const int grid) {
  CheckGrid(grid);
  return grid == 0 ? static_cast<int>(edge_nodes_.size() / 2)
                   : run_->model->NumRiv;
}
int Bmi::GetGridFaceCount(const int grid) {
  CheckGrid(grid);
  return grid == 0 ? run_->model->NumEle : 0;
}
void Bmi::GetGridEdgeNodes(const int grid, int* edge_nodes) {
  CheckGrid(grid);
  if (grid == 0) {
    std::copy(edge_nodes_.begin(), edge_nodes_.end(), edge_nodes);
    return;
  }
  std::copy(river_edge_nodes_.begin(), river_edge_nodes_.end(), edge_nodes);
}
void Bmi::GetGridFaceEdges(const int grid, int* face_edges) {
  CheckGrid(grid);
  if (grid == 0) std::copy(face_edges_.begin(), face_edges_.end(), face_edges);
}
void Bmi::GetGridFaceNodes(const int grid, int* face_nodes) {
  CheckGrid(grid);
  if (grid != 0) return;
  const M& m = *run_->model;
  for (int i = 0; i < m.NumEle; ++i) {
    for (int j = 0; j < 3; ++j) *face_nodes++ = m.Ele[i].node[j] - 1;
  }
}
void Bmi::GetGridNodesPerFace(const int grid, int* nodes_per_face) {
  CheckGrid(grid);
  if (grid != 0) return;
  std::fill_n(nodes_per_face, run_->model->NumEle, 3);
}

}  // namespace zelm

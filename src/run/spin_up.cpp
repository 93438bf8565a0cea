// Spin-up on the project's own forcing: passes of the one run driver (open,
// step, close), each starting from the state the last one ended in, at the
// start of the run.
#include "run/spin_up.hpp"

#include <cmath>
#include <filesystem>
#include <memory>
#include <system_error>

#include "model/budget.hpp"
#include "model/fatal.hpp"
#include "run/run.hpp"

namespace {

struct FileClose {
  void operator()(FILE* fp) const {
    if (fp != nullptr) std::fclose(fp);
  }
};

// Water held by every store kind of the run's model now, m3.
BudgetStores StoredWater(ZelmRun& run) {
  Budget b;
  return BudgetStorage(b, *run.DS(), NV_DATA_S(run.y.get()));
}

// Water moved between two states, m3: the change of every store kind, each
// counted whole, so that water the unsaturated zone takes from the
// saturated zone counts as well as water that leaves the catchment.
double StoreChange(const BudgetStores& a, const BudgetStores& b) {
  return std::fabs(b.surface - a.surface) + std::fabs(b.unsat - a.unsat) +
         std::fabs(b.saturated - a.saturated) +
         std::fabs(b.channel - a.channel) + std::fabs(b.bed - a.bed) +
         std::fabs(b.snow - a.snow) +
         std::fabs(b.interception - a.interception);
}

// Internal steps and convergence failures of the pass whose solver
// statistics `stats` holds (-1 where the file does not say).
struct PassCounts {
  long steps = -1, conv_fails = -1;
};
PassCounts ReadPassCounts(const std::string& stats) {
  PassCounts c;
  std::unique_ptr<FILE, FileClose> fp(std::fopen(stats.c_str(), "r"));
  if (!fp) return c;
  char key[64];
  long value = 0;
  while (std::fscanf(fp.get(), "%63s %ld", key, &value) == 2) {
    const std::string k = key;
    if (k == "steps") c.steps = value;
    if (k == "nonlin_conv_fails") c.conv_fails = value;
  }
  return c;
}

double CatchmentArea(const model_data_structure& m) {
  double a = 0;
  for (int i = 0; i < m.NumEle; ++i) a += std::fabs(m.Ele[i].area);
  return a;
}

}  // namespace

double StorageChangeMmPerDay(double before_m3, double after_m3, double area_m2,
                             double days) {
  if (!(days > 0) || !(area_m2 > 0)) return 0;
  return (after_m3 - before_m3) / area_m2 * 1000 / days;
}

SpinUpResult SpinUp(const std::string& name, const ZelmRoles& roles,
                    const RunOptions& options, FILE* out, FILE* in) {
  namespace fs = std::filesystem;
  const std::string results = ResultPrefix(name, options.output_dir);
  const std::string scratch = results + ".spin-up";
  const std::string base = fs::path(name).filename().string();
  const std::string end_state =
      (fs::path(scratch) / base).string() + ".end.init";
  std::unique_ptr<FILE, FileClose> sink(std::fopen("/dev/null", "w"));
  if (!sink) sink.reset(std::tmpfile());

  // Each pass: no outputs but the last time, no budget file, no waiting at
  // the console; from the second pass on it starts from the last pass's end
  // state at the start of the run.
  RunOptions pass = options;
  pass.spin_up_days = 0;
  pass.output_dir = scratch;
  pass.no_budget = true;
  pass.netcdf = false;
  pass.save_state.clear();
  pass.quiet = true;
  pass.progress = false;
  pass.batch = true;
  pass.check = false;
  pass.spin_up_pass = true;
  // A pass ends where the next begins: a store that the solver's own cut of
  // a step took below zero (the constraints then given up) would leave an
  // end state the next pass refuses; the capped cut keeps the constraints.
  pass.cap_constraint_cuts = true;

  SpinUpResult r;
  double remaining = options.spin_up_days * 1440;  // minutes
  while (remaining > 0) {
    ZelmRun run;
    // The first pass shows the banner and the project's warnings.
    OpenRun(run, name, roles, nullptr, pass, r.cycles == 0 ? out : sink.get(),
            in);
    Control_Data& CS = run.CS;
    const realtype t0 = run.t;
    // One output time at the end of the pass: the land-surface steps run
    // their full length, with nothing written between.
    const realtype end =
        std::min<realtype>(CS.Tout[CS.NumSteps], t0 + remaining);
    CS.Tout = {t0, end};
    CS.NumSteps = 1;
    run.next_output = 0;
    const double area = CatchmentArea(*run.DS());
    const BudgetStores before = StoredWater(run);
    while (StepRun(run)) {
    }
    const BudgetStores after = StoredWater(run);
    const double days = (run.t - t0) / 1440;
    CloseRun(run);
    const PassCounts counts =
        ReadPassCounts((fs::path(scratch) / base).string() + ".stats");
    ++r.cycles;
    r.last_steps = counts.steps;
    if (counts.steps > 0) r.steps += counts.steps;
    r.days += days;
    remaining -= run.t - t0;
    r.change_mm =
        StorageChangeMmPerDay(0, StoreChange(before, after), area, days);
    std::fprintf(
        out,
        "spin-up: pass %d, %.3f days: storage %.1f mm over the "
        "catchment (%+.4f mm/day), its stores changed by %.4f "
        "mm/day (%ld solver steps, %ld convergence failures)\n",
        r.cycles, days, after.Total() / area * 1000,
        StorageChangeMmPerDay(before.Total(), after.Total(), area, days),
        r.change_mm, counts.steps, counts.conv_fails);
    std::fflush(out);
    if (!(days > 0)) break;
    if (std::fabs(r.change_mm) < options.spin_up_tolerance_mm) {
      r.at_rest = true;
      break;
    }
    pass.restart = end_state;
    pass.has_restart_time = true;
    pass.restart_time = t0;
  }

  // The state, beside the project's inputs, complete or not at all.
  r.init = name + ".init";
  std::error_code ec;
  fs::copy_file(end_state, r.init + ".tmp",
                fs::copy_options::overwrite_existing, ec);
  if (!ec) fs::rename(r.init + ".tmp", r.init, ec);
  if (ec) {
    throw ZelmExit(
        Format("\n  Fatal Error: %s: spun-up state: cannot be "
               "written (%s)\n",
               r.init.c_str(), ec.message().c_str()));
  }
  fs::remove_all(scratch, ec);
  if (r.at_rest) {
    std::fprintf(out,
                 "spin-up: at rest after %.3f days (%d passes, %ld solver "
                 "steps, %ld in the last; change %.4f mm/day, below %g): "
                 "wrote %s; a run starts from it with init_type 2 in "
                 "%s.para\n",
                 r.days, r.cycles, r.steps, r.last_steps,
                 std::fabs(r.change_mm), options.spin_up_tolerance_mm,
                 r.init.c_str(), name.c_str());
  } else {
    std::fprintf(out,
                 "spin-up: not at rest after %.3f days (%d passes, %ld "
                 "solver steps, %ld in the last; change %.4f mm/day, above "
                 "%g): wrote %s all the same; a longer --spin-up goes on "
                 "towards rest\n",
                 r.days, r.cycles, r.steps, r.last_steps,
                 std::fabs(r.change_mm), options.spin_up_tolerance_mm,
                 r.init.c_str());
  }
  std::fflush(out);
  return r;
}

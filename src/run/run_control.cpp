// Run control from the command line: output directory, start date, restart,
// saved states, progress and summary.
#include "run/run_control.hpp"

#include <cvodes/cvodes.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <system_error>

#include "io/input_file.hpp"
#include "io/saved_state.hpp"
#include "model/initialize.hpp"
#include "run/run.hpp"

namespace {

[[noreturn]] void Fatal(const std::string& text) {
  throw ZelmExit("\n  Fatal Error: " + text + "\n");
}

std::string Minutes(realtype t) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%g", t);
  return buf;
}

std::string Clock(double seconds) {
  const long s = static_cast<long>(seconds + 0.5);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%02ld:%02ld:%02ld", s / 3600, s / 60 % 60,
                s % 60);
  return buf;
}

}  // namespace

std::optional<CalendarDate> ProjectStartDate(const std::string& name,
                                             const RunOptions& options) {
  if (!options.start_date.empty()) {
    return ParseCalendarDate(options.start_date);
  }
  const std::string path = name + ".start";
  // A named pipe or a device is refused without waiting on it.
  FILE* fp = OpenInputFile(path);
  if (fp == nullptr) {
    // No file, no date. A directory in its place holds no date either, and
    // running on without one would date every result wrongly.
    std::error_code ec;
    if (std::filesystem::is_directory(path, ec)) {
      Fatal(path +
            ": start date: expected a file holding a calendar date, found a "
            "directory");
    }
    return std::nullopt;
  }
  char word[64] = {0};
  const int got = std::fscanf(fp, "%63s", word);
  std::fclose(fp);
  try {
    return ParseCalendarDate(got == 1 ? word : "");
  } catch (const std::invalid_argument& e) {
    Fatal(path + ": start date: " + e.what());
  }
}

namespace {

void Restart(ZelmRun& run) {
  Model_Data DS = run.DS();
  Control_Data& CS = run.CS;
  const std::string& file = run.options.restart;
  // The solver's states dip below 0 by its tolerance (the budget reports
  // stores below -10 abstol); with the exchanges unlimited they go further.
  const realtype floor = run.options.unlimited_exchanges
                             ? -std::numeric_limits<realtype>::max()
                             : -10 * CS.abstol;
  const SavedState s = ReadStateFile(file, DS, NV_DATA_S(run.y.get()), floor);
  ReportPondedSaturatedZones(
      run.console, file,
      PondSaturatedZonesFarAboveTheGround(*DS, NV_DATA_S(run.y.get())));
  if (!s.has_time && !run.options.has_restart_time) {
    Fatal(file +
          ": time: expected the model time of the state (a file written by "
          "zelm holds it; for another give --restart-time=MIN), found none");
  }
  const realtype t =
      run.options.has_restart_time ? run.options.restart_time : s.time;
  const realtype end = CS.Tout[CS.NumSteps];
  if (!(t >= CS.StartTime && t <= end)) {
    Fatal(file + ": time: expected a model time from StartTime (" +
          Minutes(CS.StartTime) + ") to the last output time (" + Minutes(end) +
          "), found " + Minutes(t));
  }
  for (const auto& [slot, acc] : s.accumulators) DS->PrintVar[slot] = acc;
  run.t = t;
}

void ShowProgress(ZelmRun& run, bool force) {
  ProgressLine& p = run.progress;
  if (!p.on) return;
  const auto now = std::chrono::steady_clock::now();
  if (!force && now - p.last_shown < std::chrono::milliseconds(250)) return;
  p.last_shown = now;
  const double wall = std::chrono::duration<double>(now - p.wall_start).count();
  const double span = p.to - p.from;
  const double done = span > 0 ? (run.t - p.from) / span : 1;
  char percent[16];
  std::snprintf(percent, sizeof percent, "%5.1f %%", done * 100);
  std::string line =
      "\r" + std::string(percent) + "  t " + Minutes(run.t) + " min";
  if (run.start_date) line += " (" + DateAfter(*run.start_date, run.t) + ")";
  line += "  wall " + Clock(wall);
  if (done > 0 && done < 1)
    line += "  to go " + Clock(wall * (1 - done) / done);
  line += "   ";
  std::fputs(line.c_str(), p.err);
  std::fflush(p.err);
  p.open_line = true;
}

}  // namespace

SolverCounts ReadSolverCounts(void* mem) {
  SolverCounts c;
  CVodeGetNumSteps(mem, &c.steps);
  CVodeGetNumRhsEvals(mem, &c.rhs);
  CVodeGetNumLinRhsEvals(mem, &c.lin_rhs);
  CVodeGetNumNonlinSolvIters(mem, &c.nonlin);
  CVodeGetNumLinIters(mem, &c.lin);
  CVodeGetNumErrTestFails(mem, &c.err);
  CVodeGetNumNonlinSolvConvFails(mem, &c.conv);
  CVodeGetNumLinSolvSetups(mem, &c.setups);
  return c;
}

std::string ResultPrefix(const std::string& name, const std::string& dir) {
  if (dir.empty()) return name;
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec || !std::filesystem::is_directory(dir)) {
    Fatal(dir + ": output directory: cannot be created (" +
          (ec ? ec.message() : std::string("not a directory")) + ")");
  }
  return (std::filesystem::path(dir) / std::filesystem::path(name).filename())
      .string();
}

void OpenRunControl(ZelmRun& run) {
  ReadRunControl(run);
  StartRunControl(run);
}

void ReadRunControl(ZelmRun& run) {
  run.start_date = ProjectStartDate(run.name, run.options);
  if (!run.options.restart.empty() && run.First()) Restart(run);
}

void StartRunControl(ZelmRun& run) {
  const Control_Data& CS = run.CS;
  if (!run.options.restart.empty()) {
    // The output times up to the state's time were written by the run that
    // saved it; the series cursors stand where that run left them.
    while (run.next_output < CS.NumSteps &&
           CS.Tout[run.next_output + 1] <= run.t) {
      ++run.next_output;
    }
    run.roles.update(run.t, run.DS());
  }
  const realtype end = CS.Tout[CS.NumSteps];
  for (realtype s : run.options.save_state) {
    if (!(s >= CS.StartTime && s <= end)) {
      Fatal(
          "command line: --save-state: expected model times from "
          "StartTime (" +
          Minutes(CS.StartTime) + ") to the last output time (" + Minutes(end) +
          "), found " + Minutes(s));
    }
  }
  // Save points before the start have passed (a restarted run), and so has
  // one at a restart's own time; a fresh run saves its initial state.
  run.next_save = 0;
  const std::vector<double>& save = run.options.save_state;
  while (run.next_save < save.size() && save[run.next_save] <= run.t) {
    if (save[run.next_save] == run.t && run.options.restart.empty() &&
        HasStores(*run.DS()) && run.First()) {
      WriteStateFile(StateFileName(run.results, run.t), *run.DS(),
                     NV_DATA_S(run.y.get()), run.t);
    }
    ++run.next_save;
  }
  run.progress.on = run.options.progress;
  run.progress.from = run.t;
  run.progress.to = end;
  run.progress.wall_start = std::chrono::steady_clock::now();
}

realtype CutAtSavePoint(const ZelmRun& run, realtype t, realtype end) {
  if (run.next_save >= run.options.save_state.size()) return end;
  const realtype s = run.options.save_state[run.next_save];
  return s > t && s < end ? s : end;
}

void SaveDueStates(ZelmRun& run) {
  const std::vector<double>& save = run.options.save_state;
  while (run.next_save < save.size() && save[run.next_save] <= run.t) {
    const realtype s = save[run.next_save++];
    if (s != run.t || !HasStores(*run.DS())) continue;
    // What is still owed goes into the stores; over several processes each
    // part's, and the state is written from the parts.
    SettleCatchUp(run);
    if (run.part) {
      run.part->WriteState(run, StateFileName(run.results, s));
    } else {
      WriteStateFile(StateFileName(run.results, s), *run.DS(),
                     NV_DATA_S(run.y.get()), run.t);
    }
    // The solver starts afresh here, as a run started from this state does.
    RestartSolver(run);
  }
  ShowProgress(run, false);
}

void CloseRunControl(ZelmRun& run) {
  if (HasStores(*run.DS())) {
    SettleCatchUp(run);
    if (run.part) {
      run.part->WriteState(run, run.results + ".end.init");
    } else {
      WriteStateFile(run.results + ".end.init", *run.DS(),
                     NV_DATA_S(run.y.get()), run.t);
    }
  }
  if (!run.progress.on) return;
  ShowProgress(run, true);
  const SolverCounts now = ReadSolverCounts(run.mem.get());
  const SolverCounts& e = run.progress.earlier;
  const double wall =
      std::chrono::duration<double>(std::chrono::steady_clock::now() -
                                    run.progress.wall_start)
          .count();
  const std::string budget = BudgetDiscrepancyText(run);
  std::fprintf(run.progress.err,
               "\rzelm: done in %.1f s wall: %ld internal steps, %ld "
               "right-hand-side evaluations, budget discrepancy %s\n",
               wall, now.steps + e.steps,
               now.rhs + now.lin_rhs + e.rhs + e.lin_rhs,
               budget.empty() ? "not kept" : budget.c_str());
  std::fflush(run.progress.err);
  run.progress.open_line = false;
}

std::string BudgetDiscrepancyText(const ZelmRun& run) {
  if (!run.budget || run.budget->last.empty()) return "";
  // The cumulative columns at the last budget line: the discrepancy last,
  // the total inflow after rain, snow, the three boundary inflows and the
  // inflow of every outlet.
  const std::vector<double>& cum = run.budget->last;
  const double disc = cum.back();
  const std::size_t inflow = 5 + run.budget->outlets.size();
  char buf[96];
  if (inflow < cum.size() && cum[inflow] > 0) {
    std::snprintf(buf, sizeof buf, "%.6g m3 (%.3g %% of the inflow)", disc,
                  100 * disc / cum[inflow]);
  } else {
    std::snprintf(buf, sizeof buf, "%.6g m3", disc);
  }
  return buf;
}

// True when the model holds the stores of a saved state (a model record
// that has been through initialization).
bool HasStores(const model_data_structure& m) {
  const std::size_t n = m.NumEle;
  return m.EleIS.size() == n && m.EleSnowGrnd.size() == n &&
         m.EleSnowCanopy.size() == n && m.EleSnow.size() == n;
}

void RestartSolver(ZelmRun& run) {
  const SolverCounts now = ReadSolverCounts(run.mem.get());
  SolverCounts& e = run.progress.earlier;
  e.steps += now.steps;
  e.rhs += now.rhs;
  e.lin_rhs += now.lin_rhs;
  e.nonlin += now.nonlin;
  e.lin += now.lin;
  e.err += now.err;
  e.conv += now.conv;
  e.setups += now.setups;
  // The budget's integrals go on from their values now.
  // Over several processes each part's own integrals.
  N_Vector quad = SolverQuadrature(run);
  int flag = 0;
  if (quad != nullptr) {
    realtype tq = run.t;
    flag = CVodeGetQuad(run.mem.get(), &tq, quad);
    RestartCatchUp(run, quad);
  }
  if (flag >= 0) flag = CVodeReInit(run.mem.get(), run.t, run.SolverState());
  if (flag >= 0 && quad != nullptr) {
    flag = CVodeQuadReInit(run.mem.get(), quad);
  }
  if (flag < 0) {
    Fatal("solver configuration: CVodeReInit at model time " + Minutes(run.t) +
          ": flag " + std::to_string(flag));
  }
}

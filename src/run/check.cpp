// zelm --check: the whole project read, checked and initialized as a run
// would, then summarised: the mesh, the river network, the classes used,
// the span of the forcing against the run, the output schedule and every
// warning.
#include "run/check.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "model/fatal.hpp"
#include "model/outputs.hpp"
#include "model/series.hpp"
#include "run/run.hpp"
#include "run/run_control.hpp"

namespace {

struct Range {
  realtype lo = std::numeric_limits<realtype>::infinity();
  realtype hi = -std::numeric_limits<realtype>::infinity();
  void Add(realtype v) {
    lo = std::min(lo, v);
    hi = std::max(hi, v);
  }
};

const char* OutletName(int code) {
  switch (code) {
    case -1:
      return "prescribed depth";
    case -2:
      return "prescribed discharge";
    case -3:
      return "normal depth";
    case -4:
      return "critical depth";
  }
  return "invalid outlet code";
}

int DistinctUsed(const model_data_structure& m, int element::*ref) {
  std::vector<int> v;
  for (int i = 0; i < m.NumEle; ++i) v.push_back(m.Ele[i].*ref);
  std::sort(v.begin(), v.end());
  return static_cast<int>(std::unique(v.begin(), v.end()) - v.begin());
}

// What one line of a result file holds, by the rule of the writer: the sum
// of the values at the output times since the last line, divided by the
// interval in minutes. With one output time a minute that is the mean.
std::string LineHolds(const Control_Data& c, int interval) {
  int fewest = -1, most = -1, since = 0;
  for (int k = 1; k <= c.NumSteps; ++k) {
    ++since;
    if (!LineDue(c.Tout[k], interval)) continue;
    // The first line may follow a start between two multiples.
    if (fewest < 0 || since < fewest) fewest = since;
    if (since > most) most = since;
    since = 0;
  }
  if (most < 0) return "no line";
  if (fewest == interval && most == interval) {
    return Format("the mean of its %d min (one output time a minute)",
                  interval);
  }
  if (fewest == most) {
    return Format(
        "the sum of %d value(s) divided by %d: %d/%d of their mean, not the "
        "mean (output times %g min apart)",
        most, interval, most, interval,
        c.NumSteps > 1 ? c.Tout[2] - c.Tout[1] : c.Tout[1] - c.Tout[0]);
  }
  return Format(
      "the sum of %d to %d values divided by %d, not the mean (output times "
      "unevenly spaced)",
      fewest, most, interval);
}

void Summarise(const std::string& name, const model_data_structure& m,
               const Control_Data& c, const std::optional<CalendarDate>& date,
               FILE* out, const std::vector<std::string>& notes,
               const std::vector<std::pair<std::string, int>>& warnings) {
  auto P = [out](const char* fmt, auto... a) {
    if constexpr (sizeof...(a) == 0) {
      std::fputs(fmt, out);  // a text without conversions
    } else {
      std::fprintf(out, fmt, a...);
    }
  };
  P("\nProject %s\n", name.c_str());
  P("  run from %.1f min to %.1f min", c.StartTime, c.Tout[c.NumSteps]);
  if (date) {
    P(" (%s to %s)", DateAfter(*date, c.StartTime).c_str(),
      DateAfter(*date, c.Tout[c.NumSteps]).c_str());
  }
  P("\n");
  realtype area = 0;
  Range ground, bottom, depth;
  for (int i = 0; i < m.NumEle; ++i) {
    const element& e = m.Ele[i];
    area += e.area;
    ground.Add(e.zmax);
    bottom.Add(e.zmin);
    depth.Add(e.zmax - e.zmin);
  }
  P("  elements %d, nodes %d, river segments %d\n", m.NumEle, m.NumNode,
    m.NumRiv);
  P("  catchment area %.6f km2 (%.1f m2)\n", area / 1e6, area);
  P("  ground surface from %.3f to %.3f m\n", ground.lo, ground.hi);
  P("  aquifer bottom from %.3f to %.3f m\n", bottom.lo, bottom.hi);
  P("  aquifer depth from %.3f to %.3f m\n", depth.lo, depth.hi);

  P("River network\n");
  if (m.NumRiv == 0) P("  no river segments\n");
  realtype total = 0, longest = 0;
  int longest_from = 0, longest_count = 0;
  std::string outlets;
  int num_outlets = 0;
  for (int k = 0; k < m.NumRiv; ++k) {
    const river_segment& r = m.Riv[k];
    total += r.Length;
    if (IsOutlet(r)) {
      ++num_outlets;
      outlets += (outlets.empty() ? "" : ", ") + std::string("segment ") +
                 std::to_string(k + 1) + " (" + OutletName(r.down) + ")";
    }
    // The flow path from this segment to its outlet; a loop ends it after
    // as many segments as there are.
    realtype length = 0;
    int count = 0;
    for (int s = k + 1; s >= 1 && count < m.NumRiv; s = m.Riv[s - 1].down) {
      length += m.Riv[s - 1].Length;
      ++count;
    }
    if (length > longest)
      longest = length, longest_from = k + 1, longest_count = count;
  }
  if (m.NumRiv > 0) {
    P("  outlets %d: %s\n", num_outlets, outlets.c_str());
    P("  longest flow path %.1f m (%d segments from segment %d)\n", longest,
      longest_count, longest_from);
    P("  total channel length %.1f m\n", total);
  }

  P("Classes used\n");
  P("  soil %d of %d, geology %d of %d, land cover %d of %d\n",
    DistinctUsed(m, &element::soil), m.NumSoil, DistinctUsed(m, &element::geol),
    m.NumGeol, DistinctUsed(m, &element::LC), static_cast<int>(m.LandC.size()));

  const realtype from = c.StartTime / 1440, to = c.Tout[c.NumSteps] / 1440;
  P("Forcing against the run (day %.3f to day %.3f)\n", from, to);
  struct Group {
    const char* group;
    const std::vector<TSD>* table;
  };
  std::vector<Group> groups;
  for (const ForcingTable& f : kForcingTables)
    groups.push_back({f.what, &(m.*f.table)});
  groups.push_back({"river boundary", &m.TSD_Riv});
  groups.push_back({"element boundary", &m.TSD_EleBC});
  for (const auto& g : groups) {
    if (g.table->empty()) continue;
    Range span;
    int short_series = 0;
    for (const TSD& s : *g.table) {
      if (s.TS.empty()) continue;
      span.Add(s.TS.front()[0]);
      span.Add(s.TS.back()[0]);
      if (s.TS.front()[0] > from || s.TS.back()[0] < to) ++short_series;
    }
    P("  %-17s %3zu series, day %.3f to day %.3f", g.group, g.table->size(),
      span.lo, span.hi);
    if (short_series > 0) {
      P("  (%d not covering the run: the end values hold beyond them)",
        short_series);
    }
    P("\n");
  }

  P("Output schedule (%d output times, the last at %.1f min)\n", c.NumSteps,
    c.Tout[c.NumSteps]);
  std::string off;
  // The files of each interval, for what one of their lines holds.
  std::vector<std::pair<int, std::string>> holds;
  for (int slot = 0; slot < kNumResultFiles; ++slot) {
    int interval = 0;
    if (!ResultOn(c, slot, &interval)) {
      off +=
          std::string(off.empty() ? "" : " ") + kResultOutputs[slot].extension;
      continue;
    }
    int lines = 0;
    for (int k = 1; k <= c.NumSteps; ++k) {
      if (LineDue(c.Tout[k], interval)) ++lines;
    }
    P("  %-10s %8d lines, every %d min\n", kResultOutputs[slot].extension,
      lines, interval);
    auto at = std::find_if(holds.begin(), holds.end(),
                           [&](const auto& h) { return h.first == interval; });
    if (at == holds.end()) at = holds.insert(holds.end(), {interval, ""});
    at->second += std::string(at->second.empty() ? "" : " ") +
                  kResultOutputs[slot].extension;
  }
  if (!off.empty()) P("  switched off: %s\n", off.c_str());
  for (const auto& [interval, files] : holds) {
    P("  a line of %s holds %s\n", files.c_str(),
      LineHolds(c, interval).c_str());
  }

  P("Warnings\n");
  if (warnings.empty() && notes.empty()) P("  none\n");
  for (const std::string& n : notes) P("  %s\n", n.c_str());
  for (const auto& [text, count] : warnings) {
    std::string t = text;
    while (!t.empty() && t.front() == ' ') t.erase(0, 1);
    P("  %s: %d\n", t.c_str(), count);
  }
}

// Mean of a series over [from, to] minutes, sampled at least hourly.
double SeriesMean(const TSD& s, realtype from, realtype to) {
  if (s.TS.empty()) return 0;
  if (!(to > from)) return Interpolation(&s, from);
  const int n = std::clamp(static_cast<int>((to - from) / 60), 1, 100000);
  double sum = 0;
  for (int k = 0; k <= n; ++k) {
    const double w = (k == 0 || k == n) ? 0.5 : 1.0;
    sum += w * Interpolation(&s, from + (to - from) * k / n);
  }
  return sum / n;
}

// A warning when the initial state is far from rest: the recharge over the
// catchment at the start (from the right-hand side at the initial state)
// against the mean precipitation of the run, warned when it is more than
// twice that and 2 mm/day. A water table set at a guessed
// depth under a half-full unsaturated zone draws or gives water at tens of
// millimetres a day, more than the weather brings.
std::string RestNote(const ZelmRoles& roles, Model_Data DS,
                     const Control_Data& c, N_Vector y) {
  if (roles.f == nullptr || !roles.is_sm_et || DS->NumEle < 1 ||
      DS->Recharge.size() < static_cast<std::size_t>(DS->NumEle)) {
    return "";
  }
  VectorPtr ydot(N_VClone(y));
  if (!ydot) return "";
  const realtype t0 = c.StartTime, t1 = c.Tout[c.NumSteps];
  roles.is_sm_et(t0, std::min<realtype>(c.ETStep, t1 - t0), DS, y);
  roles.f(t0, y, ydot.get(), DS);
  std::vector<double> mean(DS->TSD_Prep.size(), -1);
  double area = 0, recharge = 0, rain = 0;
  for (int i = 0; i < DS->NumEle; ++i) {
    const double a = std::fabs(DS->Ele[i].area);
    area += a;
    recharge += a * DS->Recharge[i];
    const int p = DS->Ele[i].prep - 1;
    if (p >= 0 && p < static_cast<int>(mean.size())) {
      if (mean[p] < 0) mean[p] = SeriesMean(DS->TSD_Prep[p], t0, t1);
      rain += a * mean[p];
    }
  }
  if (!(area > 0)) return "";
  recharge = recharge / area * 1000;  // mm/day
  rain = rain / area * 1000;
  // A catchment at rest recharges about what the weather brings, less
  // evaporation and runoff: twice the mean precipitation and 2 mm/day more
  // leave room for a start in a storm.
  if (std::fabs(recharge) <= 2 * rain + 2) return "";
  return Format(
      "initial state far from rest: recharge over the catchment at the "
      "start %.2f mm/day against a mean precipitation of %.2f mm/day "
      "(zelm --spin-up=DAYS brings the stores to rest and writes %s.init)",
      recharge, rain, "<project>");
}

}  // namespace

void CheckProject(const std::string& name, const ZelmRoles& roles,
                  const RunOptions& options, FILE* out, FILE* in) {
  auto model = std::make_unique<model_data_structure>();
  Model_Data DS = model.get();
  RunConsole console;
  console.out = out;
  console.in = in;
  console.dialogue = RunConsole::Dialogue::kBatch;
  Control_Data CS;
  roles.read_alloc(name.c_str(), DS, &CS, console);
  CheckRun(name, *DS, CS);
  if (!options.restart.empty()) CS.init_type = 0;
  SUNContext raw_ctx = nullptr;
  if (SUNContext_Create(nullptr, &raw_ctx) != 0) {
    throw ZelmExit("\n  Fatal Error: solver context: cannot be created\n");
  }
  ContextPtr ctx(raw_ctx);
  const int N = StateSize(*DS);
  DS->DummyY.assign(N, 0.0);
  VectorPtr y(N_VNew_Serial(N, ctx.get()));
  if (!y) throw ZelmExit("\n  Fatal Error: out of memory\n");
  N_VConst(0.0, y.get());
  roles.initialize(name.c_str(), DS, &CS, y.get(), console);
  TableRelease tables(roles, DS, &CS);
  std::vector<std::string> notes;
  const std::string rest = RestNote(roles, DS, CS, y.get());
  if (!rest.empty()) notes.push_back(rest);
  std::fputs("\n", out);
  Summarise(name, *DS, CS, ProjectStartDate(name, options), out, notes,
            console.warnings);
}

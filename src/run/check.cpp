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

#include "io/outputs.hpp"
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

void Summarise(const std::string& name, const model_data_structure& m,
               const Control_Data& c, const std::optional<CalendarDate>& date,
               FILE* out) {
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
    if (r.down < 1) {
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
  for (int slot = 0; slot < kNumResultFiles; ++slot) {
    int interval = 0;
    if (!ResultOn(c, slot, &interval)) {
      off +=
          std::string(off.empty() ? "" : " ") + kResultOutputs[slot].extension;
      continue;
    }
    int lines = 0;
    for (int k = 1; k <= c.NumSteps; ++k) {
      if (std::fmod(std::trunc(c.Tout[k]), interval) == 0) ++lines;
    }
    P("  %-10s %8d lines, every %d min\n", kResultOutputs[slot].extension,
      lines, interval);
  }
  if (!off.empty()) P("  switched off: %s\n", off.c_str());

  P("Warnings\n");
  if (m.warnings.empty()) P("  none\n");
  for (const auto& [text, count] : m.warnings) {
    std::string t = text;
    while (!t.empty() && t.front() == ' ') t.erase(0, 1);
    P("  %s: %d\n", t.c_str(), count);
  }
}

}  // namespace

void CheckProject(const std::string& name, const ZelmRoles& roles,
                  const RunOptions& options, FILE* out, FILE* in) {
  auto model = std::make_unique<model_data_structure>();
  Model_Data DS = model.get();
  DS->out = out;
  DS->in = in;
  DS->dialogue = model_data_structure::Dialogue::kBatch;
  Control_Data CS;
  roles.read_alloc(name.c_str(), DS, &CS);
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
  roles.initialize(name.c_str(), DS, &CS, y.get());
  TableRelease tables(roles, DS, &CS);
  std::fputs("\n", out);
  Summarise(name, *DS, CS, ProjectStartDate(name, options), out);
}

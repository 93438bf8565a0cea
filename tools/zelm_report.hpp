// The run report: the outlet hydrograph and the water balance of a
// finished run. Summarize(PROJECT) reads the project files and the result
// files of a run of PROJECT (the name that zelm was given); Print() shows
//  - the outlet hydrograph: peak discharge, time of peak, volume;
//  - the water balance of the run: rain and snow in; canopy evaporation,
//    transpiration, ground evaporation, outlet discharge and boundary fluxes
//    out; the change of every store; the residual as a fraction of the input.
//
// When the run wrote the model's own budget ("<project>.budget"), the
// balance is taken from it: its terms are integrated along the solution, so
// the residual is the solver's own. Otherwise it is rebuilt as follows.
//
// The model's own reader and initialization give the geometry, the
// calibrated parameters and the initial state. Precipitation is summed the
// way the land-surface step samples it (at the start of each step, held for
// the step). The other terms come from the result files, whose lines hold
// interval sums of the values at the output times divided by the interval;
// the report turns every line back into the mean of its samples. Boundary
// fluxes are not written by the model: the report evaluates the model's
// right-hand side at the states of the result files and sums the fluxes
// across the domain-boundary edges. Rates between output times are taken as
// linear (trapezoids), so the residual reflects the output spacing and the
// six decimals of the result files as well as the model's own balance.
#pragma once

#include <sundials/sundials_context.h>
#include <sys/types.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "io/calendar.hpp"
#include "model/flux_laws.hpp"
#include "model/outputs.hpp"
#include "model/zelm.hpp"

namespace zelm_report {

struct FileCloser {
  void operator()(FILE* f) const {
    if (f) std::fclose(f);
  }
};
using File = std::unique_ptr<FILE, FileCloser>;

[[noreturn]] inline void Fail(const std::string& what) {
  throw std::runtime_error(what);
}

// One result file, read line by line: the time, then one value per object,
// every field followed by a tab.
class ResultFile {
 public:
  ResultFile(const std::string& path, int objects)
      : path_(path), objects_(objects), f_(std::fopen(path.c_str(), "r")) {
    if (!f_) Fail(path + ": cannot be opened (was the run made?)");
  }
  ~ResultFile() { std::free(buf_); }
  ResultFile(const ResultFile&) = delete;
  ResultFile& operator=(const ResultFile&) = delete;

  // Next line into time and values; false at the end of the file.
  bool Next(double* time, std::vector<double>* values) {
    const ssize_t n = getline(&buf_, &cap_, f_.get());
    if (n < 0) return false;
    ++line_;
    char* p = buf_;
    values->resize(objects_);
    for (int k = 0; k <= objects_; ++k) {
      errno = 0;
      char* end = nullptr;
      const double v = std::strtod(p, &end);
      if (end == p || errno == ERANGE || *end != '\t') {
        Fail(path_ + ": line " + std::to_string(line_) + ": expected " +
             std::to_string(objects_ + 1) + " tab-ended fields, field " +
             std::to_string(k + 1) + " is not one");
      }
      if (k == 0) {
        *time = v;
      } else {
        (*values)[k - 1] = v;
      }
      p = end + 1;
    }
    if (*p != '\n') {
      Fail(path_ + ": line " + std::to_string(line_) + ": more than " +
           std::to_string(objects_ + 1) + " fields");
    }
    return true;
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  int objects_;
  File f_;
  char* buf_ = nullptr;
  size_t cap_ = 0;
  int line_ = 0;
};

// Turns a written line back into the mean of the values added to it: the
// line holds their sum divided by the interval, and the samples are the
// output times since the previous line.
class Lines {
 public:
  Lines(const Control_Data& c, int interval)
      : tout_(c.Tout), interval_(interval), prev_(c.Tout.front()) {
    if (interval < 1) Fail("an output interval below one minute");
  }
  // Factor for the line at time t; also sets the line's span (minutes).
  double Factor(double t) {
    int n = 0;
    // Times are written with six decimals.
    while (next_ < tout_.size() && tout_[next_] <= t + 1e-6) ++next_, ++n;
    span_ = t - prev_;
    prev_ = t;
    if (n == 0)
      Fail("a result line at time " + std::to_string(t) +
           " matches no output time of the run control");
    return static_cast<double>(interval_) / n;
  }
  double span() const { return span_; }

 private:
  const std::vector<realtype>& tout_;
  int interval_;
  std::size_t next_ = 1;
  double prev_;
  double span_ = 0;
};

// A rate sampled at the line times (per day), integrated over the run in
// days: trapezoids between lines, the first line's value over the first
// interval.
struct Integral {
  double total = 0;
  bool started = false;
  double last_t = 0, last_v = 0;
  void Add(double t, double v, double span_minutes) {
    if (!started) {
      total += v * span_minutes / 1440;
    } else {
      total += 0.5 * (v + last_v) * (t - last_t) / 1440;
    }
    started = true;
    last_t = t;
    last_v = v;
  }
};

// The model's own budget of the run ("<project>.budget", written beside the
// result files): its cumulative columns at the last line. Its terms are
// integrated along the solution, so its balance closes to the solver's
// tolerance.
struct BudgetTotals {
  bool present = false;
  double time = 0;                           // minutes, of the last line
  double rain = 0, snow = 0, in = 0;         // in: boundary and outlet inflow
  double et[3] = {0, 0, 0};                  // canopy, transpiration, ground
  double outlet = 0, out = 0;                // out: boundary outflow
  double shortfall = 0;                      // prescribed outflow not delivered
  double change[7] = {0, 0, 0, 0, 0, 0, 0};  // surface ... interception
  double discrepancy = 0, integration = 0, deficit = 0;
  double Input() const { return rain + snow + in; }
};

// Reads the last line of a budget file; `present` stays false when there is
// no such file. A file without a complete line is an error.
inline BudgetTotals ReadBudget(const std::string& path) {
  BudgetTotals b;
  File f(std::fopen(path.c_str(), "r"));
  if (!f) return b;
  std::vector<std::string> lines;
  {
    char* buf = nullptr;
    size_t cap = 0;
    ssize_t n;
    while ((n = getline(&buf, &cap, f.get())) > 0) {
      if (buf[n - 1] == '\n') lines.emplace_back(buf, n - 1);
    }
    std::free(buf);
  }
  if (lines.size() < 2) Fail(path + ": expected a header and a line");
  auto split = [](const std::string& line) {
    std::vector<std::string> v;
    std::size_t start = 0;
    for (;;) {
      const std::size_t tab = line.find('\t', start);
      v.push_back(line.substr(start, tab - start));
      if (tab == std::string::npos) return v;
      start = tab + 1;
    }
  };
  const std::vector<std::string> names = split(lines.front());
  const std::vector<std::string> values = split(lines.back());
  if (names.size() != values.size())
    Fail(path + ": the last line does not have a field per column");
  auto value = [&](std::size_t k) {
    return std::strtod(values[k].c_str(), nullptr);
  };
  auto ends = [](const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() &&
           s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
  };
  b.present = true;
  b.time = value(0);
  const char* stores[7] = {"surface", "unsat", "saturated",   "channel",
                           "bed",     "snow",  "interception"};
  for (std::size_t k = 1; k < names.size(); ++k) {
    const std::string& n = names[k];
    const double v = value(k);
    if (n == "deficit_m3") b.deficit = v;
    if (n.rfind("cum_", 0) != 0) continue;
    const std::string c = n.substr(4);
    if (c == "rain_m3") b.rain = v;
    if (c == "snow_m3") b.snow = v;
    if (c == "head_bc_in_m3" || c == "surf_bc_in_m3" || c == "sub_bc_in_m3" ||
        (c.rfind("outlet", 0) == 0 && ends(c, "_in_m3")))
      b.in += v;
    if (c == "canopy_evap_m3") b.et[0] = v;
    if (c == "transpiration_m3") b.et[1] = v;
    if (c == "ground_evap_m3") b.et[2] = v;
    if (c.rfind("outlet", 0) == 0 && ends(c, "_out_m3")) b.outlet += v;
    if (c == "head_bc_out_m3" || c == "surf_bc_out_m3" || c == "sub_bc_out_m3")
      b.out += v;
    if (ends(c, "_short_m3")) b.shortfall += v;
    for (int s = 0; s < 7; ++s)
      if (c == std::string("d_") + stores[s] + "_m3") b.change[s] = v;
    if (c == "discrepancy_m3") b.discrepancy = v;
    if (c == "integration_m3") b.integration = v;
  }
  return b;
}

struct Volumes {  // m3
  double surf = 0, unsat = 0, gw = 0, river = 0, bed = 0, snow = 0, is = 0;
  double Total() const { return surf + unsat + gw + river + bed + snow + is; }
};

// What the report finds. Volumes in m3, times in minutes, discharges in
// m3/day.
struct Summary {
  std::string project;
  int elements = 0, segments = 0;
  double area = 0;  // m2
  double start_time = 0, end_time = 0, last_line = 0;
  // Calendar date of model time 0 from <project>.start, when it exists.
  std::optional<CalendarDate> start_date;
  std::vector<int> outlets;  // 1-based outlet segments
  double peak = 0, peak_time = 0, outlet_volume = 0;
  double rain = 0, snow = 0, boundary_in = 0, boundary_out = 0;
  double et[3] = {0, 0, 0};  // canopy, transpiration, ground
  Volumes start, end;
  BudgetTotals budget;  // the model's own budget, when the run wrote one
  double Input() const { return rain + snow + boundary_in; }
  double Output() const {
    return et[0] + et[1] + et[2] + outlet_volume + boundary_out;
  }
  double Change() const { return end.Total() - start.Total(); }
  double Residual() const { return Input() - Output() - Change(); }
};

struct Geometry {
  std::vector<double> area, porosity;      // per element
  std::vector<double> plan, bed_porosity;  // per segment: W * Length
  std::vector<int> outlets;                // 0-based outlet segments
  double total_area = 0;
};

inline Geometry Derive(const model_data_structure& m) {
  Geometry g;
  for (int i = 0; i < m.NumEle; ++i) {
    g.area.push_back(m.Ele[i].area);
    g.porosity.push_back(m.Ele[i].Porosity);
    g.total_area += m.Ele[i].area;
  }
  for (int k = 0; k < m.NumRiv; ++k) {
    const river_segment& r = m.Riv[k];
    const int order = m.Riv_Shape[r.shape - 1].interpOrd;
    const double w = EquivalentWidth(order, r.depth, r.coeff);
    g.plan.push_back(w * r.Length);
    g.bed_porosity.push_back(m.Ele[BedEleIdx(m, k)].Porosity);
    if (IsOutlet(r)) g.outlets.push_back(k);
  }
  return g;
}

inline Volumes Storage(const model_data_structure& m, const Geometry& g,
                       const double* y, const double* snow, const double* is) {
  Volumes v;
  for (int i = 0; i < m.NumEle; ++i) {
    v.surf += g.area[i] * y[SurfIdx(m, i)];
    v.unsat += g.area[i] * g.porosity[i] * y[UnsatIdx(m, i)];
    v.gw += g.area[i] * g.porosity[i] * y[GWIdx(m, i)];
    v.snow += g.area[i] * snow[i];
    v.is += g.area[i] * is[i];
  }
  for (int k = 0; k < m.NumRiv; ++k) {
    v.river += g.plan[k] * y[RivStgIdx(m, k)];
    v.bed += g.plan[k] * g.bed_porosity[k] * y[RivBedIdx(m, k)];
  }
  return v;
}

// Precipitation over the run, as the land-surface step takes it: each step
// samples the element's series at its start and holds the rate, split into
// snow and rain by the temperature at that time.
inline void Precipitation(model_data_structure& m, const Control_Data& c,
                          const Geometry& g, double* rain, double* snow) {
  // Elements sharing a precipitation and a temperature series share a rate.
  std::vector<double> group(static_cast<std::size_t>(m.NumPrep) * m.NumTemp);
  for (int i = 0; i < m.NumEle; ++i) {
    const element& e = m.Ele[i];
    if (e.prep < 1 || e.prep > m.NumPrep || e.temp < 1 || e.temp > m.NumTemp)
      Fail("element " + std::to_string(i + 1) + ": no such forcing series");
    group[(e.prep - 1) * m.NumTemp + (e.temp - 1)] += g.area[i];
  }
  *rain = *snow = 0;
  realtype t = c.StartTime;
  for (int k = 1; k <= c.NumSteps; ++k) {
    while (c.Tout[k] > t) {
      const realtype end = t + c.ETStep >= c.Tout[k] ? c.Tout[k] : t + c.ETStep;
      const double days = (end - t) / 1440;
      for (int p = 0; p < m.NumPrep; ++p) {
        const double rate = Interpolation(&m.TSD_Prep[p], t);
        for (int q = 0; q < m.NumTemp; ++q) {
          const double a = group[p * m.NumTemp + q];
          if (a == 0) continue;
          const double temp = Interpolation(&m.TSD_Temp[q], t);
          const double frac = SnowFraction(temp);
          *snow += a * rate * frac * days;
          *rain += a * rate * (1 - frac) * days;
        }
      }
      t = end;
      update(t, &m);
    }
  }
  // Leave the cursors where a run starts, for the evaluations that follow.
  for (const ForcingTable& f : kForcingTables)
    for (TSD& s : m.*f.table) s.iCounter = 0;
}

// The state and derivative vectors of the evaluations, with their context.
struct Vectors {
  SUNContext ctx = nullptr;
  N_Vector y = nullptr, ydot = nullptr;
  explicit Vectors(int n) {
    if (SUNContext_Create(nullptr, &ctx) == 0) {
      y = N_VNew_Serial(n, ctx);
      ydot = N_VNew_Serial(n, ctx);
    }
    if (!y || !ydot) {
      Release();
      Fail("state vectors cannot be created");
    }
  }
  ~Vectors() { Release(); }
  Vectors(const Vectors&) = delete;
  Vectors& operator=(const Vectors&) = delete;
  void Release() {
    if (y) N_VDestroy_Serial(y);
    if (ydot) N_VDestroy_Serial(ydot);
    if (ctx) SUNContext_Free(&ctx);
    y = ydot = nullptr;
  }
};

inline std::string Minutes(double t) {
  char b[64];
  std::snprintf(b, sizeof b, "%.1f min (day %.3f)", t, t / 1440);
  return b;
}

// `results` is the prefix of the result files, the statistics and the
// budget: the project name itself, or DIR/<last part of the name> for a run
// made with --output-dir=DIR.
inline Summary Summarize(const std::string& name,
                         const std::string& results_prefix = "") {
  const std::string& results = results_prefix.empty() ? name : results_prefix;
  model_data_structure m;
  Control_Data c;
  File null_out(std::fopen("/dev/null", "w"));
  File null_in(std::fopen("/dev/null", "r"));
  if (!null_out || !null_in) Fail("/dev/null cannot be opened");
  RunConsole console;
  console.out = null_out.get();
  console.in = null_in.get();

  read_alloc(name.c_str(), &m, &c, console);
  if (m.UnsatMode != 2)
    Fail(name + ".para: the report needs unsaturated mode 2");
  const int N = StateSize(m);
  Vectors vec(N);
  N_Vector y = vec.y, ydot = vec.ydot;
  m.DummyY.assign(N, 0.0);
  initialize(name.c_str(), &m, &c, y, console);

  const int ne = m.NumEle, nr = m.NumRiv;
  const Geometry g = Derive(m);
  std::vector<double> snow0(ne), is0(ne);
  for (int i = 0; i < ne; ++i) {
    snow0[i] = m.EleSnowGrnd[i] + m.EleSnowCanopy[i];
    is0[i] = m.EleIS[i];
  }
  const std::vector<double> y0(N_VGetArrayPointer(y),
                               N_VGetArrayPointer(y) + N);
  const Volumes start = Storage(m, g, y0.data(), snow0.data(), is0.data());

  double rain = 0, snowfall = 0;
  Precipitation(m, c, g, &rain, &snowfall);

  auto need = [&](int on, const char* what) {
    if (on != 1)
      Fail(name + ".para: the report needs the " + std::string(what) +
           " results switched on");
  };
  need(c.gwD, "groundwater");
  need(c.surfD, "surface water");
  need(c.usD, "unsaturated zone");
  need(c.rivStg, "river stage");
  need(c.snowD, "snow");
  need(c.IsD, "interception");
  need(c.et[0] && c.et[1] && c.et[2] ? 1 : 0, "evapotranspiration");
  need(c.rivFlx[1], "river discharge (flux 1)");
  const int state_intv = c.gwDInt;
  if (c.surfDInt != state_intv || c.usDInt != state_intv ||
      c.rivStgInt != state_intv || c.snowDInt != state_intv ||
      c.IsDInt != state_intv)
    Fail(name + ".para: the report needs one interval for all stores");

  // Evapotranspiration: area-weighted sums of each component.
  double et[3] = {0, 0, 0};
  for (int k = 0; k < 3; ++k) {
    ResultFile f(ResultFileName(results, kSlotEt0 + k), ne);
    Lines lines(c, c.etInt);
    Integral in;
    double t;
    std::vector<double> v;
    while (f.Next(&t, &v)) {
      const double factor = lines.Factor(t);
      double sum = 0;
      for (int i = 0; i < ne; ++i) sum += g.area[i] * v[i] * factor;
      in.Add(t, sum, lines.span());
    }
    et[k] = in.total;
  }

  // Outlet hydrograph.
  double peak = 0, peak_t = c.StartTime, last_q_t = c.StartTime;
  Integral outlet;
  {
    ResultFile f(ResultFileName(results, kSlotRivFlux + kRivDischarge), nr);
    Lines lines(c, c.rivFlxInt);
    double t;
    std::vector<double> v;
    while (f.Next(&t, &v)) {
      const double factor = lines.Factor(t);
      double q = 0;
      for (int k : g.outlets) q += v[k] * factor;
      if (q > peak) peak = q, peak_t = t;
      outlet.Add(t, q, lines.span());
      last_q_t = t;
    }
  }

  // Stores at the end, and the boundary fluxes at every written state.
  Volumes end;
  Integral bnd_out, bnd_in;
  double last_state_t = c.StartTime;
  {
    ResultFile gw(ResultFileName(results, kSlotGW), ne),
        surf(ResultFileName(results, kSlotSurf), ne),
        unsat(ResultFileName(results, kSlotUnsat), ne),
        stage(ResultFileName(results, kSlotStage), nr),
        bed(ResultFileName(results, kSlotRbed), nr),
        snow(ResultFileName(results, kSlotSnow), ne),
        is(ResultFileName(results, kSlotIS), ne);
    Lines lines(c, state_intv);
    std::vector<double> snow_v, is_v;
    double* yy = N_VGetArrayPointer(y);
    int written = 0;
    // Each store's file and where its values go in the state vector.
    struct Store {
      ResultFile* file;
      int first;  // state entry of the first object, -1 for land stores
      std::vector<double>* into;
    };
    std::vector<double> values;
    const Store stores[] = {{&gw, GWIdx(m, 0), &values},
                            {&surf, SurfIdx(m, 0), &values},
                            {&unsat, UnsatIdx(m, 0), &values},
                            {&stage, RivStgIdx(m, 0), &values},
                            {&bed, RivBedIdx(m, 0), &values},
                            {&snow, -1, &snow_v},
                            {&is, -1, &is_v}};
    for (;;) {
      double t[7];
      int lines_read = 0;
      for (int s = 0; s < 7; ++s) {
        const Store& st = stores[s];
        if (!st.file->Next(&t[s], st.into)) continue;
        ++lines_read;
        if (st.first >= 0)
          std::copy(st.into->begin(), st.into->end(), yy + st.first);
      }
      if (lines_read == 0) break;
      if (lines_read != 7 || std::count(t, t + 7, t[0]) != 7)
        Fail(name +
             ": the result files of the stores do not have the same "
             "lines");
      const double factor = lines.Factor(t[0]);
      for (int k = 0; k < N; ++k) yy[k] *= factor;
      for (double& s : snow_v) s *= factor;
      for (double& s : is_v) s *= factor;
      f(t[0], y, ydot, &m);
      double out = 0, in = 0;
      for (int i = 0; i < ne; ++i) {
        const element& e = m.Ele[i];
        for (int j = 0; j < 3; ++j) {
          if (e.nabr[j] >= 1) continue;
          for (double q : {m.FluxSurf[i][j], m.FluxSub[i][j]}) {
            if (q > 0) out += q;
            if (q < 0) in -= q;
          }
        }
      }
      bnd_out.Add(t[0], out, lines.span());
      bnd_in.Add(t[0], in, lines.span());
      end = Storage(m, g, yy, snow_v.data(), is_v.data());
      last_state_t = t[0];
      ++written;
    }
    if (written == 0) Fail(results + ": the result files hold no lines");
  }

  Summary r;
  r.project = name;
  r.elements = ne;
  r.segments = nr;
  r.area = g.total_area;
  r.start_time = c.StartTime;
  r.end_time = c.Tout[c.NumSteps];
  r.last_line = std::min(last_state_t, last_q_t);
  for (int k : g.outlets) r.outlets.push_back(k + 1);
  r.peak = peak;
  r.peak_time = peak_t;
  r.outlet_volume = outlet.total;
  r.rain = rain;
  r.snow = snowfall;
  r.boundary_in = bnd_in.total;
  r.boundary_out = bnd_out.total;
  for (int k = 0; k < 3; ++k) r.et[k] = et[k];
  r.start = start;
  r.end = end;
  r.budget = ReadBudget(results + ".budget");
  if (FILE* fp = std::fopen((name + ".start").c_str(), "r")) {
    char word[64] = {0};
    const bool got = std::fscanf(fp, "%63s", word) == 1;
    std::fclose(fp);
    try {
      if (got) r.start_date = ParseCalendarDate(word);
    } catch (const std::invalid_argument&) {
      Fail(name + ".start: expected a date as YYYY-MM-DD or YYYY-MM-DDTHH:MM");
    }
  }
  FreeData(&m, &c);
  return r;
}

// Prints the report of a summary.
inline void Print(const Summary& r, FILE* out) {
  const double area = r.area;
  auto mm = [area](double v) { return v / area * 1000; };
  std::fprintf(out, "Project %s\n", r.project.c_str());
  std::fprintf(out,
               "  %d elements, %d river segments, catchment area %.4f km2\n",
               r.elements, r.segments, area / 1e6);
  std::fprintf(out, "  run from %s to %s\n", Minutes(r.start_time).c_str(),
               Minutes(r.end_time).c_str());
  if (r.start_date) {
    std::fprintf(out, "  dates from %s to %s\n",
                 DateAfter(*r.start_date, r.start_time).c_str(),
                 DateAfter(*r.start_date, r.end_time).c_str());
  }
  if (r.last_line < r.end_time)
    std::fprintf(out,
                 "  note: the last result line (%s) comes before the end of "
                 "the run\n",
                 Minutes(r.last_line).c_str());

  std::fprintf(out, "\nOutlet hydrograph (segment");
  for (int k : r.outlets) std::fprintf(out, " %d", k);
  std::fprintf(out, ")\n");
  std::fprintf(out, "  peak discharge   %12.6f m3/s  (%.3f m3/day)\n",
               r.peak / 86400, r.peak);
  std::fprintf(out, "  time of peak     %s\n", Minutes(r.peak_time).c_str());
  std::fprintf(out, "  volume           %12.3f m3    (%.3f mm)\n",
               r.outlet_volume, mm(r.outlet_volume));

  auto row = [&](const char* what, double v) {
    std::fprintf(out, "  %-34s %14.3f %10.3f\n", what, v, mm(v));
  };
  // The balance: from the model's own budget when the run wrote one, else
  // from the result files.
  const BudgetTotals& b = r.budget;
  const double rain = b.present ? b.rain : r.rain;
  const double snow = b.present ? b.snow : r.snow;
  const double bnd_in = b.present ? b.in : r.boundary_in;
  const double et[3] = {b.present ? b.et[0] : r.et[0],
                        b.present ? b.et[1] : r.et[1],
                        b.present ? b.et[2] : r.et[2]};
  const double outlet = b.present ? b.outlet : r.outlet_volume;
  const double bnd_out = b.present ? b.out : r.boundary_out;
  const double s0[7] = {r.start.surf, r.start.unsat, r.start.gw, r.start.river,
                        r.start.bed,  r.start.snow,  r.start.is};
  const double e0[7] = {r.end.surf, r.end.unsat, r.end.gw, r.end.river,
                        r.end.bed,  r.end.snow,  r.end.is};
  double s1[7];
  for (int k = 0; k < 7; ++k) s1[k] = b.present ? s0[k] + b.change[k] : e0[k];
  const double input = rain + snow + bnd_in;
  double total0 = 0, total1 = 0;
  for (int k = 0; k < 7; ++k) total0 += s0[k], total1 += s1[k];
  const double residual =
      b.present ? b.discrepancy
                : input - (et[0] + et[1] + et[2] + outlet + bnd_out) -
                      (total1 - total0);

  std::fprintf(out, "\n%-37s%14s %10s\n", "Water balance of the run", "m3",
               "mm");
  if (b.present) {
    std::fprintf(out,
                 "  (the model's budget %s.budget, integrated along the "
                 "solution, to %s)\n",
                 r.project.c_str(), Minutes(b.time).c_str());
  }
  std::fprintf(out, " in\n");
  row("rain", rain);
  row("snow", snow);
  row("boundary inflow", bnd_in);
  std::fprintf(out, " out\n");
  row("canopy evaporation", et[0]);
  row("transpiration", et[1]);
  row("evaporation from the ground", et[2]);
  row("outlet discharge", outlet);
  row("boundary outflow", bnd_out);
  std::fprintf(out, " %-36s%14s %10s %16s %14s\n", "storage change", "m3", "mm",
               "start", "end");
  auto store = [&](const char* what, double a, double z) {
    std::fprintf(out, "  %-34s %14.3f %10.3f %16.3f %14.3f\n", what, z - a,
                 mm(z - a), a, z);
  };
  const char* names[7] = {"surface water",  "unsaturated zone", "groundwater",
                          "river channels", "river beds",       "snow",
                          "interception"};
  for (int k = 0; k < 7; ++k) store(names[k], s0[k], s1[k]);
  store("total", total0, total1);
  std::fprintf(out, "\n");
  row("residual (in - out - change)", residual);
  std::fprintf(out, "  residual as a fraction of the input: %.3e\n",
               input > 0 ? residual / input : 0.0);
  if (b.present) {
    row("of it: integrator's uptake", b.integration);
    row("prescribed outflow not delivered", b.shortfall);
    row("water missing from negative stores", b.deficit);
  }
}

}  // namespace zelm_report

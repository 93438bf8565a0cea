// NetCDF result file (see netcdf_output.hpp): NetCDF-4, CF conventions with
// the UGRID mesh conventions.
#include "io/netcdf_output.hpp"

#include <netcdf.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "io/outputs.hpp"
#include "model/budget.hpp"

namespace {

// What each result slot holds, in slot order: variable name, long name,
// units, CF standard name (empty where CF has none for the quantity).
struct ResultMeta {
  const char* name;
  const char* long_name;
  const char* units;
  const char* standard_name;
};
constexpr ResultMeta kResultMeta[kNumResultFiles] = {
    {"groundwater_height", "height of the water table above the aquifer bottom",
     "m", ""},
    {"surface_water_depth", "ponded surface water depth", "m", ""},
    {"canopy_evaporation", "evaporation from the canopy", "m day-1", ""},
    {"transpiration", "transpiration", "m day-1", ""},
    {"ground_evaporation", "evaporation from the ground", "m day-1", ""},
    {"interception_storage", "interception storage", "m", ""},
    {"snow_storage", "snow water equivalent on the ground and in the canopy",
     "m", ""},
    {"channel_inflow",
     "channel inflow from upstream segments (negative into the segment)",
     "m3 day-1", ""},
    {"channel_discharge", "channel discharge downstream or through the outlet",
     "m3 day-1", "water_volume_transport_in_river_channel"},
    {"overland_exchange_left",
     "overland exchange with the left bank element (positive from river to "
     "element)",
     "m3 day-1", ""},
    {"overland_exchange_right",
     "overland exchange with the right bank element (positive from river to "
     "element)",
     "m3 day-1", ""},
    {"channel_groundwater_exchange_left",
     "groundwater exchange of the channel with the left bank element",
     "m3 day-1", ""},
    {"channel_groundwater_exchange_right",
     "groundwater exchange of the channel with the right bank element",
     "m3 day-1", ""},
    {"channel_bed_leakage", "leakage from the channel into its bed", "m3 day-1",
     ""},
    {"bed_groundwater_exchange_left",
     "groundwater exchange of the river bed with the left bank element",
     "m3 day-1", ""},
    {"bed_groundwater_exchange_right",
     "groundwater exchange of the river bed with the right bank element",
     "m3 day-1", ""},
    {"bed_outflow", "bed flow to the bed of the downstream segment", "m3 day-1",
     ""},
    {"bed_inflow", "bed inflow from upstream beds (negative into the segment)",
     "m3 day-1", ""},
    {"river_stage", "river stage above the channel bed", "m", ""},
    {"unsaturated_storage",
     "unsaturated-zone storage as a thickness of filled pore space", "m", ""},
    {"recharge", "recharge from the unsaturated to the saturated zone",
     "m day-1", ""},
    {"bed_water_table",
     "water table beneath the river bed above its aquifer bottom", "m", ""},
    {"infiltration", "infiltration into the unsaturated zone", "m day-1", ""},
};

// The switch and interval of a slot, as the text writer reads them.
// Adds the values of a slot at this output time to its sums.
void AddValues(int slot, const model_data_structure& m, const realtype* y,
               std::vector<double>& sum) {
  const int n = static_cast<int>(sum.size());
  const int threads = TeamFor(m.par.threads, n, m.par.fieldsPerThread);
#pragma omp parallel for num_threads(threads) schedule(static) if (threads > 1)
  for (int j = 0; j < n; ++j) sum[j] += ResultValue(slot, m, y, j);
}

// A line is due when the whole minutes of the time are a multiple of the
// interval: the same times as the text files.
bool EndsInterval(realtype t, int interval) {
  return std::fmod(std::trunc(t), static_cast<realtype>(interval)) == 0.0;
}

}  // namespace

std::string NetcdfTimeUnits(const std::optional<CalendarDate>& d) {
  if (!d) return "minutes";
  char text[64];
  std::snprintf(text, sizeof text, "minutes since %04d-%02d-%02d %02d:%02d:00",
                d->year, d->month, d->day, d->hour, d->minute);
  return text;
}

void NetcdfOutput::Check(int status, const std::string& what) const {
  if (status == NC_NOERR) return;
  throw ZelmExit("\n  Fatal Error: " + settings_.path +
                 ": NetCDF result file: " + what + ": " + nc_strerror(status) +
                 "\n");
}

namespace {

void PutText(int ncid, int var, const char* name, const std::string& value,
             int* status) {
  if (*status == NC_NOERR && !value.empty()) {
    *status = nc_put_att_text(ncid, var, name, value.size(), value.c_str());
  }
}

void PutInt(int ncid, int var, const char* name, int value, int* status) {
  if (*status == NC_NOERR) {
    *status = nc_put_att_int(ncid, var, name, NC_INT, 1, &value);
  }
}

}  // namespace

NetcdfOutput::NetcdfOutput(const NetcdfSettings& settings,
                           const model_data_structure& m, const Control_Data& c)
    : settings_(settings) {
  if (settings_.deflate < 0 || settings_.deflate > 9) {
    throw ZelmExit(
        "\n  Fatal Error: NetCDF deflate level: expected 0 to 9, found " +
        std::to_string(settings_.deflate) + "\n");
  }
  const std::string units = NetcdfTimeUnits(settings_.start_date);
  Check(nc_create(settings_.path.c_str(), NC_NETCDF4 | NC_CLOBBER, &ncid_),
        "cannot be created");
  try {
    Define(m, c);
    // Every time coordinate carries the units of the run's clock.
    int st = NC_NOERR;
    for (const Clock& k : clocks_)
      PutText(ncid_, k.time_var, "units", units, &st);
    Check(st, "time units");
    WriteGeometry(m);
  } catch (...) {
    nc_close(ncid_);
    ncid_ = -1;
    throw;
  }
}

NetcdfOutput::~NetcdfOutput() {
  if (ncid_ >= 0) nc_close(ncid_);
}

void NetcdfOutput::Close() {
  if (ncid_ < 0) return;
  const int id = ncid_;
  ncid_ = -1;
  Check(nc_close(id), "cannot be closed");
}

void NetcdfOutput::Define(const model_data_structure& m,
                          const Control_Data& c) {
  const int ne = m.NumEle, nn = m.NumNode, nr = m.NumRiv;
  int st = NC_NOERR;
  auto def_dim = [&](const char* name, std::size_t len) {
    int id = -1;
    if (st == NC_NOERR) st = nc_def_dim(ncid_, name, len, &id);
    return id;
  };
  auto def_var = [&](const char* name, nc_type type, std::vector<int> dims) {
    int id = -1;
    if (st == NC_NOERR) {
      st = nc_def_var(ncid_, name, type, static_cast<int>(dims.size()),
                      dims.data(), &id);
    }
    return id;
  };
  auto text = [&](int var, const char* name, const std::string& v) {
    PutText(ncid_, var, name, v, &st);
  };

  text(NC_GLOBAL, "Conventions", "CF-1.8 UGRID-1.0");
  text(NC_GLOBAL, "title", "zelm results of project " + settings_.project);
  text(NC_GLOBAL, "source", "zelm " ZELM_VERSION " watershed model");
  text(NC_GLOBAL, "project", settings_.project);
  text(NC_GLOBAL, "comment",
       "Result variables hold the mean of their values at the output times "
       "of each interval; the interval ends at the time coordinate.");

  const int d_node = def_dim("node", nn);
  const int d_face = def_dim("face", ne);
  const int d_three = def_dim("max_face_nodes", 3);
  const int d_seg = nr > 0 ? def_dim("segment", nr) : -1;
  const int d_two = def_dim("two", 2);

  // Two-dimensional mesh topology.
  const int v_mesh = def_var("mesh", NC_INT, {});
  text(v_mesh, "cf_role", "mesh_topology");
  text(v_mesh, "long_name", "triangular elements of the watershed");
  PutInt(ncid_, v_mesh, "topology_dimension", 2, &st);
  text(v_mesh, "node_coordinates", "node_x node_y");
  text(v_mesh, "face_node_connectivity", "face_nodes");
  text(v_mesh, "face_face_connectivity", "face_neighbours");
  text(v_mesh, "face_coordinates", "face_x face_y");
  text(v_mesh, "face_dimension", "face");

  struct Coord {
    const char* name;
    int dim;
    const char* long_name;
    const char* standard_name;
    const char* units;
  };
  const Coord coords[] = {
      {"node_x", d_node, "x of the node", "projection_x_coordinate", "m"},
      {"node_y", d_node, "y of the node", "projection_y_coordinate", "m"},
      {"node_zmin", d_node, "aquifer bottom at the node", "", "m"},
      {"node_zmax", d_node, "ground surface at the node", "surface_altitude",
       "m"},
      {"face_x", d_face, "x of the element centroid", "projection_x_coordinate",
       "m"},
      {"face_y", d_face, "y of the element centroid", "projection_y_coordinate",
       "m"},
      {"face_zmin", d_face, "aquifer bottom of the element", "", "m"},
      {"face_zmax", d_face, "ground surface of the element", "surface_altitude",
       "m"},
      {"face_area", d_face, "plan area of the element", "cell_area", "m2"},
      {"segment_x", d_seg, "x of the segment midpoint",
       "projection_x_coordinate", "m"},
      {"segment_y", d_seg, "y of the segment midpoint",
       "projection_y_coordinate", "m"},
      {"segment_bed", d_seg, "channel bed elevation of the segment", "", "m"},
      {"segment_bank", d_seg, "bank elevation of the segment", "", "m"},
      {"segment_length", d_seg, "length of the segment", "", "m"},
      {"segment_depth", d_seg, "channel depth of the segment", "", "m"},
  };
  for (const Coord& k : coords) {
    if (k.dim < 0) continue;
    const int v = def_var(k.name, NC_DOUBLE, {k.dim});
    text(v, "long_name", k.long_name);
    text(v, "standard_name", k.standard_name);
    text(v, "units", k.units);
    if (k.dim == d_face) {
      text(v, "mesh", "mesh");
      text(v, "location", "face");
    }
  }
  const int v_fn = def_var("face_nodes", NC_INT, {d_face, d_three});
  text(v_fn, "cf_role", "face_node_connectivity");
  text(v_fn, "long_name", "nodes of the element, counter-clockwise");
  PutInt(ncid_, v_fn, "start_index", 0, &st);
  const int v_ff = def_var("face_neighbours", NC_INT, {d_face, d_three});
  text(v_ff, "cf_role", "face_face_connectivity");
  text(v_ff, "long_name",
       "neighbour across the edge opposite each node; -1 on the boundary");
  PutInt(ncid_, v_ff, "start_index", 0, &st);
  if (st == NC_NOERR) {
    const int fill = -1;
    st = nc_def_var_fill(ncid_, v_ff, 0, &fill);
  }

  // One-dimensional network topology of the river segments, on the nodes of
  // the mesh.
  if (nr > 0) {
    const int v_riv = def_var("river", NC_INT, {});
    text(v_riv, "cf_role", "mesh_topology");
    text(v_riv, "long_name", "river network");
    PutInt(ncid_, v_riv, "topology_dimension", 1, &st);
    text(v_riv, "node_coordinates", "node_x node_y");
    text(v_riv, "edge_node_connectivity", "segment_nodes");
    text(v_riv, "edge_coordinates", "segment_x segment_y");
    text(v_riv, "edge_dimension", "segment");
    const int v_sn = def_var("segment_nodes", NC_INT, {d_seg, d_two});
    text(v_sn, "cf_role", "edge_node_connectivity");
    text(v_sn, "long_name", "upstream and downstream node of the segment");
    PutInt(ncid_, v_sn, "start_index", 0, &st);
    const struct {
      const char* name;
      const char* long_name;
    } links[] = {
        {"segment_down", "downstream segment (0-based), or -1 for an outlet"},
        {"segment_outlet",
         "outlet code of the segment as read (0 or negative), or 1 where it "
         "drains into a segment"},
        {"segment_left", "left bank element (0-based)"},
        {"segment_right", "right bank element (0-based)"},
    };
    for (const auto& l : links) {
      const int v = def_var(l.name, NC_INT, {d_seg});
      text(v, "long_name", l.long_name);
      text(v, "mesh", "river");
      text(v, "location", "edge");
    }
  }

  // Time coordinates: one per distinct interval of the switched-on results.
  std::vector<int> intervals;
  for (int slot = 0; slot < kNumResultFiles; ++slot) {
    int intv = 0;
    if (!ResultOn(c, slot, &intv)) continue;
    if (kResultOutputs[slot].river && nr == 0) continue;
    if (std::find(intervals.begin(), intervals.end(), intv) == intervals.end())
      intervals.push_back(intv);
  }
  std::sort(intervals.begin(), intervals.end());
  for (int intv : intervals) {
    Clock k;
    k.interval = intv;
    k.last =
        std::isnan(settings_.start_time) ? c.StartTime : settings_.start_time;
    const std::string name =
        intervals.size() == 1 ? "time" : "time_" + std::to_string(intv);
    k.dim = def_dim(name.c_str(), NC_UNLIMITED);
    k.time_var = def_var(name.c_str(), NC_DOUBLE, {k.dim});
    text(k.time_var, "standard_name", "time");
    text(k.time_var, "long_name", "end of the output interval");
    text(k.time_var, "axis", "T");
    // A calendar belongs to dates: model minutes without a start date have
    // none.
    if (settings_.start_date) text(k.time_var, "calendar", "standard");
    text(k.time_var, "bounds", name + "_bounds");
    k.bounds_var =
        def_var((name + "_bounds").c_str(), NC_DOUBLE, {k.dim, d_two});
    k.samples_var = def_var((name + "_samples").c_str(), NC_INT, {k.dim});
    text(k.samples_var, "long_name",
         "number of output times averaged in the interval");
    PutInt(ncid_, k.time_var, "output_interval_minutes", intv, &st);
    clocks_.push_back(k);
  }

  // Result variables.
  std::size_t widest = 0;
  for (int slot = 0; slot < kNumResultFiles; ++slot) {
    int intv = 0;
    const ResultMeta& meta = kResultMeta[slot];
    const bool river = kResultOutputs[slot].river;
    if (!ResultOn(c, slot, &intv) || (river && nr == 0)) continue;
    Var v;
    v.slot = slot;
    v.count = river ? nr : ne;
    v.sum.assign(v.count, 0.0);
    for (std::size_t k = 0; k < clocks_.size(); ++k) {
      if (clocks_[k].interval == intv) v.clock = static_cast<int>(k);
    }
    const Clock& k = clocks_[v.clock];
    v.var = def_var(meta.name, NC_DOUBLE, {k.dim, river ? d_seg : d_face});
    // One written time per chunk, so each time reaches the disk on its own;
    // very large meshes split a time into chunks of 2 MiB.
    std::size_t chunks[2] = {1, std::min<std::size_t>(v.count, 262144)};
    if (st == NC_NOERR)
      st = nc_def_var_chunking(ncid_, v.var, NC_CHUNKED, chunks);
    if (st == NC_NOERR && settings_.deflate > 0) {
      st = nc_def_var_deflate(ncid_, v.var, 1, 1, settings_.deflate);
    }
    text(v.var, "long_name", meta.long_name);
    text(v.var, "standard_name", meta.standard_name);
    text(v.var, "units", meta.units);
    text(v.var, "mesh", river ? "river" : "mesh");
    text(v.var, "location", river ? "edge" : "face");
    text(v.var, "coordinates", river ? "segment_x segment_y" : "face_x face_y");
    text(v.var, "cell_methods", "time: mean");
    text(v.var, "result_file", kResultOutputs[slot].extension);
    widest = std::max<std::size_t>(widest, v.count);
    vars_.push_back(std::move(v));
  }
  row_.assign(widest, 0.0);
  Check(st, "definitions");
}

void NetcdfOutput::WriteGeometry(const model_data_structure& m) {
  Check(nc_enddef(ncid_), "definitions");
  defining_ = false;
  const int ne = m.NumEle, nn = m.NumNode, nr = m.NumRiv;
  auto put = [&](const char* name, const std::vector<double>& v) {
    int id = -1;
    Check(nc_inq_varid(ncid_, name, &id), name);
    Check(nc_put_var_double(ncid_, id, v.data()), name);
  };
  auto put_int = [&](const char* name, const std::vector<int>& v) {
    int id = -1;
    Check(nc_inq_varid(ncid_, name, &id), name);
    Check(nc_put_var_int(ncid_, id, v.data()), name);
  };
  std::vector<double> a(nn), b(nn), zl(nn), zh(nn);
  for (int k = 0; k < nn; ++k) {
    a[k] = m.Node[k].x, b[k] = m.Node[k].y;
    zl[k] = m.Node[k].zmin, zh[k] = m.Node[k].zmax;
  }
  put("node_x", a), put("node_y", b), put("node_zmin", zl),
      put("node_zmax", zh);
  std::vector<double> fx(ne), fy(ne), fl(ne), fh(ne), fa(ne);
  std::vector<int> nodes(3 * ne), nabr(3 * ne);
  for (int i = 0; i < ne; ++i) {
    const element& e = m.Ele[i];
    fx[i] = e.x, fy[i] = e.y, fl[i] = e.zmin, fh[i] = e.zmax, fa[i] = e.area;
    for (int j = 0; j < 3; ++j) {
      nodes[3 * i + j] = e.node[j] - 1;
      nabr[3 * i + j] = e.nabr[j] >= 1 ? e.nabr[j] - 1 : -1;
    }
  }
  put("face_x", fx), put("face_y", fy), put("face_zmin", fl);
  put("face_zmax", fh), put("face_area", fa);
  put_int("face_nodes", nodes), put_int("face_neighbours", nabr);
  if (nr > 0) {
    std::vector<double> sx(nr), sy(nr), bed(nr), bank(nr), len(nr), dep(nr);
    std::vector<int> ends(2 * nr), down(nr), outlet(nr), left(nr), right(nr);
    for (int k = 0; k < nr; ++k) {
      const river_segment& r = m.Riv[k];
      sx[k] = r.x, sy[k] = r.y, bed[k] = r.zmin, bank[k] = r.zmax;
      len[k] = r.Length, dep[k] = r.depth;
      ends[2 * k] = r.FromNode - 1, ends[2 * k + 1] = r.ToNode - 1;
      down[k] = r.down >= 1 ? r.down - 1 : -1;
      outlet[k] = r.down >= 1 ? 1 : r.down;
      left[k] = r.LeftEle - 1, right[k] = r.RightEle - 1;
    }
    put("segment_x", sx), put("segment_y", sy), put("segment_bed", bed);
    put("segment_bank", bank), put("segment_length", len);
    put("segment_depth", dep);
    put_int("segment_nodes", ends), put_int("segment_down", down);
    put_int("segment_outlet", outlet), put_int("segment_left", left);
    put_int("segment_right", right);
  }
  Check(nc_sync(ncid_), "synchronisation");
}

void NetcdfOutput::Record(realtype t, const model_data_structure& m,
                          N_Vector y) {
  const realtype* yy = N_VGetArrayPointer(y);
  for (Var& v : vars_) AddValues(v.slot, m, yy, v.sum);
  for (Clock& k : clocks_) ++k.samples;
  bool wrote = false;
  for (std::size_t c = 0; c < clocks_.size(); ++c) {
    Clock& k = clocks_[c];
    if (!EndsInterval(t, k.interval)) continue;
    const std::size_t at = k.written;
    for (Var& v : vars_) {
      if (v.clock != static_cast<int>(c)) continue;
      for (int j = 0; j < v.count; ++j) {
        row_[j] = v.sum[j] / k.samples;
        v.sum[j] = 0.0;
      }
      const std::size_t start[2] = {at, 0};
      const std::size_t count[2] = {1, static_cast<std::size_t>(v.count)};
      Check(nc_put_vara_double(ncid_, v.var, start, count, row_.data()),
            kResultMeta[v.slot].name);
    }
    const std::size_t one = 1, start2[2] = {at, 0}, count2[2] = {1, 2};
    const double bounds[2] = {k.last, t};
    Check(nc_put_vara_double(ncid_, k.bounds_var, start2, count2, bounds),
          "time bounds");
    Check(nc_put_vara_int(ncid_, k.samples_var, &at, &one, &k.samples),
          "time samples");
    // The time last: a reader sees a time only once its values are there.
    Check(nc_put_vara_double(ncid_, k.time_var, &at, &one, &t), "time");
    k.written = at + 1;
    k.samples = 0;
    k.last = t;
    wrote = true;
  }
  if (wrote) Check(nc_sync(ncid_), "synchronisation");
}

std::vector<std::string> NetcdfBudgetTerms(const model_data_structure& m,
                                           const Budget& b) {
  // Columns: the time, the interval block, the cumulative block, the
  // deficit; each block ends with the discrepancy in m3 and in percent.
  const std::vector<std::string> cols = BudgetColumns(m, b.outlets);
  const std::size_t block = (cols.size() - 2) / 2;
  std::vector<std::string> terms;
  for (std::size_t c = 1; c < block; ++c) {  // without the percentage
    std::string name = cols[c];
    if (name.size() > 3 && name.compare(name.size() - 3, 3, "_m3") == 0) {
      name.resize(name.size() - 3);
    }
    terms.push_back(name);
  }
  return terms;
}

void NetcdfOutput::DeclareBudget(const std::vector<std::string>& terms) {
  if (terms.empty() || budget_dim_ >= 0) return;
  if (!defining_) Check(nc_redef(ncid_), "budget definitions");
  int st = nc_def_dim(ncid_, "budget_time", NC_UNLIMITED, &budget_dim_);
  if (st == NC_NOERR) {
    st = nc_def_var(ncid_, "budget_time", NC_DOUBLE, 1, &budget_dim_,
                    &budget_time_);
  }
  PutText(ncid_, budget_time_, "standard_name", "time", &st);
  PutText(ncid_, budget_time_, "long_name", "output time of the budget", &st);
  PutText(ncid_, budget_time_, "axis", "T", &st);
  PutText(ncid_, budget_time_, "units", NetcdfTimeUnits(settings_.start_date),
          &st);
  for (const std::string& term : terms) {
    for (const bool cum : {false, true}) {
      const std::string name = (cum ? "budget_cum_" : "budget_") + term;
      int id = -1;
      if (st == NC_NOERR) {
        st = nc_def_var(ncid_, name.c_str(), NC_DOUBLE, 1, &budget_dim_, &id);
      }
      PutText(ncid_, id, "long_name",
              "catchment water budget: " + term +
                  (cum ? ", since the start of the run"
                       : ", over the interval ending at the time"),
              &st);
      PutText(ncid_, id, "units", "m3", &st);
      (cum ? budget_cum_ : budget_interval_).push_back(id);
    }
  }
  Check(st, "budget definitions");
  Check(nc_enddef(ncid_), "budget definitions");
  defining_ = false;
  budget_last_.assign(terms.size(), 0.0);
  budget_row_.assign(terms.size(), 0.0);
}

void NetcdfOutput::RecordBudget(realtype t,
                                const std::vector<double>& cumulative) {
  if (budget_dim_ < 0) return;
  const std::size_t at = budget_written_, one = 1;
  const std::size_t n = std::min(cumulative.size(), budget_cum_.size());
  for (std::size_t k = 0; k < n; ++k) {
    budget_row_[k] = cumulative[k] - budget_last_[k];
    budget_last_[k] = cumulative[k];
    Check(nc_put_vara_double(ncid_, budget_interval_[k], &at, &one,
                             &budget_row_[k]),
          "budget");
    Check(nc_put_vara_double(ncid_, budget_cum_[k], &at, &one, &cumulative[k]),
          "budget");
  }
  Check(nc_put_vara_double(ncid_, budget_time_, &at, &one, &t), "budget time");
  budget_written_ = at + 1;
  Check(nc_sync(ncid_), "synchronisation");
}

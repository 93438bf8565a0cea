// NetCDF result file: its values against the text result files of the same
// run, its mesh against the model's, the time units of a start date, and a
// file left behind by a run that stopped without closing it.
#include "io/netcdf_output.hpp"

#include <gtest/gtest.h>
#include <netcdf.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "model/outputs.hpp"
#include "model/zelm.hpp"
#include "run/zelm_driver_helpers.hpp"
#include "zelm_gen.hpp"

namespace {

using zelm_test::ScratchDir;

struct Nc {
  int id = -1;
  explicit Nc(const std::string& path) {
    const int st = nc_open(path.c_str(), NC_NOWRITE, &id);
    if (st != NC_NOERR) ADD_FAILURE() << path << ": " << nc_strerror(st);
  }
  ~Nc() {
    if (id >= 0) nc_close(id);
  }
  int Var(const std::string& name) const {
    int v = -1;
    EXPECT_EQ(nc_inq_varid(id, name.c_str(), &v), NC_NOERR) << name;
    return v;
  }
  std::size_t Len(const std::string& dim) const {
    int d = -1;
    std::size_t n = 0;
    EXPECT_EQ(nc_inq_dimid(id, dim.c_str(), &d), NC_NOERR) << dim;
    nc_inq_dimlen(id, d, &n);
    return n;
  }
  std::vector<double> Doubles(const std::string& name, std::size_t n) const {
    std::vector<double> v(n);
    EXPECT_EQ(nc_get_var_double(id, Var(name), v.data()), NC_NOERR) << name;
    return v;
  }
  std::vector<int> Ints(const std::string& name, std::size_t n) const {
    std::vector<int> v(n);
    EXPECT_EQ(nc_get_var_int(id, Var(name), v.data()), NC_NOERR) << name;
    return v;
  }
  std::string Text(const std::string& var, const char* att) const {
    std::size_t n = 0;
    const int v = var.empty() ? NC_GLOBAL : Var(var);
    if (nc_inq_attlen(id, v, att, &n) != NC_NOERR) return "";
    std::string s(n, '\0');
    nc_get_att_text(id, v, att, s.data());
    return s;
  }
};

// Lines of a text result file: the time, then the fields.
std::vector<std::vector<double>> ReadText(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::vector<double>> lines;
  for (std::string line; std::getline(in, line);) {
    std::istringstream s(line);
    std::vector<double> row;
    for (double v; s >> v;) row.push_back(v);
    lines.push_back(row);
  }
  return lines;
}

// A small valley whose output times come every 15 minutes while the stores
// are written every 60 and the evapotranspiration every 120 minutes: the
// text files then hold sums divided by the interval, not means, and the
// NetCDF file needs two time coordinates.
zelm_gen::Project Valley() {
  zelm_gen::Options o;
  o.elements = 40;
  o.days = 0.5;
  zelm_gen::Project p = zelm_gen::Generate(o);
  p.control.b = 15;
  p.control.etInt = 120;
  return p;
}

void RunWithNetcdf(const zelm_gen::Project& p, const ScratchDir& d,
                   const NetcdfSettings& s) {
  zelm_gen::Write(p, d / "valley");
  std::unique_ptr<NetcdfOutput> nc;
  ZelmObserver obs;
  obs.after_output = [&](int, realtype t, Model_Data DS, Control_Data* CS,
                         N_Vector y) {
    if (!nc) nc = std::make_unique<NetcdfOutput>(s, *DS, *CS);
    nc->Record(t, *DS, y);
  };
  zelm_test::Console out, in;
  RunProject(d / "valley", &obs, out.get(), in.get());
  nc->Close();
}

TEST(NetcdfOutput, HoldsTheIntervalMeansOfTheTextFilesAndTheMesh) {
  const zelm_gen::Project p = Valley();
  ScratchDir d;
  NetcdfSettings s;
  s.path = d / "valley.nc";
  s.deflate = 4;
  s.start_date = ParseCalendarDate("2026-03-01T06:30");
  s.project = "valley";
  RunWithNetcdf(p, d, s);
  Nc nc(s.path);
  // The river network and its results live in a file of their own.
  Nc rv(NetcdfRiverPath(s.path));
  const int ne = p.model.NumEle, nr = p.model.NumRiv;
  EXPECT_EQ(nc.Text("", "Conventions"), "CF-1.8 UGRID-1.0");
  EXPECT_EQ(rv.Text("", "Conventions"), "CF-1.8 UGRID-1.0");

  // Two clocks; their samples are the output times of each interval.
  ASSERT_EQ(nc.Len("time_60"), 12u);
  ASSERT_EQ(nc.Len("time_120"), 6u);
  EXPECT_EQ(nc.Text("time_60", "units"), "minutes since 2026-03-01 06:30:00");
  for (const auto& [dim, samples] :
       std::map<std::string, int>{{"time_60", 4}, {"time_120", 8}}) {
    const std::size_t n = nc.Len(dim);
    const std::vector<double> t = nc.Doubles(dim, n);
    const std::vector<double> b = nc.Doubles(dim + "_bounds", 2 * n);
    const std::vector<int> k = nc.Ints(dim + "_samples", n);
    for (std::size_t i = 0; i < n; ++i) {
      EXPECT_EQ(k[i], samples) << dim;
      EXPECT_EQ(b[2 * i + 1], t[i]) << dim;
      EXPECT_EQ(b[2 * i], i == 0 ? 0.0 : t[i - 1]) << dim;
    }
  }

  // Every variable of the text files: written field = mean * samples /
  // interval, to the six decimals of the text.
  const struct {
    const char* name;
    const char* ext;
    int objects, samples, interval;
  } vars[] = {{"groundwater_height", ".GW", ne, 4, 60},
              {"surface_water_depth", ".surf", ne, 4, 60},
              {"unsaturated_storage", ".unsat", ne, 4, 60},
              {"snow_storage", ".snow", ne, 4, 60},
              {"interception_storage", ".is", ne, 4, 60},
              {"canopy_evaporation", ".et0", ne, 8, 120},
              {"transpiration", ".et1", ne, 8, 120},
              {"ground_evaporation", ".et2", ne, 8, 120},
              {"recharge", ".Rech", ne, 4, 60},
              {"infiltration", ".infil", ne, 4, 60},
              {"river_stage", ".stage", nr, 4, 60},
              {"bed_water_table", ".rbed", nr, 4, 60},
              {"channel_inflow", ".rivFlx0", nr, 4, 60},
              {"channel_discharge", ".rivFlx1", nr, 4, 60},
              {"channel_bed_leakage", ".rivFlx6", nr, 4, 60},
              {"bed_inflow", ".rivFlx10", nr, 4, 60}};
  for (const auto& v : vars) {
    SCOPED_TRACE(v.name);
    const auto text = ReadText(d / (std::string("valley") + v.ext));
    ASSERT_FALSE(text.empty());
    const std::size_t n = text.size();
    const Nc& file = v.objects == nr ? rv : nc;
    const std::vector<double> mean = file.Doubles(v.name, n * v.objects);
    EXPECT_EQ(file.Text(v.name, "result_file"), v.ext);
    double largest = 0;
    for (std::size_t i = 0; i < n; ++i) {
      ASSERT_EQ(text[i].size(), static_cast<std::size_t>(v.objects) + 1);
      for (int j = 0; j < v.objects; ++j) {
        const double m = mean[i * v.objects + j];
        EXPECT_NEAR(m * v.samples / v.interval, text[i][j + 1], 5.1e-7)
            << "time " << text[i][0] << " object " << j;
        largest = std::max(largest, std::fabs(m));
      }
    }
    // The run moves water: a variable of zeros would prove nothing.
    if (std::string(v.name) != "bed_inflow") {
      EXPECT_GT(largest, 0);
    }
  }

  // The mesh and the network as the model numbers them, 0-based; the
  // network's nodes are its own, each linked to the node of the mesh.
  const std::vector<int> fn = nc.Ints("face_nodes", 3 * ne);
  const std::vector<int> sn = rv.Ints("segment_nodes", 2 * nr);
  const std::vector<int> down = rv.Ints("segment_down", nr);
  const std::size_t nrn = rv.Len("river_node");
  const std::vector<int> mesh_node = rv.Ints("river_node_mesh_node", nrn);
  const std::vector<double> rx = rv.Doubles("river_node_x", nrn);
  for (int i = 0; i < ne; ++i)
    for (int j = 0; j < 3; ++j)
      EXPECT_EQ(fn[3 * i + j], p.model.Ele[i].node[j] - 1);
  for (int k = 0; k < nr; ++k) {
    const river_segment& r = p.model.Riv[k];
    ASSERT_LT(sn[2 * k], static_cast<int>(nrn));
    ASSERT_LT(sn[2 * k + 1], static_cast<int>(nrn));
    EXPECT_EQ(mesh_node[sn[2 * k]], r.FromNode - 1);
    EXPECT_EQ(mesh_node[sn[2 * k + 1]], r.ToNode - 1);
    EXPECT_EQ(rx[sn[2 * k]], p.model.Node[r.FromNode - 1].x);
    EXPECT_EQ(down[k], IsOutlet(r) ? -1 : r.down - 1);
  }
  // Only the segments' end points: fewer nodes than the mesh has.
  EXPECT_LT(nrn, static_cast<std::size_t>(p.model.NumNode));
  EXPECT_LE(nrn, static_cast<std::size_t>(nr) + 1);
  double area = 0;
  for (double a : nc.Doubles("face_area", ne)) area += a;
  EXPECT_NEAR(area, p.area, 1e-6 * p.area);
  EXPECT_EQ(nc.Text("mesh", "cf_role"), "mesh_topology");
  EXPECT_EQ(rv.Text("river", "edge_node_connectivity"), "segment_nodes");
  EXPECT_EQ(rv.Text("river", "node_coordinates"), "river_node_x river_node_y");
  // Output times every 15 minutes, lines every 60: each line is a mean.
  EXPECT_EQ(nc.Text("groundwater_height", "cell_methods"), "time_60: mean");
  EXPECT_EQ(rv.Text("river_stage", "cell_methods"), "time_60: mean");
}

// A run that stops without closing the file (a crash, a kill) leaves it
// readable with every time synchronised before the stop.
TEST(NetcdfOutput, StaysReadableUpToItsLastTimeWhenNeverClosed) {
  const zelm_gen::Project p = Valley();
  ScratchDir d;
  zelm_gen::Write(p, d / "valley");
  NetcdfSettings s;
  s.path = d / "valley.nc";
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::unique_ptr<NetcdfOutput> nc;
    ZelmObserver obs;
    obs.after_output = [&](int k, realtype t, Model_Data DS, Control_Data* CS,
                           N_Vector y) {
      if (!nc) nc = std::make_unique<NetcdfOutput>(s, *DS, *CS);
      nc->Record(t, *DS, y);
      if (k == 20) _exit(0);  // five hours in: stop on the spot
    };
    FILE* devnull = std::fopen("/dev/null", "w+");
    RunProject(d / "valley", &obs, devnull, devnull);
    _exit(1);
  }
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  Nc nc(s.path);
  ASSERT_GE(nc.id, 0);
  EXPECT_EQ(nc.Text("time_60", "units"), "minutes since 2000-01-01 00:00:00");
  EXPECT_EQ(nc.Len("time_60"), 5u);
  const std::vector<double> t = nc.Doubles("time_60", 5);
  EXPECT_EQ(t.back(), 300.0);
}

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

int Main(std::vector<std::string> args, FILE* out) {
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  return ZelmMain(static_cast<int>(argv.size()), argv.data(), ModelRoles(),
                  out);
}

// The option writes the file beside the results, compressed when asked, and
// changes nothing in the text result files; a level it cannot use is refused
// before anything runs.
TEST(NetcdfOutput, OptionAddsTheFileAndLeavesTheTextResultsAsTheyAre) {
  const zelm_gen::Project p = Valley();
  ScratchDir plain, with;
  zelm_gen::Write(p, plain / "valley");
  zelm_gen::Write(p, with / "valley");
  zelm_test::Console a, b;
  ASSERT_EQ(Main({"zelm", plain / "valley"}, a.get()), 0);
  ASSERT_EQ(Main({"zelm", "--netcdf-deflate=5", with / "valley"}, b.get()), 0);
  EXPECT_EQ(a.text(), b.text());
  EXPECT_FALSE(std::filesystem::exists(plain / "valley.nc"));
  for (const ResultOutput& o : kResultOutputs) {
    const char* ext = o.extension;
    EXPECT_EQ(Slurp(plain / (std::string("valley") + ext)),
              Slurp(with / (std::string("valley") + ext)))
        << ext;
  }
  Nc nc(with / "valley.nc");
  int shuffle = 0, deflate = 0, level = 0;
  ASSERT_EQ(nc_inq_var_deflate(nc.id, nc.Var("groundwater_height"), &shuffle,
                               &deflate, &level),
            NC_NOERR);
  EXPECT_EQ(deflate, 1);
  EXPECT_EQ(level, 5);
  EXPECT_EQ(nc.Len("time_60"), 12u);

  // The budget as series, one value per output time, equal to the budget
  // file's columns (written there with ten significant digits).
  std::ifstream budget(with / "valley.budget");
  std::string header, line, last;
  std::getline(budget, header);
  std::size_t lines = 0;
  while (std::getline(budget, line)) last = line, ++lines;
  ASSERT_EQ(nc.Len("budget_time"), lines);
  std::map<std::string, double> file;
  std::istringstream names(header), values(last);
  for (std::string n; names >> n;) values >> file[n];
  for (const char* term : {"rain", "snow", "inflow", "outflow", "d_storage",
                           "discrepancy", "transpiration"}) {
    SCOPED_TRACE(term);
    const std::string t = term;
    const std::vector<double> cum = nc.Doubles("budget_cum_" + t, lines);
    const std::vector<double> step = nc.Doubles("budget_" + t, lines);
    EXPECT_NEAR(cum.back(), file.at("cum_" + t + "_m3"),
                1e-9 * std::fabs(cum.back()) + 1e-9);
    EXPECT_NEAR(step.back(), file.at(t + "_m3"),
                1e-9 * std::fabs(cum.back()) + 1e-9);
    double sum = 0;
    for (double v : step) sum += v;
    EXPECT_NEAR(sum, cum.back(), 1e-9 * std::fabs(cum.back()) + 1e-9);
  }
  EXPECT_GT(file.at("cum_rain_m3"), 0);

  ScratchDir bad;
  zelm_gen::Write(p, bad / "valley");
  zelm_test::Console c;
  EXPECT_EQ(Main({"zelm", "--netcdf-deflate=12", bad / "valley"}, c.get()), 1);
  EXPECT_NE(c.text().find("--netcdf-deflate: expected a deflate level from 0 "
                          "to 9, found \"12\""),
            std::string::npos)
      << c.text();
  EXPECT_FALSE(std::filesystem::exists(bad / "valley.GW"));
}

// A projected system as a catchment prepared from a DEM keeps it (WKT 1 and
// WKT 2 forms of UTM zone 17N).
constexpr char kUtmWkt1[] =
    "PROJCS[\"WGS 84 / UTM zone 17N\",GEOGCS[\"WGS 84\",DATUM[\"WGS_1984\","
    "SPHEROID[\"WGS 84\",6378137,298.257223563,AUTHORITY[\"EPSG\",\"7030\"]],"
    "AUTHORITY[\"EPSG\",\"6326\"]],PRIMEM[\"Greenwich\",0],UNIT[\"degree\","
    "0.0174532925199433],AUTHORITY[\"EPSG\",\"4326\"]],"
    "PROJECTION[\"Transverse_Mercator\"],PARAMETER[\"latitude_of_origin\",0],"
    "PARAMETER[\"central_meridian\",-81],PARAMETER[\"scale_factor\",0.9996],"
    "PARAMETER[\"false_easting\",500000],PARAMETER[\"false_northing\",0],"
    "UNIT[\"metre\",1],AUTHORITY[\"EPSG\",\"32617\"]]";
constexpr char kUtmWkt2[] =
    "PROJCRS[\"WGS 84 / UTM zone 17N\",BASEGEOGCRS[\"WGS 84\",DATUM[\"World "
    "Geodetic System 1984\",ELLIPSOID[\"WGS 84\",6378137,298.257223563]],"
    "ID[\"EPSG\",4326]],CONVERSION[\"UTM zone 17N\",METHOD[\"Transverse "
    "Mercator\",ID[\"EPSG\",9807]]],CS[Cartesian,2],LENGTHUNIT[\"metre\",1],"
    "ID[\"EPSG\",32617]]";

TEST(NetcdfOutput, CoordinateSystemsAsWktOrEpsgCode) {
  const struct {
    std::string text;
    int epsg;
    const char* mapping;
    bool wkt;
  } good[] = {
      {"EPSG:32617", 32617, "", false},
      {"  epsg:4326\n", 4326, "", false},
      {kUtmWkt1, 32617, "transverse_mercator", true},
      {std::string(kUtmWkt2) + "\n", 32617, "transverse_mercator", true},
      {"GEOGCS[\"WGS 84\",DATUM[\"WGS_1984\",SPHEROID[\"WGS 84\",6378137,"
       "298.257223563]],AUTHORITY[\"EPSG\",\"4326\"]]",
       4326, "latitude_longitude", true},
      // A system without an authority at its top: the datum's code is not
      // the system's.
      {"PROJCS[\"local\",GEOGCS[\"g\",AUTHORITY[\"EPSG\",\"4326\"]],"
       "PROJECTION[\"Lambert_Conformal_Conic_2SP\"]]",
       0, "lambert_conformal_conic", true},
  };
  for (const auto& g : good) {
    SCOPED_TRACE(g.text);
    const CrsAttributes a = ParseCrs(g.text, "v.crs");
    EXPECT_EQ(a.epsg, g.epsg);
    EXPECT_EQ(a.grid_mapping_name, g.mapping);
    EXPECT_EQ(a.wkt.empty(), !g.wkt);
  }
  const char* bad[] = {"",
                       "   \n",
                       "UTM 17N",
                       "EPSG:0",
                       "EPSG:",
                       "EPSG:32617x",
                       "PROJCS[\"a\",",
                       "PROJCS[\"a\"] junk",
                       "HELLO[\"a\"]"};
  for (const char* b : bad) {
    SCOPED_TRACE(b);
    try {
      ParseCrs(b, "valley.crs");
      ADD_FAILURE() << "taken";
    } catch (const ZelmExit& e) {
      EXPECT_NE(e.message().find("valley.crs: coordinate reference system: "
                                 "expected a WKT definition or an EPSG code"),
                std::string::npos)
          << e.message();
    }
  }
}

// Output times an hour apart and hourly lines: every line holds one sample
// (time: point), the evapotranspiration's two-hourly lines two (time: mean).
// The attributes mesh viewers and CF readers look for, the coordinate
// system of <project>.crs on every variable, the default origin of model
// time when no start date is given.
TEST(NetcdfOutput, AttributesOfPointSamplesLinksAndTheCoordinateSystem) {
  zelm_gen::Project p = Valley();
  p.control.b = 60;
  ScratchDir d;
  zelm_gen::Write(p, d / "valley");
  {
    std::ofstream crs(d / "valley.crs");
    crs << kUtmWkt1 << "\n";
  }
  zelm_test::Console out;
  ASSERT_EQ(Main({"zelm", "--netcdf", d / "valley"}, out.get()), 0)
      << out.text();
  Nc nc(d / "valley.nc");
  Nc rv(d / "valley.river.nc");
  EXPECT_EQ(nc.Text("groundwater_height", "cell_methods"), "time_60: point");
  EXPECT_EQ(nc.Text("transpiration", "cell_methods"), "time_120: mean");
  EXPECT_EQ(rv.Text("channel_discharge", "cell_methods"), "time_60: point");
  EXPECT_EQ(nc.Text("time_60", "units"), "minutes since 2000-01-01 00:00:00");
  EXPECT_EQ(nc.Text("budget_time", "units"),
            "minutes since 2000-01-01 00:00:00");
  EXPECT_NE(nc.Text("", "time_origin").find("stands for model time 0"),
            std::string::npos);
  for (const char* v : {"node_zmin", "node_zmax"}) {
    EXPECT_EQ(nc.Text(v, "mesh"), "mesh") << v;
    EXPECT_EQ(nc.Text(v, "location"), "node") << v;
  }
  for (const char* v : {"segment_x", "segment_y", "segment_left"}) {
    EXPECT_EQ(rv.Text(v, "mesh"), "river") << v;
    EXPECT_EQ(rv.Text(v, "location"), "edge") << v;
  }
  for (const char* v : {"segment_left", "segment_right", "segment_down"}) {
    int no_fill = 1, fill = 0;
    ASSERT_EQ(nc_inq_var_fill(rv.id, rv.Var(v), &no_fill, &fill), NC_NOERR);
    EXPECT_EQ(no_fill, 0) << v;
    EXPECT_EQ(fill, -1) << v;
  }
  for (const Nc* f : {&nc, &rv}) {
    EXPECT_EQ(f->Text("crs", "crs_wkt"), kUtmWkt1);
    EXPECT_EQ(f->Text("crs", "spatial_ref"), kUtmWkt1);
    EXPECT_EQ(f->Text("crs", "grid_mapping_name"), "transverse_mercator");
    int epsg = 0;
    EXPECT_EQ(nc_get_att_int(f->id, f->Var("crs"), "epsg", &epsg), NC_NOERR);
    EXPECT_EQ(epsg, 32617);
  }
  EXPECT_EQ(nc.Text("node_x", "grid_mapping"), "crs");
  EXPECT_EQ(nc.Text("groundwater_height", "grid_mapping"), "crs");
  EXPECT_EQ(rv.Text("river_node_y", "grid_mapping"), "crs");
  EXPECT_EQ(rv.Text("channel_discharge", "grid_mapping"), "crs");
}

// A .crs that holds neither a WKT definition nor an EPSG code ends the run
// before any result of an earlier run is replaced.
TEST(NetcdfOutput, RefusesAnUnreadableCoordinateSystemBeforeAnyResult) {
  const zelm_gen::Project p = Valley();
  ScratchDir d;
  zelm_gen::Write(p, d / "valley");
  {
    std::ofstream crs(d / "valley.crs");
    crs << "UTM zone 17\n";
  }
  zelm_test::Console out;
  EXPECT_EQ(Main({"zelm", "--netcdf", d / "valley"}, out.get()), 1);
  EXPECT_NE(out.text().find("valley.crs: coordinate reference system: "
                            "expected a WKT definition or an EPSG code"),
            std::string::npos)
      << out.text();
  EXPECT_FALSE(std::filesystem::exists(d / "valley.GW"));
  EXPECT_FALSE(std::filesystem::exists(d / "valley.nc"));
  EXPECT_EQ(ReadProjectCrs(d / "none"), "");
}

TEST(NetcdfOutput, TimeUnitsOfTheStartDate) {
  EXPECT_EQ(NetcdfTimeUnits(std::nullopt), "minutes since 2000-01-01 00:00:00");
  EXPECT_EQ(NetcdfTimeUnits(ParseCalendarDate("2026-03-01")),
            "minutes since 2026-03-01 00:00:00");
  EXPECT_EQ(NetcdfTimeUnits(ParseCalendarDate("1999-12-31T23:59")),
            "minutes since 1999-12-31 23:59:00");
}

TEST(NetcdfOutput, RefusesAFileItCannotCreate) {
  const zelm_gen::Project p = Valley();
  ScratchDir d;
  NetcdfSettings s;
  s.path = d / "no-such-dir/valley.nc";
  try {
    NetcdfOutput nc(s, p.model, p.control);
    ADD_FAILURE() << "created";
  } catch (const ZelmExit& e) {
    EXPECT_NE(e.message().find("no-such-dir/valley.nc: NetCDF result file: "
                               "cannot be created"),
              std::string::npos)
        << e.message();
  }
}

// A failure reads as what failed, in words: a full disk (told by the
// system, or by the disk's free bytes where the HDF5 layer says only "HDF
// error"), a quota, a refusal, then the library's own codes.
TEST(NetcdfOutput, FailuresSayWhatFailedInWords) {
  const struct {
    int status, saved_errno;
    double free_bytes;
    const char* says;
  } cases[] = {
      {NC_EHDFERR, ENOSPC, -1, "the disk is full (No space left on device)"},
      {NC_EHDFERR, 0, 4096, "the disk is full (No space left on device)"},
      {ENOSPC, 0, 1e9, "the disk is full (No space left on device)"},
      {NC_EHDFERR, EDQUOT, 1e9,
       "the disk quota is used up (Disk quota exceeded)"},
      {NC_EHDFERR, EIO, 1e9, "the disk failed to write (Input/output error)"},
      {EACCES, 0, 1e9, "writing is not permitted (Permission denied)"},
      {NC_EHDFERR, EROFS, 1e9, "the disk is read-only (Read-only file system)"},
      {EISDIR, 0, 1e9, "Is a directory"},
      {NC_EHDFERR, 0, 1e9,
       "the HDF5 layer beneath the file failed to write it"},
      {NC_EHDFERR, 0, -1, "the HDF5 layer beneath the file failed to write it"},
      {NC_ENOMEM, 0, 1e9, "out of memory"},
      {NC_EPERM, 0, 1e9, "the file is open for reading only"},
      {NC_EINVAL, 0, 1e9, "Invalid argument"},
  };
  for (const auto& c : cases) {
    const std::string text =
        NetcdfFailureText(c.status, c.saved_errno, c.free_bytes);
    EXPECT_EQ(text, c.says) << c.status << " " << c.saved_errno;
    EXPECT_EQ(text.find("HDF error"), std::string::npos) << text;
  }
}

}  // namespace

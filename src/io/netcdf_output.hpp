// NetCDF result files: the run's results in self-describing files beside
// the text result files, one mesh topology per file so that mesh viewers
// open each from its plain path. <project>.nc holds the two-dimensional
// unstructured-grid topology of the elements (node coordinates and
// elevations, face-node and face-face connectivity, face centroids, areas
// and elevations), the element results and the water budget;
// <project>.river.nc the one-dimensional topology of the river network on
// nodes of its own (the segment end points, each linked to its mesh node),
// with downstream links, bank elements and the segment results. Every
// result variable that the run control switches on is a double variable on
// faces or segments, holding at each written time the mean of its values at
// the output times of the interval (the text files hold their sum divided
// by the interval's length in minutes). Variables that share an output
// interval share a time coordinate. Each written time is synchronised to
// disk, so a file stays readable up to its last written time when the run
// stops early.
#pragma once

#include <array>
#include <cmath>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "io/calendar.hpp"
#include "model/model.hpp"
#include "model/outputs.hpp"

struct NetcdfSettings {
  std::string path;  // the file to create (replaced when it exists)
  // The river network's file; empty: NetcdfRiverPath(path). Not created
  // for a mesh without river segments.
  std::string river_path;
  int deflate = 0;  // 0 (none) to 9: deflate level of the results
  std::optional<CalendarDate> start_date;  // of model time 0, when known
  std::string project;                     // recorded in the file's attributes
  // Model time (minutes) at which the run starts, the opening of the first
  // interval; the run control's StartTime when not a number.
  realtype start_time = NAN;
  // The coordinate reference system of the node coordinates, as
  // ReadProjectCrs gives it; none when empty.
  std::string crs;
  // Creates a file (replacing it) and gives its id, or a NetCDF status;
  // empty: nc_create. The first process of a run whose processes write the
  // files together creates them through the parallel library, whose layout
  // lets them grow from all processes.
  std::function<int(const std::string& path, int* ncid)> create;
};

// The river network's file beside the mesh file: "x.nc" gives "x.river.nc".
std::string NetcdfRiverPath(const std::string& path);

// The date that stands for model time 0 when the run has no start date.
inline constexpr char kNetcdfDefaultOrigin[] = "2000-01-01 00:00:00";

// The time units of a start date: "minutes since YYYY-MM-DD HH:MM:00";
// without a date, minutes since kNetcdfDefaultOrigin, so that calendar
// readers still get a reference time (the files then say so in their
// "time_origin" attribute).
std::string NetcdfTimeUnits(const std::optional<CalendarDate>& start_date);

// What the NetCDF files say of a coordinate reference system given as a WKT
// definition or an EPSG code ("EPSG:32617").
struct CrsAttributes {
  std::string wkt;                // empty for a bare EPSG code
  int epsg = 0;                   // 0 when unknown
  std::string grid_mapping_name;  // CF's name of the projection, when known
};
// Parses the text of a coordinate reference system; a text that is neither
// a WKT definition nor an EPSG code is refused naming `file`.
CrsAttributes ParseCrs(const std::string& text, const std::string& file);
// The coordinate reference system kept with a project in <project>.crs (a
// WKT definition or an EPSG code), whitespace at its ends removed; empty
// when the file does not exist. Anything else is refused naming the file.
std::string ReadProjectCrs(const std::string& project);

struct Budget;
// The terms of a run's budget as the NetCDF file names them: the budget
// file's volume columns (discrepancy included) without their unit suffix, in
// the order of the budget's cumulative row.
std::vector<std::string> NetcdfBudgetTerms(const model_data_structure& m,
                                           const Budget& b);

// Why a NetCDF call failed, in words: the library's code `status` (a
// positive one is a system error number), read with the system's error
// number `saved_errno` at the failure and the bytes left on the file's disk
// (negative when unknown), so that a full disk reads "the disk is full"
// rather than the HDF5 layer's "HDF error".
std::string NetcdfFailureText(int status, int saved_errno, double free_bytes);

// Bytes the file's disk holds free for this process, or -1 when unknown.
double FreeDiskBytes(const std::string& path);

// A run over several processes whose processes write the NetCDF files
// together: the first process creates them as a run in one process does
// (definitions, mesh, river network, budget), every process then opens them
// and writes, at every written time, its own block of the faces and of the
// segments of every result variable. The time coordinates and the budget
// are written by every process alike, the same values at the same places
// (the HDF5 layer extends a time dimension only where every process writes
// to it). Every call is collective.
struct NetcdfParts {
  bool first = false;  // checks the disk for all
  // This process's block of the faces (0) and segments (1): objects lo[k]
  // to lo[k] + count[k] - 1 of the whole model; `segments` of the whole
  // model (no river file without them).
  long lo[2] = {0, 0}, count[2] = {0, 0};
  long segments = 0;
  // Opens an existing file for writing by every process, each variable in
  // collective access; a NetCDF status.
  std::function<int(const std::string& path, int* ncid)> open;
  // Runs a stage on every process and agrees on its outcome: a failure on
  // any process ends all of them with the first failing process's message.
  std::function<void(const std::function<void()>&)> agree;
  // The first process's values, on every process.
  std::function<void(std::vector<double>&)> from_first;
};

class NetcdfOutput {
 public:
  // Creates the file and writes the mesh and river network: call after
  // initialize, when areas, centroids and elevations are known.
  NetcdfOutput(const NetcdfSettings& settings, const model_data_structure& m,
               const Control_Data& c);
  // Over several processes, on every process once the first has created
  // the files (and closed them): opens them for the processes' blocks.
  NetcdfOutput(const NetcdfSettings& settings, const Control_Data& c,
               NetcdfParts parts);
  ~NetcdfOutput();
  NetcdfOutput(const NetcdfOutput&) = delete;
  NetcdfOutput& operator=(const NetcdfOutput&) = delete;

  // At every output time t, with the same values the text result files take
  // (after the driver's right-hand-side evaluation at t): adds each switched
  // on variable to its interval sums and writes the means of every interval
  // that t ends, then synchronises the file.
  void Record(realtype t, const model_data_structure& m, N_Vector y);
  // The same over several processes, at every output time (collective):
  // `sums[slot]` holds, for every variable whose interval t ends, the sums
  // of its values since its last written time over this process's block.
  void RecordSums(realtype t,
                  const std::array<std::vector<double>, kNumResultFiles>& sums);
  // True for files that the processes write together.
  bool Shared() const { return static_cast<bool>(parts_.open); }

  // The run's water budget as time series on "budget_time", one value per
  // output time: for every term (m3) the volume over the interval
  // ("budget_<term>") and since the start ("budget_cum_<term>"). Declare the
  // terms once, then give the cumulative volumes at every output time.
  // Shared by several processes, every process records the budget (the
  // first process's volumes), and the rows reach the file together at the
  // next written time of the results (or after 64 output times).
  void DeclareBudget(const std::vector<std::string>& terms);
  void RecordBudget(realtype t, const std::vector<double>& cumulative);

  // Closes the file; a failure is a ZelmExit. The destructor closes quietly.
  // Collective where the processes share the files.
  void Close();

  const std::string& path() const { return settings_.path; }

 private:
  struct Clock {  // one time coordinate: the variables of one interval
    int interval = 0;
    int dim = -1, time_var = -1, bounds_var = -1, samples_var = -1;
    std::size_t written = 0;
    int samples = 0;    // output times added since the last written time
    realtype last = 0;  // end of the last written interval
  };
  struct Var {
    int slot = 0;
    int file = 0;   // index into files_
    int clock = 0;  // index into the file's clocks
    int var = -1;
    long lo = 0;              // first object written (this process's block)
    int count = 0;            // objects written
    long total = 0;           // objects of the whole model
    std::vector<double> sum;  // in one process
  };
  // One file of one topology: the mesh (0) or the river network (1).
  struct File {
    std::string path;
    int ncid = -1;
    bool defining = true;
    std::vector<Clock> clocks;
  };
  void Check(int status, const std::string& what, int file = 0) const;
  // Check of a call that every process made, agreed over the processes
  // where they share the file.
  void Agreed(int status, const std::string& what, int file = 0) const;
  // Ends the run, before a write of about `bytes` to `file`, when the disk
  // has no room for it and some slack: the library beneath NetCDF-4 leaves
  // a file it could not finish writing unreadable, where a run stopped
  // before the write leaves it whole up to its last time.
  void RequireRoom(int file, double bytes, const std::string& what) const;
  void DefineHeader(File& f, const std::string& title);
  void DefineMesh(const model_data_structure& m);
  void DefineRiver(const model_data_structure& m);
  void DefineResults(int file, const model_data_structure& m,
                     const Control_Data& c);
  void WriteMesh(const model_data_structure& m);
  void WriteRiver(const model_data_structure& m);
  // The intervals of a file's time coordinates, in increasing order, and in
  // `all` those of both files (one over both: "time", else "time_<min>").
  static std::vector<int> Intervals(const Control_Data& c, bool river,
                                    bool has_river, std::vector<int>* all);
  void JoinResults(int file, const Control_Data& c);
  void JoinBudget();
  // Writes the means of every interval that t ends, from the sums of each
  // variable over its objects (zeroed there), and synchronises the file.
  void WriteDue(int file, realtype t,
                const std::function<const double*(const Var&)>& sums);
  // The disk check before a write, made by the first process alone where
  // the processes share the file.
  void Room(int file, double bytes, const std::string& what) const;

  NetcdfSettings settings_;
  NetcdfParts parts_;  // over several processes; `open` empty in one
  CrsAttributes crs_;
  File files_[2];
  std::vector<Var> vars_;
  std::vector<double> row_;  // one written time's means
  // Budget: its own time coordinate, one row per output time; interval and
  // cumulative variables of every term, and the previous cumulative row.
  int budget_dim_ = -1, budget_time_ = -1;
  std::vector<int> budget_interval_, budget_cum_;
  std::vector<double> budget_last_, budget_row_;
  std::size_t budget_written_ = 0;
  // Times a chunk of the budget's series holds: a write that opens a chunk
  // takes its whole size on the disk.
  std::size_t budget_chunk_ = 1;
  // Shared by several processes: the budget's rows not yet written (the
  // time and the cumulative volumes of each), written with the next
  // written time of the results or after kBudgetRows rows.
  static constexpr std::size_t kBudgetRows = 64;
  std::vector<double> budget_pending_;
  bool results_written_ = false;  // the mesh file wrote a time just now
  void FlushBudget();
};

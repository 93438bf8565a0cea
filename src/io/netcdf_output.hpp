// NetCDF result file: the run's results in one self-describing file beside
// the text result files. The mesh is a two-dimensional unstructured-grid
// topology (node coordinates and elevations, face-node and face-face
// connectivity, face centroids, areas and elevations), the river network a
// one-dimensional topology of the same nodes (segment end nodes, downstream
// links, bank elements). Every result variable that the run control switches
// on is a double variable on faces or segments, holding at each written time
// the mean of its values at the output times of the interval (the text files
// hold their sum divided by the interval's length in minutes). Variables that
// share an output interval share a time coordinate. Each written time is
// synchronised to disk, so the file stays readable up to its last written
// time when the run stops early.
#pragma once

#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "model/zelm.hpp"
#include "run/calendar.hpp"

struct NetcdfSettings {
  std::string path;  // the file to create (replaced when it exists)
  int deflate = 0;   // 0 (none) to 9: deflate level of the results
  std::optional<CalendarDate> start_date;  // of model time 0, when known
  std::string project;                     // recorded in the file's attributes
  // Model time (minutes) at which the run starts, the opening of the first
  // interval; the run control's StartTime when not a number.
  realtype start_time = NAN;
};

// The time units of a start date: "minutes since YYYY-MM-DD HH:MM:00";
// without a date plain "minutes" (model time).
std::string NetcdfTimeUnits(const std::optional<CalendarDate>& start_date);

struct Budget;
// The terms of a run's budget as the NetCDF file names them: the budget
// file's volume columns (discrepancy included) without their unit suffix, in
// the order of the budget's cumulative row.
std::vector<std::string> NetcdfBudgetTerms(const model_data_structure& m,
                                           const Budget& b);

class NetcdfOutput {
 public:
  // Creates the file and writes the mesh and river network: call after
  // initialize, when areas, centroids and elevations are known.
  NetcdfOutput(const NetcdfSettings& settings, const model_data_structure& m,
               const Control_Data& c);
  ~NetcdfOutput();
  NetcdfOutput(const NetcdfOutput&) = delete;
  NetcdfOutput& operator=(const NetcdfOutput&) = delete;

  // At every output time t, with the same values the text result files take
  // (after the driver's right-hand-side evaluation at t): adds each switched
  // on variable to its interval sums and writes the means of every interval
  // that t ends, then synchronises the file.
  void Record(realtype t, const model_data_structure& m, N_Vector y);

  // The run's water budget as time series on "budget_time", one value per
  // output time: for every term (m3) the volume over the interval
  // ("budget_<term>") and since the start ("budget_cum_<term>"). Declare the
  // terms once, then give the cumulative volumes at every output time.
  void DeclareBudget(const std::vector<std::string>& terms);
  void RecordBudget(realtype t, const std::vector<double>& cumulative);

  // Closes the file; a failure is a ZelmExit. The destructor closes quietly.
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
    int clock = 0;  // index into clocks_
    int var = -1;
    int count = 0;  // objects
    std::vector<double> sum;
  };
  void Check(int status, const std::string& what) const;
  void Define(const model_data_structure& m, const Control_Data& c);
  void WriteGeometry(const model_data_structure& m);

  NetcdfSettings settings_;
  int ncid_ = -1;
  bool defining_ = true;
  std::vector<Clock> clocks_;
  std::vector<Var> vars_;
  std::vector<double> row_;  // one written time's means
  // Budget: its own time coordinate, one row per output time; interval and
  // cumulative variables of every term, and the previous cumulative row.
  int budget_dim_ = -1, budget_time_ = -1;
  std::vector<int> budget_interval_, budget_cum_;
  std::vector<double> budget_last_, budget_row_;
  std::size_t budget_written_ = 0;
};

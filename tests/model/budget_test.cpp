// The water budget of whole runs of generated valleys: the budget file's
// layout, its closure in both surface modes and with every outlet code, a
// reversed reach that the laws as first written fill with water no channel
// held, and the report of negative stores.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "model/zelm.hpp"
#include "run/options.hpp"
#include "run/zelm_driver_helpers.hpp"
#include "zelm_gen.hpp"

namespace {

using zelm_test::Console;
using zelm_test::Lines;
using zelm_test::ReadFile;
using zelm_test::ScratchDir;

std::vector<std::string> Fields(const std::string& line) {
  std::vector<std::string> f;
  std::istringstream in(line);
  for (std::string s; std::getline(in, s, '\t');) f.push_back(s);
  return f;
}

// The budget file of a run: its columns and one row of values per line.
struct BudgetFile {
  std::vector<std::string> columns;
  std::vector<std::vector<double>> rows;
  explicit BudgetFile(const std::string& path) {
    const std::vector<std::string> lines = Lines(ReadFile(path));
    if (lines.empty()) return;
    columns = Fields(lines[0]);
    for (std::size_t k = 1; k < lines.size(); ++k) {
      std::vector<double> row;
      for (const std::string& s : Fields(lines[k]))
        row.push_back(std::strtod(s.c_str(), nullptr));
      rows.push_back(row);
    }
  }
  int Column(const std::string& name) const {
    const auto it = std::find(columns.begin(), columns.end(), name);
    if (it == columns.end()) ADD_FAILURE() << "no column " << name;
    return static_cast<int>(it - columns.begin());
  }
  double Last(const std::string& name) const {
    return rows.back()[Column(name)];
  }
};

// What a run leaves: the budget, the lowest stage after any land-surface
// step, and the standard error text.
struct Outcome {
  BudgetFile budget;
  double lowest_stage;
  std::string err;
  int lines_per_output;  // budget lines per output time (1)
};

Outcome RunValley(const zelm_gen::Project& p, const RunOptions& options = {}) {
  ScratchDir dir;
  const std::string name = dir / "valley";
  zelm_gen::Write(p, name);
  double lowest = 1e300;
  int outputs = 0;
  ZelmObserver obs;
  obs.after_step = [&](const ZelmStep&, void*, Model_Data m, Control_Data*,
                       N_Vector y) {
    for (int k = 0; k < m->NumRiv; ++k)
      lowest = std::min(lowest, N_VGetArrayPointer(y)[RivStgIdx(*m, k)]);
  };
  obs.after_output = [&](int, realtype, Model_Data, Control_Data*, N_Vector) {
    ++outputs;
  };
  Console out, in;
  testing::internal::CaptureStderr();
  RunProject(name, ModelRoles(), &obs, out.get(), in.get(), options);
  const std::string err = testing::internal::GetCapturedStderr();
  BudgetFile b(name + ".budget");
  const int lines = outputs > 0 ? static_cast<int>(b.rows.size()) / outputs : 0;
  return {b, lowest, err, lines};
}

// The generated valley at its smallest over half a day with its first storm,
// a drier start than the default and tight tolerances.
zelm_gen::Project Valley(int surf_mode, int outlet_code, double reltol,
                         int elements = 24, double valley_slope = 0.02) {
  zelm_gen::Options o;
  o.elements = elements;
  o.valley_slope = valley_slope;
  o.days = 0.5;
  o.surf_mode = surf_mode;
  o.outlet_code = outlet_code;
  o.et_step = 2;
  o.output_interval = 60;
  o.reltol = reltol;
  o.abstol = reltol / 100;
  o.max_step = 10;
  zelm_gen::Project p = zelm_gen::Generate(o);
  model_data_structure& m = p.model;
  for (int i = 0; i < m.NumEle; ++i) {
    double thick = 0;
    for (int v = 0; v < 3; ++v) {
      const nodes& n = m.Node[m.Ele[i].node[v] - 1];
      thick += (n.zmax - n.zmin) / 3;
    }
    element_IC& ic = m.Ele_IC[i];
    ic.sat -= 0.4;
    ic.unsat = 0.4 * (thick - ic.sat);
  }
  return p;
}

// The discrepancy in per cent of the inflow since the start: finite in a
// dry interval (before any inflow it is measured against the water held at
// the start) and no larger where rain starts than the run's discrepancy.
TEST(Budget, DiscrepancyPercentOfTheCumulativeInflowStaysFinite) {
  zelm_gen::Project p = Valley(2, -3, 1e-6);
  // Three dry hours before the storm, and no inflow across the boundary.
  for (element& e : p.model.Ele)
    for (int& bc : e.BC) bc = 0;
  for (TSD& s : p.model.TSD_Prep)
    for (auto& row : s.TS)
      if (row[0] < 3.0 / 24) row[1] = 0;
  const Outcome o = RunValley(p);
  const BudgetFile& b = o.budget;
  ASSERT_GE(b.rows.size(), 6u);
  const int disc = b.Column("discrepancy_m3"),
            pct = b.Column("discrepancy_pct");
  const int cum_in = b.Column("cum_inflow_m3");
  const int cum_disc = b.Column("cum_discrepancy_m3");
  const int cum_pct = b.Column("cum_discrepancy_pct");
  EXPECT_EQ(b.rows[0][cum_in], 0);  // the first hour is dry
  bool wet = false;
  for (const std::vector<double>& row : b.rows) {
    SCOPED_TRACE(row[0]);
    ASSERT_TRUE(std::isfinite(row[pct]));
    ASSERT_TRUE(std::isfinite(row[cum_pct]));
    EXPECT_LT(std::fabs(row[pct]), 0.1);
    if (row[cum_in] <= 0) continue;
    wet = true;
    EXPECT_NEAR(row[pct], 100 * row[disc] / row[cum_in],
                1e-5 * std::fabs(row[pct]) + 1e-12);
    EXPECT_NEAR(row[cum_pct], 100 * row[cum_disc] / row[cum_in],
                1e-5 * std::fabs(row[cum_pct]) + 1e-12);
  }
  EXPECT_TRUE(wet);
}

// The header names every column with its unit, and each line holds the
// interval volumes, then the same columns since the start: the cumulative
// columns of a line are the sums of the interval columns up to it.
TEST(Budget, FileHoldsIntervalAndCumulativeColumns) {
  const Outcome o = RunValley(Valley(2, -3, 1e-6));
  const BudgetFile& b = o.budget;
  ASSERT_GE(b.rows.size(), 2u);
  EXPECT_EQ(o.lines_per_output, 1);
  EXPECT_EQ(b.columns.front(), "time_min");
  EXPECT_EQ(b.columns.back(), "deficit_m3");
  const std::size_t block = (b.columns.size() - 2) / 2;
  ASSERT_EQ(b.columns.size(), 2 * block + 2);
  for (std::size_t c = 1; c <= block; ++c) {
    const std::string& name = b.columns[c];
    EXPECT_EQ(b.columns[block + c], "cum_" + name);
    EXPECT_TRUE(name.ends_with("_m3") || name.ends_with("_pct")) << name;
    if (name.ends_with("_pct")) continue;
    // Ten significant digits per field.
    double sum = 0, magnitude = 0;
    for (const auto& row : b.rows) {
      ASSERT_EQ(row.size(), b.columns.size());
      sum += row[c];
      magnitude += std::fabs(row[c]);
      EXPECT_NEAR(row[block + c], sum, 1e-9 * (magnitude + 1)) << name;
    }
  }
  for (std::size_t k = 0; k < b.rows.size(); ++k)
    EXPECT_EQ(b.rows[k][0], 60.0 * (k + 1));
  // The outlet's columns carry the segment's number.
  EXPECT_GT(b.Last("cum_outlet" + std::to_string(Valley(2, -3, 1e-6).outlet) +
                   "_out_m3"),
            0);
  EXPECT_GT(b.Last("cum_rain_m3"), 0);
}

// In both surface modes and with every outlet condition, the inflow less the
// outflow equals the storage change of all stores to a hundred-thousandth of
// the inflow at reltol 1e-8, and to a millionth once the integrator's uptake
// of the land-surface input (the integration column) is set apart. The
// prescribed discharge of outlet -2 is more than the channel holds: the
// shortfall is reported, and it is no water.
TEST(Budget, ClosesInEverySurfaceModeAndWithEveryOutlet) {
  for (int surf_mode : {1, 2}) {
    for (int outlet : {-1, -2, -3, -4}) {
      SCOPED_TRACE("surface mode " + std::to_string(surf_mode) + ", outlet " +
                   std::to_string(outlet));
      const zelm_gen::Project p = Valley(surf_mode, outlet, 1e-8);
      const Outcome o = RunValley(p);
      const BudgetFile& b = o.budget;
      ASSERT_FALSE(b.rows.empty());
      const double in = b.Last("cum_inflow_m3");
      EXPECT_GT(in, 0);
      const double disc = b.Last("cum_discrepancy_m3");
      const double integration = b.Last("cum_integration_m3");
      // Apart from the integrator's uptake of the stepwise land-surface
      // input, the equations balance to a millionth of the inflow.
      EXPECT_LE(std::fabs(disc - integration), 1e-6 * in)
          << "discrepancy " << disc << " m3 of " << in << ", integration "
          << integration;
      EXPECT_LE(std::fabs(disc), 1e-5 * in);
      const std::string short_col =
          "cum_outlet" + std::to_string(p.outlet) + "_short_m3";
      if (outlet == -2) {
        EXPECT_GT(b.Last(short_col), 0);
        EXPECT_NE(o.err.find("prescribed discharge of outlet segment " +
                             std::to_string(p.outlet) + " falls short"),
                  std::string::npos)
            << o.err;
      } else {
        EXPECT_EQ(b.Last(short_col), 0);
      }
      EXPECT_GE(o.lowest_stage, -10 * p.control.abstol);
      EXPECT_EQ(b.Last("deficit_m3"), 0);
    }
  }
}

double MaxDeficit(const BudgetFile& b) {
  double most = 0;
  const int c = b.Column("deficit_m3");
  for (const auto& row : b.rows) most = std::max(most, row[c]);
  return most;
}

// A reach whose bed lies metres below its downstream neighbour's: the
// terrain check reports such a reach and leaves it. The water runs upstream
// into it; with the flow area of the segment the water leaves, the
// downstream segment empties and stops, every stage stays above -10 abstol
// and the budget closes. The laws as first written keep an empty downstream
// segment delivering: its stage falls far below zero, standard error names
// it, and the budget's deficit shows the water created.
TEST(Budget, ReversedReachCreatesNoWater) {
  // A valley of 64 elements and 9 segments with a gentle floor (0.5 per
  // cent); the second main segment's channel is 3.5 m deep instead of 1 m,
  // so its bed lies more than a metre below its downstream neighbour's.
  zelm_gen::Project p = Valley(2, -3, 1e-6, 64, 0.005);
  model_data_structure& m = p.model;
  river_shape deep = m.Riv_Shape[0];
  deep.index = m.NumRivShape + 1;
  deep.depth = 3.5;
  m.Riv_Shape.push_back(deep);
  m.Riv[1].shape = ++m.NumRivShape;
  const Outcome mended = RunValley(p);
  const double in = mended.budget.Last("cum_inflow_m3");
  EXPECT_GE(mended.lowest_stage, -10 * p.control.abstol);
  EXPECT_LE(std::fabs(mended.budget.Last("cum_discrepancy_m3")), 1e-4 * in);
  EXPECT_EQ(mended.err.find("negative store"), std::string::npos) << mended.err;

  RunOptions first_laws;
  first_laws.unlimited_exchanges = true;
  const Outcome created = RunValley(p, first_laws);
  EXPECT_LT(created.lowest_stage, -1);
  EXPECT_NE(created.err.find("zelm: negative store: river stage of segment"),
            std::string::npos)
      << created.err;
  // The equations still balance: the water comes out of a store below zero,
  // which the deficit column shows.
  EXPECT_GT(MaxDeficit(created.budget), 0.01 * in);
  EXPECT_EQ(MaxDeficit(mended.budget), 0);
}

// The budget changes no result: the 23 result files of a run with it are
// byte for byte those of a run without it, whether its quadrature takes the
// solver's own evaluations (the default: it evaluates nothing, and the
// output's fluxes come from the solver's evaluations as without a budget)
// or evaluates at every accepted state (--exact-budget: the driver then
// takes the output's fluxes from that evaluation wherever it was at the
// output's state, as a run without a budget evaluating there with
// --exact-outputs).
TEST(Budget, ResultFilesAreThoseOfARunWithoutIt) {
  const zelm_gen::Project p = Valley(2, -2, 1e-6);
  ScratchDir with, plain, without, without_plain;
  RunOptions none, exact_budget, none_plain;
  none.no_budget = true;
  none.exact_outputs = true;
  none_plain.no_budget = true;
  exact_budget.exact_budget = true;
  for (const auto& [dir, options] :
       {std::pair<const ScratchDir*, RunOptions>{&with, exact_budget},
        std::pair<const ScratchDir*, RunOptions>{&plain, RunOptions{}},
        std::pair<const ScratchDir*, RunOptions>{&without, none},
        std::pair<const ScratchDir*, RunOptions>{&without_plain, none_plain}}) {
    zelm_gen::Write(p, *dir / "valley");
    Console out, in;
    testing::internal::CaptureStderr();
    RunProject(*dir / "valley", ModelRoles(), nullptr, out.get(), in.get(),
               options);
    testing::internal::GetCapturedStderr();
  }
  for (int slot = 0; slot < kNumResultFiles; ++slot) {
    const std::string a = ReadFile(ResultFileName(with / "valley", slot));
    EXPECT_FALSE(a.empty()) << slot;
    EXPECT_TRUE(a == ReadFile(ResultFileName(without / "valley", slot)))
        << ResultFileName("valley", slot);
    EXPECT_TRUE(ReadFile(ResultFileName(plain / "valley", slot)) ==
                ReadFile(ResultFileName(without_plain / "valley", slot)))
        << ResultFileName("valley", slot);
  }
  auto stat = [](const std::string& stats, const std::string& key) {
    const std::size_t at = stats.find(key + " ");
    return at == std::string::npos
               ? -1L
               : std::strtol(stats.c_str() + at + key.size() + 1, nullptr, 10);
  };
  const std::string s = ReadFile(with / "valley.stats");
  const int outputs =
      static_cast<int>(BudgetFile(with / "valley.budget").rows.size());
  EXPECT_LT(stat(s, "output_rhs_evals"), outputs);
  EXPECT_EQ(stat(ReadFile(without / "valley.stats"), "output_rhs_evals"),
            outputs);
  const std::string d = ReadFile(plain / "valley.stats");
  EXPECT_EQ(stat(d, "budget_rhs_evals"), 0);
  EXPECT_LE(stat(d, "output_rhs_evals"), outputs);
  EXPECT_EQ(stat(d, "rhs_evals"), stat(s, "rhs_evals"));
}

// With --budget-interval the lines come at the output times whose whole
// minutes end an interval, and at the end of the run; each line's interval
// columns span the time since the line before, and the totals are those of
// a line at every output time.
TEST(Budget, IntervalOptionWritesLinesAtItsMultiples) {
  const zelm_gen::Project p = Valley(2, -3, 1e-6);
  RunOptions every_150;
  every_150.budget_interval = 150;
  const Outcome all = RunValley(p), some = RunValley(p, every_150);
  ASSERT_GE(all.budget.rows.size(), 3u);
  const BudgetFile& b = some.budget;
  ASSERT_FALSE(b.rows.empty());
  for (std::size_t k = 0; k + 1 < b.rows.size(); ++k) {
    EXPECT_EQ(std::fmod(b.rows[k][0], 150.0), 0) << b.rows[k][0];
  }
  EXPECT_EQ(b.rows.back()[0], all.budget.rows.back()[0]);
  const std::size_t block = (b.columns.size() - 2) / 2;
  for (std::size_t c = 1; c < block; ++c) {
    if (b.columns[c].ends_with("_pct")) continue;
    EXPECT_EQ(b.rows.back()[block + c], all.budget.rows.back()[block + c])
        << b.columns[c];
    double sum = 0;
    for (const auto& row : b.rows) sum += row[c];
    EXPECT_NEAR(sum, b.rows.back()[block + c], 1e-6 * (std::fabs(sum) + 1))
        << b.columns[c];
  }
}

// --no-budget keeps no budget file.
TEST(Budget, NoBudgetOptionWritesNone) {
  ScratchDir dir;
  const std::string name = dir / "valley";
  zelm_gen::Write(Valley(2, -3, 1e-3), name);
  Console out, in;
  RunOptions options;
  options.no_budget = true;
  RunProject(name, ModelRoles(), nullptr, out.get(), in.get(), options);
  EXPECT_FALSE(std::filesystem::exists(name + ".budget"));
  EXPECT_TRUE(std::filesystem::exists(name + ".GW"));
}

// A store that is no number (a run gone wrong, a store beyond any lake)
// ends the run with one line, and the budget at its last complete line: no
// line holds a value that is not a number.
TEST(Budget, AStoreThatIsNoNumberEndsTheFileAtItsLastLine) {
  ScratchDir dir;
  const std::string name = dir / "v";
  SUNContext ctx = nullptr;
  SUNContext_Create(nullptr, &ctx);
  Control_Data cs;
  BudgetStores start;
  start.surface = 1;
  {
    auto b = OpenSummedBudget(name, cs, {}, {}, start, ctx, stderr, 60);
    BudgetAtOutput(*b, 60, start, 0, false);
    const BudgetStores bad[] = {[] {
                                  BudgetStores s;
                                  s.surface =
                                      std::numeric_limits<double>::infinity();
                                  return s;
                                }(),
                                [] {
                                  BudgetStores s;
                                  s.snow = std::nan("");
                                  return s;
                                }()};
    for (const BudgetStores& now : bad) {
      try {
        BudgetAtOutput(*b, 120, now, 0, false);
        ADD_FAILURE() << "wrote a line of no number";
      } catch (const ZelmExit& e) {
        EXPECT_EQ(e.message(),
                  "\n  Fatal Error: " + name +
                      ".budget: line at time 120.000000: expected finite "
                      "values, found one that is not a number (the run went "
                      "wrong); the file ends at its last complete line\n");
      }
    }
  }
  SUNContext_Free(&ctx);
  const std::vector<std::string> lines = Lines(ReadFile(name + ".budget"));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1].rfind("60.000000\t", 0), 0u) << lines[1];
  EXPECT_EQ(lines[1].find("nan"), std::string::npos) << lines[1];
}

}  // namespace

// The quadrature takes the rates of the solver's own last evaluation in a
// step instead of evaluating at the accepted state: its integrals stay those
// of the exact quadrature to within the solver's tolerance, and the budget
// closes as well (7e-7 of the inflow either way). Rates kept from an earlier
// step leave most of the outflow uncounted.
TEST(Budget, SolversOwnEvaluationsCloseAsTheExactQuadrature) {
  for (int outlet : {-2, -3}) {
    SCOPED_TRACE("outlet " + std::to_string(outlet));
    const zelm_gen::Project p = Valley(2, outlet, 1e-6);
    RunOptions exact;
    exact.exact_budget = true;
    const Outcome a = RunValley(p), b = RunValley(p, exact);
    const double in = b.budget.Last("cum_inflow_m3");
    ASSERT_GT(in, 0);
    const std::string o = "cum_outlet" + std::to_string(p.outlet);
    for (const std::string& c :
         {std::string("cum_inflow_m3"), std::string("cum_outflow_m3"),
          o + "_out_m3", o + "_short_m3", std::string("cum_ground_evap_m3"),
          std::string("cum_transpiration_m3"),
          std::string("cum_d_storage_m3")}) {
      EXPECT_NEAR(a.budget.Last(c), b.budget.Last(c), 1e-5 * in) << c;
    }
    auto unexplained = [](const BudgetFile& f) {
      return std::fabs(f.Last("cum_discrepancy_m3") -
                       f.Last("cum_integration_m3"));
    };
    EXPECT_LE(unexplained(a.budget), 1e-5 * in);
    EXPECT_EQ(a.err, b.err);
  }
}

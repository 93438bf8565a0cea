// Command-line options: the one table of options, their parsing and the help
// text printed from the table.
#include "run/options.hpp"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <stdexcept>

#include "io/calendar.hpp"
#include "io/input_file.hpp"
#include "model/fatal.hpp"
#include "model/model.hpp"
#include "solver/linear_solver.hpp"

namespace {

// Each setter below reports a bad value as std::invalid_argument with a short reason; ApplyOption
// catches just that type and adds the option's name and the place the word came from. Another
// exception type would pass through it without that context.
void SetLinearSolver(RunOptions& o, const std::string& v) {
  if (!ParseLinearSolver(v, &o.linear_solver)) {
    throw std::invalid_argument(
        "expected auto, spgmr, spgmr-klu, spgmr-ilu or klu, found \"" + v +
        "\"");
  }
}
// strtol marks where it stopped in end, so "12x" leaves end at the "x" and is refused. Leading
// blanks and a plus sign are accepted, as strtol skips them.
void SetMaxSteps(RunOptions& o, const std::string& v) {
  char* end = nullptr;
  // strtol sets errno on overflow but does not clear it on success, so a value left by an earlier
  // call would make a good number look bad.
  errno = 0;
  const long n = std::strtol(v.c_str(), &end, 10);
  // The empty test is needed on its own: for "" end already points at the terminator, and the
  // value would pass as 0, which means no limit.
  if (v.empty() || *end != '\0' || errno != 0 || n < 0) {
    throw std::invalid_argument(
        "expected a whole number of steps, 0 for no limit, found \"" + v +
        "\"");
  }
  o.max_steps = n;
}
// Read as a double rather than an integer so that the exponent form works: "1e9" is accepted,
// while "2.5" fails the comparison with its floor.
void SetStepBudget(RunOptions& o, const std::string& v) {
  char* end = nullptr;
  errno = 0;
  const double n = std::strtod(v.c_str(), &end);
  // The negated comparisons also refuse NaN, for which n >= 0 is false. The limit of 1e15 lies
  // below 2^53, so whole numbers in the range are held exactly.
  if (v.empty() || *end != '\0' || errno != 0 || !(n >= 0) || !(n <= 1e15) ||
      n != std::floor(n)) {
    throw std::invalid_argument(
        "expected a whole number of steps up to 1e15, 0 for no floor, found "
        "\"" +
        v + "\"");
  }
  o.step_budget = n;
}
// The setters of options without a value ignore their second parameter; it is there to fit the
// function pointer in OptionRow. ApplyOption refuses a value for them before they are called. This
// one sets its own field alone: what the sharp laws imply is worked out by those who read the
// options, such as KeepsStoresNonNegative.
void SetSharpThresholds(RunOptions& o, const std::string&) {
  o.sharp_thresholds = true;
}
void SetTwoPointFluxes(RunOptions& o, const std::string&) {
  o.two_point_fluxes = true;
}
void SetDupuitFaces(RunOptions& o, const std::string&) {
  o.dupuit_faces = true;
}
// Stored in the negative sense, as the option is spelt; LawSettingsOf turns it round into
// returnFlow.
void SetNoReturnFlow(RunOptions& o, const std::string&) {
  o.no_return_flow = true;
}
// The band is kept in millimetres here; LawSettingsOf converts it when the model's settings are
// made.
void SetDepthRamp(RunOptions& o, const std::string& v) {
  char* end = nullptr;
  errno = 0;
  const double w = std::strtod(v.c_str(), &end);
  // Both ends of the range are accepted, and NaN is refused because it fails w >= 0.
  if (v.empty() || *end != '\0' || errno != 0 || !(w >= 0) || !(w <= 1)) {
    throw std::invalid_argument(
        "expected a band of 0 to 1 millimetres, found \"" + v + "\"");
  }
  o.depth_ramp_mm = w;
}
void SetWeirBand(RunOptions& o, const std::string& v) {
  char* end = nullptr;
  errno = 0;
  const double w = std::strtod(v.c_str(), &end);
  // The same tests as for the depth ramp with a wider range; 0 is a valid band and must not be
  // treated as "not given".
  if (v.empty() || *end != '\0' || errno != 0 || !(w >= 0) || !(w <= 1000)) {
    throw std::invalid_argument(
        "expected a band of 0 to 1000 millimetres, found \"" + v + "\"");
  }
  o.weir_band_mm = w;
}
void SetSampleOutputs(RunOptions& o, const std::string&) {
  o.sample_outputs = true;
}
void SetUnlimitedExchanges(RunOptions& o, const std::string&) {
  o.unlimited_exchanges = true;
}
void SetNoBudget(RunOptions& o, const std::string&) { o.no_budget = true; }
void SetNoCatchUp(RunOptions& o, const std::string&) { o.no_catch_up = true; }
void SetPlainNewton(RunOptions& o, const std::string&) {
  o.plain_newton = true;
}
// Unlike the other switches, this one clears a field whose default is true.
void SetUncappedConstraintCuts(RunOptions& o, const std::string&) {
  o.cap_constraint_cuts = false;
}
void SetDifferenceProducts(RunOptions& o, const std::string&) {
  o.difference_products = true;
}
void SetExactOutputs(RunOptions& o, const std::string&) {
  o.exact_outputs = true;
}
void SetExactBudget(RunOptions& o, const std::string&) {
  o.exact_budget = true;
}
// The whole number from 1 that `v` spells in at most `digits` decimal
// digits, or 0 where it spells none.
long WholeNumberFrom(const std::string& v, std::size_t digits) {
  // Signs, blanks and letters all clear ok, so "+5" and "12a" give 0, while "007" gives 7. The
  // length is tested before the loop, and digits are added only while ok holds, so n cannot grow
  // past `digits` digits. "0" also gives 0, which lets callers refuse zero and bad text with one
  // test, n < 1.
  long n = 0;
  bool ok = !v.empty() && v.size() <= digits;
  for (const char c : v) {
    ok = ok && c >= '0' && c <= '9';
    if (ok) n = 10 * n + (c - '0');
  }
  return ok ? n : 0;
}
void SetBudgetInterval(RunOptions& o, const std::string& v) {
  // Nine digits is the most that surely fits the cast below: 999999999 is under the 2147483647 of
  // a 32-bit int. 0 cannot be asked for, as the field uses it for "at every output time".
  const long n = WholeNumberFrom(v, 9);
  if (n < 1) {
    throw std::invalid_argument(
        "expected a whole number of minutes from 1, found \"" + v + "\"");
  }
  o.budget_interval = static_cast<int>(n);
}
void SetHelp(RunOptions& o, const std::string&) { o.help = true; }
void SetVersion(RunOptions& o, const std::string&) { o.version = true; }
void SetNetcdf(RunOptions& o, const std::string&) { o.netcdf = true; }
// Turns the NetCDF results on as well, so the level works without --netcdf. The value is checked
// before either field is touched.
void SetNetcdfDeflate(RunOptions& o, const std::string& v) {
  // The length is tested first, so v[0] is read only when there is exactly one character; "10" and
  // an empty value are refused here.
  if (v.size() != 1 || v[0] < '0' || v[0] > '9') {
    throw std::invalid_argument(
        "expected a deflate level from 0 to 9, found \"" + v + "\"");
  }
  o.netcdf = true;
  // The digit characters are consecutive, so '7' - '0' is 7.
  o.netcdf_deflate = v[0] - '0';
}

// A model time in minutes: a finite decimal number.
double Minutes(const std::string& text) {
  // stod reports through `used` how many characters it read, so "90min" gives 2 against a size of
  // 5 and is refused below. Negative times pass: only the form is checked here.
  std::size_t used = 0;
  double v = 0;
  try {
    v = std::stod(text, &used);
  } catch (const std::exception&) {
    // stod throws for text without a number and for one out of range. Leaving used at 0 sends both
    // to the refusal below, whose message says what was expected.
    used = 0;
  }
  // Empty text needs its own test, since used and the size are then both 0. stod also reads "inf"
  // and "nan", which isfinite keeps out.
  if (text.empty() || used != text.size() || !std::isfinite(v)) {
    throw std::invalid_argument("expected a model time in minutes, found \"" +
                                text + "\"");
  }
  return v;
}

// A positive finite number, or the reason it is not one.
double Positive(const std::string& text, const char* what) {
  // Parses as Minutes does, then asks for a value above 0. `what` goes into the message: for "0"
  // days it reads "expected a number of days above 0, found "0"".
  std::size_t used = 0;
  double v = 0;
  try {
    v = std::stod(text, &used);
  } catch (const std::exception&) {
    used = 0;
  }
  if (text.empty() || used != text.size() || !std::isfinite(v) || !(v > 0)) {
    throw std::invalid_argument(std::string("expected ") + what +
                                " above 0, found \"" + text + "\"");
  }
  return v;
}

// A value of 0 is refused because spin_up_days uses 0 to mean that no spin-up was asked for.
void SetSpinUp(RunOptions& o, const std::string& v) {
  o.spin_up_days = Positive(v, "a number of days");
}
void SetSpinUpTolerance(RunOptions& o, const std::string& v) {
  o.spin_up_tolerance_mm = Positive(v, "millimetres per day");
}

void SetCheck(RunOptions& o, const std::string&) { o.check = true; }
// Only an empty name is refused here, as from "--ensemble="; the file itself is not opened while
// the options are parsed.
void SetEnsemble(RunOptions& o, const std::string& v) {
  if (v.empty()) throw std::invalid_argument("expected a file of members");
  o.ensemble = v;
}
void SetObserved(RunOptions& o, const std::string& v) {
  if (v.empty()) throw std::invalid_argument("expected a hydrograph file");
  o.observed = v;
}
void SetBatch(RunOptions& o, const std::string&) { o.batch = true; }
void SetQuiet(RunOptions& o, const std::string&) { o.quiet = true; }
void SetProgress(RunOptions& o, const std::string&) { o.progress = true; }
// Builds the list in a local vector and assigns it at the end, so a refused list leaves the
// options as they were, and a repeated option replaces the earlier list instead of adding to it.
void SetSaveState(RunOptions& o, const std::string& v) {
  std::vector<double> times;
  std::size_t start = 0;
  while (true) {
    const std::size_t comma = v.find(',', start);
    // For "60,120" the pieces are "60" and then "120". On the last piece comma is npos, and the
    // huge count that results makes substr run to the end of the text. A doubled or trailing comma
    // gives an empty piece, which Minutes refuses.
    times.push_back(Minutes(v.substr(start, comma - start)));
    // Compares the newest time with the one before it. Equal times are refused too, so the stored
    // list is strictly increasing.
    if (times.size() > 1 && !(times.back() > times[times.size() - 2])) {
      throw std::invalid_argument("expected increasing model times, found \"" +
                                  v + "\"");
    }
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  o.save_state = times;
}
void SetRestart(RunOptions& o, const std::string& v) {
  if (v.empty()) throw std::invalid_argument("expected a file name");
  o.restart = v;
}
// The flag is needed because 0 is a valid model time, so the number alone cannot tell whether the
// option was given.
void SetRestartTime(RunOptions& o, const std::string& v) {
  o.restart_time = Minutes(v);
  o.has_restart_time = true;
}
void SetOutputDir(RunOptions& o, const std::string& v) {
  if (v.empty()) throw std::invalid_argument("expected a directory");
  o.output_dir = v;
}
// The parse is made only for its check and its result is dropped; the options keep the text as
// given.
void SetStartDate(RunOptions& o, const std::string& v) {
  ParseCalendarDate(v);  // throws with the reason
  o.start_date = v;
}

void SetThreads(RunOptions& o, const std::string& v) {
  // Five or more digits give 0 from WholeNumberFrom and so fall under the same refusal as "0". The
  // field keeps 0 for the automatic choice, which is had by leaving the option out.
  const int n = static_cast<int>(WholeNumberFrom(v, 4));
  if (n < 1) {
    throw std::invalid_argument(
        "expected a whole number of threads from 1 "
        "to 9999, found \"" +
        v + "\"");
  }
  o.threads = n;
}
void SetIluParts(RunOptions& o, const std::string& v) {
  // As with the threads, 0 stands for the automatic choice in the field and is refused as a value.
  const int n = static_cast<int>(WholeNumberFrom(v, 4));
  if (n < 1) {
    throw std::invalid_argument(
        "expected a whole number of parts from 1 to 9999, found \"" + v + "\"");
  }
  o.ilu_parts = n;
}
void SetVector(RunOptions& o, const std::string& v) {
  // The names are checked before the choice below, whose last arm takes whatever is left as
  // blocked. A new kind has to be added in both places.
  if (v != "auto" && v != "serial" && v != "blocked") {
    throw std::invalid_argument("expected auto, serial or blocked, found \"" +
                                v + "\"");
  }
  o.vector = v == "auto"     ? VectorKind::kAuto
             : v == "serial" ? VectorKind::kSerial
                             : VectorKind::kBlocked;
}

// ApplyOption relies on this never returning: after an unknown name it goes straight on to use
// row, which would then be null.
[[noreturn]] void Refuse(const std::string& where, const std::string& option,
                         const std::string& what) {
  throw ZelmExit("\n  Fatal Error: " + where + ": --" + option + ": " + what +
                 "\n");
}

// Applies one option word ("--name" or "--name=value") to `o`; `where` names
// the place the word came from in a refusal.
void ApplyOption(RunOptions& o, const std::string& arg,
                 const std::string& where, bool over_processes) {
  // Expects a word that begins with "--", which both callers check. The first "=" splits it, so
  // later ones stay in the value: "--output-dir=a=b" gives "a=b". In "--threads=4" eq is 9, and
  // the name is the 7 characters from position 2.
  const std::size_t eq = arg.find('=');
  const std::string name =
      arg.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
  const OptionRow* row = nullptr;
  for (const OptionRow& s : OptionTable()) {
    // Names must match in full; abbreviations are not recognised. The pointer stays valid after
    // the loop because the table is static.
    if (name == s.name) row = &s;
  }
  if (row == nullptr) {
    Refuse(where, name, "unknown option (zelm --help lists them)");
  }
  // Refused before the value is looked at, so in a run over several processes such an option fails
  // with this message even when its value is also wrong.
  if (over_processes && !row->over_processes) {
    Refuse(where, name,
           "expected a run in one process, found a run over several");
  }
  std::string value;
  // A missing "=" and an empty value are different: "--observed" is refused here, while
  // "--observed=" passes an empty string to the setter, which decides. For an option without a
  // value even a bare "=" is refused, as in "--quiet=".
  if (row->value != nullptr) {
    if (eq == std::string::npos) {
      Refuse(where, name,
             std::string("expected a value, as --") + row->name + "=" +
                 row->value);
    }
    value = arg.substr(eq + 1);
  } else if (eq != std::string::npos) {
    Refuse(where, name, "takes no value, found \"" + arg.substr(eq + 1) + "\"");
  }
  try {
    row->set(o, value);
  } catch (const std::invalid_argument& e) {
    Refuse(where, name, e.what());
  }
}

}  // namespace

// Built on the first call and kept until the program ends, so references and row pointers may be
// held. Parsing and help both read this table: a new option needs a field in RunOptions, a setter
// above and a row here. The last entry of a row says whether a run over several processes accepts
// the option.
const std::vector<OptionRow>& OptionTable() {
  static const std::vector<OptionRow> table = {
      {"linear-solver", "KIND",
       "Newton linear solves: auto (default: chosen by the run, now spgmr), "
       "spgmr, spgmr-klu, spgmr-ilu, klu",
       SetLinearSolver, true},
      {"difference-products", nullptr,
       "the Krylov method's products J v by one evaluation of the model "
       "each with spgmr-klu and spgmr-ilu as well (default there, in one "
       "process: from the Jacobian of their preconditioner)",
       SetDifferenceProducts, true},
      {"max-steps", "N", "fail after N solver steps in one land-surface step",
       SetMaxSteps, true},
      {"step-budget", "N",
       "end the run when the solver's pace would take more than N further "
       "steps to reach its end (default 1e9; 0: no floor)",
       SetStepBudget, true},
      {"sharp-thresholds", nullptr, "flow laws with their sharp switches",
       SetSharpThresholds, true},
      {"two-point-fluxes", nullptr,
       "face fluxes from the head difference over the centroid distance "
       "alone, without the correction for centroid links that cross a face "
       "obliquely (implied by --sharp-thresholds)",
       SetTwoPointFluxes, true},
      {"dupuit-faces", nullptr,
       "groundwater across faces with the water table's planes straight "
       "across boundary edges, the saturated thickness carried to the face "
       "and prescribed-head edges from the centroid (not with the two-point "
       "law)",
       SetDupuitFaces, true},
      {"no-return-flow", nullptr,
       "a pond presses its full head on a water table in the infiltration "
       "layer, a saturated zone above the ground keeps its water until it "
       "stands above the pond, and a full unsaturated zone goes on taking "
       "a pond's water beyond its room (as first written; implied by "
       "--sharp-thresholds)",
       SetNoReturnFlow, true},
      {"depth-ramp", "MM", "band of the 0.5 mm flowing-depth ramp (0.2)",
       SetDepthRamp, true},
      {"weir-band", "MM",
       "band of the bank weir's rounding at the crest and of its finite "
       "slope through a level water surface (0.5; 0 gives the weir as "
       "first written)",
       SetWeirBand, true},
      {"sample-outputs", nullptr,
       "take output times inside a land-surface step from the solver's "
       "interpolant instead of stopping the solver at each (where they come "
       "four or more to a step; not with --sharp-thresholds or --max-steps)",
       SetSampleOutputs, true},
      {"unlimited-exchanges", nullptr,
       "take water from empty stores, as the exchange laws were first "
       "written (water can be created)",
       SetUnlimitedExchanges, true},
      {"uncapped-constraint-cuts", nullptr,
       "a step the solver cuts because a store fell below zero takes the "
       "solver's own factor, which can lengthen it past the largest step "
       "(as before)",
       SetUncappedConstraintCuts, true},
      {"no-catch-up", nullptr,
       "hand the solver each land-surface step's net precipitation as its "
       "rate alone, without catching up what the solver's history holds "
       "back or hands ahead at the jumps between steps (water is lost or "
       "created there; implied by --sharp-thresholds)",
       SetNoCatchUp, true},
      {"plain-newton", nullptr,
       "end each solver step's Newton iteration where the solver's test "
       "ends it, leaving in the stores the water of its last residual and "
       "update, which no flux carried (the budget then closes only to the "
       "iteration's tolerance; implied by --sharp-thresholds)",
       SetPlainNewton, true},
      {"no-budget", nullptr,
       "no <project>.budget and no report of negative stores", SetNoBudget,
       true},
      {"exact-budget", nullptr,
       "the budget's fluxes from one more evaluation of the model at the end "
       "of every solver step, at the accepted state (default: from the "
       "solver's own last evaluation of the step)",
       SetExactBudget, true},
      {"exact-outputs", nullptr,
       "the fluxes of the result lines from one more evaluation of the model "
       "at the accepted state at every output time (default: from the "
       "solver's own last Newton iterate there where no difference quotient "
       "followed it, within its convergence test of that state)",
       SetExactOutputs, true},
      {"budget-interval", "MIN",
       "budget lines only at output times whose whole minutes are a "
       "multiple of MIN (default: every output time)",
       SetBudgetInterval, true},
      {"help", nullptr, "list the options and end", SetHelp, true},
      {"version", nullptr, "print the version and end", SetVersion, true},
      {"check", nullptr,
       "read and check the project, print a summary, do not run", SetCheck,
       true},
      {"batch", nullptr,
       "never wait at warnings: questions take their default answer, each "
       "kind of warning is printed once with its count",
       SetBatch, true},
      {"quiet", nullptr, "no per-step lines on standard output", SetQuiet,
       true},
      {"progress", nullptr,
       "progress line and closing summary on standard error (the default "
       "at a terminal that does not show the step lines)",
       SetProgress, true},
      {"save-state", "T1,T2,...",
       "write the state at these model minutes as <project>.<T>.init",
       SetSaveState, true},
      {"restart", "FILE",
       "start from the state in FILE (a .init file written by zelm) at its "
       "time",
       SetRestart, true},
      {"restart-time", "MIN",
       "model time of the --restart state, for a file that holds none",
       SetRestartTime, true},
      {"output-dir", "DIR",
       "write results, statistics and saved states to DIR (inputs are read "
       "where they are)",
       SetOutputDir, true},
      {"start-date", "YYYY-MM-DD[THH:MM]",
       "calendar date of model time 0 (else <project>.start, if present)",
       SetStartDate, true},
      {"spin-up", "DAYS",
       "run the project on its own forcing, repeated, for at most DAYS until "
       "its stores change by less than --spin-up-tolerance a day; write that "
       "state as <project>.init and end",
       SetSpinUp, false},
      {"spin-up-tolerance", "MM",
       "change of the stores per day over the catchment, in mm, that counts "
       "as at rest (default 0.5)",
       SetSpinUpTolerance, false},
      {"netcdf", nullptr,
       "write the results also as <project>.nc (NetCDF-4, interval means)",
       SetNetcdf, true},
      {"netcdf-deflate", "N",
       "compress the NetCDF results at deflate level N (0 to 9)",
       SetNetcdfDeflate, true},
      {"threads", "N",
       "threads to share a run over (default: as many as pay, up to "
       "OMP_NUM_THREADS or all cores)",
       SetThreads, true},
      {"vector", "KIND",
       "solver vector: auto (default: blocked, serial with "
       "--sharp-thresholds), serial, or blocked (shared over the threads)",
       SetVector, false},
      {"ilu-parts", "N",
       "parts of the mesh that spgmr-ilu factorises side by side over the "
       "threads, its stores along the parts' borders after them (default: "
       "one for every 1024 elements, at most 64; 1: the stores in their own "
       "order, one thread); the parts, not the threads, decide the results",
       SetIluParts, true},
      {"ensemble", "MEMBERS",
       "run every member of the file MEMBERS (calibration multipliers by "
       "name, one member a line), spread over the processes",
       SetEnsemble, true},
      {"observed", "FILE",
       "observed outlet hydrograph (minutes, m3/day) to score the ensemble "
       "members on",
       SetObserved, true},
  };
  return table;
}

// Worked out when asked rather than stored by the setters, so the order in which the options were
// given does not matter.
bool KeepsStoresNonNegative(const RunOptions& options) {
  return !options.sharp_thresholds && !options.unlimited_exchanges;
}

bool ConservesNewtonWater(const RunOptions& options) {
  return !options.sharp_thresholds && !options.plain_newton;
}

// Copies the switches as given; the sharp laws are passed on through their own flag, without
// setting the others here. Fields not named keep the defaults of LawSettings.
LawSettings LawSettingsOf(const RunOptions& options) {
  LawSettings laws;
  laws.sharp = options.sharp_thresholds;
  // Millimetres become metres: the default bands of 0.2 and 0.5 mm give 0.0002 and 0.0005.
  laws.avgYBand = options.depth_ramp_mm / 1000;
  laws.weirBand = options.weir_band_mm / 1000;
  laws.twoPoint = options.two_point_fluxes;
  laws.dupuitFaces = options.dupuit_faces;
  laws.returnFlow = !options.no_return_flow;
  return laws;
}

// Options are applied in the order met, so the last of a repeated option wins. For "zelm --quiet
// -- --odd", args becomes "zelm", "--odd" and given holds "--quiet". The first bad option ends the
// parse by an exception.
CommandLine ParseOptions(int argc, char** argv, bool over_processes) {
  CommandLine cl;
  bool options_end = false;
  for (int k = 0; k < argc; ++k) {
    // A null entry becomes an empty string, since building a std::string from a null pointer is
    // undefined.
    const std::string arg = argv[k] != nullptr ? argv[k] : "";
    // The program name is kept whatever it looks like, so args[0] is the program whenever argc is
    // above 0. rfind from position 0 tests only the start of the word.
    if (k == 0 || options_end || arg.rfind("--", 0) != 0) {
      cl.args.push_back(arg);
      continue;
    }
    if (arg == "--") {
      options_end = true;
      continue;
    }
    // Kept as written so that ApplyProjectOptions can apply the words a second time over the
    // project's own.
    cl.given.push_back(arg);
    ApplyOption(cl.options, arg, "command line", over_processes);
  }
  return cl;
}

// Call after ParseOptions, whose `given` list it replays. RunOptions does not record which fields
// were set, so two sets cannot be merged: the options are rebuilt from defaults, then the file,
// then the command line. With --threads=8 in the file and --threads=2 on the command line the run
// gets 2. A switch set in the file stays set, as no option turns it back. Changes made to
// cl.options by other means are lost.
void ApplyProjectOptions(CommandLine& cl, const std::string& project,
                         bool over_processes) {
  const std::string path = project + ".options";
  // The pointer closes the file on every way out, including the exceptions thrown for a bad line.
  std::unique_ptr<FILE, int (*)(FILE*)> fp(OpenInputFile(path), &std::fclose);
  if (!fp) return;
  RunOptions o;
  std::string line;
  int number = 0;
  bool more = true;
  // The loop runs once more for text after the last newline, so a final line without one is still
  // read. When the file does end in a newline, that last pass sees an empty line and skips it.
  while (more) {
    line.clear();
    int c = 0;
    while ((c = std::fgetc(fp.get())) != EOF && c != '\n') {
      line.push_back(static_cast<char>(c));
    }
    more = c != EOF;
    // Counted before blank and comment lines are skipped, so the number in a message is the one an
    // editor shows.
    ++number;
    // Without a "#" find gives npos and the whole line is kept. A "#" inside a value also cuts it:
    // "--output-dir=a#b" is read as "--output-dir=a".
    line = line.substr(0, line.find('#'));
    std::istringstream words(line);
    std::string word, extra;
    if (!(words >> word)) continue;
    const std::string where = path + ": line " + std::to_string(number);
    // A lone "--" is refused, as it names no option. A second word is refused too, so "--threads
    // 4" fails and a value in this file cannot hold blanks. A carriage return at the line's end
    // counts as a blank and does no harm.
    if (word.rfind("--", 0) != 0 || word.size() < 3 || (words >> extra)) {
      throw ZelmExit("\n  Fatal Error: " + where +
                     ": expected one option a line, as --name or "
                     "--name=value, found \"" +
                     line.substr(line.find_first_not_of(" \t\r")) + "\"\n");
    }
    ApplyOption(o, word, where, over_processes);
  }
  // These words were accepted once by ParseOptions; applying them last is what gives the command
  // line precedence over the file.
  for (const std::string& arg : cl.given) {
    ApplyOption(o, arg, "command line", over_processes);
  }
  // Assigned only after all words were accepted, so an exception leaves cl unchanged.
  cl.options = o;
}

std::string OptionsHelp() {
  std::string text =
      "Usage: zelm [OPTIONS] [PROJECT]\n"
      "Simulates the water cycle of the watershed PROJECT (the common name of\n"
      "its input files, with any directory part); without PROJECT the name\n"
      "is read from projectName.txt. docs/INPUT.md describes every input\n"
      "file.\n\nOptions:\n";
  for (const OptionRow& s : OptionTable()) {
    std::string left = std::string("  --") + s.name;
    if (s.value != nullptr) left += std::string("=") + s.value;
    // The help text starts at column 28, and an option that reaches that width gets a line of its
    // own. "  --linear-solver=KIND" is 22 characters and is padded; "  --uncapped-constraint-cuts"
    // is exactly 28 and breaks, which keeps at least one blank between the columns.
    if (left.size() < 28) {
      left.resize(28, ' ');
    } else {
      left += "\n" + std::string(28, ' ');
    }
    text += left + s.help + "\n";
  }
  return text;
}

// ZELM_VERSION has to be a macro holding a string literal, since it is joined to its neighbours at
// compile time.
std::string VersionText() { return "zelm " ZELM_VERSION "\n"; }

// Help comes first: when both options are given only the help text is printed.
bool PrintsInformation(const RunOptions& options, FILE* out) {
  if (options.help) {
    std::fputs(OptionsHelp().c_str(), out);
    return true;
  }
  if (options.version) {
    std::fputs(VersionText().c_str(), out);
    return true;
  }
  return false;
}

// Members of an ensemble: their inputs, their runs, their scores.
#include "run/ensemble.hpp"

#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <sstream>

#include "io/input_file.hpp"
#include "io/read_alloc.hpp"
#include "io/result_io.hpp"
#include "model/fatal.hpp"
#include "model/model.hpp"
#include "run/run.hpp"

namespace {

namespace fs = std::filesystem;

// Marks a score that could not be computed; EnsembleLine prints it as "-".
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The project files a member shares with the project, the calibration
// file excepted.
constexpr const char* kShared[] = {".riv",  ".mesh", ".att",  ".soil",
                                   ".geol", ".lc",   ".forc", ".ibc",
                                   ".para", ".init", ".start"};

std::vector<std::string> CalibrationNames() {
  model_data_structure m;
  Control_Data c;
  std::vector<std::string> names;
  for (const auto& f : CalibrationFields(&m, &c)) names.emplace_back(f.first);
  return names;
}

// Folds inner newlines and tabs into spaces, so that a failure message stays within one cell of
// the tab-separated line EnsembleLine builds.
std::string Trimmed(std::string text) {
  while (!text.empty() && (text.front() == '\n' || text.front() == ' ')) {
    text.erase(text.begin());
  }
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) {
    text.pop_back();
  }
  for (char& ch : text) {
    if (ch == '\n' || ch == '\t') ch = ' ';
  }
  return text;
}

[[noreturn]] void Refuse(const std::string& file, int line,
                         const std::string& what) {
  throw ZelmExit("\n  Fatal Error: " + file + ": line " + std::to_string(line) +
                 ": " + what + "\n");
}

// A link to `from` named `to` (a copy where the file system cannot link).
void Share(const fs::path& from, const fs::path& to) {
  // A `to` that is already a hard link to `from`, or is `from` itself, is left alone, since
  // removing it could delete the input. A symbolic link to `from` is not a regular file by
  // symlink_status, so it goes on to be replaced.
  std::error_code ec;
  // Never the input itself, under whatever name.
  if (fs::equivalent(from, to, ec) &&
      fs::is_regular_file(fs::symlink_status(to))) {
    return;
  }
  // create_hard_link fails on a name that exists, so the old entry goes first. For a symbolic link
  // this removes the link, not its target.
  fs::remove(to, ec);
  fs::create_hard_link(from, to, ec);
  // This overload throws when the copy fails too; RunMember catches that and reports the member as
  // failed.
  if (ec) fs::copy_file(from, to, fs::copy_options::overwrite_existing);
}

// A file of a member written whole, never through a link.
void WriteMemberFile(const std::string& path, const char* what,
                     const std::string& text) {
  std::unique_ptr<FILE, decltype(&std::fclose)> fp(OpenResultFile(path, what),
                                                   &std::fclose);
  if (const int err = AppendWholeLines(fp.get(), text); err != 0) {
    throw ZelmExit("\n  Fatal Error: " + path + ": " + what +
                   ": cannot be written (" + std::strerror(err) + ")\n");
  }
}

// The directory of the project's inputs.
fs::path ProjectDirectory(const std::string& project) {
  // A project named without a directory, such as "basin", has an empty parent path, which stands
  // for the current directory.
  const fs::path parent = fs::path(project).parent_path();
  return parent.empty() ? fs::path(".") : parent;
}

// A directory with every link and every "." and ".." of the part that exists
// resolved, so that two names of one directory compare equal.
fs::path Resolved(const fs::path& dir) {
  std::error_code ec;
  // weakly_canonical accepts a path whose tail does not exist yet, so a member's directory can be
  // compared before RunMember creates it.
  fs::path p = fs::weakly_canonical(fs::absolute(dir, ec), ec);
  if (ec) p = fs::absolute(dir, ec).lexically_normal();
  // "a/b/" and "a/b" name one directory.
  if (!p.has_filename()) p = p.parent_path();
  return p;
}

// The whole text of a small input of the ensemble (the members, an
// observed hydrograph). A named pipe or a device is refused without waiting
// on it.
std::string ReadWhole(const std::string& file, const char* what) {
  std::unique_ptr<FILE, decltype(&std::fclose)> fp(OpenInputFile(file),
                                                   &std::fclose);
  if (!fp) {
    throw ZelmExit("\n  Fatal Error: " + file + ": " + what +
                   ": cannot be read\n");
  }
  std::string text;
  char buf[65536];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, fp.get())) > 0;) {
    text.append(buf, n);
  }
  // fread returns 0 at the end of the file and on an error alike; without this test a partly read
  // file would pass for a whole one.
  if (std::ferror(fp.get())) {
    throw ZelmExit("\n  Fatal Error: " + file + ": " + what +
                   ": cannot be read\n");
  }
  return text;
}

}  // namespace

// Reads one member per line and throws at the first bad one. For project "p", the line "KsatH=2
// label=wet # trial" gives the multiplier KsatH 2, the label "wet" and the directory
// "p.members/wet".
std::vector<EnsembleMember> ReadMembers(const std::string& file,
                                        const std::string& project) {
  std::istringstream in(ReadWhole(file, "members file"));
  const std::vector<std::string> names = CalibrationNames();
  std::vector<EnsembleMember> members;
  std::string text;
  for (int line = 1; std::getline(in, text); ++line) {
    // Without a '#', find returns npos and the whole line is kept. A '#' inside a value cuts it
    // too: "label=a#b" reads as "label=a".
    text = text.substr(0, text.find('#'));
    std::istringstream words(text);
    std::string w;
    EnsembleMember m;
    bool any = false;
    while (words >> w) {
      any = true;
      // The first '=' splits the word, so a value may hold others: "dir=a=b" gives the directory
      // "a=b". Spaces around the sign are refused, because "KsatH = 2" arrives as three words.
      const std::size_t eq = w.find('=');
      if (eq == std::string::npos || eq == 0 || eq + 1 == w.size()) {
        Refuse(file, line, "expected NAME=VALUE, found \"" + w + "\"");
      }
      const std::string key = w.substr(0, eq), value = w.substr(eq + 1);
      if (key == "dir") {
        m.dir = value;
      } else if (key == "label") {
        m.label = value;
      } else {
        // An unknown name must stop here, because RunMember passes over a multiplier that matches
        // no name.
        bool known = false;
        for (const std::string& n : names) known = known || n == key;
        if (!known) {
          Refuse(file, line,
                 "expected a calibration multiplier (KsatH, Rough, rivRough, "
                 "...), dir or label, found \"" +
                     key + "\"");
        }
        char* end = nullptr;
        // The end pointer must reach the end of the value, which refuses "2x". strtod also accepts
        // "inf" and "nan" and turns an overflow into infinity, hence the test for a finite number.
        const double v = std::strtod(value.c_str(), &end);
        if (end != value.c_str() + value.size() || !std::isfinite(v) ||
            !(v > 0)) {
          Refuse(file, line,
                 key + ": expected a positive number, found \"" + value + "\"");
        }
        // A name given twice is kept twice; RunMember applies them in order, so the last one
        // counts.
        m.multipliers.emplace_back(key, v);
      }
    }
    if (!any) continue;
    // Numbers count members, not lines, so blank and comment lines leave no gaps. The label
    // default needs the number and the directory default needs the label, so the order of these
    // three steps matters.
    m.number = static_cast<int>(members.size()) + 1;
    if (m.label.empty()) m.label = "member" + std::to_string(m.number);
    if (m.dir.empty()) m.dir = project + ".members/" + m.label;
    // A member's inputs are links to the project's, replaced at every run,
    // and its results are written beside them: in the project's own
    // directory that would delete the project's inputs and overwrite its
    // results, in another member's it would overwrite that member's.
    const fs::path where = Resolved(m.dir);
    if (where == Resolved(ProjectDirectory(project))) {
      Refuse(file, line,
             "dir: expected a directory of the member's own, found the "
             "directory of the project's inputs (\"" +
                 m.dir + "\")");
    }
    // This also catches two members with the same label and no dir, since their default
    // directories coincide.
    for (const EnsembleMember& other : members) {
      if (Resolved(other.dir) == where) {
        Refuse(file, line,
               "dir: expected a directory of the member's own, found the "
               "directory of member " +
                   other.label + " (\"" + m.dir + "\")");
      }
    }
    members.push_back(m);
  }
  if (members.empty()) {
    throw ZelmExit("\n  Fatal Error: " + file +
                   ": members: expected at least one member, found none\n");
  }
  return members;
}

// Returns pairs of time and discharge, at least two and strictly increasing in time. RunMember
// relies on both: it reads the first two points unchecked and divides by the difference of
// neighbouring times.
std::vector<std::pair<double, double>> ReadObserved(const std::string& file) {
  std::istringstream in(ReadWhole(file, "observed hydrograph"));
  std::vector<std::pair<double, double>> obs;
  // A first line that is not two numbers is a header.
  {
    std::string first;
    const std::streampos start = in.tellg();
    std::getline(in, first);
    std::istringstream ls(first);
    double a = 0, b = 0;
    // A first line of data is read again by the loop below; a header stays consumed. seekg also
    // clears the end-of-file flag that getline sets when the first line is the only one.
    if (ls >> a >> b) {
      in.seekg(start);
    }
  }
  double t = 0, q = 0;
  while (in >> t >> q) {
    if (!obs.empty() && !(t > obs.back().first)) {
      throw ZelmExit("\n  Fatal Error: " + file +
                     ": observed hydrograph: expected increasing times\n");
    }
    obs.emplace_back(t, q);
  }
  // Text in the middle of the data stops the loop before the end of the file, so it is refused
  // rather than cutting the series short.
  if (!in.eof() || obs.size() < 2) {
    throw ZelmExit("\n  Fatal Error: " + file +
                   ": observed hydrograph: expected lines of minutes and "
                   "discharge\n");
  }
  return obs;
}

// Sets up the member's directory as a project of its own, runs it, then scores the hydrograph
// gathered during the run. A ZelmExit or standard exception in the setup, the run or the reading
// of results comes back as an outcome with ok false and a message.
MemberOutcome RunMember(
    const std::string& project, const EnsembleMember& m,
    const RunOptions& options,
    const std::vector<std::pair<double, double>>* observed) {
  MemberOutcome o;
  o.discrepancy_pct = o.nse = o.volume_error_pct = kNaN;
  std::vector<std::pair<double, double>> hydrograph;
  try {
    const fs::path dir(m.dir);
    fs::create_directories(dir);
    // The member's files keep the project's file name, so that directory and name together form
    // the project path given to RunProject.
    const std::string base = fs::path(project).filename().string();
    for (const char* ext : kShared) {
      const fs::path from = project + ext;
      if (fs::is_regular_file(from)) Share(from, dir / (base + ext));
    }
    // The member's calibration: the project's multipliers, then its own.
    std::vector<std::string> values;
    {
      std::ifstream in(project + ".calib");
      std::string v;
      while (in >> v) values.push_back(v);
    }
    const std::vector<std::string> names = CalibrationNames();
    // Values are matched to names by position. Missing ones, or all of them without a .calib file,
    // become "1"; values beyond the known names are kept. With 3 values and 5 names, two "1" are
    // added.
    values.resize(std::max(values.size(), names.size()), "1");
    // A member's value replaces the project's and is not multiplied with it: 2 in the project and
    // 3 in the member give 3, not 6.
    for (const auto& [name, v] : m.multipliers) {
      for (std::size_t k = 0; k < names.size(); ++k) {
        if (names[k] == name) {
          char text[32];
          // Seventeen significant digits bring back the same double when the text is read.
          std::snprintf(text, sizeof text, "%.17g", v);
          values[k] = text;
        }
      }
    }
    {
      std::string text;
      for (std::size_t k = 0; k < values.size(); ++k) {
        text += values[k] + (k + 1 == values.size() ? "\n" : " ");
      }
      WriteMemberFile((dir / (base + ".calib")).string(), "calibration", text);
    }
    // The options that concern the ensemble are cleared in a copy. The output directory is cleared
    // as well, because the budget is read back from the member's own directory below.
    RunOptions member = options;
    member.ensemble.clear();
    member.observed.clear();
    member.output_dir.clear();
    member.batch = true;
    member.quiet = true;
    ZelmObserver watch;
    // Called during RunProject; it captures the hydrograph by reference and adds one point per
    // call, the sum over all outlet reaches.
    watch.after_output = [&](int, realtype t, Model_Data DS, Control_Data*,
                             N_Vector) {
      double q = 0;
      for (int k = 0; k < DS->NumRiv; ++k) {
        if (IsOutlet(DS->Riv[k])) q += DS->FluxRiv[k][kRivDischarge];
      }
      hydrograph.emplace_back(t, q);
    };
    std::unique_ptr<FILE, decltype(&std::fclose)> quiet_out(
        std::fopen("/dev/null", "w"), &std::fclose);
    // Reading from /dev/null ends at once, so a prompt cannot wait for an answer.
    std::unique_ptr<FILE, decltype(&std::fclose)> quiet_in(
        std::fopen("/dev/null", "r"), &std::fclose);
    RunProject((dir / base).string(), ModelRoles(), &watch, quiet_out.get(),
               quiet_in.get(), member);
    // Set only once RunProject has returned; an exception while the results are written or read
    // still turns it back to false.
    o.ok = true;
    // The member's outlet hydrograph beside its results: the discharge
    // through every outlet together at each output time.
    {
      std::string lines = "time_min\toutlet_m3_per_day\n";
      char text[96];
      for (const auto& [t, q] : hydrograph) {
        std::snprintf(text, sizeof text, "%.6f\t%.17g\n", t, q);
        lines += text;
      }
      WriteMemberFile((dir / (base + ".hydrograph")).string(),
                      "outlet hydrograph", lines);
    }
    // The budget's cumulative discrepancy at the end of the run.
    std::ifstream budget(dir / (base + ".budget"));
    // Only the last non-empty line is kept, as it holds the state at the end of the run.
    std::string header, line, last;
    if (std::getline(budget, header)) {
      while (std::getline(budget, line)) {
        if (!line.empty()) last = line;
      }
      std::istringstream hs(header), ls(last);
      std::string col, val;
      // Header and last line are walked in step, so the column is found by name wherever it
      // stands. Without a budget file or data line the score stays NaN.
      while (hs >> col && ls >> val) {
        if (col == "cum_discrepancy_pct")
          o.discrepancy_pct = std::atof(val.c_str());
      }
    }
  } catch (const ZelmExit& e) {
    o.ok = false;
    o.message = Trimmed(e.message());
    if (o.message.empty()) {
      o.message = "ended with status " + std::to_string(e.status());
    }
    return o;
  } catch (const std::exception& e) {
    o.ok = false;
    o.message = e.what();
    return o;
  }
  for (std::size_t k = 0; k < hydrograph.size(); ++k) {
    const auto [t, q] = hydrograph[k];
    // The first point sets the peak whatever its sign; on a tie the earlier time stays.
    if (k == 0 || q > o.peak) {
      o.peak = q;
      o.peak_time = t;
    }
    if (k > 0) {
      const auto [t0, q0] = hydrograph[k - 1];
      // Trapezoidal rule, with 1440 minutes to the day because times are in minutes and discharge
      // is per day. Discharges of 100 and 200 an hour apart add 0.5 * 300 * 60 / 1440 = 6.25 m3.
      o.volume += 0.5 * (q + q0) * (t - t0) / 1440;
    }
  }
  if (observed != nullptr) {
    // The observation at the output times it spans.
    double sse = 0, mean = 0, sim_volume = 0, obs_volume = 0;
    std::vector<std::pair<double, double>> pairs;
    for (const auto& [t, q] : hydrograph) {
      // Output times outside the observed span are skipped, not extrapolated.
      if (t < observed->front().first || t > observed->back().first) continue;
      // Ends at the first observation not earlier than t. Starting at 1 keeps j - 1 valid, so t
      // always lies between the two neighbours.
      std::size_t j = 1;
      while (j + 1 < observed->size() && (*observed)[j].first < t) ++j;
      const auto [ta, qa] = (*observed)[j - 1];
      const auto [tb, qb] = (*observed)[j];
      // Linear interpolation: between (0, 10) and (60, 40), time 20 gives 10 + 30 * 20 / 60 = 20.
      pairs.emplace_back(q, qa + (qb - qa) * (t - ta) / (tb - ta));
    }
    // With fewer than two pairs both scores stay NaN.
    if (pairs.size() >= 2) {
      for (const auto& [s, ob] : pairs) mean += ob;
      mean /= static_cast<double>(pairs.size());
      double var = 0;
      for (const auto& [s, ob] : pairs) {
        sse += (s - ob) * (s - ob);
        var += (ob - mean) * (ob - mean);
        sim_volume += s;
        obs_volume += ob;
      }
      // Nash-Sutcliffe efficiency: 1 is a perfect fit, 0 is no better than the mean of the
      // observations. Observed 10, 20, 30 against simulated 12, 20, 28 gives 1 - 8 / 200 = 0.96.
      // Constant observations have no variance, so there is no score.
      o.nse = var > 0 ? 1 - sse / var : kNaN;
      // Compares plain sums over the paired times, each weighted alike, unlike the time-integrated
      // volume above. Sums of 110 simulated and 100 observed give 10 percent.
      o.volume_error_pct =
          obs_volume != 0 ? 100 * (sim_volume - obs_volume) / obs_volume : kNaN;
    }
  }
  return o;
}

// The columns must stay in the order in which EnsembleLine writes them.
std::string EnsembleHeader() {
  return "member\tmultipliers\tpeak_m3_per_day\tpeak_time_min\tvolume_m3\t"
         "discrepancy_pct\tnse\tvolume_error_pct\tstatus\n";
}

std::string EnsembleLine(const EnsembleMember& m, const MemberOutcome& o) {
  std::string set;
  for (const auto& [name, v] : m.multipliers) {
    char text[64];
    // %g shortens the value for display; the exact one is in the member's .calib file.
    std::snprintf(text, sizeof text, "%s%s=%g", set.empty() ? "" : ",",
                  name.c_str(), v);
    set += text;
  }
  if (set.empty()) set = "-";
  auto number = [](double v, const char* fmt) {
    if (std::isnan(v)) return std::string("-");
    char text[64];
    std::snprintf(text, sizeof text, fmt, v);
    return std::string(text);
  };
  std::string line = m.label + "\t" + set + "\t";
  // Six dashes fill the columns from peak to volume error, so the status stays in the last column.
  if (!o.ok) return line + "-\t-\t-\t-\t-\t-\tfailed: " + o.message + "\n";
  return line + number(o.peak, "%.6f") + "\t" + number(o.peak_time, "%.1f") +
         "\t" + number(o.volume, "%.6f") + "\t" +
         number(o.discrepancy_pct, "%.3e") + "\t" + number(o.nse, "%.6f") +
         "\t" + number(o.volume_error_pct, "%.4f") + "\tok\n";
}

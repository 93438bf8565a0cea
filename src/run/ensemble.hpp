// Ensembles: the members of one project, each the project with some of its
// calibration multipliers set by name, run in directories of their own and
// summarised in one table.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "run/options.hpp"

// One member, from one line of the members file: words NAME=VALUE set a
// calibration multiplier, dir=DIR names the member's directory (default
// <project>.members/<label>), label=NAME its name in the table (default
// member<k>); "#" starts a comment.
struct EnsembleMember {
  int number = 0;  // 1-based line order among the members
  std::string label, dir;
  std::vector<std::pair<std::string, double>> multipliers;
};

// The members of a members file. A line that sets no known multiplier,
// or a value that is not a positive finite number, ends with one line
// naming the file, the line and what was expected (ZelmExit, status 1).
std::vector<EnsembleMember> ReadMembers(const std::string& file,
                                        const std::string& project);

// What the table says of one member.
struct MemberOutcome {
  bool ok = false;
  std::string message;                         // why it failed
  double peak = 0, peak_time = 0, volume = 0;  // outlet discharge, m3/day
  double discrepancy_pct = 0;  // budget discrepancy of the run, NaN if none
  double nse = 0, volume_error_pct = 0;  // NaN without an observation
};

// Runs one member: its directory holds links to the project's inputs, its
// own calibration file, its results and its outlet hydrograph
// (<name>.hydrograph: model minutes and the discharge of all outlets,
// m3/day, at every output time).
MemberOutcome RunMember(const std::string& project, const EnsembleMember& m,
                        const RunOptions& options,
                        const std::vector<std::pair<double, double>>* observed);

// An observed hydrograph: lines of model minutes and discharge (m3/day),
// after an optional header line (a member's .hydrograph file serves).
std::vector<std::pair<double, double>> ReadObserved(const std::string& file);

// The summary table's header and one member's line (tab-separated).
std::string EnsembleHeader();
std::string EnsembleLine(const EnsembleMember& m, const MemberOutcome& o);

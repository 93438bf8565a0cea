// Writing result files so that a result file is complete up to its last
// line at every moment, also when the disk fills up, and so that a run
// never writes through a link into a file that is not its own, nor empties
// the results of an earlier run before it can write all of its own.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "model/fatal.hpp"
#include "model/model.hpp"

// Longest text of FormatFixed6: the largest double has 309 digits before the
// point, then the point, six decimals and a sign.
inline constexpr int kFixed6Chars = 320;

// Writes `v` into `out` exactly as printf's "%lf" writes it in the default
// rounding mode (six decimals, correctly rounded, ties to even; "-0.000000"
// for negative values that round to zero; "inf", "-nan" and the like), and
// returns the end of the text. `out` must hold kFixed6Chars characters. It
// is several times faster than printf, which the result lines of large
// meshes feel.
char* FormatFixed6(char* out, double v);

// Appends `text`, one or more whole lines, to `fp` with one write and a
// flush. When the write or the flush fails (a full disk, a file-size limit,
// an I/O error), nothing of `text` stays: the file is cut back to where it
// stood before the call, so it still ends at its last complete line. Returns
// 0 on success, otherwise the errno of the failure (EIO when none was set).
int AppendWholeLines(FILE* fp, std::string_view text);

// Opens the result file `path` for writing, emptied, as an unbuffered
// stream. A symbolic link at `path` is never followed (the run would write
// into whatever it points at), and anything but a regular file is refused
// without waiting on it. `what` names the file's role in the message
// ("result file", "budget file", ...): a ZelmExit with one line naming the
// path, the role and the reason, status 1.
// `unbuffered` false gives a fully buffered stream, for a file written in
// many pieces and checked once at its end (a saved state).
FILE* OpenResultFile(const std::string& path, const std::string& what,
                     bool unbuffered = true);

// One output of a run: its path and its role in messages.
struct ResultPath {
  std::string path;
  std::string what;
  // Written only at a save point or at the end of the run (saved states,
  // beside and renamed into place; the solver statistics): only a link at
  // the path is refused ahead, nothing is created.
  bool at_end = false;
};

// Checks, before any of them is emptied, that every output of a run can be
// written: none is a symbolic link or anything but a regular file, and each
// can be opened for writing (or created, empty). Nothing is truncated, so a
// run that cannot write one of its outputs leaves every result of an earlier
// run as it was. Throws ZelmExit naming the first output that cannot be
// written.
void CheckResultsWritable(const std::vector<ResultPath>& outputs);

// Refuses a symbolic link at `path` (the output would be written through
// it) with one line naming the path and its role. Nothing at `path` is
// fine.
void RefuseLinkedResult(const std::string& path, const std::string& what);

// A result line that could not be written whole: the file stays at its
// last complete line. The writer of the lines knows the slot and names the
// file by its extension; the driver, which knows the paths, names the path.
class ResultLineNotWritten : public ZelmExit {
 public:
  ResultLineNotWritten(std::string message, int slot, double t, int err)
      : ZelmExit(std::move(message)), slot_(slot), t_(t), err_(err) {}
  int slot() const { return slot_; }
  double t() const { return t_; }
  int err() const { return err_; }

 private:
  int slot_;
  double t_;
  int err_;
};

// The message of a result line that could not be written to `path`.
std::string LineNotWrittenText(const std::string& path, double t, int err);

// Output writer: at every output time each switched-on result variable is
// added to its accumulator; when the time closes the variable's output
// interval, a line with the time and the accumulated values divided by the
// interval is written and flushed, and the accumulator is cleared.
#include "io/print.hpp"

#include <cerrno>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "io/result_io.hpp"
#include "model/fatal.hpp"
#include "model/model.hpp"
#include "model/outputs.hpp"

namespace {

// A result line that did not reach its file. PrintData names the file.
class LineNotWritten : public ZelmExit {
 public:
  LineNotWritten(realtype t, int err)
      : ZelmExit(Text("result file", t, err)), t_(t), err_(err) {}
  static std::string Text(const std::string& file, realtype t, int err) {
    return LineNotWrittenText(file, t, err);
  }
  realtype t() const { return t_; }
  int err() const { return err_; }

 private:
  realtype t_;
  int err_;
};

// "%lf\t" of each of the interval values acc[lo .. hi) / intv, appended to
// text; the accumulator entries are cleared.
void FormatFields(std::string& text, realtype* acc, int intv, int lo, int hi) {
  char field[kFixed6Chars + 1];
  for (int j = lo; j < hi; ++j) {
    char* end = FormatFixed6(field, acc[j] / intv);
    *end++ = '\t';
    text.append(field, end);
    acc[j] = 0.0;
  }
}

// Writes the time and the interval values of the accumulator as one line in
// one write, flushes it and clears the accumulator. A line that cannot be
// written whole leaves the file at its last complete line. With several
// threads the line is formatted in one piece per thread, joined in order.
void WriteLine(FILE* fp, realtype* acc, int intv, int numObj, realtype t,
               int threads) {
  std::string line;
  line.reserve(static_cast<std::size_t>(numObj + 1) * 12);
  char field[kFixed6Chars + 1];
  char* end = FormatFixed6(field, t);
  *end++ = '\t';
  line.append(field, end);
  const int team = TeamFor(threads, numObj, 1);
  if (team == 1) {
    FormatFields(line, acc, intv, 0, numObj);
  } else {
    std::vector<std::string> pieces(team);
#pragma omp parallel for num_threads(team) schedule(static)
    for (int p = 0; p < team; ++p) {
      const int lo =
          static_cast<int>(static_cast<long long>(numObj) * p / team);
      const int hi =
          static_cast<int>(static_cast<long long>(numObj) * (p + 1) / team);
      FormatFields(pieces[p], acc, intv, lo, hi);
    }
    for (const std::string& piece : pieces) line += piece;
  }
  line += '\n';
  // A value that is not a number ("nan", "inf" as printed) means the run
  // went wrong: it stops rather than write it.
  if (line.find("nan") != std::string::npos ||
      line.find("inf") != std::string::npos) {
    throw LineNotWritten(t, EDOM);
  }
  if (const int err = AppendWholeLines(fp, line); err != 0) {
    throw LineNotWritten(t, err);
  }
}

// A line that did not reach its file would leave the results silently
// incomplete: stop the run instead, naming the file.
void CheckWritten(FILE* fp, int slot, realtype t) {
  if (fp != nullptr && std::ferror(fp)) {
    throw ResultLineNotWritten(
        LineNotWritten::Text(
            std::string(kResultOutputs[slot].extension) + " result file", t,
            EIO),
        slot, t, EIO);
  }
}

}  // namespace

void avgResults_NV(FILE* fpin, realtype* tmpVarCal, N_Vector tmpNV, int tmpIntv,
                   int tmpNumObj, realtype tmpt, int tmpInitObj, int threads) {
  // Without a file or a positive interval the variable is not written.
  if (fpin == nullptr || tmpIntv <= 0) return;
  const realtype* y = N_VGetArrayPointer(tmpNV);
  const int team = TeamFor(threads, tmpNumObj, 1);
#pragma omp parallel for num_threads(team) schedule(static) if (team > 1)
  for (int j = 0; j < tmpNumObj; ++j) tmpVarCal[j] += y[tmpInitObj + j];
  if (LineDue(tmpt, tmpIntv)) {
    WriteLine(fpin, tmpVarCal, tmpIntv, tmpNumObj, tmpt, threads);
  }
}

void avgResults_MD(FILE* fpin, realtype* tmpVarCal, Model_Data tmpDS,
                   int tmpIntv, int tmpNumObj, realtype tmpt, int tmpFC,
                   int threads) {
  if (fpin == nullptr || tmpIntv <= 0) return;
  const model_data_structure& m = *tmpDS;
  // A code that names no variable adds nothing; the line is still due.
  if (RecordCellCount(tmpFC) > 0) {
    const int team = TeamFor(threads, tmpNumObj, 1);
#pragma omp parallel for num_threads(team) schedule(static) if (team > 1)
    for (int j = 0; j < tmpNumObj; ++j)
      tmpVarCal[j] += RecordValue(m, tmpFC, j);
  }
  if (LineDue(tmpt, tmpIntv)) {
    WriteLine(fpin, tmpVarCal, tmpIntv, tmpNumObj, tmpt, threads);
  }
}

void PrintData(FILE** outp, Control_Data* cD, Model_Data DS, N_Vector CV_Y,
               realtype t) {
  for (int slot = 0; slot < kNumResultFiles; ++slot) {
    const ResultOutput& o = kResultOutputs[slot];
    if (o.on(*cD) != 1) continue;
    const int count = o.river ? DS->NumRiv : DS->NumEle;
    realtype* acc = DS->PrintVar[slot].data();
    // Threads for the row: a short one is not worth waking them.
    const int threads =
        TeamFor(DS->par.threads, count, DS->par.fieldsPerThread);
    try {
      if (o.from_state) {
        avgResults_NV(outp[slot], acc, CV_Y, o.interval(*cD), count, t,
                      BlockStart(*DS, o.source), threads);
      } else {
        avgResults_MD(outp[slot], acc, DS, o.interval(*cD), count, t, o.source,
                      threads);
      }
    } catch (const LineNotWritten& e) {
      // Name the file the line was for (the driver names its path).
      throw ResultLineNotWritten(
          LineNotWritten::Text(std::string(o.extension) + " result file", e.t(),
                               e.err()),
          slot, e.t(), e.err());
    }
    CheckWritten(outp[slot], slot, t);
  }
}

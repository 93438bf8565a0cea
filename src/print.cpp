// Output writer: at every output time each switched-on result variable is
// added to its accumulator; when the time closes the variable's output
// interval, a line with the time and the accumulated values divided by the
// interval is written and flushed, and the accumulator is cleared.
#include <cerrno>
#include <cmath>
#include <cstring>
#include <string>

#include "result_io.hpp"
#include "zelm.hpp"

namespace {

// A line is due when the whole minutes of the time are a multiple of the
// interval. fmod is exact, so this holds for any time, however large.
bool EndsInterval(realtype t, int intv) {
  return std::fmod(std::trunc(t), static_cast<realtype>(intv)) == 0.0;
}

// A result line that did not reach its file. PrintData names the file.
class LineNotWritten : public ZelmExit {
 public:
  LineNotWritten(realtype t, int err)
      : ZelmExit(Text("result file", t, err)), t_(t), err_(err) {}
  static std::string Text(const std::string& file, realtype t, int err) {
    char when[64];
    std::snprintf(when, sizeof when, "%lf", t);
    return "\n  Fatal Error: " + file + ": line at time " + when +
           ": could not be written (" + std::strerror(err) +
           "); the file ends at its last complete line\n";
  }
  realtype t() const { return t_; }
  int err() const { return err_; }

 private:
  realtype t_;
  int err_;
};

// Writes the time and the interval values of the accumulator as one line in
// one write, flushes it and clears the accumulator. A line that cannot be
// written whole leaves the file at its last complete line.
void WriteLine(FILE* fp, realtype* acc, int intv, int numObj, realtype t) {
  std::string line;
  char field[512];  // "%lf" of the largest double takes 316 characters
  std::snprintf(field, sizeof field, "%lf\t", t);
  line += field;
  for (int j = 0; j < numObj; ++j) {
    std::snprintf(field, sizeof field, "%lf\t", acc[j] / intv);
    line += field;
    acc[j] = 0.0;
  }
  line += '\n';
  if (const int err = AppendWholeLines(fp, line); err != 0) {
    throw LineNotWritten(t, err);
  }
}

// A line that did not reach its file would leave the results silently
// incomplete: stop the run instead, naming the file.
void CheckWritten(FILE* fp, int slot, realtype t) {
  if (fp != nullptr && std::ferror(fp)) {
    throw ZelmExit(LineNotWritten::Text(
        std::string(kResultExtensions[slot]) + " result file", t, EIO));
  }
}

}  // namespace

void avgResults_NV(FILE* fpin, realtype* tmpVarCal, N_Vector tmpNV, int tmpIntv,
                   int tmpNumObj, realtype tmpt, int tmpInitObj) {
  // Without a file or a positive interval the variable is not written.
  if (fpin == nullptr || tmpIntv <= 0) return;
  const realtype* y = N_VGetArrayPointer(tmpNV);
  for (int j = 0; j < tmpNumObj; ++j) tmpVarCal[j] += y[tmpInitObj + j];
  if (EndsInterval(tmpt, tmpIntv)) {
    WriteLine(fpin, tmpVarCal, tmpIntv, tmpNumObj, tmpt);
  }
}

void avgResults_MD(FILE* fpin, realtype* tmpVarCal, Model_Data tmpDS,
                   int tmpIntv, int tmpNumObj, realtype tmpt, int tmpFC) {
  if (fpin == nullptr || tmpIntv <= 0) return;
  const model_data_structure& m = *tmpDS;
  if (tmpFC >= 3 && tmpFC <= 5) {
    for (int j = 0; j < tmpNumObj; ++j) tmpVarCal[j] += m.EleET[j][tmpFC - 3];
  } else if (tmpFC == 6) {
    for (int j = 0; j < tmpNumObj; ++j) tmpVarCal[j] += m.EleIS[j];
  } else if (tmpFC == 7) {
    for (int j = 0; j < tmpNumObj; ++j) {
      tmpVarCal[j] += m.EleSnowGrnd[j] + m.EleSnowCanopy[j];
    }
  } else if (tmpFC >= 8 && tmpFC <= 18) {
    for (int j = 0; j < tmpNumObj; ++j) tmpVarCal[j] += m.FluxRiv[j][tmpFC - 8];
  } else if (tmpFC == 19) {
    for (int j = 0; j < tmpNumObj; ++j) tmpVarCal[j] += m.Recharge[j];
  } else if (tmpFC == 21) {
    for (int j = 0; j < tmpNumObj; ++j) tmpVarCal[j] += m.EleViR[j];
  }
  if (EndsInterval(tmpt, tmpIntv)) {
    WriteLine(fpin, tmpVarCal, tmpIntv, tmpNumObj, tmpt);
  }
}

void PrintData(FILE** outp, Control_Data* cD, Model_Data DS, N_Vector CV_Y,
               realtype t) {
  const int ne = DS->NumEle;
  const int nr = DS->NumRiv;
  auto acc = [DS](int slot) { return DS->PrintVar[slot].data(); };
  // State slices: slot, first state entry, objects.
  auto named = [](int slot, const LineNotWritten& e) {
    return ZelmExit(LineNotWritten::Text(
        std::string(kResultExtensions[slot]) + " result file", e.t(), e.err()));
  };
  auto nv = [&](int slot, int intv, int first, int count) {
    try {
      avgResults_NV(outp[slot], acc(slot), CV_Y, intv, count, t, first);
    } catch (const LineNotWritten& e) {
      throw named(slot, e);
    }
    CheckWritten(outp[slot], slot, t);
  };
  // Model-record variables: slot, variable code, objects.
  auto md = [&](int slot, int intv, int code, int count) {
    try {
      avgResults_MD(outp[slot], acc(slot), DS, intv, count, t, code);
    } catch (const LineNotWritten& e) {
      throw named(slot, e);
    }
    CheckWritten(outp[slot], slot, t);
  };

  if (cD->gwD == 1) nv(0, cD->gwDInt, 2 * ne, ne);
  if (cD->surfD == 1) nv(1, cD->surfDInt, 0, ne);
  for (int k = 0; k < 3; ++k) {
    if (cD->et[k] == 1) md(2 + k, cD->etInt, 3 + k, ne);
  }
  if (cD->IsD == 1) md(5, cD->IsDInt, 6, ne);
  if (cD->snowD == 1) md(6, cD->snowDInt, 7, ne);
  for (int k = 0; k < 10; ++k) {
    if (cD->rivFlx[k] == 1) md(7 + k, cD->rivFlxInt, 8 + k, nr);
  }
  // Flux 10, the bed inflow from the upstream beds, is the receiving end of
  // flux 9, the bed outflow: the bed-flow switch writes both files.
  if (cD->rivFlx[9] == 1) md(17, cD->rivFlxInt, 18, nr);
  if (cD->rivStg == 1) {
    nv(18, cD->rivStgInt, 3 * ne, nr);
    nv(21, cD->rivStgInt, 3 * ne + nr, nr);
  }
  if (cD->Rech == 1) {
    md(20, cD->RechInt, 19, ne);
    md(22, cD->RechInt, 21, ne);
  }
  if (cD->usD == 1) nv(19, cD->usDInt, ne, ne);
}

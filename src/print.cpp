// Output writer: at every output time each switched-on result variable is
// added to its accumulator; when the time closes the variable's output
// interval, a line with the time and the accumulated values divided by the
// interval is written and flushed, and the accumulator is cleared.
#include <cmath>
#include <string>

#include "zelm.hpp"

namespace {

// A line is due when the whole minutes of the time are a multiple of the
// interval. fmod is exact, so this holds for any time, however large.
bool EndsInterval(realtype t, int intv) {
  return std::fmod(std::trunc(t), static_cast<realtype>(intv)) == 0.0;
}

// Writes the time and the interval values of the accumulator, clears it and
// flushes the line.
void WriteLine(FILE* fp, realtype* acc, int intv, int numObj, realtype t) {
  std::fprintf(fp, "%lf\t", t);
  for (int j = 0; j < numObj; ++j) {
    std::fprintf(fp, "%lf\t", acc[j] / intv);
    acc[j] = 0.0;
  }
  std::fprintf(fp, "\n");
  std::fflush(fp);
}

// A line that did not reach its file would leave the results silently
// incomplete: stop the run instead.
void CheckWritten(FILE* fp, int slot, realtype t) {
  if (fp != nullptr && std::ferror(fp)) {
    char when[64];
    std::snprintf(when, sizeof when, "%lf", t);
    throw ZelmExit(std::string("\n  Fatal Error: ") + kResultExtensions[slot] +
                   " result file: line at time " + when +
                   ": could not be written\n");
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
  auto nv = [&](int slot, int intv, int first, int count) {
    avgResults_NV(outp[slot], acc(slot), CV_Y, intv, count, t, first);
    CheckWritten(outp[slot], slot, t);
  };
  // Model-record variables: slot, variable code, objects.
  auto md = [&](int slot, int intv, int code, int count) {
    avgResults_MD(outp[slot], acc(slot), DS, intv, count, t, code);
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

// The text result files: accumulation of the output times and the lines.
#pragma once

#include <nvector/nvector_serial.h>

#include <cstdio>

#include "model/model.hpp"

// Accumulates every result variable at output time t and writes the lines
// whose interval it ends.
void PrintData(FILE** outp, Control_Data* cD, Model_Data DS, N_Vector CV_Y,
               realtype t);
// Add one output time's values to a result variable's accumulator and, when
// the time ends the variable's interval, write and clear it: a slice of the
// state vector starting at entry tmpInitObj, or a model-record variable
// selected by code tmpFC (3-5 EleET entries, 6 EleIS, 7 snow, 8-18 FluxRiv
// entries, 19 Recharge, 21 EleViR). A null file or an interval below 1
// leaves the variable unwritten. Up to `threads` threads share the work of
// a long row; the line is the same for any number.
void avgResults_NV(FILE* fpin, realtype* tmpVarCal, N_Vector tmpNV, int tmpIntv,
                   int tmpNumObj, realtype tmpt, int tmpInitObj,
                   int threads = 1);
void avgResults_MD(FILE* fpin, realtype* tmpVarCal, Model_Data tmpDS,
                   int tmpIntv, int tmpNumObj, realtype tmpt, int tmpFC,
                   int threads = 1);

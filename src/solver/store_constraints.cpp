#include "solver/store_constraints.hpp"

#include <cvode/cvode.h>

long LiftNegativeStores(realtype* y, long n) {
  long lifted = 0;
  for (long k = 0; k < n; ++k) {
    if (y[k] < 0) {
      y[k] = 0;
      ++lifted;
    }
  }
  return lifted;
}

int ConstrainStoresNonNegative(void* cvode_mem, N_Vector y) {
  N_Vector c = N_VClone(y);
  if (c == nullptr) return CV_MEM_FAIL;
  N_VConst(1.0, c);  // 1: the entry stays at or above zero
  // The integrator keeps a copy of its own.
  const int flag = CVodeSetConstraints(cvode_mem, c);
  N_VDestroy(c);
  return flag;
}

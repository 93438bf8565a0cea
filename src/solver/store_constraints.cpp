#include "solver/store_constraints.hpp"

#include <cvode/cvode.h>
#include <nvector/nvector_serial.h>

#include <algorithm>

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

namespace {

// The smallest num[i] / denom[i] over the entries with denom[i] != 0, as the
// library's own operation gives it, capped as CapConstraintStepCuts says.
realtype CappedMinQuotient(N_Vector num, N_Vector denom) {
  const realtype* n = N_VGetArrayPointer(num);
  const realtype* d = N_VGetArrayPointer(denom);
  const sunindextype len = N_VGetLength(num);
  realtype q = BIG_REAL;
  for (sunindextype i = 0; i < len; ++i) {
    if (d[i] != 0) q = std::min(q, n[i] / d[i]);
  }
  return q < 1 ? q : 0.5;
}

}  // namespace

bool CapConstraintStepCuts(N_Vector y) {
  const N_Vector_ID id = N_VGetVectorID(y);
  if (y->ops == nullptr || N_VGetArrayPointer(y) == nullptr ||
      (id != SUNDIALS_NVEC_SERIAL && id != SUNDIALS_NVEC_CUSTOM)) {
    return false;
  }
  y->ops->nvminquotient = CappedMinQuotient;
  return true;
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

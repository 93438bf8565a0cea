// The right-hand side as the solver calls it.
#include "solver/guarded_rhs.hpp"

#include <exception>

#include "model/budget.hpp"
#include "model/model.hpp"

int GuardedRhs(realtype t, N_Vector y, N_Vector ydot, void* user_data) {
  Model_Data DS = static_cast<Model_Data>(user_data);
  try {
    if (DS->rhs.on_rhs != nullptr) (*DS->rhs.on_rhs)(t);
    return DS->rhs.f(t, y, ydot, DS);
  } catch (...) {
    // The first condition met is the one to report.
    if (!DS->rhs.error) DS->rhs.error = std::current_exception();
    return -1;
  }
}

int SolverRhs(realtype t, N_Vector y, N_Vector ydot, void* user_data) {
  const int flag = GuardedRhs(t, y, ydot, user_data);
  Model_Data DS = static_cast<Model_Data>(user_data);
  if (flag == 0 && DS->rhs.budget != nullptr) {
    BudgetKeepRates(*DS->rhs.budget,
                    DS->rhs.tables != nullptr ? *DS->rhs.tables : *DS, t);
  }
  return flag;
}

// The right-hand side as the solver calls it.
#include "solver/guarded_rhs.hpp"

#include <cmath>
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
  if (flag == 0) DS->rhs.solver_evaluation = DS->rhs.evaluations;
  if (flag == 0 && DS->rhs.budget != nullptr) {
    BudgetKeepRates(*DS->rhs.budget,
                    DS->rhs.tables != nullptr ? *DS->rhs.tables : *DS, t);
  }
  return flag;
}

bool SolverTablesAt(const model_data_structure& m, realtype t) {
  if (m.rhs.solver_evaluation != m.rhs.evaluations ||
      m.rhs.solver_evaluation < 0) {
    return false;
  }
  // The integrator ends a step at a stop time a few roundoffs short of it,
  // and returns the state interpolated to the stop time itself.
  const realtype roundoff = 100 * UNIT_ROUNDOFF * (std::fabs(t) + 1);
  return std::fabs(m.rhs.time - t) <= roundoff;
}

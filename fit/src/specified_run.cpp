/*
 * Hands the whole run to estimation::run_estimation and returns its result as is.
 */
#include "cellfit/specified_run.hpp"

#include "cellfit/estimation.hpp"

namespace cellfit {

int run_specified_estimation() {
  return estimation::run_estimation();
}

}  // namespace cellfit

/*
 * Builds the message that explains why the cycle cannot be simulated at the guess.
 * describe_cycle_failure runs the simulation again with watch as its observer, which records the
 * first failed integrator call in a FailureSeen, and then words that record.
 * current_beyond_model_scale supplies a likely cause, or an empty string that leaves the sentence
 * out.
 */
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "cellfit/cellmodel.hpp"
#include "cellfit/estimation.hpp"
#include "cellfit/textio.hpp"
#include "input_files.hpp"

namespace cellfit::estimation {
namespace {

// The first integrator call that failed, and the code of the last call of the discharge.
struct FailureSeen {
  int step = 0;  // 0 while no call has failed
  int output = 0;
  double t = 0.0;
  int idid = 0;
};

void watch(void* context, int step, int k, double t, const double* /*y*/, int idid) {
  // The context is the FailureSeen that describe_cycle_failure passes along with this function.
  auto& seen = *static_cast<FailureSeen*>(context);
  // Output 0 is the initial state before the first call; its idid is not the step's.
  if (k == 0 || idid > 0 || seen.step != 0) return;
  // Storing a nonzero step also closes the record, so later failures cannot overwrite the first.
  seen = {step, k, t, idid};
}

std::string shortest(double value) {
  char buffer[32];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  // to_chars writes no terminating zero, so the end pointer sets the length.
  return std::string(buffer, result.ptr);
}

}  // namespace

std::string describe_cycle_failure(const cellmodel::IntegratorSettings& settings,
                                   const cellmodel::ExperimentConditions& conditions,
                                   const double* x, int nb, int ndata) {
  const auto size =
      static_cast<std::size_t>(cellmodel::kStateSize) * static_cast<std::size_t>(ndata);
  std::vector<double> step1(size), step2(size), step3(size);
  FailureSeen seen;
  int idid = 0;
  {
    // The evaluation at the guess has printed the integrator's messages already.
    std::ostringstream discarded;
    // Lives only for this block, so the console is back before the report is returned.
    const textio::ScopedConsoleRedirect quiet(discarded);
    cellmodel::simulate_cycle(settings, conditions, nb, x, idid, step1.data(), step2.data(),
                              step3.data(), ndata, {watch, &seen});
  }
  std::string report = "The cycle cannot be simulated at the guess of " +
                       std::string(detail::kGuessFile) + ", so there is nothing to fit from: ";
  // No failed call was observed, so only the penalty value can be reported.
  if (seen.step == 0) {
    report += "its criterion is the penalty " + shortest(kPenaltyCriterion);
  } else {
    constexpr const char* kStepNames[3] = {"charge", "voltage hold", "discharge"};
    // Steps count from 1 and the names from 0: step 3 reads "discharge".
    report += "step " + std::to_string(seen.step) + " (" + kStepNames[seen.step - 1] +
              ") failed at its output " + std::to_string(seen.output) +
              " (t = " + shortest(seen.t) + " s) with integrator code " + std::to_string(seen.idid);
  }
  if (const std::string cause = current_beyond_model_scale(conditions.current); !cause.empty()) {
    report += ". Likely cause: " + cause;
  }
  return report + ". Check the guess and the tolerances of " + cellmodel::kDaeInputFile + ".";
}

std::string current_beyond_model_scale(double current) {
  constexpr double kLargestModelCurrent = 1.0;  // A
  // The negated test also returns empty for NaN; fabs makes -20 A count like 20 A, while exactly 1
  // A passes.
  if (!(std::fabs(current) > kLargestModelCurrent)) return "";
  char text[32];
  std::snprintf(text, sizeof text, "%.4g", current);
  return "the current " + std::string(text) +
         " A is far beyond the model's scale (its examples run at 0.01 to 0.05 A), perhaps a "
         "current in mA written in A";
}

}  // namespace cellfit::estimation

// A cycle whose hold step predicts a negative amount (the log of the voltage equation then
// gives NaN): the hold step once returned NaN states with IDID = 3, wrote them to the transfer
// file, and reading that file back ended the whole run with a syntax error. Every stored state
// must be finite unless the step reported a failure.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <filesystem>
#include <sstream>
#include <vector>

#include "cellfit/cellmodel.hpp"
#include "cellfit/textio.hpp"
#include "test_support.hpp"

namespace cellfit::cellmodel {
namespace {

struct Observed {
  int states = 0;
  int bad = 0;  // states reported with IDID > 0 and a non-finite component
  std::array<int, 3> last_idid = {0, 0, 0};
};

void observe(void* context, int step, int k, double /*t*/, const double* y, int idid) {
  auto& o = *static_cast<Observed*>(context);
  if (k == 0) return;  // the starting guess, before the integrator has run
  ++o.states;
  bool finite = true;
  for (int i = 0; i < kStateSize; ++i) finite = finite && std::isfinite(y[i]);
  if (!finite && idid > 0) ++o.bad;
  o.last_idid[static_cast<std::size_t>(step - 1)] = idid;
}

TEST(NanParameters, HoldStepLeavingTheDomainFailsInsteadOfStoringNaN) {
  cellfit::testing::ScratchDirectory scratch;
  const std::filesystem::path example =
      std::filesystem::path(CELLFIT_SOURCE_DIR) / "examples" / "flowcell";
  for (const char* file : {kDaeInputFile, kExperimentConditionsFile}) {
    std::filesystem::copy_file(example / file, scratch.path() / file);
  }
  const int ndata = read_experiment_conditions(200).nout;
  const double x[kParameterCount] = {8, 8.1228198436272638, 1.0016747672572439, 22.999868317281653,
                                     0};
  const auto size = static_cast<std::size_t>(kStateSize * ndata);
  std::vector<double> step1(size), step2(size), step3(size);
  Observed observed;
  int idid = 0;
  std::ostringstream console;
  {
    textio::ScopedConsoleRedirect redirect(console);
    EXPECT_NO_THROW(simulate_cycle(kParameterCount, x, idid, step1.data(), step2.data(),
                                   step3.data(), ndata, {observe, &observed}))
        << console.str();
  }
  EXPECT_GT(observed.states, 0);
  EXPECT_EQ(observed.bad, 0) << console.str();
  // Step 1 runs to its voltage root; the steps after it either end normally or fail with a
  // code, never with NaN states.
  EXPECT_EQ(observed.last_idid[0], 5);
  int stored_nan = 0;
  for (const auto* outputs : {&step1, &step2, &step3}) {
    for (double v : *outputs) stored_nan += std::isnan(v) ? 1 : 0;
  }
  EXPECT_EQ(stored_nan, 0);
}

}  // namespace
}  // namespace cellfit::cellmodel

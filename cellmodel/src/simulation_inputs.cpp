#include <string>

#include "cellfit/cellmodel.hpp"
#include "cellfit/textio.hpp"

namespace cellfit::cellmodel {
namespace {

[[noreturn]] void reject(const char* file, const std::string& what, int value,
                         const std::string& allowed) {
  throw textio::FatalInputError(std::string(file) + ": " + what + " is " + std::to_string(value) +
                                "; it must be " + allowed);
}

}  // namespace

IntegratorSettings read_integrator_settings() {
  IntegratorSettings s;
  auto reader = textio::FreeFormatReader::open(kDaeInputFile, textio::unit::dae_input);
  reader.read({&s.n_diff});
  reader.read({&s.n_alg});
  reader.read({&s.relative_tolerance});
  reader.read({&s.absolute_tolerance});
  // The residuals are written for exactly six differential and one algebraic component, and
  // the state and work arrays are sized from these counts.
  if (s.n_diff != kDifferentialCount) {
    reject(kDaeInputFile, "the number of differential equations", s.n_diff,
           std::to_string(kDifferentialCount));
  }
  if (s.n_alg != kAlgebraicCount) {
    reject(kDaeInputFile, "the number of algebraic equations", s.n_alg,
           std::to_string(kAlgebraicCount));
  }
  return s;
}

ExperimentConditions read_experiment_conditions(int ndata) {
  ExperimentConditions c;
  auto reader = textio::FreeFormatReader::open(kExperimentConditionsFile,
                                               textio::unit::experimental_conditions);
  reader.read({&c.current});
  reader.read({&c.charge_interval});
  reader.read({&c.discharge_interval});
  reader.read({&c.nout});
  // Every output goes into a column of an array of ndata columns.
  if (c.nout < 1 || c.nout > ndata) {
    reject(kExperimentConditionsFile, "the output count NOUT", c.nout,
           "between 1 and the record count " + std::to_string(ndata));
  }
  return c;
}

}  // namespace cellfit::cellmodel

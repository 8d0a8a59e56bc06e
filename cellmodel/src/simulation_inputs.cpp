#include <charconv>
#include <cmath>
#include <filesystem>
#include <string>

#include "cellfit/cellmodel.hpp"
#include "cellfit/textio.hpp"

namespace cellfit::cellmodel {
namespace {

// The shortest text that reads back as `value`, for the reports.
std::string shortest(double value) {
  char buffer[32];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  return std::string(buffer, result.ptr);
}

[[noreturn]] void reject(const std::string& file, const std::string& what, const std::string& value,
                         const std::string& allowed) {
  throw textio::FatalInputError(file + ": " + what + " is " + value + "; " + allowed);
}

[[noreturn]] void reject(const std::string& file, const std::string& what, int value,
                         const std::string& allowed) {
  reject(file, what, std::to_string(value), "it must be " + allowed);
}

}  // namespace

IntegratorSettings read_integrator_settings(const std::filesystem::path& file) {
  const std::string name = file.string();
  IntegratorSettings s;
  auto reader = textio::FreeFormatReader::open(name, textio::unit::dae_input);
  reader.read_whole_number(s.n_diff);
  reader.read_whole_number(s.n_alg);
  reader.read({&s.relative_tolerance});
  reader.read({&s.absolute_tolerance});
  // The residuals are written for exactly six differential and one algebraic component, and
  // the state and work arrays are sized from these counts.
  if (s.n_diff != kDifferentialCount) {
    reject(name, "the number of differential equations", s.n_diff,
           std::to_string(kDifferentialCount));
  }
  if (s.n_alg != kAlgebraicCount) {
    reject(name, "the number of algebraic equations", s.n_alg, std::to_string(kAlgebraicCount));
  }
  // The error weight of a component is rtol |y| + atol: it must be positive for every state
  // the cycle passes through, and a relative tolerance of 1 or more accepts any error at all.
  const struct {
    const char* what;
    double value;
  } tolerances[] = {{"the relative tolerance", s.relative_tolerance},
                    {"the absolute tolerance", s.absolute_tolerance}};
  for (const auto& t : tolerances) {
    if (!std::isfinite(t.value) || t.value < 0.0) {
      reject(name, t.what, shortest(t.value), "a tolerance must be finite and not negative");
    }
  }
  if (s.relative_tolerance == 0.0 && s.absolute_tolerance == 0.0) {
    reject(name, "the relative tolerance", "0 and so is the absolute one",
           "at least one of them must be positive");
  }
  if (s.relative_tolerance >= 1.0) {
    reject(name, "the relative tolerance", shortest(s.relative_tolerance), "it must be below 1");
  }
  return s;
}

IntegratorSettings read_integrator_settings() {
  return read_integrator_settings(kDaeInputFile);
}

std::string tolerance_warning(const IntegratorSettings& settings) {
  if (!(settings.relative_tolerance < kRoundingNoiseTolerance)) return {};
  return "Warning: " + std::string(kDaeInputFile) + ": the relative tolerance " +
         shortest(settings.relative_tolerance) +
         " is below 1e-9; tolerances tighter than about 1e-9 can fall below the model's rounding "
         "noise at some parameters, and simulations there fail";
}

namespace {

// "Experimental conditions.txt" at `file`; every report begins with the file as given.
ExperimentConditions read_conditions_file(const std::filesystem::path& file, int ndata) {
  const std::string name = file.string();
  ExperimentConditions c;
  auto reader = textio::FreeFormatReader::open(file, textio::unit::experimental_conditions);
  reader.read({&c.current});
  reader.read({&c.charge_interval});
  reader.read({&c.discharge_interval});
  reader.read_whole_number(c.nout);
  // No current charges nothing: no step would reach its end. The output times are sums of the
  // intervals, so an interval that is not positive never advances them.
  if (!std::isfinite(c.current) || c.current == 0.0) {
    reject(name, "the applied current", shortest(c.current),
           "it must be a finite number other than 0");
  }
  const struct {
    const char* what;
    double value;
  } intervals[] = {{"the output interval of charge and hold", c.charge_interval},
                   {"the output interval of discharge", c.discharge_interval}};
  for (const auto& i : intervals) {
    if (!(std::isfinite(i.value) && i.value > 0.0)) {
      reject(name, i.what, shortest(i.value), "it must be finite and positive");
    }
  }
  // Every output goes into a column of an array of ndata columns.
  if (c.nout < 1 || c.nout > ndata) {
    reject(name, "the output count NOUT", c.nout,
           "between 1 and the record count " + std::to_string(ndata));
  }
  return c;
}

}  // namespace

ExperimentConditions read_experiment_conditions(int ndata) {
  return read_conditions_file(kExperimentConditionsFile, ndata);
}

ExperimentConditions read_experiment_conditions(const std::filesystem::path& directory, int ndata) {
  return read_conditions_file(directory / kExperimentConditionsFile, ndata);
}

}  // namespace cellfit::cellmodel

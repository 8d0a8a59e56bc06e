// "Estimation report.json" read back into the FitResult it was written from: the other half of
// the JSON view, the only other file that sees the JSON library.
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>

#include "cellfit/report.hpp"

namespace cellfit {
namespace {

using Json = nlohmann::ordered_json;

// Parses the JSON report and rebuilds a FitResult, undoing what the writer did to the values:
// millivolts go back to volts, 1-based numbers to 0-based indices, and null to NaN or an absent
// value. read_json_report hands the parsed tree to result_of, which passes the sections to their
// readers. These fetch required members through member() and test for optional ones with
// contains(). A missing member or wrong shape throws std::invalid_argument naming what was
// expected, the library throws its own exceptions for wrong types, and read_json_report gives both
// one form. The design is read after the experiments, which it refers to.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// The names must equal those of the writer's table, and their order gives the index: "x4" is read
// as 3.
constexpr const char* kVariables[kParameters] = {"x1", "x2", "x3", "x4", "x5"};

// The member `key` of `object`, which must be there.
const Json& member(const Json& object, const char* key) {
  // The message is a noun phrase, because read_json_report puts "it lacks" in front of it.
  if (!object.is_object()) throw std::invalid_argument(std::string("an object holding ") + key);
  const auto found = object.find(key);
  if (found == object.end()) throw std::invalid_argument(std::string("the member ") + key);
  // A reference into the parsed tree, valid only while that tree lives.
  return *found;
}

// A number as the writer writes it: null for one that is not finite.
double number(const Json& value) {
  // An infinity comes back as NaN too, since the writer uses null for both. Writing the result
  // again gives null once more.
  if (value.is_null()) return kNaN;
  return value.get<double>();
}

double number(const Json& object, const char* key) {
  return number(member(object, key));
}

// A value the writer wrote in mV, as 1000 * v: the quotient is a v that writes the same
// digits again (the round-trip test holds it to that).
double from_milli(const Json& object, const char* key) {
  return number(object, key) / 1000.0;
}

Vector5 numbers(const Json& values) {
  // The length is checked first, so the loop below neither runs past a short array nor ignores
  // extra entries.
  if (!values.is_array() || values.size() != kParameters) {
    throw std::invalid_argument("an array of five numbers");
  }
  Vector5 out;
  for (std::size_t j = 0; j < out.size(); ++j) out[j] = number(values[j]);
  return out;
}

std::array<bool, kParameters> flags(const Json& values) {
  if (!values.is_array() || values.size() != kParameters) {
    throw std::invalid_argument("an array of five flags");
  }
  std::array<bool, kParameters> out;
  // Unlike a number, a flag may not be null: get<bool> throws the library's type error.
  for (std::size_t j = 0; j < out.size(); ++j) out[j] = values[j].get<bool>();
  return out;
}

// The inverse of looking a name up in kVariables. A value that is not a string makes get throw the
// library's type error, while an unknown name ends in the exception below.
int variable_index(const Json& name) {
  for (int j = 0; j < kParameters; ++j) {
    if (name.get<std::string>() == kVariables[j]) return j;
  }
  throw std::invalid_argument("a variable name x1..x5, not " + name.dump());
}

std::array<int, 2> pair_of(const Json& names) {
  if (!names.is_array() || names.size() != 2) throw std::invalid_argument("a pair of variables");
  return {variable_index(names[0]), variable_index(names[1])};
}

// Null as a whole means that there is no interval, but a null end means an end that was not
// finite: [null, 2.5] is read as NaN and 2.5.
std::optional<std::array<double, 2>> interval(const Json& value) {
  if (value.is_null()) return std::nullopt;
  if (!value.is_array() || value.size() != 2) throw std::invalid_argument("an interval");
  return std::array<double, 2>{number(value[0]), number(value[1])};
}

// The standard errors and the correlation are stored under "best" although they belong to
// r.statistics; read_statistics fills the remaining fields of the same struct. The "physical"
// values here are not read, because the entries under "parameters" carry them too.
void read_best(const Json& best, FitResult& r) {
  r.best_start = member(best, "start").get<int>() - 1;
  r.x = numbers(member(best, "x"));
  r.f = number(best, "F");
  r.rmse_charge = from_milli(best, "rmse_charge_mV");
  r.rmse_discharge = from_milli(best, "rmse_discharge_mV");
  r.statistics.standard_error = numbers(member(best, "standard_error"));
  const Json& correlation = member(best, "correlation");
  if (!correlation.is_array() || correlation.size() != kParameters) {
    throw std::invalid_argument("a 5 x 5 correlation");
  }
  for (std::size_t a = 0; a < kParameters; ++a) {
    r.statistics.correlation[a] = numbers(correlation[a]);
  }
  r.converged = member(best, "converged").get<bool>();
  r.continued = member(best, "continued").get<bool>();
}

void read_statistics(const Json& s, Statistics& out) {
  out.available = member(s, "available").get<bool>();
  const Json& reason = member(s, "unavailable_reason");
  // The writer puts null here when the statistics are available, which becomes an empty reason.
  out.unavailable_reason = reason.is_null() ? "" : reason.get<std::string>();
  out.sum_of_squares = number(s, "sum_of_squares");
  out.residual_variance = number(s, "residual_variance");
  out.rows_used = member(s, "rows_used").get<int>();
}

ParameterEstimate parameter_of(const Json& row) {
  ParameterEstimate p;
  p.name = member(row, "name").get<std::string>();
  p.unit = member(row, "unit").get<std::string>();
  p.x = number(row, "x");
  p.physical = number(row, "physical");
  const Json& bound = member(row, "on_bound");
  // Null stands for a parameter that is on neither bound, held in the struct as an empty string.
  p.on_bound = bound.is_null() ? "" : bound.get<std::string>();
  // Null leaves the optional empty, so an absent standard error does not turn into a NaN that
  // looks like a computed one.
  if (const Json& se = member(row, "se_x"); !se.is_null()) p.se_x = number(se);
  // The writer gives a logarithmic parameter se_factor and the others se_physical, so one of the
  // two keys is missing from each row. contains() must come first: operator[] on a const object
  // requires the key to exist.
  if (row.contains("se_factor") && !row["se_factor"].is_null()) {
    p.se_factor = number(row["se_factor"]);
  }
  if (row.contains("se_physical") && !row["se_physical"].is_null()) {
    p.se_physical = number(row["se_physical"]);
  }
  p.interval95_x = interval(member(row, "interval95_x"));
  p.interval95_physical = interval(member(row, "interval95_physical"));
  const Json& reaches = member(row, "reaches_bound");
  if (!reaches.is_array() || reaches.size() != 2) throw std::invalid_argument("reaches_bound");
  p.reaches_bound = {reaches[0].get<bool>(), reaches[1].get<bool>()};
  p.verdict = member(row, "verdict").get<std::string>();
  // Reports written before the profiles were kept have none.
  if (row.contains("profile")) {
    for (const Json& at : row["profile"]) {
      // The minimum is written 1-based, so 1 in the report is index 0 here.
      p.profile.push_back(
          ProfilePoint{number(at, "x"), number(at, "physical"), number(at, "statistic"),
                       member(at, "minimum").get<int>() - 1, member(at, "blocked").get<bool>()});
    }
  }
  return p;
}

Minimum minimum_of(const Json& row) {
  Minimum m;
  m.x = numbers(member(row, "x"));
  m.f = number(row, "F");
  m.starts = member(row, "starts").get<int>();
  m.on_lower = flags(member(row, "on_lower"));
  m.on_upper = flags(member(row, "on_upper"));
  return m;
}

// Reads both the entries of "runs" and the swapped start. The writer leaves the sensitivity
// simulations and the basin out of the swapped start, so these two are optional here and keep
// their defaults when missing.
StartOutcome start_of(const Json& row) {
  StartOutcome s;
  s.x0 = numbers(member(row, "x0"));
  s.x = numbers(member(row, "x"));
  s.f = number(row, "F");
  s.simulations = member(row, "simulations").get<long>();
  if (row.contains("sensitivity_simulations")) {
    s.sensitivity_simulations = row["sensitivity_simulations"].get<long>();
  }
  s.iterations = member(row, "iterations").get<int>();
  s.converged = member(row, "converged").get<bool>();
  // The writer adds 1 to the basin's index and writes null for none: 3 in the report is index 2,
  // and null leaves the default in place.
  if (row.contains("stopped_in_basin_of") && !row["stopped_in_basin_of"].is_null())
    s.stopped_in_basin_of = row["stopped_in_basin_of"].get<int>() - 1;
  return s;
}

StepDiagnostics step_of(const Json& row) {
  StepDiagnostics d;
  d.step = member(row, "step").get<std::string>();
  d.records = member(row, "records").get<int>();
  d.rmse = from_milli(row, "rmse_mV");
  d.noise = from_milli(row, "noise_mV");
  d.noise_given = member(row, "noise_given").get<bool>();
  d.lag1_correlation = number(row, "lag1_correlation");
  d.runs_p_value = number(row, "systematic_p_value");
  for (const Json& record : member(row, "outliers")) d.outliers.push_back(record.get<int>());
  d.rmse_above_noise = member(row, "rmse_above_noise").get<bool>();
  d.systematic = member(row, "systematic").get<bool>();
  // A report without this flag is still accepted; the step then keeps its default.
  if (row.contains("gross_misfit")) d.gross_misfit = row["gross_misfit"].get<bool>();
  // The writer names the source only when it is neither "data" nor "given", so a missing key is
  // worked out from noise_given, which has to be read before this line.
  d.noise_source = row.contains("noise_source") ? row["noise_source"].get<std::string>()
                                                : (d.noise_given ? "given" : "data");
  // Written only when some test was skipped, so a missing key means an empty list.
  if (row.contains("skipped_tests")) {
    for (const Json& test : row["skipped_tests"]) d.skipped.push_back(test.get<std::string>());
  }
  return d;
}

ExperimentFit experiment_of(const Json& row) {
  ExperimentFit e;
  e.directory = member(row, "directory").get<std::string>();
  e.current = number(row, "current");
  e.records = member(row, "records").get<int>();
  if (row.contains("outputs")) e.outputs = row["outputs"].get<int>();
  e.rmse_charge = from_milli(row, "rmse_charge_mV");
  e.rmse_discharge = from_milli(row, "rmse_discharge_mV");
  // Both rest members are written together, and only for an experiment with rest records. Once the
  // count is there, the RMSE is therefore required.
  if (row.contains("rest_records")) {
    e.rest_records = row["rest_records"].get<int>();
    e.rmse_rests = from_milli(row, "rmse_rests_mV");
  }
  e.far_above_others = member(row, "far_above_others").get<bool>();
  for (const Json& step : member(row, "steps")) e.steps.push_back(step_of(step));
  return e;
}

// Takes the experiments already read, because the report names the reference experiment by its
// directory while the struct holds its position.
Design design_of(const Json& in, const std::vector<ExperimentFit>& experiments) {
  Design d;
  d.method = member(in, "method").get<std::string>();
  const std::string reference = member(in, "reference_experiment").get<std::string>();
  // The position is 1-based: a match at index 1 gives 2. The writer passes both names through the
  // same conversion to UTF-8, so they agree even where the directory's own bytes were changed by
  // it.
  for (std::size_t e = 0; e < experiments.size(); ++e) {
    if (experiments[e].directory == reference) {
      d.reference_experiment = static_cast<int>(e + 1);
      break;
    }
  }
  d.worst_determined = variable_index(member(in, "worst_determined"));
  const Json& present = member(in, "present");
  if (present.contains("singular")) d.present_singular = present["singular"].get<bool>();
  d.present_standard_error = numbers(member(present, "standard_error"));
  d.present_largest_correlation = number(present, "largest_correlation");
  d.present_correlated_pair = pair_of(member(present, "correlated_pair"));
  for (const Json& row : member(in, "candidates")) {
    DesignCandidate c;
    c.current = number(row, "current");
    c.charge_interval = number(row, "charge_interval_s");
    c.discharge_interval = number(row, "discharge_interval_s");
    c.records = member(row, "records").get<int>();
    c.simulated = member(row, "simulated").get<bool>();
    // The writer's two branches are mirrored here: a simulated candidate has errors and
    // correlations, any other has a reason instead. Asking for the wrong set would refuse a valid
    // report.
    if (c.simulated) {
      if (row.contains("singular")) c.singular = row["singular"].get<bool>();
      c.standard_error = numbers(member(row, "standard_error"));
      c.largest_correlation = number(row, "largest_correlation");
      c.correlated_pair = pair_of(member(row, "correlated_pair"));
    } else {
      c.reason = member(row, "reason").get<std::string>();
    }
    c.best = member(row, "best").get<bool>();
    d.candidates.push_back(c);
  }
  return d;
}

FitResult result_of(const Json& report) {
  FitResult r;
  // The three verdict members go together: when the first is there, the other two are required,
  // and without it they keep their defaults.
  if (report.contains("describes_data")) {
    r.describes_data = report["describes_data"].get<bool>();
    for (const Json& code : member(report, "describes_data_codes")) {
      r.describes_data_codes.push_back(code.get<std::string>());
    }
    r.gross_misfit = member(report, "gross_misfit").get<bool>();
  }
  r.seed = member(report, "seed").get<std::uint64_t>();
  r.simulations = member(report, "simulations").get<long>();
  r.seconds = number(report, "seconds");
  r.cpu_seconds = number(report, "cpu_seconds");
  // Fills the standard errors and correlation in r.statistics, so a report without a "statistics"
  // section still has those.
  read_best(member(report, "best"), r);
  if (report.contains("statistics")) read_statistics(report["statistics"], r.statistics);
  r.starts_replaced = member(report, "starts_replaced").get<int>();
  for (const Json& row : member(report, "parameters")) r.parameters.push_back(parameter_of(row));
  // An entry's position decides which parameter it is, so a longer or shorter list is refused.
  if (r.parameters.size() != kParameters) throw std::invalid_argument("five parameters");
  if (report.contains("weak_directions")) {
    for (const Json& line : report["weak_directions"]) {
      r.weak_directions.push_back(line.get<std::string>());
    }
  }
  r.moved_by = member(report, "moved_by").get<std::string>();
  if (const Json& s = member(report, "swapped_start"); !s.is_null()) r.swapped_start = start_of(s);
  for (const Json& row : member(report, "minima")) r.minima.push_back(minimum_of(row));
  for (const Json& row : member(report, "bound_ends")) r.bound_ends.push_back(minimum_of(row));
  for (const Json& row : member(report, "experiments")) {
    r.experiments.push_back(experiment_of(row));
  }
  for (const Json& row : member(report, "warnings")) {
    r.warnings.push_back(
        {member(row, "code").get<std::string>(), member(row, "message").get<std::string>()});
  }
  // r.experiments must be complete by now, since design_of searches it for the reference
  // directory.
  if (report.contains("design")) r.design = design_of(report["design"], r.experiments);
  // The number under "starts" is not read: it is the length of this list.
  for (const Json& row : member(report, "runs")) r.starts.push_back(start_of(row));
  // The time stamp is the one member of "run" taken back. The criterion there repeats F, and the
  // result file's text was made from the result itself.
  r.finished_at = member(member(report, "run"), "finished_at").get<std::string>();
  return r;
}

}  // namespace

FitResult read_json_report(const std::string& text) {
  try {
    // The parsed tree is a temporary that lives until result_of has returned. The references used
    // inside stay valid that long, and the FitResult holds copies.
    return result_of(Json::parse(text));
  } catch (const nlohmann::json::exception& error) {
    // Covers text that is not JSON as well as members of the wrong type, so callers have a single
    // exception type to catch for a bad report.
    throw std::invalid_argument(std::string("it is not a report of this program: ") + error.what());
  } catch (const std::invalid_argument& error) {
    // Completes the phrase thrown by the readers: a report without a seed gives "it lacks the
    // member seed".
    throw std::invalid_argument(std::string("it is not a report of this program: it lacks ") +
                                error.what());
  }
}

}  // namespace cellfit

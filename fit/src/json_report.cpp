// The JSON view of a FitResult: the one file that sees the JSON library.
#include <cmath>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "cellfit/report.hpp"

namespace cellfit {
namespace {

using Json = nlohmann::ordered_json;

constexpr const char* kVariables[kParameters] = {"x1", "x2", "x3", "x4", "x5"};

// The length of the well-formed UTF-8 sequence at the start of `text` (1 to 4), or 0 when it
// does not start with one: a stray continuation byte, a sequence cut short, an overlong form,
// a surrogate or a code point above U+10FFFF.
std::size_t utf8_sequence_length(std::string_view text) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) return 1;
  std::size_t length = 0;
  unsigned char low = 0x80;  // the range of the second byte, narrowed where forms are excluded
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;   // overlong
    if (lead == 0xED) high = 0x9F;  // surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;   // overlong
    if (lead == 0xF4) high = 0x8F;  // above U+10FFFF
  } else {
    return 0;
  }
  if (text.size() < length || byte(1) < low || byte(1) > high) return 0;
  for (std::size_t i = 2; i < length; ++i) {
    if (byte(i) < 0x80 || byte(i) > 0xBF) return 0;
  }
  return length;
}

// A string for the report. Names come from the file system, which allows any bytes: the
// well-formed UTF-8 of `text` is kept, and every other byte is taken as the Latin-1 character
// of its value (the usual encoding of names that are not UTF-8), so that the report is
// always valid JSON, always written, and still names the directory.
Json text(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    const std::size_t length = utf8_sequence_length(bytes);
    if (length > 0) {
      out.append(bytes.substr(0, length));
      bytes.remove_prefix(length);
    } else {
      const auto value = static_cast<unsigned char>(bytes.front());
      out += static_cast<char>(0xC0 | (value >> 6));
      out += static_cast<char>(0x80 | (value & 0x3F));
      bytes.remove_prefix(1);
    }
  }
  return out;
}

// A number that is not finite has no JSON form: it is written as null.
Json number(double value) {
  if (!std::isfinite(value)) return nullptr;
  return value;
}

Json numbers(const Vector5& values) {
  Json out = Json::array();
  for (const double v : values) out.push_back(number(v));
  return out;
}

Json pair_names(const std::array<int, 2>& pair) {
  Json out = Json::array();
  out.push_back(kVariables[pair[0]]);
  out.push_back(kVariables[pair[1]]);
  return out;
}

Json best_json(const FitResult& r) {
  Json best = Json::object();
  best["start"] = r.best_start + 1;
  best["x"] = numbers(r.x);
  Json physical = Json::object();
  for (const ParameterEstimate& p : r.parameters) physical[p.name] = number(p.physical);
  best["physical"] = physical;
  best["F"] = number(r.f);
  best["rmse_charge_mV"] = number(1000.0 * r.rmse_charge);
  best["rmse_discharge_mV"] = number(1000.0 * r.rmse_discharge);
  best["standard_error"] = numbers(r.statistics.standard_error);
  Json correlation = Json::array();
  for (const Vector5& row : r.statistics.correlation) correlation.push_back(numbers(row));
  best["correlation"] = correlation;
  best["converged"] = r.converged;
  best["continued"] = r.continued;
  return best;
}

// What the Gauss-Newton statistics rest on: whether they could be computed (and why not), the
// residuals they used and the residual variance s^2.
Json statistics_json(const Statistics& s) {
  Json out = Json::object();
  out["available"] = s.available;
  out["unavailable_reason"] = s.available ? Json(nullptr) : Json(text(s.unavailable_reason));
  out["sum_of_squares"] = number(s.sum_of_squares);
  out["residual_variance"] = number(s.residual_variance);
  out["rows_used"] = s.rows_used;
  return out;
}

Json design_json(const FitResult& r, const Design& design) {
  const ExperimentFit& reference =
      r.experiments[static_cast<std::size_t>(design.reference_experiment - 1)];
  Json candidates = Json::array();
  for (const DesignCandidate& c : design.candidates) {
    Json row = Json::object();
    row["current"] = number(c.current);
    row["charge_interval_s"] = number(c.charge_interval);
    row["discharge_interval_s"] = number(c.discharge_interval);
    row["records"] = c.records;
    row["simulated"] = c.simulated;
    if (c.simulated) {
      row["singular"] = c.singular;
      row["standard_error"] = numbers(c.standard_error);
      row["largest_correlation"] = number(c.largest_correlation);
      row["correlated_pair"] = pair_names(c.correlated_pair);
    } else {
      row["reason"] = c.reason;
    }
    row["best"] = c.best;
    candidates.push_back(row);
  }
  Json present = Json::object();
  present["singular"] = design.present_singular;
  present["standard_error"] = numbers(design.present_standard_error);
  present["largest_correlation"] = number(design.present_largest_correlation);
  present["correlated_pair"] = pair_names(design.present_correlated_pair);
  Json out = Json::object();
  out["method"] = text(design.method);
  out["reference_experiment"] = text(reference.directory);
  out["worst_determined"] = kVariables[design.worst_determined];
  out["present"] = present;
  out["candidates"] = candidates;
  return out;
}

Json flags(const std::array<bool, kParameters>& values) {
  Json out = Json::array();
  for (const bool v : values) out.push_back(v);
  return out;
}

Json minimum_json(const Minimum& m) {
  Json row = Json::object();
  row["x"] = numbers(m.x);
  row["F"] = number(m.f);
  row["starts"] = m.starts;
  row["on_lower"] = flags(m.on_lower);
  row["on_upper"] = flags(m.on_upper);
  return row;
}

// What a parameter's entry says of its bound and of its Gauss-Newton uncertainty: on_bound
// ("lower", "upper" or null), the standard error of x (null on a bound or when unavailable),
// and in physical terms a factor for the logarithmic parameters (the value lies within value /
// factor .. value * factor at one standard error) or a standard error in the unit.
void add_bound_and_uncertainty(Json& row, int j, const ParameterEstimate& p) {
  row["on_bound"] = p.on_bound.empty() ? Json(nullptr) : Json(p.on_bound);
  row["se_x"] = p.se_x ? number(*p.se_x) : Json(nullptr);
  const bool logarithmic = (j == 0 || j == 1 || j == 3);
  if (logarithmic) {
    row["se_factor"] = p.se_factor ? number(*p.se_factor) : Json(nullptr);
  } else {
    row["se_physical"] = p.se_physical ? number(*p.se_physical) : Json(nullptr);
  }
}

// The parameters as reported: per parameter its value, standard error, interval and verdict.
Json parameters_json(const FitResult& r) {
  const auto pair = [](const std::optional<std::array<double, 2>>& v) -> Json {
    if (!v) return nullptr;
    Json out = Json::array();
    out.push_back(number((*v)[0]));
    out.push_back(number((*v)[1]));
    return out;
  };
  Json out = Json::array();
  for (std::size_t j = 0; j < r.parameters.size(); ++j) {
    const ParameterEstimate& p = r.parameters[j];
    Json row = Json::object();
    row["name"] = p.name;
    row["unit"] = p.unit;
    row["x"] = number(p.x);
    row["physical"] = number(p.physical);
    add_bound_and_uncertainty(row, static_cast<int>(j), p);
    row["interval95_x"] = pair(p.interval95_x);
    row["interval95_physical"] = pair(p.interval95_physical);
    row["reaches_bound"] = Json::array({p.reaches_bound[0], p.reaches_bound[1]});
    row["verdict"] = p.verdict;
    Json profile = Json::array();
    for (const ProfilePoint& at : p.profile) {
      profile.push_back(Json{{"x", number(at.x)},
                             {"physical", number(at.physical)},
                             {"statistic", number(at.statistic)},
                             {"minimum", at.minimum + 1},
                             {"blocked", at.blocked}});
    }
    row["profile"] = profile;
    out.push_back(row);
  }
  return out;
}

// The swapped-rates start, as a run.
Json swapped_start_json(const StartOutcome& s) {
  Json row = Json::object();
  row["x0"] = numbers(s.x0);
  row["x"] = numbers(s.x);
  row["F"] = number(s.f);
  row["simulations"] = s.simulations;
  row["iterations"] = s.iterations;
  row["converged"] = s.converged;
  return row;
}

Json steps_json(const ExperimentFit& e) {
  Json out = Json::array();
  for (const StepDiagnostics& d : e.steps) {
    Json row = Json::object();
    row["step"] = d.step;
    row["records"] = d.records;
    row["rmse_mV"] = number(1000.0 * d.rmse);
    row["noise_mV"] = number(1000.0 * d.noise);
    row["noise_given"] = d.noise_given;
    row["lag1_correlation"] = number(d.lag1_correlation);
    row["systematic_p_value"] = number(d.runs_p_value);
    Json outliers = Json::array();
    for (const int record : d.outliers) outliers.push_back(record);
    row["outliers"] = outliers;
    row["rmse_above_noise"] = d.rmse_above_noise;
    row["systematic"] = d.systematic;
    row["gross_misfit"] = d.gross_misfit;
    if (d.noise_source != "data" && d.noise_source != "given") {
      row["noise_source"] = d.noise_source;  // a rest's: its experiment's charge and discharge
    }
    if (!d.skipped.empty()) {
      Json skipped = Json::array();
      for (const std::string& test : d.skipped) skipped.push_back(test);
      row["skipped_tests"] = skipped;  // too few records for them
    }
    out.push_back(row);
  }
  return out;
}

}  // namespace

std::string json_report(const FitResult& r) {
  Json report = Json::object();
  // First, what a pipeline checks before it reads any number: whether to believe them.
  report["describes_data"] = r.describes_data;
  Json codes = Json::array();
  for (const std::string& code : r.describes_data_codes) codes.push_back(code);
  report["describes_data_codes"] = codes;
  report["gross_misfit"] = r.gross_misfit;
  report["method"] = "levenberg-marquardt";
  report["seed"] = r.seed;
  report["starts"] = static_cast<int>(r.starts.size());
  report["simulations"] = r.simulations;
  report["seconds"] = number(r.seconds);
  report["cpu_seconds"] = number(r.cpu_seconds);
  report["best"] = best_json(r);
  report["statistics"] = statistics_json(r.statistics);
  report["starts_replaced"] = r.starts_replaced;
  report["parameters"] = parameters_json(r);
  report["moved_by"] = r.moved_by;
  report["swapped_start"] = r.swapped_start ? swapped_start_json(*r.swapped_start) : Json(nullptr);

  report["parameters"] = parameters_json(r);
  Json weak = Json::array();
  for (const std::string& line : r.weak_directions) weak.push_back(text(line));
  report["weak_directions"] = weak;

  Json minima = Json::array();
  for (const Minimum& m : r.minima) minima.push_back(minimum_json(m));
  report["minima"] = minima;
  Json bound_ends = Json::array();
  for (const Minimum& m : r.bound_ends) bound_ends.push_back(minimum_json(m));
  report["bound_ends"] = bound_ends;

  Json experiments = Json::array();
  for (const ExperimentFit& e : r.experiments) {
    Json row = Json::object();
    row["directory"] = text(e.directory);
    row["current"] = number(e.current);
    row["records"] = e.records;
    row["outputs"] = e.outputs;
    row["rmse_charge_mV"] = number(1000.0 * e.rmse_charge);
    row["rmse_discharge_mV"] = number(1000.0 * e.rmse_discharge);
    if (e.rest_records > 0) {  // a cycle as measured, with the records of its rests
      row["rest_records"] = e.rest_records;
      row["rmse_rests_mV"] = number(1000.0 * e.rmse_rests);
    }
    row["far_above_others"] = e.far_above_others;
    row["steps"] = steps_json(e);
    experiments.push_back(row);
  }
  report["experiments"] = experiments;

  Json warnings = Json::array();
  for (const Warning& w : r.warnings) {
    Json row = Json::object();
    row["code"] = w.code;
    row["message"] = text(w.message);
    warnings.push_back(row);
  }
  report["warnings"] = warnings;

  if (r.design) report["design"] = design_json(r, *r.design);

  Json runs = Json::array();
  for (std::size_t i = 0; i < r.starts.size(); ++i) {
    const StartOutcome& s = r.starts[i];
    Json row = Json::object();
    row["start"] = static_cast<int>(i + 1);
    row["x0"] = numbers(s.x0);
    row["x"] = numbers(s.x);
    row["F"] = number(s.f);
    row["simulations"] = s.simulations;
    row["sensitivity_simulations"] = s.sensitivity_simulations;
    row["iterations"] = s.iterations;
    row["converged"] = s.converged;
    row["stopped_in_basin_of"] =
        s.stopped_in_basin_of >= 0 ? Json(s.stopped_in_basin_of + 1) : Json(nullptr);
    runs.push_back(row);
  }
  report["runs"] = runs;
  // The run that wrote the report, and the result file it wrote with it, whole: a result file
  // that another run replaced since (the specified run writes that file alone) differs from
  // it, and cellfit-report says so.
  Json run = Json::object();
  run["mode"] = "least-squares";
  run["finished_at"] = r.finished_at;
  run["criterion"] = number(r.f);
  run["result_file"] = "Estimated parameters.csv";
  run["result_file_text"] = result_file_text(r);
  report["run"] = run;

  // Every string went through text(), so no byte is left to replace; the handler only makes
  // sure that writing the text cannot throw.
  return report.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
}

}  // namespace cellfit

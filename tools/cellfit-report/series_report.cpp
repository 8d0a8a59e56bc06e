#include "series_report.hpp"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "cellfit/textio.hpp"
#include "fit_plot.hpp"

namespace cellfit::report {
namespace {

constexpr const char* kFile = "Series.csv";
constexpr int kParameters = 5;
constexpr const char* kNames[kParameters] = {"k_a", "k_c", "E0", "D", "R"};
// The model's constants fix the units of k and D without naming them, as cellfit says.
constexpr const char* kAxes[kParameters] = {"k_a / model unit", "k_c / model unit", "E0 / V",
                                            "D / model unit", "R / ohm"};
constexpr bool kLogarithmic[kParameters] = {true, true, false, true, false};
constexpr std::size_t kColumns = 21;  // cycle, directory, 5 x 3 values, 2 RMSE, status, failure

struct Row {
  int cycle = 0;
  std::string directory;
  double value[kParameters][3] = {};  // estimate, interval low, interval high; NaN: none
  double rmse[2] = {};
  std::string status;
};

// The fields of one CSV line: separated by commas, a field in double quotes may hold commas
// and doubled quotes.
std::vector<std::string> fields_of(const std::string& line) {
  std::vector<std::string> fields(1);
  bool quoted = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (quoted) {
      if (c == '"' && i + 1 < line.size() && line[i + 1] == '"') {
        fields.back() += '"';
        ++i;
      } else if (c == '"') {
        quoted = false;
      } else {
        fields.back() += c;
      }
    } else if (c == '"') {
      quoted = true;
    } else if (c == ',') {
      fields.emplace_back();
    } else if (c != '\r') {
      fields.back() += c;
    }
  }
  return fields;
}

double value_of(const std::string& field, int line) {
  if (field.empty()) return std::nan("");
  char* end = nullptr;
  const double value = std::strtod(field.c_str(), &end);
  if (end != field.c_str() + field.size()) {
    throw textio::FatalInputError(std::string(kFile) + ": line " + std::to_string(line) + ": '" +
                                  field + "' is not a number");
  }
  return value;
}

std::vector<Row> read_series() {
  const std::optional<std::string> text = textio::read_existing_file(kFile, textio::unit::series);
  if (!text) {
    throw textio::FatalInputError(std::string("cannot open file ") + kFile +
                                  ": no such file (run cellfit --least-squares --series first)");
  }
  std::vector<Row> rows;
  std::size_t start = 0;
  int line = 0;
  while (start < text->size()) {
    std::size_t end = text->find('\n', start);
    if (end == std::string::npos) end = text->size();
    const std::vector<std::string> f = fields_of(text->substr(start, end - start));
    start = end + 1;
    if (++line == 1) continue;  // the header
    if (f.size() != kColumns) {
      throw textio::FatalInputError(std::string(kFile) + ": line " + std::to_string(line) + ": " +
                                    std::to_string(f.size()) + " fields, not " +
                                    std::to_string(kColumns));
    }
    Row row;
    row.cycle = static_cast<int>(value_of(f[0], line));
    row.directory = f[1];
    for (int j = 0; j < kParameters; ++j) {
      for (int k = 0; k < 3; ++k) {
        row.value[j][k] = value_of(f[static_cast<std::size_t>(2 + 3 * j + k)], line);
      }
    }
    row.rmse[0] = value_of(f[17], line);
    row.rmse[1] = value_of(f[18], line);
    row.status = f[19];
    rows.push_back(row);
  }
  return rows;
}

std::string number(double value) {
  if (!std::isfinite(value)) return "NaN";
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%.10g", value);
  return buffer;
}

// The script: the rows as a data block (cycle, then per parameter estimate, low, high, then
// the two RMSE), and a panel per parameter.
std::string script_of(const std::vector<Row>& rows) {
  std::string s =
      "set terminal pngcairo size 1200,1000 font \"sans,11\"\n"
      "set output \"Series.png\"\n"
      "$series << EOD\n";
  for (const Row& row : rows) {
    s += std::to_string(row.cycle);
    for (int j = 0; j < kParameters; ++j) {
      for (int k = 0; k < 3; ++k) s += " " + number(row.value[j][k]);
    }
    s += " " + number(row.rmse[0]) + " " + number(row.rmse[1]) + "\n";
  }
  s += "EOD\n"
       "set multiplot layout 3,2 title \"Parameters of each cycle, 95 % intervals as error bars\"\n"
       "set grid\nset xlabel \"cycle\"\nset key off\nset xtics 1\n"
       "set xrange [0.5:" +
       std::to_string(rows.empty() ? 1 : rows.back().cycle) + ".5]\n";
  for (int j = 0; j < kParameters; ++j) {
    const std::string v = std::to_string(2 + 3 * j);
    const std::string lo = std::to_string(3 + 3 * j);
    const std::string hi = std::to_string(4 + 3 * j);
    s += kLogarithmic[j] ? "set logscale y\nset format y \"%.2e\"\n"
                         : "unset logscale y\nset format y \"%g\"\n";
    s += std::string("set title \"") + kNames[j] + "\"\nset ylabel \"" + kAxes[j] + "\"\n";
    s += "plot $series using 1:" + v + ":" + lo + ":" + hi +
         " with yerrorbars pt 7 lc rgb \"#1f77b4\", \\\n"
         "     $series using 1:" +
         v + " with linespoints pt 7 lc rgb \"#1f77b4\"\n";
  }
  s += "unset logscale y\nset format y \"%g\"\nset key below\n"
       "set title \"RMSE\"\nset ylabel \"RMSE / mV\"\n"
       "plot $series using 1:17 with linespoints pt 7 lc rgb \"#d62728\" title \"charge\", \\\n"
       "     $series using 1:18 with linespoints pt 5 lc rgb \"#2ca02c\" title \"discharge\"\n"
       "unset multiplot\n";
  return s;
}

}  // namespace

int series_report() {
  const std::vector<Row> rows = read_series();
  std::printf("%4s  %-13s %-13s %-13s %-13s %-13s %-9s %-9s %s\n", "#", "k_a", "k_c", "E0 / V", "D",
              "R / ohm", "RMSE c/mV", "RMSE d/mV", "status  directory");
  for (const Row& row : rows) {
    std::printf("%4d ", row.cycle);
    for (int j = 0; j < kParameters; ++j) std::printf(" %-13.6g", row.value[j][0]);
    std::printf(" %-9.4g %-9.4g %s  %s\n", row.rmse[0], row.rmse[1], row.status.c_str(),
                row.directory.c_str());
  }
  std::printf("  (k_a, k_c and D in model units)\n");
  std::string why;
  if (run_gnuplot_script("Series.gp", script_of(rows), why)) {
    std::printf("\nWrote Series.png.\n");
  } else {
    std::printf("\nNo picture: %s.\n", why.c_str());
  }
  return 0;
}

}  // namespace cellfit::report

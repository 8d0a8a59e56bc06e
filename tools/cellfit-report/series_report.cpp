/*
 * Turns the table in "Series.csv" into a console listing and a gnuplot figure of parameters over
 * cycles. Records are checked and converted to rows first, so a malformed table throws before
 * anything is printed or drawn. The same rows then feed the listing and, per requested format, a
 * script with the data inline, which is handed to gnuplot. Scripts and images are collected in
 * memory and written together at the end. An absent number travels as NaN from the table through
 * to the script.
 */
#include "series_report.hpp"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "cellfit/safety.hpp"
#include "delimited_text.hpp"
#include "figures.hpp"
#include "input_files.hpp"

namespace cellfit::report {
namespace {

constexpr const char* kFile = "Series.csv";
constexpr int kParameters = 5;
// The index of a parameter here is also its index in the axis labels, the logarithmic flags and
// the value columns of the table, so a change of order must be made in all of them.
constexpr const char* kNames[kParameters] = {"k_a", "k_c", "E0", "D", "R"};
// The model's constants fix the units of k and D without naming them, as cellfit says.
constexpr const char* kAxes[kParameters] = {"k_a / model unit", "k_c / model unit", "E0 / V",
                                            "D / model unit", "R / ohm"};
// Permits a logarithmic axis; the panel gets one only if spans_a_decade() agrees.
constexpr bool kLogarithmic[kParameters] = {true, true, false, true, false};
constexpr std::size_t kColumns = 21;  // cycle, directory, 5 x 3 values, 2 RMSE, status, failure

struct Row {
  int cycle = 0;
  std::string directory;
  double value[kParameters][3] = {};  // estimate, interval low, interval high; NaN: none
  double rmse[2] = {};
  std::string status;
};

// An empty field is a missing value and gives NaN, while text left over after the number, as in
// "1.2x", is an error.
double value_of(const std::string& field, int line) {
  if (field.empty()) return std::nan("");
  char* end = nullptr;
  const double value = std::strtod(field.c_str(), &end);
  if (end != field.c_str() + field.size()) {
    throw std::invalid_argument(std::string(kFile) + ": record " + std::to_string(line) + ": '" +
                                field + "' is not a number");
  }
  return value;
}

std::vector<Row> read_series() {
  // The limit is 2^26 bytes, 64 MiB.
  const std::optional<std::string> text = read_input_file(kFile, std::size_t{1} << 26);
  if (!text) {
    throw std::invalid_argument(std::string("cannot open file ") + kFile +
                                ": no such file (run cellfit --least-squares --series first)");
  }
  // Read as the CSV it is: a directory name may hold commas, quotes and line ends.
  const std::vector<std::vector<std::string>> records = prepare::split_records(*text, ',');
  std::vector<Row> rows;
  for (std::size_t r = 1; r < records.size(); ++r) {  // the first is the header
    const std::vector<std::string>& f = records[r];
    // Counts records with the header as 1, so the first data row is record 2; this differs from
    // the text line once a quoted field holds a line end.
    const int line = static_cast<int>(r + 1);
    // The exact count makes the fixed indices below valid. The last field, the failure text, is
    // counted but not kept.
    if (f.size() != kColumns) {
      throw std::invalid_argument(std::string(kFile) + ": record " + std::to_string(line) + ": " +
                                  std::to_string(f.size()) + " fields, not " +
                                  std::to_string(kColumns));
    }
    Row row;
    row.cycle = static_cast<int>(value_of(f[0], line));
    row.directory = f[1];
    for (int j = 0; j < kParameters; ++j) {
      for (int k = 0; k < 3; ++k) {
        // Three columns per parameter after cycle and directory: the lower end for D (j = 3, k =
        // 1) is field 2 + 9 + 1 = 12.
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
  // A placeholder must stand here, as an empty entry would shift the later columns of the
  // space-separated data block.
  if (!std::isfinite(value)) return "NaN";
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%.10g", value);
  return buffer;
}

// The script: the rows as a data block (cycle, then per parameter estimate, low, high, then
// the two RMSE), and a panel per parameter.
// Whether parameter j's values and interval ends span more than a factor of 10: only then does
// a logarithmic axis show them better than a linear one, which shows a decline as it is.
bool spans_a_decade(const std::vector<Row>& rows, int j) {
  double low = HUGE_VAL;
  double high = -HUGE_VAL;
  for (const Row& row : rows) {
    for (const double v : row.value[j]) {
      if (std::isfinite(v) && v > 0.0) {
        low = std::fmin(low, v);
        high = std::fmax(high, v);
      }
    }
  }
  // Without a positive value, low stays infinite and the axis linear. Values from 1e-9 to 1.2e-8
  // give a logarithmic axis, a ratio of exactly 10 does not.
  return low > 0.0 && high > 10.0 * low;
}

std::string terminal_of(const std::string& format) {
  if (format == "svg") {
    return "set terminal svg size 672,560 font \"sans,9\" background \"white\"\n";
  }
  if (format == "pdf") return "set terminal pdfcairo size 7in,5.8in font \"sans,7\"\n";
  return "set terminal pngcairo size 1200,1000 font \"sans,11\"\n";
}

std::string script_of(const std::vector<Row>& rows, const std::string& format) {
  std::string s = terminal_of(format) + "set output \"Series." + format +
                  "\"\n"
                  "$series << EOD\n";
  for (const Row& row : rows) {
    s += std::to_string(row.cycle);
    for (int j = 0; j < kParameters; ++j) {
      for (int k = 0; k < 3; ++k) s += " " + number(row.value[j][k]);
    }
    s += " " + number(row.rmse[0]) + " " + number(row.rmse[1]) + "\n";
  }
  // Five parameter panels and the RMSE panel fill the 3 by 2 layout. The x range ends half a cycle
  // past the last row, 12 becoming "12.5", which relies on that row having the highest cycle
  // number.
  s += "EOD\n"
       "set multiplot layout 3,2 title \"Parameters of each cycle, 95 % intervals as error bars\"\n"
       "set grid\nset xlabel \"cycle\"\nset key off\nset xtics 1\n"
       // Every error bar inside the frame.
       "set offsets 0, 0, graph 0.08, graph 0.08\n"
       "set xrange [0.5:" +
       std::to_string(rows.empty() ? 1 : rows.back().cycle) + ".5]\n";
  for (int j = 0; j < kParameters; ++j) {
    // gnuplot counts columns from 1 and the cycle is the first, so D (j = 3) takes columns 11, 12
    // and 13, and the two RMSE follow the fifteen values as 17 and 18.
    const std::string v = std::to_string(2 + 3 * j);
    const std::string lo = std::to_string(3 + 3 * j);
    const std::string hi = std::to_string(4 + 3 * j);
    // Both branches set scale and format because gnuplot keeps settings between panels; a
    // logarithmic D panel would otherwise pass its axis on to R.
    s += kLogarithmic[j] && spans_a_decade(rows, j) ? "set logscale y\nset format y \"%.2e\"\n"
                                                    : "unset logscale y\nset format y \"%.4g\"\n";
    s += std::string("set title \"") + kNames[j] + "\"\nset ylabel \"" + kAxes[j] + "\"\n";
    // The second curve needs just the estimate, so a cycle without an interval still gets its
    // point.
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

int series_report(const std::vector<std::string>& formats) {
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
  std::vector<std::pair<std::filesystem::path, std::string>> files;
  std::vector<std::string> drawn;
  std::string why;
  for (const std::string& format : formats) {
    const std::string script = script_of(rows, format);
    // The script differs per format in terminal and output name; the first one is kept, whether or
    // not gnuplot manages to draw it.
    if (files.empty()) files.emplace_back("Series.gp", script);
    std::string image;
    const std::string name = "Series." + format;
    if (draw(script, {}, name, image, why)) {
      files.emplace_back(name, std::move(image));
      drawn.push_back(name);
    }
  }
  const safety::WriteWarnings warnings = safety::write_files_atomically(files);
  // A missing picture is reported with the reason from the last attempt and does not change the
  // exit status.
  if (drawn.empty()) {
    std::printf("\nWrote Series.gp; no picture: %s.\n", why.c_str());
  } else {
    std::string wrote = "Series.gp";
    for (std::size_t k = 0; k < drawn.size(); ++k) {
      // Two images give "Series.gp, Series.png and Series.pdf", one gives "Series.gp and
      // Series.png".
      wrote += (k + 1 == drawn.size() ? " and " : ", ") + drawn[k];
    }
    std::printf("\nWrote %s.\n", wrote.c_str());
  }
  for (const std::string& warning : warnings) std::printf("Warning: %s\n", warning.c_str());
  return 0;
}

}  // namespace cellfit::report

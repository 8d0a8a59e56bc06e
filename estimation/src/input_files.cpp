#include "input_files.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <filesystem>
#include <limits>
#include <string>

#include "cellfit/estimation.hpp"
#include "cellfit/textio.hpp"

namespace cellfit::estimation {
namespace {

using detail::kBoundsFile;
using detail::kGuessFile;
using detail::kMaxMeasuredVoltage;
using detail::kMinRecords;
using detail::kVoltageDataFile;

// The shortest text that reads back as `value`, for error reports.
std::string shortest(double value) {
  char buffer[32];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  return std::string(buffer, result.ptr);
}

constexpr const char* kColumnNames[2] = {"charge", "discharge"};

// The zero padding at the end of `column`: the index of the first record of the run of zeros
// that ends the column (ndata when there is none).
int padding_start(int ndata, const MeasuredVoltages& measured, int column) {
  int start = ndata;
  while (start > 0 && measured.record[start - 1][column] == 0.0) --start;
  return start;
}

// "Voltage data.txt" at `file`; every report begins with the file as given.
std::string read_voltage_data_file(const std::filesystem::path& file, int& ndata,
                                   MeasuredVoltages& measured) {
  const std::string name = file.string();
  auto reader = textio::FreeFormatReader::open(file, textio::unit::voltage_data);
  reader.read_whole_number(ndata);
  // The count sizes both the table and the divisor W = 2 * NDATA - 5 of the criterion.
  if (ndata < kMinRecords || ndata > kMaxRecords) {
    throw textio::FatalInputError(name + ": the record count is " + std::to_string(ndata) +
                                  "; it must be between " + std::to_string(kMinRecords) + " and " +
                                  std::to_string(kMaxRecords));
  }
  for (int i = 0; i < ndata; ++i) {
    reader.read({&measured.record[i][0], &measured.record[i][1]});
  }

  // Files written for a criterion that compared a record past a step's end with 0 pad a
  // column whose step ended early with zeros. Such records are compared with the step's last
  // simulated voltage now, so each padded 0 would cost the whole voltage squared: the column
  // ended there, and its zeros stand for its last measured value. Any other voltage outside
  // (0, 5] V is a typo or a value in another unit, and one such value outweighs the whole fit.
  std::string note;
  for (int column = 0; column < 2; ++column) {
    const int start = padding_start(ndata, measured, column);
    for (int i = 0; i < start; ++i) {
      const double v = measured.record[i][column];
      if (!(std::isfinite(v) && v > 0.0 && v <= kMaxMeasuredVoltage)) {
        throw textio::FatalInputError(
            name + ": record " + std::to_string(i + 1) + ", column " + std::to_string(column + 1) +
            " (" + kColumnNames[column] + "): the measured voltage is " + shortest(v) +
            "; it must be finite and in (0, 5] V (a column may end in zeros only as padding "
            "after its last measured voltage)");
      }
    }
    if (start == 0) {
      throw textio::FatalInputError(name + ": column " + std::to_string(column + 1) + " (" +
                                    kColumnNames[column] +
                                    ") holds no measured voltage, only zeros");
    }
    if (start == ndata) continue;
    for (int i = start; i < ndata; ++i) {
      measured.record[i][column] = measured.record[start - 1][column];
    }
    const int count = ndata - start;
    note += std::string(note.empty() ? "" : " and ") + std::to_string(count) +
            (count == 1 ? " record" : " records") + " of column " + std::to_string(column + 1) +
            " (" + kColumnNames[column] + ", records " + std::to_string(start + 1) + " to " +
            std::to_string(ndata) + ")";
  }
  if (note.empty()) return note;
  return name + ": " + note +
         " are 0, padding after the step's end; they are compared as their column's last "
         "measured voltage";
}

}  // namespace

std::string read_voltage_data(int& ndata, MeasuredVoltages& measured) {
  return read_voltage_data_file(kVoltageDataFile, ndata, measured);
}

std::string read_voltage_data(const std::filesystem::path& directory, int& ndata,
                              MeasuredVoltages& measured) {
  return read_voltage_data_file(directory / kVoltageDataFile, ndata, measured);
}

void read_bounds(const std::filesystem::path& file, int& nb, double* lower, double* upper) {
  const std::string name = file.string();
  auto reader = textio::FreeFormatReader::open(name, textio::unit::bounds);
  reader.read_whole_number(nb);
  if (nb != kParameterCount) {
    throw textio::FatalInputError(name + ": the parameter count is " + std::to_string(nb) +
                                  "; it must be " + std::to_string(kParameterCount));
  }
  for (int i = 0; i < nb; ++i) {
    reader.read({&lower[i], &upper[i]});
    const std::string parameter = " of parameter " + std::to_string(i + 1);
    // The gradient steps by 1e-4 of the interval, so the interval must be a finite number.
    for (const auto& [what, value] :
         {std::pair{"the lower bound ", lower[i]}, std::pair{"the upper bound ", upper[i]}}) {
      if (!std::isfinite(value)) {
        throw textio::FatalInputError(name + ": " + what + shortest(value) + parameter +
                                      " is not a finite number");
      }
    }
    if (lower[i] > upper[i]) {
      throw textio::FatalInputError(name + ": the lower bound " + shortest(lower[i]) + parameter +
                                    " is above its upper bound " + shortest(upper[i]));
    }
    if (!std::isfinite(upper[i] - lower[i])) {
      throw textio::FatalInputError(name + ": the interval " + shortest(lower[i]) + " to " +
                                    shortest(upper[i]) + parameter +
                                    " is wider than the largest finite number");
    }
    if (upper[i] - lower[i] > kMaxBoundWidth) {
      throw textio::FatalInputError(
          name + ": the interval " + shortest(lower[i]) + " to " + shortest(upper[i]) + parameter +
          " is wider than " + shortest(kMaxBoundWidth) +
          ", the widest the run accepts: the gradient steps by 1e-4 of the interval and "
          "subtracts the step again, and beyond that width the subtraction can lose the "
          "parameter's value");
    }
  }
}

void read_guess(const std::filesystem::path& file, int nb, double* x) {
  auto reader = textio::FreeFormatReader::open(file.string(), textio::unit::guess);
  for (int i = 0; i < nb; ++i) reader.read({&x[i]});
}

void read_bounds(int& nb, double* lower, double* upper) {
  read_bounds(kBoundsFile, nb, lower, upper);
}

void read_guess(int nb, double* x) {
  read_guess(kGuessFile, nb, x);
}

std::vector<std::string> clip_guess_to_bounds(int nb, double* x, const double* lower,
                                              const double* upper, const std::string& file) {
  std::vector<std::string> lines;
  for (int i = 0; i < nb; ++i) {
    const bool below = x[i] < lower[i];
    if (!below && !(x[i] > upper[i])) continue;
    const double bound = below ? lower[i] : upper[i];
    lines.push_back(file + ": the guess " + shortest(x[i]) + " of parameter " +
                    std::to_string(i + 1) + " is " +
                    (below ? "below its lower" : "above its upper") +
                    " bound; the run starts from the bound " + shortest(bound));
    x[i] = bound;
  }
  return lines;
}

std::string describe_point_outside_bounds(int nb, const double* x, const double* lower,
                                          const double* upper) {
  constexpr double eps = std::numeric_limits<double>::epsilon();
  for (int i = 0; i < nb; ++i) {
    // The gradient's x + h - h rounds to half a unit in the last place of |x| + h, and the
    // optimizer's step to a bound, x0 + (bound - x0), to one of the bound: four units of the
    // larger cover both with room. A NaN is outside by any measure.
    const double step = (upper[i] - lower[i]) * 1.0e-4;
    const double slack = 4.0 * eps * (std::max(std::fabs(lower[i]), std::fabs(upper[i])) + step);
    const std::string parameter = "parameter " + std::to_string(i + 1) + " is ";
    if (!(x[i] >= lower[i] - slack)) {
      if (std::isnan(x[i])) return parameter + "not a number";
      return parameter + shortest(x[i]) + ", below its lower bound " + shortest(lower[i]);
    }
    if (!(x[i] <= upper[i] + slack)) {
      return parameter + shortest(x[i]) + ", above its upper bound " + shortest(upper[i]);
    }
  }
  return "";
}

}  // namespace cellfit::estimation

#include "input_files.hpp"

#include <charconv>
#include <string>

#include "cellfit/estimation.hpp"
#include "cellfit/textio.hpp"

namespace cellfit::estimation {
namespace {

using detail::kBoundsFile;
using detail::kGuessFile;
using detail::kMinRecords;
using detail::kVoltageDataFile;

// The shortest text that reads back as `value`, for error reports.
std::string shortest(double value) {
  char buffer[32];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  return std::string(buffer, result.ptr);
}

}  // namespace

void read_voltage_data(int& ndata, MeasuredVoltages& measured) {
  auto reader = textio::FreeFormatReader::open(kVoltageDataFile, textio::unit::voltage_data);
  reader.read({&ndata});
  // The count sizes both the table and the divisor W = 2 * NDATA - 5 of the criterion.
  if (ndata < kMinRecords || ndata > kMaxRecords) {
    throw textio::FatalInputError(std::string(kVoltageDataFile) + ": the record count is " +
                                  std::to_string(ndata) + "; it must be between " +
                                  std::to_string(kMinRecords) + " and " +
                                  std::to_string(kMaxRecords));
  }
  for (int i = 0; i < ndata; ++i) {
    reader.read({&measured.record[i][0], &measured.record[i][1]});
  }
}

void read_bounds(int& nb, double* lower, double* upper) {
  auto reader = textio::FreeFormatReader::open(kBoundsFile, textio::unit::bounds);
  reader.read({&nb});
  if (nb != kParameterCount) {
    throw textio::FatalInputError(std::string(kBoundsFile) + ": the parameter count is " +
                                  std::to_string(nb) + "; it must be " +
                                  std::to_string(kParameterCount));
  }
  for (int i = 0; i < nb; ++i) {
    reader.read({&lower[i], &upper[i]});
    // A NaN bound means "no bound" to the optimizer and passes this test.
    if (lower[i] > upper[i]) {
      throw textio::FatalInputError(std::string(kBoundsFile) + ": the lower bound " +
                                    shortest(lower[i]) + " of parameter " + std::to_string(i + 1) +
                                    " is above its upper bound " + shortest(upper[i]));
    }
  }
}

void read_guess(int nb, double* x) {
  auto reader = textio::FreeFormatReader::open(kGuessFile, textio::unit::guess);
  for (int i = 0; i < nb; ++i) reader.read({&x[i]});
}

}  // namespace cellfit::estimation

// A cycler's export read into a time series of time, current and voltage (and a step label
// when the export has a step column), in s, A and V.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cellfit::prepare {

// A column named on the command line: the header exactly as in the export (letter case and
// blanks around it aside) and, when given, its unit.
struct ColumnChoice {
  std::string header;
  std::string unit;  // empty: taken from the header as for a header that was found
};

struct ColumnChoices {
  std::optional<ColumnChoice> time, current, voltage, step;
};

// Parses "time=HEADER[UNIT],current=HEADER[UNIT],voltage=HEADER[UNIT],step=HEADER", every
// part optional and "[UNIT]" too. Throws PrepareError naming the part it cannot read.
ColumnChoices parse_column_choices(std::string_view text);

// A column of the export as it was found.
struct Column {
  int number = 0;      // 1-based field number
  std::string header;  // as written
  std::string unit;    // as understood ("s", "h:mm:ss", "mA" ...)
  double scale = 1.0;  // to s, A or V
};

// What the export's mode, state or step-type column says a sample's step does.
enum class Control : unsigned char { unknown, rest, constant_current, constant_voltage };

struct Measurement {
  std::string file;  // the export's name, for messages
  char delimiter = ',';
  int header_line = 0;
  Column time_column, current_column, voltage_column;
  std::optional<Column> step_column;
  std::optional<Column> mode_column;  // a mode, state or step-type column

  // One element per data record, in the order of the file.
  std::vector<int> line;
  std::vector<double> time;     // s, never decreasing
  std::vector<double> current;  // A, with the export's sign
  std::vector<double> voltage;  // V
  // The step column's text as an index into step_names (equal texts, equal indices); empty
  // without a step column.
  std::vector<unsigned> step;
  std::vector<std::string> step_names;
  std::vector<Control> control;  // from the mode column; empty without one

  std::size_t size() const { return time.size(); }
};

// Reads `file`: finds the delimiter, the header line (the first of the first 100 records that
// names a time, a current and a voltage column, or the columns in `choices`) and converts
// every record after it. Times may be numbers in the header's unit or h:mm:ss[.fff]; where the
// delimiter is not a comma, a decimal comma is read as a point.
// Throws PrepareError naming the file, and the line and the header where there are ones, for
// a file that cannot be read or is empty, a missing column, an unknown unit, a value that is
// not a number, a time that goes back, or no data after the header.
Measurement read_measurement(const std::filesystem::path& file, const ColumnChoices& choices);

// As read_measurement, on `text`, the content of the export named `file` in messages.
Measurement read_measurement_text(std::string_view text, const std::string& file,
                                  const ColumnChoices& choices);

}  // namespace cellfit::prepare

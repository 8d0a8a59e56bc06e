// A cycler's export read into a time series of time, current and voltage (and a step label
// when the export has a step column), in s, A and V.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "line_reader.hpp"

namespace cellfit::prepare {

// A column named on the command line: the header as written in the export (letter case and
// blanks around it aside; with its unit, or with the unit left off) and, when given, the unit
// to read it in.
struct ColumnChoice {
  std::string header;
  std::string unit;  // empty: taken from the header as for a header that was found
};

// A step or mode choice whose header is "none" leaves the export's column of that name
// unread (an empty or wrong step column): the steps are then found without it.
struct ColumnChoices {
  std::optional<ColumnChoice> time, current, voltage, step, mode;
};

// Parses "time=HEADER[UNIT],current=HEADER[UNIT],voltage=HEADER[UNIT],step=HEADER,mode=HEADER",
// every part optional and "[UNIT]" too; a HEADER in double quotes may hold commas and brackets
// ("time=\"Total Time, Hours\"[h:mm:ss]"). Throws PrepareError naming the part it cannot read.
ColumnChoices parse_column_choices(std::string_view text);

// A column of the export as it was found.
struct Column {
  int number = 0;      // 1-based field number
  std::string header;  // as written
  std::string unit;    // as understood ("s", "h:mm:ss", "mA" ...)
  double scale = 1.0;  // to s, A or V
  // Where the unit came from: the header or --columns, or neither (then s, A or V is assumed).
  enum class UnitSource : unsigned char { header, command_line, assumed };
  UnitSource unit_source = UnitSource::header;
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
  // A column of dates and times beside the time column, which the time's unit is checked
  // against; its first and last value in s, where every value of it could be read.
  std::optional<Column> date_time_column;
  double date_time_span = 0.0;  // s, from its first to its last sample
  // What was decided in reading the export that the file does not say in so many words (a
  // unit from the values, lines left out), one sentence each, for the report.
  std::vector<std::string> decisions;
  // The lines before the header (a cycler's settings may be among them), as written.
  std::vector<std::string> preamble;
  bool direction_from_mode = false;  // the current's sign was taken from the mode column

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

// The largest export read: far more than any cycler writes for one test, and a bound for a
// file that was never meant as an export.
inline constexpr std::size_t kMaxExportSize = std::size_t{1} << 30;

// Reads `file` in one pass, holding no more than the samples: finds the delimiter (from the
// first lines), the header line (the first line that names a time, a current and a voltage
// column, or the columns in `choices`, among the first 1000 lines or, where the preamble
// declares its length as "header lines : N", from line N on; a line that names them but is
// followed by lines that are not data and then by one that names them too was a preamble's
// line, not the header) and converts every line after it. Times may be numbers in the header's
// unit, h:mm:ss[.fff], "Nd h:mm:ss[.fff]" or dates and times (the forms of parse_date_time, in
// export_values.hpp; slashed dates with the year last month first, or day first where month
// first they are no dates, go back or leave a larger gap), which become seconds since the first
// sample; where the delimiter is not a
// comma, a decimal comma is read as a point. An export whose every line is one quoted field is
// read unquoted. A header whose first fields are empty is that of the record rows of an export
// of several levels (cycles, steps, records): only the rows as far indented are read. Up to
// three lines at the end that cannot be read, and a last line without a line end that has
// fewer fields than the line before, are a file cut short: they are left out, and said so in
// `decisions`. The units are checked against the physics: voltages of thousands of "V" are
// read as mV where they are then a cell's (0 to 5 V), a time whose advance is 1/60 or 1/3600
// of the date-time column's is read in min or h where the header gives no unit, and either is
// refused where a unit that was written contradicts it. With a state column (C, D, R) or a
// step-type column ("CC_DChg") the current takes the direction it names. Throws PrepareError naming
// the file, and the line and the header where there are ones, for a file that cannot be read, is
// not a regular file, is larger than kMaxExportSize or empty, a line longer than kMaxLineLength, a
// missing column, an unknown unit, a value that is not a number, a time that goes back, or no data
// after the header; where naming a column with
// --columns would help, the message gives the --columns text to try.
Measurement read_measurement(const std::filesystem::path& file, const ColumnChoices& choices);

// As read_measurement, on `text`, the content of the export named `file` in messages.
Measurement read_measurement_text(std::string_view text, const std::string& file,
                                  const ColumnChoices& choices);

}  // namespace cellfit::prepare

#include "measurement.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>

#include "cellfit/safety.hpp"
#include "delimited_text.hpp"
#include "export_columns.hpp"
#include "export_layout.hpp"
#include "export_steps.hpp"
#include "export_values.hpp"
#include "line_reader.hpp"
#include "prepare_error.hpp"
#include "unit_agreement.hpp"

namespace cellfit::prepare {
namespace {

using namespace detail;

// The lines the delimiter is counted on: enough data lines to outnumber any preamble's, and
// few enough bytes that holding them costs nothing.
constexpr std::size_t kDelimiterLines = 2000;
// The limit is tested before a line is read, so the last line held may pass it by up to
// kMaxLineLength.
constexpr std::size_t kDelimiterBytes = std::size_t{4} << 20;

// Lines at the end of an export that cannot be read are a file cut short (or still being
// written) up to this many; more are an export that is not what it seems.
constexpr std::size_t kMostCutLines = 3;

// Whether `line` is one quoted field: "...", with a quote inside only as a doubled one.
bool one_quoted_field(std::string_view line) {
  line = trim(line);
  if (line.size() < 2 || line.front() != '"' || line.back() != '"') return false;
  const std::string_view inner = line.substr(1, line.size() - 2);
  for (std::size_t i = 0; i < inner.size(); ++i) {
    if (inner[i] != '"') continue;
    if (i + 1 == inner.size() || inner[i + 1] != '"') return false;
    ++i;
  }
  return true;
}

// The content of the quoted field `line`, its doubled quotes single.
std::string unquoted(std::string_view line) {
  line = trim(line);
  std::string out;
  for (std::size_t i = 1; i + 1 < line.size(); ++i) {
    out.push_back(line[i]);
    if (line[i] == '"') ++i;
  }
  return out;
}

// An export saved as a single column of text: every line that is not blank is one quoted
// field, two lines at least (a preamble's single quoted line is not enough).
bool all_quoted(const std::vector<std::string>& lines) {
  std::size_t quoted = 0;
  for (const std::string& line : lines) {
    if (trim(line).empty()) continue;
    if (!one_quoted_field(line)) return false;
    ++quoted;
  }
  return quoted >= 2;
}

std::size_t leading_empty_fields(const std::vector<std::string>& fields) {
  std::size_t n = 0;
  while (n < fields.size() && trim(fields[n]).empty()) ++n;
  return n;
}

// Reads the lines of one export into a measurement.
class ExportReader {
 public:
  ExportReader(LineReader::Fill fill, const std::string& file, const ColumnChoices& choices)
      : lines_(std::move(fill), file), search_(m_.file, choices), labels_(m_.step_names) {
    m_.file = file;
  }

  Measurement read() {
    // The first lines, for the delimiter; kept, and then read like the rest.
    std::vector<std::string> first;
    std::string line;
    std::size_t bytes = 0;
    while (first.size() < kDelimiterLines && bytes < kDelimiterBytes && lines_.next(line)) {
      bytes += line.size();
      first.push_back(line);
    }
    if (!first.empty() && first.front().starts_with("\xEF\xBB\xBF")) first.front().erase(0, 3);
    unquote_ = all_quoted(first);
    if (unquote_) {
      for (std::string& text : first) {
        if (one_quoted_field(text)) text = unquoted(text);
      }
      m_.decisions.push_back("every line is one quoted field: read without the quotes");
    }
    m_.delimiter = detect_delimiter(first);
    LineSplitter splitter(m_.delimiter);
    int number = 0;
    bool any = false;
    for (const std::string& text : first) take(splitter, text, ++number, any);
    while (lines_.next(line)) {
      if (unquote_ && one_quoted_field(line)) line = unquoted(line);
      take(splitter, line, ++number, any);
    }
    if (!any && number == 0) throw PrepareError(m_.file + " is empty: no header and no data");
    if (!any) {
      throw PrepareError(m_.file + ", lines 1 to " + std::to_string(number) +
                         ": no header and no data, only blank lines or empty fields");
    }
    if (!header_) search_.fail(number);
    if (m_.time.empty()) {
      if (!deferred_error_.empty()) throw PrepareError(deferred_error_);
      throw PrepareError(m_.file + ", line " + std::to_string(m_.header_line) +
                         ": no data after the header");
    }
    leave_out_cut_end(number);
    if (other_levels_ > 0) {
      m_.decisions.push_back("read the record rows, indented as the header of line " +
                             std::to_string(m_.header_line) + "; left out " +
                             std::to_string(other_levels_) +
                             " rows of other levels (cycles, steps), indented less or more");
    }
    if (slashed_dates_) choose_date_reading();
    if (date_times_) {
      m_.time_column.unit = "date-time";
    } else if (clock_times_) {
      m_.time_column.unit = kClockUnit;
    }
    if (m_.date_time_column) {
      const bool all = std::all_of(date_time_values_.begin(), date_time_values_.end(),
                                   [](double t) { return std::isfinite(t); });
      if (all && date_time_values_.size() > 1) {
        m_.date_time_span = date_time_values_.back() - date_time_values_.front();
      } else {
        m_.date_time_column.reset();
      }
    }
    if (m_.mode_column) directions_.judge(m_);
    agree_units(m_);
    for (auto& [at, text] : before_samples_) {
      if (at < m_.header_line) m_.preamble.push_back(std::move(text));
    }
    return std::move(m_);
  }

 private:
  void take(LineSplitter& splitter, const std::string& text, int number, bool& any) {
    if (m_.time.empty() && number <= kHeaderSearchLines) before_samples_.emplace_back(number, text);
    splitter.split(text, fields_);
    const bool blank = std::all_of(fields_.begin(), fields_.end(),
                                   [](const std::string& f) { return trim(f).empty(); });
    if (blank) return;
    any = true;
    if (header_ && header_->indent > 0 && leading_empty_fields(fields_) != header_->indent) {
      ++other_levels_;
      return;
    }
    if (header_ && !m_.time.empty()) return add_later_sample(number);
    if (header_ && search_.declared() > 0) return add_sample(number);
    if (header_) return first_data_line(number);
    if (!search_.looks_at(text, number, fields_)) return;
    use_header(search_.consider(fields_, number));
  }

  // A line after a header that the search found, before the first sample. A preamble may hold
  // a line that names the columns (the channel's settings, say) before the header itself: a
  // later line that is not data and names them all is the header then. A line that is
  // neither data nor such a header is refused once data follows it, as a line under the
  // header that is not data (a row of units, say) must not be passed over in silence.
  void first_data_line(int number) {
    try {
      add_sample(number);
    } catch (const PrepareError& error) {
      if (number > kHeaderSearchLines) throw;
      if (deferred_error_.empty()) deferred_error_ = error.what();
      if (use_header(search_.consider(fields_, number))) deferred_error_.clear();
      return;
    }
    if (!deferred_error_.empty()) throw PrepareError(deferred_error_);
  }

  // A sample after the first. A line that cannot be read is held back: when only such lines
  // follow, up to kMostCutLines, they are the end of a file cut short; a line that can be read
  // after one means the export is broken there.
  void add_later_sample(int number) {
    try {
      add_sample(number);
    } catch (const PrepareError& error) {
      if (cut_.size() == kMostCutLines) throw PrepareError(cut_.front());
      cut_.emplace_back(error.what());
      return;
    }
    if (!cut_.empty()) throw PrepareError(cut_.front());
  }

  // Leaves out the end of a file cut short: the lines held back, and a last line without a
  // line end that has fewer fields than the line before (its last value may be cut as well).
  void leave_out_cut_end(int last_line) {
    if (!cut_.empty()) {
      m_.decisions.push_back(
          "left out the last " +
          (cut_.size() == 1 ? std::string("line") : std::to_string(cut_.size()) + " lines") +
          ", which cannot be read (a file cut short?): " + cut_.front());
      return;
    }
    if (lines_.ended() || m_.size() < 2 || m_.line.back() != last_line ||
        last_sample_fields_ >= previous_sample_fields_) {
      return;
    }
    m_.decisions.push_back(
        "left out line " + std::to_string(last_line) + ", the last: the file ends within it (" +
        std::to_string(last_sample_fields_) + " fields where the line before has " +
        std::to_string(previous_sample_fields_) + ", and no line end)");
    m_.line.pop_back();
    m_.time.pop_back();
    m_.current.pop_back();
    m_.voltage.pop_back();
    if (m_.step_column) m_.step.pop_back();
    if (m_.mode_column) m_.control.pop_back();
    if (m_.date_time_column) date_time_values_.pop_back();
    if (slashed_dates_) day_first_times_.pop_back();
  }

  // The reading of slashed dates with the year last that is a test's time: each sample a
  // date, never going back, and without a jump that the other reading does not have (day first
  // read month first puts a month between the 12th and the 13th of a month, or between days).
  void choose_date_reading() {
    const auto fits = [](const std::vector<double>& t, double& largest_gap) {
      largest_gap = 0.0;
      for (std::size_t i = 0; i < t.size(); ++i) {
        if (!std::isfinite(t[i]) || (i > 0 && t[i] < t[i - 1])) return false;
        if (i > 0) largest_gap = std::max(largest_gap, t[i] - t[i - 1]);
      }
      return true;
    };
    double month_gap = 0.0, day_gap = 0.0;
    const bool month_fits = fits(m_.time, month_gap);
    const bool day_fits = fits(day_first_times_, day_gap);
    const std::string& header = m_.time_column.header;
    if (!month_fits && !day_fits) {
      throw PrepareError(m_.file + ": the dates under '" + header +
                         "' go back or are no dates, read month first (11/20/2024) and day "
                         "first (20/11/2024) alike");
    }
    if (!month_fits || (day_fits && day_gap < month_gap)) {
      m_.time.swap(day_first_times_);
      m_.decisions.push_back("the dates under '" + header +
                             "' are read day first (20/11/2024): month first they " +
                             (month_fits ? "leave a gap of " + std::to_string(month_gap / 3600.0) +
                                               " h between two samples, day first at most " +
                                               std::to_string(day_gap / 3600.0) + " h"
                                         : std::string("go back or are no dates")));
    }
    const double origin = m_.time.front();
    for (double& t : m_.time) t -= origin;
  }

  // Takes `header` as the export's, when there is one.
  bool use_header(std::optional<Header> header) {
    if (!header) return false;
    header_ = std::move(header);
    m_.header_line = header_->line;
    m_.time_column = header_->time;
    m_.current_column = header_->current;
    m_.voltage_column = header_->voltage;
    m_.step_column = header_->step;
    m_.mode_column = header_->mode;
    m_.date_time_column = header_->date_time;
    numbered_mode_ = m_.mode_column && numbered_modes(*m_.mode_column);
    decimal_comma_ = m_.delimiter != ',';
    return true;
  }

  const std::string& field(const Column& column, int number) const {
    // Column numbers count from 1, as the messages show them. The reference returned points into
    // fields_ and holds until the next line is split.
    const auto at = static_cast<std::size_t>(column.number - 1);
    if (at >= fields_.size()) {
      throw PrepareError(m_.file + ", line " + std::to_string(number) + ": no value under '" +
                         column.header + "' (the line has " + std::to_string(fields_.size()) +
                         " fields, the column is field " + std::to_string(column.number) + ")");
    }
    return fields_[at];
  }

  void add_sample(int number) {
    const Column* columns[3] = {&m_.time_column, &m_.current_column, &m_.voltage_column};
    double values[3] = {};
    double day_first = 0.0;  // the time of a slashed date read day first
    for (int q = 0; q < 3; ++q) {
      const Column& column = *columns[q];
      const std::string& value = field(column, number);
      const bool clock =
          q == 0 && (column.unit == kClockUnit || value.find(':') != std::string::npos);
      bool ok = false;
      if (clock) {
        ok = parse_clock_time(value, decimal_comma_, values[q]);
        if (!ok && slashed_year_last(value)) {
          // Month or day first: both readings are kept, and the end of the file decides.
          const bool month_ok = parse_date_time(value, decimal_comma_, values[q]);
          const bool day_ok = parse_date_time(value, decimal_comma_, day_first, true);
          if (month_ok || day_ok) {
            if (!month_ok) values[q] = std::nan("");
            if (!day_ok) day_first = std::nan("");
            slashed_dates_ = date_times_ = ok = true;
          }
        } else if (!ok && parse_date_time(value, decimal_comma_, values[q])) {
          // Seconds since the first sample: a difference of dates to the millisecond.
          if (!date_times_) date_time_origin_ = values[q];
          values[q] -= date_time_origin_;
          date_times_ = ok = true;
        } else {
          clock_times_ = true;
        }
      } else if (parse_number(value, decimal_comma_, values[q])) {
        values[q] *= column.scale;
        ok = true;
      }
      if (!ok) {
        std::string hint;
        if (q == 0) {
          hint = "; if another column holds the test's time, name it: --columns " +
                 columns_part("time", "HEADER", "[UNIT]");
        }
        throw PrepareError(m_.file + ", line " + std::to_string(number) + ": '" + value +
                           "' under the header '" + column.header + "' is not a number" + hint);
      }
    }
    if (!m_.time.empty() && !slashed_dates_ && values[0] < m_.time.back()) {
      std::string others;
      for (const std::string& header : header_->fields) {
        if (header != m_.time_column.header &&
            normalized_name(header).find("time") != std::string::npos) {
          others += (others.empty() ? "" : ", ") + columns_part("time", header, "");
        }
      }
      throw PrepareError(
          m_.file + ", line " + std::to_string(number) + ": the time under '" +
          m_.time_column.header + "' goes back, from " + std::to_string(m_.time.back()) + " s to " +
          std::to_string(values[0]) +
          " s; if it is the time of each step, name the test's time with --columns " +
          (others.empty() ? columns_part("time", "HEADER", "[UNIT]") : others) +
          " (the header has " + listed(header_->fields) + ")");
    }
    ModeValue mode;
    const double written_current = values[1];
    if (m_.mode_column) {
      mode = mode_value(field(*m_.mode_column, number), numbered_mode_);
      if (mode.direction != 0) {
        values[1] = mode.direction * std::fabs(values[1]);
        m_.direction_from_mode = true;
      }
    }
    // Every field is read before the first is kept, so that a line that fails leaves the
    // measurement as it was.
    const unsigned step = m_.step_column ? labels_.label(trim(field(*m_.step_column, number))) : 0;
    if (m_.date_time_column) {
      const auto at = static_cast<std::size_t>(m_.date_time_column->number - 1);
      double stamp = 0.0;
      const bool read = at < fields_.size() && parse_date_time(fields_[at], decimal_comma_, stamp);
      date_time_values_.push_back(read ? stamp : std::nan(""));
    }
    if (m_.mode_column) directions_.add(mode.direction, written_current, number);
    m_.line.push_back(number);
    m_.time.push_back(values[0]);
    m_.current.push_back(values[1]);
    m_.voltage.push_back(values[2]);
    if (m_.step_column) m_.step.push_back(step);
    if (m_.mode_column) m_.control.push_back(mode.control);
    if (slashed_dates_) day_first_times_.push_back(day_first);
    previous_sample_fields_ = last_sample_fields_;
    last_sample_fields_ = fields_.size();
  }

  LineReader lines_;
  Measurement m_;
  HeaderSearch search_;
  StepLabels labels_;
  std::optional<Header> header_;
  std::vector<std::string> fields_;
  std::string deferred_error_;  // of the first line after a found header that was not data
  std::vector<std::pair<int, std::string>> before_samples_;  // the preamble among them
  std::vector<std::string> cut_;          // the messages of the lines held back at the end
  std::vector<double> date_time_values_;  // of the date-time column, s; NaN where unread
  double date_time_origin_ = 0.0;         // of a time column of dates and times, s
  std::size_t last_sample_fields_ = 0, previous_sample_fields_ = 0;
  DirectionTally directions_;
  std::size_t other_levels_ = 0;  // rows of an export of several levels that are not records
  bool decimal_comma_ = false, clock_times_ = false, numbered_mode_ = false;
  std::vector<double> day_first_times_;  // of slashed dates read day first, s
  bool date_times_ = false, unquote_ = false, slashed_dates_ = false;
};

}  // namespace

Measurement read_measurement(const std::filesystem::path& path, const ColumnChoices& choices) {
  const std::string file = path.string();
  const auto cannot = [&](const cellfit::safety::InputFileError& error) {
    if (error.too_large()) {
      return PrepareError("the export " + file + " is larger than " +
                          std::to_string(kMaxExportSize >> 30) +
                          " GiB, far more than a cycler writes for one test");
    }
    return PrepareError("cannot open the export " + file + ": it " +
                        (std::string_view(error.what()).starts_with("is ") ? "" : "gives ") +
                        error.what());
  };
  try {
    std::optional<cellfit::safety::BoundedInputFile> in =
        cellfit::safety::BoundedInputFile::open(path, kMaxExportSize);
    if (!in) throw PrepareError("cannot open the export " + file + ": no such file");
    return ExportReader([&](char* buffer, std::size_t size) { return in->read(buffer, size); },
                        file, choices)
        .read();
  } catch (const cellfit::safety::InputFileError& error) {
    throw cannot(error);
  }
}

Measurement read_measurement_text(std::string_view text, const std::string& file,
                                  const ColumnChoices& choices) {
  // Serves the text as if it were a file. Each call removes what it copied from the front of
  // `text`, so after the last byte it returns 0, the sign for the end that LineReader expects.
  return ExportReader(
             [&](char* buffer, std::size_t size) {
               const std::size_t n = std::min(size, text.size());
               std::memcpy(buffer, text.data(), n);
               text.remove_prefix(n);
               return n;
             },
             file, choices)
      .read();
}

}  // namespace cellfit::prepare

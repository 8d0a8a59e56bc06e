// Fuzz target for the export reader of cellfit-prepare: the input is the text of a cycler's
// export, read as the tool reads it (delimiter detection, records, header and column finding,
// the conversion of every value). An input whose first line starts with "--columns " gives
// that line's rest to the parser of the --columns option, and the columns it names to the
// reader of the rest. Every input must end in a measurement or in a PrepareError, never in a
// crash, another exception or undefined behaviour.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "measurement.hpp"
#include "prepare_error.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace cellfit::prepare;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    ColumnChoices choices;
    constexpr std::string_view kColumns = "--columns ";
    if (text.substr(0, kColumns.size()) == kColumns) {
      const std::size_t end = text.find('\n');
      const std::size_t cut = end == std::string_view::npos ? text.size() : end;
      choices = parse_column_choices(text.substr(kColumns.size(), cut - kColumns.size()));
      text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    }
    const Measurement m = read_measurement_text(text, "export.txt", choices);
    // What the rest of the tool relies on.
    if (m.time.empty() || m.current.size() != m.size() || m.voltage.size() != m.size() ||
        m.line.size() != m.size() || (m.step_column && m.step.size() != m.size())) {
      __builtin_trap();
    }
    for (std::size_t i = 1; i < m.size(); ++i) {
      if (m.time[i] < m.time[i - 1]) __builtin_trap();
    }
  } catch (const PrepareError&) {
  }
  return 0;
}

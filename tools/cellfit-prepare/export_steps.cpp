#include "export_steps.hpp"

#include <algorithm>

#include "export_columns.hpp"

namespace cellfit::prepare::detail {

ModeValue mode_value(std::string_view text, bool numbered) {
  const std::string v = lower(trim(text));
  if (numbered && v == "1") return {Control::constant_current, 0};
  if (numbered && v == "2") return {Control::constant_voltage, 0};
  if (numbered && v == "3") return {Control::rest, 0};
  if (v == "r" || v.find("rest") != std::string::npos || v.find("pause") != std::string::npos ||
      v.find("ocv") != std::string::npos || v.find("relax") != std::string::npos) {
    return {Control::rest, 0};
  }
  if (v == "c") return {Control::unknown, 1};
  if (v == "d") return {Control::unknown, -1};
  ModeValue out;
  if (v.find("dchg") != std::string::npos || v.find("dischg") != std::string::npos ||
      v.find("dis") != std::string::npos) {
    out.direction = -1;
  } else if (v.find("chg") != std::string::npos || v.find("charge") != std::string::npos) {
    out.direction = 1;
  }
  const bool cccv = v.find("cccv") != std::string::npos || v.find("cc-cv") != std::string::npos ||
                    v.find("cc cv") != std::string::npos || v.find("cc_cv") != std::string::npos;
  if (!cccv && v.find("cv") != std::string::npos) out.control = Control::constant_voltage;
  if (!cccv && v.find("cc") != std::string::npos) out.control = Control::constant_current;
  return out;
}

bool numbered_modes(const Column& column) {
  return split_header(column.header).name == "mode";
}

unsigned StepLabels::label(std::string_view name) {
  if (names_.empty() || names_[last_] != name) {
    const auto at = std::find(names_.begin(), names_.end(), name);
    last_ = static_cast<unsigned>(at - names_.begin());
    if (at == names_.end()) names_.emplace_back(name);
  }
  return last_;
}

}  // namespace cellfit::prepare::detail

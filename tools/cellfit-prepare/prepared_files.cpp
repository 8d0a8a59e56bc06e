/*
 * Formats a sampled measurement as text and writes it, with the bundled files the directory lacks,
 * in one atomic call. The whole set of paths and contents is built in memory, then compared with
 * the export, then handed over, so a refusal comes before the directory is touched. The returned
 * lists tell which files were written, kept or taken from the bundle.
 */
#include "prepared_files.hpp"

#include <cstdint>
#include <initializer_list>
#include <system_error>

#include "bundled_inputs.hpp"
#include "cellfit/cellmodel.hpp"
#include "cellfit/safety.hpp"
#include "cellfit/textio.hpp"
#include "prepare_error.hpp"
#include "protocol_file.hpp"

namespace cellfit::prepare {
namespace {

namespace fs = std::filesystem;
using cellfit::textio::WriteItem;

constexpr const char* kVoltageDataFile = "Voltage data.txt";

// The list's array lives until the call ends, so the span over it must not be kept any longer.
void append(std::string& out, std::initializer_list<WriteItem> items) {
  cellfit::textio::append_free_format(out, std::span<const WriteItem>(items.begin(), items.size()));
}

}  // namespace

std::string voltage_data_text(const Sampling& sampling) {
  std::string out;
  append(out, {static_cast<std::int32_t>(sampling.records)});
  // The charge's size drives the loop, so the discharge must hold at least as many values, and the
  // count written above must equal that size.
  for (std::size_t i = 0; i < sampling.charge.size(); ++i) {
    append(out, {sampling.charge[i], sampling.discharge[i]});
  }
  return out;
}

std::string experiment_conditions_text(double current, const Sampling& sampling) {
  std::string out;
  append(out, {current});
  append(out, {sampling.charge_interval});
  append(out, {sampling.discharge_interval});
  append(out, {static_cast<std::int32_t>(sampling.records)});
  return out;
}

void check_not_export(const fs::path& file, const fs::path& export_file) {
  std::error_code error;
  // exists comes first because equivalent reports an error for a missing file. equivalent compares
  // the files themselves, so another spelling of the path or a link to the export is caught too.
  if (fs::exists(file, error) && fs::equivalent(file, export_file, error)) {
    throw PrepareError(file.string() +
                       " is the export itself, and cellfit-prepare never writes over its input: "
                       "rename the export or choose another --dir");
  }
}

WrittenFiles write_prepared_inputs(const fs::path& dir, const fs::path& export_file, double current,
                                   const Sampling& sampling, const std::string& protocol) {
  std::vector<std::pair<fs::path, std::string>> set = {
      {dir / kVoltageDataFile, voltage_data_text(sampling)},
      {dir / cellfit::cellmodel::kExperimentConditionsFile,
       experiment_conditions_text(current, sampling)},
      {dir / kProtocolFile, protocol}};
  WrittenFiles files;
  // Taken before the loop below extends `set`, so that bundled files are not listed as written
  // too.
  for (const auto& [file, content] : set) files.written.push_back(file.filename().string());
  for (const BundledInput& input : bundled_inputs()) {
    const fs::path file = dir / input.file;
    std::error_code error;
    if (fs::exists(file, error)) {
      files.kept.emplace_back(input.file);
    } else {
      set.emplace_back(file, std::string(input.content));
      files.bundled.emplace_back(input.file);
    }
  }
  for (const auto& [file, content] : set) check_not_export(file, export_file);
  try {
    files.warnings = cellfit::safety::write_files_atomically(set);
  } catch (const cellfit::safety::RunError& error) {
    throw PrepareError(error.what());
  }
  return files;
}

}  // namespace cellfit::prepare

// cellfit: estimates the five parameters of a flow cell from measured cycling voltages, in
// the current working directory. Without arguments it runs the SQP estimation; with
// --least-squares the multi-start Levenberg-Marquardt fit.
#include <CLI/CLI.hpp>
#include <algorithm>
#include <charconv>
#include <cstdint>
#include <iostream>
#include <string>
#include <thread>

#include "cellfit/estimation.hpp"
#include "cellfit/least_squares.hpp"

namespace {

constexpr const char* kUsage =
    "usage: cellfit [--least-squares [--starts N] [--jobs N] [--seed S]] | --help";

int usage_error(const std::string& message) {
  std::cerr << "cellfit: " << message << "\n" << kUsage << "\n";
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc <= 1) return cellfit::estimation::run_estimation();

  cellfit::least_squares::RunOptions options;
  options.jobs = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  bool least_squares = false;

  CLI::App app(
      "Estimates the five parameters of a flow cell from the measured cycling voltages of the "
      "working directory.\nWithout options: the SQP estimation.",
      "cellfit");
  app.set_version_flag("--version", "cellfit 0.1.0");
  auto* mode = app.add_flag("--least-squares", least_squares,
                            "Fit by multi-start Levenberg-Marquardt on the residual vector; "
                            "also writes \"Estimation report.json\"");
  app.add_option("--starts", options.starts,
                 "Number of starts: the guess, then a Latin hypercube inside the bounds "
                 "(default 20; 1 = the guess only)")
      ->check(CLI::Range(1, 100000))
      ->needs(mode);
  app.add_option("--jobs", options.jobs,
                 "Threads the starts run on (default: the hardware threads)")
      ->check(CLI::Range(1, 4096))
      ->needs(mode);
  app.add_option("--seed", options.seed,
                 "Seed of the starting design (default " +
                     std::to_string(cellfit::least_squares::kDefaultSeed) + ")")
      ->check(CLI::Validator(
          [](std::string& text) -> std::string {
            std::uint64_t value = 0;
            const auto [end, error] =
                std::from_chars(text.data(), text.data() + text.size(), value);
            const bool whole = error == std::errc() && end == text.data() + text.size();
            return whole ? "" : "the seed is a whole number from 0 to 2^64 - 1, not " + text;
          },
          "UINT"))
      ->needs(mode);

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    std::cout << app.help();
    return 0;
  } catch (const CLI::CallForVersion&) {
    std::cout << "cellfit 0.1.0\n";
    return 0;
  } catch (const CLI::ParseError& error) {
    return usage_error(error.what());
  }
  if (!least_squares) return usage_error("options need --least-squares");
  return cellfit::least_squares::run_least_squares(options);
}

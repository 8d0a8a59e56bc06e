// The protocol through the library: read_experiment carries "Protocol.txt", fit takes a
// protocol made in code and refuses one the file's checks would refuse, and a protocol at the
// specified limits without rests fits as the experiment without one does.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "cellfit/fit.hpp"
#include "test_support.hpp"

namespace cellfit {
namespace {

using cellfit::testing::ScratchDirectory;
using cellfit::testing::WriteFile;

FitOptions ExampleOptions() {
  FitOptions options;
  options.bounds = {{8.0, 8.0, 1.0, 17.0, 0.0}, {16.0, 16.0, 1.6, 23.0, 1.0}};
  options.guess = {10.5, 13.0, 1.30, 21.0, 0.5};
  options.starts = 1;
  options.jobs = 1;
  options.intervals = false;
  // The Jacobian by differences for both: the cycles with sensitivities simulate the specified
  // cycle only, so a fit with a protocol takes that path.
  options.sensitivities = false;
  return options;
}

TEST(ProtocolApi, ReadExperimentCarriesTheProtocol) {
  ScratchDirectory dir;
  cellfit::testing::CopyExample(dir.path());
  EXPECT_FALSE(read_experiment(".").protocol.has_value());
  WriteFile("Protocol.txt", "hold_end_current 0.001\nrest after_discharge 600 2\n100 0.9\n600 1\n");
  const Experiment experiment = read_experiment(".");
  ASSERT_TRUE(experiment.protocol.has_value());
  EXPECT_EQ(experiment.protocol->hold_end_current, 0.001);
  EXPECT_EQ(experiment.protocol->after_discharge.times, (std::vector<double>{100.0, 600.0}));
  // The notice of the record beyond what the model is simulated for.
  bool noticed = false;
  for (const std::string& line : experiment.notices) {
    noticed = noticed ||
              line.find("1 of the 2 records of the rest after the discharge") != std::string::npos;
  }
  EXPECT_TRUE(noticed);

  WriteFile("Protocol.txt", "rest after_discharge 600 2\n100 0.9\n");
  EXPECT_THROW(read_experiment("."), std::invalid_argument);
}

TEST(ProtocolApi, FitTakesAProtocolMadeInCode) {
  ScratchDirectory dir;
  cellfit::testing::CopyExample(dir.path());
  Experiment experiment = read_experiment(".");
  const FitResult plain = fit({experiment}, ExampleOptions());

  experiment.protocol = Protocol{};
  const FitResult specified = fit({experiment}, ExampleOptions());
  EXPECT_EQ(specified.x, plain.x);
  EXPECT_EQ(specified.f, plain.f);

  experiment.protocol->before_discharge = {600.0, {300.0, 900.0}, {1.6, 1.6}};
  try {
    fit({experiment}, ExampleOptions());
    ADD_FAILURE() << "accepted";
  } catch (const std::invalid_argument& error) {
    EXPECT_EQ(std::string(error.what()),
              "experiment 1 (.): its protocol: the rest before_discharge, record 2: the time 900 s "
              "must be after 300 s and not after the duration 600 s");
  }
}

}  // namespace
}  // namespace cellfit

// The picture of a prepared measurement, drawn by gnuplot when it is installed.
#pragma once

#include <filesystem>
#include <string>

#include "cycle_segmentation.hpp"
#include "measurement.hpp"
#include "record_sampling.hpp"

namespace cellfit::prepare {

// Writes the gnuplot script "Prepared.gp" into `dir` (the export's voltage and current against
// time, the charge, hold and discharge shaded, the records marked) and runs gnuplot on it,
// which draws "Prepared.png" there. Returns false, with the reason in `why`, when gnuplot
// could not be run or did not finish; the script stays for a later run then.
bool plot_prepared(const std::filesystem::path& dir, const Measurement& m, const Cycle& cycle,
                   const Sampling& sampling, std::string& why);

}  // namespace cellfit::prepare

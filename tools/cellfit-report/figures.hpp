// Figures drawn by gnuplot, made as files in memory: the script and the image it draws, to be
// written with the tool's other outputs as one set (never through a link at their names).
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace cellfit::report {

// Runs gnuplot on `script`, which reads its data from `data` (name, content: the files it
// names, such as "Fit.csv") and draws `image`, in a private directory of its own; returns the
// image's bytes. Returns false with the reason in `why` when gnuplot is not installed, fails
// or draws nothing.
bool draw(const std::string& script, const std::vector<std::pair<std::string, std::string>>& data,
          const std::string& image, std::string& image_bytes, std::string& why);

}  // namespace cellfit::report

// The input files of the bundled example that a measurement does not determine: the bounds,
// the guess and the integrator settings, compiled in so that the installed tool has them.
#pragma once

#include <span>
#include <string_view>

namespace cellfit::prepare {

struct BundledInput {
  std::string_view file;     // "bounds.txt", "guess.txt", "daeinput.txt"
  std::string_view content;  // byte for byte as in examples/flowcell
};

std::span<const BundledInput> bundled_inputs();

}  // namespace cellfit::prepare

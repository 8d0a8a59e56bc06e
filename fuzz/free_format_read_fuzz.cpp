// Fuzz target for the free-format reader: the input is the text of a file, read by a few
// statements of mixed integer and double items, with and without the end-of-file branch. Every
// input must end in values or in a FatalInputError, never in a crash or undefined behaviour.
#include <cstddef>
#include <cstdint>
#include <string>

#include "cellfit/textio.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using cellfit::textio::FatalInputError;
  using cellfit::textio::FreeFormatReader;
  const std::string text(reinterpret_cast<const char*>(data), size);

  // The statements of the program's input files and transfer files.
  try {
    FreeFormatReader reader(text, "fuzz.txt", 41);
    std::int32_t n = 0;
    std::int32_t m = 0;
    double a = 0;
    double b = 0;
    double y[7] = {};
    reader.read({&n});
    reader.read({&a, &b});
    reader.read({&n, &m, &a, &b});
    reader.read({});
    reader.read({&y[0], &y[1], &y[2], &y[3], &y[4], &y[5], &y[6]});
  } catch (const FatalInputError&) {
  }
  try {
    FreeFormatReader reader(text, "ICsCV.txt", 20);
    double y[7] = {};
    std::int32_t k = 0;
    while (reader.read({&y[0], &y[1], &y[2], &y[3], &y[4], &y[5], &y[6]}, true) == 0) {
      reader.read({&k, &y[0]}, true);
    }
  } catch (const FatalInputError&) {
  }
  return 0;
}

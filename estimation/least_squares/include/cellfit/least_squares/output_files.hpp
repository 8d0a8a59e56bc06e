// How the least-squares mode writes its result files.
#pragma once

#include <string>

namespace cellfit::least_squares {

// Replaces the file `name` of the working directory by `content`. Throws
// textio::FatalInputError naming the file when it cannot be written.
void write_output_file(const std::string& name, const std::string& content);

}  // namespace cellfit::least_squares

// How the least-squares mode writes its result files.
#pragma once

#include <string>

namespace cellfit::least_squares {

// Replaces the file `name` of the working directory by `content`, whole or not at all
// (estimation::write_file_atomically). Throws estimation::RunError naming the file and the
// reason when it cannot be written; the file is then as it was.
void write_output_file(const std::string& name, const std::string& content);

}  // namespace cellfit::least_squares

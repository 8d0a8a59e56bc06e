/*
 * Writes a named output file by handing its content to the estimation library's atomic file
 * writer.
 */
#include "cellfit/least_squares/output_files.hpp"

#include "cellfit/estimation/run_environment.hpp"

namespace cellfit::least_squares {

void write_output_file(const std::string& name, const std::string& content) {
  estimation::write_file_atomically(name, content);
}

}  // namespace cellfit::least_squares

#include "cellfit/least_squares/output_files.hpp"

#include <fstream>

#include "cellfit/textio.hpp"

namespace cellfit::least_squares {

void write_output_file(const std::string& name, const std::string& content) {
  std::ofstream out(name, std::ios::binary | std::ios::trunc);
  out << content;
  out.close();
  if (!out) throw textio::FatalInputError("cannot write file " + name);
}

}  // namespace cellfit::least_squares

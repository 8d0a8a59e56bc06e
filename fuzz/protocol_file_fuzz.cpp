// Fuzz target for the reader of "Protocol.txt": the input is the text of the file. Every input
// must end in a protocol that passes the checks of a protocol made in code, or in a
// FatalInputError naming the file, never in a crash or undefined behaviour.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "cellfit/estimation/protocol_file.hpp"
#include "cellfit/textio.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  try {
    const cellfit::cellmodel::Protocol protocol =
        cellfit::estimation::read_protocol_text(text, "Protocol.txt");
    // What the file's checks let through, the library's checks accept.
    if (!cellfit::estimation::protocol_error(protocol).empty()) std::abort();
    cellfit::estimation::protocol_notices(protocol, "Protocol.txt");
  } catch (const cellfit::textio::FatalInputError& error) {
    if (std::string(error.what()).rfind("Protocol.txt: line ", 0) != 0) std::abort();
  }
  return 0;
}

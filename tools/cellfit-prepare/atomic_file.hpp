// Writing a file so that a reader sees either its old content or the whole new one.
#pragma once

#include <filesystem>
#include <string_view>

namespace cellfit::prepare {

// Writes `content` to a new temporary file beside `file` and renames it to `file`, replacing
// a file of that name. Throws PrepareError naming `file` when it cannot; the temporary file is
// removed then and `file` is left as it was.
void write_file_atomically(const std::filesystem::path& file, std::string_view content);

// The temporary name beside `file` that write_file_atomically's callers may use for a file
// that another program writes (rename it into place once complete).
std::filesystem::path temporary_name_for(const std::filesystem::path& file);

}  // namespace cellfit::prepare

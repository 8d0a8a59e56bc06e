// The reports of the least-squares modes about their input files, at the user's level: where a
// file was looked for, and a decimal comma named as the likely cause of a value that cannot be
// read or reads wrong. The specified run keeps the text layer's own reports.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace cellfit::least_squares {

// A number written with a decimal comma ("1,523"): the free format reads the comma as a
// separator, so it is two numbers (1 and 523), and the record shifts or reads far off.
struct DecimalComma {
  int line = 0;      // 1-based
  std::string text;  // the line, its blanks at either end removed
};

// The lines of `file` with a blank-separated token of the form digits,digits (with an
// optional exponent), up to `limit` of them. A comma between two numbers with a decimal point
// ("1.5,1.4") is a separator and not counted. Reads only a regular file, at most its first
// 1 MiB; nothing for any other or one that cannot be read.
std::vector<DecimalComma> find_decimal_commas(const std::filesystem::path& file, int limit = 3);

// The warning line for a file read with decimal commas, e.g. 'Warning: Voltage data.txt, line
// 121: "1,5 1,4" has a decimal comma, read as two numbers; write decimal points (1.5)';
// empty when `found` is empty.
std::string decimal_comma_warning(const std::string& file, const std::vector<DecimalComma>& found);

// A report of the text layer about one of `files` (as named in the report, e.g. "bounds.txt"
// or "exp/Voltage data.txt") in the user's words: "cannot open file F, unit NN: reason"
// becomes "cannot open F in the working directory /abs (reason)" or "... in DIR (/abs)", a
// unit number elsewhere is dropped, and when the file the report names holds a decimal comma,
// the report says that this is the likely cause, on which line (once: a report rewritten
// before is not told again).
std::string user_level_input_error(const std::string& report,
                                   const std::vector<std::string>& files);

}  // namespace cellfit::least_squares

#include "cellfit/least_squares/input_messages.hpp"

#include <fstream>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

namespace cellfit::least_squares {
namespace fs = std::filesystem;

namespace {

// An input file is a few kilobytes; a larger one is no input of ours to search.
constexpr std::streamsize kLargestSearched = 1 << 20;

std::string trimmed(const std::string& text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

// "1,5" -> "1.5": the first number of the line as the user meant it.
std::string with_point(const std::string& token) {
  std::string out = token;
  for (char& c : out) {
    if (c == ',') c = '.';
  }
  return out;
}

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// The digits from `at` on; returns where they end.
std::size_t skip_digits(const std::string& text, std::size_t at) {
  while (at < text.size() && is_digit(text[at])) ++at;
  return at;
}

// A token [+-]digits,digits with an optional exponent [eEdD][+-]digits: a number whose
// decimal point is a comma.
bool is_decimal_comma_number(const std::string& token) {
  std::size_t at = token.empty() || (token[0] != '+' && token[0] != '-') ? 0 : 1;
  const std::size_t whole = skip_digits(token, at);
  if (whole == at || whole >= token.size() || token[whole] != ',') return false;
  const std::size_t fraction = skip_digits(token, whole + 1);
  if (fraction == whole + 1) return false;
  if (fraction == token.size()) return true;
  if (std::string("eEdD").find(token[fraction]) == std::string::npos) return false;
  at = fraction + 1;
  if (at < token.size() && (token[at] == '+' || token[at] == '-')) ++at;
  const std::size_t exponent = skip_digits(token, at);
  return exponent > at && exponent == token.size();
}

// The text layer's reports carry the unit number of the file ("unit 61, "), which says
// nothing to a user: removed, with the separator it came with.
std::string without_unit_numbers(std::string text) {
  for (std::size_t at = text.find("unit "); at != std::string::npos; at = text.find("unit ", at)) {
    const std::size_t end = skip_digits(text, at + 5);
    if (end == at + 5) {
      at += 5;
      continue;
    }
    if (at >= 2 && text.compare(at - 2, 2, ", ") == 0) {
      text.erase(at - 2, end - at + 2);
      at -= 2;
    } else if (text.compare(end, 2, ", ") == 0) {
      text.erase(at, end - at + 2);
    } else {
      at = end;
    }
  }
  return text;
}

// Where a file named as the report names it lies, for the user: "the working directory /abs"
// or "DIR (/abs)".
std::string where(const fs::path& file) {
  const fs::path directory = file.parent_path();
  std::error_code error;
  const bool working = directory.empty() || directory == ".";
  fs::path absolute = working ? fs::current_path(error) : fs::absolute(directory, error);
  absolute = absolute.lexically_normal();
  std::string shown = error ? directory.string() : absolute.string();
  if (shown.size() > 1 && shown.back() == '/') shown.pop_back();
  if (working) return "the working directory " + shown;
  return directory.string() + " (" + shown + ")";
}

}  // namespace

std::vector<DecimalComma> find_decimal_commas(const fs::path& file, int limit) {
  std::vector<DecimalComma> found;
  std::error_code error;
  if (!fs::is_regular_file(file, error)) return found;
  std::ifstream in(file, std::ios::binary);
  std::string text(static_cast<std::size_t>(kLargestSearched), '\0');
  in.read(text.data(), kLargestSearched);
  text.resize(static_cast<std::size_t>(in.gcount()));
  std::istringstream lines(text);
  std::string line;
  for (int number = 1; std::getline(lines, line) && static_cast<int>(found.size()) < limit;
       ++number) {
    std::istringstream tokens(line);
    std::string token;
    while (tokens >> token) {
      if (is_decimal_comma_number(token)) {
        found.push_back({number, trimmed(line)});
        break;
      }
    }
  }
  return found;
}

std::string decimal_comma_warning(const std::string& file, const std::vector<DecimalComma>& found) {
  if (found.empty()) return "";
  const DecimalComma& first = found.front();
  std::istringstream tokens(first.text);
  std::string token;
  std::string example;
  while (tokens >> token) {
    if (is_decimal_comma_number(token)) {
      example = token;
      break;
    }
  }
  std::string more;
  if (found.size() > 1) {
    more = " (also line";
    for (std::size_t k = 1; k < found.size(); ++k) {
      more += (k > 1 ? ", " : " ") + std::to_string(found[k].line);
    }
    more += ")";
  }
  return "Warning: " + file + ", line " + std::to_string(first.line) + more + ": \"" + first.text +
         "\" has a decimal comma, which reads as two numbers (" + example + " as " +
         example.substr(0, example.find(',')) + " and " + example.substr(example.find(',') + 1) +
         "); write a decimal point (" + with_point(example) + ")";
}

std::string user_level_input_error(const std::string& report,
                                   const std::vector<std::string>& files) {
  // "cannot open file F, unit NN: reason"
  const std::string opening = "cannot open file ";
  const std::size_t unit = report.rfind(", unit ");
  const std::size_t colon = unit == std::string::npos ? unit : report.find(": ", unit);
  if (report.rfind(opening, 0) == 0 && colon != std::string::npos) {
    const fs::path file = report.substr(opening.size(), unit - opening.size());
    return "cannot open " + file.filename().string() + " in " + where(file) + ": " +
           report.substr(colon + 2);
  }
  std::string out = without_unit_numbers(report);
  // The file the report names, the longest name first ("exp/bounds.txt" before "bounds.txt").
  const std::string* named = nullptr;
  for (const std::string& file : files) {
    if (out.find(file) != std::string::npos && (!named || file.size() > named->size())) {
      named = &file;
    }
  }
  // A report rewritten once already (an experiment's, then the run's) says it once, and a
  // file that cannot be opened was not read: its content is no cause.
  if (named != nullptr && out.find("Likely cause: a decimal comma") == std::string::npos &&
      out.rfind("cannot open ", 0) != 0) {
    const std::vector<DecimalComma> found = find_decimal_commas(*named, 1);
    if (!found.empty()) {
      out += ". Likely cause: a decimal comma on line " + std::to_string(found.front().line) +
             " of " + *named + " (\"" + found.front().text +
             "\"), which reads as two numbers; cellfit reads decimal points only";
    }
  }
  return out;
}

}  // namespace cellfit::least_squares

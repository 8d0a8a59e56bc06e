#include "cellfit/least_squares/input_messages.hpp"

#include <fstream>
#include <regex>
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

const std::regex& decimal_comma_token() {
  static const std::regex pattern("^[+-]?[0-9]+,[0-9]+([eEdD][+-]?[0-9]+)?$");
  return pattern;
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
      if (std::regex_match(token, decimal_comma_token())) {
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
    if (std::regex_match(token, decimal_comma_token())) {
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
  std::smatch m;
  static const std::regex cannot_open("^cannot open file (.*), unit [0-9]+: (.*)$");
  if (std::regex_match(report, m, cannot_open)) {
    const fs::path file = m[1].str();
    return "cannot open " + file.filename().string() + " in " + where(file) + ": " + m[2].str();
  }
  static const std::regex unit(", unit [0-9]+|unit [0-9]+, ");
  std::string out = std::regex_replace(report, unit, "");
  // The file the report names, the longest name first ("exp/bounds.txt" before "bounds.txt").
  const std::string* named = nullptr;
  for (const std::string& file : files) {
    if (out.find(file) != std::string::npos && (!named || file.size() > named->size())) {
      named = &file;
    }
  }
  // A report rewritten once already (an experiment's, then the run's) says it once.
  if (named != nullptr && out.find("Likely cause: a decimal comma") == std::string::npos) {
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

// Free-format text reading and writing: the one text layout that every input file, transfer
// file, result file and console line of cellfit follows, and the formatted layouts of the
// integrator's diagnostic messages.
#pragma once

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <optional>
#include <ostream>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>

namespace cellfit::textio {

// Connection numbers. They only appear in the reports of fatal input errors.
namespace unit {
inline constexpr int voltage_data = 76;             // "Voltage data.txt"
inline constexpr int bounds = 61;                   // "bounds.txt"
inline constexpr int guess = 62;                    // "guess.txt"
inline constexpr int estimated_parameters = 12;     // "Estimated parameters.csv"
inline constexpr int dae_input = 4;                 // "daeinput.txt"
inline constexpr int experimental_conditions = 41;  // "Experimental conditions.txt"
inline constexpr int transfer_cv_write = 19;        // "ICsCV.txt", written by step 1
inline constexpr int transfer_11_write = 29;        // "ICs11.txt", written by step 2
inline constexpr int transfer_cv_read = 20;         // "ICsCV.txt", read by step 2
inline constexpr int transfer_11_read = 30;         // "ICs11.txt", read by step 3
inline constexpr int messages = 6;                  // console, integrator messages
inline constexpr int protocol = 77;                 // "Protocol.txt"
inline constexpr int series = 78;                   // "Series.csv", read by cellfit-report
}  // namespace unit

// A fatal input error: a file that cannot be opened, an end of file without an end-of-file
// branch, a syntax error or a failed conversion, or an input value the program cannot work
// with. what() is the complete report, for example
// "end-of-file during read, unit 76, file Voltage data.txt". The program entry prints it on
// standard output and ends with exit status 1.
class FatalInputError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// ---------------------------------------------------------------------------------------
// Console

// The stream that carries every console line (standard output unless redirected).
std::ostream& console();

// Redirects console() to `target` for the lifetime of the object (tests capture output so).
// Not while another thread writes to the console: the redirection swaps one shared pointer.
class ScopedConsoleRedirect {
 public:
  explicit ScopedConsoleRedirect(std::ostream& target);
  ~ScopedConsoleRedirect();
  ScopedConsoleRedirect(const ScopedConsoleRedirect&) = delete;
  ScopedConsoleRedirect& operator=(const ScopedConsoleRedirect&) = delete;

 private:
  std::ostream* previous_;
};

// ---------------------------------------------------------------------------------------
// Free-format writing

// One item of a write statement: a character string, a 32-bit integer (field of 12), a double
// (field of 24) or a single-precision float (field of 15).
using WriteItem = std::variant<std::string_view, std::int32_t, double, float>;

// Appends the lines of one write statement, each ended by CR LF, to `out`. Reusing `out`
// between statements avoids allocation once its capacity suffices.
void append_free_format(std::string& out, std::span<const WriteItem> items);

// Writes one statement to `destination` (a file stream opened in binary mode, or console()).
void free_format_write(std::ostream& destination, std::initializer_list<WriteItem> items);

// The 24-column field of a double and the 15-column field of a float, on their own.
std::string format_double_field(double value);
std::string format_float_field(float value);

// ---------------------------------------------------------------------------------------
// Free-format reading

// One item of a read statement: the variable that receives the value.
using ReadItem = std::variant<std::int32_t*, double*>;

// The largest file a reader opens: every valid input of the program is a few kB, so this
// only stops a file that never ends or was never meant as input from filling the memory.
inline constexpr std::size_t kMaxInputFileSize = std::size_t{64} * 1024 * 1024;

// The whole content of `file`, read as FreeFormatReader::open reads it (a regular file of at
// most kMaxInputFileSize, never waited on); empty when the file does not exist. Throws
// FatalInputError "cannot open file F, unit N: reason" otherwise. For inputs of a layout of
// their own.
std::optional<std::string> read_existing_file(const std::filesystem::path& file, int unit);

// The source of read statements: a whole text, its file name and its connection number.
class FreeFormatReader {
 public:
  // Reads the whole file (a symbolic link is followed). Throws FatalInputError naming the file
  // and saying why when it cannot be opened: it is missing, access is denied, it is not a
  // regular file (a directory, a FIFO, a device: refused at once, without waiting for a
  // writer or reading a stream that never ends) or it is larger than kMaxInputFileSize.
  // The report is "cannot open file F, unit N: reason".
  static FreeFormatReader open(const std::filesystem::path& file, int unit);

  // The same, but empty when the file does not exist (any other failure to read it throws).
  static std::optional<FreeFormatReader> open_existing(const std::filesystem::path& file, int unit);

  // A reader over `text` as if it were the content of file `file_name` on connection `unit`.
  // A UTF-8 byte-order mark at the start of `text` is skipped.
  FreeFormatReader(std::string text, std::string file_name, int unit);

  // One read statement: starts at the next unread line and assigns the items in order.
  // Returns 0 on success. At the end of the file it returns -1 when the statement has an
  // end-of-file branch (items assigned before the end keep their new values) and throws
  // FatalInputError otherwise; syntax and conversion errors always throw.
  // Syntax errors: any character outside 0-9 + - . D E Q d e q in a value (NUL bytes and
  // other binary junk included), a value without digits, a second point or exponent, an
  // exponent without digits ("5e", "1.5-"), a repeat count that is not a positive integer.
  // Conversion errors: a magnitude above the double range (one below it reads as zero), an
  // integer item outside the 32-bit range. Copies of a repeat count beyond the last item are
  // dropped with the rest of the line.
  // Syntax and conversion reports end with ", line L, column C", where the value starts.
  int read(std::initializer_list<ReadItem> items, bool end_of_file_branch = false);

  // One read statement of the single integer item `value` that must be a whole number: the
  // same as read({&value}), except that a value with a fractional part ("5.5") is a
  // conversion error (ending ": the value is not a whole number, ...") instead of being
  // truncated. "5", "5.0" and "0.5E1" all read as 5. Counts are read so.
  int read_whole_number(std::int32_t& value, bool end_of_file_branch = false);

  const std::string& file_name() const { return file_name_; }
  int unit() const { return unit_; }

 private:
  std::string text_;
  std::string file_name_;
  int unit_;
  std::size_t position_ = 0;                          // start of the next unread line
  std::size_t last_value_start_ = std::string::npos;  // of the last value token met
};

// ---------------------------------------------------------------------------------------
// Formatted writing

// One descriptor of an OutputLayout, processed left to right.
struct LayoutDescriptor {
  enum class Kind {
    blanks,         // `width` blanks
    literal,        // `text`, character for character
    integer_field,  // an integer item right-justified in `width` columns
    d_field,        // a double item as 0.ddddD+ee in `width` columns with `digits` digits
    text_field,     // a string item, whole
    line_break,     // ends the line and starts the next
  };
  Kind kind;
  int width = 0;
  int digits = 0;
  std::string_view text = {};
};

using OutputLayout = std::span<const LayoutDescriptor>;
using FormattedItem = std::variant<std::string_view, std::int32_t, double>;

// Writes the items under `layout`; the statement ends its last line with CR LF. A value that
// does not fit its field fills it with asterisks.
void formatted_write(std::ostream& destination, OutputLayout layout,
                     std::initializer_list<FormattedItem> items);

// The five layouts of the integrator's message writer.
namespace message_layout {
extern const OutputLayout text;   // 1 blank, text field
extern const OutputLayout i1;     // 6 blanks, "In above message,  I1 =", I10
extern const OutputLayout i1_i2;  // ... I1 =, I10, 3 blanks, "I2 =", I10
extern const OutputLayout r1;     // 6 blanks, "In above message,  R1 =", D21.13
extern const OutputLayout r1_r2;  // 6 blanks, "In above,  R1 =", D21.13, 3 blanks, "R2 =", D21.13
}  // namespace message_layout

}  // namespace cellfit::textio

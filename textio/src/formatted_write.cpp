/*
 * Turns a layout and its items into text by walking the descriptors once and taking the next item
 * at each field. The statement is collected in one string and reaches the stream in a single write
 * at the end. The descriptor tables below are constants that the message layouts expose as spans.
 */
#include <algorithm>
#include <string>
#include <variant>

#include "cellfit/textio.hpp"
#include "number_formatting.hpp"

namespace cellfit::textio {

void formatted_write(std::ostream& destination, OutputLayout layout,
                     std::initializer_list<FormattedItem> items) {
  using Kind = LayoutDescriptor::Kind;
  std::string line;
  const FormattedItem* item = items.begin();
  for (const LayoutDescriptor& descriptor : layout) {
    // Blanks and literals before the first unfilled field are still written: r1_r2 with one item
    // ends in "R2 =". Checking here also keeps the switch from dereferencing the end of the list.
    const bool takes_item = descriptor.kind == Kind::integer_field ||
                            descriptor.kind == Kind::d_field || descriptor.kind == Kind::text_field;
    // The statement ends at the first field that has no item left.
    if (takes_item && item == items.end()) break;
    switch (descriptor.kind) {
      case Kind::blanks:
        // A negative width would become a huge count when cast, hence the clamp to 0.
        line.append(static_cast<std::size_t>(std::max(descriptor.width, 0)), ' ');
        break;
      case Kind::literal:
        line.append(descriptor.text);
        break;
      case Kind::line_break:
        line.append("\r\n");
        break;
      case Kind::integer_field:
        // Items are not converted: one of another type fills the field with asterisks and is still
        // used up, so later fields keep their own items.
        if (const auto* value = std::get_if<std::int32_t>(item)) {
          detail::append_integer_field(line, *value, descriptor.width);
        } else {
          line.append(static_cast<std::size_t>(std::max(descriptor.width, 0)), '*');
        }
        ++item;
        break;
      case Kind::d_field:
        if (const auto* value = std::get_if<double>(item)) {
          detail::append_d_field(line, *value, descriptor.width, descriptor.digits);
        } else {
          line.append(static_cast<std::size_t>(std::max(descriptor.width, 0)), '*');
        }
        ++item;
        break;
      case Kind::text_field:
        if (const auto* value = std::get_if<std::string_view>(item)) line.append(*value);
        ++item;
        break;
    }
  }
  // Items left over after the last descriptor are dropped; the layout does not start again.
  line.append("\r\n");
  destination.write(line.data(), static_cast<std::streamsize>(line.size()));
}

namespace message_layout {
namespace {

using Kind = LayoutDescriptor::Kind;

constexpr LayoutDescriptor kText[] = {
    {Kind::blanks, 1},
    {Kind::text_field},
};
// Ten columns hold 2147483647, but -2147483648 needs eleven and comes out as asterisks.
constexpr LayoutDescriptor kI1[] = {
    {Kind::blanks, 6},
    {Kind::literal, 0, 0, "In above message,  I1 ="},
    {Kind::integer_field, 10},
};
constexpr LayoutDescriptor kI1I2[] = {
    {Kind::blanks, 6},
    {Kind::literal, 0, 0, "In above message,  I1 ="},
    {Kind::integer_field, 10},
    {Kind::blanks, 3},
    {Kind::literal, 0, 0, "I2 ="},
    {Kind::integer_field, 10},
};
// With 13 digits, 0.ddddD+ee takes 19 columns and a minus sign one more, so 21 leaves a blank
// after the equals sign.
constexpr LayoutDescriptor kR1[] = {
    {Kind::blanks, 6},
    {Kind::literal, 0, 0, "In above message,  R1 ="},
    {Kind::d_field, 21, 13},
};
constexpr LayoutDescriptor kR1R2[] = {
    {Kind::blanks, 6},
    {Kind::literal, 0, 0, "In above,  R1 ="},
    {Kind::d_field, 21, 13},
    {Kind::blanks, 3},
    {Kind::literal, 0, 0, "R2 ="},
    {Kind::d_field, 21, 13},
};

}  // namespace

// The spans only point at the tables, which have static storage; constinit makes them usable
// during the start-up of other files.
constinit const OutputLayout text{kText};
constinit const OutputLayout i1{kI1};
constinit const OutputLayout i1_i2{kI1I2};
constinit const OutputLayout r1{kR1};
constinit const OutputLayout r1_r2{kR1R2};

}  // namespace message_layout
}  // namespace cellfit::textio

// Helpers of the text-layer tests.
#pragma once

#include <string>
#include <string_view>

namespace cellfit::textio::testing {

// `text` with every "␣" replaced by a blank, so that expected lines show their blanks.
inline std::string Blanks(std::string_view text) {
  constexpr std::string_view kMark = "␣";
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    if (text.substr(i, kMark.size()) == kMark) {
      out.push_back(' ');
      i += kMark.size();
    } else {
      out.push_back(text[i++]);
    }
  }
  return out;
}

}  // namespace cellfit::textio::testing

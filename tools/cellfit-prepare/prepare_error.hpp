// The one error of cellfit-prepare: an export or an option it cannot work with. what() is the
// whole message, naming the file and, where there is one, the line and the header.
#pragma once

#include <stdexcept>

namespace cellfit::prepare {

class PrepareError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace cellfit::prepare

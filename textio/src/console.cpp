#include <iostream>

#include "cellfit/textio.hpp"

namespace cellfit::textio {
namespace {

// The program runs on one thread; the redirection is a plain swap of this pointer.
std::ostream* current_console = &std::cout;

}  // namespace

std::ostream& console() {
  return *current_console;
}

ScopedConsoleRedirect::ScopedConsoleRedirect(std::ostream& target) : previous_(current_console) {
  current_console = &target;
}

ScopedConsoleRedirect::~ScopedConsoleRedirect() {
  current_console = previous_;
}

}  // namespace cellfit::textio

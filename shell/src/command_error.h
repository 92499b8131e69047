#pragma once
#include <stdexcept>
#include <string>

namespace vorlen {

// The one error type a command handler throws: its text is exactly what the page receives
// as the rejection value.
struct CommandError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

}  // namespace vorlen

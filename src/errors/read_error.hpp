// The failure of reading a backend record from JSON text: what went wrong and
// where reading stopped (1-based line, column counted in bytes of that line).
#pragma once

#include <cstddef>
#include <string>

namespace velk_lib::errors {

struct ReadError {
  std::string message;
  std::size_t line = 1;
  std::size_t column = 0;

  // "<message> at line <line> column <column>"
  std::string to_string() const {
    return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
  }
  bool operator==(const ReadError&) const = default;
};

} // namespace velk_lib::errors

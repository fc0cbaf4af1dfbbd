// A whole file as bytes, for tests that check what code wrote: the empty
// text when the file cannot be read (a test then fails on the content).
#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace velk_test {

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

} // namespace velk_test

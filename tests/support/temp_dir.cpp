/*
 * Makes a uniquely named temporary folder for a test and deletes it with its contents on
 * destruction.
 */
#include "support/temp_dir.hpp"

#include <cstdlib>
#include <stdexcept>

namespace velk_test {

TempDir::TempDir() {
  // mkdtemp replaces the X characters in this buffer with the final name.
  std::string templ = (std::filesystem::temp_directory_path() / "velk-test-XXXXXX").string();
  if (!::mkdtemp(templ.data())) throw std::runtime_error("mkdtemp failed");
  path_ = templ;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

} // namespace velk_test

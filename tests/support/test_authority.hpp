// A certificate authority for fake HTTPS servers: made with the openssl
// command line in a private folder, with a server certificate for
// "localhost" signed by it. Making one costs an RSA key pair or two, so
// suites keep one per suite or per program.
#pragma once

#include <string>

#include "support/temp_dir.hpp"

namespace velk_test {

class TestAuthority {
public:
  enum class Trust { now, later };

  // With Trust::now the HTTP client trusts exactly this authority (and none
  // of the system's) from here on.
  explicit TestAuthority(Trust trust = Trust::now);
  // Once trusted, the HTTP client is back on the system's authorities.
  ~TestAuthority();
  TestAuthority(const TestAuthority&) = delete;
  TestAuthority& operator=(const TestAuthority&) = delete;

  // The HTTP client trusts exactly this authority from here on.
  void trust();

  std::string ca() const { return (dir_ / "ca.pem").string(); }
  std::string cert() const { return (dir_ / "server.pem").string(); }
  std::string key() const { return (dir_ / "server.key").string(); }

private:
  TempDir dir_;
  bool trusted_ = false;
};

} // namespace velk_test

/*
 * Builds a throwaway certificate authority by running openssl in the temporary folder: a
 * self-signed CA, a server request, then the server certificate signed by that CA. trust() points
 * the HTTP client at the CA file. The destructor clears that override only if this object set it.
 */
#include "support/test_authority.hpp"

#include <fstream>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "api/http.hpp"
#include "util/process.hpp"

namespace velk_test {

namespace {

void openssl(std::vector<std::string> args) {
  args.insert(args.begin(), "openssl");
  auto out = velk_lib::process::run(args);
  // Not fatal and does not throw, so the constructor goes on to its next command.
  if (!out || !out->success()) ADD_FAILURE() << "openssl failed: " << (out ? out->err : out.error());
}

} // namespace

TestAuthority::TestAuthority(Trust trust) {
  const std::string d = dir_.path().string();
  openssl({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=Velk Test CA",
           "-keyout", d + "/ca.key", "-out", d + "/ca.pem"});
  openssl({"req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=localhost", "-keyout", d + "/server.key",
           "-out", d + "/server.csr"});
  // The temporary stream closes at the end of this statement, so openssl reads a complete file.
  std::ofstream(d + "/ext.cnf") << "subjectAltName=DNS:localhost\n";
  openssl({"x509", "-req", "-in", d + "/server.csr", "-CA", d + "/ca.pem", "-CAkey", d + "/ca.key",
           "-CAcreateserial", "-days", "2", "-extfile", d + "/ext.cnf", "-out", d + "/server.pem"});
  // this-> is needed because the parameter hides the method.
  if (trust == Trust::now) this->trust();
}

TestAuthority::~TestAuthority() {
  if (trusted_) velk_lib::api::http::set_test_overrides(std::nullopt, std::nullopt);
}

void TestAuthority::trust() {
  velk_lib::api::http::set_test_overrides(ca(), std::nullopt);
  trusted_ = true;
}

} // namespace velk_test

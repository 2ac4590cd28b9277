// Self-signed certificates made at test time (OpenSSL 3, EC P-256 key). The certificate
// is its own CA (basicConstraints CA:TRUE), so a client that trusts cert.pem as its CA
// file verifies the peer with verification on. Default subject alternative names:
// DNS:localhost, IP:127.0.0.1, IP:::1.
//
// Files: <folder>/cert.pem and <folder>/key.pem (key unencrypted, 0600), in a Sandbox
// owned by the object and removed with it. Construction failures throw
// std::runtime_error. The object is immutable once built; share it freely across threads.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/sandbox.hpp"

namespace ondrix::testing {

struct CertOptions {
  std::string common_name = "localhost";
  std::vector<std::string> dns_names = {"localhost"};
  std::vector<std::string> ip_addresses = {"127.0.0.1", "::1"};
  // Validity starts a day ago; expired = true makes a certificate that ended yesterday.
  int valid_days = 30;
  bool expired = false;
};

class TestCertificate {
 public:
  explicit TestCertificate(const CertOptions& options = {});
  // A certificate and key made elsewhere (a test build's own, made when it was configured).
  TestCertificate(const std::string& cert_pem, const std::string& key_pem);
  TestCertificate(const TestCertificate&) = delete;
  TestCertificate& operator=(const TestCertificate&) = delete;

  const std::filesystem::path& folder() const { return sandbox_.path(); }
  const std::filesystem::path& cert_file() const { return cert_file_; }  // also the CA file
  const std::filesystem::path& key_file() const { return key_file_; }
  const std::string& cert_pem() const { return cert_pem_; }
  const std::string& key_pem() const { return key_pem_; }

 private:
  Sandbox sandbox_;
  std::filesystem::path cert_file_;
  std::filesystem::path key_file_;
  std::string cert_pem_;
  std::string key_pem_;
};

// One default certificate per test process, made on first use (thread-safe).
const TestCertificate& shared_certificate();

}  // namespace ondrix::testing

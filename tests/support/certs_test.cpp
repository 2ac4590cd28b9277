#include "tests/support/certs.hpp"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <memory>

#include "tests/support/sandbox.hpp"

namespace ondrix::testing {
namespace {

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct StoreFree {
  void operator()(X509_STORE* s) const { X509_STORE_free(s); }
};
struct StoreCtxFree {
  void operator()(X509_STORE_CTX* s) const { X509_STORE_CTX_free(s); }
};

std::unique_ptr<X509, X509Free> parse_cert(const std::string& pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())),
                                                &BIO_free);
  return std::unique_ptr<X509, X509Free>(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
}

// Verifies `cert` for TLS server use against itself as the only trust anchor.
int verify_as_own_ca(X509* cert, const char* host, const char* ip) {
  std::unique_ptr<X509_STORE, StoreFree> store(X509_STORE_new());
  X509_STORE_add_cert(store.get(), cert);
  std::unique_ptr<X509_STORE_CTX, StoreCtxFree> ctx(X509_STORE_CTX_new());
  X509_STORE_CTX_init(ctx.get(), store.get(), cert, nullptr);
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx.get());
  X509_VERIFY_PARAM_set_purpose(param, X509_PURPOSE_SSL_SERVER);
  if (host) X509_VERIFY_PARAM_set1_host(param, host, 0);
  if (ip) X509_VERIFY_PARAM_set1_ip_asc(param, ip);
  if (X509_verify_cert(ctx.get()) == 1) return X509_V_OK;
  return X509_STORE_CTX_get_error(ctx.get());
}

TEST(TestCertificate, FilesHoldAMatchingKeyAndASelfIssuedCa) {
  TestCertificate cert;
  EXPECT_EQ(read_whole_file(cert.cert_file()), cert.cert_pem());
  EXPECT_EQ(read_whole_file(cert.key_file()), cert.key_pem());
  EXPECT_EQ(cert.cert_file().parent_path(), cert.folder());
  struct stat st{};
  ASSERT_EQ(::stat(cert.key_file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0077, 0u) << "private key readable by others";

  auto x509 = parse_cert(cert.cert_pem());
  ASSERT_TRUE(x509);
  std::unique_ptr<BIO, decltype(&BIO_free)> key_bio(
      BIO_new_mem_buf(cert.key_pem().data(), static_cast<int>(cert.key_pem().size())), &BIO_free);
  std::unique_ptr<EVP_PKEY, KeyFree> key(PEM_read_bio_PrivateKey(key_bio.get(), nullptr, nullptr, nullptr));
  ASSERT_TRUE(key);
  EXPECT_EQ(X509_check_private_key(x509.get(), key.get()), 1);
  EXPECT_EQ(X509_check_ca(x509.get()), 1);
}

TEST(TestCertificate, VerifiesForItsNamesOnly) {
  TestCertificate cert;
  auto x509 = parse_cert(cert.cert_pem());
  ASSERT_TRUE(x509);
  struct Case {
    const char* host;
    const char* ip;
    int expected;
  };
  const Case cases[] = {
      {"localhost", nullptr, X509_V_OK},
      {nullptr, "127.0.0.1", X509_V_OK},
      {nullptr, "::1", X509_V_OK},
      {"example.test", nullptr, X509_V_ERR_HOSTNAME_MISMATCH},
      {nullptr, "127.0.0.2", X509_V_ERR_IP_ADDRESS_MISMATCH},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host ? c.host : c.ip);
    EXPECT_EQ(verify_as_own_ca(x509.get(), c.host, c.ip), c.expected);
  }
}

TEST(TestCertificate, ExpiredAndCustomNames) {
  TestCertificate expired({.expired = true});
  auto old = parse_cert(expired.cert_pem());
  ASSERT_TRUE(old);
  EXPECT_EQ(verify_as_own_ca(old.get(), "localhost", nullptr), X509_V_ERR_CERT_HAS_EXPIRED);

  TestCertificate named({.common_name = "files.test", .dns_names = {"files.test"}, .ip_addresses = {}});
  auto x509 = parse_cert(named.cert_pem());
  ASSERT_TRUE(x509);
  EXPECT_EQ(verify_as_own_ca(x509.get(), "files.test", nullptr), X509_V_OK);
  EXPECT_EQ(verify_as_own_ca(x509.get(), nullptr, "127.0.0.1"), X509_V_ERR_IP_ADDRESS_MISMATCH);
}

TEST(TestCertificate, FolderGoesWithTheObjectAndSharedOneIsStable) {
  std::filesystem::path folder;
  {
    TestCertificate cert;
    folder = cert.folder();
    EXPECT_TRUE(std::filesystem::exists(cert.key_file()));
  }
  EXPECT_FALSE(std::filesystem::exists(folder));
  EXPECT_EQ(&shared_certificate(), &shared_certificate());
  EXPECT_NE(TestCertificate().cert_pem(), TestCertificate().cert_pem());
}

}  // namespace
}  // namespace ondrix::testing

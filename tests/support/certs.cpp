#include "tests/support/certs.hpp"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <memory>
#include <stdexcept>
#include <string>

namespace ondrix::testing {

namespace {

template <class T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using CertPtr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using ExtPtr = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION, X509_EXTENSION_free>>;

[[noreturn]] void fail(const std::string& what) {
  std::string detail;
  if (unsigned long code = ERR_get_error(); code != 0) {
    char buffer[256];
    ERR_error_string_n(code, buffer, sizeof buffer);
    detail = std::string(": ") + buffer;
  }
  ERR_clear_error();
  throw std::runtime_error("test certificate: " + what + detail);
}

void check(int ok, const char* what) {
  if (ok != 1) fail(what);
}

void add_extension(X509* cert, X509V3_CTX* ctx, int nid, const std::string& value) {
  ExtPtr ext(X509V3_EXT_conf_nid(nullptr, ctx, nid, value.c_str()));
  if (!ext) fail("extension " + value);
  check(X509_add_ext(cert, ext.get(), -1), "X509_add_ext");
}

std::string bio_text(BIO* bio) {
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(size));
}

void write_private(const std::filesystem::path& file, const std::string& text, mode_t mode) {
  // Create with the final mode so the key is never readable by others, even briefly.
  std::FILE* out = std::fopen(file.c_str(), "wbx");
  if (out == nullptr) throw std::runtime_error("test certificate: cannot create " + file.string());
  ::fchmod(fileno(out), mode);
  const bool written = std::fwrite(text.data(), 1, text.size(), out) == text.size();
  if (std::fclose(out) != 0 || !written) {
    throw std::runtime_error("test certificate: cannot write " + file.string());
  }
}

}  // namespace

TestCertificate::TestCertificate(const CertOptions& options) : sandbox_("ondrix-cert") {
  KeyPtr key(EVP_EC_gen("P-256"));
  if (!key) fail("EC key generation");

  CertPtr cert(X509_new());
  if (!cert) fail("X509_new");
  check(X509_set_version(cert.get(), 2), "X509_set_version");

  // A random positive serial: two certificates of one run must not look alike to a
  // client's session cache.
  unsigned char serial_bytes[16];
  check(RAND_bytes(serial_bytes, sizeof serial_bytes), "RAND_bytes");
  serial_bytes[0] &= 0x7f;
  std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>> serial(
      BN_bin2bn(serial_bytes, sizeof serial_bytes, nullptr));
  if (!serial || BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get())) == nullptr) {
    fail("serial number");
  }

  const long day = 24L * 60 * 60;
  const long days = options.valid_days > 0 ? options.valid_days : 1;
  if (options.expired) {
    if (X509_gmtime_adj(X509_getm_notBefore(cert.get()), -(days + 2) * day) == nullptr ||
        X509_gmtime_adj(X509_getm_notAfter(cert.get()), -day) == nullptr) {
      fail("validity");
    }
  } else if (X509_gmtime_adj(X509_getm_notBefore(cert.get()), -day) == nullptr ||
             X509_gmtime_adj(X509_getm_notAfter(cert.get()), days * day) == nullptr) {
    fail("validity");
  }

  X509_NAME* name = X509_get_subject_name(cert.get());
  check(X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>("Ondrix tests"), -1,
                                   -1, 0),
        "subject O");
  check(X509_NAME_add_entry_by_txt(
            name, "CN", MBSTRING_UTF8,
            reinterpret_cast<const unsigned char*>(options.common_name.c_str()), -1, -1, 0),
        "subject CN");
  check(X509_set_issuer_name(cert.get(), name), "issuer");
  check(X509_set_pubkey(cert.get(), key.get()), "X509_set_pubkey");

  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert.get(), cert.get(), nullptr, nullptr, 0);
  add_extension(cert.get(), &ctx, NID_basic_constraints, "critical,CA:TRUE");
  add_extension(cert.get(), &ctx, NID_key_usage, "critical,digitalSignature,keyCertSign");
  add_extension(cert.get(), &ctx, NID_ext_key_usage, "serverAuth");
  add_extension(cert.get(), &ctx, NID_subject_key_identifier, "hash");
  std::string san;
  for (const auto& dns : options.dns_names) san += (san.empty() ? "DNS:" : ",DNS:") + dns;
  for (const auto& ip : options.ip_addresses) san += (san.empty() ? "IP:" : ",IP:") + ip;
  if (!san.empty()) add_extension(cert.get(), &ctx, NID_subject_alt_name, san);

  if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0) fail("X509_sign");

  BioPtr cert_bio(BIO_new(BIO_s_mem()));
  BioPtr key_bio(BIO_new(BIO_s_mem()));
  if (!cert_bio || !key_bio) fail("BIO_new");
  check(PEM_write_bio_X509(cert_bio.get(), cert.get()), "PEM_write_bio_X509");
  check(PEM_write_bio_PrivateKey(key_bio.get(), key.get(), nullptr, nullptr, 0, nullptr,
                                 nullptr),
        "PEM_write_bio_PrivateKey");
  cert_pem_ = bio_text(cert_bio.get());
  key_pem_ = bio_text(key_bio.get());

  cert_file_ = sandbox_.path() / "cert.pem";
  key_file_ = sandbox_.path() / "key.pem";
  write_private(cert_file_, cert_pem_, 0644);
  write_private(key_file_, key_pem_, 0600);
}

TestCertificate::TestCertificate(const std::string& cert_pem, const std::string& key_pem)
    : cert_pem_(cert_pem), key_pem_(key_pem) {
  cert_file_ = sandbox_.path() / "cert.pem";
  key_file_ = sandbox_.path() / "key.pem";
  write_private(cert_file_, cert_pem_, 0644);
  write_private(key_file_, key_pem_, 0600);
}

const TestCertificate& shared_certificate() {
  static const TestCertificate certificate;
  return certificate;
}

}  // namespace ondrix::testing

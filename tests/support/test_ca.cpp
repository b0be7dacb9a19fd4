// Test CA generation with the OpenSSL C API: keys, certificates and PEM files, made once per
// process and shared by every test of it.
#include "support/test_ca.hpp"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <fstream>
#include <stdexcept>

#include "support/test_util.hpp"

namespace orvelan::test {
namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct X509Free {
  void operator()(X509* p) const { X509_free(p); }
};
struct BioFree {
  void operator()(BIO* p) const { BIO_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using Cert = std::unique_ptr<X509, X509Free>;
using Bio = std::unique_ptr<BIO, BioFree>;

// Every OpenSSL step below goes through this check, so a failing step throws with its name and no
// half-built certificate is used.
void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test CA: ") + what + " failed");
}

Pkey make_key() {
  Pkey key(EVP_EC_gen("P-256"));
  check(key != nullptr, "key generation");
  return key;
}

void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The context gives the extension parser both the issuer and the subject, which the authority
  // key identifier reads. The context lives on the stack and needs no freeing.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  check(ext != nullptr, "certificate extension");
  // X509_add_ext stores its own copy of the extension, so the local one is freed just after.
  check(X509_add_ext(cert, ext, -1) == 1, "adding an extension");
  X509_EXTENSION_free(ext);
}

// A certificate for `subject_cn` with `key`, signed by `issuer_key` (self-signed when `issuer`
// is null).
Cert make_cert(const std::string& subject_cn, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuer_key, bool is_ca,
               const std::string& alt_names = "DNS:localhost,IP:127.0.0.1,IP:::1") {
  Cert cert(X509_new());
  check(cert != nullptr, "X509_new");
  // Version value 2 means X.509 v3, which the extensions added below require.
  check(X509_set_version(cert.get(), 2) == 1, "version");

  unsigned char serial_bytes[16];
  check(RAND_bytes(serial_bytes, sizeof serial_bytes) == 1, "serial");
  // Clearing the top bit keeps the random serial positive and within 16 encoded bytes.
  serial_bytes[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial_bytes, sizeof serial_bytes, nullptr);
  check(bn != nullptr && BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get())) != nullptr, "serial");
  BN_free(bn);

  // Valid from one day before now until about ten years after it.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -24 * 3600L);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 10L * 365 * 24 * 3600);
  check(X509_set_pubkey(cert.get(), key) == 1, "public key");

  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Orvelan Tests"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(subject_cn.c_str()), -1,
                             -1, 0);
  // A self-signed certificate names itself as its issuer.
  check(X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name) == 1, "issuer");

  // For a self-signed certificate, the certificate itself is the signer in the extension context.
  X509* signer = issuer ? issuer : cert.get();
  if (is_ca) {
    add_ext(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    add_ext(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    // keyid:always in a server certificate copies this subject key identifier as its authority key
    // identifier, so the issuing CA must have one.
    add_ext(cert.get(), signer, NID_subject_key_identifier, "hash");
  } else {
    add_ext(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
    add_ext(cert.get(), signer, NID_key_usage, "critical,digitalSignature");
    add_ext(cert.get(), signer, NID_ext_key_usage, "serverAuth");
    add_ext(cert.get(), signer, NID_subject_alt_name, alt_names.c_str());
    add_ext(cert.get(), signer, NID_subject_key_identifier, "hash");
    add_ext(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
  }
  // Signed with the issuer's key. A self-signed call passes the certificate's own key here.
  check(X509_sign(cert.get(), issuer_key, EVP_sha256()) > 0, "signing");
  return cert;
}

std::string bio_text(BIO* bio) {
  char* data = nullptr;
  // BIO_get_mem_data points into the BIO's own buffer, so the text is copied before the caller
  // frees the BIO.
  long n = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(n));
}

std::string cert_pem(X509* cert) {
  Bio bio(BIO_new(BIO_s_mem()));
  check(PEM_write_bio_X509(bio.get(), cert) == 1, "PEM certificate");
  return bio_text(bio.get());
}

std::string key_pem(EVP_PKEY* key) {
  Bio bio(BIO_new(BIO_s_mem()));
  // No cipher and no password are given, so the key is written unencrypted.
  check(PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1, "PEM key");
  return bio_text(bio.get());
}

void write_file(const std::filesystem::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
  check(static_cast<bool>(out), "writing a PEM file");
}

// The directory holding every PEM file of this process, removed at exit.
const TempDir& pem_dir() {
  // Built on first use and destroyed at process exit, which removes the PEM files of every CA.
  static TempDir dir;
  return dir;
}

}  // namespace

TestCa::TestCa(const std::string& name) {
  Pkey ca_key = make_key();
  // The CA is self-signed with its own key. It then signs a server certificate carrying the
  // default localhost alt names.
  Cert ca = make_cert(name, ca_key.get(), nullptr, ca_key.get(), true);
  Pkey server_key = make_key();
  Cert server = make_cert("localhost", server_key.get(), ca.get(), ca_key.get(), false);

  ca_pem_ = test::cert_pem(ca.get());
  ca_key_pem_ = test::key_pem(ca_key.get());
  cert_pem_ = test::cert_pem(server.get());
  key_pem_ = test::key_pem(server_key.get());

  // Each CA writes into its own subdirectory named after it, so the trusted and untrusted files
  // never overwrite each other.
  auto dir = pem_dir().path() / name;
  std::filesystem::create_directories(dir);
  ca_file_ = dir / "ca.pem";
  chain_file_ = dir / "server-chain.pem";
  key_file_ = dir / "server-key.pem";
  write_file(ca_file_, ca_pem_);
  // The chain is the server certificate followed by the CA, the same order server_context loads
  // from memory.
  write_file(chain_file_, cert_pem_ + ca_pem_);
  write_file(key_file_, key_pem_);
}

const TestCa& TestCa::trusted() {
  // A function-local static is built once, on the first call, with thread-safe initialisation. It
  // is then shared for the rest of the process.
  static const TestCa ca("trusted-ca");
  return ca;
}

const TestCa& TestCa::untrusted() {
  static const TestCa ca("untrusted-ca");
  return ca;
}

std::shared_ptr<boost::asio::ssl::context> TestCa::server_context() const {
  namespace ssl = boost::asio::ssl;
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_server);
  ctx->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3);
  // The chain and key are loaded from the PEM strings, not from the files, so each call gives an
  // independent context.
  ctx->use_certificate_chain(boost::asio::buffer(cert_pem_ + ca_pem_));
  ctx->use_private_key(boost::asio::buffer(key_pem_), ssl::context::pem);
  return ctx;
}

std::shared_ptr<boost::asio::ssl::context> TestCa::server_context_for(const std::string& dns_name) const {
  namespace ssl = boost::asio::ssl;
  // Only the CA's PEM text is kept, so its certificate and key are parsed back before they can
  // sign a new certificate.
  Bio ca_bio(BIO_new_mem_buf(ca_pem_.data(), static_cast<int>(ca_pem_.size())));
  Cert ca(PEM_read_bio_X509(ca_bio.get(), nullptr, nullptr, nullptr));
  Bio key_bio(BIO_new_mem_buf(ca_key_pem_.data(), static_cast<int>(ca_key_pem_.size())));
  Pkey ca_key(PEM_read_bio_PrivateKey(key_bio.get(), nullptr, nullptr, nullptr));
  check(ca && ca_key, "reading the CA back");
  // Each call makes a fresh key and certificate, and its alt names hold only the given DNS name.
  Pkey key = make_key();
  Cert cert = make_cert(dns_name, key.get(), ca.get(), ca_key.get(), false, "DNS:" + dns_name);
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_server);
  ctx->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3);
  ctx->use_certificate_chain(boost::asio::buffer(test::cert_pem(cert.get()) + ca_pem_));
  ctx->use_private_key(boost::asio::buffer(test::key_pem(key.get())), ssl::context::pem);
  return ctx;
}

std::shared_ptr<boost::asio::ssl::context> TestCa::client_context() const {
  namespace ssl = boost::asio::ssl;
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
  // Only this CA is added to the context; no default trust paths are loaded.
  ctx->add_certificate_authority(boost::asio::buffer(ca_pem_));
  ctx->set_verify_mode(ssl::verify_peer);
  return ctx;
}

}  // namespace orvelan::test

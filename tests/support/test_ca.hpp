// Certificate authorities made at test time: a trusted one (handed to the agent through
// SSL_CERT_FILE) and an untrusted one, each with a server certificate for "localhost".
#pragma once
#include <boost/asio/ssl/context.hpp>

#include <filesystem>
#include <memory>
#include <string>

namespace orvelan::test {

// A CA and one server certificate it signed, for DNS:localhost, IP:127.0.0.1 and IP:::1.
// Generated in memory once per process (EC P-256, so generation is quick) and written as PEM files
// into a temporary directory that lives as long as the process.
class TestCa {
 public:
  // The CA the tests trust: point SSL_CERT_FILE at ca_file().
  static const TestCa& trusted();
  // A second, unrelated CA whose server certificate no client of the tests trusts.
  static const TestCa& untrusted();

  const std::filesystem::path& ca_file() const { return ca_file_; }
  // Server certificate followed by the CA certificate.
  const std::filesystem::path& cert_chain_file() const { return chain_file_; }
  const std::filesystem::path& key_file() const { return key_file_; }
  const std::string& ca_pem() const { return ca_pem_; }
  const std::string& cert_pem() const { return cert_pem_; }
  const std::string& key_pem() const { return key_pem_; }

  // A fresh TLS server context presenting this CA's server certificate.
  std::shared_ptr<boost::asio::ssl::context> server_context() const;
  // A fresh TLS server context presenting a certificate this CA signed for `dns_name` only (no
  // IP addresses): a client that connects as "localhost" or 127.0.0.1 must refuse it.
  std::shared_ptr<boost::asio::ssl::context> server_context_for(const std::string& dns_name) const;
  // A fresh TLS client context that trusts this CA (and nothing else) and verifies the peer.
  std::shared_ptr<boost::asio::ssl::context> client_context() const;

  TestCa(const TestCa&) = delete;
  TestCa& operator=(const TestCa&) = delete;

 private:
  explicit TestCa(const std::string& name);

  std::string ca_pem_;
  std::string ca_key_pem_;
  std::string cert_pem_;
  std::string key_pem_;
  std::filesystem::path ca_file_;
  std::filesystem::path chain_file_;
  std::filesystem::path key_file_;
};

}  // namespace orvelan::test

// The run's one TLS client set-up, shared by the agent connection, the login calls and the
// upload: one context, one trust store load, one way to check the peer's name and to word a
// refusal. Nothing here touches OpenSSL until the first TLS connection asks for it.
#pragma once

#include <memory>
#include <string>

#include <boost/system/error_code.hpp>

namespace boost::asio::ssl {
class context;
}
struct ssl_st;

namespace vornik::net {

class TlsClient {
 public:
  TlsClient(const TlsClient&) = delete;
  TlsClient& operator=(const TlsClient&) = delete;
  ~TlsClient();

  // The set-up of the run, made on the first call: the system trust store (SSL_CERT_FILE and
  // SSL_CERT_DIR apply, as OpenSSL reads them) and peer verification. A change of either
  // variable makes a fresh one, as OpenSSL would read them anew. Throws std::runtime_error
  // when TLS cannot be loaded; a later call tries again.
  static std::shared_ptr<TlsClient> shared();

  boost::asio::ssl::context& context() { return *context_; }

  // Sets up one connection before its handshake: the certificate must name `host` (a DNS
  // name, or the IP address when `host_is_ip`), and a name is sent as the server name.
  // False when OpenSSL refuses the name.
  static bool expect_host(ssl_st* ssl, const std::string& host, bool host_is_ip);

  // Why a handshake failed: the error and, when the certificate was refused, the reason
  // ("certificate has expired", "hostname mismatch").
  static std::string handshake_failure(ssl_st* ssl, const boost::system::error_code& ec);

 private:
  TlsClient();
  std::unique_ptr<boost::asio::ssl::context> context_;
};

}  // namespace vornik::net

/*
 * TlsClient wraps one Boost.Asio TLS client context that checks the peer's certificate against the
 * default trust locations. shared() hands out one cached instance and builds a new one whenever
 * SSL_CERT_FILE or SSL_CERT_DIR has changed since the last build. Per connection, expect_host sets
 * the name or address the certificate must match, and handshake_failure turns a failed handshake
 * into a message.
 */
#include <common/net/tls.hpp>

#include <cstdlib>
#include <mutex>

#include <boost/asio/ssl/context.hpp>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

namespace vornik::net {

namespace ssl = boost::asio::ssl;

TlsClient::TlsClient() : context_(std::make_unique<ssl::context>(ssl::context::tls_client)) {
  context_->set_default_verify_paths();
  context_->set_verify_mode(ssl::verify_peer);
}

TlsClient::~TlsClient() = default;

std::shared_ptr<TlsClient> TlsClient::shared() {
  static std::mutex lock;
  static std::shared_ptr<TlsClient> made;
  static std::string made_for;
  std::string key;
  for (const char* name : {"SSL_CERT_FILE", "SSL_CERT_DIR"}) {
    const char* value = std::getenv(name);
    // "=" plus the value versus "-" tells an empty variable from an unset one, and the NUL ends
    // each entry: file unset and dir "/c" gives "-\0=/c\0".
    key += value ? std::string("=") + value : std::string("-");
    key += '\0';
  }
  std::lock_guard<std::mutex> guard(lock);
  if (!made || made_for != key) {
    // A failure leaves nothing behind, so the next connection tries again.
    made = std::shared_ptr<TlsClient>(new TlsClient());
    made_for = std::move(key);
  }
  return made;
}

bool TlsClient::expect_host(ssl_st* ssl, const std::string& host, bool host_is_ip) {
  // An IP host is matched against the certificate's addresses only, and no SNI name is sent for
  // it.
  if (host_is_ip) return X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str()) == 1;
  return SSL_set1_host(ssl, host.c_str()) == 1 && SSL_set_tlsext_host_name(ssl, host.c_str()) == 1;
}

std::string TlsClient::handshake_failure(ssl_st* ssl, const boost::system::error_code& ec) {
  std::string reason = ec.message();
  if (const long verdict = SSL_get_verify_result(ssl); verdict != X509_V_OK)
    reason += ": " + std::string(X509_verify_cert_error_string(verdict));
  return reason;
}

}  // namespace vornik::net

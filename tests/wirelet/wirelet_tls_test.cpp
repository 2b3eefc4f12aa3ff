// The client over wss:// against the fixture server with a throw-away CA made by the openssl
// command line; the trust store is chosen with SSL_CERT_FILE (honoured by the default verify paths).
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "test_support.hpp"

namespace {

using namespace vornik::wirelet;
using testing::HasSubstr;
using testing::Not;
using testing::StartsWith;
using wirelet_test::AgentServer;
using wirelet_test::events_of;
using wirelet_test::run;
namespace asio = boost::asio;
namespace fs = std::filesystem;

bool sh(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

// A CA, a server certificate it signed for "localhost" only, and an unrelated second CA.
struct Pki {
  fs::path dir;
  fs::path ca, other_ca, cert, key;

  bool make() {
    std::string pattern = (fs::temp_directory_path() / "vornik-tls-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) return false;
    dir = pattern;
    ca = dir / "ca.pem";
    other_ca = dir / "other-ca.pem";
    cert = dir / "server.pem";
    key = dir / "server.key";
    const std::string d = dir.string();
    const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    const std::string ca_ext = " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign";
    std::ofstream(dir / "server.ext") << "subjectAltName=DNS:localhost\nbasicConstraints=CA:FALSE\n"
                                         "extendedKeyUsage=serverAuth\n";
    return sh("openssl req -x509" + ec + " -keyout " + d + "/ca.key -out " + ca.string() +
              " -days 2 -subj /CN=vornik-test-ca" + ca_ext) &&
           sh("openssl req -x509" + ec + " -keyout " + d + "/other-ca.key -out " + other_ca.string() +
              " -days 2 -subj /CN=vornik-other-ca" + ca_ext) &&
           sh("openssl req" + ec + " -keyout " + key.string() + " -out " + d + "/server.csr -subj /CN=localhost") &&
           sh("openssl x509 -req -in " + d + "/server.csr -CA " + ca.string() + " -CAkey " + d +
              "/ca.key -CAcreateserial -days 2 -extfile " + d + "/server.ext -out " + cert.string());
  }
  ~Pki() {
    std::error_code ec;
    if (!dir.empty()) fs::remove_all(dir, ec);
  }
};

class Tls : public testing::Test {
 protected:
  void SetUp() override {
    if (!sh("openssl version")) GTEST_SKIP() << "the openssl command line tool is not installed";
    ASSERT_TRUE(pki.make()) << "openssl could not make the test certificates in " << pki.dir;
    if (const char* old = std::getenv("SSL_CERT_FILE")) saved = old;
    server.emplace(std::vector<std::string>{"--tls-cert", pki.cert.string(), "--tls-key", pki.key.string()});
  }
  void TearDown() override {
    if (saved)
      ::setenv("SSL_CERT_FILE", saved->c_str(), 1);
    else
      ::unsetenv("SSL_CERT_FILE");
  }

  // Set before the client makes its TLS context (on its first wss:// connect).
  void trust(const fs::path& ca) { ::setenv("SSL_CERT_FILE", ca.c_str(), 1); }

  std::shared_ptr<WireletConfig> config_for(const std::string& host) {
    auto cfg = std::make_shared<WireletConfig>("wss://" + host + ":" + std::to_string(server->port()) + "/count",
                                               "u1", "tok-secret");
    cfg->connect_timeout_seconds = 5;
    cfg->reconnect_attempts = 1;
    cfg->reconnect_backoff_seconds = 0.01;
    return cfg;
  }

  // The failure text of a connect that must fail.
  std::string connect_failure(const std::string& host) {
    auto cfg = config_for(host);
    std::string error;
    run([&](asio::io_context& io) -> asio::awaitable<void> {
      AgentWsV3Client client(io.get_executor(), cfg);
      try {
        co_await client.connect();
        ADD_FAILURE() << "the connect to " << host << " succeeded";
      } catch (const std::exception& e) {
        error = e.what();
      }
    });
    return error;
  }

  Pki pki;
  std::optional<std::string> saved;
  std::optional<AgentServer> server;
};

TEST_F(Tls, TrustedCertificateConnectsAndFramesRoundTrip) {
  trust(pki.ca);
  auto cfg = config_for("localhost");
  run([&](asio::io_context& io) -> asio::awaitable<void> {
    AgentWsV3Client client(io.get_executor(), cfg);
    co_await client.connect();
    auto record = co_await client.incoming_queue().pop_for(vornik::async::seconds(10));
    EXPECT_TRUE(record && (*record)["type"] == "hello") << (record ? record->dump() : "no record");
    co_await client.send_interrupt();
    co_await client.close();
  });
  auto events = server->stop();
  auto received = events_of(events, "recv");
  ASSERT_GE(received.size(), 1u);
  EXPECT_EQ(received[0]["data"], R"({"type": "interrupt"})");
}

TEST_F(Tls, CertificateOfAnUntrustedCaIsRefused) {
  trust(pki.other_ca);
  std::string error = connect_failure("localhost");
  EXPECT_THAT(error, StartsWith("TLS handshake failed"));
  EXPECT_THAT(error, Not(HasSubstr("localhost")));
  EXPECT_THAT(error, Not(HasSubstr("127.0.0.1")));
  EXPECT_THAT(error, Not(HasSubstr(std::to_string(server->port()))));
  EXPECT_THAT(error, Not(HasSubstr("tok-secret")));
}

// The certificate names only "localhost"; the address itself is not among its names.
TEST_F(Tls, HostNameMismatchIsRefused) {
  trust(pki.ca);
  std::string error = connect_failure("127.0.0.1");
  EXPECT_THAT(error, StartsWith("TLS handshake failed"));
  EXPECT_THAT(error, Not(HasSubstr("tok-secret")));
}

}  // namespace

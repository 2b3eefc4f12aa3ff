// The client over wss:// against the fixture server with a throw-away CA made by the openssl
// command line; the trust store is chosen with SSL_CERT_FILE (honoured by the default verify paths).
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "test_pki.hpp"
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

using vornik::test_support::Pki;
using vornik::test_support::sh;

class Tls : public testing::Test {
 protected:
  void SetUp() override {
    if (!sh("openssl version")) GTEST_SKIP() << "the openssl command line tool is not installed";
    ASSERT_TRUE(pki.make()) << "openssl could not make the test certificates in " << pki.dir;
    server.emplace(std::vector<std::string>{"--tls-cert", pki.cert.string(), "--tls-key", pki.key.string()});
  }
  // Set before the client makes its TLS context (on its first wss:// connect).
  void trust(const fs::path& ca) { trust_store.trust(ca); }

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
  vornik::test_support::TrustStore trust_store;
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
  // The certificate's refusal is named, as it is over https.
  EXPECT_THAT(error, HasSubstr("unable to get local issuer certificate"));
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
  EXPECT_THAT(error, HasSubstr("IP address mismatch"));
  EXPECT_THAT(error, Not(HasSubstr("tok-secret")));
}

}  // namespace

// Throw-away certificates made with the openssl command line, for tests that speak TLS: a CA,
// a server certificate it signed for "localhost" only, and an unrelated second CA. A client
// is pointed at one CA with SSL_CERT_FILE (honoured by OpenSSL's default verify paths).
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

namespace vornik::test_support {

inline bool sh(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

struct Pki {
  std::filesystem::path dir;
  std::filesystem::path ca, other_ca, cert, key;

  bool make() {
    namespace fs = std::filesystem;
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
    if (!dir.empty()) std::filesystem::remove_all(dir, ec);
  }
};

// Sets SSL_CERT_FILE for one test and puts back what was there before.
class TrustStore {
 public:
  TrustStore() {
    if (const char* old = std::getenv("SSL_CERT_FILE")) saved_ = old, had_ = true;
  }
  ~TrustStore() {
    if (had_)
      ::setenv("SSL_CERT_FILE", saved_.c_str(), 1);
    else
      ::unsetenv("SSL_CERT_FILE");
  }
  TrustStore(const TrustStore&) = delete;
  TrustStore& operator=(const TrustStore&) = delete;
  void trust(const std::filesystem::path& ca) { ::setenv("SSL_CERT_FILE", ca.c_str(), 1); }

 private:
  std::string saved_;
  bool had_ = false;
};

}  // namespace vornik::test_support

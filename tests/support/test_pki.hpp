// Throw-away certificates made with the openssl command line, for tests that speak TLS: a CA,
// a server certificate it signed for "localhost" only, and an unrelated second CA. A client
// is pointed at one CA with SSL_CERT_FILE (honoured by OpenSSL's default verify paths).
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "scoped_env.hpp"
#include "temp_dir.hpp"

namespace vornik::test_support {

inline bool sh(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

struct Pki {
  TempDir folder;
  std::filesystem::path dir = folder.path();
  std::filesystem::path ca = dir / "ca.pem", other_ca = dir / "other-ca.pem", cert = dir / "server.pem",
                        key = dir / "server.key";

  bool make() {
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
};

// Sets SSL_CERT_FILE for one test and puts back what was there before.
class TrustStore {
 public:
  void trust(const std::filesystem::path& ca) { env_.set("SSL_CERT_FILE", ca.string()); }

 private:
  ScopedEnv env_;
};

}  // namespace vornik::test_support

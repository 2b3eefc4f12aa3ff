// One run's start as the program makes it, for the tests of runs sharing a saved login: waits
// until its standard input closes (so that many start at once), asks for a valid token and
// prints it, "none", or "error: <text>".
//   renewal_run <saved login file> <login service base URL>
#include <unistd.h>

#include <cstdio>
#include <exception>

#include <oauth/oauth.hpp>

int main(int argc, char** argv) {
  if (argc != 3) return 64;
  char buf[64];
  while (::read(0, buf, sizeof buf) > 0) {
  }
  vornik::oauth::LoginServiceOptions options;
  options.tokens_path = argv[1];
  const auto login = vornik::oauth::make_login_service(options);
  try {
    const auto token = login->get_valid_token(argv[2], "vornik-cli");
    std::printf("%s\n", token ? token->c_str() : "none");
    return token ? 0 : 1;
  } catch (const std::exception& e) {
    std::printf("error: %s\n", e.what());
    return 2;
  }
}

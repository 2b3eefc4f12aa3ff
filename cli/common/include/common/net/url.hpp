// Addresses the program dials (ws, wss, http, https), parsed once by Boost.URL, and the
// encodings and masking that texts made from or about them need.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

namespace vornik::net {

// Where an address points, split for resolving, TLS and the request line.
struct Url {
  bool secure = false;
  std::string host;         // name or IP address, without brackets: resolving and certificate checks
  std::string port;         // decimal
  std::string host_header;  // host[:port] as written in the address
  std::string target;       // path and query, at least "/"
  bool host_is_ip = false;
  bool has_user_info = false;  // "user:password@" was given; it is never sent
};

// An address that cannot be used. The text names the reason and never repeats the address
// (it may carry a token or a password); callers word it for their own service.
class UrlError : public std::invalid_argument {
 public:
  enum class Kind { not_a_url, scheme, no_host, bad_port };
  UrlError(Kind kind, std::string scheme);
  Kind kind() const { return kind_; }
  // The scheme as written, for a Kind::scheme failure.
  const std::string& scheme() const { return scheme_; }

 private:
  Kind kind_;
  std::string scheme_;
};

// Parses `url`, whose scheme must be `plain` (e.g. "ws") or `secure` (e.g. "wss"); a missing
// port is the scheme's default (80 or 443).
Url parse_url(std::string_view url, std::string_view plain, std::string_view secure);

// The address with any user-info part ("user:password@") replaced by "***@", for printing.
// A text that is not an address comes back unchanged.
std::string mask_user_info(std::string_view url);

// The address's user-info part ("user:password") as written, empty when there is none: what
// mask_user_info hides.
std::string user_info(std::string_view url);

// The password of the address's user-info part ("user:password@"), percent-decoded, for
// masking wherever the address may be echoed; empty when there is none.
std::string user_info_password(std::string_view url);

// Percent-encodes every byte but the unreserved ones (letters, digits, "-", ".", "_", "~").
std::string url_escape(std::string_view value);

// application/x-www-form-urlencoded: as url_escape, but a space becomes "+".
std::string form_encode(std::string_view value);

// One path segment: as url_escape, with "~" encoded too.
std::string path_segment_encode(std::string_view value);

}  // namespace vornik::net

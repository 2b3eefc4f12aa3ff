// Where a WebSocket address points, split for resolving, TLS and the upgrade request.
#pragma once

#include <string>

namespace vornik::wirelet::detail {

struct Endpoint {
  bool secure = false;
  std::string host;         // for resolving and certificate checks
  std::string port;
  std::string host_header;  // host[:port] as written
  std::string target;       // path and query
  bool host_is_ip = false;
};

// Throws WireletError for an address that is not ws:// or wss:// with a host; the text
// never repeats the address.
Endpoint parse_endpoint(const std::string& url);

}  // namespace vornik::wirelet::detail

// Where a WebSocket address points, split for resolving, TLS and the upgrade request.
#pragma once

#include <string>

#include <common/net/url.hpp>

namespace vornik::wirelet::detail {

using Endpoint = net::Url;

// Throws WireletError for an address that is not ws:// or wss:// with a host; the text
// never repeats the address.
Endpoint parse_endpoint(const std::string& url);

}  // namespace vornik::wirelet::detail

// Resolving and connecting a TCP socket to an address, for every connection the program opens.
#pragma once

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <common/net/url.hpp>

namespace vornik::net {

struct ConnectFailure {
  bool during_lookup = false;
  boost::system::error_code ec;
  // The system's reason: a failed lookup reads as the C library words it.
  std::string reason() const;
};

// Resolves `url`'s host with `resolver` (an IP address needs none) and connects `socket` to
// the first address that answers, with Nagle's algorithm off (small requests and close frames
// go out at once instead of waiting for the peer's delayed acknowledgement). Bound it with a
// Deadline that cancels `resolver` and closes `socket`.
boost::asio::awaitable<std::optional<ConnectFailure>> connect(boost::asio::ip::tcp::socket& socket,
                                                              boost::asio::ip::tcp::resolver& resolver,
                                                              const Url& url);

}  // namespace vornik::net

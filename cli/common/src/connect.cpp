/*
 * Opens the TCP connection for a parsed address: an IP address is dialled directly, a name is
 * resolved first and its results tried. A failure comes back as a ConnectFailure whose flag says
 * whether it happened during the lookup.
 */
#include <common/net/connect.hpp>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vornik::net {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// Only the two lookup outcomes for an unknown name get fixed wording; every other error keeps its
// own message.
std::string ConnectFailure::reason() const {
  if (during_lookup && ec == asio::error::host_not_found) return "Name or service not known";
  if (during_lookup && ec == asio::error::host_not_found_try_again) return "Temporary failure in name resolution";
  return ec.message();
}

asio::awaitable<std::optional<ConnectFailure>> connect(tcp::socket& socket, tcp::resolver& resolver, const Url& url) {
  constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);
  boost::system::error_code ec;
  if (url.host_is_ip) {
    // An address needs no resolver (and so no resolver thread).
    const tcp::endpoint at(asio::ip::make_address(url.host), static_cast<unsigned short>(std::stoul(url.port)));
    std::tie(ec) = co_await socket.async_connect(at, tuple_awaitable);
  } else {
    auto [lookup_ec, found] = co_await resolver.async_resolve(url.host, url.port, tuple_awaitable);
    // The true flag lets callers word this as a resolving failure rather than a connection
    // failure.
    if (lookup_ec) co_return ConnectFailure{true, lookup_ec};
    // Asio tries each resolved endpoint in turn until one connects.
    std::tie(ec, std::ignore) = co_await asio::async_connect(socket, found, tuple_awaitable);
  }
  if (ec) co_return ConnectFailure{false, ec};
  boost::system::error_code ignored;
  // A failure to turn off Nagle's delay is ignored and does not fail the connection.
  socket.set_option(tcp::no_delay(true), ignored);
  co_return std::nullopt;
}

}  // namespace vornik::net

/*
 * Performs one blocking exchange with the login service by turning an HttpRequest into a request
 * for the shared HTTP client. Failures become LoginErrors naming the step: a bad address or a
 * token with a line break is a plain LoginError, while a transport failure or an oversized answer
 * is a LoginServiceError.
 */
#include "http.hpp"

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <string>

#include <common/async.hpp>
#include <common/http_client.hpp>
#include <oauth/oauth.hpp>

namespace vornik::oauth::detail {
namespace {

constexpr auto MAX_CONNECT_TIME = std::chrono::seconds(10);

// Joins escaped pairs with '&', e.g. {{"a","1"},{"b","2"}} gives "a=1&b=2"; an empty form gives an
// empty body.
std::string form_body(const std::vector<std::pair<std::string, std::string>>& form) {
  std::string body;
  for (const auto& [key, value] : form) {
    if (!body.empty()) body += '&';
    body += http_client::url_escape(key) + '=' + http_client::url_escape(value);
  }
  return body;
}

}  // namespace

std::string url_escape(std::string_view value) { return http_client::url_escape(value); }

HttpResponse perform(const HttpRequest& request, std::string_view step) {
  const std::string failed = std::string(step) + " failed: ";
  http_client::Request out;
  try {
    // An unparsable address is this machine's failure, not the service's, so it stays a plain
    // LoginError.
    out.target = http_client::parse_url(request.url);
  } catch (const std::invalid_argument& e) {
    throw LoginError(failed + "the login service address is unusable (" + e.what() + ")");
  }
  out.headers.emplace_back("Accept", "application/json");
  if (request.bearer && !request.bearer->empty()) out.headers.emplace_back("Authorization", "Bearer " + *request.bearer);
  if (request.post) {
    out.method = http_client::http::verb::post;
    std::string body = form_body(request.form);
    out.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
    out.body_size = body.size();
    out.body = http_client::text_body(std::move(body));
  }
  http_client::Limits limits;
  // A limit of 30 gives 30 s in all and 10 s to connect, and 4 gives 4 s for both; 0 or less sets
  // no total limit.
  if (request.timeout_seconds > 0) {
    limits.total = async::seconds(request.timeout_seconds);
    limits.connect = std::min<async::Duration>(*limits.total, MAX_CONNECT_TIME);
  } else {
    limits.connect = MAX_CONNECT_TIME;
  }

  http_client::Response response;
  try {
    response = http_client::exchange(out, limits);
  } catch (const http_client::TransferError& e) {
    throw LoginServiceError(failed + e.what());
  } catch (const std::invalid_argument&) {
    // The only header that can hold one is the token's; the text must not repeat it.
    throw LoginError(failed + "the token contains a line break");
  }
  // A cut-off answer is unusable, so it counts as a failure of the service.
  if (response.truncated)
    throw LoginServiceError(failed + "the answer is larger than " + std::to_string(http_client::MAX_RESPONSE_BYTES) +
                     " bytes (HTTP " + std::to_string(response.status) + ")");
  // Any status passes through unchanged; the answer readers judge it.
  return HttpResponse{static_cast<long>(response.status), std::move(response.body)};
}

}  // namespace vornik::oauth::detail

// The one narrow door to the login service: blocking HTTP exchanges over the shared client.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vornik::oauth::detail {

struct HttpRequest {
  bool post = false;
  std::string url;
  // Sent form-encoded as the body of a POST.
  std::vector<std::pair<std::string, std::string>> form;
  // Sent as "Authorization: Bearer ..." when present and not empty.
  std::optional<std::string> bearer;
  // The whole exchange; the connection alone gets at most 10 seconds of it.
  double timeout_seconds = 30;
};

struct HttpResponse {
  long status = 0;
  std::string body;
};

// Performs one exchange. A transport failure, or an answer larger than the client's cap, throws
// LoginError naming `step`; its text never carries the URL, the body or any header, so no
// secret can slip into it.
HttpResponse perform(const HttpRequest& request, std::string_view step);

// Percent-encodes one query or form value.
std::string url_escape(std::string_view value);

}  // namespace vornik::oauth::detail

// The login service's answers, as a broken or hostile service may send them: every reader
// (user, account, token, device code, poll) either gives what the answer says or fails with
// the login module's own short error, which names the step and repeats no token.
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include <common/json_depth.hpp>

#include "answers.hpp"
#include "fuzz_support.hpp"

using namespace vornik;
using oauth::Json;
using oauth::detail::HttpResponse;

namespace {

// Mostly success statuses, so that the body is read; then the refusals each reader tells apart.
constexpr long kStatuses[] = {200, 201, 204, 299, 200, 200, 400, 401, 403, 404, 429, 500, 503, 302, 199, 300};

// The caller's own refresh token: it goes into the result, never into an error text.
constexpr const char* kPreviousRefresh = "rt-SECRET-previous";

struct Answer {
  HttpResponse response;
  bool success = false;
  bool shallow = true;
  Json doc;  // the body as JSON; discarded when it is not JSON or nests too deep
};

std::string text_of(const Json& doc, const char* key) {
  if (!doc.is_object()) return {};
  const auto it = doc.find(key);
  return it != doc.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// An error text: one short printable line naming the step, free of the tokens the answer carries
// (unless the service put the same text in its error code, which is repeated when plain).
void check_error_text(const std::string& text, const Answer& a, std::string_view step) {
  FUZZ_CHECK(text.starts_with(std::string(step) + " failed: "));
  FUZZ_CHECK(text.size() <= 160);
  for (char c : text) FUZZ_CHECK(c >= 0x20 && c < 0x7f);
  // Only the refresh sends the caller's refresh token, so only its answer can echo it.
  if (step == "token refresh") FUZZ_CHECK(text.find(kPreviousRefresh) == std::string::npos);
  const std::string code = text_of(a.doc, "error");
  // A token that is part of one of the texts' own sentences ("as no devic") shows nothing of the
  // answer; each sentence is checked whole, as a token could span two words of one but not two
  // sentences.
  const std::string status = std::to_string(a.response.status);
  const std::string head = std::string(step) + " failed: ";
  std::vector<std::string> own_texts = {head + "HTTP " + status + " (token rejected)",
                                        head + "access was denied",
                                        head + "the login code expired before the login was approved"};
  for (const char* what : {"has no access_token", "has no device_code", "has no verification_uri",
                           "is not a JSON object", "is not JSON", "nests deeper than 100 levels"})
    own_texts.push_back(head + "the answer " + what + " (HTTP " + status + ")");
  const auto own = [&](const std::string& secret) {
    for (const std::string& t : own_texts)
      if (t.find(secret) != std::string::npos) return true;
    return false;
  };
  for (const char* key : {"access_token", "refresh_token", "id_token", "device_code"}) {
    const std::string secret = text_of(a.doc, key);
    if (secret.size() >= 6 && text.find(secret) != std::string::npos && !own(secret))
      FUZZ_CHECK(code.find(secret) != std::string::npos);
  }
  // An answer nested past the limit is refused before it is read: nothing of it is quoted.
  if (!a.shallow) {
    FUZZ_CHECK(text == std::string(step) + " failed: the answer nests deeper than 100 levels (HTTP " + status + ")" ||
               text == std::string(step) + " failed: HTTP " + status ||
               text == std::string(step) + " failed: HTTP " + status + " (token rejected)");
  }
}

// Runs one reader: its value, or its error checked and absent. Any other exception escapes and
// libFuzzer reports it.
template <class Read>
auto outcome(const Answer& a, std::string_view step, bool rejects_tokens, Read&& read)
    -> std::optional<decltype(read())> {
  try {
    return read();
  } catch (const oauth::InvalidTokenError& e) {
    FUZZ_CHECK(rejects_tokens && (a.response.status == 401 || a.response.status == 403));
    check_error_text(e.what(), a, step);
  } catch (const oauth::LoginError& e) {
    FUZZ_CHECK(!rejects_tokens || (a.response.status != 401 && a.response.status != 403));
    check_error_text(e.what(), a, step);
  }
  return std::nullopt;
}

void check_issued(const oauth::OAuthTokens& t, const Answer& a, const std::string& previous_refresh) {
  FUZZ_CHECK(a.success && a.doc.is_object());
  FUZZ_CHECK(!t.access_token.empty() && t.access_token == text_of(a.doc, "access_token"));
  const std::string refresh = text_of(a.doc, "refresh_token");
  FUZZ_CHECK(t.refresh_token == (refresh.empty() ? previous_refresh : refresh));
  FUZZ_CHECK(std::isfinite(t.expires_in));
  if (const auto it = a.doc.find("expires_in"); it != a.doc.end() && it->is_number())
    FUZZ_CHECK(t.expires_in == it->get<double>());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // First byte: the HTTP status; the rest is the body.
  Answer a;
  a.response.status = kStatuses[data[0] % std::size(kStatuses)];
  a.response.body = std::string(fuzz::as_text(data + 1, size - 1));
  a.success = a.response.status >= 200 && a.response.status < 300;
  a.shallow = json_depth::within(a.response.body);
  a.doc = a.shallow ? Json::parse(a.response.body, nullptr, false) : Json(Json::value_t::discarded);
  const long status = a.response.status;

  if (auto user = outcome(a, "user lookup", true, [&] { return oauth::detail::read_user_id_answer(a.response); })) {
    FUZZ_CHECK(a.success && a.doc.is_object());
    if (*user) {
      const Json& named = a.doc.at("user_id");
      FUZZ_CHECK(!(*user)->empty());
      FUZZ_CHECK(named.is_string() ? named == **user : named.is_number_integer() && named.dump() == **user);
    }
  }

  if (auto account = outcome(a, "account lookup", true, [&] { return oauth::detail::read_account_answer(a.response); })) {
    if (account->is_null() && (status == 404 || a.doc.is_discarded())) {
      // No account: a 404, or a success with a blank body.
      FUZZ_CHECK(status == 404 || (a.success && a.response.body.find_first_not_of(" \t\n\v\f\r") == std::string::npos));
    } else {
      FUZZ_CHECK(a.success && !a.doc.is_discarded() && *account == a.doc);
    }
  }

  const auto refreshed = outcome(a, "token refresh", false, [&] {
    return oauth::detail::read_token_answer(a.response, "token refresh", kPreviousRefresh);
  });
  if (refreshed) check_issued(*refreshed, a, kPreviousRefresh);

  if (auto grant = outcome(a, "device authorization", false, [&] { return oauth::detail::read_device_answer(a.response); })) {
    FUZZ_CHECK(a.success && a.doc.is_object());
    FUZZ_CHECK(!grant->device_code.empty() && grant->device_code == text_of(a.doc, "device_code"));
    const std::string complete = text_of(a.doc, "verification_uri_complete");
    FUZZ_CHECK(grant->authorize_url == (complete.empty() ? text_of(a.doc, "verification_uri") : complete));
    FUZZ_CHECK(!grant->authorize_url.empty());
    // Waits the login can actually make.
    FUZZ_CHECK(std::isfinite(grant->interval) && grant->interval >= 0 &&
               grant->interval <= oauth::detail::MAX_POLL_INTERVAL);
    FUZZ_CHECK(std::isfinite(grant->lifetime) && grant->lifetime > 0);
  }

  if (auto poll = outcome(a, "login", false, [&] { return oauth::detail::read_poll_answer(a.response); })) {
    using State = oauth::detail::PollAnswer::State;
    const std::string code = text_of(a.doc, "error");
    if (a.success) {
      FUZZ_CHECK(poll->state == State::issued);
      FUZZ_CHECK(refreshed.has_value());
      check_issued(poll->tokens, a, "");
    } else {
      FUZZ_CHECK(poll->state == (code == "slow_down" ? State::slow_down : State::pending));
      FUZZ_CHECK(code == "slow_down" || code == "authorization_pending");
    }
  } else {
    // A success that issues no login fails here as it fails a refresh.
    FUZZ_CHECK(!a.success || !refreshed);
  }

  // What the display sees of a poll answer: the same members, the tokens shown as "***".
  const Json shown = oauth::detail::shown_poll_answer(a.response);
  FUZZ_CHECK(shown.is_discarded() || shown.is_object());
  if (shown.is_object()) {
    FUZZ_CHECK(a.doc.is_object() && shown.size() == a.doc.size());
    for (auto it = shown.begin(); it != shown.end(); ++it) {
      const Json& sent = a.doc.at(it.key());
      const bool token = it.key() == "access_token" || it.key() == "refresh_token" || it.key() == "id_token";
      FUZZ_CHECK(token && sent.is_string() ? it.value() == "***" : it.value() == sent);
    }
  } else {
    FUZZ_CHECK(!a.doc.is_object());
  }
  return 0;
}
